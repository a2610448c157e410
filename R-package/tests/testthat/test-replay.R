# The same seed gives the same forest inside R and in the standalone host:
# every array of the call, bit for bit.

test_that("regRF gives identical arrays in R and in the standalone host", {
    d <- untied_regression()
    seed <- 2024L
    set.seed(seed)
    rec <- record_core_calls(grow_forest(d$x, d$y, n_trees = 25, importance = TRUE,
                                         local_importance = TRUE, proximity = TRUE,
                                         keep_inbag = TRUE, keep_last_permutation = TRUE,
                                         condition_on = c("a", "b"), cond_max_splits = 3,
                                         perm_repeats = 2, test_x = d$x[1:10, ],
                                         test_y = d$y[1:10], bias_correction = TRUE))
    expect_same_in_both_hosts(rec, seed, "regRF")
})

test_that("classRF with importance and proximity gives identical arrays in both hosts", {
    d <- untied_classification()
    seed <- 77L
    set.seed(seed)
    rec <- record_core_calls(grow_forest(d$x, d$y, n_trees = 30, importance = TRUE,
                                         local_importance = TRUE, proximity = TRUE,
                                         keep_inbag = TRUE, keep_last_permutation = TRUE,
                                         test_x = d$x[1:15, ], test_y = d$y[1:15]))
    expect_same_in_both_hosts(rec, seed, "classRF")
})

test_that("classRF with strata, weights and out-of-bag proximity matches in both hosts", {
    d <- untied_classification()
    seed <- 5L
    set.seed(seed)
    rec <- record_core_calls(grow_forest(d$x, d$y, n_trees = 20, replace = FALSE,
                                         strata = d$x$g, sample_size = c(8, 8, 8, 8),
                                         class_weights = c(low = 1, mid = 2, high = 1),
                                         proximity = "oob", importance = TRUE,
                                         condition_on = list(a = c("b", "g"))))
    expect_same_in_both_hosts(rec, seed, "classRF")
})

test_that("the unsupervised mode matches in both hosts", {
    d <- untied_classification()
    seed <- 9L
    set.seed(seed)
    rec <- record_core_calls(grow_forest(d$x, n_trees = 15, proximity = TRUE))
    expect_same_in_both_hosts(rec, seed, "classRF")
})

test_that("classForest and regForest give identical arrays in both hosts", {
    d <- untied_classification()
    set.seed(3)
    fit <- grow_forest(d$x, d$y, n_trees = 40)
    seed <- 31L
    set.seed(seed)
    rec <- record_core_calls(predict(fit, d$x, per_tree = TRUE, nodes = TRUE,
                                     proximity = TRUE))
    expect_same_in_both_hosts(rec, seed, "classForest")

    r <- untied_regression()
    set.seed(4)
    rfit <- grow_forest(r$x, r$y, n_trees = 20)
    rec <- record_core_calls(predict(rfit, r$x, per_tree = TRUE, nodes = TRUE,
                                     proximity = TRUE))
    expect_same_in_both_hosts(rec, 1L, "regForest")
})
