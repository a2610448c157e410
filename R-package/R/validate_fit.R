# Checks of a fit object before a routine reads it. A fit is an ordinary
# list that a user can change; what reaches the library (the growth record
# that grow_more() and combine_forests() register again: the parts, the
# settings the blocks were grown with, and the kept blocks, whose own
# checksum the library checks) must be exactly what the package made, or the
# library reads out of bounds. The training data are not part of the fit:
# they are given again, and checked as grow_forest() checks them. Each check is a row
# of a table: where the value sits, what it must be, and the test, so that
# a change to the record changes a row, not the code.

# Sizes the checks of the grow inputs are stated in, taken from the inputs
# themselves and from the fit around them.
fit_sizes <- function(kind, inputs, fit) {
    dims <- inputs$dims
    if (!is.integer(dims) || length(dims) != 2L || anyNA(dims) || any(dims < 1L))
        return(NULL)
    n_var <- if (kind == "regression") dims[2L] else dims[1L]
    n_real <- as.double(if (kind == "regression") dims[1L] else dims[2L])
    # An unsupervised forest is grown on the real cases and as many
    # synthetic ones.
    n_case <- if (identical(fit$type, "unsupervised")) 2 * n_real else n_real
    n_test <- if (is.integer(inputs$nTest) && length(inputs$nTest) == 1L && !is.na(inputs$nTest))
                  as.double(inputs$nTest) else NA_real_
    n_class <- if (is.integer(inputs$nClass) && length(inputs$nClass) == 1L) inputs$nClass else NA
    list(n_var = as.double(n_var), n_case = n_case, n_real = n_real,
         n_test = n_test, n_class = as.double(n_class),
         has_test = identical(inputs$hasTest, 1L),
         labelled = identical(inputs$testLabelled, 1L),
         replace = identical(inputs$replace, 1L) ||
             identical(inputs$options[class_option[["replace"]]], 1L))
}

# Tests the rows use.
is_whole <- function(v) is.numeric(v) && !anyNA(v) && all(is.finite(v)) && all(v == trunc(v))
in_range <- function(v, low, high) is_whole(v) && all(v >= low & v <= high)
is_flag01 <- function(v) is.integer(v) && length(v) == 1L && !is.na(v) && v %in% 0:1
int_of <- function(v, n) is.integer(v) && length(v) == n
dbl_of <- function(v, n) is.double(v) && length(v) == n
one_int <- function(v, low, high) int_of(v, 1L) && in_range(v, low, high)

# Category codes: every categorical variable's values are level numbers.
codes_fit <- function(x, level_count, n_var) {
    categorical <- which(level_count > 1L)
    if (!length(categorical)) return(TRUE)
    m <- matrix(x, nrow = n_var)
    all(vapply(categorical, function(j) in_range(m[j, ], 1, level_count[j]), NA))
}

# The grow inputs other than the data, as the growth record keeps them, by
# kind: name, what it must be, and the test of value v given sizes s and all
# inputs a. Rows that others rely on come first (the
# level counts before the data whose codes they bound).
grow_input_rules <- list(
    regression = list(
        list("dims", "two positive whole numbers matching the data",
             function(v, s, a, fit) s$n_real == fit$n_cases &&
                 s$n_var == length(fit$layout$names)),
        list("levelCount", "a level count from 1 to 32 per variable", function(v, s, a, fit)
            int_of(v, s$n_var) && in_range(v, 1, max_category_levels) &&
                identical(v, as.integer(fit$layout$level_count))),
        list("maxLevels", "the largest level count", function(v, s, a, fit)
            int_of(v, 1L) && identical(v, max(a$levelCount))),
        list("sampleSize", "a case count", function(v, s, a, fit)
            one_int(v, 1, if (s$replace) max_core_length else s$n_case)),
        list("minNodeSize", "a positive count", function(v, s, a, fit) one_int(v, 1, max_core_length)),
        list("maxNodes", "a positive count", function(v, s, a, fit) one_int(v, 1, max_core_length)),
        list("nVarTry", "a count of variables", function(v, s, a, fit) one_int(v, 1, s$n_var)),
        list("impOptions", "two flags and a repeat count", function(v, s, a, fit)
            int_of(v, 3L) && in_range(v[1:2], 0, 1) && in_range(v[3L], 1, max_core_length)),
        list("doProximity", "0 or 1", function(v, s, a, fit) is_flag01(v)),
        list("oobProx", "0 or 1", function(v, s, a, fit) is_flag01(v)),
        list("biasCorr", "0 or 1", function(v, s, a, fit) is_flag01(v)),
        list("keepLastPermutation", "0 or 1", function(v, s, a, fit) is_flag01(v)),
        list("replace", "0 or 1", function(v, s, a, fit) is_flag01(v)),
        list("hasTest", "0 or 1", function(v, s, a, fit) is_flag01(v)),
        list("nTest", "the test set's size", function(v, s, a, fit)
            one_int(v, if (s$has_test) 1 else 0, if (s$has_test) max_core_length else 0)),
        list("testLabelled", "0 or 1", function(v, s, a, fit)
            is_flag01(v) && (s$has_test || v == 0L)),
        list("condMaxSplits", "a count from 0 to 30", function(v, s, a, fit) one_int(v, 0, 30)),
        list("condVarMask", "a 0 or 1 for each pair of variables", function(v, s, a, fit)
            int_of(v, s$n_var^2) && in_range(v, 0, 1))),
    classification = list(
        list("dims", "two positive whole numbers matching the data",
             function(v, s, a, fit) s$n_real == fit$n_cases &&
                 s$n_var == length(fit$layout$names)),
        list("levelCount", "a level count from 1 to 32 per variable", function(v, s, a, fit)
            int_of(v, s$n_var) && in_range(v, 1, max_category_levels) &&
                identical(v, as.integer(fit$layout$level_count))),
        list("maxLevels", "the largest level count", function(v, s, a, fit)
            int_of(v, 1L) && identical(v, max(a$levelCount))),
        list("nClass", "a count of classes", function(v, s, a, fit) one_int(v, 2, max_core_length)),
        list("nSampleSize", "the number of sample sizes", function(v, s, a, fit)
            one_int(v, 1, s$n_real)),
        list("sampleSize", "cases per tree (or per stratum)", function(v, s, a, fit)
            is.integer(v) && identical(length(v), a$nSampleSize) &&
                in_range(v, 0, if (s$replace) max_core_length else s$n_real) &&
                sum(as.double(v)) >= 2 && sum(as.double(v)) <= max_core_length),
        list("stratum", "a stratum for each case", function(v, s, a, fit)
            int_of(v, s$n_real) && in_range(v, 1, a$nSampleSize)),
        list("options", "eleven flags", function(v, s, a, fit)
            int_of(v, 11L) && in_range(v[-6L], 0, 1) && in_range(v[6L], 0, max_core_length)),
        list("nVarTry", "a count of variables", function(v, s, a, fit) one_int(v, 1, s$n_var)),
        list("useClassWeights", "0 or 1", function(v, s, a, fit) is_flag01(v)),
        list("classWeight", "a finite weight per class", function(v, s, a, fit)
            dbl_of(v, s$n_class) && all(is.finite(v)) && all(v >= 0)),
        list("cutoff", "a positive cutoff per class", function(v, s, a, fit)
            dbl_of(v, s$n_class) && all(is.finite(v)) && all(v > 0)),
        list("minNodeSize", "a positive count", function(v, s, a, fit) one_int(v, 1, max_core_length)),
        list("maxNodes", "a positive count", function(v, s, a, fit) one_int(v, 1, max_core_length)),
        list("hasTest", "0 or 1", function(v, s, a, fit) is_flag01(v)),
        list("nTest", "the test set's size", function(v, s, a, fit)
            one_int(v, if (s$has_test) 1 else 0, if (s$has_test) max_core_length else 0)),
        list("testLabelled", "0 or 1", function(v, s, a, fit)
            is_flag01(v) && (s$has_test || v == 0L)),
        list("condMaxSplits", "a count from 0 to 30", function(v, s, a, fit) one_int(v, 0, 30)),
        list("condVarMask", "a 0 or 1 for each pair of variables", function(v, s, a, fit)
            int_of(v, s$n_var^2) && in_range(v, 0, 1))))

# The growth record apart from the grow inputs: where (a path in the fit),
# what it must be, and the test of value v in fit.
growth_rules <- list(
    list(c("growth", "seed"), "a whole number", function(v, fit)
        int_of(v, 1L) && !is.na(v)),
    list(c("growth", "block_trees"), "a count of trees from 1 to 1e6", function(v, fit)
        one_int(v, 1, 1e6)),
    list(c("growth", "parts"), "a table of seeds, block sizes, first blocks and tree counts",
         function(v, fit) {
             if (!is.data.frame(v) || nrow(v) < 1L ||
                 !all(c("seed", "block_trees", "first_block", "n_trees") %in% names(v)))
                 return(FALSE)
             if (!all(vapply(v[c("seed", "block_trees", "first_block", "n_trees")],
                             function(col) is.integer(col) && !anyNA(col), NA)))
                 return(FALSE)
             # The library numbers blocks and trees of a stream in ints.
             in_range(v$block_trees, 1, 1e6) && in_range(v$first_block, 0, max_core_length) &&
                 in_range(v$n_trees, 1, max_core_length) &&
                 sum(as.double(v$n_trees)) <= max_core_length &&
                 all(as.double(v$first_block) * v$block_trees + v$n_trees <= max_core_length)
         }),
    list(c("growth", "seed"), "the seed of one of its parts", function(v, fit)
        v %in% fit$growth$parts$seed),
    list(c("growth", "kept"), "the kept blocks (an int and a double vector)", function(v, fit)
        is.list(v) && is.integer(v$ints) && length(v$ints) >= 17L && is.double(v$doubles)),
    list(c("growth", "settings", "kind"), "\"regression\" or \"classification\"", function(v, fit)
        (identical(v, "regression") && identical(fit$type, "regression")) ||
            (identical(v, "classification") && fit$type %in% c("classification", "unsupervised"))),
    list(c("growth", "settings"), "the settings the blocks were grown with", function(v, fit)
        all(vapply(v[c("keep_forest", "keep_inbag")],
                   function(f) is.logical(f) && length(f) == 1L && !is.na(f), NA))),
    list(c("growth", "settings", "layout"), "the description of the variables", function(v, fit)
        is.list(v) && identical(v$names, fit$layout$names)),
    list(c("growth", "settings", "inputs"), "the inputs of the library's grow routine",
         function(v, fit) is.list(v) &&
             identical(names(v), setdiff(grow_argument_order[[fit$growth$settings$kind]],
                                         data_inputs))))

# The rows of the model part: what every routine that reads a fit needs.
model_rules <- list(
    list("type", "\"classification\", \"regression\" or \"unsupervised\"", function(v, fit)
        is.character(v) && length(v) == 1L && v %in% c("classification", "regression", "unsupervised")),
    list(c("layout", "names"), "the names of the variables", function(v, fit)
        is.character(v) && length(v) >= 1L && !anyNA(v)),
    list(c("layout", "level_count"), "a level count from 1 to 32 per variable", function(v, fit)
        is.numeric(v) && length(v) == length(fit$layout$names) && in_range(v, 1, max_category_levels)))

fit_value <- function(fit, path) {
    v <- fit
    for (p in path) {
        if (!is.list(v) || is.null(v[[p]])) return(NULL)
        v <- v[[p]]
    }
    v
}

# Refuses a fit that is not a sound thornbeck forest, naming the argument
# and the first damaged part. `parts`: "model" for every reader, "growth"
# also for the routines that grow a fit's blocks again.
validate_fit <- function(fit, arg = "fit", parts = "model") {
    # An argument by name, or a position in `...` ("forest 2").
    label <- if (grepl(" ", arg)) arg else paste0("'", arg, "'")
    if (!inherits(fit, "thornbeck_forest"))
        stop_arg(label, " is not a thornbeck forest")
    damaged <- function(path, what)
        stop_arg(label, " is damaged: '", paste(path, collapse = "$"), "' must be ", what)
    run <- function(rules, check) {
        for (rule in rules) {
            v <- fit_value(fit, rule[[1L]])
            ok <- !is.null(v) && isTRUE(tryCatch(check(rule, v), error = function(e) FALSE))
            if (!ok) damaged(rule[[1L]], rule[[2L]])
        }
    }
    run(model_rules, function(rule, v) rule[[3L]](v, fit))
    if ("growth" %in% parts) {
        g <- fit$growth
        if (!is.list(g) || isTRUE(g$single_stream) || is.null(g$parts))
            stop_arg(label, " was not grown in blocks (it was grown with single_stream = ",
                     "TRUE, or by an older version): it cannot be grown further or combined")
        if (is.null(fit$forest))
            stop_arg(label, " was grown with keep_forest = FALSE: its trees were not kept, ",
                     "so it cannot be grown further or combined")
        if (is.null(g$kept) || is.null(g$settings))
            stop_arg(label, " does not keep its blocks (it was grown by an older version): it ",
                     "cannot be grown further or combined")
        run(growth_rules, function(rule, v) rule[[3L]](v, fit))
        kind <- g$settings$kind
        inputs <- g$settings$inputs
        sizes <- fit_sizes(kind, inputs, fit)
        if (is.null(sizes))
            damaged(c("growth", "settings", "inputs", "dims"), "two positive whole numbers")
        for (rule in grow_input_rules[[kind]]) {
            v <- inputs[[rule[[1L]]]]
            ok <- !is.null(v) &&
                isTRUE(tryCatch(rule[[3L]](v, sizes, inputs, fit), error = function(e) FALSE))
            if (!ok) damaged(c("growth", "settings", "inputs", rule[[1L]]), rule[[2L]])
        }
        # Sound, but perhaps more than this machine holds.
        opts <- list(n_trees = sum(as.double(g$parts$n_trees)), keep_forest = g$settings$keep_forest,
                     keep_inbag = g$settings$keep_inbag, min_node_size = inputs$minNodeSize,
                     growth = list(single_stream = FALSE, threads = default_threads(),
                                   block_trees = min(g$parts$block_trees)))
        tryCatch(check_size_bounds(fit$type, sizes$n_case, sizes$n_var, sizes$n_class, opts,
                                   inputs$sampleSize, inputs$maxNodes),
                 error = function(e) stop_arg(label, " cannot be grown again here: ",
                                              conditionMessage(e)))
    }
    invisible(fit)
}
