# Base-graphics plots of a trained forest.

# Error against the number of trees: out-of-bag (solid) and, when a labelled
# test set was given, test (dashed); for classification one line overall
# and one per class.
plot.thornbeck_forest <- function(x, test = TRUE, main = NULL, ...) {
    test <- check_flag(test, "test")
    if (x$type == "regression") {
        curves <- cbind(OOB = x$mse)
        if (test && !is.null(x$test$mse)) curves <- cbind(curves, Test = x$test$mse)
        ylab <- "mean squared error"
    } else {
        curves <- x$error
        if (test && !is.null(x$test$error)) curves <- cbind(curves, x$test$error)
        ylab <- "error rate"
    }
    k <- ncol(curves)
    is_test <- grepl("^Test", colnames(curves)) |
        seq_len(k) > (if (x$type == "regression") 1L else ncol(x$error))
    lty <- ifelse(is_test, 2L, 1L)
    per <- if (x$type == "regression") 1L else ncol(x$error)
    col <- rep(seq_len(per), length.out = k)
    if (is.null(main)) main <- paste("thornbeck", describe_kind(x))
    graphics::matplot(seq_len(nrow(curves)), curves, type = "l", lty = lty,
                      col = col, xlab = "trees", ylab = ylab, main = main, ...)
    labels <- colnames(curves)
    labels[is_test & !grepl("^Test", labels)] <- paste("test", labels[is_test & !grepl("^Test", labels)])
    graphics::legend("topright", legend = labels, lty = lty, col = col, bty = "n")
    invisible(curves)
}

# Dot chart of one importance measure, largest at the top.
plot_importance <- function(forest, measure = NULL, n_vars = 30, main = NULL, ...) {
    imp <- forest_importance(forest)
    if (is.null(measure))
        measure <- if ("permutation" %in% names(imp)) "permutation" else "gain"
    if (!is.character(measure) || length(measure) != 1L || !(measure %in% names(imp)))
        stop_arg("'measure' must be one of ", quote_names(names(imp)))
    n_vars <- check_count(n_vars, "n_vars")
    v <- imp[[measure]]
    names(v) <- rownames(imp)
    v <- utils_head(sort(v, decreasing = TRUE), n_vars)
    if (is.null(main)) main <- paste("variable importance:", measure)
    graphics::dotchart(rev(v), main = main, xlab = measure, ...)
    invisible(v)
}

utils_head <- function(v, n) v[seq_len(min(length(v), n))]

# Two-dimensional classical scaling of 1 - proximity, coloured by class.
plot_proximity <- function(forest, groups = NULL, main = NULL, ...) {
    prox <- forest_proximity(forest)
    if (nrow(prox) < 3L) stop_arg("scaling needs at least 3 cases")
    points <- stats::cmdscale(1 - prox, k = 2L)
    if (is.null(groups) && forest$type == "classification") groups <- forest$y
    if (!is.null(groups)) {
        if (length(groups) != nrow(prox))
            stop_arg("'groups' must give one value per training case")
        groups <- as.factor(groups)
        col <- as.integer(groups)
    } else col <- 1L
    if (is.null(main)) main <- "scaling of proximities"
    graphics::plot(points, col = col, pch = 19, xlab = "dimension 1",
                   ylab = "dimension 2", main = main, ...)
    if (!is.null(groups))
        graphics::legend("topright", legend = levels(groups),
                         col = seq_len(nlevels(groups)), pch = 19, bty = "n")
    invisible(points)
}
