test_that("predict() applies the bias correction as the fit's own test predictions do", {
    aq <- stats::na.omit(airquality)
    train <- seq_len(nrow(aq)) %% 3 != 0
    set.seed(8)
    fit <- grow_forest(aq[train, -1], aq$Ozone[train], n_trees = 60,
                       bias_correction = TRUE,
                       test_x = aq[!train, -1], test_y = aq$Ozone[!train])
    predicted <- predict(fit, aq[!train, -1])
    expect_equal(unname(predicted), forest_test(fit)$predicted)
    # The line moves the predictions: the uncorrected means are not these.
    raw <- fit
    raw$bias_coef <- NULL
    expect_gt(max(abs(predict(raw, aq[!train, -1]) - predicted)), 1)
    line <- fit$bias_coef
    expect_equal(unname(predicted),
                 unname(line[["intercept"]] + line[["slope"]] * predict(raw, aq[!train, -1])))
})

test_that("a split point that is not a number is refused, and so is an overflowing bias line", {
    d <- untied_classification(n = 40)
    set.seed(3)
    fit <- grow_forest(d$x, d$y, n_trees = 8)
    # Damaged in the compact form a fit may have been saved in.
    fit$forest <- thornbeck:::unpack_trees(fit$forest)
    # split_point holds the split nodes' points, in node order.
    sv <- fit$forest$split_var[fit$forest$split_var != 0L]
    numeric_split <- which(fit$layout$level_count[sv] == 1)[1]
    fit$forest$split_point[numeric_split] <- NaN
    expect_error(predict(fit, d$x), "damaged.*split point is not finite")
    r <- untied_regression(n = 40)
    set.seed(4)
    rfit <- grow_forest(r$x, r$y, n_trees = 8, bias_correction = TRUE)
    rfit$forest <- thornbeck:::unpack_trees(rfit$forest)
    saved <- rfit$bias_coef
    rfit$bias_coef[] <- c(1e308, 1e308)
    expect_error(predict(rfit, r$x), "damaged.*bias correction")
    rfit$bias_coef <- saved
    rfit$forest$node_value[] <- 1e308  # the terminal nodes' values
    expect_error(predict(rfit, r$x), "damaged.*mean")
})

test_that("predict() gives the same on any number of threads", {
    set.seed(12)
    n <- 5000
    x <- data.frame(a = round(runif(n), 1), b = round(runif(n), 1),
                    g = factor(sample(letters[1:4], n, replace = TRUE)))
    cls <- factor(ifelse(x$a + (x$g == "b") > 0.8, "yes", "no"))
    y <- x$a * 3 + x$b + rnorm(n)
    set.seed(1)
    cfit <- grow_forest(x[1:300, ], cls[1:300], n_trees = 6)
    set.seed(2)
    rfit <- grow_forest(x[1:300, ], y[1:300], n_trees = 6, bias_correction = TRUE)
    classes <- lapply(c(1, 2, 3), function(t) {
        set.seed(5)
        thornbeck:::predict_with_parts(cfit, x, per_tree = TRUE, nodes = TRUE, threads = t)
    })
    expect_identical(classes[[2]], classes[[1]])
    expect_identical(classes[[3]], classes[[1]])
    values <- lapply(c(1, 2, 3), function(t) thornbeck:::predict_with_parts(rfit, x, per_tree = TRUE, threads = t))
    expect_identical(values[[2]], values[[1]])
    expect_identical(values[[3]], values[[1]])
    expect_error(predict(rfit, x, threads = 0), "threads")
})

test_that("a fit's compact trees predict what the same trees in full predict", {
    # Full arrays end to end, as a fit of an earlier version may hold them.
    end_to_end <- function(fit) {
        f <- fit$forest
        fit$forest <- c(f[c("kind", "n_trees", "node_count")], thornbeck:::full_trees(f))
        fit
    }
    d <- untied_classification(n = 60)
    set.seed(6)
    fit <- grow_forest(d$x, d$y, n_trees = 10)
    expect_identical(fit$forest$form, "packed")
    compact <- fit
    compact$forest <- thornbeck:::unpack_trees(fit$forest)
    forms <- list(compact = fit, padded = as_padded_fit(fit), end_to_end = end_to_end(fit),
                  unpacked = compact)
    held <- lapply(forms, function(f) {
        set.seed(9)
        thornbeck:::predict_with_parts(f, d$x, type = "votes", per_tree = TRUE, nodes = TRUE)
    })
    expect_identical(held$padded, held$compact)
    expect_identical(held$end_to_end, held$compact)
    expect_identical(held$unpacked, held$compact)
    r <- untied_regression(n = 60)
    set.seed(7)
    rfit <- grow_forest(r$x, r$y, n_trees = 10, bias_correction = TRUE)
    rforms <- list(rfit, as_padded_fit(rfit), end_to_end(rfit))
    rheld <- lapply(rforms, function(f)
        thornbeck:::predict_with_parts(f, r$x, per_tree = TRUE, nodes = TRUE))
    expect_identical(rheld[[2]], rheld[[1]])
    expect_identical(rheld[[3]], rheld[[1]])
})
