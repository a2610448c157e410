# Proximity-weighted imputation of missing predictor values.
#
# Start from the rough fill (median, most frequent level); then, in each
# step, grow a forest with proximities on the completed data and replace
# every originally missing value by the proximity-weighted mean of the
# observed values of its column (numeric, date and date-time columns), or
# by the level of largest summed proximity among the cases observed at
# each level (the first such level on a tie). A case that shares no
# terminal node with any observed case keeps its previous value. Each step
# prints its forest's out-of-bag error.
#
# With many cases (above top_proximity_cases, or when asked) the steps'
# forests keep only each case's proximity_k largest proximities (proximity
# = "top"), never the case x case matrix: a missing value is then the
# weighted mean, or the level of largest summed proximity, over the
# observed cases among its case's largest proximities.

# Cases from which imputation takes each case's largest proximities only.
top_proximity_cases <- 20000L

# Whether imputation on n cases uses the largest proximities only.
impute_with_top <- function(proximity, n) {
    switch(proximity, auto = n > top_proximity_cases, top = TRUE, full = FALSE)
}

impute_missing <- function(x, y = NULL, iterations = 5, n_trees = 300,
                           verbose = TRUE, proximity = "auto", proximity_k = 50, ...) {
    iterations <- check_count(iterations, "iterations", lower = 1, upper = 1000)
    n_trees <- check_count(n_trees, "n_trees")
    verbose <- check_flag(verbose, "verbose")
    proximity <- check_choice(proximity, "proximity", c("auto", "full", "top"))
    settings <- list(...)
    allowed <- c("n_try", "min_node_size", "max_nodes", "sample_size", "replace",
                 "strata", "class_weights", "threads", "single_stream", "block_trees",
                 "workers")
    if (length(settings) && (is.null(names(settings)) || any(!names(settings) %in% allowed)))
        stop_arg("unknown argument(s) to impute_missing: ",
                 quote_names(setdiff(if (is.null(names(settings))) "(unnamed)"
                                     else names(settings), allowed)),
                 "; it takes ", quote_names(allowed), " for its forests")
    was_matrix <- is.matrix(x)
    original <- as_predictor_frame(x)
    frame <- as_factor_columns(original)
    if (!is.null(y)) {
        if (!(is.factor(y) || (is.numeric(y) && is.null(dim(y)))))
            stop_arg("'y' must be a factor (classification) or a numeric ",
                     "vector (regression), or NULL (unsupervised)")
        if (length(y) != nrow(frame))
            stop_arg("'y' has ", count_text(length(y), "value"), " but 'x' has ",
                     count_text(nrow(frame), "row"))
        if (anyNA(y))
            stop_arg("missing values in 'y': impute_missing() fills in predictors ",
                     "only; leave the rows without a response out first")
    }
    kinds <- layout_kinds_of(frame)
    top <- impute_with_top(proximity, nrow(frame))
    if (top) {
        proximity_k <- if (missing(proximity_k)) min(as.integer(proximity_k), nrow(frame))
                       else check_count(proximity_k, "proximity_k", lower = 1, upper = nrow(frame))
    } else if (!missing(proximity_k)) {
        stop_arg("'proximity_k' needs proximity = \"top\" (or \"auto\" above ",
                 format(top_proximity_cases, big.mark = ","), " rows)")
    }
    if (!anyNA(frame)) return(x)
    fill <- rough_fill_values(frame, kinds)
    settings$n_trees <- n_trees
    settings$proximity_k <- if (top) proximity_k
    completed <- impute_frame(frame, y, fill, iterations, verbose, settings)
    # Back to the caller's column types: character and logical columns were
    # factors only for the forest.
    for (j in seq_along(original)) {
        col <- original[[j]]
        if (is.character(col)) completed[[j]] <- as.character(completed[[j]])
        else if (is.logical(col)) completed[[j]] <- as.logical(as.character(completed[[j]]))
    }
    attr(completed, "generated_names") <- NULL
    if (was_matrix) {
        completed <- as.matrix(completed)
        dimnames(completed) <- dimnames(x)
    }
    completed
}

# The imputation steps on a predictor frame whose character and logical
# columns are already factors; `settings` are grow_forest() arguments for
# the forests of the steps.
impute_frame <- function(x, y, fill, iterations, verbose, settings) {
    holes <- lapply(x, is.na)
    need <- which(vapply(holes, any, logical(1L)))
    kinds <- layout_kinds_of(x)
    x <- apply_fill(x, fill)
    # The forests of the steps say nothing about the response: the caller
    # has said it already.
    old <- notice$binary_off
    notice$binary_off <- TRUE
    on.exit(notice$binary_off <- old)
    top <- !is.null(settings$proximity_k)
    if (!top) settings$proximity_k <- NULL  # a NULL entry would be an argument given
    for (step in seq_len(iterations)) {
        fit <- do.call(grow_forest.default,
                       c(list(x, y), settings, list(proximity = if (top) "top" else TRUE,
                                                    keep_forest = FALSE)))
        prox <- fit$proximity
        if (top) {
            x <- impute_from_top(x, kinds, holes, need, proximity_triplets(prox))
            if (verbose) message(imputation_step_text(step, iterations, fit))
            next
        }
        for (j in need) {
            missing <- holes[[j]]
            observed <- !missing
            w <- prox[missing, observed, drop = FALSE]
            total <- rowSums(w)
            keep <- total > 0
            rows <- which(missing)[keep]
            col <- x[[j]]
            if (is.factor(col)) {
                lv <- levels(col)
                code <- as.integer(col)[observed]
                indicator <- outer(code, seq_along(lv), "==") * 1
                score <- w %*% indicator
                best <- max.col(score, ties.method = "first")
                col[rows] <- lv[best[keep]]
            } else {
                v <- column_numbers(col, kinds[j])[observed]
                estimate <- drop(w %*% v) / total
                col <- set_numbers(col, kinds[j], rows, estimate[keep])
            }
            x[[j]] <- col
        }
        if (verbose) message(imputation_step_text(step, iterations, fit))
    }
    x
}

# One imputation step from each case's largest proximities, as triplets
# (row, col, proximity): case `row`'s proximity to case `col`.
impute_from_top <- function(x, kinds, holes, need, triplets) {
    for (j in need) {
        missing <- holes[[j]]
        # A missing value of case r from the observed cases among r's largest.
        use <- missing[triplets$row] & !missing[triplets$col]
        row <- triplets$row[use]
        other <- triplets$col[use]
        w <- triplets$proximity[use]
        if (!length(row)) next
        col <- x[[j]]
        if (is.factor(col)) {
            lv <- levels(col)
            code <- as.integer(col)[other]
            # Summed proximity per case and level; the first largest wins.
            score <- tapply(w, list(factor(row), factor(code, levels = seq_along(lv))), sum)
            score[is.na(score)] <- 0
            rows <- as.integer(rownames(score))
            col[rows] <- lv[max.col(score, ties.method = "first")]
        } else {
            v <- column_numbers(col, kinds[j])[other]
            total <- rowsum(w, row, reorder = TRUE)
            weighted <- rowsum(w * v, row, reorder = TRUE)
            rows <- as.integer(rownames(total))
            col <- set_numbers(col, kinds[j], rows, drop(weighted / total))
        }
        x[[j]] <- col
    }
    x
}

# A forest's largest proximities as triplets, from the sparse matrix (or
# the data frame of triplets without the Matrix package).
proximity_triplets <- function(prox) {
    if (is.data.frame(prox)) return(prox)
    s <- Matrix::summary(methods::as(prox, "TsparseMatrix"))
    data.frame(row = as.integer(s$i), col = as.integer(s$j), proximity = as.double(s$x))
}

set_numbers <- function(col, kind, rows, values) {
    switch(kind,
        date = col[rows] <- as.Date(values, origin = "1970-01-01"),
        datetime = {
            col <- as.POSIXct(col)
            col[rows] <- as.POSIXct(values, origin = "1970-01-01", tz = "UTC")
        },
        {
            col <- as.double(col)
            col[rows] <- values
        })
    col
}

imputation_step_text <- function(step, iterations, fit) {
    n <- fit$options$n_trees
    head <- sprintf("imputation step %d of %d: ", step, iterations)
    switch(fit$type,
        regression = sprintf("%sout-of-bag MSE %.6g, %.2f%% of variance explained",
                             head, fit$mse[n], fit$pct_var_explained[n]),
        classification = sprintf("%sout-of-bag error rate %.2f%%", head,
                                 100 * fit$error[n, "OOB"]),
        sprintf("%sout-of-bag error telling real from synthetic %.2f%%", head,
                100 * fit$error[n, "OOB"]))
}
