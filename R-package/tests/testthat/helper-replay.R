# Recording of the package's .C calls and their replay through the
# standalone host (tests/rhost in the repository).

record_core_calls <- function(expr) {
    calls <- list()
    old <- options(thornbeck.call_recorder = function(stage, routine, args) {
        calls[[length(calls) + 1L]] <<- list(stage = stage, routine = routine, args = args)
    })
    on.exit(options(old))
    value <- force(expr)
    list(value = value, calls = calls)
}

write_core_call <- function(path, routine, args, seed) {
    con <- file(path, "wb")
    on.exit(close(con))
    int <- function(v) writeBin(as.integer(v), con, size = 4L, endian = "little")
    writeBin(charToRaw("TBRC"), con)
    int(1L)
    int(seed)
    int(nchar(routine, type = "bytes"))
    writeBin(charToRaw(routine), con)
    int(length(args))
    for (a in args) {
        if (is.integer(a)) {
            int(1L); int(length(a)); int(a)
        } else if (is.double(a)) {
            int(2L); int(length(a))
            writeBin(as.vector(a), con, size = 8L, endian = "little")
        } else stop("unexpected argument type ", typeof(a))
    }
}

read_core_call <- function(path) {
    con <- file(path, "rb")
    on.exit(close(con))
    int <- function(n = 1L) readBin(con, "integer", n, size = 4L, endian = "little")
    stopifnot(identical(rawToChar(readBin(con, "raw", 4L)), "TBRC"), int() == 1L)
    seed <- int()
    routine <- rawToChar(readBin(con, "raw", int()))
    count <- int()
    args <- vector("list", count)
    for (i in seq_len(count)) {
        type <- int()
        len <- int()
        args[[i]] <- if (type == 1L) int(len)
                     else readBin(con, "double", len, size = 8L, endian = "little")
    }
    list(routine = routine, seed = seed, args = args)
}

replay_binary <- function() {
    path <- Sys.getenv("THORNBECK_REPLAY", "")
    if (!nzchar(path) || !file.exists(path))
        testthat::skip(paste("the standalone replay program is not available;",
                             "set THORNBECK_REPLAY to the thornbeck_replay binary",
                             "(built in build/bin by make build)"))
    path
}

# Replays the first recorded call of `recorded` with `seed` and checks that
# every array after the call is bit for bit what R produced.
expect_same_in_both_hosts <- function(recorded, seed, routine) {
    binary <- replay_binary()
    before <- Filter(function(cl) cl$stage == "before" && cl$routine == routine,
                     recorded$calls)[[1L]]
    after <- Filter(function(cl) cl$stage == "after" && cl$routine == routine,
                    recorded$calls)[[1L]]
    input <- tempfile(fileext = ".call")
    output <- tempfile(fileext = ".call")
    on.exit(unlink(c(input, output)))
    write_core_call(input, routine, before$args, seed)
    status <- system2(binary, c(input, output), stdout = FALSE)
    testthat::expect_equal(status, 0L)
    replayed <- read_core_call(output)
    testthat::expect_identical(replayed$routine, routine)
    testthat::expect_length(replayed$args, length(after$args))
    for (i in seq_along(after$args)) {
        testthat::expect_identical(replayed$args[[i]], as.vector(after$args[[i]]),
                                   label = paste0(routine, " argument ", i, " (",
                                                  names(after$args)[i], ") in the standalone host"))
    }
}

# Data full of ties, as real data is: every sort then meets runs of equal
# keys, whose order decides splits unless both hosts sort alike.
tied_regression <- function(n = 120, seed = 21) {
    set.seed(seed)
    x <- data.frame(a = round(runif(n), 1), b = round(rnorm(n), 1),
                    c = round(runif(n, 0, 3)), d = round(runif(n), 2),
                    g = factor(sample(c("u", "v", "w"), n, replace = TRUE)))
    y <- round(2 * x$a + x$b^2 + 0.5 * (x$g == "v") + 0.3 * rnorm(n), 1)
    list(x = x, y = y)
}

tied_classification <- function(n = 150, seed = 22) {
    set.seed(seed)
    x <- data.frame(a = round(runif(n), 1), b = round(rnorm(n)),
                    c = round(runif(n, 0, 5)),
                    g = factor(sample(c("p", "q", "r", "s", "t"), n, replace = TRUE)))
    score <- x$a + 0.3 * x$b + 0.5 * (x$g %in% c("q", "s")) + 0.3 * rnorm(n)
    y <- cut(score, quantile(score, c(0, 1 / 3, 2 / 3, 1)), include.lowest = TRUE,
             labels = c("low", "mid", "high"))
    list(x = x, y = y)
}
