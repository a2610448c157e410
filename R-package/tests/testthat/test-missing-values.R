# na_action: "fail", "omit", "rough" and "impute", and impute_missing().

# Twelve cases, a numeric and a factor column with one hole each.
tiny_with_holes <- function() {
    set.seed(21)
    x <- data.frame(a = runif(12), b = runif(12),
                    g = factor(rep(c("u", "v", "w"), each = 4)))
    y <- 3 * x$a + (x$g == "v") + 0.1 * rnorm(12)
    x$a[3] <- NA
    x$g[5] <- NA
    list(x = x, y = y)
}

test_that("the rough fill is the median and the most frequent level, kept for predict", {
    d <- tiny_with_holes()
    filled <- d$x
    filled$a[3] <- median(d$x$a, na.rm = TRUE)
    filled$g[5] <- "u"  # u and w have four cases each, v three: the first wins
    set.seed(2)
    fit <- grow_forest(d$x, d$y, n_trees = 20, na_action = "rough")
    set.seed(2)
    by_hand <- grow_forest(filled, d$y, n_trees = 20)
    expect_identical(fit$forest, by_hand$forest)
    expect_identical(fit$na_action$fill, list(a = filled$a[3], b = median(d$x$b), g = "u"))
    # New data is filled with the training data's values.
    new <- data.frame(a = c(NA, 0.2), b = c(0.5, NA), g = factor(c(NA, "w")))
    expect_identical(predict(fit, new),
                     predict(fit, data.frame(a = c(filled$a[3], 0.2), b = c(0.5, median(d$x$b)),
                                             g = factor(c("u", "w")))))
    expect_error(predict(by_hand, new), "missing values in column\\(s\\) 'a', 'b', 'g'")
    # A test set is filled the same way.
    set.seed(2)
    tested <- grow_forest(d$x, d$y, n_trees = 20, na_action = "rough", test_x = new)
    expect_equal(forest_test(tested)$predicted, unname(predict(fit, new)))
})

test_that("omit leaves out the incomplete rows, and only those the predictors use", {
    d <- tiny_with_holes()
    keep <- complete.cases(d$x)
    set.seed(3)
    fit <- grow_forest(d$x, d$y, n_trees = 20, na_action = "omit")
    set.seed(3)
    expect_identical(fit$forest, grow_forest(d$x[keep, ], d$y[keep], n_trees = 20)$forest)
    expect_identical(fit$na_action$omitted, c(3L, 5L))
    expect_equal(fit$n_cases, 10)
    # A hole in a column the formula leaves out is no hole.
    data <- cbind(d$x, y = d$y)
    set.seed(3)
    expect_identical(grow_forest(y ~ b, data = data, n_trees = 20)$n_cases, 12L)
    expect_error(grow_forest(y ~ a + b, data = data), "missing values in column\\(s\\) 'a'")
})

test_that("one imputation step is the proximity-weighted mean and the heaviest level", {
    d <- tiny_with_holes()
    filled <- d$x
    filled$a[3] <- median(d$x$a, na.rm = TRUE)
    filled$g[5] <- "u"
    set.seed(4)
    prox <- forest_proximity(grow_forest(filled, d$y, n_trees = 50, proximity = TRUE,
                                         keep_forest = FALSE))
    a3 <- sum(prox[3, -3] * d$x$a[-3]) / sum(prox[3, -3])
    weight <- tapply(prox[5, -5], d$x$g[-5], sum)
    set.seed(4)
    expect_message(done <- impute_missing(d$x, d$y, iterations = 1, n_trees = 50),
                   "imputation step 1 of 1: out-of-bag MSE [0-9.]+, [-0-9.]+% of variance explained")
    expect_equal(done$a[3], a3)
    expect_identical(as.character(done$g[5]), names(which.max(weight)))
    expect_identical(done[-c(3, 5), ], d$x[-c(3, 5), ])
    expect_identical(levels(done$g), levels(d$x$g))
    # More steps print one line each; quiet when asked.
    set.seed(4)
    steps <- capture_messages(impute_missing(d$x, d$y, iterations = 3, n_trees = 10))
    expect_match(steps, "^imputation step [1-3] of 3: out-of-bag MSE")
    expect_length(steps, 3L)
    expect_silent(impute_missing(d$x, d$y, iterations = 2, n_trees = 10, verbose = FALSE))
    # Complete data comes back as it is, and a matrix as a matrix.
    expect_identical(impute_missing(d$x[-c(3, 5), ], d$y[-c(3, 5)]), d$x[-c(3, 5), ])
    m <- as.matrix(d$x[1:2])
    set.seed(4)
    out <- impute_missing(m, d$y, iterations = 1, n_trees = 10, verbose = FALSE)
    expect_true(is.matrix(out))
    expect_false(anyNA(out))
})

test_that("airquality: omit, rough and impute with a missing response", {
    set.seed(5)
    omitted <- grow_forest(Ozone ~ ., data = airquality, n_trees = 50, na_action = "omit")
    set.seed(5)
    plain <- grow_forest(Ozone ~ ., data = na.omit(airquality), n_trees = 50)
    expect_identical(omitted$forest, plain$forest)
    expect_equal(omitted$n_cases, nrow(na.omit(airquality)))
    # Rows without Ozone are left out; Solar.R is filled from the rest.
    has_ozone <- !is.na(airquality$Ozone)
    rough <- grow_forest(Ozone ~ ., data = airquality, n_trees = 50, na_action = "rough")
    expect_equal(rough$n_cases, sum(has_ozone))
    expect_equal(rough$na_action$fill$Solar.R,
                 median(airquality$Solar.R[has_ozone], na.rm = TRUE))
    steps <- capture_messages(imputed <- grow_forest(Ozone ~ ., data = airquality,
                                                     n_trees = 50, na_action = "impute"))
    expect_match(steps, "imputation step [1-5] of 5: out-of-bag MSE")
    expect_length(steps, 5L)
    expect_equal(imputed$n_cases, sum(has_ozone))
    expect_gt(forest_error(imputed)$pct_var_explained[50], 50)
    expect_true(all(is.finite(predict(imputed, airquality))))
    expect_error(grow_forest(Ozone ~ ., data = airquality), "missing values in 'y' \\(37 of 153\\)")
    expect_error(grow_forest(Ozone ~ Wind + Solar.R, data = airquality[has_ozone, ]),
                 "missing values in column\\(s\\) 'Solar.R' of 'x'")
})

test_that("BreastCancer: imputing a factor column of a classification", {
    skip_if_not_installed("mlbench")
    data("BreastCancer", package = "mlbench", envir = environment())
    holes <- is.na(BreastCancer$Bare.nuclei)
    expect_gt(sum(holes), 0)
    set.seed(6)
    done <- impute_missing(BreastCancer[2:10], BreastCancer$Class, iterations = 2,
                           n_trees = 50, verbose = FALSE)
    expect_false(anyNA(done))
    expect_s3_class(done$Bare.nuclei, "factor")
    expect_s3_class(done$Cl.thickness, "ordered")
    expect_identical(levels(done$Bare.nuclei), levels(BreastCancer$Bare.nuclei))
    expect_identical(done[!holes, ], BreastCancer[!holes, 2:10])
    set.seed(6)
    steps <- capture_messages(fit <- grow_forest(Class ~ . - Id, data = BreastCancer,
                                                 n_trees = 100, na_action = "impute"))
    expect_match(steps, "imputation step [1-5] of 5: out-of-bag error rate [0-9.]+%")
    expect_lt(forest_error(fit)[100, "OOB"], 0.06)
    expect_false("Id" %in% fit$layout$names)
    expect_identical(unname(fit$layout$kind[fit$layout$names == "Cl.thickness"]), "ordered")
    expect_identical(unname(fit$layout$kind[fit$layout$names == "Bare.nuclei"]), "factor")
    p <- predict(fit, BreastCancer)
    expect_false(anyNA(p))
})
