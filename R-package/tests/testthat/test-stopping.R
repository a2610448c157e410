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
