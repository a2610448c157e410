# Threads of a fit. The regression trainer shares the growth of each tree
# among threads; the results are the same, bit for bit, for any count.

# Most threads one fit asks for.
max_threads <- 1024L

# All cores, or at most 2 where R CMD check limits the cores it may use.
default_threads <- function() {
    cores <- suppressWarnings(parallel::detectCores(logical = TRUE))
    if (is.na(cores) || cores < 1L) cores <- 1L
    limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
    if (nzchar(limit) && !identical(tolower(limit), "false")) cores <- min(cores, 2L)
    as.integer(min(cores, max_threads))
}

check_threads <- function(threads) {
    if (is.null(threads)) default_threads()
    else check_count(threads, "threads", lower = 1, upper = max_threads)
}

# Runs `expr` with the regression trainer on `threads` threads, and sets the
# library's count back afterwards.
with_trainer_threads <- function(threads, expr) {
    before <- .C("thornbeck_setThreads", n = 0L, PACKAGE = "thornbeck")$n
    .C("thornbeck_setThreads", n = as.integer(threads), PACKAGE = "thornbeck")
    on.exit(.C("thornbeck_setThreads", n = as.integer(before), PACKAGE = "thornbeck"))
    expr
}
