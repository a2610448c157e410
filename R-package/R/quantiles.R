# Quantile regression forests: a regression forest grown with
# keep_leaf_cases = TRUE keeps, for every tree, the training cases in each
# terminal node with their in-bag counts (one integer per in-bag draw), and
# predict() gives from them the weighted empirical distribution of the
# training responses at each case: its quantiles, its distribution
# function, the weights themselves, and prediction intervals. The entries
# are the core's 32-bit patterns; a leaf's first entry has the sign bit set,
# so case 0 there reads as NA in R, and every call passes them with NAOK.

check_leaf_case_options <- function(opts, kind) {
    if (!isTRUE(opts$keep_leaf_cases)) return(invisible())
    if (kind != "regression")
        stop_arg("'keep_leaf_cases' is available for regression only")
    if (opts$growth$single_stream)
        stop_arg("'keep_leaf_cases' needs a forest grown in blocks (single_stream = FALSE)")
    if (!opts$keep_forest)
        stop_arg("'keep_leaf_cases' needs keep_forest = TRUE")
    invisible()
}

# The leaf cases of a combined result: the sources' own, then those of the
# blocks grown here (NULL when any part has none).
joined_leaf_cases <- function(handle, sources) {
    first <- 0L
    own <- list()
    for (src in sources) {
        if (is.null(src$leaf_cases)) return(NULL)
        own[[length(own) + 1L]] <- src$leaf_cases
        p <- src$growth$parts
        first <- first + as.integer(sum(ceiling(p$n_trees / p$block_trees)))
    }
    blocks <- .C("thornbeck_forestInfo", handle = as.integer(handle), info = integer(info_entry_count),
                 PACKAGE = "thornbeck")$info[info_entry[["blocks"]]]
    if (blocks <= first) return(do.call(c, own))  # nothing grown here
    size <- .C("thornbeck_leafCaseSize", handle = as.integer(handle), firstBlock = first,
               size = 0L, PACKAGE = "thornbeck")$size
    if (size < 0L) stop_arg("the forest's leaf cases are too many for one vector")
    if (size == 0L) return(NULL)
    more <- .C("thornbeck_leafCases", handle = as.integer(handle), firstBlock = first,
               leafCases = integer(size), PACKAGE = "thornbeck")$leafCases
    do.call(c, c(own, list(more)))
}

quantile_types <- c("quantiles", "cdf", "weights", "interval")

# Quantiles at probabilities in [0, 1], increasing and without repeats.
check_probabilities <- function(p, what) {
    if (!is.numeric(p) || !length(p) || anyNA(p) || any(p < 0 | p > 1))
        stop_arg("'", what, "' must be probabilities in [0, 1]")
    if (any(diff(p) <= 0))
        stop_arg("'", what, "' must be increasing, without repeats")
    as.double(p)
}

# The training predictors of a fit (for out-of-bag distributions): rebuilt
# from its call, as grow_more() rebuilds them.
training_matrix <- function(object, env) {
    replay <- tryCatch(rebuild_replay(object, NULL, NULL, NULL, NULL, env), error = function(e)
        stop_arg("out-of-bag distributions need the training data, rebuilt from the ",
                 "forest's call where predict() is called: ", conditionMessage(e)))
    replay$inputs$x
}

# The cases are routed as predict() routes them: by the trees' level sets,
# with unseen levels sent as the fit's unseen_levels says.
leaf_case_call <- function(routine, object, forest, xm, out_of_bag, threads, extra) {
    level_count <- as.integer(object$layout$level_count)
    common <- list(x = xm, nVar = nrow(xm), nCase = ncol(xm), levelCount = level_count,
                   maxLevels = as.integer(max(level_count)), ntree = forest$n_trees,
                   nodeCount = forest$node_count, nodeState = forest$node_state,
                   leftChild = forest$left_child, rightChild = forest$right_child,
                   splitVar = forest$split_var, splitPoint = forest$split_point,
                   nodeValue = forest$node_value, levelSetWords = forest$level_set_words,
                   levelSets = forest$level_sets, nodeInBag = forest$node_in_bag,
                   unseenLevels = unseen_routing_code(object$layout), nTrain = length(object$y),
                   yTrain = as.double(object$y), leafCases = object$leaf_cases,
                   nLeafCases = length(object$leaf_cases), outOfBag = as.integer(out_of_bag))
    out <- core_call(routine, c(common, extra, list(threads = threads, status = integer(1L))))
    if (out$status == 19L)
        stop_arg("the forest's leaf cases do not fit its trees (the object was altered)")
    check_predict_status(out$status)
    out
}

quantiles_at <- function(object, forest, xm, out_of_bag, probs, values, threads) {
    n <- ncol(xm)
    leaf_case_call("thornbeck_regQuantilesSets", object, forest, xm, out_of_bag, threads, list(
        nProbs = length(probs), probs = if (length(probs)) probs else 0,
        quantiles = double(max(1L, n * length(probs))),
        nValues = length(values), values = if (length(values)) values else 0,
        cdf = double(max(1L, n * length(values))), mean = double(n), treesUsed = integer(n)))
}

probability_names <- function(p) paste0("q", format(p, trim = TRUE, drop0trailing = TRUE))

# predict() for the types that need the leaf cases. newdata NULL: the
# training cases, out of bag.
predict_from_leaf_cases <- function(object, newdata, type, quantiles, values, level,
                                    interval, threads, env) {
    check_fit(object, "object")
    if (!identical(object$type, "regression"))
        stop_arg("type = \"", type, "\" is for regression forests")
    if (is.null(object$leaf_cases))
        stop_arg("type = \"", type, "\" needs a forest grown with keep_leaf_cases = TRUE")
    threads <- check_threads(threads)
    forest <- checked_forest(object)
    out_of_bag <- is.null(newdata)
    if (out_of_bag) {
        xm <- training_matrix(object, env)
        case_names <- object$row_names
    } else {
        if (!is.null(object$terms)) newdata <- formula_newdata(object$terms, newdata)
        xm <- encode_predictors(newdata, object$layout, "newdata")
        case_names <- rownames(newdata)
    }
    n <- ncol(xm)
    if (type == "quantiles") {
        probs <- check_probabilities(quantiles, "quantiles")
        out <- quantiles_at(object, forest, xm, out_of_bag, probs, double(0), threads)
        return(matrix(out$quantiles, n, length(probs),
                      dimnames = list(case_names, probability_names(probs))))
    }
    if (type == "cdf") {
        if (!is.numeric(values) || !length(values) || anyNA(values))
            stop_arg("'values' must be numbers without missing values")
        out <- quantiles_at(object, forest, xm, out_of_bag, double(0), as.double(values), threads)
        return(matrix(out$cdf, n, length(values),
                      dimnames = list(case_names, format(values, trim = TRUE))))
    }
    if (type == "weights") return(weight_matrix(object, forest, xm, out_of_bag, threads, case_names))
    level <- check_probabilities(level, "level")
    if (length(level) != 1L || level <= 0 || level >= 1)
        stop_arg("'level' must be one probability strictly between 0 and 1")
    interval <- check_choice(interval, "interval", c("quantile", "residual"))
    prediction_interval(object, forest, xm, out_of_bag, level, interval, threads, case_names, env)
}

# The weights as a sparse matrix (Matrix's dgCMatrix when Matrix is
# installed, else a dense matrix): one row per case, one column per
# training case.
weight_matrix <- function(object, forest, xm, out_of_bag, threads, case_names) {
    n <- ncol(xm)
    n_train <- length(object$y)
    first <- leaf_case_call("thornbeck_regCaseWeightsSets", object, forest, xm, out_of_bag, threads,
                            list(support = integer(n), fill = 0L, weightCase = integer(1L),
                                 weight = double(1L)))
    total <- sum(as.double(first$support))
    check_core_size(total, "the weights")
    out <- leaf_case_call("thornbeck_regCaseWeightsSets", object, forest, xm, out_of_bag, threads,
                          list(support = first$support, fill = 1L,
                               weightCase = integer(max(1L, total)), weight = double(max(1L, total))))
    rows <- rep.int(seq_len(n), out$support)
    k <- seq_len(total)
    names <- list(case_names, object$row_names)
    if (requireNamespace("Matrix", quietly = TRUE))
        return(Matrix::sparseMatrix(i = rows, j = out$weightCase[k], x = out$weight[k],
                                    dims = c(n, n_train), dimnames = names))
    w <- matrix(0, n, n_train, dimnames = names)
    w[cbind(rows, out$weightCase[k])] <- out$weight[k]
    w
}

# Prediction intervals at `level`, with their coverage of the training
# responses out of bag.
#   quantile: the forest's quantiles at (1 - level) / 2 and (1 + level) / 2;
#     coverage: the share of training cases inside their out-of-bag interval.
#   residual: the forest's mean plus and minus the level-quantile of the
#     absolute out-of-bag residuals (split-conformal style); its coverage
#     on the training cases is at least `level` by construction.
prediction_interval <- function(object, forest, xm, out_of_bag, level, interval, threads,
                                case_names, env) {
    y <- as.double(object$y)
    if (interval == "quantile") {
        probs <- c((1 - level) / 2, (1 + level) / 2)
        train_x <- if (out_of_bag) xm else training_matrix(object, env)
        oob <- quantiles_at(object, forest, train_x, TRUE, probs, double(0), threads)
        bounds <- matrix(oob$quantiles, length(y), 2L)
        known <- oob$treesUsed > 0L
        coverage <- mean(y[known] >= bounds[known, 1L] & y[known] <= bounds[known, 2L])
        at <- if (out_of_bag) oob else quantiles_at(object, forest, xm, FALSE, probs, double(0), threads)
        value <- cbind(fit = at$mean, lower = at$quantiles[seq_len(ncol(xm))],
                       upper = at$quantiles[ncol(xm) + seq_len(ncol(xm))])
    } else {
        residual <- abs(y - object$oob$predicted)
        residual <- residual[!is.na(residual)]
        if (!length(residual))
            stop_arg("no training case was ever out of bag: no residual interval")
        # The ceiling(level * (m + 1))-th smallest residual, as split-conformal
        # intervals take it (the largest when that exceeds m).
        m <- length(residual)
        half <- sort(residual)[min(m, ceiling(level * (m + 1)))]
        # The weighted mean: the forest's prediction within rounding.
        mean_at <- quantiles_at(object, forest, xm, out_of_bag, double(0), double(0), threads)$mean
        value <- cbind(fit = mean_at, lower = mean_at - half, upper = mean_at + half)
        coverage <- mean(residual <= half)
    }
    rownames(value) <- case_names
    attr(value, "level") <- level
    attr(value, "coverage") <- coverage
    value
}
