# print() and summary() of a trained forest.

# "1 tree", "2 trees": a count with its noun in the right number.
count_text <- function(n, singular, plural = paste0(singular, "s")) {
    paste(format(n, big.mark = ","), if (n == 1) singular else plural)
}

describe_kind <- function(x) {
    switch(x$type,
        classification = "classification forest",
        regression = "regression forest",
        unsupervised = "unsupervised forest (real against synthetic cases)")
}

# How missing values were handled, in a line or two (NULL when there is
# nothing to say).
describe_missing <- function(x) {
    na <- x$na_action
    if (is.null(na) || !is.character(na$action) || length(na$action) != 1L)
        return(NULL)
    left_out <- length(na$omitted)
    rows <- count_text(left_out, "row")
    fill <- "column medians and most frequent levels"
    text <- switch(na$action,
        omit = if (left_out) paste(rows, "with missing values left out"),
        rough = c(paste0("missing values filled with ", fill, " (in new data too)"),
                  if (left_out) paste(rows, "without a response left out")),
        impute = c(paste0("missing values imputed from proximities (in new data: ",
                          fill, ")"),
                   if (left_out) paste(rows, "without a response left out")),
        NULL)
    if (length(text)) paste0(text, "\n", collapse = "")
}

# How the trees were grown: in one run on R's stream, in blocks on the
# streams of a seed, or combined from forests of several seeds (NULL for a
# fit that does not say).
describe_growth <- function(x) {
    g <- x$growth
    if (is.null(g)) return(NULL)
    if (isTRUE(g$single_stream))
        return("grown in one run on R's random stream (single_stream = TRUE)\n")
    parts <- g$parts
    if (!is.data.frame(parts) || !nrow(parts) ||
        !all(c("seed", "block_trees", "n_trees") %in% names(parts)))
        return(NULL)
    seeds <- unique(parts$seed)
    if (length(seeds) > 1L || length(unique(parts$block_trees)) > 1L)
        return(paste0("combined from forests grown in blocks (seeds ",
                      paste(seeds, collapse = ", "), ")\n"))
    size <- parts$block_trees[1L]
    blocks <- sum(ceiling(parts$n_trees / size))
    paste0("grown in ", count_text(blocks, "block"), " of ",
           if (blocks > 1L && any(parts$n_trees %% size != 0)) "at most ",
           count_text(size, "tree"), " (seed ", seeds, ")\n")
}

print.thornbeck_forest <- function(x, ...) {
    cat("thornbeck ", describe_kind(x), "\n", sep = "")
    if (!is.null(x$call))
        cat("call: ", paste(deparse(x$call, width.cutoff = 70L), collapse = "\n      "),
            "\n", sep = "")
    o <- x$options
    cat(count_text(o$n_trees, "tree"), ", ", o$n_try, " of ",
        count_text(length(x$layout$names), "variable"), " tried per split, ",
        count_text(x$n_cases, "case"), "\n", sep = "")
    cat(describe_growth(x))
    cat(describe_missing(x))
    n <- o$n_trees
    if (x$type == "classification") {
        cat(sprintf("out-of-bag error rate: %.2f%%\n", 100 * x$error[n, "OOB"]))
        cat("out-of-bag confusion matrix:\n")
        print(round(x$confusion, 4L))
        if (!is.null(x$test$error)) {
            cat(sprintf("test error rate: %.2f%%\n", 100 * x$test$error[n, "Test"]))
            cat("test confusion matrix:\n")
            print(round(x$test$confusion, 4L))
        }
    } else if (x$type == "regression") {
        cat(sprintf("out-of-bag mean squared error: %.6g\n", x$mse[n]))
        cat(sprintf("percent of variance explained: %.2f\n", x$pct_var_explained[n]))
        if (!is.null(x$test$mse)) {
            cat(sprintf("test mean squared error: %.6g\n", x$test$mse[n]))
            cat(sprintf("test percent of variance explained: %.2f\n",
                        x$test$pct_var_explained[n]))
        }
    } else {
        cat(sprintf("out-of-bag error telling real from synthetic: %.2f%%\n",
                    100 * x$error[n, "OOB"]))
    }
    if (!is.null(x$case_weights)) cat("samples drawn by case weights\n")
    w <- x$weighted_error
    if (!is.null(w$mse))
        cat(sprintf("out-of-bag mean squared error, cases weighted: %.6g (%.2f%% of the weighted variance explained)\n",
                    w$mse, w$pct_var_explained))
    if (!is.null(w$error))
        cat(sprintf("out-of-bag error rate, cases weighted: %.2f%%\n", 100 * w$error[["OOB"]]))
    if (is.null(x$forest)) cat("trees not kept (keep_forest = FALSE)\n")
    invisible(x)
}

summary.thornbeck_forest <- function(object, ...) {
    n <- object$options$n_trees
    s <- list(kind = describe_kind(object), call = object$call,
              options = object$options, n_cases = object$n_cases,
              n_vars = length(object$layout$names),
              node_count = summary(object$node_count),
              growth = describe_growth(object),
              missing = describe_missing(object),
              importance = forest_importance(object))
    if (object$type == "regression") {
        s$mse <- object$mse[n]
        s$pct_var_explained <- object$pct_var_explained[n]
        s$bias_coef <- object$bias_coef
        if (!is.null(object$test$mse)) {
            s$test_mse <- object$test$mse[n]
            s$test_pct_var_explained <- object$test$pct_var_explained[n]
        }
    } else {
        s$error <- object$error[n, ]
        s$confusion <- object$confusion
        if (!is.null(object$test$error)) {
            s$test_error <- object$test$error[n, ]
            s$test_confusion <- object$test$confusion
        }
    }
    class(s) <- "summary.thornbeck_forest"
    s
}

print.summary.thornbeck_forest <- function(x, ...) {
    cat("thornbeck ", x$kind, "\n", sep = "")
    o <- x$options
    cat(count_text(x$n_cases, "case"), ", ", count_text(x$n_vars, "variable"), "; ",
        count_text(o$n_trees, "tree"), ", ", count_text(o$n_try, "variable"),
        " tried per split,\n", sep = "")
    cat(sprintf("minimum node size %d, sampling %s replacement\n",
                o$min_node_size, if (o$replace) "with" else "without"))
    cat(x$growth)
    cat(x$missing)
    cat("nodes per tree:\n")
    print(x$node_count)
    if (!is.null(x$mse)) {
        cat(sprintf("out-of-bag mean squared error: %.6g (%.2f%% of variance explained)\n",
                    x$mse, x$pct_var_explained))
        if (!is.null(x$bias_coef))
            cat(sprintf("bias correction: intercept %.6g, slope %.6g\n",
                        x$bias_coef[1L], x$bias_coef[2L]))
        if (!is.null(x$test_mse))
            cat(sprintf("test mean squared error: %.6g (%.2f%% of variance explained)\n",
                        x$test_mse, x$test_pct_var_explained))
    } else {
        cat("out-of-bag error rates (overall, then per class):\n")
        print(round(x$error, 4L))
        if (!is.null(x$confusion)) {
            cat("out-of-bag confusion matrix:\n")
            print(round(x$confusion, 4L))
        }
        if (!is.null(x$test_error)) {
            cat("test error rates:\n")
            print(round(x$test_error, 4L))
            cat("test confusion matrix:\n")
            print(round(x$test_confusion, 4L))
        }
    }
    cat("variable importance:\n")
    imp <- x$importance
    ord <- order(if (!is.null(imp$permutation)) -imp$permutation else -imp$gain)
    print(imp[ord, , drop = FALSE], digits = 4L)
    invisible(x)
}
