# tune_n_try(): the out-of-bag error of forests grown with different numbers
# of variables tried per split, as a table that plots itself.

tune_n_try <- function(x, ...) {
    if (missing(x))
        return(with_formula_as_x(match.call(expand.dots = TRUE), tune_n_try, parent.frame()))
    UseMethod("tune_n_try")
}

tune_n_try.formula <- function(x, data, n_try = NULL, plot = TRUE, trace = FALSE,
                               ...) {
    if (missing(data)) stop_arg("'data' is needed with a formula")
    formula <- x
    grow <- if (gives_keep_forest(...))
                function(m) grow_forest(formula, data = data, n_try = m, ...)
            else function(m) grow_forest(formula, data = data, n_try = m,
                                         keep_forest = FALSE, ...)
    tune_over(grow, n_try, NULL, plot, trace)
}

tune_n_try.default <- function(x, y, n_try = NULL, plot = TRUE, trace = FALSE,
                               ...) {
    if (missing(y) || is.null(y))
        stop_arg("'y' is needed: tuning compares out-of-bag errors of a response")
    n_var <- if (is.matrix(x) || is.data.frame(x)) ncol(x) else NULL
    grow <- if (gives_keep_forest(...))
                function(m) grow_forest(x, y, n_try = m, ...)
            else function(m) grow_forest(x, y, n_try = m, keep_forest = FALSE, ...)
    tune_over(grow, n_try, n_var, plot, trace)
}

# Only the errors are kept, so the trees need not be, unless asked for.
gives_keep_forest <- function(...) "keep_forest" %in% names(list(...))

# Grows one forest per value of n_try, in increasing order, each drawing on
# R's stream where the last one left it (so set.seed() before the call makes
# the whole table reproducible). Without given values, the first forest
# takes the default n_try and shows how many variables there are.
tune_over <- function(grow, n_try, n_var, plot, trace) {
    plot <- check_flag(plot, "plot")
    trace <- check_flag(trace, "trace")
    if (!is.null(n_try)) {
        upper <- if (is.null(n_var)) max_core_length else n_var
        if (!is.numeric(n_try) || length(n_try) < 1L || anyNA(n_try))
            stop_arg("'n_try' must be a vector of whole numbers")
        n_try <- vapply(n_try, check_count, integer(1L), name = "n_try",
                        lower = 1, upper = upper)
        n_try <- sort(unique(n_try))
    }
    fits <- list()
    default_n_try <- NA_integer_
    if (is.null(n_try)) {
        first <- grow(NULL)
        default_n_try <- first$options$n_try
        n_try <- default_n_try_range(default_n_try, length(first$layout$names))
        fits[[as.character(default_n_try)]] <- tuning_row(first, trace)
    }
    for (m in n_try) {
        key <- as.character(m)
        if (is.null(fits[[key]])) fits[[key]] <- tuning_row(grow(m), trace)
    }
    rows <- do.call(rbind, fits[as.character(n_try)])
    rownames(rows) <- NULL
    attr(rows, "default_n_try") <- default_n_try
    class(rows) <- c("thornbeck_tuning", "data.frame")
    if (plot) plot(rows)
    rows
}

# Around the default: a quarter of it up to three times it, within 1 and
# the number of variables; every value when there are few variables.
default_n_try_range <- function(m0, n_var) {
    if (n_var <= 8L) return(seq_len(n_var))
    sort(unique(pmin(n_var, pmax(1L, as.integer(round(m0 * c(0.25, 0.5, 1, 1.5, 2, 3)))))))
}

tuning_row <- function(fit, trace) {
    n <- fit$options$n_trees
    if (fit$type == "regression") {
        row <- data.frame(n_try = fit$options$n_try, oob_error = fit$mse[n],
                          pct_var_explained = fit$pct_var_explained[n])
        if (trace) message(sprintf("n_try = %d: out-of-bag mean squared error %.6g",
                                   row$n_try, row$oob_error))
    } else if (fit$type == "classification") {
        row <- data.frame(n_try = fit$options$n_try, oob_error = fit$error[n, "OOB"])
        if (trace) message(sprintf("n_try = %d: out-of-bag error rate %.2f%%",
                                   row$n_try, 100 * row$oob_error))
    } else {
        stop_arg("tuning needs a classification or regression forest")
    }
    row
}

plot.thornbeck_tuning <- function(x, main = NULL, ...) {
    regression <- "pct_var_explained" %in% names(x)
    ylab <- if (regression) "out-of-bag mean squared error" else "out-of-bag error rate"
    if (is.null(main)) main <- "out-of-bag error against n_try"
    graphics::plot(x$n_try, x$oob_error, type = "b", pch = 19, xaxt = "n",
                   xlab = "variables tried per split (n_try)", ylab = ylab,
                   main = main, ...)
    graphics::axis(1L, at = x$n_try)
    m0 <- attr(x, "default_n_try")
    if (!is.null(m0) && !is.na(m0)) graphics::abline(v = m0, lty = 3L)
    invisible(x)
}
