# Forests grown in blocks: block b is a trainer run of `block_trees` trees
# on L'Ecuyer-CMRG stream b of `seed` (stream 0 as set.seed(seed, kind =
# "L'Ecuyer-CMRG") leaves it, each next one parallel::nextRNGStream() of the
# last). The blocks run on threads inside the library; the forest depends
# only on the data, the settings, `seed` and `block_trees`, never on the
# number of threads. The library keeps a grown forest under a handle until
# the package has copied it out and released it. The fit keeps its blocks
# in the library's kept form (no trees, which the fit holds itself, and no
# data), so that grow_more() and combine_forests() register them again
# rather than grow them again.

# Trees per block when not given, as the library chooses for every host: at
# most 64 blocks of at most 10 trees, whatever the number of cores, with or
# without proximities (the blocks add their counts into one matrix).
default_block_trees <- function(n_trees, proximity = FALSE) {
    library_settings("regression", n_trees = n_trees, proximity = proximity)$block_trees
}

# Memory the system can still give, in bytes (NA where it cannot be read).
available_memory <- function() {
    info <- tryCatch(readLines("/proc/meminfo", warn = FALSE), error = function(e) character(0))
    line <- grep("^MemAvailable:", info, value = TRUE)
    if (!length(line)) return(NA_real_)
    as.numeric(gsub("[^0-9]", "", line[1L])) * 1024
}

# Refuses proximities that could not fit in memory, before anything is
# grown: the system would end R instead. The library sizes its one matrix
# (with its pair counts and the test proximities); R holds two more copies
# while the fit copies it out.
check_proximity_memory <- function(n_real, n_test, proximity, oob_proximity) {
    if (!proximity) return(invisible())
    free <- available_memory()
    chosen <- library_settings("regression", n_real = n_real, proximity = TRUE,
                               oob_proximity = oob_proximity, n_test = n_test)
    need <- 3 * chosen$memory[["proximity_need"]]
    if (!is.na(free) && need > free)
        stop_arg("the proximities of ", n_real, " cases would need about ",
                 format(need / 2^30, digits = 3), " GB, more than the ",
                 format(free / 2^30, digits = 3), " GB available: use proximity = \"top\" ",
                 "(each case's 'proximity_k' largest)")
    invisible()
}

# The growth settings of a fit, checked: how the forest is grown.
# Threads and the block size are as the library decides them for `kind`:
# with one stream, a regression forest shares each tree among the threads
# and a classification or unsupervised forest grows on one thread.
check_growth <- function(single_stream, threads, seed, block_trees, n_trees,
                         workers = NULL, proximity = FALSE, kind = "regression") {
    single_stream <- check_flag(single_stream, "single_stream")
    if (single_stream) {
        if (!is.null(workers))
            stop_arg("'workers' does not apply with single_stream = TRUE: one stream ",
                     "is grown in this process")
        if (!is.null(seed)) stop_arg("'seed' does not apply with single_stream = TRUE: ",
                                     "the fit draws from R's own stream (use set.seed())")
        if (!is.null(block_trees))
            stop_arg("'block_trees' does not apply with single_stream = TRUE")
        chosen <- library_settings(kind, n_trees = n_trees, single_stream = TRUE,
                                   threads = check_threads(threads))
        return(list(single_stream = TRUE, threads = chosen$threads))
    }
    workers <- check_workers(workers)
    # With workers, threads are per worker: one each unless asked.
    threads <- if (!is.null(workers) && is.null(threads)) 1L else check_threads(threads)
    if (!is.null(block_trees))
        block_trees <- check_count(block_trees, "block_trees", lower = 1, upper = 1e6)
    chosen <- library_settings(kind, n_trees = n_trees, proximity = proximity,
                               block_trees = block_trees, threads = threads)
    threads <- chosen$threads
    block_trees <- chosen$block_trees
    seed <- if (is.null(seed)) {
        # Drawn from R's stream, so that set.seed() before a fit fixes it.
        as.integer(floor(stats::runif(1L) * .Machine$integer.max))
    } else {
        if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed) ||
            seed != trunc(seed) || abs(seed) > .Machine$integer.max)
            stop_arg("'seed' must be a single whole number (an integer seed as ",
                     "for set.seed())")
        as.integer(seed)
    }
    list(single_stream = FALSE, threads = threads, seed = seed,
         block_trees = block_trees, workers = workers)
}

# A memory limit: bytes as a number, or a size such as "6G" or "500M"
# (powers of 1024); NULL for the library's default (what the system can
# give, less a margin). Returns whole MiB, as the growth vector takes it.
check_memory_limit <- function(memory_limit) {
    if (is.null(memory_limit)) return(0L)
    bytes <- NA_real_
    if (is.numeric(memory_limit) && length(memory_limit) == 1L) {
        bytes <- as.double(memory_limit)
    } else if (is.character(memory_limit) && length(memory_limit) == 1L &&
               grepl("^[0-9]+(\\.[0-9]+)?[KMGT]?(i?B)?$", toupper(memory_limit))) {
        text <- toupper(memory_limit)
        unit <- sub("^[0-9.]+([KMGT]?).*$", "\\1", text)
        bytes <- as.double(sub("^([0-9.]+).*$", "\\1", text)) *
            1024^match(unit, c("", "K", "M", "G", "T"), nomatch = 1L) / 1024
    }
    if (is.na(bytes) || !is.finite(bytes) || bytes < 2^20 ||
        bytes / 2^20 > .Machine$integer.max)
        stop_arg("'memory_limit' must be bytes of at least 2^20 or a size such as \"6G\" ",
                 "or \"500M\"")
    as.integer(floor(bytes / 2^20))
}

grow_status_error <- function(status) {
    if (status == status_code[["interrupted"]]) {
        # The library stopped its blocks at an interrupt or a time limit,
        # which R reported inside the library's guard; an interrupt still
        # pending ends the call here, otherwise an error does. It is also
        # of class "interrupt", for handlers of either.
        .C("thornbeck_check_interrupt", PACKAGE = "thornbeck")
        stop(structure(class = c("thornbeck_interrupted", "interrupt", "error", "condition"),
                       list(message = paste("the fit was interrupted (by the user or a",
                                            "time limit); no forest was made"),
                            call = NULL)))
    }
    if (status == status_code[["out_of_memory"]])
        stop_arg("the library ran out of memory growing the forest")
    if (status == status_code[["memory_limit"]]) {
        memory <- .C("thornbeck_growMemory", memory = double(2), PACKAGE = "thornbeck")$memory
        stop_arg("growing the forest needs about ", format(memory[1L] / 2^30, digits = 3),
                 " GB of memory; the memory limit is ", format(memory[2L] / 2^30, digits = 3),
                 " GB ('memory_limit', by default the system's free memory less a margin)")
    }
    differs <- c(kind_differs = "one is a regression and another a classification forest",
                 cases_differ = "they were grown on different numbers of cases",
                 variables_differ = "they were grown on different numbers of variables",
                 levels_differ = "their variables have different level counts",
                 classes_differ = "they have different numbers of classes",
                 test_differs = "they were grown with different test sets",
                 settings_differ = "they were grown with different settings",
                 data_differs = "they were grown on different data or case weights",
                 block_repeated = paste("they hold the same blocks (the same seed and block),",
                                        "which a forest holds once"))
    which_differs <- names(status_code)[status_code == status]
    if (length(which_differs) && which_differs %in% names(differs))
        stop_arg("the forests cannot be combined: ", differs[[which_differs]])
    stop_arg("the library could not grow the forest (status ", status, ")")
}

# Grows a forest in blocks and collects it as the trainers' results are
# collected. `replay` holds the grow routine's inputs and what collecting
# needs; the fit keeps none of its data, only its blocks (see keep_blocks()).
# `sources` are forests whose kept blocks come first (see grow_in_blocks()).
blocks_fit <- function(replay, parts, threads, trace_every, workers = NULL,
                       sources = list(), tie_seed = parts$seed[1L]) {
    # Rebuilding a fit's inputs from its data (rebuild_replay()) stops here.
    if (isTRUE(rebuilding$active)) return(list(replay = replay))
    o <- replay$opts
    out <- grow_in_blocks(replay$kind, replay$inputs, parts, threads, trace_every,
                          o$keep_forest, o$keep_inbag, tie_seed, workers, sources,
                          top = o$proximity_top,
                          keep_leaf_cases = isTRUE(o$keep_leaf_cases),
                          factor_splits = if (is.null(o$factor_splits)) "exact" else o$factor_splits,
                          memory_limit = if (is.null(o$memory_limit)) 0L else o$memory_limit)
    o$n_trees <- out$ntree
    fit <- if (replay$kind == "regression") {
        collect_regression(out, replay$layout, replay$y, o, out$maxNodes, replay$test_y)
    } else {
        out$classWeight <- replay$class_weight
        collect_classification(out, replay$layout, replay$classes, replay$labels,
                               replay$unsupervised, o, replay$n_real, out$maxNodes,
                               replay$cutoff, replay$test_label, replay$response_levels)
    }
    if (!is.null(out$top_proximity)) fit$proximity <- out$top_proximity
    fit$max_nodes <- replay$max_nodes
    fit$growth <- list(single_stream = FALSE, seed = parts$seed[1L],
                       block_trees = parts$block_trees[1L], parts = parts,
                       kept = out$kept, settings = growth_settings(replay))
    fit
}

# The grow routine's inputs that hold the data (or are sized by it): the
# core's fingerprint of the data checks them when blocks are combined.
# Case weights are data too: unequal weights enter the fingerprint.
data_inputs <- c("x", "y", "classLabel", "xTest", "yTest", "testLabel", "useCaseWeights",
                 "caseWeights")

# What a fit records of how it was grown, to tell whether other data and
# settings would grow the same forest: the grow routine's inputs other than
# the data, the variables, and how factors are split (a record without it
# is of "exact" splits, as the library reads blocks without it).
growth_settings <- function(replay) {
    list(kind = replay$kind,
         inputs = replay$inputs[setdiff(names(replay$inputs), data_inputs)],
         layout = replay$layout[c("names", "kind", "levels")],
         keep_forest = replay$opts$keep_forest, keep_inbag = replay$opts$keep_inbag,
         factor_splits = recorded_factor_splits(replay$layout))
}
recorded_factor_splits <- function(record) {
    if (is.null(record$factor_splits)) "exact" else record$factor_splits
}

# The inputs of a grow routine, taken from the trainer's arguments.
grow_inputs <- function(kind, args, keep_last) {
    if (kind == "regression") {
        args$keepLastPermutation <- as.integer(keep_last)
    } else {
        args$nSampleSize <- length(args$sampleSize)
    }
    args[grow_argument_order[[kind]]]
}

# Output arrays of a result of `ntree` trees, as the trainer sizes them.
output_buffers <- function(kind, inputs, ntree) {
    if (kind == "regression") {
        n_case <- inputs$dims[1L]
        n_var <- inputs$dims[2L]
        imp <- inputs$impOptions[imp_option[["do_importance"]]] == 1L
        local <- inputs$impOptions[imp_option[["do_local_importance"]]] == 1L
        prox <- inputs$doProximity == 1L
        n_test <- if (inputs$hasTest == 1L) inputs$nTest else 0L
        keep_last <- inputs$keepLastPermutation == 1L
        return(list(
            oobPred = double(n_case), oobCount = integer(n_case), oobMse = double(ntree),
            importance = double(if (imp) 2L * n_var else n_var),
            importanceSD = double(n_var),
            localImportance = double(if (local) n_var * n_case else 1L),
            proximity = double(if (prox) n_case * n_case else 1L),
            testPred = double(max(1L, n_test)), testMse = double(ntree),
            proxTest = double(if (n_test > 0L && prox) n_test * (n_test + n_case) else 1L),
            biasCoef = double(2L),
            lastGroupCode = integer(if (keep_last) n_case * n_var else 1L),
            lastPermutedX = double(if (keep_last) n_case * n_var else 1L)))
    }
    n_var <- inputs$dims[1L]
    n_real <- inputs$dims[2L]
    n_case <- ncol(inputs$x)
    n_class <- inputs$nClass
    o <- inputs$options
    imp <- o[class_option[["do_importance"]]] == 1L
    local <- o[class_option[["do_local_importance"]]] == 1L
    prox <- o[class_option[["do_proximity"]]] == 1L
    keep_last <- o[class_option[["keep_last_permutation"]]] == 1L
    n_test <- if (inputs$hasTest == 1L) inputs$nTest else 0L
    list(oobClass = integer(n_case), oobVotes = integer(n_class * n_case),
         oobErrorRate = double((n_class + 1) * ntree),
         importance = double(if (imp) n_var * (n_class + 2L) else n_var),
         importanceSD = double(if (imp) n_var * (n_class + 1L) else 1L),
         localImportance = double(if (local) n_var * n_case else 1L),
         proximity = double(if (prox) n_real * n_real else 1L),
         testVotes = double(if (n_test > 0L) n_class * n_test else 1L),
         testClass = integer(max(1L, n_test)),
         testErrorRate = double(if (inputs$testLabelled == 1L) (n_class + 1) * ntree else 1L),
         proxTest = double(if (n_test > 0L && prox) n_test * (n_test + n_real) else 1L),
         lastGroupCode = integer(if (keep_last) n_case * n_var else 1L),
         lastPermutedX = double(if (keep_last) n_case * n_var else 1L))
}

# One part of a forest: `n_trees` trees in blocks of `block_trees` from
# block `first_block` on, on the streams of `seed`.
forest_part <- function(seed, block_trees, first_block, n_trees) {
    data.frame(seed = as.integer(seed), block_trees = as.integer(block_trees),
               first_block = as.integer(first_block), n_trees = as.integer(n_trees))
}

release_handles <- function(handles) {
    for (h in handles[handles > 0L])
        .C("thornbeck_release", handle = as.integer(h), PACKAGE = "thornbeck")
}

# Grows the parts of a forest (each with its own blocks and streams),
# combines them when there are several, and copies the result into a list
# shaped like the trainer's own results (named by regRF's or classRF's
# arguments), the trees laid out as the trainer lays them: one column of
# `rows` slots per tree, rows being the largest tree's node count. The kept
# blocks of the forests in `sources` come before the grown parts, in order:
# they are registered again, not grown.
grow_in_blocks <- function(kind, inputs, parts, threads, trace_every, keep_forest,
                           keep_inbag, tie_seed, workers = NULL, sources = list(),
                           top = NULL, keep_leaf_cases = FALSE, factor_splits = "exact",
                           memory_limit = 0L) {
    handles <- integer(0)
    on.exit(release_handles(handles))
    for (src in sources) handles <- c(handles, restore_blocks(kind, src))
    if (!nrow(parts)) {
        # Nothing to grow: the sources are combined.
    } else if (is.null(workers)) {
        for (i in seq_len(nrow(parts))) {
            p <- parts[i, ]
            trace_blocks <- if (trace_every > 0L) max(1L, trace_every %/% p$block_trees) else 0L
            growth <- part_growth(p, p$first_block, 0L, threads, trace_blocks, keep_leaf_cases,
                                  factor_splits, memory_limit)
            handles <- c(handles, grow_handle(kind, inputs, growth))
        }
    } else {
        # The workers send their blocks back packed; registered here again,
        # in block order, they are combined as blocks grown here would be.
        trace_blocks <- if (trace_every > 0L) max(1L, trace_every %/% parts$block_trees[1L]) else 0L
        packs <- run_on_workers(workers, block_tasks(parts, workers$count, threads,
                                                     workers$tasks_per_worker, keep_leaf_cases,
                                                     factor_splits),
                                kind, inputs, trace_blocks)
        for (pk in packs) {
            back <- .C("thornbeck_unpack", ints = pk$ints, nInts = length(pk$ints),
                       doubles = pk$doubles, nDoubles = length(pk$doubles),
                       handle = 0L, status = 0L, NAOK = TRUE, PACKAGE = "thornbeck")
            if (back$status != status_code[["ok"]])
                stop_arg("a worker sent back a block that is not sound (status ",
                         back$status, ")")
            handles <- c(handles, back$handle)
        }
    }
    handle <- handles[1L]
    if (length(handles) > 1L || !is.null(workers) || length(sources)) {
        combine <- if (kind == "regression") "thornbeck_regCombine" else "thornbeck_classCombine"
        joined <- grow_call(combine, c(inputs, list(handles = as.integer(handles),
                                                    nHandles = length(handles),
                                                    tieSeed = as.integer(tie_seed),
                                                    threads = as.integer(max(1L, threads)))))
        if (joined$status == status_code[["data_differs"]] && length(sources))
            stop_arg("the data given are not those the forest was grown on (its ",
                     "blocks carry a fingerprint of its data): give the same rows, ",
                     "variables, test set and case weights")
        if (joined$status != status_code[["ok"]]) grow_status_error(joined$status)
        handles <- c(handles, joined$handle)
        handle <- joined$handle
    }
    leaf_cases <- if (keep_leaf_cases) joined_leaf_cases(handle, sources)
    # The sources' blocks are kept as they were; with proximities all are
    # kept again, so that their pair counts are kept once.
    proximity <- if (kind == "regression") inputs$doProximity == 1L else inputs$options[4L] == 1L
    reuse <- if (length(sources) && !proximity) list(
        ints = unlist(lapply(sources, function(f) f$growth$kept$ints)),
        doubles = unlist(lapply(sources, function(f) f$growth$kept$doubles)),
        blocks = sum(vapply(sources, function(f) {
            p <- f$growth$parts
            sum(ceiling(p$n_trees / p$block_trees))
        }, numeric(1L))))
    # Each case's largest proximities come from the grown trees, while the
    # library still holds them.
    top_proximity <- if (!is.null(top))
        top_proximities(handle, inputs, kind, top$k, top$oob, threads)
    # Released as soon as it is copied out: the library's copy and the
    # forest's own are not both kept while the trees are laid out.
    out <- copy_out(kind, handle, inputs, keep_forest, keep_inbag,
                    release = function() {
                        release_handles(handles)
                        handles <<- integer(0)
                    }, reuse = reuse)
    out$top_proximity <- top_proximity
    out$leafCases <- leaf_cases
    out
}

# Each training case's k largest proximities to the other cases (the
# out-of-bag pairs' with `oob`), from a registered forest's trees: a sparse
# matrix whose row i holds case i's, when the Matrix package is there, else
# a data frame of (row, col, proximity) triplets in that order.
top_proximities <- function(handle, inputs, kind, k, oob, threads) {
    n_var <- if (kind == "regression") inputs$dims[2L] else inputs$dims[1L]
    n_real <- if (kind == "regression") inputs$dims[1L] else inputs$dims[2L]
    check_core_size(as.double(n_real) * k, "the top proximities (cases x proximity_k)")
    # The real cases come first in x, one column each.
    out <- .C("thornbeck_topProximity", handle = as.integer(handle), x = inputs$x,
              dims = as.integer(c(n_var, n_real)), k = as.integer(k), oobProx = as.integer(oob),
              threads = as.integer(max(1L, threads)),
              neighbour = integer(n_real * k), proximity = double(n_real * k),
              count = integer(n_real), status = 0L, NAOK = TRUE, PACKAGE = "thornbeck")
    if (out$status == status_code[["out_of_memory"]])
        stop_arg("the library ran out of memory finding the largest proximities")
    if (out$status != status_code[["ok"]])
        stop_arg("the library could not find the largest proximities (status ", out$status, ")")
    used <- sequence(out$count) + rep((seq_len(n_real) - 1L) * k, out$count)
    sparse_proximity(rep(seq_len(n_real), out$count), out$neighbour[used],
                     out$proximity[used], n_real)
}

sparse_proximity <- function(row, col, value, n) {
    if (requireNamespace("Matrix", quietly = TRUE))
        return(Matrix::sparseMatrix(i = row, j = col, x = value, dims = c(n, n)))
    structure(data.frame(row = row, col = col, proximity = value), n = n)
}

# Registers a fit's kept blocks again, with the trees of its forest, and
# returns the handle.
restore_blocks <- function(kind, fit) {
    kept <- fit$growth$kept
    f <- unpacked_trees(fit$forest)
    tree_kind <- if (kind == "regression") "regression" else "classification"
    node_count <- if (is.list(f)) f$node_count
    sound <- is.list(kept) && is.integer(kept$ints) && is.double(kept$doubles) &&
        is.list(f) && identical(f$kind, tree_kind) && is.numeric(node_count) &&
        length(node_count) >= 1L && !anyNA(node_count) && all(node_count >= 1) &&
        all(node_count == trunc(node_count)) && all(node_count <= .Machine$integer.max) &&
        (!identical(f$form, "compact") ||
         is.null(compact_fault(f, length(fit$layout$names))))
    padded <- if (sound) tryCatch(padded_trees(f), error = function(e) NULL)
    if (is.null(padded))
        stop_arg("the forest's trees or kept blocks are damaged: it cannot be grown ",
                 "further or combined")
    n_trees <- length(node_count)
    rows <- padded$rows
    f <- padded$arrays
    common <- list(ints = kept$ints, nInts = length(kept$ints), doubles = kept$doubles,
                   nDoubles = length(kept$doubles), nTree = as.integer(n_trees),
                   maxNodes = as.integer(rows))
    # The blocks' proximity counts come back from the fit's proximities.
    proximity <- if (is.double(fit$proximity)) fit$proximity else double(1L)
    prox_test <- if (is.double(fit$test$proximity)) fit$test$proximity else double(1L)
    counts <- list(proximity = proximity, nProximity = length(proximity),
                   proxTest = prox_test, nProxTest = length(prox_test))
    back <- if (kind == "regression") {
        do.call(.C, c(list("thornbeck_regRestore"), common,
                      list(nodeState = f$node_state, leftChild = f$left_child,
                           rightChild = f$right_child, splitVar = f$split_var,
                           splitPoint = f$split_point, nodeValue = f$node_value,
                           nodeSumSq = f$node_sum_sq, splitGain = f$split_gain), counts,
                      list(handle = 0L, status = 0L, NAOK = TRUE, PACKAGE = "thornbeck")))
    } else {
        do.call(.C, c(list("thornbeck_classRestore"), common,
                      list(nodeState = f$node_state, childPair = f$child_pair,
                           splitVar = f$split_var, splitPoint = f$split_point,
                           nodeClass = f$node_class, splitGain = f$split_gain), counts,
                      list(handle = 0L, status = 0L, NAOK = TRUE, PACKAGE = "thornbeck")))
    }
    if (back$status == 2L) stop_arg("the library ran out of memory restoring the forest's blocks")
    if (back$status != 0L)
        stop_arg("the forest's trees, proximities or kept blocks are damaged (they no ",
                 "longer match): it cannot be grown further or combined")
    back$handle
}

# A result's blocks from block `first` (0-based) on, as the fit keeps them
# beside its trees.
keep_blocks <- function(handle, first = 0L) {
    sizes <- .C("thornbeck_keptSize", handle = as.integer(handle), firstBlock = as.integer(first),
                sizes = integer(2L), PACKAGE = "thornbeck")$sizes
    if (any(sizes == -2L)) stop_arg("the library ran out of memory keeping the forest's blocks")
    if (any(sizes < 0L)) stop_arg("the forest's blocks are too large to be kept in one vector")
    kept <- .C("thornbeck_keep", handle = as.integer(handle), firstBlock = as.integer(first),
               ints = integer(sizes[1L]),
               doubles = double(sizes[2L]), status = 0L, NAOK = TRUE,
               PACKAGE = "thornbeck")
    if (kept$status == 2L) stop_arg("the library ran out of memory keeping the forest's blocks")
    if (kept$status != 0L) stop_arg("the library could not keep the forest's blocks (status ",
                                    kept$status, ")")
    kept[c("ints", "doubles")]
}

# The growth vector of `count` blocks of part `p` from block `first` on (0:
# to the part's last).
part_growth <- function(p, first, count, threads, trace_blocks, keep_leaf_cases = FALSE,
                        factor_splits = "exact", memory_limit = 0L) {
    g <- integer(growth_entry_count)
    g[growth_entry[["single_stream"]]] <- 0L
    g[growth_entry[["ntree"]]] <- as.integer(p$first_block * p$block_trees + p$n_trees)
    g[growth_entry[["block_trees"]]] <- as.integer(p$block_trees)
    g[growth_entry[["first_block"]]] <- as.integer(first)
    g[growth_entry[["block_count"]]] <- as.integer(count)
    g[growth_entry[["threads"]]] <- as.integer(threads)
    g[growth_entry[["trace_every"]]] <- as.integer(trace_blocks)
    g[growth_entry[["seed"]]] <- as.integer(p$seed)
    g[growth_entry[["keep_leaf_cases"]]] <- as.integer(keep_leaf_cases)
    g[growth_entry[["factor_splits"]]] <- factor_splits_code[[factor_splits]]
    g[growth_entry[["memory_limit"]]] <- as.integer(memory_limit)
    g
}

# Grows the blocks a growth vector names and returns the result's handle.
grow_handle <- function(kind, inputs, growth) {
    routine <- if (kind == "regression") "thornbeck_regGrow" else "thornbeck_classGrow"
    grown <- grow_call(routine, c(inputs, list(growth = growth)))
    if (grown$status != status_code[["ok"]]) grow_status_error(grown$status)
    grown$handle
}

# A grow or combine routine called on R's own vectors (src/transfer.c):
# through .C the data would be copied in and out again, two more copies of
# them held at once. `args` are the routine's inputs in order; returns the
# handle and the status.
grow_call <- function(routine, args) {
    which <- c(thornbeck_regGrow = 0L, thornbeck_classGrow = 1L,
               thornbeck_regCombine = 2L, thornbeck_classCombine = 3L)[[routine]]
    back <- .Call("thornbeck_grow_call", which, unname(args), PACKAGE = "thornbeck")
    list(handle = back[1L], status = back[2L])
}

# The work of a worker: grows its blocks and returns each packed, in order.
# Runs in the worker's R process, which must have the package installed.
grow_packed_blocks <- function(kind, inputs, growth) {
    handle <- grow_handle(kind, inputs, growth)
    on.exit(release_handles(handle))
    info <- .C("thornbeck_forestInfo", handle = as.integer(handle), info = integer(info_entry_count),
               PACKAGE = "thornbeck")$info
    lapply(seq_len(info[info_entry[["blocks"]]]) - 1L, function(b) {
        sizes <- .C("thornbeck_packSize", handle = as.integer(handle), block = as.integer(b),
                    sizes = integer(2L), PACKAGE = "thornbeck")$sizes
        if (any(sizes < 0L))
            stop("a block is too large to be sent back as one vector", call. = FALSE)
        .C("thornbeck_pack", handle = as.integer(handle), block = as.integer(b),
           ints = integer(sizes[1L]), doubles = double(sizes[2L]),
           PACKAGE = "thornbeck")[c("ints", "doubles")]
    })
}

# The blocks of every part, in order, in runs of consecutive blocks: about
# `per_worker` runs per worker in each part, so that blocks come back (and
# are reported) while the others grow. The data go to a cluster's nodes
# once, but with every future. Each task is the growth vector of its
# run and its number of blocks.
block_tasks <- function(parts, n_workers, threads, per_worker = 4L, keep_leaf_cases = FALSE,
                        factor_splits = "exact") {
    tasks <- list()
    for (i in seq_len(nrow(parts))) {
        p <- parts[i, ]
        n_blocks <- ceiling(p$n_trees / p$block_trees)
        per_task <- ceiling(n_blocks / (n_workers * per_worker))
        for (first in seq(0L, n_blocks - 1L, by = per_task)) {
            count <- min(per_task, n_blocks - first)
            tasks[[length(tasks) + 1L]] <- list(
                growth = part_growth(p, p$first_block + first, count, threads, 0L,
                                     keep_leaf_cases, factor_splits),
                blocks = as.integer(count))
        }
    }
    tasks
}

# The workers of a fit, checked: a number of local processes, a cluster of
# the parallel package, or "future" (future.apply under the user's plan()).
check_workers <- function(workers) {
    if (is.null(workers)) return(NULL)
    if (inherits(workers, "cluster")) {
        if (length(workers) < 1L) stop_arg("'workers' is a cluster without nodes")
        return(list(kind = "cluster", cluster = workers, count = length(workers),
                    tasks_per_worker = 4L))
    }
    if (identical(workers, "future")) {
        if (!requireNamespace("future.apply", quietly = TRUE))
            stop_arg("workers = \"future\" needs the future.apply package")
        # Each future carries the data: fewer, longer tasks.
        return(list(kind = "future", count = max(1L, future::nbrOfWorkers()),
                    tasks_per_worker = 2L))
    }
    if (is.numeric(workers)) {
        count <- check_count(workers, "workers", lower = 1, upper = 1024)
        return(list(kind = "local", count = count, tasks_per_worker = 4L))
    }
    stop_arg("'workers' must be a number of local processes, a cluster made by ",
             "parallel::makeCluster(), or \"future\"")
}

# The library this session loaded the package from. It need not be on
# .libPaths() (library(lib.loc = )), so workers are told of it.
own_library <- function() {
    normalizePath(dirname(getNamespaceInfo(asNamespace("thornbeck"), "path")), mustWork = FALSE)
}

# What a worker runs for each task, outside any namespace so that it carries
# nothing of the caller's frame. It loads the package (from the caller's
# library first, where that exists on the worker) and grows the task's
# blocks. An interrupt ends the task with a value of its own: sent back as
# any result is, so the worker's next result is that of its next task.
worker_entry <- function(task, kind, inputs, own, marks, key) {
    tryCatch({
        if (!isNamespaceLoaded("thornbeck")) {
            loaded <- tryCatch({
                loadNamespace("thornbeck", lib.loc = c(own[dir.exists(own)], .libPaths()))
                TRUE
            }, error = function(e) FALSE)
            if (!loaded)
                stop("the thornbeck package is not installed on worker ",
                     Sys.info()[["nodename"]], " (process ", Sys.getpid(), "): install it ",
                     "there into ", own, " or a library on that worker's .libPaths()",
                     call. = FALSE)
        }
        asNamespace("thornbeck")$worker_task(task, kind, inputs, marks, key)
    }, interrupt = function(e) structure(list(), class = "thornbeck_worker_stopped"))
}
environment(worker_entry) <- globalenv()

# What the caller asks of a cluster's nodes, outside any namespace like
# worker_entry: a closure made in the caller would carry its frame (the
# data among it) and make the node load the package while reading it.
node_load <- function(own) {
    ok <- tryCatch({
        loadNamespace("thornbeck", lib.loc = c(own[dir.exists(own)], .libPaths()))
        TRUE
    }, error = function(e) FALSE)
    c(Sys.info()[["nodename"]], if (ok) as.character(utils::packageVersion("thornbeck"))
                                else NA_character_)
}
node_store <- function(key, inputs) assign(key, inputs, envir = asNamespace("thornbeck")$worker_store)
node_forget <- function(key) {
    store <- asNamespace("thornbeck")$worker_store
    if (exists(key, envir = store, inherits = FALSE)) rm(list = key, envir = store)
}
node_echo <- function(token) token
environment(node_load) <- environment(node_store) <- environment(node_forget) <-
    environment(node_echo) <- globalenv()

# Data sent to the nodes of a cluster once per fit, under a key; tasks that
# name the key find it here.
worker_store <- new.env(parent = emptyenv())

# A task in the worker: leaves a mark (host and process) in `marks` while it
# grows, so that the caller can interrupt it, and grows the blocks. Where
# the caller has claimed the mark (renamed it) to interrupt this process,
# the interrupt is on its way: the task waits for it here rather than let
# it arrive while the result is being sent.
worker_task <- function(task, kind, inputs, marks, key) {
    if (is.null(inputs)) inputs <- worker_store[[key]]
    mark <- file.path(marks, sprintf("task-%d-%d", task$id, Sys.getpid()))
    marked <- isTRUE(tryCatch({
        partial <- paste0(mark, ".new")
        writeLines(c(Sys.info()[["nodename"]], as.character(Sys.getpid())), partial)
        file.rename(partial, mark)
    }, error = function(e) FALSE, warning = function(w) FALSE))
    # A task ended by an interrupt or an error is no longer running.
    grown <- FALSE
    on.exit(if (marked && !grown) unlink(c(mark, paste0(mark, ".claimed"))))
    packs <- grow_packed_blocks(kind, inputs, task$growth)
    grown <- TRUE
    if (marked && !suppressWarnings(file.remove(mark))) Sys.sleep(30)
    packs
}

# Interrupts the tasks still marked in `marks` that run on this host, and
# says how many it interrupted. A mark appears whole (it is renamed into
# place); it is claimed by renaming it again, so that a task that has just
# finished (and removed its mark) is left alone. Marks of other hosts are
# not claimed: their tasks cannot be signalled from here.
interrupt_marked <- function(marks) {
    here <- Sys.info()[["nodename"]]
    count <- 0L
    for (mark in list.files(marks, pattern = "^task-[0-9]+-[0-9]+$", full.names = TRUE)) {
        about <- tryCatch(readLines(mark, warn = FALSE), error = function(e) character(0),
                          warning = function(w) character(0))
        # A task run by this process itself (a sequential plan) has
        # already seen the interrupt.
        if (length(about) != 2L || !identical(about[1L], here) ||
            identical(about[2L], as.character(Sys.getpid()))) next
        if (!isTRUE(suppressWarnings(file.rename(mark, paste0(mark, ".claimed"))))) next
        tools::pskill(as.integer(about[2L]), tools::SIGINT)
        count <- count + 1L
    }
    count
}

# Reads, from every node of a cluster, what it still has to send (the
# result of a task this fit no longer waits for), so that the cluster's
# next call gets its own results. A token is sent: the first reply is
# either the token or that result, and then the token follows.
drain_cluster <- function(cluster) {
    for (i in seq_along(cluster)) {
        token <- paste0("thornbeck-drained-", i, "-", stats::runif(1L))
        back <- tryCatch(parallel::clusterCall(cluster[i], node_echo, token)[[1L]],
                         error = function(e) NULL)
        con <- cluster[[i]]$con
        if (!identical(back, token) && inherits(con, "connection"))
            try(unserialize(con), silent = TRUE)
    }
}

# How blocks that came back are reported: through progressr when it is
# installed (shown under the user's progress handlers), otherwise as the
# threads of a fit print them, every `trace_blocks` blocks.
block_progress <- function(total, trace_blocks) {
    done <- 0L
    if (requireNamespace("progressr", quietly = TRUE)) {
        step <- progressr::progressor(steps = total, on_exit = FALSE)
        return(function(blocks) {
            done <<- done + blocks
            step(amount = blocks, message = sprintf("block %d of %d grown", done, total))
        })
    }
    function(blocks) {
        before <- done
        done <<- done + blocks
        if (trace_blocks > 0L && (done %/% trace_blocks > before %/% trace_blocks || done == total))
            cat(sprintf("block %d of %d grown\n", done, total))
    }
}

# Runs the tasks on the workers, a round of one task per worker at a time;
# the packed blocks of all, in task order. However the call ends, by an
# error or an interrupt, no worker goes on computing for it: local workers
# are ended, the tasks on a cluster's nodes or under futures are
# interrupted, and a cluster's nodes have sent everything back.
run_on_workers <- function(workers, tasks, kind, inputs, trace_blocks = 0L) {
    own <- own_library()
    marks <- tempfile("thornbeck-tasks-")
    dir.create(marks)
    finished <- FALSE
    cluster <- NULL
    local_pids <- integer(0)
    key <- paste0("fit-", Sys.getpid(), "-", basename(marks))
    on.exit({
        if (!finished) {
            if (length(local_pids)) tools::pskill(local_pids, tools::SIGTERM)
            else if (interrupt_marked(marks) > 0L && workers$kind == "future") Sys.sleep(0.2)
            if (workers$kind == "cluster") drain_cluster(cluster)
        }
        if (workers$kind == "cluster") try(parallel::clusterCall(cluster, node_forget, key),
                                           silent = TRUE)
        if (workers$kind == "local" && !is.null(cluster))
            try(parallel::stopCluster(cluster), silent = TRUE)
        unlink(marks, recursive = TRUE)
    })
    for (i in seq_along(tasks)) tasks[[i]]$id <- i
    failed <- function(e) stop_arg("a worker failed while growing blocks: ",
                                   conditionMessage(e))
    if (workers$kind == "local") {
        cluster <- tryCatch(parallel::makePSOCKcluster(workers$count),
                            error = function(e) stop_arg("'workers': cannot start ",
                                workers$count, " local R processes: ", conditionMessage(e)))
        local_pids <- unlist(tryCatch(parallel::clusterCall(cluster, Sys.getpid),
                                      error = failed))
    } else if (workers$kind == "cluster") {
        cluster <- workers$cluster
    }
    if (!is.null(cluster)) {
        # The package is loaded on every node from this session's library
        # where the node has it, otherwise from the node's own libraries;
        # the data go to each node once.
        loaded <- tryCatch(parallel::clusterCall(cluster, node_load, own),
                           error = function(e) stop_arg("'workers' is not a usable cluster: ",
                                                        conditionMessage(e)))
        hosts <- vapply(loaded, `[`, "", 1L)
        versions <- vapply(loaded, `[`, "", 2L)
        if (anyNA(versions))
            stop_arg("the thornbeck package is not installed on worker(s) ",
                     paste(unique(hosts[is.na(versions)]), collapse = ", "),
                     ": install it there, into ", own, " or a library on the workers' ",
                     ".libPaths() (node(s) ", paste(which(is.na(versions)), collapse = ", "), ")")
        mine <- as.character(utils::packageVersion("thornbeck"))
        if (any(versions != mine))
            stop_arg("worker(s) ", paste(unique(hosts[versions != mine]), collapse = ", "),
                     " have thornbeck ", paste(unique(versions[versions != mine]), collapse = ", "),
                     ", this session ", mine, ": install the same version there")
        tryCatch(parallel::clusterCall(cluster, node_store, key, inputs), error = failed)
    }
    report <- block_progress(sum(vapply(tasks, function(t) t$blocks, 0L)), trace_blocks)
    n_nodes <- if (is.null(cluster)) workers$count else length(cluster)
    results <- vector("list", length(tasks))
    for (first in seq(1L, length(tasks), by = n_nodes)) {
        round <- first:min(length(tasks), first + n_nodes - 1L)
        back <- if (is.null(cluster)) {
            tryCatch(future.apply::future_lapply(
                tasks[round], worker_entry, kind = kind, inputs = inputs, own = own,
                marks = marks, key = key, future.seed = NULL), error = failed)
        } else {
            tryCatch(parallel::clusterApply(cluster[seq_along(round)], tasks[round],
                                            worker_entry, kind, NULL, own, marks, key),
                     error = failed)
        }
        # A task stopped by an interrupt (under a sequential plan, the
        # user's own) ends the fit as an interrupt here does.
        if (any(vapply(back, inherits, NA, "thornbeck_worker_stopped")))
            grow_status_error(1L)
        results[round] <- back
        report(sum(vapply(tasks[round], function(t) t$blocks, 0L)))
    }
    finished <- TRUE
    unlist(results, recursive = FALSE)
}

# Copies a result out (see grow_in_blocks()); `reuse`, when given, holds
# the kept form of the result's first `reuse$blocks` blocks.
copy_out <- function(kind, handle, inputs, keep_forest, keep_inbag, release, reuse = NULL) {
    info <- .C("thornbeck_forestInfo", handle = as.integer(handle), info = integer(info_entry_count),
               PACKAGE = "thornbeck")$info
    n_trees <- info[info_entry[["trees"]]]
    nodes <- info[info_entry[["nodes"]]]
    if (nodes < 0L) stop_arg("the forest has more nodes than one array can hold")
    buffers <- output_buffers(kind, inputs, n_trees)
    if (kind == "regression") {
        res <- do.call(.C, c(list("thornbeck_regOutputs", handle = as.integer(handle)),
                             buffers, list(NAOK = TRUE, PACKAGE = "thornbeck")))
    } else {
        res <- do.call(.C, c(list("thornbeck_classOutputs", handle = as.integer(handle)),
                             buffers, list(NAOK = TRUE, PACKAGE = "thornbeck")))
    }
    out <- c(inputs, res[names(buffers)])
    rm(res, buffers)
    if (keep_inbag) {
        out$keptInBag <- .C("thornbeck_inBag", handle = as.integer(handle),
                            keptInBag = integer(info[info_entry[["real_cases"]]] * n_trees),
                            PACKAGE = "thornbeck")$keptInBag
    }
    # Factors: every tree's level sets and the in-bag counts of its nodes
    # (the library keeps those only when some variable is a factor), both
    # compact, the trees end to end.
    if (keep_forest && any(inputs$levelCount > 1L)) {
        words <- .C("thornbeck_levelSetWords", handle = as.integer(handle),
                    levelSetWords = integer(n_trees), PACKAGE = "thornbeck")$levelSetWords
        out$levelSetWords <- words
        out$levelSets <- .C("thornbeck_levelSets", handle = as.integer(handle),
                            levelSets = integer(max(1, sum(as.double(words)))), NAOK = TRUE,
                            PACKAGE = "thornbeck")$levelSets[seq_len(sum(words))]
        out$nodeInBag <- .C("thornbeck_nodeInBag", handle = as.integer(handle),
                            nodeInBag = integer(max(1L, nodes)),
                            PACKAGE = "thornbeck")$nodeInBag[seq_len(nodes)]
    }
    # The blocks are kept beside the trees, which they need again; without
    # the trees nothing is kept.
    if (keep_forest) {
        out$kept <- if (is.null(reuse)) keep_blocks(handle) else {
            more <- keep_blocks(handle, reuse$blocks)
            list(ints = c(reuse$ints, more$ints), doubles = c(reuse$doubles, more$doubles))
        }
    }
    out$ntree <- as.integer(n_trees)
    if (keep_forest) {
        # The trees taken out of the library block by block, each block
        # freed there as it is copied and compacted, so that the library's
        # copy and the fit's are never both held whole; the fit keeps what
        # cannot be derived from them (tree_store.R).
        tree_kind <- if (kind == "regression") "regression" else "classification"
        taken <- compact_from_library(tree_kind, handle,
                                      root_cases = if (tree_kind == "regression") inputs$sampleSize
                                                   else 1)
        release()
        out$nodeCount <- taken$node_count
        out$trees <- taken$trees
        rm(taken)
    } else {
        out$nodeCount <- .Call("thornbeck_tree_array", as.integer(handle), 0L,
                               PACKAGE = "thornbeck")
        release()
    }
    out$maxNodes <- as.integer(max(1L, out$nodeCount))
    out
}

# The fit's names of the library's tree arrays.
fit_tree_names <- c(nodeState = "node_state", leftChild = "left_child",
                    rightChild = "right_child", splitVar = "split_var",
                    splitPoint = "split_point", nodeValue = "node_value",
                    nodeSumSq = "node_sum_sq", splitGain = "split_gain",
                    childPair = "child_pair", nodeClass = "node_class")

# The grow routines' inputs, by the trainers' argument names, in order.
grow_argument_order <- list(
    regression = c("x", "y", "dims", "sampleSize", "minNodeSize", "maxNodes", "nVarTry",
                   "impOptions", "levelCount", "maxLevels", "doProximity", "oobProx",
                   "biasCorr", "keepLastPermutation", "replace", "hasTest", "xTest",
                   "nTest", "yTest", "testLabelled", "condMaxSplits", "condVarMask",
                   "useCaseWeights", "caseWeights"),
    classification = c("x", "dims", "classLabel", "nClass", "levelCount", "maxLevels",
                       "sampleSize", "nSampleSize", "stratum", "options", "nVarTry",
                       "useClassWeights", "classWeight", "cutoff", "minNodeSize",
                       "maxNodes", "hasTest", "xTest", "testLabel", "nTest",
                       "testLabelled", "condMaxSplits", "condVarMask", "useCaseWeights",
                       "caseWeights"))

# A forest of more trees: the fit's blocks and then `n_trees` more, in
# blocks of the same size on the next streams of its seed. The fit's own
# blocks are not grown again: it keeps them beside its trees. Combining
# replays the trees over the training data, which the fit does not keep:
# it is rebuilt from `data` (or `x`, `y`, `test_x`), or, where these are not
# given, by evaluating the fit's call again.
grow_more <- function(fit, n_trees, data = NULL, x = NULL, y = NULL, test_x = NULL,
                      threads = NULL, workers = NULL) {
    blocks_kept(fit, "fit")
    more <- check_count(n_trees, "n_trees")
    workers <- check_workers(workers)
    threads <- if (!is.null(workers) && is.null(threads)) 1L else check_threads(threads)
    g <- fit$growth
    replay <- rebuild_replay(fit, data, x, y, test_x, parent.frame())
    differ <- replay_differences(g$settings, growth_settings(replay))
    if (length(differ))
        stop_arg("the data and settings given would grow the forest differently: ",
                 paste(differ, collapse = ", "))
    parts <- g$parts
    same <- parts$seed == g$seed
    next_block <- max(parts$first_block[same] +
                      ceiling(parts$n_trees[same] / parts$block_trees[same]))
    new_part <- forest_part(g$seed, g$block_trees, next_block, more)
    regrown(fit, replay, list(fit), new_part, threads, workers, match.call())
}

# One forest of the trees of several, grown on the same data with the same
# settings (in blocks, each on its own seed or streams). Their kept blocks
# are combined; nothing is grown.
combine_forests <- function(..., data = NULL, x = NULL, y = NULL, test_x = NULL,
                            threads = NULL, workers = NULL) {
    fits <- list(...)
    if (length(fits) < 2L) stop_arg("combine_forests() needs at least two forests")
    check_workers(workers)
    check_threads(threads)
    for (i in seq_along(fits)) blocks_kept(fits[[i]], paste0("forest ", i))
    first <- fits[[1L]]
    for (i in seq_along(fits)[-1L]) {
        f <- fits[[i]]
        if (!identical(f$type, first$type))
            stop_arg("cannot combine a ", first$type, " forest with a ", f$type,
                     " forest (forest ", i, ")")
        differ <- replay_differences(first$growth$settings, f$growth$settings)
        if (length(differ))
            stop_arg("forest ", i, " was grown differently from forest 1: ",
                     paste(differ, collapse = ", "))
    }
    prints <- lapply(fits, function(f) data_fingerprint(f$growth$kept))
    for (i in seq_along(fits)[-1L])
        if (!identical(prints[[i]], prints[[1L]]))
            stop_arg("forest ", i, " was grown on other data than forest 1 (other rows, ",
                     "test set or case weights)")
    parts <- do.call(rbind, lapply(fits, function(f) f$growth$parts))
    check_distinct_blocks(lapply(fits, function(f) f$growth$parts))
    replay <- rebuild_replay(first, data, x, y, test_x, parent.frame())
    differ <- replay_differences(first$growth$settings, growth_settings(replay))
    if (length(differ))
        stop_arg("the data given would grow the forests differently: ",
                 paste(differ, collapse = ", "))
    regrown(first, replay, fits, parts[0L, ], NULL, NULL, match.call(), all_parts = parts)
}

# The data fingerprint that a fit's first kept block carries (two ints).
data_fingerprint <- function(kept) kept$ints[16:17]

# Refuses parts that share a block (a seed's stream of the same number):
# a combination holds each stream once. `parts` is one data frame per
# forest.
check_distinct_blocks <- function(parts_of) {
    blocks <- do.call(rbind, lapply(seq_along(parts_of), function(i) {
        p <- parts_of[[i]]
        do.call(rbind, lapply(seq_len(nrow(p)), function(r) {
            n <- ceiling(p$n_trees[r] / p$block_trees[r])
            data.frame(forest = i, seed = p$seed[r],
                       block = p$first_block[r] + seq_len(n) - 1L)
        }))
    }))
    twice <- duplicated(blocks[c("seed", "block")])
    if (!any(twice)) return(invisible())
    dup <- blocks[twice, ][1L, ]
    owners <- unique(blocks$forest[blocks$seed == dup$seed & blocks$block == dup$block])
    where <- if (length(owners) > 1L)
        paste0("forests ", paste(owners, collapse = " and "), " both hold")
    else paste0("forest ", owners, " holds twice")
    stop_arg("the forests share blocks: ", where, " block ", dup$block, " of seed ",
             dup$seed, ". A combination holds each block once: grow the other forest ",
             "with another seed, or add trees with grow_more()")
}

# Refuses a fit that does not keep its blocks, or whose growth record is
# damaged (validate_fit.R).
blocks_kept <- function(fit, what) {
    validate_fit(fit, what, c("model", "growth"))
}

rebuilding <- new.env(parent = emptyenv())
rebuilding$active <- FALSE

# The grow routine's inputs (and what collecting needs) of `fit`, from its
# data: grow_forest() run again on the fit's call, with the data given here
# in place of the call's, stopped before anything is grown. Arguments not
# given are taken from the call, evaluated in `env` as update() would.
rebuild_replay <- function(fit, data, x, y, test_x, env) {
    g <- fit$growth
    call <- if (!is.null(g$call)) g$call else fit$call
    if (!is.call(call))
        stop_arg("the forest does not record the call that grew it: it cannot be grown further")
    if (identical(fit$na_action$action, "impute"))
        stop_arg("the forest was grown with na_action = \"impute\": its imputed ",
                 "predictors cannot be rebuilt from the data, so it cannot be grown ",
                 "further or combined")
    formula_fit <- !is.null(fit$terms)
    if (formula_fit) {
        if (!is.null(x) || !is.null(y))
            stop_arg("the forest was grown from a formula: give its data as 'data', ",
                     "not 'x' or 'y'")
        if (!is.null(data)) call$data <- data
    } else {
        if (!is.null(data))
            stop_arg("the forest was grown from 'x' (and 'y'), not from a formula: ",
                     "give them as 'x' and 'y'")
        if (!is.null(x)) call <- set_call_argument(call, "x", x)
        if (!is.null(y)) call <- set_call_argument(call, "y", y)
    }
    if (!is.null(test_x)) call$test_x <- test_x
    # The same forest settings; nothing that is drawn, printed or started.
    call$seed <- g$seed
    call$block_trees <- g$block_trees
    call$n_trees <- sum(g$parts$n_trees)
    call$threads <- NULL
    call$workers <- NULL
    call$trace_every <- NULL
    call[[1L]] <- quote(thornbeck::grow_forest)
    rebuilding$active <- TRUE
    on.exit(rebuilding$active <- FALSE)
    out <- tryCatch(suppressMessages(eval(call, env)), error = function(e)
        stop_arg("the forest's data cannot be rebuilt from its call (",
                 conditionMessage(e), "): give them as ",
                 if (formula_fit) "'data'" else "'x' and 'y'",
                 " (and 'test_x' if it had a test set)"))
    if (!is.list(out) || is.null(out$replay))
        stop_arg("the forest's data cannot be rebuilt from its call")
    out$replay
}

# The call with argument `name` set to `value`: by name, or the first
# argument for `x` when the call left it unnamed (as grow_forest() records it).
set_call_argument <- function(call, name, value) {
    given <- names(call)
    if (is.null(given)) given <- rep("", length(call))
    if (name != "x" || name %in% given || length(call) < 2L || given[2L] != "") {
        call[[name]] <- value
    } else {
        call[[2L]] <- value
    }
    call
}

# What differs between two fits' growth settings, named as grow_forest()
# names it.
replay_differences <- function(a, b) {
    named <- c(dims = "the data's size", sampleSize = "'sample_size'",
               minNodeSize = "'min_node_size'", maxNodes = "'max_nodes'",
               nVarTry = "'n_try'", impOptions = "'importance' or 'perm_repeats'",
               levelCount = "the variables' levels", nClass = "the classes",
               doProximity = "'proximity'", oobProx = "'proximity'",
               biasCorr = "'bias_correction'", keepLastPermutation = "'keep_last_permutation'",
               replace = "'replace'", hasTest = "the test set",
               nTest = "the test set", testLabelled = "the test set",
               condMaxSplits = "'cond_max_splits'",
               condVarMask = "'condition_on'", stratum = "'strata'",
               options = "the options", useClassWeights = "'class_weights'",
               classWeight = "'class_weights'", cutoff = "'cutoff'",
               nSampleSize = "'sample_size'", maxLevels = "the variables' levels")
    if (!identical(a$kind, b$kind)) return("the kind of forest")
    out <- character(0)
    for (name in union(names(a$inputs), names(b$inputs)))
        if (!identical(a$inputs[[name]], b$inputs[[name]]))
            out <- c(out, if (is.na(named[name])) name else named[[name]])
    if (!identical(a$layout, b$layout)) out <- c(out, "the variables")
    if (!identical(a$keep_forest, b$keep_forest)) out <- c(out, "'keep_forest'")
    if (!identical(a$keep_inbag, b$keep_inbag)) out <- c(out, "'keep_inbag'")
    if (!identical(recorded_factor_splits(a), recorded_factor_splits(b)))
        out <- c(out, "'factor_splits'")
    unique(out)
}

# The forest of the kept blocks of `sources` and then `parts`, with
# everything else of `template`.
regrown <- function(template, replay, sources, parts, threads, workers, call,
                    all_parts = rbind(do.call(rbind, lapply(sources, function(f)
                        f$growth$parts)), parts)) {
    check_distinct_blocks(list(all_parts))
    inputs <- replay$inputs
    check_proximity_memory(if (replay$kind == "regression") inputs$dims[1L] else inputs$dims[2L],
                           if (inputs$hasTest == 1L) inputs$nTest else 0L,
                           isTRUE(replay$opts$proximity), isTRUE(replay$opts$oob_proximity))
    fit <- blocks_fit(replay, parts, threads, 0L, workers, sources = sources,
                      tie_seed = all_parts$seed[1L])
    # Kept blocks hold no last permutation: without new trees the last tree
    # is the last source's, and so is its permutation.
    if (!nrow(parts) && !is.null(fit$last_permutation))
        fit$last_permutation <- sources[[length(sources)]]$last_permutation
    fit$growth$seed <- all_parts$seed[1L]
    fit$growth$block_trees <- all_parts$block_trees[1L]
    fit$growth$parts <- all_parts
    g <- template$growth
    fit$growth$call <- if (!is.null(g$call)) g$call else template$call
    for (name in c("layout", "row_names", "na_action", "options", "terms", "formula"))
        fit[[name]] <- template[[name]]
    fit$options$n_trees <- sum(all_parts$n_trees)
    fit$call <- call
    class(fit) <- "thornbeck_forest"
    fit
}
