# Prediction with a kept forest through the core's predictors of compact
# trees, on threads, with the bias correction of a regression fit applied
# by the core. The forest's arrays are checked before they reach the
# predictors, by the core's checker of tree invariants: a forest object is
# an ordinary R list that anyone can alter, and the predictors follow node
# references and index tables with whatever they are given.

predict_types <- c("response", "prob", "votes")

predict.thornbeck_forest <- function(object, newdata, type = "response",
                                     per_tree = FALSE, nodes = FALSE,
                                     proximity = FALSE, threads = NULL,
                                     quantiles = c(0.1, 0.5, 0.9), values = NULL,
                                     level = 0.9, interval = "quantile", ...) {
    if (length(list(...)))
        stop_arg("unknown argument(s) to predict: ", quote_names(names(list(...))))
    # The distributions of a quantile regression forest (see quantiles.R).
    if (is.character(type) && length(type) == 1L && type %in% quantile_types)
        return(predict_from_leaf_cases(object, if (missing(newdata)) NULL else newdata,
                                       type, quantiles, values, level, interval, threads,
                                       parent.frame()))
    # The per-tree parts have functions of their own, so that predict()
    # always returns the forest's prediction; the old flags still work.
    parts <- c(per_tree = isTRUE(per_tree), nodes = isTRUE(nodes), proximity = isTRUE(proximity))
    if (any(parts))
        warning("predict(", paste0(names(parts)[parts], " = TRUE", collapse = ", "),
                ") is deprecated: use ", paste0(c(per_tree = "predict_trees()",
                nodes = "predict_nodes()", proximity = "predict_proximity()")[parts],
                collapse = ", "), call. = FALSE)
    if (!missing(newdata) && !is.null(newdata) && !any(parts) &&
        (is.data.frame(newdata) || is.matrix(newdata)) && NROW(newdata) == 0L)
        return(empty_prediction(object, type))
    predict_with_parts(object, newdata, type, per_tree, nodes, proximity, threads)
}

# Where the core sends a level the training data never held: to the
# daughter of more in-bag cases under unseen_levels = "mode", else right
# (under "error" the encoder has refused such levels already).
unseen_routing_code <- function(layout)
    unseen_levels_code[[if (identical(layout$unseen_levels, "mode")) "mode" else "right"]]

# No new case: a result of the usual type and no element.
empty_prediction <- function(object, type) {
    check_fit(object, "object")
    type <- check_choice(type, "type", predict_types)
    if (object$type == "regression") {
        if (type != "response")
            stop_arg("type = \"", type, "\" is for classification forests")
        return(double(0))
    }
    levels <- if (is.null(object$levels)) object$classes else object$levels
    if (type == "response") return(factor(character(0), levels = levels))
    matrix(if (type == "votes") double(0) else double(0), 0L, length(levels),
           dimnames = list(NULL, levels))
}

predict_with_parts <- function(object, newdata, type = "response", per_tree = FALSE,
                               nodes = FALSE, proximity = FALSE, threads = NULL) {
    type <- check_choice(type, "type", predict_types)
    per_tree <- check_flag(per_tree, "per_tree")
    nodes <- check_flag(nodes, "nodes")
    proximity <- check_flag(proximity, "proximity")
    threads <- check_threads(threads)
    forest <- checked_forest(object)
    if (missing(newdata) || is.null(newdata))
        stop_arg("'newdata' is needed: out-of-bag predictions of the training ",
                 "cases are in forest_oob()")
    if (!is.null(object$terms)) newdata <- formula_newdata(object$terms, newdata)
    xm <- encode_predictors(newdata, object$layout, "newdata")
    n_case <- ncol(xm)
    n_var <- nrow(xm)
    n_trees <- forest$n_trees
    if (proximity) check_core_size(as.double(n_case)^2, "the proximity matrix")
    if (per_tree || nodes) check_core_size(as.double(n_case) * n_trees,
                                           "the per-tree matrix")
    level_count <- as.integer(object$layout$level_count)
    max_levels <- as.integer(max(level_count))
    case_names <- rownames(newdata)
    unseen <- unseen_routing_code(object$layout)
    if (forest$kind == "regression") {
        if (type != "response")
            stop_arg("type = \"", type, "\" is for classification forests")
        out <- core_call("thornbeck_regPredictSets", list(
            x = xm, nVar = n_var, nCase = n_case, levelCount = level_count,
            maxLevels = max_levels, ntree = n_trees, nodeCount = forest$node_count,
            nodeState = forest$node_state, leftChild = forest$left_child,
            rightChild = forest$right_child, splitVar = forest$split_var,
            splitPoint = forest$split_point, nodeValue = forest$node_value,
            levelSetWords = forest$level_set_words, levelSets = forest$level_sets,
            nodeInBag = forest$node_in_bag, unseenLevels = unseen,
            biasCorr = as.integer(forest$bias), biasCoef = forest$bias_coef,
            yPred = double(n_case), keepTreePred = as.integer(per_tree),
            keptTreePred = double(if (per_tree) n_case * n_trees else 1L),
            keepNodes = as.integer(nodes),
            terminalNode = integer(if (nodes) n_case * n_trees else n_case),
            doProximity = as.integer(proximity),
            proximity = double(if (proximity) n_case * n_case else 1L),
            threads = threads, status = integer(1L)))
        check_predict_status(out$status)
        value <- stats::setNames(out$yPred, case_names)
        trees <- if (per_tree) matrix(out$keptTreePred, n_case, n_trees)
    } else {
        classes <- object$classes
        all_levels <- if (is.null(object$levels)) classes else object$levels
        n_class <- length(classes)
        # The classifier breaks ties with R's stream: the state is fetched
        # before the call and stored after it, so calls in a row draw on.
        rng_bracket("get")
        on.exit(rng_bracket("put"))
        out <- core_call("thornbeck_classPredictSets", list(
            x = xm, nVar = n_var, nCase = n_case, levelCount = level_count,
            maxLevels = max_levels, ntree = n_trees, nodeCount = forest$node_count,
            nodeState = forest$node_state, childPair = forest$child_pair,
            splitVar = forest$split_var, splitPoint = forest$split_point,
            nodeClass = forest$node_class, levelSetWords = forest$level_set_words,
            levelSets = forest$level_sets, nodeInBag = forest$node_in_bag,
            unseenLevels = unseen, nClass = as.integer(n_class),
            cutoff = as.double(object$cutoff), votes = double(n_class * n_case),
            predClass = integer(n_case), keepTreePred = as.integer(per_tree),
            treeClass = integer(if (per_tree) n_case * n_trees else n_case),
            keepNodes = as.integer(nodes),
            terminalNode = integer(if (nodes) n_case * n_trees else n_case),
            doProximity = as.integer(proximity),
            proximity = double(if (proximity) n_case * n_case else 1L),
            threads = threads, status = integer(1L)))
        rng_bracket("put")
        on.exit()
        check_predict_status(out$status)
        votes <- t(matrix(out$votes, n_class, n_case))
        dimnames(votes) <- list(case_names, classes)
        votes <- widen_votes(votes, classes, all_levels)
        value <- switch(type,
            response = stats::setNames(factor(classes[out$predClass], levels = all_levels),
                                       case_names),
            prob = votes / n_trees,
            votes = votes)
        trees <- if (per_tree) {
            m <- matrix(classes[out$treeClass], n_case, n_trees)
            m
        }
    }
    if (!per_tree && !nodes && !proximity) return(value)
    result <- list(predicted = value)
    if (per_tree) result$per_tree <- trees
    if (nodes) result$nodes <- matrix(out$terminalNode, n_case, n_trees)
    if (proximity) result$proximity <- matrix(out$proximity, n_case, n_case)
    result
}

check_predict_status <- function(status) {
    if (status != 0L)
        stop_arg("prediction ran out of memory on a worker thread; try fewer 'threads'")
}

# R's generator around a core call that draws from it without fetching and
# storing the state itself.
rng_bracket <- function(step) {
    .C(if (step == "get") "thornbeck_rng_get" else "thornbeck_rng_put",
       PACKAGE = "thornbeck")
    invisible()
}

# New data for a formula fit: the predictor columns its terms compute, from
# `newdata` alone. Every variable the terms name must be a column of
# `newdata`; nothing is looked up elsewhere.
formula_newdata <- function(terms, newdata) {
    if (is.matrix(newdata)) newdata <- as.data.frame(newdata, stringsAsFactors = FALSE)
    if (!is.data.frame(newdata))
        stop_arg("'newdata' must be a data frame or a numeric matrix")
    needed <- all.vars(terms)
    missing <- setdiff(needed, names(newdata))
    if (length(missing))
        stop_arg("'newdata' lacks the column(s) ", quote_names(missing))
    frame <- tryCatch(
        stats::model.frame(terms, newdata[needed], na.action = stats::na.pass),
        error = function(e) stop_arg("the predictors cannot be computed from 'newdata': ",
                                     conditionMessage(e)))
    attr(frame, "terms") <- NULL
    rownames(frame) <- rownames(newdata)
    frame
}

# Checks every array of a forest object that the predictors read, and
# returns the trees compactly (tree t holds node_count[t] entries of each
# per-node array, the trees end to end), with the storage types the core
# expects. A forest holds its trees in the fit's compact form (tree_store.R)
# or, saved by an earlier version, in full: end to end or in columns of
# max_nodes entries per tree. The shapes are checked here; the trees' invariants
# (states, variables, daughters within the tree and after their node,
# finite split points and node values, subset codes of the variable's own
# levels, classes in range, a finite mean and bias line) by the core's
# checker.
checked_forest <- function(object) {
    if (!inherits(object, "thornbeck_forest"))
        stop_arg("'object' is not a thornbeck forest")
    forest <- object$forest
    if (is.null(forest))
        stop_arg("this forest was grown with keep_forest = FALSE: its trees ",
                 "were not kept, so it cannot predict")
    bad <- function(what) stop_arg("the forest object is damaged: ", what)
    layout <- object$layout
    if (!is.list(layout) || !is.character(layout$names) ||
        !is.numeric(layout$level_count) ||
        length(layout$level_count) != length(layout$names) ||
        !is.list(layout$levels) || length(layout$levels) != length(layout$names))
        bad("its variable description is not valid")
    level_count <- layout$level_count
    if (anyNA(level_count) || any(level_count < 1 | level_count > max_category_levels |
                                  level_count != trunc(level_count)))
        bad(paste0("level counts must be whole numbers from 1 to ", max_category_levels))
    # Only factors are split by subsets of levels; every other kind of
    # column reaches the core as a number.
    kind <- layout$kind
    if (!is.null(kind) && (!is.character(kind) || length(kind) != length(level_count) ||
                           !all(kind %in% predictor_kinds) ||
                           any((kind == "factor") != (level_count > 1))))
        bad("the kinds of its variables are not valid")
    for (j in which(kind %in% c("ordered", "ranked"))) {
        if (!is.character(layout$levels[[j]]) || !length(layout$levels[[j]]))
            bad(paste0("the levels of variable '", layout$names[j], "' are not valid"))
    }
    for (j in which(level_count > 1)) {
        lv <- layout$levels[[j]]
        if (!is.character(lv) || length(lv) > level_count[j] || length(lv) < 1L)
            bad(paste0("the levels of variable '", layout$names[j], "' are not valid"))
    }
    n_var <- length(level_count)
    kind <- forest$kind
    if (!(identical(kind, "regression") || identical(kind, "classification")))
        bad("unknown kind of forest")
    if (!identical(kind == "regression", identical(object$type, "regression")))
        bad("the kind of forest does not match the kind of model")
    whole <- function(v) is.numeric(v) && !anyNA(v) && all(is.finite(v)) &&
        all(v == trunc(v)) && all(abs(v) <= .Machine$integer.max)
    n_trees <- forest$n_trees
    if (!whole(n_trees) || length(n_trees) != 1L || n_trees < 1)
        bad("'n_trees' must be a positive whole number")
    n_trees <- as.integer(n_trees)
    node_count <- forest$node_count
    if (!is.numeric(node_count) || length(node_count) != n_trees || !whole(node_count) ||
        any(node_count < 1))
        bad("'node_count' must give each tree at least one node")
    node_count <- as.integer(node_count)
    max_nodes <- forest$max_nodes
    if (identical(forest$form, "compact")) {
        # The fit's own form (tree_store.R): its vectors' shapes are checked,
        # then the arrays the predictors read are rebuilt for this call.
        fault <- compact_fault(forest, n_var)
        if (!is.null(fault)) bad(fault)
        if (sum(as.double(node_count)) * 2 > max_core_length) bad("its arrays are too large")
        forest$node_count <- node_count
        # The predictors read the values of terminal nodes alone.
        full <- full_trees(forest, if (kind == "regression")
            c("node_state", "left_child", "right_child", "split_var", "split_point", "leaf_value")
            else c("node_state", "child_pair", "split_var", "split_point", "node_class"))
        names(full)[names(full) == "leaf_value"] <- "node_value"
        slots <- NULL
        len <- NA
    } else if (is.null(max_nodes)) {
        # Compact trees.
        slots <- NULL
        len <- sum(as.double(node_count))
    } else {
        if (!whole(max_nodes) || length(max_nodes) != 1L || max_nodes < 1)
            bad("'max_nodes' must be a positive whole number")
        if (any(node_count > max_nodes))
            bad("'node_count' must give each tree between 1 and max_nodes nodes")
        len <- as.double(max_nodes) * n_trees
        # Node k (1-based) of tree t sits at (t - 1) * max_nodes + k.
        slots <- rep(seq_len(n_trees) - 1L, node_count) * as.double(max_nodes) +
            sequence(node_count)
    }
    if (!is.na(len) && len * 2 > max_core_length) bad("its arrays are too large")
    arr <- function(name, per = 1L, double = FALSE) {
        if (is.na(len)) return(full[[name]])
        v <- forest[[name]]
        if (!is.numeric(v) || length(v) != per * len)
            bad(paste0("'", name, "' must hold ", per * len, " numbers"))
        if (!is.null(slots))
            v <- if (per == 1L) v[slots] else v[rep(per * (slots - 1), each = per) + seq_len(per)]
        if (double) {
            v <- as.double(v)
        } else {
            if (!whole(v)) bad(paste0("'", name, "' must hold whole numbers"))
            v <- as.integer(v)
        }
        dim(v) <- NULL
        v
    }
    state <- arr("node_state")
    split_var <- arr("split_var")
    split_point <- arr("split_point", double = TRUE)
    regression <- kind == "regression"
    bias <- FALSE
    bias_coef <- c(0, 0)
    if (regression) {
        left <- arr("left_child")
        right <- arr("right_child")
        value <- arr("node_value", double = TRUE)
        pair <- node_class <- integer(1L)
        n_class <- 0L
        if (!is.null(object$bias_coef)) {
            bias_coef <- object$bias_coef
            if (!is.numeric(bias_coef) || length(bias_coef) != 2L)
                bad("'bias_coef' must hold an intercept and a slope")
            bias_coef <- as.double(bias_coef)
            bias <- TRUE
        }
    } else {
        pair <- arr("child_pair", 2L)
        node_class <- arr("node_class")
        left <- right <- integer(1L)
        value <- double(1L)
        n_class <- length(object$classes)
        cutoff <- object$cutoff
        if (n_class < 2L || !is.numeric(cutoff) || length(cutoff) != n_class ||
            !all(is.finite(cutoff)) || any(cutoff <= 0))
            bad("its classes or cutoffs are not valid")
    }
    sets <- checked_level_sets(forest, n_trees, node_count, bad)
    if (identical(layout$unseen_levels, "mode") && any(level_count > 1) && !sets$counted)
        bad("it keeps no in-bag counts per node, which unseen_levels = \"mode\" needs")
    fault <- .C("thornbeck_checkTreeSets", kind = if (regression) 1L else 2L,
                ntree = n_trees, nodeCount = node_count, nodeState = state,
                leftChild = left, rightChild = right, childPair = pair,
                splitVar = split_var, splitPoint = split_point, nodeValue = value,
                nodeClass = node_class, nVar = as.integer(n_var),
                levelCount = as.integer(level_count), nClass = as.integer(n_class),
                levelSetWords = sets$words, levelSets = sets$sets, nodeInBag = sets$in_bag,
                flags = (if (bias) 2L else 0L) + (if (sets$counted) 4L else 0L),
                biasCoef = bias_coef, fault = integer(3L), NAOK = TRUE,
                PACKAGE = "thornbeck")$fault
    if (fault[1L] != 0L) {
        where <- if (fault[2L] > 0L)
            paste0("tree ", fault[2L], if (fault[3L] > 0L) paste0(", node ", fault[3L]), ": ")
        else ""
        bad(paste0(where, tree_fault_text[fault[1L]]))
    }
    if (regression) {
        return(list(kind = kind, n_trees = n_trees, node_count = node_count,
                    node_state = state, left_child = left, right_child = right,
                    split_var = split_var, split_point = split_point, node_value = value,
                    bias = bias, bias_coef = bias_coef, level_set_words = sets$words,
                    level_sets = sets$sets, node_in_bag = sets$in_bag))
    }
    list(kind = kind, n_trees = n_trees, node_count = node_count, node_state = state,
         child_pair = pair, split_var = split_var, split_point = split_point,
         node_class = node_class, level_set_words = sets$words, level_sets = sets$sets,
         node_in_bag = sets$in_bag)
}

# A forest's level sets and node in-bag counts as the fit keeps them (see
# factor_arrays()), shaped for the core: every tree's word count, the pools
# of words end to end (ints, bit for bit), and the in-bag count of every
# node, compact. A forest made before keeps none: its trees have pools of
# no words and no counts.
checked_level_sets <- function(forest, n_trees, node_count, bad) {
    words <- forest$level_set_words
    sets <- forest$level_sets
    in_bag <- forest$node_in_bag
    if (is.null(words)) {
        if (!is.null(sets)) bad("it holds level sets without their word counts")
        words <- integer(n_trees)
        sets <- integer(0)
    }
    if (!is.integer(words) || length(words) != n_trees || anyNA(words) || any(words < 0L))
        bad("'level_set_words' must give each tree a word count")
    if (is.null(sets)) sets <- integer(0)
    if (!is.integer(sets) || length(sets) != sum(as.double(words)))
        bad("'level_sets' must hold as many words as 'level_set_words' adds up to")
    counted <- !is.null(in_bag)
    if (counted && (!is.integer(in_bag) || length(in_bag) != sum(as.double(node_count)) ||
                    anyNA(in_bag)))
        bad("'node_in_bag' must hold a count for every node")
    list(words = words, sets = if (length(sets)) sets else 0L,
         in_bag = if (counted) in_bag else 0L, counted = counted)
}

# The factor arrays of a grown forest (the grow routines' copy-outs, in
# copy_out()) as a fit keeps them: level_set_words (one entry per tree),
# level_sets (the trees' pools of 32-bit words end to end, as ints) and
# node_in_bag (per node, the in-bag cases that reached it, trees end to
# end). A forest without a factor keeps none.
factor_arrays <- function(out) {
    if (is.null(out$levelSetWords)) return(list())
    list(level_set_words = out$levelSetWords, level_sets = out$levelSets,
         node_in_bag = out$nodeInBag)
}

# The faults thornbeck_checkTrees reports, by code.
tree_fault_text <- c(
    "a tree has no nodes",
    "a node has an unknown state",
    "a split names a variable out of range",
    "a split points to daughters outside its tree",
    "a categorical split holds a code outside its variable's levels",
    "a numeric split point is not finite",
    "a node value is not finite",
    "a terminal node holds a class out of range",
    "the mean of its node values over the trees is not finite",
    "its bias correction of the predictions is not finite",
    "a split's level set lies outside its tree's pool",
    "a node's in-bag count is not valid")
