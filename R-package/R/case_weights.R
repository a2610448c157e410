# Case weights: a case is drawn into a tree's sample with probability
# proportional to its weight. The library draws (one uniform per draw, as
# without weights); here the weights are checked, and the weighted
# out-of-bag error is computed when asked for.

# The weights given, checked against the rows of 'x' (before any subset):
# numbers, one per row, finite, none negative. Each fault names the row.
check_case_weights <- function(case_weights, n_rows, row_names) {
    if (is.null(case_weights)) return(NULL)
    if (!(is.numeric(case_weights) || is.logical(case_weights)) || !is.null(dim(case_weights)))
        stop_arg("'case_weights' must be a numeric vector with one weight per row of 'x'")
    if (length(case_weights) != n_rows)
        stop_arg("'case_weights' has ", count_text(length(case_weights), "value"),
                 " but 'x' has ", count_text(n_rows, "row"))
    w <- as.double(case_weights)
    row_label <- function(i) {
        i <- i[1L]
        if (!is.null(row_names) && !identical(row_names, as.character(seq_len(n_rows))))
            paste0("row ", i, " ('", row_names[i], "')") else paste("row", i)
    }
    if (anyNA(w)) stop_arg("'case_weights' is missing (NA) for ", row_label(which(is.na(w))))
    if (any(is.infinite(w))) stop_arg("'case_weights' is not finite for ", row_label(which(is.infinite(w))))
    if (any(w < 0)) stop_arg("'case_weights' is negative for ", row_label(which(w < 0)))
    w
}

# The weights of the cases the fit keeps (after 'subset' and omitted rows),
# with the checks that need the kind of forest and how it is grown.
fit_case_weights <- function(w, kind, single_stream, weighted_error) {
    if (is.null(w)) return(NULL)
    if (!length(w) || all(w == 0))
        stop_arg("'case_weights' are all 0: no case could be drawn")
    if (kind == "unsupervised" && (weighted_error || !all(w == w[1L])))
        stop_arg("'case_weights' do not apply to an unsupervised forest (its synthetic ",
                 "cases have no weights)")
    if (single_stream && !all(w == w[1L]))
        stop_arg("'case_weights' need the forest grown in blocks: use single_stream = FALSE")
    w
}

# The weights as the grow routines take them. Weights all equal draw as no
# weights do, so they are passed as none: the forest, its fingerprint and
# its settings are then those of the unweighted fit.
case_weight_inputs <- function(w) {
    if (is.null(w) || all(w == w[1L])) return(list(useCaseWeights = 0L, caseWeights = 0))
    list(useCaseWeights = 1L, caseWeights = as.double(w))
}

# Sampling without replacement, and strata, need enough weighted cases:
# a draw only ever takes a case of positive weight.
check_weighted_draws <- function(w, replace, sample_size, stratum = NULL) {
    if (is.null(w) || all(w == w[1L])) return(invisible())
    positive <- w > 0
    if (is.null(stratum)) {
        if (!replace && sum(positive) < sample_size)
            stop_arg("'sample_size' (", sample_size, ") exceeds the ", sum(positive),
                     " cases of positive 'case_weights' and replace = FALSE")
        return(invisible())
    }
    strata <- levels(stratum)
    for (s in seq_along(strata)) {
        in_stratum <- as.integer(stratum) == s
        have <- sum(positive & in_stratum)
        if (sample_size[s] > 0L && have == 0L)
            stop_arg("stratum '", strata[s], "' has no case of positive 'case_weights' ",
                     "but a sample size of ", sample_size[s])
        if (!replace && have < sample_size[s])
            stop_arg("the sample size of stratum '", strata[s], "' (", sample_size[s],
                     ") exceeds its ", have, " cases of positive 'case_weights' and ",
                     "replace = FALSE")
    }
    invisible()
}

# The out-of-bag error with every case counted by its weight, over the
# cases out of bag at least once: regression the weighted mean squared
# error and the share of the weighted variance of y it leaves unexplained;
# classification the weighted error rate, overall and per class.
weighted_oob_error <- function(fit, w) {
    if (fit$type == "regression") {
        p <- fit$oob$predicted
        seen <- !is.na(p)
        ws <- w[seen]
        mse <- sum(ws * (fit$y[seen] - p[seen])^2) / sum(ws)
        mean_y <- sum(w * fit$y) / sum(w)
        var_y <- sum(w * (fit$y - mean_y)^2) / sum(w)
        return(list(mse = mse, pct_var_explained = 100 * (1 - mse / var_y)))
    }
    truth <- fit$y
    p <- fit$oob$predicted
    seen <- !is.na(p)
    wrong <- seen & as.character(p) != as.character(truth)
    overall <- sum(w[wrong]) / sum(w[seen])
    classes <- fit$classes
    per_class <- vapply(classes, function(k) {
        mine <- seen & truth == k
        if (!any(mine)) NA_real_ else sum(w[wrong & mine]) / sum(w[mine])
    }, numeric(1L))
    list(error = c(OOB = overall, per_class))
}
