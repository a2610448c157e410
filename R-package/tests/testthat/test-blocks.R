# Forests grown in blocks on threads: the same forest for any thread count,
# each block the trainer's run on its own L'Ecuyer-CMRG stream of the seed,
# and single_stream = TRUE the trainer's run on R's own stream.

# The trainer on stream `block` of `seed` (0, 1, ...), as R's parallel
# package makes the streams.
trainer_on_stream <- function(seed, block, ...) {
    old_kind <- RNGkind()
    old_seed <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
    on.exit({
        RNGkind(old_kind[1L], old_kind[2L], old_kind[3L])
        if (!is.null(old_seed)) assign(".Random.seed", old_seed, globalenv())
    })
    set.seed(seed, kind = "L'Ecuyer-CMRG")
    for (b in seq_len(block))
        assign(".Random.seed", parallel::nextRNGStream(get(".Random.seed", globalenv())),
               globalenv())
    grow_forest(..., single_stream = TRUE)
}

# Every tree as a table (split variables and points of split nodes only).
tree_tables <- function(fit) lapply(seq_len(fit$forest$n_trees), forest_tree, forest = fit)

test_that("a forest is the same for 1, 2 and 3 threads", {
    r <- untied_regression(n = 80)
    reg <- lapply(1:3, function(t)
        grow_forest(r$x, r$y, n_trees = 23, seed = 11, threads = t, block_trees = 4,
                    importance = TRUE, local_importance = TRUE, proximity = TRUE,
                    keep_inbag = TRUE, test_x = r$x[1:10, ], test_y = r$y[1:10]))
    d <- untied_classification(n = 90)
    cls <- lapply(1:3, function(t)
        grow_forest(d$x, d$y, n_trees = 17, seed = 12, threads = t, block_trees = 3,
                    importance = TRUE, proximity = "oob", keep_inbag = TRUE,
                    test_x = d$x[1:20, ], test_y = d$y[1:20]))
    for (fits in list(reg, cls)) {
        keep <- setdiff(names(fits[[1]]), "call")
        expect_identical(fits[[2]][keep], fits[[1]][keep])
        expect_identical(fits[[3]][keep], fits[[1]][keep])
    }
    expect_equal(reg[[1]]$options$n_trees, 23L)
    expect_equal(length(reg[[1]]$forest$node_count), 23L)
})

test_that("each block is the trainer's run on its own stream of the seed", {
    r <- untied_regression(n = 60)
    fit <- grow_forest(r$x, r$y, n_trees = 7, seed = 5, block_trees = 4, threads = 2)
    first <- trainer_on_stream(5, 0, r$x, r$y, n_trees = 4)
    second <- trainer_on_stream(5, 1, r$x, r$y, n_trees = 3)
    for (k in 1:4) expect_identical(forest_tree(fit, k), forest_tree(first, k))
    for (k in 1:3) expect_identical(forest_tree(fit, 4 + k), forest_tree(second, k))
    # One block: the trainer's trees, votes and gain. Its permutation
    # importance draws from a stream of its own, so the reference runs
    # without it. The forest is the combination of its block, so vote ties
    # are drawn from the tie stream: classes agree wherever the vote rule
    # needs no draw, and the last error row is that of the forest's classes.
    d <- untied_classification(n = 60)
    one <- grow_forest(d$x, d$y, n_trees = 6, seed = 8, block_trees = 6, importance = TRUE)
    ref <- trainer_on_stream(8, 0, d$x, d$y, n_trees = 6)
    expect_identical(tree_tables(one), tree_tables(ref))
    expect_identical(one$forest$node_class, ref$forest$node_class)
    expect_identical(one$oob$votes, ref$oob$votes)
    expect_identical(one$oob$oob_count, ref$oob$oob_count)
    votes <- ref$oob$votes
    untied <- rowSums(votes) > 0 & apply(votes, 1L, function(v) sum(v == max(v)) == 1L)
    expect_gt(sum(untied), 0)
    expect_identical(one$oob$predicted[untied], ref$oob$predicted[untied])
    counted <- rowSums(votes) > 0
    expect_equal(unname(one$error[6, "OOB"]), mean(one$oob$predicted[counted] != d$y[counted]))
    expect_identical(one$importance$gain, ref$importance$gain)
    expect_identical(one$class_weights, ref$class_weights)
    w <- grow_forest(d$x, d$y, n_trees = 4, seed = 8, block_trees = 4,
                     class_weights = c(low = 1, mid = 3, high = 2))
    wref <- trainer_on_stream(8, 0, d$x, d$y, n_trees = 4,
                              class_weights = c(low = 1, mid = 3, high = 2))
    expect_identical(w$class_weights, wref$class_weights)
    expect_identical(tree_tables(w), tree_tables(wref))
})

test_that("combined out-of-bag results agree with the trees and their samples", {
    r <- untied_regression(n = 70)
    fit <- grow_forest(r$x, r$y, n_trees = 30, seed = 3, block_trees = 7, keep_inbag = TRUE)
    trees <- predict_trees(fit, r$x)
    inbag <- forest_inbag(fit)
    oob <- vapply(seq_len(nrow(r$x)), function(i) {
        out <- inbag[i, ] == 0L
        if (any(out)) mean(trees[i, out]) else NA_real_
    }, numeric(1))
    expect_equal(unname(forest_oob(fit)), oob, tolerance = 1e-12)
    seen <- !is.na(oob)
    expect_equal(forest_error(fit)$mse[30], mean((r$y[seen] - oob[seen])^2), tolerance = 1e-12)
})

test_that("the seed comes from R's stream unless given", {
    r <- untied_regression(n = 40)
    set.seed(9); a <- grow_forest(r$x, r$y, n_trees = 10)
    set.seed(9); b <- grow_forest(r$x, r$y, n_trees = 10)
    expect_identical(a$forest, b$forest)
    expect_identical(a$growth$seed, b$growth$seed)
    given <- grow_forest(r$x, r$y, n_trees = 10, seed = a$growth$seed)
    expect_identical(given$forest, a$forest)
    expect_false(identical(grow_forest(r$x, r$y, n_trees = 10, seed = 1)$forest, a$forest))
    # The single-stream fit is today's: one trainer call on R's stream.
    set.seed(9); s <- grow_forest(r$x, r$y, n_trees = 10, single_stream = TRUE)
    expect_identical(s$growth, list(single_stream = TRUE))
    set.seed(9); t <- grow_forest(r$x, r$y, n_trees = 10, single_stream = TRUE)
    expect_identical(s$forest, t$forest)
})

test_that("a fit in blocks prints progress and can be stopped", {
    r <- untied_regression(n = 40)
    expect_output(grow_forest(r$x, r$y, n_trees = 8, seed = 2, block_trees = 2,
                              trace_every = 2), ".")
    set.seed(1)
    n <- 3000
    x <- data.frame(a = runif(n), b = runif(n), c = runif(n))
    y <- factor(ifelse(x$a + 0.3 * rnorm(n) > 0.5, "yes", "no"))
    for (resp in list(y, x$a + rnorm(n))) {
        expect_error({
            setTimeLimit(elapsed = 0.5, transient = TRUE)
            on.exit(setTimeLimit(elapsed = Inf), add = TRUE)
            grow_forest(x, resp, n_trees = 1000000, block_trees = 10, threads = 2,
                        keep_forest = FALSE)
        }, "interrupted \\(by the user or a time limit\\)", class = "interrupt")
        setTimeLimit(elapsed = Inf)
    }
    expect_length(grow_forest(r$x, r$y, n_trees = 4, seed = 2)$mse, 4L)
})

test_that("grow_more() adds blocks on the next streams; combine_forests() joins forests", {
    r <- untied_regression(n = 60)
    # 10 trees in blocks of 4 end in a short block: the next trees start a new one.
    base <- grow_forest(r$x, r$y, n_trees = 10, seed = 4, block_trees = 4, keep_inbag = TRUE,
                        importance = TRUE)
    more <- grow_more(base, 6)
    expect_equal(more$options$n_trees, 16L)
    expect_identical(tree_tables(more)[1:10], tree_tables(base))
    # Trees 11 to 16 are blocks 3 and 4 of seed 4, as the trainer grows them.
    # (A block's importance draws from a stream of its own, so the trees are
    # those the trainer grows without importance.)
    b3 <- trainer_on_stream(4, 3, r$x, r$y, n_trees = 4)
    b4 <- trainer_on_stream(4, 4, r$x, r$y, n_trees = 2)
    expect_identical(tree_tables(more)[11:16], c(tree_tables(b3), tree_tables(b4)))
    # Out-of-bag results of the whole agree with its trees and samples.
    trees <- predict_trees(more, r$x)
    inbag <- forest_inbag(more)
    oob <- vapply(seq_len(60), function(i) {
        out <- inbag[i, ] == 0L
        if (any(out)) mean(trees[i, out]) else NA_real_
    }, numeric(1))
    expect_equal(unname(forest_oob(more)), oob, tolerance = 1e-12)
    # Two forests on other seeds combine into one of all their trees.
    other <- grow_forest(r$x, r$y, n_trees = 5, seed = 99, block_trees = 4, keep_inbag = TRUE,
                         importance = TRUE)
    both <- combine_forests(base, other)
    expect_equal(both$options$n_trees, 15L)
    expect_identical(tree_tables(both), c(tree_tables(base), tree_tables(other)))
    expect_identical(forest_inbag(both), cbind(forest_inbag(base), forest_inbag(other)))
    expect_equal(unname(predict(both, r$x)),
                 (10 * unname(predict(base, r$x)) + 5 * unname(predict(other, r$x))) / 15,
                 tolerance = 1e-12)
    # Forests of other data or settings are refused, naming the difference.
    d <- untied_classification(n = 60)
    cls <- grow_forest(d$x, d$y, n_trees = 4, seed = 1)
    expect_error(combine_forests(base, cls), "cannot combine a regression forest with a classification forest")
    expect_error(combine_forests(base, grow_forest(r$x, r$y, n_trees = 4, seed = 1, n_try = 3)),
                 "forest 2 was grown differently from forest 1: 'n_try'")
    expect_error(combine_forests(base, grow_forest(r$x, rev(r$y), n_trees = 4, seed = 1,
                                                   block_trees = 4, keep_inbag = TRUE,
                                                   importance = TRUE)),
                 "forest 2 was grown on other data than forest 1")
    expect_error(combine_forests(base, grow_forest(r$x, r$y, n_trees = 4, single_stream = TRUE)),
                 "forest 2 was not grown in blocks")
    expect_error(combine_forests(base), "at least two forests")
    expect_error(combine_forests(base, base), "the forests share blocks")
    expect_error(combine_forests(base, grow_forest(r$x, r$y, n_trees = 6, seed = 4, block_trees = 3,
                                                   keep_inbag = TRUE, importance = TRUE)),
                 "the forests share blocks")
    expect_error(grow_more(base, 0), "'n_trees' must lie between 1")
    expect_error(grow_more(cls$forest, 3), "not a thornbeck forest")
})

test_that("workers grow the same forest: local processes, a cluster, futures", {
    d <- untied_classification(n = 80)
    ref <- grow_forest(d$x, d$y, n_trees = 12, seed = 21, block_trees = 2, importance = TRUE,
                       keep_inbag = TRUE, threads = 1)
    keep <- setdiff(names(ref), "call")
    local <- grow_forest(d$x, d$y, n_trees = 12, seed = 21, block_trees = 2, importance = TRUE,
                         keep_inbag = TRUE, workers = 2)
    expect_identical(local[keep], ref[keep])
    cluster <- parallel::makePSOCKcluster(2)
    on.exit(parallel::stopCluster(cluster), add = TRUE)
    parallel::clusterCall(cluster, function(paths) .libPaths(paths), .libPaths())
    r <- untied_regression(n = 70)
    rref <- grow_forest(r$x, r$y, n_trees = 9, seed = 22, block_trees = 2, proximity = TRUE,
                        threads = 2)
    on_cluster <- grow_forest(r$x, r$y, n_trees = 9, seed = 22, block_trees = 2,
                              proximity = TRUE, workers = cluster)
    expect_identical(on_cluster[keep], rref[keep])
    more <- grow_more(rref, 5, workers = cluster)
    expect_identical(more[keep], grow_more(rref, 5)[keep])
    skip_if_not_installed("future.apply")
    old_plan <- future::plan("sequential")
    on.exit(future::plan(old_plan), add = TRUE)
    futures <- grow_forest(r$x, r$y, n_trees = 9, seed = 22, block_trees = 2,
                           proximity = TRUE, workers = "future")
    expect_identical(futures[keep], rref[keep])
})

test_that("local workers load the package from the library this session loaded it from", {
    d <- untied_regression(n = 40)
    ref <- grow_forest(d$x, d$y, n_trees = 4, seed = 5, block_trees = 2, threads = 1)
    # As after library(thornbeck, lib.loc = ...): the package's library is
    # neither on .libPaths() nor in the environment the workers start with.
    own <- normalizePath(dirname(getNamespaceInfo(asNamespace("thornbeck"), "path")))
    old_paths <- .libPaths()
    old_env <- Sys.getenv(c("R_LIBS", "R_LIBS_USER"), unset = NA)
    on.exit({
        .libPaths(old_paths)
        for (name in names(old_env)) {
            if (is.na(old_env[[name]])) Sys.unsetenv(name)
            else do.call(Sys.setenv, as.list(old_env[name]))
        }
    }, add = TRUE)
    .libPaths(setdiff(normalizePath(old_paths), own))
    Sys.unsetenv(c("R_LIBS", "R_LIBS_USER"))
    keep <- setdiff(names(ref), "call")
    local <- grow_forest(d$x, d$y, n_trees = 4, seed = 5, block_trees = 2, workers = 2)
    expect_identical(local[keep], ref[keep])
})

test_that("bad growth settings are refused, naming the argument", {
    r <- untied_regression(n = 30)
    stopped <- parallel::makePSOCKcluster(1)
    parallel::stopCluster(stopped)
    cases <- list(
        list(quote(grow_forest(r$x, r$y, workers = 0)), "'workers' must lie between 1 and 1024"),
        list(quote(grow_forest(r$x, r$y, workers = -2)), "'workers' must lie between 1 and 1024"),
        list(quote(grow_forest(r$x, r$y, workers = "many")), "'workers' must be a number of local processes"),
        list(quote(grow_forest(r$x, r$y, workers = stopped)), "'workers' is not a usable cluster"),
        list(quote(grow_forest(r$x, r$y, workers = 2, single_stream = TRUE)), "'workers' does not apply"),
        list(quote(grow_forest(r$x, r$y, seed = "a")), "'seed' must be a single whole number"),
        list(quote(grow_forest(r$x, r$y, seed = 1.5)), "'seed' must be a single whole number"),
        list(quote(grow_forest(r$x, r$y, seed = 3, single_stream = TRUE)), "'seed' does not apply"),
        list(quote(grow_forest(r$x, r$y, block_trees = 0)), "'block_trees' must lie between 1"),
        list(quote(grow_forest(r$x, r$y, block_trees = 2, single_stream = TRUE)), "'block_trees' does not apply"),
        list(quote(grow_forest(r$x, r$y, single_stream = NA)), "'single_stream' must be TRUE or FALSE"),
        list(quote(grow_forest(r$x, r$y, threads = 2000)), "'threads' must lie between 1 and 1024"))
    for (case in cases)
        expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]])[1])
})

test_that("proximities are grown in blocks like any fit, and never beyond memory", {
    r <- untied_regression(n = 40)
    fit <- grow_forest(r$x, r$y, n_trees = 30, seed = 1, proximity = TRUE)
    expect_identical(fit$growth$block_trees, 1L)
    expect_identical(grow_forest(r$x, r$y, n_trees = 30, seed = 1)$growth$block_trees, 1L)
    skip_if(!file.exists("/proc/meminfo"))
    big <- data.frame(a = seq_len(46000) / 46000, b = rev(seq_len(46000)))
    for (single in c(FALSE, TRUE))
        expect_error(grow_forest(big, big$a, n_trees = 10, single_stream = single,
                                 proximity = TRUE),
                     "the proximities of 46000 cases would need about .* GB")
})

# A fit keeps its blocks beside its trees, not its data: growing more trees
# grows only the new blocks, and the result is the forest grown whole.
test_that("grow_more() equals the forest grown whole, from kept blocks and the data given", {
    r <- untied_regression(n = 80)
    d <- untied_classification(n = 90)
    rx <- r$x
    ry <- r$y
    cx <- d$x
    cy <- d$y
    whole <- function(f) f[setdiff(names(f), c("call", "growth"))]
    step <- c(regression = 3, classification = 2, unsupervised = 2)
    cases <- list(
        regression = function(n) grow_forest(rx, ry, n_trees = n, seed = 7, block_trees = 3,
                                             importance = TRUE, test_x = rx[1:20, ],
                                             test_y = ry[1:20], bias_correction = TRUE,
                                             keep_last_permutation = TRUE, proximity = "oob"),
        classification = function(n) grow_forest(cx, cy, n_trees = n, seed = 8, block_trees = 2,
                                                 importance = TRUE, local_importance = TRUE,
                                                 test_x = cx[1:25, ], test_y = cy[1:25],
                                                 keep_inbag = TRUE),
        unsupervised = function(n) grow_forest(cx, n_trees = n, seed = 9, block_trees = 2,
                                               proximity = TRUE))
    for (kind in names(cases)) {
        grow <- cases[[kind]]
        base <- grow(12)
        # The fit holds no copy of the predictors.
        expect_null(base$growth$replay)
        held <- unlist(base$growth)
        expect_false(any(vapply(rx, function(col) all(col %in% held), logical(1L))), info = kind)
        expect_false(any(vapply(cx[1:3], function(col) all(col %in% held), logical(1L))), info = kind)
        more <- grow_more(base, 2 * step[[kind]])
        at_once <- grow(12 + 2 * step[[kind]])
        expect_identical(whole(more), whole(at_once), info = kind)
        # It keeps the blocks as the forest grown at once keeps them.
        expect_identical(more$growth$kept, at_once$growth$kept, info = kind)
        # A saved and reloaded fit grows on in the same way, also in two steps.
        file <- tempfile(fileext = ".rds")
        saveRDS(base, file)
        again <- grow_more(grow_more(readRDS(file), step[[kind]]), step[[kind]])
        unlink(file)
        expect_identical(whole(again), whole(more), info = kind)
    }
    # Combined without new trees, the last permutation is the last forest's.
    lp <- function(seed) grow_forest(rx, ry, n_trees = 4, seed = seed, block_trees = 2,
                                     importance = TRUE, keep_last_permutation = TRUE)
    expect_identical(combine_forests(lp(1), lp(2))$last_permutation, lp(2)$last_permutation)
    expect_false(identical(lp(1)$last_permutation, lp(2)$last_permutation))
    # The data may be given rather than found through the fit's call.
    flowers <- iris
    fit <- grow_forest(Species ~ ., data = flowers, n_trees = 6, seed = 3, block_trees = 2)
    same_flowers <- flowers
    rm(flowers)
    expect_error(grow_more(fit, 2), "cannot be rebuilt from its call .*give them as 'data'")
    expect_identical(whole(grow_more(fit, 2, data = same_flowers)),
                     whole(grow_forest(Species ~ ., data = same_flowers, n_trees = 8, seed = 3,
                                       block_trees = 2)))
    expect_error(grow_more(fit, 2, x = same_flowers), "grown from a formula: give its data as 'data'")
    m <- grow_forest(rx, ry, n_trees = 6, seed = 3, block_trees = 2)
    copy_x <- rx
    copy_y <- ry
    rm(rx, ry)
    expect_identical(whole(grow_more(m, 3, x = copy_x, y = copy_y)),
                     whole(grow_forest(copy_x, copy_y, n_trees = 9, seed = 3, block_trees = 2)))
    expect_error(grow_more(m, 3), "cannot be rebuilt from its call .*give them as 'x' and 'y'")
})

test_that("grow_more() and combine_forests() refuse other data, shared blocks and fits without blocks", {
    r <- untied_regression(n = 60)
    x <- r$x
    y <- r$y
    base <- grow_forest(x, y, n_trees = 6, seed = 4, block_trees = 2)
    changed <- x
    changed$a[5] <- changed$a[5] + 1e-9
    expect_error(grow_more(base, 2, x = changed, y = y), "not those the forest was grown on")
    expect_error(grow_more(base, 2, x = x[-1, ], y = y[-1]),
                 "would grow the forest differently: the data's size")
    expect_error(grow_more(base, 2, data = data.frame(x, y = y)), "give them as 'x' and 'y'")
    expect_error(combine_forests(base, base, x = changed, y = y), "share blocks")
    other <- grow_forest(x, y, n_trees = 4, seed = 5, block_trees = 2)
    expect_error(combine_forests(base, other, x = changed, y = y),
                 "not those the forest was grown on")
    # Each stream once: the same fit twice, or the same seed with more trees.
    expect_error(combine_forests(base, base),
                 "forests 1 and 2 both hold block 0 of seed 4")
    expect_error(combine_forests(base, grow_forest(x, y, n_trees = 10, seed = 4, block_trees = 2)),
                 "share blocks")
    # Other block sizes on the same seed still share its streams.
    expect_error(combine_forests(base, grow_forest(x, y, n_trees = 3, seed = 4, block_trees = 3)),
                 "share blocks")
    expect_equal(combine_forests(other, grow_more(base, 2))$options$n_trees, 12L)
    expect_error(combine_forests(grow_more(base, 2), base), "share blocks")
    # Fits whose trees or blocks are gone or damaged.
    bare <- grow_forest(x, y, n_trees = 4, seed = 6, block_trees = 2, keep_forest = FALSE)
    expect_error(grow_more(bare, 2), "keep_forest = FALSE: its trees were not kept")
    damaged <- base
    damaged$forest$split_point[1] <- damaged$forest$split_point[1] + 0.5
    expect_error(grow_more(damaged, 2), "damaged \\(they no longer match\\)")
    # Blocks hold no proximity counts: growing on takes them from the trees,
    # never from the fit's proximities, which may be changed freely.
    near <- grow_forest(x, y, n_trees = 4, seed = 8, block_trees = 2, proximity = "oob")
    near$proximity[1, 2] <- near$proximity[1, 2] + 0.01
    expect_identical(grow_more(near, 2)$proximity,
                     grow_forest(x, y, n_trees = 6, seed = 8, block_trees = 2, proximity = "oob")$proximity)
    damaged <- base
    damaged$growth$kept$ints <- damaged$growth$kept$ints[-20]
    expect_error(grow_more(damaged, 2), "damaged")
    damaged <- base
    damaged$forest$split_var <- NULL
    expect_error(combine_forests(damaged, other), "damaged")
})

test_that("a forest of one block is the same grown here or by workers", {
    # One block of every tree; with workers the block is grown in another
    # process, sent back and combined. Both are the combination of that
    # block, vote ties, error rows and proximities alike.
    keep <- c("error", "oob", "confusion", "proximity", "importance")
    for (threads in c(1, 2)) {
        here <- grow_forest(Species ~ ., iris, n_trees = 40, proximity = TRUE, seed = 42, threads = threads,
                            block_trees = 40)
        away <- grow_forest(Species ~ ., iris, n_trees = 40, proximity = TRUE, seed = 42, workers = 2,
                            block_trees = 40)
        expect_identical(here$growth$block_trees, 40L)
        for (name in intersect(keep, names(here)))
            expect_identical(here[[name]], away[[name]], label = paste0("$", name, ", threads = ", threads))
    }
    x <- iris[, 1:4]
    here <- grow_forest(x, n_trees = 30, proximity = TRUE, seed = 7, threads = 1, block_trees = 30)
    away <- grow_forest(x, n_trees = 30, proximity = TRUE, seed = 7, workers = 2, block_trees = 30)
    expect_identical(here$error, away$error)
    expect_identical(here$proximity, away$proximity)
})

test_that("asking for importance changes no tree of a forest grown in blocks", {
    r <- untied_regression(n = 60)
    plain <- grow_forest(r$x, r$y, n_trees = 9, seed = 3, block_trees = 4)
    asked <- grow_forest(r$x, r$y, n_trees = 9, seed = 3, block_trees = 4, importance = TRUE)
    expect_identical(tree_tables(asked), tree_tables(plain))
    expect_identical(asked$oob, plain$oob)
    expect_identical(asked$error, plain$error)
    d <- untied_classification(n = 60)
    plain <- grow_forest(d$x, d$y, n_trees = 9, seed = 3, block_trees = 4)
    asked <- grow_forest(d$x, d$y, n_trees = 9, seed = 3, block_trees = 4, importance = TRUE)
    expect_identical(tree_tables(asked), tree_tables(plain))
    expect_identical(asked$oob, plain$oob)
    expect_identical(asked$error, plain$error)
})

test_that("combine_forests() refuses forests grown with another factor_splits", {
    set.seed(5)
    n <- 120
    x <- data.frame(f = factor(sample(sprintf("L%02d", 1:40), n, replace = TRUE)), a = runif(n))
    y <- as.numeric(x$f) %% 7 + x$a + rnorm(n)
    exact <- grow_forest(x, y, n_trees = 4, seed = 1, block_trees = 2)
    order <- grow_forest(x, y, n_trees = 4, seed = 2, block_trees = 2, factor_splits = "order")
    order3 <- grow_forest(x, y, n_trees = 4, seed = 3, block_trees = 2, factor_splits = "order")
    expect_error(combine_forests(exact, order),
                 "forest 2 was grown differently from forest 1: 'factor_splits'")
    expect_error(combine_forests(order, exact),
                 "forest 2 was grown differently from forest 1: 'factor_splits'")
    # A record that names no choice reads as "exact" (fits made before it was
    # recorded); the library, which records the choice with each block,
    # still refuses to mix the blocks.
    unnamed <- order
    unnamed$growth$settings$factor_splits <- NULL
    expect_error(combine_forests(exact, unnamed),
                 "cannot be combined: they were grown with different settings")
    # One choice throughout combines, and grow_more() grows with the fit's.
    expect_identical(tree_tables(combine_forests(order, order3)),
                     c(tree_tables(order), tree_tables(order3)))
    expect_identical(tree_tables(grow_more(order, 2))[1:4], tree_tables(order))
})
