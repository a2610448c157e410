# The forest among R's model tools: the model generics, broom's tidiers and
# caret's train().

test_that("fitted and residuals are the out-of-bag predictions, formula keeps the response", {
    fit <- grow_forest(mpg ~ wt + log(hp), data = mtcars, n_trees = 60, seed = 3)
    expect_identical(fitted(fit), forest_oob(fit))
    expect_equal(names(fitted(fit)), rownames(mtcars))
    expect_equal(residuals(fit), mtcars$mpg - forest_oob(fit))
    expect_equal(names(residuals(fit)), rownames(mtcars))
    f <- formula(fit)
    expect_identical(all.vars(f)[1], "mpg")
    expect_identical(deparse(f[[3]]), "wt + log(hp)")
    expect_identical(nobs(fit), nrow(mtcars))
    expect_identical(variable.names(fit), c("wt", "log(hp)"))

    cls <- grow_forest(Species ~ ., data = iris, n_trees = 30, seed = 3)
    expect_s3_class(fitted(cls), "factor")
    expect_error(residuals(cls), "regression forests")
    expect_error(formula(grow_forest(iris[1:4], iris$Species, n_trees = 5, seed = 1)),
                 "not grown from a formula")
})

test_that("fitted values after na_action = 'omit' have an NA for each row left out", {
    d <- airquality
    fit <- grow_forest(Ozone ~ ., data = d, n_trees = 40, seed = 5, na_action = "omit")
    f <- fitted(fit)
    expect_length(f, nrow(d))
    expect_true(all(is.na(f[!stats::complete.cases(d)])))
    expect_identical(f, forest_oob(fit))
    expect_identical(names(f), rownames(d))
    kept <- d[stats::complete.cases(d), ]
    expect_equal(unname(f[stats::complete.cases(d)]), unname(forest_oob(
        grow_forest(Ozone ~ ., data = kept, n_trees = 40, seed = 5))))
})

test_that("broom's tidiers give importance, one row of fit statistics and augmented data", {
    skip_if_not_installed("broom")
    fit <- grow_forest(mpg ~ ., data = mtcars, n_trees = 60, seed = 3, importance = TRUE)
    td <- broom::tidy(fit)
    expect_identical(td$term, names(mtcars)[-1])
    expect_equal(td$permutation, unname(forest_importance(fit)$permutation))
    gl <- broom::glance(fit)
    expect_equal(nrow(gl), 1L)
    expect_equal(gl$oob_mse, utils::tail(forest_error(fit)$mse, 1))
    au <- broom::augment(fit, data = mtcars)
    expect_equal(au$.fitted, unname(fitted(fit)))
    expect_equal(au$.resid, mtcars$mpg - au$.fitted)
    expect_error(broom::augment(fit, data = mtcars[1:5, ]), "grown on 32 rows")
})

test_that("caret tunes n_try with its own resampling, with probabilities and importance", {
    # caret's dependencies ask the system for its time zone when TZ is unset.
    if (!nzchar(Sys.getenv("TZ"))) Sys.setenv(TZ = "UTC")
    skip_if_not_installed("caret")
    skip_if_not_installed("mlbench")
    suppressPackageStartupMessages(library(caret))
    set.seed(11)
    m <- caret::train(Species ~ ., data = iris, method = thornbeck_caret(), tuneLength = 2,
                      trControl = caret::trainControl(method = "cv", number = 3, classProbs = TRUE),
                      n_trees = 40)
    expect_setequal(m$results$n_try, c(2, 4))
    expect_gt(max(m$results$Accuracy), 0.85)
    p <- predict(m, iris[1:5, ], type = "prob")
    expect_equal(rowSums(p), rep(1, 5), ignore_attr = TRUE)
    expect_identical(rownames(caret::varImp(m)$importance)[1:4] %in% names(iris)[1:4], rep(TRUE, 4))

    data("BostonHousing", package = "mlbench", envir = environment())
    set.seed(12)
    r <- caret::train(medv ~ ., data = BostonHousing, method = thornbeck_caret(),
                      tuneGrid = data.frame(n_try = c(3, 6)),
                      trControl = caret::trainControl(method = "cv", number = 3), n_trees = 40)
    expect_true(all(r$results$Rsquared > 0.6))
    expect_identical(r$bestTune$n_try %in% c(3, 6), TRUE)
})

test_that("a sparse matrix grows and predicts the forest of its dense copy", {
    skip_if_not_installed("Matrix")
    set.seed(4)
    dense <- matrix(0, 80, 6, dimnames = list(NULL, paste0("v", 1:6)))
    dense[sample(length(dense), 120)] <- stats::rnorm(120)
    y <- dense[, 1] * 2 - dense[, 3] + stats::rnorm(80, sd = 0.1)
    sparse <- Matrix::Matrix(dense, sparse = TRUE)
    expect_s4_class(sparse, "dgCMatrix")
    a <- grow_forest(dense, y, n_trees = 30, seed = 9)
    b <- grow_forest(sparse, y, n_trees = 30, seed = 9)
    expect_identical(forest_oob(b), forest_oob(a))
    expect_identical(predict(b, sparse), predict(a, dense))
    triplets <- methods::as(sparse, "TsparseMatrix")
    expect_identical(predict(b, triplets), predict(a, dense))
    unnamed <- Matrix::Matrix(unname(dense), sparse = TRUE)
    expect_identical(forest_oob(grow_forest(unnamed, y, n_trees = 30, seed = 9)), forest_oob(a))
})

test_that("a test set passes through the formula, and a character response is a factor", {
    d <- airquality[stats::complete.cases(airquality), ]
    train <- d[1:80, ]
    test <- d[81:111, ]
    fit <- grow_forest(Ozone ~ log(Wind) + Temp, data = train, n_trees = 40, seed = 2,
                       test_x = test, test_y = test$Ozone)
    expect_equal(forest_test(fit)$predicted, unname(predict(fit, test)))

    chars <- data.frame(x = c(1:10, 21:30), y = rep(c("b", "B", "a", "A"), each = 5))
    expect_message(cf <- grow_forest(y ~ x, data = chars, n_trees = 10, seed = 1),
                   "'y' is character")
    expect_identical(cf$classes, c("A", "B", "a", "b"))
})
