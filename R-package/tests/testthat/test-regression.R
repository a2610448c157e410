test_that("the same seed grows the same regression forest", {
    d <- untied_regression()
    set.seed(10); a <- grow_forest(d$x, d$y, n_trees = 30, importance = TRUE)
    set.seed(10); b <- grow_forest(d$x, d$y, n_trees = 30, importance = TRUE)
    set.seed(11); c <- grow_forest(d$x, d$y, n_trees = 30, importance = TRUE)
    expect_identical(a$forest, b$forest)
    expect_identical(a$mse, b$mse)
    expect_identical(a$importance, b$importance)
    expect_false(identical(a$forest, c$forest))
})

test_that("out-of-bag predictions and error agree with the kept trees", {
    d <- untied_regression()
    set.seed(20)
    fit <- grow_forest(d$x, d$y, n_trees = 40, keep_inbag = TRUE)
    trees <- predict_trees(fit, d$x)
    inbag <- forest_inbag(fit)
    oob <- forest_oob(fit)
    for (i in seq_len(nrow(d$x))) {
        out <- inbag[i, ] == 0L
        if (any(out)) expect_equal(unname(oob[i]), mean(trees[i, out]))
        else expect_true(is.na(oob[i]))
    }
    seen <- !is.na(oob)
    err <- forest_error(fit)
    expect_equal(err$mse[40], mean((d$y[seen] - oob[seen])^2))
    var_y <- mean((d$y - mean(d$y))^2)
    expect_equal(err$pct_var_explained, 100 * (1 - err$mse / var_y))
    expect_equal(unname(predict(fit, d$x)), unname(rowMeans(trees)))
})

test_that("bias correction applies the least-squares line of y on the raw prediction", {
    d <- untied_regression()
    set.seed(30); raw <- grow_forest(d$x, d$y, n_trees = 30)
    set.seed(30); corrected <- grow_forest(d$x, d$y, n_trees = 30, bias_correction = TRUE)
    seen <- !is.na(forest_oob(raw))
    line <- coef(lm(d$y[seen] ~ forest_oob(raw)[seen]))
    expect_equal(unname(corrected$bias_coef), unname(line))
    expect_equal(forest_oob(corrected)[seen],
                 line[[1]] + line[[2]] * forest_oob(raw)[seen])
    expect_identical(raw$forest, corrected$forest)
})

test_that("a test set is predicted as the forest predicts it", {
    d <- untied_regression()
    set.seed(40)
    fit <- grow_forest(d$x[1:40, ], d$y[1:40], n_trees = 30,
                       test_x = d$x[41:60, ], test_y = d$y[41:60])
    expect_equal(forest_test(fit)$predicted, unname(predict(fit, d$x[41:60, ])))
    expect_equal(forest_error(fit, test = TRUE)$mse[30],
                 mean((d$y[41:60] - forest_test(fit)$predicted)^2))
    expect_output(print(fit), "test mean squared error")
})

test_that("permutation importance finds the variables the response depends on", {
    set.seed(50)
    n <- 150
    x <- data.frame(signal = runif(n), noise1 = runif(n), noise2 = runif(n))
    y <- 10 * x$signal + 0.1 * rnorm(n)
    fit <- grow_forest(x, y, n_trees = 60, importance = TRUE, local_importance = TRUE,
                       perm_repeats = 2)
    imp <- forest_importance(fit)
    expect_gt(imp["signal", "permutation"], 10 * max(imp[c("noise1", "noise2"), "permutation"]))
    expect_true(all(imp$permutation_se >= 0))
    expect_equal(dim(forest_importance(fit, local = TRUE)), c(n, 3L))
    expect_equal(rownames(imp)[which.max(imp$gain)], "signal")
})

test_that("categorical predictors and the formula interface work for regression", {
    air <- na.omit(airquality)
    air$Month <- factor(air$Month)
    set.seed(60)
    fit <- grow_forest(Ozone ~ ., data = air, n_trees = 50)
    expect_s3_class(fit, "thornbeck_forest")
    expect_gt(forest_error(fit)$pct_var_explained[50], 40)
    p <- predict(fit, air[1:10, ])
    expect_length(p, 10)
    expect_true(all(is.finite(p)))
    # Terminal nodes, per-tree values and proximities of the predictor agree.
    nodes <- predict_nodes(fit, air[1:10, ])
    same <- outer(1:10, 1:10, Vectorize(function(i, j) mean(nodes[i, ] == nodes[j, ])))
    expect_equal(predict_proximity(fit, air[1:10, ]), same, ignore_attr = TRUE)
    # The old flags of predict() still give the parts, with a warning.
    expect_warning(old <- predict(fit, air[1:10, ], nodes = TRUE), "predict_nodes")
    expect_identical(unname(old$nodes), unname(nodes))
    # No new case: results of the usual types, empty.
    expect_identical(predict(fit, air[0, ]), double(0))
    expect_identical(dim(predict_trees(fit, air[0, ])), c(0L, 50L))
})

test_that("a regression forest is the same on 1, 2 and 3 threads", {
    set.seed(70)
    n <- 3000
    x <- data.frame(a = runif(n), b = runif(n), c = runif(n),
                    g = factor(sample(letters[1:6], n, TRUE)))
    y <- 2 * x$a + sin(5 * x$b) + (x$g %in% c("b", "e")) + 0.3 * rnorm(n)
    fits <- lapply(1:3, function(t) {
        set.seed(71)
        grow_forest(x, y, n_trees = 8, threads = t, single_stream = TRUE, importance = TRUE,
                    proximity = "oob",
                    keep_inbag = TRUE, test_x = x[1:50, ], test_y = y[1:50])
    })
    keep <- setdiff(names(fits[[1]]), "call")
    expect_identical(fits[[2]][keep], fits[[1]][keep])
    expect_identical(fits[[3]][keep], fits[[1]][keep])
    expect_error(grow_forest(x, y, threads = 0), "'threads' must lie between 1 and 1024")
    expect_error(grow_forest(x, y, threads = "all"), "'threads' must be a single whole number")
})
