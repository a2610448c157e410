# Tidiers for the broom family of packages: tidy() is the importance table,
# glance() one row of out-of-bag error and settings, augment() the data with
# the out-of-bag predictions beside it. They are registered (NAMESPACE,
# delayed registration) only when the generics package is installed, so the
# package needs neither broom nor generics.

tidy.thornbeck_forest <- function(x, ...) {
    check_fit(x, "x")
    imp <- forest_importance(x)
    out <- data.frame(term = rownames(imp), gain = imp$gain, stringsAsFactors = FALSE)
    if (!is.null(imp$permutation)) {
        out$permutation <- imp$permutation
        out$std.error <- imp$permutation_se
    }
    rownames(out) <- NULL
    out
}

glance.thornbeck_forest <- function(x, ...) {
    check_fit(x, "x")
    o <- x$options
    row <- data.frame(type = x$type, n_trees = as.integer(o$n_trees),
                      n_try = as.integer(o$n_try), min_node_size = as.integer(o$min_node_size),
                      nobs = as.integer(x$n_cases), stringsAsFactors = FALSE)
    if (x$type == "regression") {
        row$oob_mse <- utils::tail(x$mse, 1L)
        row$oob_rsq <- utils::tail(x$pct_var_explained, 1L) / 100
    } else if (x$type == "classification") {
        row$oob_error <- unname(x$error[nrow(x$error), 1L])
    }
    row
}

augment.thornbeck_forest <- function(x, data = NULL, newdata = NULL, ...) {
    check_fit(x, "x")
    if (!is.null(newdata)) {
        out <- as.data.frame(newdata)
        pred <- predict(x, newdata)
        out$.fitted <- if (is.list(pred)) pred$predicted else pred
        return(out)
    }
    if (is.null(data))
        stop_arg("augment() needs 'data', the data the forest was grown on, or 'newdata'")
    out <- as.data.frame(data)
    n <- x$n_cases + length(x$na_action$omitted)
    if (nrow(out) != n)
        stop_arg("'data' has ", count_text(nrow(out), "row"), " but the forest was grown on ",
                 count_text(n, "row"))
    out$.fitted <- fitted(x)
    if (x$type == "regression") out$.resid <- residuals(x)
    out
}
