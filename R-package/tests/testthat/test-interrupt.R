# An interrupted classification fit returns to R with an error, and leaves
# nothing behind that changes later fits.
test_that("a classification fit stopped by the host returns cleanly", {
    set.seed(1)
    n <- 3000
    x <- data.frame(a = runif(n), b = runif(n), c = runif(n), d = runif(n))
    y <- factor(ifelse(x$a + x$b + 0.3 * rnorm(n) > 1, "yes", "no"))
    # The elapsed-time limit is checked where an interrupt is: after every
    # tree the trainer asks the host, which abandons the call.
    expect_error({
        setTimeLimit(elapsed = 0.3, transient = TRUE)
        on.exit(setTimeLimit(elapsed = Inf), add = TRUE)
        grow_forest(x, y, n_trees = 1000000, keep_forest = FALSE, single_stream = TRUE)
    }, "time limit")
    setTimeLimit(elapsed = Inf)
    set.seed(2); a <- grow_forest(x[1:200, ], y[1:200], n_trees = 20)
    set.seed(2); b <- grow_forest(x[1:200, ], y[1:200], n_trees = 20)
    expect_identical(a$forest, b$forest)
})

# A regression fit checks after every tree (and between the variables of
# its permutation importance) too. Unchecked, these fits would run for
# hours; the bound on the elapsed time is loose on purpose.
test_that("a regression fit stopped by the host returns cleanly", {
    set.seed(3)
    n <- 2000
    x <- data.frame(a = runif(n), b = runif(n), c = runif(n))
    y <- x$a + x$b + 0.3 * rnorm(n)
    for (importance in c(FALSE, TRUE)) {
        started <- proc.time()[["elapsed"]]
        expect_error({
            setTimeLimit(elapsed = 0.3, transient = TRUE)
            on.exit(setTimeLimit(elapsed = Inf), add = TRUE)
            grow_forest(x, y, n_trees = 1000000, keep_forest = FALSE,
                        importance = importance, perm_repeats = if (importance) 1000 else 1,
                        single_stream = TRUE)
        }, "time limit")
        setTimeLimit(elapsed = Inf)
        expect_lt(proc.time()[["elapsed"]] - started, 5)
    }
    set.seed(4); a <- grow_forest(x[1:200, ], y[1:200], n_trees = 20)
    set.seed(4); b <- grow_forest(x[1:200, ], y[1:200], n_trees = 20)
    expect_identical(a$forest, b$forest)
})
