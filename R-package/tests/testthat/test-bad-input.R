# Bad calls are answered with an error naming the argument or column, before
# the compiled library sees anything.

test_that("bad training calls are refused with a clear message", {
    d <- untied_classification(n = 30)
    r <- untied_regression(n = 30)
    with_na <- r$x; with_na$b[4] <- NA
    with_inf <- r$x; with_inf$c[2] <- Inf
    # One level more than a factor may have; and a factor without levels.
    many <- r$x; many$f <- factor(rep("l1", 30), levels = paste0("l", seq_len(2^20 + 1)))
    no_levels <- r$x; no_levels$f <- factor(rep(NA, 30), levels = character(0))
    wide <- r$x; wide$f <- factor(paste0("l", seq_len(30)), levels = paste0("l", seq_len(40)))
    text <- r$x; text$t <- complex(real = seq_len(30), imaginary = 1)
    empty_col <- r$x; empty_col$b <- NA_real_
    all_holes <- r$x; all_holes$a[] <- NA; all_holes$b[1] <- NA
    constant <- data.frame(a = rep(1, 30), b = rep(2, 30))
    cases <- list(
        list(quote(grow_forest(with_na, r$y)), "missing values in column\\(s\\) 'b' of 'x': choose na_action"),
        list(quote(grow_forest(with_inf, r$y)), "non-finite values in column\\(s\\) 'c'"),
        list(quote(grow_forest(with_inf, r$y, na_action = "rough")), "non-finite values in column\\(s\\) 'c'"),
        list(quote(grow_forest(r$x, replace(r$y, 3, NA))), "missing values in 'y' \\(1 of 30\\)"),
        list(quote(grow_forest(r$x, replace(r$y, 3, Inf))), "non-finite values in 'y'"),
        list(quote(grow_forest(many)), "column 'f' is a factor with 1,048,577 levels, more than the 1,048,576"),
        list(quote(grow_forest(no_levels, r$y)), "missing values in column\\(s\\) 'f'"),
        list(quote(grow_forest(wide, r$y, single_stream = TRUE)), "factor\\(s\\) 'f' of more than 32 levels are split only in forests grown in blocks"),
        list(quote(grow_forest(r$x, r$y, factor_splits = "exakt")), "'factor_splits' must be one of \"exact\", \"order\", \"tree\" \\(got \"exakt\"\\)"),
        list(quote(grow_forest(r$x, r$y, factor_splits = "order", single_stream = TRUE)), "factor_splits = \"order\" needs a forest grown in blocks"),
        list(quote(grow_forest(r$x, r$y, factor_splits = "tree", single_stream = TRUE)), "factor_splits = \"tree\" needs a forest grown in blocks"),
        list(quote(grow_forest(text, r$y)), "column 't' is complex"),
        list(quote(grow_forest(with_na, r$y, na_action = "drop")), "'na_action' must be one of \"fail\", \"omit\", \"rough\", \"impute\" \\(got \"drop\"\\)"),
        list(quote(grow_forest(with_na, r$y, na_action = NA)), "'na_action' must be one of"),
        list(quote(grow_forest(with_na, r$y, na_action = c("omit", "rough"))), "'na_action' must be one of"),
        list(quote(grow_forest(all_holes, r$y, na_action = "omit")), "every row has a missing value"),
        list(quote(grow_forest(empty_col, r$y, na_action = "rough")), "column 'b' has no observed value"),
        list(quote(grow_forest(r$x, r$y, unseen_levels = "middle")), "'unseen_levels' must be one of \"error\", \"right\", \"mode\""),
        list(quote(grow_forest(r$x, r$y, subset = c(TRUE, FALSE))), "'subset' must have one entry per row of 'x' \\(30\\)"),
        list(quote(grow_forest(r$x, r$y, subset = c(0, 3))), "'subset' row numbers must be whole numbers from 1 to 30"),
        list(quote(grow_forest(r$x, r$y, subset = rep(FALSE, 30))), "'subset' selects no row"),
        list(quote(grow_forest(r$x, r$y, subset = "a")), "'subset' must be a logical vector or row numbers"),
        list(quote(grow_forest(mpg ~ wt + offset(hp), data = mtcars)), "no offset"),
        list(quote(grow_forest(mpg ~ 1, data = mtcars)), "names no predictor"),
        list(quote(grow_forest(mpg ~ wt + not_a_column, data = mtcars)), "cannot be taken from 'data'.*not_a_column"),
        list(quote(grow_forest(mpg ~ ., data = mtcars, subset = no_such_thing > 1)), "cannot be taken from 'data'"),
        list(quote(grow_forest(mpg ~ poly(wt, 2), data = mtcars)), "column 'poly\\(wt, 2\\)' has dimensions"),
        list(quote(impute_missing(with_na, r$y, iterations = 0)), "'iterations' must lie between 1 and 1000"),
        list(quote(impute_missing(with_na, r$y, importance = TRUE)), "unknown argument\\(s\\) to impute_missing: 'importance'"),
        list(quote(impute_missing(with_na, replace(r$y, 2, NA))), "missing values in 'y': impute_missing\\(\\) fills in predictors only"),
        list(quote(impute_missing(with_na, r$y[-1])), "'y' has 29 values but 'x' has 30 rows"),
        list(quote(impute_missing(with_na, r$y, verbose = "yes")), "'verbose' must be TRUE or FALSE"),
        list(quote(impute_missing(empty_col, r$y)), "column 'b' has no observed value"),
        list(quote(grow_forest(r$x, r$y[-1])), "'y' has 29 values but 'x' has 30 rows"),
        list(quote(grow_forest(r$x[1, , drop = FALSE], r$y[1:2])), "'y' has 2 values but 'x' has 1 row$"),
        list(quote(grow_forest(r$x, matrix(r$y))), "'y' must be a factor"),
        list(quote(grow_forest(r$x, r$y, n_trees = 0)), "'n_trees' must lie between"),
        list(quote(grow_forest(r$x, r$y, n_trees = 2.5)), "'n_trees' must be a single whole number"),
        list(quote(grow_forest(r$x, r$y, n_try = 0)), "'n_try' must lie between 1 and 4"),
        list(quote(grow_forest(r$x, r$y, n_try = 5)), "'n_try' must lie between 1 and 4"),
        list(quote(grow_forest(r$x, r$y, min_node_size = 0)), "'min_node_size'"),
        list(quote(grow_forest(r$x, r$y, max_nodes = 0)), "'max_nodes'"),
        list(quote(grow_forest(d$x, d$y, max_nodes = 1)), "'max_nodes' must lie between 3"),
        list(quote(grow_forest(d$x, d$y, max_nodes = 10)), "'max_nodes' must be odd"),
        list(quote(grow_forest(r$x, r$y, replace = FALSE, sample_size = 31)), "'sample_size' must lie between 1 and 30"),
        list(quote(grow_forest(d$x, d$y, replace = FALSE, sample_size = 31)), "'sample_size' must lie between 2 and 30"),
        list(quote(grow_forest(d$x, d$y, sample_size = 1)), "'sample_size'"),
        list(quote(grow_forest(d$x, d$y, strata = d$x$g, replace = FALSE,
                               sample_size = c(p = 100, q = 1, r = 1, s = 1))), "exceeds the size of stratum 'p'"),
        list(quote(grow_forest(d$x, d$y, strata = d$x$g, sample_size = c(1, 2))), "one per stratum"),
        list(quote(grow_forest(d$x, d$y, strata = d$x$g[-1])), "'strata' must give a stratum"),
        list(quote(grow_forest(d$x, strata = d$x$g)), "cannot be combined with the unsupervised mode"),
        list(quote(grow_forest(r$x, r$y, strata = d$x$g)), "'strata' is available for classification only"),
        list(quote(grow_forest(d$x, d$y, class_weights = c(1, 0, 1))), "'class_weights' must be positive"),
        list(quote(grow_forest(d$x, d$y, class_weights = c(1, 1))), "'class_weights' must hold 3"),
        list(quote(grow_forest(d$x, d$y, class_weights = c(low = 1, mid = 1, top = 1))), "do not match the classes"),
        list(quote(grow_forest(d$x, d$y, class_weights = c(1e-9, 1, 1))), "too uneven"),
        list(quote(grow_forest(d$x, d$y, class_weights = c(1, 1e-9, 1))),
             "too uneven: a case of class 'mid' would weigh less than 1e-05"),
        list(quote(grow_forest(d$x, d$y, class_weights = c(1e308, 1e308, 1e308))),
             "too large: their sum overflows"),
        list(quote(grow_forest(d$x, d$y, cutoff = c(0.5, -1, 0.5))), "'cutoff' must be positive"),
        list(quote(grow_forest(d$x, d$y, perm_repeats = 2, importance = TRUE)), "regression only"),
        list(quote(grow_forest(d$x, d$y, bias_correction = TRUE)), "regression only"),
        list(quote(grow_forest(r$x, r$y, condition_on = "a")), "needs importance = TRUE"),
        list(quote(grow_forest(r$x, r$y, importance = TRUE, condition_on = "zz")), "unknown variable\\(s\\) 'zz'"),
        list(quote(grow_forest(r$x, r$y, importance = TRUE, condition_on = "a", cond_max_splits = -1)), "'cond_max_splits' must lie between 0 and 30"),
        list(quote(grow_forest(r$x, r$y, importance = TRUE, condition_on = "a", cond_max_splits = 31)), "'cond_max_splits' must lie between 0 and 30"),
        list(quote(grow_forest(r$x, r$y, importance = TRUE, condition_on = list(a = "nope"))), "'condition_on\\$a' names unknown"),
        list(quote(grow_forest(r$x, r$y, keep_last_permutation = TRUE)), "needs importance = TRUE"),
        list(quote(grow_forest(r$x, r$y, proximity = "sometimes")), "'proximity' must be TRUE, FALSE, \"oob\", \"top\" or \"top_oob\""),
        list(quote(grow_forest(r$x, r$y, replace = NA)), "'replace' must be TRUE or FALSE"),
        list(quote(grow_forest(r$x, r$y, test_x = r$x[, 1:2])), "'test_x' lacks the column\\(s\\) 'c', 'd'"),
        list(quote(grow_forest(r$x, r$y, test_x = with_na)), "missing values in column\\(s\\) 'b' of 'test_x': test cases are filled in only with"),
        list(quote(grow_forest(r$x, r$y, test_x = r$x, test_y = r$y[1:3])), "'test_y' has 3 values"),
        list(quote(grow_forest(r$x, r$y, test_y = r$y)), "'test_y' needs 'test_x'"),
        list(quote(grow_forest(d$x, d$y, test_x = d$x, test_y = rep("other", 30))), "class\\(es\\) unknown.*'other'"),
        list(quote(grow_forest(d$x, factor(rep("a", 30)))), "at least two classes"),
        list(quote(grow_forest(constant, d$y)), "no variable of 'x' takes two different values"),
        list(quote(grow_forest(r$x, r$y, ntree = 10)), "unknown argument\\(s\\) to grow_forest: 'ntree'"),
        list(quote(grow_forest(r$x[0, ], numeric(0))), "'x' has no rows"),
        list(quote(grow_forest(list(1, 2), 1:2)), "must be a data frame or a numeric matrix"),
        list(quote(grow_forest(y ~ a * b, data = data.frame(y = 1:30, a = runif(30), b = runif(30)))), "interactions"),
        list(quote(grow_forest(mpg ~ ., data = NULL)), "'data' is needed")
    )
    for (case in cases) {
        expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]])[1])
    }
})

test_that("bad prediction calls are refused with a clear message", {
    d <- untied_classification(n = 30)
    set.seed(1)
    fit <- grow_forest(d$x, d$y, n_trees = 10)
    set.seed(1)
    lost <- grow_forest(d$x, d$y, n_trees = 10, keep_forest = FALSE)
    na_case <- d$x; na_case$a[1] <- NaN
    cases <- list(
        list(quote(predict(lost, d$x)), "keep_forest = FALSE"),
        list(quote(predict(fit, d$x[, -1])), "lacks the column\\(s\\) 'a'"),
        list(quote(predict(fit, na_case)), "missing values in column\\(s\\) 'a' of 'newdata': the forest keeps no fill values"),
        list(quote(predict(fit, transform(d$x, a = Inf))), "non-finite values in column\\(s\\) 'a' of 'newdata'"),
        list(quote(predict(fit, d$x, type = "class")), "'type' must be one of \"response\", \"prob\", \"votes\" \\(got \"class\"\\)"),
        list(quote(predict(fit, d$x, type = 1)), "'type' must be one of"),
        list(quote(forest_oob(fit, type = "probability")), "'type' must be one of \"response\", \"prob\", \"votes\""),
        list(quote(predict(fit, unname(as.matrix(d$x[1:3])))), "has no column names: the forest's predictors are 'a', 'b', 'c', 'g'"),
        list(quote(predict(fit, transform(d$x, g = as.numeric(g)))), "column 'g' of 'newdata' must be a factor"),
        list(quote(predict(fit, transform(d$x, a = factor(a)))), "column 'a' of 'newdata' must be numeric"),
        list(quote(predict(fit)), "'newdata' is needed"),
        list(quote(predict(fit, d$x, nodes = NA)), "'nodes' must be TRUE or FALSE"),
        list(quote(forest_proximity(fit)), "proximity = TRUE"),
        list(quote(forest_inbag(fit)), "keep_inbag = TRUE"),
        list(quote(forest_tree(fit, 11)), "'k' must lie between 1 and 10")
    )
    for (case in cases) {
        expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]])[1])
    }
    r <- untied_regression(n = 30)
    set.seed(2)
    rfit <- grow_forest(r$x, r$y, n_trees = 5)
    expect_error(predict(rfit, r$x, type = "prob"), "for classification forests")
})

test_that("a damaged forest object is refused before prediction", {
    d <- untied_classification(n = 40)
    set.seed(3)
    fit <- grow_forest(d$x, d$y, n_trees = 8)
    r <- untied_regression(n = 40)
    set.seed(4)
    rfit <- grow_forest(r$x, r$y, n_trees = 8)
    # Damage in the full arrays of a fit saved by an earlier version; the
    # fit's own compact form is damaged in test-tree-store.R.
    fit <- as_padded_fit(fit)
    rfit <- as_padded_fit(rfit)
    first_split <- function(f) which(f$forest$node_state[, 1] != -1L)[1]
    damage <- list(
        function(f) { f$forest$split_var[first_split(f), 1] <- 0L; f },
        function(f) { f$forest$split_var[first_split(f), 1] <- 99L; f },
        function(f) { f$forest$child_pair[2 * first_split(f) - 1, 1] <- 1L; f },
        function(f) { f$forest$child_pair[2 * first_split(f), 1] <- 10000L; f },
        function(f) { f$forest$node_class[f$forest$node_state[, 2] == -1L, 2][1] <- 7L; f },
        function(f) { f$forest$node_count[3] <- f$forest$max_nodes + 1L; f },
        function(f) { f$forest$node_count[3] <- 0L; f },
        function(f) { f$forest$node_state <- f$forest$node_state[-1]; f },
        function(f) { f$forest$n_trees <- 9; f },
        function(f) { f$forest$split_point[] <- 2^40; f$forest$split_var[f$forest$node_state != -1L] <- 4L; f },
        function(f) { f$layout$level_count[4] <- 40L; f },
        function(f) { f$layout$levels$g <- letters[1:9]; f },
        function(f) { f$layout$kind[1] <- "factor"; f },
        function(f) { f$layout$kind[4] <- "ranked"; f },
        function(f) { f$layout$kind <- f$layout$kind[-1]; f },
        function(f) { f$layout$kind[2] <- "ordered"; f$layout$levels[2] <- list(NULL); f },
        function(f) { f$cutoff <- c(1, 1); f },
        function(f) { f$forest$kind <- "regression"; f },
        function(f) { f$forest$split_var <- f$forest$split_var + 0.5; f }
    )
    for (i in seq_along(damage)) {
        expect_error(predict(damage[[i]](fit), d$x), "damaged",
                     label = paste("classification damage", i))
    }
    rdamage <- list(
        function(f) { f$forest$left_child[first_split(f), 1] <- first_split(f); f },
        function(f) { f$forest$right_child[first_split(f), 1] <- -3L; f },
        function(f) { f$forest$split_var[first_split(f), 1] <- 5L; f },
        function(f) { f$forest$node_value <- NULL; f },
        function(f) { f$forest$max_nodes <- 2^40; f }
    )
    for (i in seq_along(rdamage)) {
        expect_error(predict(rdamage[[i]](rfit), r$x), "damaged",
                     label = paste("regression damage", i))
    }
    expect_error(predict(structure(list(), class = "thornbeck_forest"), d$x), "keep_forest")
    # The undamaged forests still predict.
    expect_length(predict(fit, d$x), 40)
    expect_length(predict(rfit, r$x), 40)
})
