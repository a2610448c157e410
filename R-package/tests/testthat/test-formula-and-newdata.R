# The formula's terms choose the predictors; new data is matched by name
# and holds every predictor itself; the prediction's tie-breaks draw on R's
# stream; a 0/1 response is said to give a regression forest; unused
# response levels stay.

test_that("a formula uses exactly the variables its terms name", {
    set.seed(1)
    fit <- grow_forest(mpg ~ . - wt - disp, data = mtcars, n_trees = 20)
    expect_identical(fit$layout$names, setdiff(names(mtcars), c("mpg", "wt", "disp")))
    # The same forest as from the columns themselves, draw for draw.
    set.seed(1)
    plain <- grow_forest(mtcars[fit$layout$names], mtcars$mpg, n_trees = 20)
    expect_identical(fit$forest, plain$forest)
    # A removed column is not even looked at: it may hold anything.
    odd <- mtcars
    odd$wt <- as.complex(odd$wt)
    set.seed(1)
    expect_identical(grow_forest(mpg ~ . - wt - disp, data = odd, n_trees = 20)$forest,
                     fit$forest)
    # Transformations are computed at fit and again from new data.
    set.seed(2)
    logged <- grow_forest(log(mpg) ~ log(hp) + wt, data = mtcars, n_trees = 20)
    expect_identical(logged$layout$names, c("log(hp)", "wt"))
    set.seed(2)
    by_hand <- grow_forest(data.frame(`log(hp)` = log(mtcars$hp), wt = mtcars$wt,
                                      check.names = FALSE), log(mtcars$mpg), n_trees = 20)
    expect_identical(logged$forest, by_hand$forest)
    expect_identical(predict(logged, mtcars[c("hp", "wt")]),
                     predict(by_hand, data.frame(`log(hp)` = log(mtcars$hp), wt = mtcars$wt,
                                                 check.names = FALSE, row.names = rownames(mtcars))))
    expect_error(grow_forest(mpg ~ wt:hp, data = mtcars), "interactions.*'wt:hp'")
    expect_error(grow_forest(mpg ~ (wt + hp)^2, data = mtcars), "interactions")
})

test_that("new data is matched by column name only", {
    set.seed(3)
    d <- data.frame(V1 = runif(50), V3 = runif(50))
    y <- 10 * d$V3
    set.seed(31)
    fit <- grow_forest(d, y, n_trees = 30)
    # Columns in another order give the same predictions; extras are ignored.
    shuffled <- data.frame(extra = 1, V3 = d$V3, V1 = d$V1)
    expect_identical(predict(fit, shuffled), predict(fit, d))
    # V2 is not V3, whatever its position.
    expect_error(predict(fit, data.frame(V1 = d$V1, V2 = d$V3)),
                 "'newdata' lacks the column\\(s\\) 'V3'")
    expect_error(predict(fit, unname(as.matrix(d))), "no column names.*'V1', 'V3'")
    # A matrix fit without column names predicts from a matrix without them.
    m <- as.matrix(d)
    colnames(m) <- NULL
    set.seed(31)
    mfit <- grow_forest(m, y, n_trees = 30)
    expect_identical(unname(predict(mfit, m)), unname(predict(fit, d)))
    expect_error(predict(mfit, m[, 1, drop = FALSE]), "1 unnamed column\\(s\\) but the forest was grown on 2")
})

test_that("a formula fit takes every predictor from the new data", {
    set.seed(4)
    fit <- grow_forest(mpg ~ wt + hp, data = mtcars, n_trees = 20)
    wt <- rep(100, nrow(mtcars))
    expect_error(predict(fit, mtcars["hp"]), "'newdata' lacks the column\\(s\\) 'wt'")
    expect_error(predict(fit, data.frame(hp = 1:3)), "lacks the column\\(s\\) 'wt'")
    expect_length(predict(fit, mtcars[c("hp", "wt")]), nrow(mtcars))
})

test_that("prediction tie-breaks draw from R's stream and move it on", {
    d <- untied_classification(n = 60)
    set.seed(5)
    # Two trees and three classes: most cases are tied.
    fit <- grow_forest(d$x, d$y, n_trees = 2)
    set.seed(10)
    first <- predict(fit, d$x)
    second <- predict(fit, d$x)
    after <- runif(3)
    set.seed(10)
    expect_identical(predict(fit, d$x), first)
    expect_identical(predict(fit, d$x), second)
    expect_identical(runif(3), after)
    expect_false(identical(first, second))
    set.seed(10)
    expect_false(identical(runif(3), after))
})

test_that("a 0/1 response grows a regression forest and says so once", {
    set.seed(6)
    x <- data.frame(a = runif(40), b = runif(40))
    y <- as.integer(x$a > 0.5)
    expect_message(fit <- grow_forest(x, y, n_trees = 10), "only 0 and 1.*factor\\(y\\)")
    expect_identical(fit$type, "regression")
    messages <- character(0)
    withCallingHandlers(
        grow_forest(transform(x, a = replace(a, 3, NA)), y, n_trees = 5,
                    na_action = "impute"),
        message = function(m) {
            messages <<- c(messages, conditionMessage(m))
            invokeRestart("muffleMessage")
        })
    expect_equal(sum(grepl("only 0 and 1", messages)), 1L)
    expect_silent(grow_forest(x, factor(y), n_trees = 5))
    expect_silent(grow_forest(x, y + 0.5, n_trees = 5))
})

test_that("unused levels of a factor response stay in the fit", {
    grow_forest_same <- function(x, y) {
        set.seed(7)
        grow_forest(x, y, n_trees = 20)
    }
    set.seed(7)
    y <- factor(as.character(iris$Species), levels = c("setosa", "versicolor", "virginica", "other"))
    fit <- grow_forest(iris[-5], y, n_trees = 20)
    expect_identical(levels(predict(fit, iris[-5])), levels(y))
    expect_equal(dim(table(predict(fit, iris[-5]), y)), c(4L, 4L))
    expect_equal(dim(table(forest_oob(fit), y)), c(4L, 4L))
    expect_identical(colnames(predict(fit, iris[-5], type = "prob")), levels(y))
    expect_true(all(predict(fit, iris[-5], type = "votes")[, "other"] == 0))
    expect_identical(rownames(fit$confusion), levels(y))
    # The tools read the same levels.
    expect_equal(forest_margin(fit), forest_margin(grow_forest_same(iris[-5], droplevels(y))))
    pd <- partial_dependence(fit, "Petal.Length", iris, n_points = 3)
    expect_identical(levels(pd[[2]]), levels(y))
    # The trees are those of the three classes with cases.
    set.seed(7)
    expect_identical(grow_forest(iris[-5], droplevels(y), n_trees = 20)$forest, fit$forest)
})

test_that("subset works as in lm()", {
    set.seed(8)
    a <- grow_forest(mpg ~ wt + hp + cyl, data = mtcars, subset = cyl != 6, n_trees = 20)
    set.seed(8)
    b <- grow_forest(mpg ~ wt + hp + cyl, data = mtcars[mtcars$cyl != 6, ], n_trees = 20)
    expect_identical(a$forest, b$forest)
    expect_equal(a$n_cases, sum(mtcars$cyl != 6))
    keep <- 1:20
    set.seed(8)
    c <- grow_forest(mpg ~ wt + hp + cyl, data = mtcars, subset = keep, n_trees = 20)
    set.seed(8)
    d <- grow_forest(mtcars[1:20, c("wt", "hp", "cyl")], mtcars$mpg[1:20], n_trees = 20)
    expect_identical(c$forest, d$forest)
    set.seed(8)
    e <- grow_forest(mtcars[c("wt", "hp", "cyl")], mtcars$mpg, subset = mtcars$cyl != 6,
                     n_trees = 20)
    expect_identical(e$forest, a$forest)
})
