# Classification and unsupervised training through classRF.

train_classification <- function(xm, y, layout, opts, test_y, sample_size,
                                  max_nodes, strata, class_weights, cutoff) {
    n_var <- nrow(xm)
    n_real <- ncol(xm)
    unsupervised <- is.null(y)
    if (unsupervised) {
        classes <- c("real", "synthetic")
        response_levels <- classes
        # The synthetic half is rewritten before every tree, but the presort
        # sees it as passed: the library starts it as for every host, each
        # synthetic case sorting right after its real twin.
        x_all <- cbind(xm, xm)
        storage.mode(x_all) <- "double"
        x_all[] <- .C("thornbeck_syntheticCases", x = x_all, nVar = as.integer(n_var),
                      nRealCase = as.integer(n_real), levelCount = as.integer(layout$level_count),
                      PACKAGE = "thornbeck")$x
        labels <- rep(1:2, each = n_real)
        if (!is.null(strata))
            stop_arg("'strata' cannot be combined with the unsupervised mode: ",
                     "only real cases would ever be drawn")
    } else {
        # The core sees the classes that have cases; the fit reports every
        # level of the response, the others with no cases and no votes.
        response_levels <- levels(y)
        y <- droplevels(y)
        classes <- levels(y)
        class_weights <- present_classes(class_weights, response_levels, classes)
        cutoff <- present_classes(cutoff, response_levels, classes)
        if (length(classes) < 2L)
            stop_arg("'y' needs cases of at least two classes for classification")
        x_all <- xm
        labels <- as.integer(y)
    }
    storage.mode(x_all) <- "double"
    n_case <- ncol(x_all)
    n_class <- length(classes)
    n_trees <- opts$n_trees

    # Sampling: unstratified or per stratum.
    stratify <- !is.null(strata)
    if (stratify) {
        if (length(strata) != n_real || anyNA(strata))
            stop_arg("'strata' must give a stratum to each of the ",
                     count_text(n_real, "case"), ", without missing values")
        strata <- droplevels(if (is.character(strata)) byte_order_factor(strata)
                             else as.factor(strata))
        strata_size <- tabulate(as.integer(strata), nlevels(strata))
        if (!is.null(sample_size)) {
            if (!is.numeric(sample_size) || length(sample_size) != nlevels(strata) ||
                !all(is.finite(sample_size)) || any(sample_size != trunc(sample_size)) ||
                any(sample_size < 0))
                stop_arg("with 'strata', 'sample_size' must hold ", nlevels(strata),
                         " whole numbers >= 0, one per stratum (",
                         quote_names(levels(strata)), ")")
            if (!is.null(names(sample_size))) {
                pos <- match(levels(strata), names(sample_size))
                if (anyNA(pos))
                    stop_arg("the names of 'sample_size' do not match the strata ",
                             quote_names(levels(strata)))
                sample_size <- sample_size[pos]
            }
            sample_size <- as.integer(unname(sample_size))
            over <- sample_size > strata_size
            if (!opts$replace && any(over))
                stop_arg("'sample_size' exceeds the size of stratum ",
                         quote_names(levels(strata)[over]),
                         " and replace = FALSE")
        }
        check_core_size(sum(as.double(if (is.null(sample_size)) strata_size else sample_size)),
                        "'sample_size'")
        stratum <- as.integer(strata)
    } else {
        limit <- if (opts$replace) max_core_length else n_case
        if (!is.null(sample_size))
            sample_size <- check_count(sample_size, "sample_size", lower = 2, upper = limit)
        strata_size <- NULL
        stratum <- rep(1L, n_real)
    }
    if (!is.null(max_nodes)) {
        max_nodes <- check_count(max_nodes, "max_nodes", lower = 3)
        if (max_nodes %% 2L == 0L)
            stop_arg("'max_nodes' must be odd for classification (a tree has ",
                     "2k + 1 nodes after k splits)")
    }
    use_weights <- !is.null(class_weights)
    weights <- if (use_weights) per_class(class_weights, classes, "class_weights")
               else rep(1, n_class)
    chosen <- library_settings(if (unsupervised) "unsupervised" else "classification",
                               n_var = n_var, n_real = n_real, replace = opts$replace,
                               sample_size = sample_size, strata_size = strata_size,
                               max_nodes = max_nodes,
                               class_weights = if (use_weights) weights,
                               class_count = if (use_weights) tabulate(labels, n_class))
    sample_size <- chosen$sample_size
    max_nodes <- chosen$max_nodes
    if (chosen$cases_drawn < 2L)
        stop_arg("'sample_size' must draw at least 2 cases per tree")
    check_weighted_draws(opts$case_weights, opts$replace, sample_size,
                         if (stratify) strata)
    drawable <- if (stratify) as.integer(strata) %in% which(sample_size > 0) else rep(TRUE, n_real)
    if (!any_variation(xm, drawable))
        stop_arg("no variable of 'x' takes two different values among the cases ",
                 "that can be drawn, so no tree could split")

    blocks <- !opts$growth$single_stream
    if (!blocks) check_forest_size(max_nodes, n_trees, opts$keep_forest)

    if (chosen$light_class < 0L)
        stop_arg("'class_weights' are too large: their sum overflows; scale them down")
    if (chosen$light_class > 0L)
        stop_arg("'class_weights' are too uneven: a case of class ",
                 quote_names(classes[chosen$light_class]), " would weigh less than ",
                 chosen$memory[["min_case_weight"]], " of an average case")
    cutoff <- if (is.null(cutoff)) rep(1 / n_class, n_class)
              else per_class(cutoff, classes, "cutoff")

    has_test <- !is.null(opts$test_x)
    n_test <- if (has_test) ncol(opts$test_x) else 0L
    test_labelled <- has_test && !is.null(test_y)
    test_label <- 0L
    if (test_labelled) {
        if (unsupervised)
            stop_arg("'test_y' has no meaning in the unsupervised mode")
        lab <- as.character(test_y)
        if (anyNA(lab))
            stop_arg("missing values in 'test_y'")
        test_label <- match(lab, classes)
        if (anyNA(test_label))
            stop_arg("'test_y' has class(es) unknown to the training data: ",
                     quote_names(unique(lab[is.na(test_label)])))
    }

    importance <- opts$importance
    local <- opts$local_importance
    prox <- opts$proximity
    keep_last <- opts$keep_last_permutation
    forest_len <- if (blocks) 1L else if (opts$keep_forest) max_nodes * n_trees else max_nodes
    check_core_size(as.double(n_class) * n_case, "the vote matrix")
    check_core_size(as.double(n_class + 1) * n_trees, "the error-rate matrix")
    if (opts$keep_inbag) check_core_size(as.double(n_real) * n_trees, "the in-bag matrix")

    options <- integer(class_option_count)
    options[class_option[["add_synthetic_class"]]] <- as.integer(unsupervised)
    options[class_option[["do_importance"]]] <- as.integer(importance)
    options[class_option[["do_local_importance"]]] <- as.integer(local)
    options[class_option[["do_proximity"]]] <- as.integer(prox)
    options[class_option[["oob_prox"]]] <- as.integer(opts$oob_proximity)
    options[class_option[["trace_every"]]] <- as.integer(opts$trace_every)
    options[class_option[["keep_forest"]]] <- as.integer(opts$keep_forest)
    options[class_option[["replace"]]] <- as.integer(opts$replace)
    options[class_option[["stratify"]]] <- as.integer(stratify)
    options[class_option[["keep_in_bag"]]] <- as.integer(opts$keep_inbag)
    options[class_option[["keep_last_permutation"]]] <- as.integer(keep_last)
    args <- list(
        x = x_all,
        dims = as.integer(c(n_var, n_real)),
        classLabel = as.integer(labels),
        nClass = as.integer(n_class),
        levelCount = as.integer(layout$level_count),
        maxLevels = as.integer(max(layout$level_count)),
        sampleSize = as.integer(sample_size),
        stratum = as.integer(stratum),
        options = options,
        ntree = as.integer(n_trees),
        nVarTry = as.integer(opts$n_try),
        useClassWeights = as.integer(use_weights),
        classWeight = as.double(weights),
        cutoff = as.double(cutoff),
        minNodeSize = as.integer(opts$min_node_size),
        oobClass = integer(n_case),
        oobVotes = integer(n_class * n_case),
        proximity = double(if (prox) n_real * n_real else 1L),
        importance = double(if (importance) n_var * (n_class + 2L) else n_var),
        importanceSD = double(if (importance) n_var * (n_class + 1L) else 1L),
        localImportance = double(if (local) n_var * n_case else 1L),
        maxNodes = as.integer(max_nodes),
        nodeCount = integer(n_trees),
        nodeState = integer(forest_len),
        splitVar = integer(forest_len),
        childPair = integer(2 * forest_len),
        nodeClass = integer(forest_len),
        splitPoint = double(forest_len),
        oobErrorRate = double((n_class + 1) * n_trees),
        hasTest = as.integer(has_test),
        xTest = if (has_test) opts$test_x else double(1L),
        testLabel = as.integer(if (test_labelled) test_label else 0L),
        nTest = as.integer(n_test),
        testVotes = double(if (has_test) n_class * n_test else 1L),
        testClass = integer(if (has_test) n_test else 1L),
        testLabelled = as.integer(test_labelled),
        proxTest = double(if (has_test && prox) n_test * (n_test + n_real) else 1L),
        testErrorRate = double(if (test_labelled) (n_class + 1) * n_trees else 1L),
        keptInBag = integer(if (opts$keep_inbag && !blocks) n_real * n_trees else 1L),
        splitGain = double(forest_len),
        condMaxSplits = as.integer(opts$cond_max_splits),
        lastGroupCode = integer(if (keep_last) n_case * n_var else 1L),
        lastPermutedX = double(if (keep_last) n_case * n_var else 1L),
        condVarMask = as.integer(opts$cond_var_mask)
    )
    if (blocks) {
        args <- c(args, case_weight_inputs(opts$case_weights))
        replay <- list(kind = "classification",
                       inputs = grow_inputs("classification", args, keep_last),
                       opts = opts[setdiff(names(opts), c("test_x", "growth", "case_weights"))],
                       layout = layout, classes = classes, labels = labels,
                       unsupervised = unsupervised, n_real = n_real, cutoff = cutoff,
                       test_label = test_label, response_levels = response_levels,
                       class_weight = normalised_class_weights(weights, use_weights, labels,
                                                               n_case, n_class),
                       max_nodes = as.integer(max_nodes))
        g <- opts$growth
        return(blocks_fit(replay, forest_part(g$seed, g$block_trees, 0L, n_trees),
                          g$threads, opts$trace_every, g$workers))
    }
    out <- core_call("classRF", args)
    collect_classification(out, layout, classes, labels, unsupervised, opts,
                           n_real, max_nodes, cutoff, test_label, response_levels)
}

# The class weights as classRF normalises and returns them: each class's
# share (its weight over the sum, summed in class order, or its share of
# the cases), times the number of cases, over its case count.
normalised_class_weights <- function(weights, use_weights, labels, n_case, n_class) {
    count <- tabulate(labels, n_class)
    share <- if (use_weights) weights / Reduce(`+`, weights)
             else count / n_case
    ifelse(count != 0, (n_case * share) / count, 0)
}

# Per-class values given for every level of the response, when some level
# has no case: the entries of the levels with cases (by name when named).
present_classes <- function(value, all_levels, classes) {
    if (is.null(value) || length(all_levels) == length(classes) ||
        length(value) != length(all_levels))
        return(value)
    if (!is.null(names(value))) {
        if (!all(classes %in% names(value))) return(value)
        return(value[classes])
    }
    value[match(classes, all_levels)]
}

# Votes (one column per class with cases) widened to every response level.
widen_votes <- function(votes, classes, all_levels) {
    if (length(all_levels) == length(classes)) return(votes)
    wide <- matrix(0, nrow(votes), length(all_levels),
                   dimnames = list(rownames(votes), all_levels))
    wide[, classes] <- votes
    wide
}

# TRUE when some variable takes two different values among the cases
# flagged in `rows` (columns of the nVar x nCase matrix).
# One variable at a time, so that no copy of the data is made.
any_variation <- function(xm, rows) {
    if (sum(rows) < 2L) return(FALSE)
    every <- all(rows)
    for (j in seq_len(nrow(xm))) {
        v <- if (every) xm[j, ] else xm[j, rows]
        if (isTRUE(any(v != v[1L]))) return(TRUE)
    }
    FALSE
}

collect_classification <- function(out, layout, classes, labels, unsupervised,
                                   opts, n_real, max_nodes, cutoff, test_label,
                                   response_levels = classes) {
    n_class <- length(classes)
    n_trees <- opts$n_trees
    n_var <- length(layout$names)
    n_case <- length(labels)
    vars <- layout$names
    real <- seq_len(n_real)

    votes <- matrix(out$oobVotes, n_class, n_case)[, real, drop = FALSE]
    votes <- t(votes)
    colnames(votes) <- classes
    oob_count <- rowSums(votes)
    votes <- widen_votes(votes, classes, response_levels)
    oob_class <- out$oobClass[real]
    oob_class[oob_count == 0 | oob_class < 1L] <- NA
    truth <- factor(classes[labels[real]], levels = response_levels)
    predicted <- factor(classes[oob_class], levels = response_levels)
    err <- matrix(out$oobErrorRate, n_class + 1L, n_trees)
    err <- t(err)
    colnames(err) <- c("OOB", classes)

    fit <- list(
        type = if (unsupervised) "unsupervised" else "classification",
        classes = classes,
        levels = response_levels,
        y = if (unsupervised) NULL else truth,
        n_cases = n_real,
        oob = list(predicted = if (unsupervised) NULL else predicted,
                   votes = votes, oob_count = as.integer(oob_count)),
        error = err,
        cutoff = stats::setNames(cutoff, classes),
        class_weights = stats::setNames(out$classWeight, classes),
        node_count = out$nodeCount,
        max_nodes = as.integer(max_nodes)
    )
    if (!unsupervised)
        fit$confusion <- confusion_table(truth, predicted)

    gain <- if (opts$importance) matrix(out$importance, n_var, n_class + 2L)[, n_class + 2L]
            else out$importance[seq_len(n_var)]
    imp <- list(gain = stats::setNames(gain, vars))
    if (opts$importance) {
        m <- matrix(out$importance, n_var, n_class + 2L)
        s <- matrix(out$importanceSD, n_var, n_class + 1L)
        cols <- c(classes, "overall")
        imp$permutation <- matrix(m[, seq_len(n_class + 1L)], n_var,
                                  dimnames = list(vars, cols))
        imp$permutation_se <- matrix(s, n_var, dimnames = list(vars, cols))
    }
    if (opts$local_importance) {
        li <- matrix(out$localImportance, n_var, n_case)[, real, drop = FALSE]
        imp$local <- t(li)
        colnames(imp$local) <- vars
    }
    fit$importance <- imp
    if (opts$proximity)
        fit$proximity <- matrix(out$proximity, n_real, n_real)
    if (out$hasTest == 1L) {
        n_test <- out$nTest
        tv <- t(matrix(out$testVotes, n_class, n_test))
        colnames(tv) <- classes
        test <- list(predicted = factor(classes[out$testClass], levels = response_levels),
                     votes = widen_votes(tv, classes, response_levels) / n_trees)
        if (out$testLabelled == 1L) {
            te <- t(matrix(out$testErrorRate, n_class + 1L, n_trees))
            colnames(te) <- c("Test", classes)
            test$error <- te
            test$y <- factor(classes[test_label], levels = response_levels)
            test$confusion <- confusion_table(test$y, test$predicted)
        }
        if (opts$proximity)
            test$proximity <- matrix(out$proxTest, n_test, n_test + n_real)
        fit$test <- test
    }
    if (opts$keep_inbag)
        fit$inbag <- matrix(out$keptInBag, n_real, n_trees)
    if (opts$keep_last_permutation)
        fit$last_permutation <- last_permutation_of(out, opts, n_case, vars)
    if (opts$keep_forest)
        fit$forest <- c(kept_forest("classification", out, max_nodes), factor_arrays(out))
    fit
}

confusion_table <- function(truth, predicted) {
    tab <- table(observed = truth, predicted = predicted, useNA = "no")
    m <- unclass(tab)
    wrong <- rowSums(m) - diag(m)
    cbind(m, class_error = wrong / rowSums(m))
}
