# importance_test(): p-values roughly uniform for pure noise, small for a
# real signal, under both methods; intervals from the standard errors;
# bad calls refused.

noise_data <- function(n, p, seed) {
    set.seed(seed)
    x <- as.data.frame(matrix(runif(n * p), n, p))
    list(x = x, y = rnorm(n))
}

test_that("janitza p-values are about uniform on pure noise and small for a signal", {
    p_values <- unlist(lapply(1:4, function(s) {
        d <- noise_data(80, 60, s)
        fit <- grow_forest(d$x, d$y, n_trees = 60, importance = TRUE, seed = s)
        suppressWarnings(importance_test(fit)$p_value)
    }))
    # 240 p-values of noise: each tenth of [0, 1] holds about a tenth.
    expect_true(all(p_values >= 0 & p_values <= 1))
    for (q in c(0.1, 0.25, 0.5, 0.75)) expect_lt(abs(mean(p_values <= q) - q), 0.1)

    d <- noise_data(150, 60, 9)
    d$y <- 4 * d$x$V1 + 2 * d$x$V2 + 0.3 * rnorm(150)
    fit <- grow_forest(d$x, d$y, n_trees = 100, importance = TRUE, seed = 9)
    t <- suppressWarnings(importance_test(fit, method = "janitza"))
    expect_named(t, c("importance", "p_value", "lower", "upper"))
    expect_identical(rownames(t), names(d$x))
    expect_lt(t["V1", "p_value"], 0.02)
    expect_lt(t["V2", "p_value"], 0.05)
    se <- forest_importance(fit)$permutation_se
    expect_equal(t$upper - t$importance, qnorm(0.975) * se)
    expect_equal(t$importance, forest_importance(fit)$permutation)
    narrow <- suppressWarnings(importance_test(fit, level = 0.5))
    expect_true(all(narrow$upper - narrow$lower <= t$upper - t$lower))
})

test_that("altmann permutes the response and refits: small p for a signal, reproducible", {
    d <- noise_data(80, 6, 3)
    d$y <- 3 * d$x$V1 + 0.3 * rnorm(80)
    fit <- grow_forest(d$x, d$y, n_trees = 40, importance = TRUE, seed = 3)
    set.seed(1); a <- importance_test(fit, method = "altmann", n_permutations = 19)
    set.seed(1); b <- importance_test(fit, method = "altmann", n_permutations = 19, threads = 3)
    expect_identical(a, b)
    expect_equal(a["V1", "p_value"], 1 / 20)
    expect_true(all(a$p_value >= 1 / 20 & a$p_value <= 1))
    expect_true(all(a$p_value * 20 == round(a$p_value * 20)))
    # Classification, grown on one stream: the refits are grown in blocks.
    dc <- untied_classification(n = 90)
    set.seed(5)
    cf <- grow_forest(dc$x, dc$y, n_trees = 30, importance = TRUE, single_stream = TRUE)
    set.seed(2); ct <- importance_test(cf, method = "altmann", n_permutations = 9)
    expect_equal(ct["a", "p_value"], 0.1)

    # Noise: over several forests the p-values spread over (0, 1].
    p_values <- unlist(lapply(1:6, function(s) {
        nd <- noise_data(60, 8, 20 + s)
        nf <- grow_forest(nd$x, nd$y, n_trees = 30, importance = TRUE, seed = s)
        importance_test(nf, method = "altmann", n_permutations = 19)$p_value
    }))
    expect_lt(abs(mean(p_values <= 0.5) - 0.5), 0.2)
    expect_gt(mean(p_values), 0.3)
})

test_that("bad importance_test calls are refused", {
    r <- untied_regression(n = 30)
    n <- noise_data(30, 12, 4)
    fit <- grow_forest(n$x, n$y, n_trees = 20, importance = TRUE, seed = 1)
    plain <- grow_forest(r$x, r$y, n_trees = 5, seed = 1)
    all_positive <- fit
    all_positive$importance$permutation[] <- c(1, 2, 3, 4)
    cases <- list(
        list(quote(importance_test(fit, n_permutations = 0)), "'n_permutations' must lie between 1 and"),
        list(quote(importance_test(fit, n_permutations = 2.5)), "'n_permutations' must be a single whole number"),
        list(quote(importance_test(fit, n_permutations = NA)), "'n_permutations' must be a single whole number"),
        list(quote(importance_test(fit, method = "other")), "'method' must be one of \"janitza\", \"altmann\""),
        list(quote(importance_test(fit, level = 1)), "'level' must be a number between 0 and 1"),
        list(quote(importance_test(plain)), "grown without permutation importance"),
        list(quote(importance_test(all_positive)), "no variable has an importance of 0 or below"),
        list(quote(importance_test(grow_forest(r$x, n_trees = 5, seed = 1))), "not an unsupervised one"),
        list(quote(importance_test(list())), "."))
    for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
    expect_warning(importance_test(fit), "values make the \"janitza\" null distribution")
})
