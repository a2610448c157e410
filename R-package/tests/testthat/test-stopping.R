# Stopping a fit: time limits and interrupts end the fit with one message
# of the package's, and leave no worker computing.

test_that("a fit in blocks stopped by a time limit prints nothing besides its error", {
    set.seed(1)
    n <- 3000
    x <- data.frame(a = runif(n), b = runif(n), c = runif(n))
    y <- x$a + rnorm(n)
    printed <- capture.output(type = "message", {
        err <- tryCatch({
            setTimeLimit(elapsed = 0.5, transient = TRUE)
            grow_forest(x, y, n_trees = 1000000, block_trees = 10, threads = 2,
                        keep_forest = FALSE)
        }, error = function(e) e)
        setTimeLimit(elapsed = Inf)
    })
    expect_s3_class(err, "thornbeck_interrupted")
    expect_identical(printed, character(0))
})

# The child process of the interrupt tests: grows a long fit on `mode`
# workers until the test interrupts it, says how the fit ended, waits for
# the test to look at the workers, then grows a small fit on the same
# workers and says whether it equals the one grown here.
interrupted_child <- '
args <- commandArgs(TRUE)
mode <- args[1L]; dir <- args[2L]
library(thornbeck, lib.loc = args[3L])
say <- function(...) cat(..., "\n", sep = "", file = file.path(dir, "said"), append = TRUE)
writeLines(as.character(Sys.getpid()), file.path(dir, "pid.new"))
file.rename(file.path(dir, "pid.new"), file.path(dir, "pid"))
set.seed(1)
n <- 3000
x <- data.frame(a = runif(n), b = runif(n), c = runif(n))
y <- factor(ifelse(x$a + 0.3 * rnorm(n) > 0.5, "yes", "no"))
workers <- switch(mode, local = 2L, cluster = parallel::makePSOCKcluster(2L),
                  future = { future::plan(future::multisession, workers = 2L); "future" },
                  sequential = { future::plan(future::sequential); "future" })
ended <- tryCatch({
    grow_forest(x, y, n_trees = 1e6, block_trees = 10, keep_forest = FALSE, seed = 1,
                workers = workers)
    "finished"
}, interrupt = function(e) "interrupted", error = function(e) paste("error:", conditionMessage(e)))
say(ended)
for (i in 1:600) if (file.exists(file.path(dir, "go"))) break else Sys.sleep(0.1)
small <- x[1:100, ]
ref <- grow_forest(small, y[1:100], n_trees = 8, block_trees = 2, seed = 3, threads = 1)
again <- grow_forest(small, y[1:100], n_trees = 8, block_trees = 2, seed = 3,
                     workers = if (mode == "local") 2L else workers)
say("next fit equal: ", identical(again$forest, ref$forest))
'

# CPU seconds a process has used, or NA once it is gone.
process_cpu <- function(pid) {
    stat <- tryCatch(readLines(sprintf("/proc/%d/stat", pid), warn = FALSE), error = function(e) NULL)
    if (is.null(stat)) return(NA_real_)
    fields <- strsplit(sub("^.*\\) ", "", stat), " ")[[1L]]
    if (fields[1L] == "Z") return(NA_real_)
    sum(as.numeric(fields[12:13])) / 100
}

wait_until <- function(condition, seconds) {
    for (i in seq_len(seconds * 10)) if (condition()) return(TRUE) else Sys.sleep(0.1)
    FALSE
}

test_that("an interrupt stops the workers of a fit: local, a cluster, futures", {
    skip_if(!file.exists("/proc/self/stat"))
    own <- dirname(getNamespaceInfo(asNamespace("thornbeck"), "path"))
    modes <- c("local", "cluster",
               if (requireNamespace("future.apply", quietly = TRUE)) c("future", "sequential"))
    for (mode in modes) {
        dir <- tempfile("interrupted-")
        dir.create(dir)
        # The child's temporary folders, its marks of running tasks among
        # them, are made under `dir`: the test reads its workers there.
        tmp <- file.path(dir, "tmp")
        dir.create(tmp)
        script <- file.path(dir, "child.R")
        writeLines(interrupted_child, script)
        system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), mode, shQuote(dir), shQuote(own)),
                env = paste0("TMPDIR=", tmp), stdout = file.path(dir, "out"),
                stderr = file.path(dir, "out"), wait = FALSE)
        said <- function() if (file.exists(file.path(dir, "said"))) readLines(file.path(dir, "said")) else character(0)
        marked <- function() list.files(tmp, pattern = "^task-[0-9]+-[0-9]+$", recursive = TRUE)
        # Under a sequential plan the one task runs in the child itself.
        expect_true(wait_until(function() length(marked()) >= if (mode == "sequential") 1L else 2L, 120),
                    label = mode)
        pids <- unique(as.integer(sub(".*-", "", marked())))
        # The workers are computing.
        Sys.sleep(1)
        child <- as.integer(readLines(file.path(dir, "pid")))
        tools::pskill(child, tools::SIGINT)
        expect_true(wait_until(function() length(said()) >= 1L, 60), label = mode)
        expect_identical(said()[1L], "interrupted", label = mode)
        # Within a few seconds no worker computes for the stopped fit: local
        # workers are gone, a cluster's or the plan's are idle.
        busy <- function() {
            before <- vapply(pids, process_cpu, 0)
            Sys.sleep(1)
            after <- vapply(pids, process_cpu, 0)
            if (mode == "local") !all(is.na(after)) else any(is.na(after) | after - before > 0.5)
        }
        expect_true(wait_until(function() !busy(), 15), label = mode)
        file.create(file.path(dir, "go"))
        expect_true(wait_until(function() length(said()) >= 2L, 120), label = mode)
        expect_identical(said()[2L], "next fit equal: TRUE", label = paste(mode, paste(readLines(file.path(dir, "out")), collapse = "\n")))
        unlink(dir, recursive = TRUE)
    }
})
