# Case weights: weights all equal grow the unweighted forest, weight 0
# keeps a case out of every bag, integer weights draw in proportion, the
# weighted error, combining only with the same weights, and bad weights.

strip_call <- function(fit) {
    fit$call <- NULL
    fit$case_weights <- NULL
    fit$growth$settings <- NULL
    fit
}

test_that("weights all equal grow exactly the forest grown without them", {
    r <- untied_regression(n = 50)
    d <- untied_classification(n = 60)
    grow <- list(
        regression = function(...) grow_forest(r$x, r$y, n_trees = 12, importance = TRUE,
                                               keep_inbag = TRUE, ...),
        classification = function(...) grow_forest(d$x, d$y, n_trees = 12, importance = TRUE,
                                                   keep_inbag = TRUE, ...),
        strata = function(...) grow_forest(d$x, d$y, n_trees = 12, strata = d$x$g,
                                           replace = FALSE, sample_size = c(8, 8, 8, 8),
                                           keep_inbag = TRUE, ...))
    for (kind in names(grow)) {
        n <- if (kind == "regression") 50 else 60
        for (w in c(1, 2.5)) {
            plain <- grow[[kind]](seed = 4)
            weighted <- grow[[kind]](seed = 4, case_weights = rep(w, n))
            expect_identical(strip_call(weighted), strip_call(plain), info = paste(kind, w))
            # One stream: the weights are none at all.
            set.seed(8); plain <- grow[[kind]](single_stream = TRUE)
            set.seed(8); weighted <- grow[[kind]](single_stream = TRUE, case_weights = rep(w, n))
            expect_identical(strip_call(weighted), strip_call(plain), info = paste(kind, w, "single"))
        }
    }
})

test_that("a case of weight 0 is in no bag, and integer weights draw in proportion", {
    r <- untied_regression(n = 60)
    d <- untied_classification(n = 60)
    w <- rep(c(1, 0, 3), 20)
    fits <- list(
        regression = grow_forest(r$x, r$y, n_trees = 200, case_weights = w, keep_inbag = TRUE,
                                 seed = 2),
        without_replacement = grow_forest(r$x, r$y, n_trees = 200, case_weights = w,
                                          replace = FALSE, sample_size = 30, keep_inbag = TRUE,
                                          seed = 2),
        classification = grow_forest(d$x, d$y, n_trees = 200, case_weights = w,
                                     keep_inbag = TRUE, seed = 2),
        strata = grow_forest(d$x, d$y, n_trees = 200, case_weights = w, strata = d$x$g,
                             sample_size = c(10, 10, 10, 10), keep_inbag = TRUE, seed = 2))
    for (name in names(fits)) {
        inbag <- forest_inbag(fits[[name]])
        share <- rowMeans(inbag)
        expect_true(all(share[w == 0] == 0), info = name)
        expect_gt(mean(share[w == 3]), mean(share[w == 1]) + 0.1)
        if (name == "regression") {
            # 60 draws, total weight 80: in a bag with 1 - (1 - w / 80)^60.
            expect_equal(mean(share[w == 1]), 1 - (1 - 1 / 80)^60, tolerance = 0.03)
            expect_equal(mean(share[w == 3]), 1 - (1 - 3 / 80)^60, tolerance = 0.03)
        }
        if (name == "without_replacement") expect_true(all(colSums(inbag) == 30))
    }
    # Never in a bag: always out of it.
    expect_true(all(fits$regression$oob$oob_count[w == 0] == 200))
})

test_that("weighted forests reproduce, do not depend on threads, and combine only with the same weights", {
    r <- untied_regression(n = 50)
    w <- rep(c(0.5, 2), 25)
    a <- grow_forest(r$x, r$y, n_trees = 20, case_weights = w, seed = 6, threads = 1)
    b <- grow_forest(r$x, r$y, n_trees = 20, case_weights = w, seed = 6, threads = 4)
    expect_identical(a$forest, b$forest)
    on_workers <- grow_forest(r$x, r$y, n_trees = 20, case_weights = w, seed = 6, workers = 2)
    expect_identical(on_workers$forest, a$forest)
    expect_identical(on_workers$oob, a$oob)
    plain <- grow_forest(r$x, r$y, n_trees = 20, seed = 6)
    expect_false(identical(a$forest, plain$forest))
    more <- grow_more(a, 10, x = r$x, y = r$y)
    expect_equal(length(more$forest$node_count), 30L)
    other <- grow_forest(r$x, r$y, n_trees = 10, case_weights = rev(w), seed = 7)
    expect_error(combine_forests(a, other), "other data than forest 1 \\(other rows, test set or case weights\\)")
    same <- grow_forest(r$x, r$y, n_trees = 10, case_weights = w, seed = 7)
    expect_equal(length(combine_forests(a, same)$forest$node_count), 30L)
})

test_that("weighted_error counts every case by its weight", {
    r <- untied_regression(n = 50)
    d <- untied_classification(n = 60)
    w <- rep(c(1, 2, 0.5), length.out = 50)
    fit <- grow_forest(r$x, r$y, n_trees = 30, case_weights = w, weighted_error = TRUE, seed = 3)
    p <- fit$oob$predicted
    ok <- !is.na(p)
    expect_equal(fit$weighted_error$mse, sum(w[ok] * (r$y[ok] - p[ok])^2) / sum(w[ok]))
    # Weights all 1: the weighted error is the plain one.
    ones <- grow_forest(r$x, r$y, n_trees = 30, case_weights = rep(1, 50),
                        weighted_error = TRUE, seed = 3)
    expect_equal(ones$weighted_error$mse, ones$mse[30])
    wc <- rep(c(1, 3), 30)
    cf <- grow_forest(d$x, d$y, n_trees = 30, case_weights = wc, weighted_error = TRUE, seed = 3)
    wrong <- as.character(cf$oob$predicted) != as.character(d$y)
    seen <- !is.na(cf$oob$predicted)
    expect_equal(cf$weighted_error$error[["OOB"]],
                 sum(wc[seen & wrong]) / sum(wc[seen]))
    expect_named(cf$weighted_error$error, c("OOB", levels(d$y)))
    expect_output(print(cf), sprintf("error rate, cases weighted: %.2f%%", 100 * cf$weighted_error$error[["OOB"]]))
    expect_output(print(fit), "mean squared error, cases weighted")
})

test_that("bad case weights are refused, naming the case", {
    r <- untied_regression(n = 30)
    d <- untied_classification(n = 30)
    w <- rep(1, 30)
    named <- r$x; row.names(named) <- paste0("id", 1:30)
    cases <- list(
        list(quote(grow_forest(r$x, r$y, case_weights = w[-1])), "'case_weights' has 29 values but 'x' has 30 rows"),
        list(quote(grow_forest(r$x, r$y, case_weights = replace(w, 4, NA))), "'case_weights' is missing \\(NA\\) for row 4"),
        list(quote(grow_forest(named, r$y, case_weights = replace(w, 4, NA))), "row 4 \\('id4'\\)"),
        list(quote(grow_forest(r$x, r$y, case_weights = replace(w, 7, -1))), "'case_weights' is negative for row 7"),
        list(quote(grow_forest(r$x, r$y, case_weights = replace(w, 2, Inf))), "'case_weights' is not finite for row 2"),
        list(quote(grow_forest(r$x, r$y, case_weights = rep(0, 30))), "'case_weights' are all 0"),
        list(quote(grow_forest(r$x, r$y, case_weights = letters[1:30])), "'case_weights' must be a numeric vector"),
        list(quote(grow_forest(r$x, r$y, case_weights = matrix(1, 30, 1))), "'case_weights' must be a numeric vector"),
        list(quote(grow_forest(r$x, case_weights = 1:30)), "do not apply to an unsupervised forest"),
        list(quote(grow_forest(r$x, case_weights = w, weighted_error = TRUE)), "do not apply to an unsupervised forest"),
        list(quote(grow_forest(r$x, r$y, case_weights = 1:30, single_stream = TRUE)), "need the forest grown in blocks"),
        list(quote(grow_forest(r$x, r$y, case_weights = c(rep(0, 25), rep(1, 5)), replace = FALSE, sample_size = 10)),
             "'sample_size' \\(10\\) exceeds the 5 cases of positive 'case_weights'"),
        list(quote(grow_forest(d$x, d$y, case_weights = ifelse(d$x$g == "p", 0, 1), strata = d$x$g)),
             "stratum 'p' has no case of positive 'case_weights'"),
        list(quote(grow_forest(r$x, r$y, weighted_error = TRUE)), "'weighted_error' needs 'case_weights'"),
        list(quote(grow_forest(r$x, r$y, case_weights = w, weighted_error = NA)), "'weighted_error' must be TRUE or FALSE"))
    for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
    # subset and omitted rows take their weights along.
    fit <- grow_forest(r$x, r$y, n_trees = 5, case_weights = c(rep(0, 10), rep(1, 20)),
                       subset = 6:30, keep_inbag = TRUE, seed = 1)
    expect_true(all(forest_inbag(fit)[1:5, ] == 0))
})
