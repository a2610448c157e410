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
    expect_equal(ncol(reg[[1]]$forest$node_state), 23L)
})

test_that("each block is the trainer's run on its own stream of the seed", {
    r <- untied_regression(n = 60)
    fit <- grow_forest(r$x, r$y, n_trees = 7, seed = 5, block_trees = 4, threads = 2)
    first <- trainer_on_stream(5, 0, r$x, r$y, n_trees = 4)
    second <- trainer_on_stream(5, 1, r$x, r$y, n_trees = 3)
    for (k in 1:4) expect_identical(forest_tree(fit, k), forest_tree(first, k))
    for (k in 1:3) expect_identical(forest_tree(fit, 4 + k), forest_tree(second, k))
    # One block: every output is the trainer's.
    d <- untied_classification(n = 60)
    one <- grow_forest(d$x, d$y, n_trees = 6, seed = 8, block_trees = 6, importance = TRUE)
    ref <- trainer_on_stream(8, 0, d$x, d$y, n_trees = 6, importance = TRUE)
    expect_identical(tree_tables(one), tree_tables(ref))
    expect_identical(one$forest$node_class, ref$forest$node_class)
    expect_identical(one$error, ref$error)
    expect_identical(one$oob, ref$oob)
    expect_identical(one$importance, ref$importance)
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
    # (Importance draws from the stream too, so the references compute it.)
    b3 <- trainer_on_stream(4, 3, r$x, r$y, n_trees = 4, importance = TRUE)
    b4 <- trainer_on_stream(4, 4, r$x, r$y, n_trees = 2, importance = TRUE)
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
    expect_error(combine_forests(base, grow_forest(r$x, rev(r$y), n_trees = 4, seed = 1)),
                 "forest 2 was grown differently from forest 1: the response")
    expect_error(combine_forests(base, grow_forest(r$x, r$y, n_trees = 4, single_stream = TRUE)),
                 "forest 2 was not grown in blocks")
    expect_error(combine_forests(base), "at least two forests")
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

test_that("proximities are grown in one block unless asked, and never beyond memory", {
    r <- untied_regression(n = 40)
    fit <- grow_forest(r$x, r$y, n_trees = 30, seed = 1, proximity = TRUE)
    expect_identical(fit$growth$block_trees, 30L)
    expect_identical(grow_forest(r$x, r$y, n_trees = 30, seed = 1)$growth$block_trees, 1L)
    skip_if(!file.exists("/proc/meminfo"))
    big <- data.frame(a = seq_len(46000) / 46000, b = rev(seq_len(46000)))
    expect_error(grow_forest(big, big$a, n_trees = 1000, block_trees = 1, proximity = TRUE),
                 "the proximities of 1000 blocks would need about .* GB")
})
