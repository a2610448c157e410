# The methods of R's model generics for a forest: fitted values and
# residuals are the out-of-bag ones (a training case is only ever predicted
# by the trees that did not see it), so that they say how the forest does on
# cases it was not fitted to.

check_fit <- function(fit, name = "fit") {
    if (!inherits(fit, "thornbeck_forest"))
        stop_arg("'", name, "' is not a thornbeck forest")
    fit
}

# Out-of-bag results for the training rows, with NA where a case was never
# out of bag and, after na_action = "omit", for the rows that were left out,
# as na.exclude does: one entry per row of the data the fit was given.
expand_omitted <- function(value, fit) {
    omitted <- fit$na_action$omitted
    if (!length(omitted)) return(value)
    n <- NROW(value) + length(omitted)
    kept <- setdiff(seq_len(n), omitted)
    if (is.matrix(value)) {
        out <- matrix(NA, n, ncol(value), dimnames = list(NULL, colnames(value)))
        storage.mode(out) <- storage.mode(value)
        out[kept, ] <- value
        return(out)
    }
    out <- value[rep(NA_integer_, n)]
    out[kept] <- value
    out
}

training_row_names <- function(fit) {
    names <- fit$row_names
    n <- fit$n_cases + length(fit$na_action$omitted)
    if (is.null(names) || length(names) != n) as.character(seq_len(n)) else names
}


fitted.thornbeck_forest <- function(object, ...) {
    check_fit(object, "object")
    if (object$type == "unsupervised")
        stop_arg("an unsupervised forest has no fitted values")
    forest_oob(object)
}


residuals.thornbeck_forest <- function(object, ...) {
    check_fit(object, "object")
    if (object$type != "regression")
        stop_arg("residuals are defined for regression forests; for classification ",
                 "compare fitted(fit) with the classes")
    value <- expand_omitted(object$y - object$oob$predicted, object)
    names(value) <- training_row_names(object)
    value
}


formula.thornbeck_forest <- function(x, ...) {
    check_fit(x, "x")
    if (is.null(x$terms))
        stop_arg("the forest was not grown from a formula")
    f <- if (!is.null(x$formula)) x$formula else stats::formula(x$terms)
    environment(f) <- environment(x$terms)
    f
}


nobs.thornbeck_forest <- function(object, ...) {
    check_fit(object, "object")
    as.integer(object$n_cases)
}


variable.names.thornbeck_forest <- function(object, ...) {
    check_fit(object, "object")
    object$layout$names
}
