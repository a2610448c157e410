# Regression training through regRF.

train_regression <- function(xm, y, layout, opts, test_y, sample_size,
                             max_nodes, strata, class_weights, cutoff) {
    if (!is.null(strata))
        stop_arg("'strata' is available for classification only")
    if (!is.null(class_weights))
        stop_arg("'class_weights' is available for classification only")
    if (!is.null(cutoff))
        stop_arg("'cutoff' is available for classification only")
    n_var <- nrow(xm)
    n_case <- ncol(xm)
    n_trees <- opts$n_trees
    limit <- if (opts$replace) max_core_length else n_case
    if (!is.null(sample_size))
        sample_size <- check_count(sample_size, "sample_size", lower = 1, upper = limit)
    if (!is.null(max_nodes)) max_nodes <- check_count(max_nodes, "max_nodes", lower = 1)
    chosen <- library_settings("regression", n_var = n_var, n_real = n_case,
                               replace = opts$replace, sample_size = sample_size,
                               max_nodes = max_nodes)
    sample_size <- chosen$sample_size
    max_nodes <- chosen$max_nodes
    check_weighted_draws(opts$case_weights, opts$replace, sample_size)
    check_core_size(as.double(sample_size) * n_var, "the sample of one tree")
    blocks <- !opts$growth$single_stream
    # Grown in blocks, the trees are kept as grown: nothing is set aside
    # for max_nodes slots per tree.
    if (!blocks) check_forest_size(max_nodes, n_trees, opts$keep_forest)

    has_test <- !is.null(opts$test_x)
    n_test <- if (has_test) ncol(opts$test_x) else 0L
    test_labelled <- has_test && !is.null(test_y)
    if (test_labelled) {
        if (!is.numeric(test_y) || !all(is.finite(test_y)))
            stop_arg("'test_y' must be numeric without missing or non-finite values")
    }
    importance <- opts$importance
    local <- opts$local_importance
    prox <- opts$proximity
    keep_last <- opts$keep_last_permutation
    forest_len <- if (blocks) 1L else if (opts$keep_forest) max_nodes * n_trees else max_nodes
    if (opts$keep_inbag) check_core_size(as.double(n_case) * n_trees, "the in-bag matrix")

    args <- list(
        x = xm,
        y = as.double(y),
        dims = as.integer(c(n_case, n_var)),
        sampleSize = as.integer(sample_size),
        minNodeSize = as.integer(opts$min_node_size),
        maxNodes = as.integer(max_nodes),
        ntree = as.integer(n_trees),
        nVarTry = as.integer(opts$n_try),
        impOptions = imp_options(importance, local, opts$perm_repeats),
        levelCount = as.integer(layout$level_count),
        maxLevels = as.integer(max(layout$level_count)),
        traceEvery = as.integer(opts$trace_every),
        doProximity = as.integer(prox),
        oobProx = as.integer(opts$oob_proximity),
        biasCorr = as.integer(opts$bias_correction),
        oobPred = double(n_case),
        importance = double(if (importance) 2L * n_var else n_var),
        localImportance = double(if (local) n_var * n_case else 1L),
        importanceSD = double(n_var),
        proximity = double(if (prox) n_case * n_case else 1L),
        nodeCount = integer(n_trees),
        nodeState = integer(forest_len),
        leftChild = integer(forest_len),
        rightChild = integer(forest_len),
        nodeValue = double(forest_len),
        splitVar = integer(forest_len),
        splitPoint = double(forest_len),
        oobMse = double(n_trees),
        keepOptions = keep_options(opts$keep_forest, opts$keep_inbag, keep_last),
        replace = as.integer(opts$replace),
        hasTest = as.integer(has_test),
        xTest = if (has_test) opts$test_x else double(1L),
        nTest = as.integer(n_test),
        yTest = if (test_labelled) as.double(test_y) else double(1L),
        testLabelled = as.integer(test_labelled),
        testPred = double(if (has_test) n_test else 1L),
        proxTest = double(if (has_test && prox) n_test * (n_test + n_case) else 1L),
        testMse = double(n_trees),
        biasCoef = double(2L),
        oobCount = integer(n_case),
        keptInBag = integer(if (opts$keep_inbag && !blocks) n_case * n_trees else 1L),
        nodeSumSq = double(forest_len),
        splitGain = double(forest_len),
        condMaxSplits = as.integer(opts$cond_max_splits),
        lastGroupCode = integer(if (keep_last) n_case * n_var else 1L),
        lastPermutedX = double(if (keep_last) n_case * n_var else 1L),
        condVarMask = as.integer(opts$cond_var_mask)
    )
    if (blocks) {
        args <- c(args, case_weight_inputs(opts$case_weights))
        replay <- list(kind = "regression", inputs = grow_inputs("regression", args, keep_last),
                       opts = opts[setdiff(names(opts), c("test_x", "growth", "case_weights"))],
                       layout = layout, y = y, test_y = test_y,
                       max_nodes = as.integer(max_nodes))
        g <- opts$growth
        return(blocks_fit(replay, forest_part(g$seed, g$block_trees, 0L, n_trees),
                          g$threads, opts$trace_every, g$workers))
    }
    out <- with_trainer_threads(opts$growth$threads, core_call("regRF", args))
    collect_regression(out, layout, y, opts, max_nodes, test_y)
}

# regRF's impOptions and keepOptions vectors.
imp_options <- function(importance, local, perm_repeats) {
    v <- integer(imp_option_count)
    v[imp_option[["do_importance"]]] <- as.integer(importance)
    v[imp_option[["do_local_importance"]]] <- as.integer(local)
    v[imp_option[["perm_repeats"]]] <- as.integer(perm_repeats)
    v
}

keep_options <- function(keep_forest, keep_inbag, keep_last) {
    v <- integer(keep_option_count)
    v[keep_option[["keep_forest"]]] <- as.integer(keep_forest)
    v[keep_option[["keep_in_bag"]]] <- as.integer(keep_inbag)
    v[keep_option[["keep_last_permutation"]]] <- as.integer(keep_last)
    v
}

# Variance with divisor n, the scale of the percent variance explained.
plain_variance <- function(v) mean((v - mean(v))^2)

collect_regression <- function(out, layout, y, opts, max_nodes, test_y) {
    n_var <- length(layout$names)
    n_case <- length(y)
    n_trees <- opts$n_trees
    vars <- layout$names
    predicted <- out$oobPred
    predicted[out$oobCount == 0L] <- NA
    var_y <- plain_variance(y)
    fit <- list(
        type = "regression",
        y = y,
        n_cases = n_case,
        oob = list(predicted = predicted, oob_count = out$oobCount),
        mse = out$oobMse,
        pct_var_explained = 100 * (1 - out$oobMse / var_y),
        node_count = out$nodeCount,
        max_nodes = as.integer(max_nodes),
        bias_coef = if (opts$bias_correction)
            stats::setNames(out$biasCoef, c("intercept", "slope")) else NULL
    )
    imp <- list()
    if (opts$importance) {
        imp$gain <- stats::setNames(out$importance[n_var + seq_len(n_var)], vars)
        imp$permutation <- matrix(out$importance[seq_len(n_var)], n_var,
                                  dimnames = list(vars, "overall"))
        imp$permutation_se <- matrix(out$importanceSD, n_var,
                                     dimnames = list(vars, "overall"))
    } else {
        imp$gain <- stats::setNames(out$importance, vars)
    }
    if (opts$local_importance) {
        imp$local <- t(matrix(out$localImportance, n_var, n_case))
        colnames(imp$local) <- vars
    }
    fit$importance <- imp
    if (opts$proximity)
        fit$proximity <- matrix(out$proximity, n_case, n_case)
    if (out$hasTest == 1L) {
        n_test <- out$nTest
        test <- list(predicted = out$testPred)
        if (out$testLabelled == 1L) {
            test$y <- as.double(test_y)
            test$mse <- out$testMse
            test$pct_var_explained <- 100 * (1 - out$testMse / plain_variance(test$y))
        }
        if (opts$proximity)
            test$proximity <- matrix(out$proxTest, n_test, n_test + n_case)
        fit$test <- test
    }
    if (opts$keep_inbag)
        fit$inbag <- matrix(out$keptInBag, n_case, n_trees)
    if (isTRUE(opts$keep_leaf_cases) && !is.null(out$leafCases))
        fit$leaf_cases <- out$leafCases
    if (opts$keep_last_permutation)
        fit$last_permutation <- last_permutation_of(out, opts, n_case, vars)
    if (opts$keep_forest)
        fit$forest <- c(kept_forest("regression", out, max_nodes), factor_arrays(out))
    fit
}
