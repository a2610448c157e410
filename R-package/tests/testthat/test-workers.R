# Fits on worker processes: finding the package on a cluster the user
# made, and progress as blocks come back.

test_that("a cluster the user made loads the package from this session's library", {
    d <- untied_regression(n = 40)
    ref <- grow_forest(d$x, d$y, n_trees = 6, seed = 5, block_trees = 2, threads = 1)
    # As after library(thornbeck, lib.loc = ...): the nodes' libraries do
    # not hold the package's library.
    own <- normalizePath(dirname(getNamespaceInfo(asNamespace("thornbeck"), "path")))
    old_env <- Sys.getenv(c("R_LIBS", "R_LIBS_USER"), unset = NA)
    on.exit(for (name in names(old_env)) {
        if (is.na(old_env[[name]])) Sys.unsetenv(name)
        else do.call(Sys.setenv, as.list(old_env[name]))
    }, add = TRUE)
    Sys.unsetenv(c("R_LIBS", "R_LIBS_USER"))
    cluster <- parallel::makePSOCKcluster(2)
    on.exit(parallel::stopCluster(cluster), add = TRUE)
    # Made in the global environment: a function made here would carry this
    # frame, and reading it would load the package on the node.
    drop_own <- function(own) {
        .libPaths(setdiff(normalizePath(.libPaths()), own))
        c(.libPaths(), isNamespaceLoaded("thornbeck"))
    }
    environment(drop_own) <- globalenv()
    node_paths <- parallel::clusterCall(cluster, drop_own, own)
    expect_false(any(c(own, "TRUE") %in% unlist(node_paths)))
    keep <- setdiff(names(ref), "call")
    fit <- grow_forest(d$x, d$y, n_trees = 6, seed = 5, block_trees = 2, workers = cluster)
    expect_identical(fit[keep], ref[keep])
    # The cluster still answers its own calls afterwards.
    expect_identical(unlist(parallel::clusterCall(cluster, function() 7L)), c(7L, 7L))
})

test_that("a node without the package is named, with what to install where", {
    d <- untied_regression(n = 30)
    cluster <- parallel::makePSOCKcluster(1)
    on.exit(parallel::stopCluster(cluster), add = TRUE)
    # A node whose libraries lack the package, and on which this session's
    # library does not exist (as on another machine): here, a session whose
    # library is a folder the node does not have.
    empty <- tempfile("nolib-")
    dir.create(empty)
    only_empty <- function(empty) .libPaths(empty, include.site = FALSE)
    environment(only_empty) <- globalenv()
    parallel::clusterCall(cluster, only_empty, empty)
    ns <- asNamespace("thornbeck")
    original <- get("own_library", ns)
    swap <- function(f) {
        unlockBinding("own_library", ns)
        assign("own_library", f, envir = ns)
        lockBinding("own_library", ns)
    }
    swap(function() "/nonexistent/thornbeck-library")
    on.exit(swap(original), add = TRUE)
    expect_error(grow_forest(d$x, d$y, n_trees = 2, seed = 1, workers = cluster),
                 paste0("the thornbeck package is not installed on worker\\(s\\) .*: install it ",
                        "there, into /nonexistent/thornbeck-library or a library"))
})

test_that("blocks grown on workers are reported as they come back", {
    d <- untied_regression(n = 40)
    if (requireNamespace("progressr", quietly = TRUE)) {
        # Progress is off by default outside an interactive session.
        old <- options(progressr.enable = TRUE)
        on.exit(options(old), add = TRUE)
        seen <- list()
        withCallingHandlers(
            grow_forest(d$x, d$y, n_trees = 16, seed = 2, block_trees = 2, workers = 2),
            progression = function(p) seen[[length(seen) + 1L]] <<- p)
        steps <- Filter(function(p) identical(p$type, "update"), seen)
        expect_gt(length(steps), 1L)
        expect_identical(sum(vapply(steps, function(p) as.integer(p$amount), 0L)), 8L)
        expect_match(steps[[length(steps)]]$message, "block 8 of 8 grown")
    } else {
        expect_output(grow_forest(d$x, d$y, n_trees = 16, seed = 2, block_trees = 2,
                                  trace_every = 4, workers = 2), "block 8 of 8 grown")
    }
})
