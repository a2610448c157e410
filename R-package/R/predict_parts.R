# What every tree says about new cases, each with a result of one type:
# predict() itself returns the forest's prediction alone (a vector, a factor
# or a matrix of class shares), whatever it is asked.

predict_trees <- function(fit, newdata, threads = NULL) {
    check_fit(fit)
    predict_part(fit, newdata, "per_tree", threads)
}

predict_nodes <- function(fit, newdata, threads = NULL) {
    check_fit(fit)
    predict_part(fit, newdata, "nodes", threads)
}

predict_proximity <- function(fit, newdata, threads = NULL) {
    check_fit(fit)
    predict_part(fit, newdata, "proximity", threads)
}

predict_part <- function(fit, newdata, part, threads) {
    if (missing(newdata) || is.null(newdata))
        stop_arg("'newdata' is needed")
    n_trees <- if (is.null(fit$forest)) 0L else fit$forest$n_trees
    if (NROW(newdata) == 0L && (is.data.frame(newdata) || is.matrix(newdata))) {
        if (part == "proximity") return(matrix(0, 0L, 0L))
        empty <- if (part == "nodes") integer(0)
                 else if (fit$type == "regression") double(0) else character(0)
        return(matrix(empty, 0L, n_trees))
    }
    args <- list(fit, newdata, threads = threads)
    args[[part]] <- TRUE
    whole <- do.call(predict_with_parts, args)
    value <- whole[[part]]
    rownames(value) <- names(whole$predicted)
    value
}
