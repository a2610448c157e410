# Sizes that the data cannot use and the machine cannot hold are refused
# before anything is allocated, naming the argument; and the messages of
# common slips name what the user wrote.

test_that("absurd sizes are refused with the argument and the memory they need", {
    free <- thornbeck:::available_memory()
    skip_if(is.na(free), "the available memory cannot be read here")
    # Each needs far more than any test machine has (hundreds of GB).
    cases <- list(
        list(quote(grow_forest(mpg ~ ., mtcars, sample_size = 1e8)),
             "'sample_size' = 1e\\+08 would need about [0-9.]+ GB \\(the samples and nodes of"),
        list(quote(grow_forest(mpg ~ ., mtcars, sample_size = 2e8, single_stream = TRUE)),
             "'sample_size' = 2e\\+08 would need about .* of 1 tree grown at once"),
        list(quote(grow_forest(factor(cyl) ~ ., mtcars, sample_size = 1e9)),
             "'sample_size' = 1e\\+09 would need about"),
        list(quote(grow_forest(mpg ~ ., mtcars, max_nodes = 1e9)),
             "'max_nodes' = 1e\\+09 would need about [0-9.]+ GB \\(the node slots of"),
        list(quote(grow_forest(mpg ~ ., mtcars, max_nodes = 1e9, single_stream = TRUE)),
             "'max_nodes' = 1e\\+09 would need about .*of 500 kept trees"),
        list(quote(grow_forest(mpg ~ ., mtcars, n_trees = 2^31 - 1, keep_forest = FALSE)),
             "'n_trees' = 2,147,483,647 would need about [0-9.]+ GB"),
        list(quote(grow_forest(mpg ~ ., mtcars, n_trees = 2^31 - 1, keep_forest = FALSE,
                               single_stream = TRUE)),
             "'n_trees' = 2,147,483,647 would need about"),
        list(quote(grow_forest(factor(cyl) ~ ., mtcars, n_trees = 2^31 - 1, keep_forest = FALSE)),
             "'n_trees' = 2,147,483,647 is too large: the error rate of every tree"),
        list(quote(grow_forest(mpg ~ ., mtcars, sample_size = 1e9)),
             "'sample_size' = 1e\\+09 is too large: the sample of one tree"),
        list(quote(grow_forest(mpg ~ ., mtcars, importance = TRUE, perm_repeats = 1e9)),
             "'perm_repeats' must lie between 1 and 10000"))
    for (case in cases)
        expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]])[1])
    # Sizes the machine holds are grown as before.
    fit <- grow_forest(mpg ~ ., mtcars, sample_size = 200, max_nodes = 1e5, n_trees = 3,
                       seed = 1, importance = TRUE, perm_repeats = 3)
    expect_length(fit$mse, 3L)
})

test_that("a fit by 'formula =' is the fit by the formula given first", {
    a <- grow_forest(formula = Species ~ ., data = iris, n_trees = 5, seed = 1)
    b <- grow_forest(Species ~ ., data = iris, n_trees = 5, seed = 1)
    expect_identical(a$forest, b$forest)
    expect_identical(a$call, b$call)
    sub <- grow_forest(formula = Species ~ ., data = iris, subset = Sepal.Length > 5,
                       n_trees = 5, seed = 1)
    expect_identical(length(sub$y), sum(iris$Sepal.Length > 5))
    expect_error(grow_forest(data = iris), "'x' is missing: give a formula")
    set.seed(4); t1 <- tune_n_try(formula = Species ~ ., data = iris, n_try = 1:2, plot = FALSE, n_trees = 5)
    set.seed(4); t2 <- tune_n_try(Species ~ ., data = iris, n_try = 1:2, plot = FALSE, n_trees = 5)
    expect_identical(t1, t2)
})

test_that("numeric new data for a logical training column is refused as such", {
    d <- data.frame(a = c(TRUE, FALSE, TRUE, FALSE, TRUE, TRUE, FALSE, FALSE), b = 1:8)
    fit <- grow_forest(d, as.double(1:8), n_trees = 3, seed = 1)
    expect_error(predict(fit, data.frame(a = 1:8, b = 1:8)),
                 "column 'a' of 'newdata' must be logical \\(TRUE or FALSE\\)")
    g <- data.frame(a = factor(c("u", "v", "u", "v", "u", "v", "u", "v")), b = 1:8)
    fitg <- grow_forest(g, as.double(1:8), n_trees = 3, seed = 1)
    expect_error(predict(fitg, data.frame(a = 1:8, b = 1:8)),
                 "column 'a' of 'newdata' must be a factor")
})

test_that("a memory limit changes no forest, and one too small is refused before growing", {
    set.seed(4)
    n <- 20000
    x <- data.frame(a = runif(n), b = runif(n), c = sample(letters[1:4], n, TRUE))
    x$c <- factor(x$c)
    y <- x$a * 3 + x$b + as.integer(x$c) + rnorm(n, sd = 0.1)
    grow <- function(...) grow_forest(x, y, n_trees = 6, block_trees = 1, threads = 3, seed = 2, ...)
    free <- grow()
    for (limit in list(24 * 2^20, "48M", "1G")) {
        held <- grow(memory_limit = limit)
        expect_identical(held$oob, free$oob)
        expect_identical(held$mse, free$mse)
        expect_false(is.null(held$oob))
        expect_identical(predict(held, x[1:50, ]), predict(free, x[1:50, ]))
    }
    expect_error(grow(memory_limit = "1M"),
                 "needs about [0-9.]+ GB of memory; the memory limit is 0.000977 GB")
    for (bad in list("6X", -1, 1000, c(1e9, 2e9), "1.5Q"))
        expect_error(grow(memory_limit = bad), "'memory_limit' must be bytes")
})
