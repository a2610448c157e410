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
                                         test_y = d$y[1:10], bias_correction = TRUE, single_stream = TRUE))
    expect_same_in_both_hosts(rec, seed, "regRF")
})

test_that("classRF with importance and proximity gives identical arrays in both hosts", {
    d <- untied_classification()
    seed <- 77L
    set.seed(seed)
    rec <- record_core_calls(grow_forest(d$x, d$y, n_trees = 30, importance = TRUE,
                                         local_importance = TRUE, proximity = TRUE,
                                         keep_inbag = TRUE, keep_last_permutation = TRUE,
                                         test_x = d$x[1:15, ], test_y = d$y[1:15], single_stream = TRUE))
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
                                         condition_on = list(a = c("b", "g")), single_stream = TRUE))
    expect_same_in_both_hosts(rec, seed, "classRF")
})

test_that("the unsupervised mode matches in both hosts", {
    d <- untied_classification()
    seed <- 9L
    set.seed(seed)
    rec <- record_core_calls(grow_forest(d$x, n_trees = 15, proximity = TRUE, single_stream = TRUE))
    expect_same_in_both_hosts(rec, seed, "classRF")
})

test_that("the compact predictors give identical arrays in both hosts", {
    d <- untied_classification()
    set.seed(3)
    fit <- grow_forest(d$x, d$y, n_trees = 40, single_stream = TRUE)
    seed <- 31L
    set.seed(seed)
    rec <- record_core_calls(thornbeck:::predict_with_parts(fit, d$x, per_tree = TRUE,
                                     nodes = TRUE, proximity = TRUE))
    expect_same_in_both_hosts(rec, seed, "thornbeck_classPredictSets")

    r <- untied_regression()
    set.seed(4)
    rfit <- grow_forest(r$x, r$y, n_trees = 20, single_stream = TRUE)
    rec <- record_core_calls(thornbeck:::predict_with_parts(rfit, r$x, per_tree = TRUE,
                                     nodes = TRUE, proximity = TRUE))
    expect_same_in_both_hosts(rec, 1L, "thornbeck_regPredictSets")

    qfit <- grow_forest(r$x, round(r$y, 1), n_trees = 20, seed = 6, block_trees = 5,
                        keep_leaf_cases = TRUE)
    rec <- record_core_calls(predict(qfit, r$x[1:20, ], type = "quantiles",
                                     quantiles = c(0.05, 0.5, 0.95), threads = 2))
    expect_same_in_both_hosts(rec, 1L, "thornbeck_regQuantilesSets")
    # A factor of 45 levels, split by level sets, unseen levels by the counts.
    i <- seq_len(200)
    w <- data.frame(f = factor(sprintf("l%02d", (i * 7) %% 45)), u = i %% 13)
    wfit <- grow_forest(w, (i * 7) %% 45 %% 6 + w$u / 10, n_trees = 12, seed = 3, block_trees = 4,
                        keep_leaf_cases = TRUE, unseen_levels = "mode")
    expect_true(sum(wfit$forest$level_set_words) > 0)
    rec <- record_core_calls(predict(wfit, w[1:30, ], type = "quantiles"))
    expect_same_in_both_hosts(rec, 1L, "thornbeck_regQuantilesSets")
})

# Data with ties: iris, and random data rounded to a few digits. Each fit
# sets every option the trainer takes, in two complementary sets.
regression_every_option <- list(
    list(n_trees = 25, importance = TRUE, local_importance = TRUE, proximity = TRUE,
         keep_inbag = TRUE, keep_last_permutation = TRUE, perm_repeats = 2,
         bias_correction = TRUE, test = TRUE),
    list(n_trees = 20, replace = FALSE, sample_size = 70, min_node_size = 3,
         max_nodes = 41, n_try = 2, importance = TRUE, condition_on = "a",
         cond_max_splits = 4, proximity = "oob", keep_forest = FALSE, test = FALSE))

replay_regression <- function(x, y, opts, seed) {
    test <- opts$test
    opts$test <- NULL
    if (test) opts <- c(opts, list(test_x = x[seq(2, nrow(x), by = 7), ],
                                   test_y = y[seq(2, nrow(x), by = 7)]))
    set.seed(seed)
    rec <- record_core_calls(do.call(grow_forest, c(list(x, y), opts, list(single_stream = TRUE))))
    expect_same_in_both_hosts(rec, seed, "regRF")
}

test_that("regRF on iris, which has ties, gives identical arrays in both hosts", {
    x <- iris[-1]
    names(x)[1] <- "a"
    for (opts in regression_every_option) replay_regression(x, iris$Sepal.Length, opts, 101L)
})

test_that("regRF on rounded random data gives identical arrays in both hosts", {
    d <- tied_regression()
    for (i in seq_along(regression_every_option))
        replay_regression(d$x, d$y, regression_every_option[[i]], 200L + i)
})

replay_classification <- function(x, y, opts, seed) {
    if (isTRUE(opts$test)) opts <- c(opts, list(test_x = x[seq(3, nrow(x), by = 6), ],
                                                test_y = y[seq(3, nrow(x), by = 6)]))
    opts$test <- NULL
    if (identical(opts$strata, "use")) opts$strata <- x[[ncol(x)]]
    set.seed(seed)
    rec <- record_core_calls(do.call(grow_forest, c(list(x, y), opts, list(single_stream = TRUE))))
    expect_same_in_both_hosts(rec, seed, "classRF")
}

classification_every_option <- function(classes) list(
    list(n_trees = 30, importance = TRUE, local_importance = TRUE, proximity = TRUE,
         keep_inbag = TRUE, keep_last_permutation = TRUE, test = TRUE),
    list(n_trees = 20, replace = FALSE, strata = "use",
         sample_size = rep(5, 3), class_weights = setNames(c(1, 2, 1), classes),
         cutoff = setNames(c(0.3, 0.3, 0.4), classes), min_node_size = 2,
         max_nodes = 31, n_try = 3, proximity = "oob", importance = TRUE,
         condition_on = "a", cond_max_splits = 5, keep_forest = FALSE))

test_that("classRF on iris gives identical arrays in both hosts", {
    x <- iris[c(1, 2, 3, 4)]
    x$size <- cut(iris$Petal.Length, c(0, 2, 4, 5, 7))
    names(x)[1] <- "a"
    opts <- classification_every_option(levels(iris$Species))
    opts[[2]]$sample_size <- rep(3, 4)  # per stratum: the four size bands
    for (i in seq_along(opts)) replay_classification(x, iris$Species, opts[[i]], 300L + i)
})

test_that("classRF on rounded random data gives identical arrays in both hosts", {
    d <- tied_classification()
    opts <- classification_every_option(levels(d$y))
    opts[[2]]$sample_size <- rep(4, 5)  # per stratum: the five levels of g
    for (i in seq_along(opts)) replay_classification(d$x, d$y, opts[[i]], 400L + i)
})

# Two classes: categorical levels are ordered by their share of a class,
# and equal shares are common; uneven class weights make the order in which
# in-bag weights are summed visible.
test_that("two-class classRF with categorical ties and weights matches in both hosts", {
    x <- iris[1:4]
    x$size <- cut(iris$Petal.Length, c(0, 1.5, 3, 4.5, 5, 5.5, 7))
    x$width <- cut(iris$Sepal.Width, c(0, 2.6, 2.9, 3.1, 3.4, 5))
    y <- factor(ifelse(iris$Species == "virginica", "yes", "no"))
    replay_classification(x, y, list(n_trees = 40, n_try = 2, class_weights = c(no = 0.7, yes = 1.3),
                                      importance = TRUE, proximity = TRUE, test = TRUE), 601L)
    d <- tied_classification()
    y <- factor(ifelse(d$y == "high", "yes", "no"))
    replay_classification(d$x, y, list(n_trees = 40, n_try = 2, class_weights = c(no = 0.35, yes = 1.1),
                                       importance = TRUE, local_importance = TRUE, test = TRUE), 602L)
})

test_that("the unsupervised mode on iris matches in both hosts", {
    seed <- 501L
    set.seed(seed)
    rec <- record_core_calls(grow_forest(iris[-5], n_trees = 15, proximity = TRUE,
                                         importance = TRUE, single_stream = TRUE))
    expect_same_in_both_hosts(rec, seed, "classRF")
})
