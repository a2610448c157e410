# grow_forest(): the fitting interface. The methods reduce their input to a
# predictor data frame and an optional response, check every option, and
# hand over to the classification or regression trainer.

grow_forest <- function(x, ...) {
    if (missing(x))
        return(with_formula_as_x(match.call(expand.dots = TRUE), grow_forest, parent.frame()))
    UseMethod("grow_forest")
}

# A call without 'x' that gives 'formula =' (as lm() is called), evaluated
# again with the formula as 'x'; any other call without 'x' is an error.
with_formula_as_x <- function(call, generic, env) {
    if (is.null(names(call)) || !("formula" %in% names(call)))
        stop_arg("'x' is missing: give a formula (as 'x' or 'formula =') or the ",
                 "predictors")
    names(call)[names(call) == "formula"] <- "x"
    call[[1L]] <- generic
    eval(call, env)
}

grow_forest.formula <- function(x, data, subset, test_x = NULL, ...) {
    formula <- x
    if (missing(data)) data <- NULL
    if (!is.null(data) && !is.data.frame(data)) data <- as.data.frame(data)
    formula <- formula_terms(formula, data)
    # Evaluated as lm() does: `subset` within `data`, then the formula's
    # environment.
    mf <- quote(stats::model.frame(formula = f, data = d, na.action = stats::na.pass,
                                   drop.unused.levels = FALSE))
    mf$formula <- formula
    mf$data <- data
    if (!missing(subset)) mf$subset <- substitute(subset)
    frame <- tryCatch(eval(mf, parent.frame()), error = function(e)
        stop_arg("the variables of 'formula' cannot be taken from 'data': ",
                 conditionMessage(e)))
    tt <- attr(frame, "terms")
    has_response <- attr(tt, "response") == 1L
    y <- if (has_response) stats::model.response(frame) else NULL
    predictors <- if (has_response) frame[-1L] else frame
    attr(predictors, "terms") <- NULL
    # A test set passes through the formula's terms, as new data does in
    # predict().
    if (!is.null(test_x)) test_x <- formula_newdata(stats::delete.response(tt), test_x)
    fit <- grow_forest.default(predictors, y, test_x = test_x, ...)
    fit$terms <- stats::delete.response(tt)
    fit$formula <- stats::formula(tt)
    fit$call <- tidy_call(match.call())
    fit
}

na_actions <- c("fail", "omit", "rough", "impute")

grow_forest.default <- function(x, y = NULL, n_trees = 500, n_try = NULL,
                                min_node_size = NULL, max_nodes = NULL,
                                sample_size = NULL, replace = TRUE,
                                strata = NULL, class_weights = NULL,
                                case_weights = NULL, weighted_error = FALSE,
                                cutoff = NULL, importance = FALSE,
                                perm_repeats = 1, local_importance = FALSE,
                                condition_on = NULL, cond_max_splits = 10,
                                proximity = FALSE, proximity_k = 50, test_x = NULL,
                                test_y = NULL, bias_correction = FALSE,
                                keep_forest = TRUE, keep_inbag = FALSE,
                                keep_last_permutation = FALSE, keep_leaf_cases = FALSE,
                                trace_every = 0, subset = NULL,
                                na_action = "fail", unseen_levels = "error",
                                factor_splits = "exact",
                                threads = NULL, seed = NULL, single_stream = FALSE,
                                block_trees = NULL, workers = NULL, memory_limit = NULL, ...) {
    extra <- list(...)
    if (length(extra))
        stop_arg("unknown argument(s) to grow_forest: ",
                 quote_names(if (is.null(names(extra))) "(unnamed)" else names(extra)))
    call <- tidy_call(match.call())
    na_action <- check_choice(na_action, "na_action", na_actions)
    unseen_levels <- check_choice(unseen_levels, "unseen_levels", unseen_policies)
    factor_splits <- check_choice(factor_splits, "factor_splits", factor_split_kinds)
    x <- as_factor_columns(as_predictor_frame(x))
    generated <- attr(x, "generated_names")
    if (is.character(y) && is.null(dim(y))) {
        message("'y' is character: growing a classification forest of its values as classes")
        y <- factor(y, levels = sort(unique(y[!is.na(y)]), method = "radix"))
    }
    kind <- if (is.null(y)) "unsupervised"
            else if (is.factor(y)) "classification"
            else if (is.numeric(y) && is.null(dim(y))) "regression"
            else stop_arg("'y' must be a factor (classification) or a numeric ",
                          "vector (regression), or NULL (unsupervised)")
    if (!is.null(y) && length(y) != nrow(x))
        stop_arg("'y' has ", count_text(length(y), "value"), " but 'x' has ",
                 count_text(nrow(x), "row"))
    if (!is.null(strata) && length(strata) != nrow(x))
        stop_arg("'strata' must give a stratum to each of the ",
                 count_text(nrow(x), "case"), ", without missing values")
    case_weights <- check_case_weights(case_weights, nrow(x), row.names(x))
    weighted_error <- check_flag(weighted_error, "weighted_error")
    if (weighted_error && is.null(case_weights))
        stop_arg("'weighted_error' needs 'case_weights'")
    if (!is.null(subset)) {
        rows <- subset_rows(subset, nrow(x))
        x <- x[rows, , drop = FALSE]
        if (!is.null(y)) y <- y[rows]
        if (!is.null(strata)) strata <- strata[rows]
        if (!is.null(case_weights)) case_weights <- case_weights[rows]
    }
    # Row names 1 to n (R's own, or a model frame's spelt out) are not kept:
    # spelt out they take more memory than the trees of a large fit, and
    # training_row_names() gives them back.
    row_names <- if (.row_names_info(x) > 0L) row.names(x)
    if (counting_names(row_names)) row_names <- NULL
    if (kind == "regression") {
        y <- as.double(y)
        if (any(is.infinite(y)))
            stop_arg("non-finite values in 'y'")
    }
    complete <- handle_missing(x, y, na_action, kind)
    x <- complete$x
    y <- complete$y
    if (!is.null(strata) && length(complete$omitted))
        strata <- strata[-complete$omitted]
    if (!is.null(case_weights) && length(complete$omitted))
        case_weights <- case_weights[-complete$omitted]
    if (kind == "regression" && !binary_notice_off() && length(y) &&
        all(y == 0 | y == 1) && any(y == 0) && any(y == 1))
        message("'y' holds only 0 and 1: growing a regression forest. For ",
                "classification give 'y' as a factor (factor(y), also in a formula)")
    if (na_action == "impute" && anyNA(x)) {
        # Each case's largest proximities only for many cases, or when the
        # fit itself asks for them.
        top <- impute_with_top("auto", nrow(x)) || identical(proximity, "top") ||
            identical(proximity, "top_oob")
        x <- impute_frame(x, y, complete$fill, iterations = 5L, verbose = TRUE,
                          settings = list(n_trees = n_trees, n_try = n_try,
                                          proximity_k = if (top) {
                                              if (missing(proximity_k)) min(50L, nrow(x))
                                              else check_count(proximity_k, "proximity_k",
                                                               upper = nrow(x))
                                          },
                                          threads = threads, single_stream = single_stream,
                                          block_trees = block_trees, workers = workers,
                                          min_node_size = min_node_size,
                                          max_nodes = max_nodes, sample_size = sample_size,
                                          replace = replace, strata = strata,
                                          class_weights = class_weights))
    } else if (na_action %in% c("rough", "impute")) {
        x <- apply_fill(x, complete$fill)
    }
    attr(x, "generated_names") <- generated
    layout <- describe_predictors(x)
    layout$fill <- complete$fill
    layout$unseen_levels <- unseen_levels
    layout$factor_splits <- factor_splits
    n_case <- nrow(x)
    xm <- encode_predictors(x, layout)
    n_var <- length(layout$names)
    opts <- list(
        n_trees = check_count(n_trees, "n_trees"),
        replace = check_flag(replace, "replace"),
        importance = check_flag(importance, "importance"),
        local_importance = check_flag(local_importance, "local_importance"),
        bias_correction = check_flag(bias_correction, "bias_correction"),
        keep_forest = check_flag(keep_forest, "keep_forest"),
        keep_inbag = check_flag(keep_inbag, "keep_inbag"),
        keep_last_permutation = check_flag(keep_last_permutation,
                                           "keep_last_permutation"),
        keep_leaf_cases = check_flag(keep_leaf_cases, "keep_leaf_cases"),
        trace_every = check_count(trace_every, "trace_every", lower = 0)
    )
    # Local importance is a by-product of permutation importance.
    if (opts$local_importance) opts$importance <- TRUE
    if (opts$keep_last_permutation && !opts$importance)
        stop_arg("'keep_last_permutation' needs importance = TRUE")
    opts$perm_repeats <- check_count(perm_repeats, "perm_repeats", upper = max_perm_repeats)
    if (opts$perm_repeats > 1L && kind != "regression")
        stop_arg("'perm_repeats' above 1 is available for regression only")
    if (opts$bias_correction && kind != "regression")
        stop_arg("'bias_correction' is available for regression only")
    # "top" and "top_oob" keep each case's proximity_k largest proximities,
    # taken from the trees once they are grown: the core's own proximity
    # flag stays off, and no case x case matrix is made.
    opts$proximity_top <- NULL
    if (isTRUE(proximity) || identical(proximity, "oob")) {
        opts$proximity <- TRUE
        opts$oob_proximity <- identical(proximity, "oob")
    } else if (isFALSE(proximity)) {
        opts$proximity <- FALSE
        opts$oob_proximity <- FALSE
    } else if (identical(proximity, "top") || identical(proximity, "top_oob")) {
        opts$proximity <- FALSE
        opts$oob_proximity <- FALSE
        opts$proximity_top <- list(
            # The default is at most the cases; a k given is checked.
            k = if (missing(proximity_k)) min(as.integer(proximity_k), n_case)
                else check_count(proximity_k, "proximity_k", lower = 1, upper = n_case),
            oob = identical(proximity, "top_oob"))
        if (isTRUE(single_stream))
            stop_arg("proximity = \"", proximity, "\" needs a forest grown in blocks ",
                     "(single_stream = FALSE)")
    } else stop_arg("'proximity' must be TRUE, FALSE, \"oob\", \"top\" or \"top_oob\"")
    if (is.null(opts$proximity_top) && !missing(proximity_k))
        stop_arg("'proximity_k' needs proximity = \"top\" or \"top_oob\"")
    if (opts$proximity)
        check_core_size(as.double(n_case)^2, "the proximity matrix")
    if (!is.null(n_try)) n_try <- check_count(n_try, "n_try", lower = 1, upper = n_var)
    if (!is.null(min_node_size)) min_node_size <- check_count(min_node_size, "min_node_size")
    chosen <- library_settings(kind, n_var = n_var, n_real = n_case, n_try = n_try,
                               min_node_size = min_node_size)
    opts$n_try <- chosen$n_try
    opts$min_node_size <- chosen$min_node_size
    opts$cond_var_mask <- condition_mask(condition_on, layout$names,
                                         opts$importance)
    opts$cond_max_splits <- if (is.null(condition_on)) 0L
                            else check_count(cond_max_splits, "cond_max_splits",
                                             lower = 0, upper = 30)
    opts$growth <- check_growth(single_stream, threads, seed, block_trees, opts$n_trees,
                                workers, opts$proximity, kind)
    check_factor_growth(layout, opts$growth$single_stream)
    opts$memory_limit <- check_memory_limit(memory_limit)
    opts$factor_splits <- factor_splits
    opts$unseen_levels <- unseen_levels
    opts$case_weights <- fit_case_weights(case_weights, kind, opts$growth$single_stream,
                                          weighted_error)
    check_leaf_case_options(opts, kind)
    if (!is.null(test_x)) {
        opts$test_x <- encode_predictors(test_x, layout, "test_x")
        if (!is.null(test_y) && length(test_y) != ncol(opts$test_x))
            stop_arg("'test_y' has ", count_text(length(test_y), "value"), " but 'test_x' has ",
                     count_text(ncol(opts$test_x), "row"))
        if (opts$proximity)
            check_core_size(as.double(ncol(opts$test_x)) *
                            (ncol(opts$test_x) + n_case), "the test proximity matrix")
    } else if (!is.null(test_y)) {
        stop_arg("'test_y' needs 'test_x'")
    }
    check_proximity_memory(n_case, if (is.null(opts$test_x)) 0L else ncol(opts$test_x),
                           opts$proximity, opts$oob_proximity)
    check_size_bounds(kind, n_case, n_var,
                      if (kind == "unsupervised") 2L else nlevels(droplevels(y)),
                      opts, sample_size, max_nodes)
    fit <- switch(kind,
        regression = train_regression(xm, y, layout, opts, test_y,
                                      sample_size, max_nodes, strata,
                                      class_weights, cutoff),
        train_classification(xm, y, layout, opts, test_y, sample_size,
                             max_nodes, strata, class_weights, cutoff))
    fit$call <- call
    if (!is.null(case_weights)) fit$case_weights <- case_weights
    if (weighted_error) fit$weighted_error <- weighted_oob_error(fit, case_weights)
    fit$layout <- layout
    fit$row_names <- row_names
    fit$na_action <- list(action = na_action, omitted = complete$omitted,
                          fill = complete$fill)
    fit$options <- opts[c("n_trees", "n_try", "min_node_size", "replace",
                          "importance", "local_importance", "perm_repeats",
                          "cond_max_splits", "proximity", "oob_proximity", "proximity_top",
                          "bias_correction", "keep_forest", "keep_inbag",
                          "keep_leaf_cases")]
    fit$options$condition_on <- condition_on
    if (opts$growth$single_stream) fit$growth <- list(single_stream = TRUE)
    fit$options$n_trees <- opts$n_trees
    class(fit) <- "thornbeck_forest"
    fit
}

# TRUE for the names "1", "2", ... of every row in order.
counting_names <- function(names) {
    if (!is.character(names) || !length(names)) return(FALSE)
    i <- suppressWarnings(as.integer(names))
    !anyNA(i) && all(i == seq_along(i)) && all(nchar(names) == floor(log10(i)) + 1)
}

# The rows `subset` selects, as lm() reads it: a logical vector (NA counts
# as FALSE) or positive row numbers.
subset_rows <- function(subset, n) {
    if (is.logical(subset) && is.null(dim(subset))) {
        if (length(subset) != n)
            stop_arg("'subset' must have one entry per row of 'x' (", n,
                     "), or give row numbers")
        rows <- which(subset)
    } else if (is.numeric(subset) && is.null(dim(subset))) {
        if (anyNA(subset) || any(subset != trunc(subset)) || any(subset < 1 | subset > n))
            stop_arg("'subset' row numbers must be whole numbers from 1 to ", n)
        rows <- as.integer(subset)
    } else stop_arg("'subset' must be a logical vector or row numbers")
    if (!length(rows)) stop_arg("'subset' selects no row")
    rows
}

# Applies `na_action` to the predictors and the response:
#   "fail"    refuses any missing value, naming the columns that hold them;
#   "omit"    leaves out every row with a missing predictor or response;
#   "rough", "impute"  leave out rows with a missing response (a response is
#             never filled in) and return the rough fill values.
# Returns the data, the left-out row numbers and the fill values.
handle_missing <- function(x, y, na_action, kind) {
    y_missing <- if (is.null(y)) logical(nrow(x)) else is.na(y)
    x_missing <- vapply(x, function(col) anyNA(col), logical(1L))
    omitted <- integer(0)
    fill <- NULL
    if (na_action == "fail") {
        if (any(y_missing))
            stop_arg("missing values in 'y' (", sum(y_missing), " of ", length(y),
                     "): choose na_action = \"omit\", or leave those rows out")
        if (any(x_missing))
            stop_arg("missing values in column(s) ", quote_names(names(x)[x_missing]),
                     " of 'x': choose na_action = \"omit\", \"rough\" or \"impute\"")
    } else {
        drop <- y_missing
        if (na_action == "omit" && any(x_missing))
            drop <- drop | !stats::complete.cases(x)
        omitted <- which(drop)
        if (length(omitted) == nrow(x))
            stop_arg("every row has a missing value: na_action = \"", na_action,
                     "\" leaves no row to grow a forest on")
        if (length(omitted)) {
            x <- x[-omitted, , drop = FALSE]
            if (!is.null(y)) y <- y[-omitted]
        }
        if (na_action != "omit") fill <- rough_fill_values(x, layout_kinds_of(x))
    }
    list(x = x, y = y, omitted = omitted, fill = fill)
}

# The kinds of a predictor frame's columns, as describe_predictors() gives
# them.
layout_kinds_of <- function(x) {
    vapply(names(x), function(v) column_kind(x[[v]], v), character(1L), USE.NAMES = FALSE)
}

# How new data of a level no training case had is routed: refused, sent to
# the right daughter, or to the daughter that held more in-bag cases.
unseen_policies <- c("error", "right", "mode")
# How a factor's levels are ordered at a node before the split scan: by the
# node's response ("exact": the best split over all subsets for regression
# and two classes), or by level number, as an ordered factor.
factor_split_kinds <- c("exact", "order", "tree")

# The single-stream trainers split factors of at most 32 levels by subsets;
# larger ones are split only in forests grown in blocks, and "order" is an
# option of those too.
check_factor_growth <- function(layout, single_stream) {
    if (!isTRUE(single_stream)) return(invisible())
    wide <- layout$names[layout$kind == "factor" & layout$level_count > max_subset_levels]
    if (length(wide))
        stop_arg("factor(s) ", quote_names(wide), " of more than ", max_subset_levels,
                 " levels are split only in forests grown in blocks: leave single_stream = FALSE")
    if (identical(layout$unseen_levels, "mode") && any(layout$kind == "factor"))
        stop_arg("unseen_levels = \"mode\" needs the in-bag counts that a forest grown in ",
                 "blocks keeps: leave single_stream = FALSE, or choose \"right\"")
    if (!identical(layout$factor_splits, "exact"))
        stop_arg("factor_splits = \"", layout$factor_splits, "\" needs a forest grown in ",
                 "blocks: leave single_stream = FALSE")
    invisible()
}

# The 0/1 response notice is given once per user call: imputation grows
# forests of its own on the same response.
notice <- new.env(parent = emptyenv())
notice$binary_off <- FALSE
binary_notice_off <- function() isTRUE(notice$binary_off)

# The nVar x nVar conditioning mask: column v marks the variables whose
# splits condition the permutation of variable v. `condition_on` is either
# a character vector (the same conditioning variables for every variable)
# or a list named by permuted variable.
condition_mask <- function(condition_on, vars, importance) {
    n_var <- length(vars)
    mask <- matrix(0L, n_var, n_var)
    if (is.null(condition_on)) return(mask)
    if (!importance)
        stop_arg("'condition_on' needs importance = TRUE")
    check_names <- function(v, what) {
        if (!is.character(v) || anyNA(v))
            stop_arg(what, " must name variables of 'x'")
        unknown <- setdiff(v, vars)
        if (length(unknown))
            stop_arg(what, " names unknown variable(s) ", quote_names(unknown))
        match(v, vars)
    }
    if (is.character(condition_on)) {
        rows <- check_names(condition_on, "'condition_on'")
        mask[rows, ] <- 1L
    } else if (is.list(condition_on) && !is.null(names(condition_on))) {
        cols <- check_names(names(condition_on), "the names of 'condition_on'")
        for (i in seq_along(cols)) {
            rows <- check_names(condition_on[[i]],
                                paste0("'condition_on$", names(condition_on)[i], "'"))
            mask[rows, cols[i]] <- 1L
        }
    } else {
        stop_arg("'condition_on' must be a character vector of variable names ",
                 "or a list of them named by variable")
    }
    mask
}

# The settings the library decides for every host (thornbeck_settings), so
# that the command line and the package cannot choose differently: the
# arguments left NULL are chosen, those given are kept (they are checked
# before). `sample_size` has one entry, or one per stratum with
# `strata_size` holding each stratum's cases; `class_weights` (with the
# classes' case counts) are checked against the least weight a case may
# carry; `available` is the memory the blocks' proximities may take (0:
# unknown). Returns the settings vector by name (setting_entry), the sample
# sizes and the memory figures (memory_entry).
library_settings <- function(kind, n_var = 1L, n_real = 1L, n_trees = 1L, replace = TRUE,
                             proximity = FALSE, oob_proximity = FALSE, single_stream = FALSE,
                             n_test = 0L, n_try = NULL, min_node_size = NULL, max_nodes = NULL,
                             block_trees = NULL, threads = 1L, sample_size = NULL,
                             strata_size = NULL, class_weights = NULL, class_count = NULL,
                             available = 0) {
    given <- function(v) if (is.null(v)) choose_setting else as.integer(v)
    v <- integer(setting_entry_count)
    v[setting_entry[["kind"]]] <- forest_kind[[kind]]
    v[setting_entry[["n_var"]]] <- as.integer(n_var)
    v[setting_entry[["n_real_case"]]] <- as.integer(n_real)
    v[setting_entry[["ntree"]]] <- as.integer(n_trees)
    v[setting_entry[["replace"]]] <- as.integer(replace)
    v[setting_entry[["n_strata"]]] <- length(strata_size)
    v[setting_entry[["proximity"]]] <- as.integer(proximity)
    v[setting_entry[["oob_prox"]]] <- as.integer(oob_proximity)
    v[setting_entry[["single_stream"]]] <- as.integer(single_stream)
    v[setting_entry[["n_test"]]] <- as.integer(n_test)
    v[setting_entry[["n_class"]]] <- length(class_weights)
    v[setting_entry[["n_try"]]] <- given(n_try)
    v[setting_entry[["min_node_size"]]] <- given(min_node_size)
    v[setting_entry[["max_nodes"]]] <- given(max_nodes)
    v[setting_entry[["block_trees"]]] <- given(block_trees)
    v[setting_entry[["threads"]]] <- as.integer(threads)
    if (is.null(sample_size)) sample_size <- rep(choose_setting, max(1L, length(strata_size)))
    memory <- double(memory_entry_count)
    memory[memory_entry[["available"]]] <- if (is.na(available)) 0 else as.double(available)
    out <- .C("thornbeck_settings", settings = v, sampleSize = as.integer(sample_size),
              strataSize = if (length(strata_size)) as.integer(strata_size) else 0L,
              classWeight = if (length(class_weights)) as.double(class_weights) else 0,
              classCount = if (length(class_count)) as.integer(class_count) else 0L,
              memory = memory, PACKAGE = "thornbeck")
    decided <- as.list(stats::setNames(out$settings[setting_entry], names(setting_entry)))
    decided$sample_size <- out$sampleSize
    decided$memory <- stats::setNames(out$memory[memory_entry], names(memory_entry))
    decided
}

# Most shuffles of each variable per tree: far beyond the point where more
# repeats change the importance, and each repeat costs a pass over the
# out-of-bag cases of every tree.
max_perm_repeats <- 10000L

# What the sizes a fit asks for would take, refused before anything is
# allocated when it is more than the memory the system can still give: a
# size the data cannot use would otherwise end R (or the machine). The
# figures are lower estimates of the trainers' own arrays, in bytes:
# `sample_size` cases held per tree (with their node slots), `max_nodes`
# slots per tree, and the per-tree results of `n_trees` trees.
check_size_bounds <- function(kind, n_case, n_var, n_class, opts, sample_size, max_nodes,
                              free = available_memory()) {
    # Beyond what one array can hold, whatever the memory.
    too_long <- function(arg, value, entries, what)
        stop_arg("'", arg, "' = ", format(value, big.mark = ","), " is too large: ", what,
                 " would need ", format(entries, big.mark = ","), " entries, more than one ",
                 "array can hold (", format(max_core_length, big.mark = ","), ")")
    if (kind == "regression" && is.numeric(sample_size) && length(sample_size) == 1L &&
        is.finite(sample_size) && as.double(sample_size) * n_var > max_core_length)
        too_long("sample_size", sample_size, as.double(sample_size) * n_var,
                 "the sample of one tree")
    rows <- if (kind == "regression") 1 else n_class + 1
    if (rows * as.double(opts$n_trees) > max_core_length)
        too_long("n_trees", opts$n_trees, rows * as.double(opts$n_trees),
                 "the error rate of every tree")
    if (is.na(free)) return(invisible())
    g <- opts$growth
    # Trees growing at once: one per thread for blocks, one otherwise.
    at_once <- if (isTRUE(g$single_stream)) 1 else min(g$threads, ceiling(opts$n_trees / g$block_trees))
    if (!is.null(g$workers)) at_once <- g$workers$count * max(1, at_once / g$workers$count)
    per_node <- 48 + if (kind == "regression") 0 else 8 * n_class
    refuse <- function(arg, value, need, what)
        stop_arg("'", arg, "' = ", format(value, big.mark = ","), " would need about ",
                 format(need / 2^30, digits = 3), " GB (", what, "), more than the ",
                 format(free / 2^30, digits = 3), " GB of memory available")
    cases <- n_case
    if (is.numeric(sample_size) && length(sample_size) >= 1L && all(is.finite(sample_size))) {
        total <- sum(pmax(0, sample_size))
        per_case <- if (kind == "regression") 12 * n_var + 2 * per_node + 16 else 16
        need <- at_once * total * per_case
        if (need > free)
            refuse("sample_size", total, need, paste("the samples and nodes of",
                   count_text(at_once, "tree"), "grown at once"))
        cases <- total
    }
    if (is.numeric(max_nodes) && length(max_nodes) == 1L && is.finite(max_nodes)) {
        kept <- if (isTRUE(g$single_stream) && opts$keep_forest) opts$n_trees else at_once
        need <- as.double(kept) * max(0, max_nodes) * per_node
        if (need > free)
            refuse("max_nodes", max_nodes, need, if (kept > at_once)
                   paste("the node slots of", count_text(kept, "kept tree"))
                   else paste("the node slots of", count_text(at_once, "tree"), "grown at once"))
    }
    per_tree <- if (kind == "regression") 16 else 8 * (n_class + 1) * 2
    if (opts$keep_inbag) per_tree <- per_tree + 4 * n_case
    # A kept tree has about two nodes for each min_node_size of the distinct
    # cases it was grown on (0.632 of them in a sample of every case).
    if (opts$keep_forest)
        per_tree <- per_tree + (if (kind == "regression") 48 else 36) *
            (1 + 1.264 * min(cases, n_case) / max(1, opts$min_node_size))
    need <- as.double(opts$n_trees) * per_tree
    if (need > free)
        refuse("n_trees", opts$n_trees, need, "the results kept for every tree")
    invisible()
}


check_forest_size <- function(max_nodes, n_trees, keep_forest) {
    slices <- if (keep_forest) as.double(n_trees) else 1
    check_core_size(2 * as.double(max_nodes) * slices,
                    "the forest (2 x max_nodes x n_trees)")
}

# Named per-class values (class weights, cutoffs) in class order.
per_class <- function(value, classes, name) {
    k <- length(classes)
    if (!is.numeric(value) || length(value) != k || !all(is.finite(value)))
        stop_arg("'", name, "' must hold ", k, " finite numbers, one per class (",
                 quote_names(classes), ")")
    if (!is.null(names(value))) {
        pos <- match(classes, names(value))
        if (anyNA(pos))
            stop_arg("the names of '", name, "' do not match the classes ",
                     quote_names(classes))
        value <- value[pos]
    }
    if (any(value <= 0))
        stop_arg("every entry of '", name, "' must be positive")
    as.double(unname(value))
}

# The call as the user wrote it: the generic's name, the first argument
# unnamed.
tidy_call <- function(call) {
    call[[1L]] <- as.name("grow_forest")
    if (!is.null(names(call)) && names(call)[2L] == "x") names(call)[2L] <- ""
    call
}
