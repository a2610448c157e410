# The everyday tools around a fit: printing, partial dependence, tuning,
# margins, outlier scores and the plots' legend placement.

test_that("print and summary put every count in the right number", {
    d <- untied_regression(n = 12)
    set.seed(21)
    one <- grow_forest(d$x["a"], d$y, n_trees = 1)
    set.seed(22)
    two <- grow_forest(d$x[c("a", "b")], d$y, n_trees = 2)
    cases <- list(
        list(one, print, "1 tree, 1 of 1 variable tried per split, 12 cases"),
        list(one, function(f) print(summary(f)),
             "12 cases, 1 variable; 1 tree, 1 variable tried per split,"),
        list(two, print, "2 trees, 1 of 2 variables tried per split, 12 cases"),
        list(two, function(f) print(summary(f)),
             "12 cases, 2 variables; 2 trees, 1 variable tried per split,"))
    for (case in cases) {
        text <- paste(capture.output(case[[2]](case[[1]])), collapse = "\n")
        expect_true(grepl(case[[3]], text, fixed = TRUE), info = case[[3]])
    }
    air <- airquality[1:60, ]
    cases <- list(
        list("omit", "27 rows with missing values left out"),
        list("rough", paste0("missing values filled with column medians and most frequent ",
                             "levels \\(in new data too\\)\n25 rows without a response left out")),
        list("impute", paste0("missing values imputed from proximities \\(in new data: ",
                              "column medians and most frequent levels\\)\n",
                              "25 rows without a response left out")))
    for (case in cases) {
        set.seed(47)
        fit <- suppressMessages(grow_forest(Ozone ~ ., data = air, n_trees = 10,
                                            na_action = case[[1]]))
        expect_output(print(fit), case[[2]])
        expect_output(print(summary(fit)), case[[2]])
    }
    set.seed(48)
    one_missing <- rbind(na.omit(air)[1:10, ], air[6, ])   # no Solar.R on day 6
    fit <- grow_forest(Ozone ~ ., data = one_missing, n_trees = 3, na_action = "omit")
    expect_output(print(fit), "\n1 row with missing values left out")
    for (quiet in c("fail", "omit")) {
        set.seed(49)
        fit <- grow_forest(Ozone ~ ., data = na.omit(air), n_trees = 5, na_action = quiet)
        expect_false(any(grepl("missing|left out", capture.output(print(fit)))))
    }
    d <- untied_regression(n = 30)
    grown <- grow_forest(d$x, d$y, n_trees = 7, block_trees = 3, seed = 9)
    growth <- list(
        list(grown, "grown in 3 blocks of at most 3 trees \\(seed 9\\)"),
        list(grow_forest(d$x, d$y, n_trees = 6, block_trees = 6, seed = 9),
             "grown in 1 block of 6 trees \\(seed 9\\)"),
        list(grow_more(grown, 2), "grown in 4 blocks of at most 3 trees \\(seed 9\\)"),
        list(combine_forests(grown, grow_forest(d$x, d$y, n_trees = 3, block_trees = 3, seed = 4)),
             "combined from forests grown in blocks \\(seeds 9, 4\\)"),
        list(grow_forest(d$x, d$y, n_trees = 3, single_stream = TRUE),
             "grown in one run on R's random stream"))
    for (case in growth) {
        expect_output(print(case[[1]]), case[[2]])
        expect_output(print(summary(case[[1]])), case[[2]])
    }
    set.seed(23)
    big <- grow_forest(Species ~ ., data = iris, n_trees = 1200)
    expect_output(print(big), "1,200 trees, 2 of 4 variables tried per split, 150 cases",
                  fixed = TRUE)
})

# Held at g, the averaged prediction, computed case by case.
by_hand <- function(fit, data, values, type = "response") {
    held <- data
    for (v in names(values)) held[[v]] <- rep(values[[v]], nrow(data))
    p <- predict(fit, held, type = type)
    if (is.matrix(p)) colMeans(p) else mean(p)
}

test_that("partial dependence on a variable no tree splits on is flat", {
    d <- untied_regression(n = 50)
    x <- d$x
    x$flat <- 0.5          # constant in training: no split is possible on it
    set.seed(24)
    reg <- grow_forest(x, d$y, n_trees = 30)
    pd <- partial_dependence(reg, "flat", x, grid = c(-10, 0, 0.5, 3, 100))
    expect_identical(pd$flat, c(-10, 0, 0.5, 3, 100))
    expect_length(unique(pd$yhat), 1L)
    expect_equal(pd$yhat[1], mean(predict(reg, x)))

    cd <- untied_classification(n = 60)
    cx <- cd$x
    cx$flat <- factor("only", levels = c("only", "other"))
    set.seed(25)
    cls <- grow_forest(cx, cd$y, n_trees = 30)
    pd <- partial_dependence(cls, "flat", cx, grid = c("only", "other"))
    expect_identical(levels(pd$class), levels(cd$y))
    for (k in levels(cd$y)) expect_length(unique(pd$prob[pd$class == k]), 1L)
})

test_that("partial dependence averages predict() over the data at every grid point", {
    d <- untied_regression(n = 40)
    set.seed(26)
    reg <- grow_forest(d$x, d$y, n_trees = 25)
    pd <- partial_dependence(reg, "a", d$x, grid = c(0.1, 0.5, 0.9))
    expect_equal(pd$yhat, sapply(c(0.1, 0.5, 0.9), function(g)
        by_hand(reg, d$x, list(a = g))))
    # Default grid: evenly spaced over the column's range.
    pd <- partial_dependence(reg, "a", d$x, n_points = 7)
    expect_equal(pd$a, seq(min(d$x$a), max(d$x$a), length.out = 7))

    cd <- untied_classification(n = 60)
    set.seed(27)
    cls <- grow_forest(cd$x, cd$y, n_trees = 25)
    for (type in c("prob", "votes")) {
        pd <- partial_dependence(cls, c("a", "g"), cd$x, type = type, n_points = 4)
        expect_identical(names(pd), c("a", "g", "class", type))
        expect_equal(nrow(pd), 4 * nlevels(cd$x$g) * nlevels(cd$y))
        # every class and grid combination, all four levels of 'g' among them
        expect_setequal(as.character(unique(pd$g)), levels(cd$x$g))
        at <- pd[pd$g == "r" & pd$a == pd$a[2], ]
        want <- by_hand(cls, cd$x, list(a = pd$a[2], g = "r"), type = type)
        expect_equal(at[[type]], unname(want[as.character(at$class)]))
    }
    pd <- partial_dependence(cls, "a", cd$x, n_points = 5)
    expect_equal(as.vector(tapply(pd$prob, pd$a, sum)), rep(1, 5))
    # A level the forest knows may be held over data that lacks it.
    some <- droplevels(cd$x[cd$x$g != "s", ])
    pd <- partial_dependence(cls, "g", some, grid = c("p", "s"))
    expect_equal(pd$prob[pd$g == "s"], unname(by_hand(cls, some, list(g = "s"), "prob")))
})

test_that("partial dependence gives the same values however the grid is split into calls", {
    cd <- untied_classification(n = 30)
    set.seed(28)
    cls <- grow_forest(cd$x, cd$y, n_trees = 15)
    grid <- expand.grid(a = c(0.2, 0.4, 0.6), g = c("p", "s"), stringsAsFactors = FALSE)
    whole <- thornbeck:::partial_values(cls, cd$x, grid, c("a", "g"), "prob")
    piecewise <- thornbeck:::partial_values(cls, cd$x, grid, c("a", "g"), "prob",
                                            chunk = 2 * 30 * 4)
    expect_identical(piecewise, whole)
})

test_that("a formula fit works on its data, and a data frame grid is used as given", {
    set.seed(29)
    fit <- grow_forest(mpg ~ wt + hp + cyl, data = mtcars, n_trees = 30)
    grid <- data.frame(wt = c(2, 3, 4, 3), hp = c(100, 100, 200, 300))
    pd <- partial_dependence(fit, c("wt", "hp"), mtcars, grid = grid)
    expect_identical(pd[c("wt", "hp")], grid)
    expect_equal(pd$yhat[4], by_hand(fit, mtcars[c("wt", "hp", "cyl")],
                                     list(wt = 3, hp = 300)))
    # A transformed term is held through the column it reads.
    set.seed(46)
    logged <- grow_forest(mpg ~ log(wt) + hp, data = mtcars, n_trees = 30)
    pd <- partial_dependence(logged, "wt", mtcars, grid = c(2, 4))
    expect_equal(pd$yhat, c(by_hand(logged, mtcars, list(wt = 2)),
                            by_hand(logged, mtcars, list(wt = 4))))
    expect_error(partial_dependence(logged, "log(wt)", mtcars),
                 "'var' names 'log\\(wt\\)', not a predictor of the forest \\(its predictors: 'wt', 'hp'\\)")
})

test_that("partial dependence reads data with missing values as predict() does", {
    air <- airquality[1:80, ]
    set.seed(50)
    fit <- grow_forest(Ozone ~ ., data = air, n_trees = 20, na_action = "rough")
    pd <- partial_dependence(fit, "Solar.R", air, n_points = 4)
    seen <- range(air$Solar.R, na.rm = TRUE)
    expect_equal(pd$Solar.R, seq(seen[1], seen[2], length.out = 4))
    expect_equal(pd$yhat[3], by_hand(fit, air, list(Solar.R = pd$Solar.R[3])))
    set.seed(51)
    strict <- grow_forest(Ozone ~ ., data = na.omit(air), n_trees = 5)
    expect_error(partial_dependence(strict, "Wind", air), "'Solar.R' of 'data'")
})

test_that("dates, logicals and ordered factors are held as values of their own kind", {
    set.seed(52)
    n <- 60
    d <- data.frame(day = as.Date("2020-01-01") + sample(0:365, n), flag = runif(n) > 0.5,
                    grade = factor(sample(c("lo", "mid", "hi"), n, TRUE),
                                   levels = c("lo", "mid", "hi"), ordered = TRUE))
    d$y <- as.numeric(d$day - min(d$day)) / 30 + 3 * d$flag + as.integer(d$grade) + rnorm(n)
    fit <- grow_forest(y ~ ., data = d, n_trees = 20)
    pd <- partial_dependence(fit, c("day", "grade"),  d,
                             grid = list(day = as.Date(c("2020-03-01", "2020-09-01"))))
    expect_s3_class(pd$day, "Date")
    expect_identical(levels(pd$grade), c("lo", "mid", "hi"))
    expect_equal(pd$yhat[pd$grade == "mid" & pd$day == as.Date("2020-09-01")],
                 by_hand(fit, d, list(day = as.Date("2020-09-01"), grade = pd$grade[3])))
    expect_identical(partial_dependence(fit, "flag", d)$flag, c(FALSE, TRUE))
    expect_error(partial_dependence(fit, "day", d, grid = 1:3),
                 "'grid' for 'day' must be of class 'Date'")
    expect_error(partial_dependence(fit, "flag", d, grid = "TRUE"),
                 "'grid' for 'flag' must be TRUE or FALSE")
})

test_that("bad partial-dependence calls are refused with a message naming the argument", {
    cd <- untied_classification(n = 40)
    set.seed(30)
    cls <- grow_forest(cd$x, cd$y, n_trees = 10)
    set.seed(31)
    bare <- grow_forest(cd$x, cd$y, n_trees = 5, keep_forest = FALSE)
    set.seed(32)
    unsup <- grow_forest(cd$x, n_trees = 5)
    cases <- list(
        list(quote(partial_dependence(cls, "zz", cd$x)), "'var' names 'zz', not a predictor"),
        list(quote(partial_dependence(cls, c("a", "b", "c"), cd$x)), "'var' must name one or two"),
        list(quote(partial_dependence(cls, c("a", "a"), cd$x)), "'var' names the same"),
        list(quote(partial_dependence(cls, 1, cd$x)), "'var' must name"),
        list(quote(partial_dependence(cls, "a")), "'data' is needed"),
        list(quote(partial_dependence(cls, "a", cd$x[c("a", "b")])), "'data' lacks.*'c', 'g'"),
        list(quote(partial_dependence(cls, "a", cd$x, grid = c("x", "y"))),
             "'grid' for 'a' must be numeric"),
        list(quote(partial_dependence(cls, "g", cd$x, grid = 1:2)),
             "'grid' for 'g' must hold level labels"),
        list(quote(partial_dependence(cls, "g", cd$x, grid = c("p", "w"))),
             "'grid' for 'g' holds level\\(s\\) 'w'"),
        list(quote(partial_dependence(cls, "g", droplevels(cd$x[cd$x$g != "s", ]),
                                      grid = c("s", "t"))),
             "'grid' for 'g' holds level\\(s\\) 't' that the forest does not know"),
        list(quote(partial_dependence(cls, "a", cd$x, grid = c(0.1, NA))),
             "'grid' for 'a' holds missing values"),
        list(quote(partial_dependence(cls, "a", cd$x, grid = c(0.1, Inf))),
             "'grid' for 'a' must be finite"),
        list(quote(partial_dependence(cls, c("a", "g"), cd$x, grid = list(b = 1))),
             "'grid' names 'b', not in 'var'"),
        list(quote(partial_dependence(cls, c("a", "g"), cd$x, grid = data.frame(a = 1))),
             "'grid' lacks the column\\(s\\) 'g'"),
        list(quote(partial_dependence(cls, "a", cd$x, n_points = 1)), "'n_points'"),
        list(quote(partial_dependence(cls, "a", transform(cd$x, g = replace(as.character(g), 2, "new")))),
             "column 'g' of 'data' has level\\(s\\) unknown.*'new'"),
        list(quote(partial_dependence(cls, "a", cd$x, type = "response")), "'type' must be one of 'prob', 'votes'"),
        list(quote(partial_dependence(bare, "a", cd$x)), "keep_forest = FALSE"),
        list(quote(partial_dependence(unsup, "a", cd$x)), "classification or regression"),
        list(quote(partial_dependence(list(), "a", cd$x)), "not a thornbeck forest"),
        list(quote(plot_partial(cd$x)), "'x' must be a table made by partial_dependence"),
        list(quote(plot_partial(partial_dependence(cls, "a", cd$x), class = "none")),
             "'class' must name classes"),
        list(quote(plot_partial(partial_dependence(cls, c("a", "b"), cd$x, n_points = 3),
                                class = c("low", "mid"))), "'class' must name one class"))
    for (case in cases)
        expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("plot_partial draws one and two variables of either kind", {
    pdf(NULL)
    on.exit(grDevices::dev.off())
    cd <- untied_classification(n = 40)
    set.seed(33)
    cls <- grow_forest(cd$x, cd$y, n_trees = 10)
    d <- untied_regression(n = 30)
    set.seed(34)
    reg <- grow_forest(d$x, d$y, n_trees = 10)
    tables <- list(partial_dependence(cls, "a", cd$x, n_points = 5),
                   partial_dependence(cls, "g", cd$x),
                   partial_dependence(cls, c("a", "b"), cd$x, n_points = 4),
                   partial_dependence(cls, c("g", "a"), cd$x, n_points = 4),
                   partial_dependence(reg, "a", d$x, n_points = 5),
                   partial_dependence(reg, c("a", "d"), d$x, n_points = 4))
    for (pd in tables) expect_identical(plot_partial(pd), pd)
    expect_silent(plot_partial(tables[[3]], class = "mid"))
})

test_that("tune_n_try grows one forest per value on R's stream, in increasing order", {
    d <- untied_regression(n = 40)
    set.seed(35)
    tab <- tune_n_try(d$x, d$y, n_try = c(3, 1), n_trees = 15, plot = FALSE)
    set.seed(35)
    f1 <- grow_forest(d$x, d$y, n_try = 1, n_trees = 15)
    f3 <- grow_forest(d$x, d$y, n_try = 3, n_trees = 15)
    expect_identical(tab$n_try, c(1L, 3L))
    expect_identical(tab$oob_error, c(f1$mse[15], f3$mse[15]))
    expect_identical(tab$pct_var_explained,
                     c(f1$pct_var_explained[15], f3$pct_var_explained[15]))

    # Default values: every n_try for four variables, the default grown first.
    set.seed(36)
    tab <- tune_n_try(Species ~ ., data = iris, n_trees = 10, plot = FALSE)
    set.seed(36)
    f2 <- grow_forest(Species ~ ., data = iris, n_trees = 10)
    expect_identical(tab$n_try, 1:4)
    expect_identical(attr(tab, "default_n_try"), 2L)
    expect_identical(tab$oob_error[2], unname(f2$error[10, "OOB"]))
    expect_message(tune_n_try(Species ~ ., data = iris, n_try = 2, n_trees = 5,
                              plot = FALSE, trace = TRUE), "n_try = 2: out-of-bag error rate")
    pdf(NULL)
    on.exit(grDevices::dev.off())
    expect_identical(plot(tab), tab)
})

test_that("the default n_try range spans a quarter to three times the default", {
    expect_identical(thornbeck:::default_n_try_range(2L, 5L), 1:5)
    expect_identical(thornbeck:::default_n_try_range(4L, 20L), c(1L, 2L, 4L, 6L, 8L, 12L))
    expect_identical(thornbeck:::default_n_try_range(6L, 12L), c(2L, 3L, 6L, 9L, 12L))
})

test_that("bad tuning calls are refused with a message naming the argument", {
    d <- untied_regression(n = 20)
    cases <- list(
        list(quote(tune_n_try(d$x, d$y, n_try = 0)), "'n_try' must lie between 1 and 4"),
        list(quote(tune_n_try(d$x, d$y, n_try = c(1, 5))), "'n_try' must lie between 1 and 4"),
        list(quote(tune_n_try(d$x, d$y, n_try = "2")), "'n_try' must be a vector"),
        list(quote(tune_n_try(d$x, d$y, n_try = 1.5)), "'n_try' must be a single whole"),
        list(quote(tune_n_try(d$x, d$y, plot = NA)), "'plot' must be TRUE or FALSE"),
        list(quote(tune_n_try(d$x)), "'y' is needed"),
        list(quote(tune_n_try(y ~ .)), "'data' is needed"),
        list(quote(tune_n_try(mpg ~ ., data = mtcars, n_try = 11, n_trees = 5, plot = FALSE)),
             "'n_try' must lie between 1 and 10"))
    for (case in cases)
        expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("margins come from the out-of-bag vote shares", {
    set.seed(37)
    fit <- grow_forest(Species ~ ., data = iris[c(1:3, 51:53, 101:104), ], n_trees = 5)
    fit$y <- factor(c("setosa", "setosa", "versicolor", "virginica", "setosa",
                      "setosa", "virginica", "versicolor", "setosa", "virginica"),
                    levels = levels(iris$Species))
    fit$oob$votes[] <- c(3, 1, 0, 2, 0, 0, 1, 0, 4, 0,
                         1, 2, 2, 2, 0, 0, 0, 2, 0, 0,
                         0, 1, 0, 0, 0, 5, 1, 0, 0, 4)
    expect_equal(forest_margin(fit),
                 c((3 - 1) / 4, (1 - 2) / 4, (2 - 0) / 2, (0 - 2) / 4, NA,
                   (0 - 5) / 5, (1 - 1) / 2, (2 - 0) / 2, (4 - 0) / 4, (4 - 0) / 4))

    # On a real fit: a positive margin is a correct out-of-bag vote.
    set.seed(38)
    fit <- grow_forest(Species ~ ., data = iris, n_trees = 50)
    m <- forest_margin(fit)
    oob <- forest_oob(fit)
    expect_true(all(m >= -1 & m <= 1, na.rm = TRUE))
    clear <- !is.na(m) & m != 0
    expect_identical(m[clear] > 0, (oob == iris$Species)[clear])
})

test_that("outlier scores are n over the squared proximities within the class, by median and MAD", {
    set.seed(39)
    fit <- grow_forest(Species ~ ., data = iris[c(1:4, 51:54), ], n_trees = 5,
                       proximity = TRUE)
    fit$y <- factor(rep(c("setosa", "versicolor"), each = 4), levels = levels(iris$Species))
    within <- matrix(c(1, .5, 0, 0,
                       .5, 1, .5, 0,
                       0, .5, 1, .5,
                       0, 0, .5, 1), 4)
    prox <- matrix(0.9, 8, 8)          # between the classes: never counted
    prox[1:4, 1:4] <- within
    prox[5:8, 5:8] <- within[c(2, 1, 4, 3), c(2, 1, 4, 3)]
    fit$proximity <- prox
    # Raw scores 8 / c(1.25, 1.5, 1.5, 1.25), median 5.867, every absolute
    # deviation 0.533: scores of plus or minus 1 / 1.4826.
    s <- 1 / 1.4826
    expect_equal(outlier_score(fit), c(s, -s, -s, s, -s, s, s, -s), tolerance = 1e-12)
    # As one group the proximities of 0.9 between the classes count too:
    # half the cases sum to 1.25 + 4 x 0.81, half to 1.5 + 4 x 0.81.
    expect_equal(outlier_score(fit, groups = rep(1, 8)), c(s, -s, -s, s, -s, s, s, -s),
                 tolerance = 1e-12)

    # A setosa case labelled virginica is the outlier of its new class.
    ir <- iris
    ir$Species[7] <- "virginica"
    set.seed(40)
    fit <- grow_forest(Species ~ ., data = ir, n_trees = 100, proximity = TRUE)
    score <- outlier_score(fit)
    expect_identical(which.max(score[ir$Species == "virginica"]),
                     which(which(ir$Species == "virginica") == 7))
    expect_gt(score[7], 5)
})

test_that("margins and outlier scores refuse forests they do not apply to", {
    d <- untied_regression(n = 20)
    set.seed(41)
    reg <- grow_forest(d$x, d$y, n_trees = 5)
    set.seed(42)
    unsup <- grow_forest(d$x, n_trees = 5)
    set.seed(43)
    cls <- grow_forest(Species ~ ., data = iris, n_trees = 5, proximity = TRUE)
    cases <- list(
        list(quote(forest_margin(reg)), "margins need a classification forest.*a regression"),
        list(quote(forest_margin(unsup)), "margins need a classification forest.*an unsupervised"),
        list(quote(forest_margin(iris)), "not a thornbeck forest"),
        list(quote(outlier_score(reg)), "grow it with proximity = TRUE"),
        list(quote(outlier_score(cls, groups = 1:3)), "'groups' must give one value per training case \\(150\\)"),
        list(quote(outlier_score(cls, groups = c(NA, iris$Species[-1]))), "'groups' holds missing"))
    for (case in cases)
        expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
    set.seed(44)
    reg <- grow_forest(d$x, d$y, n_trees = 20, proximity = TRUE)
    expect_equal(median(outlier_score(reg)), 0)
})

test_that("a legend goes to a corner no point or line enters, else above the data", {
    pdf(NULL, width = 7, height = 5)
    on.exit(grDevices::dev.off())
    args <- list(legend = c("first curve", "second curve"), lty = 1, bty = "n")
    box_of <- function(corner) {
        r <- do.call(legend, c(list(corner), args, list(plot = FALSE)))$rect
        c(r$left, r$left + r$w, r$top - r$h, r$top)
    }
    rising <- list(list(x = 0:10, y = 0:10))
    expect_identical(thornbeck:::open_frame(c(0, 10), c(0, 10), rising, args), "topleft")
    falling <- list(list(x = 0:10, y = 10:0), list(x = c(0, 10), y = c(0, 0)))
    expect_identical(thornbeck:::open_frame(c(0, 10), c(0, 10), falling, args), "topright")
    # A line along each side: no corner is free, so the range grows at the top.
    framed <- list(list(x = c(0, 10, 10, 0, 0), y = c(0, 0, 10, 10, 0)))
    corner <- thornbeck:::open_frame(c(0, 10), c(0, 10), framed, args)
    expect_gt(par("usr")[4], 10.5)
    expect_false(thornbeck:::shape_enters(framed[[1]], box_of(corner)))
    expect_null(thornbeck:::open_frame(c(0, 1), c(0, 1), rising, NULL))

    box <- c(2, 4, 2, 4)
    hits <- list(
        list(list(x = c(0, 6), y = c(3, 3)), TRUE),           # crosses, no end inside
        list(list(x = c(0, 6), y = c(5, 5)), FALSE),          # passes above
        list(list(x = c(0, 1, 6), y = c(0, 5, 5)), FALSE),
        list(list(x = c(0, 1.9), y = c(0, 6)), FALSE),        # passes left of it
        list(list(x = 3, y = 3, lines = FALSE), TRUE),
        list(list(x = c(1, 5), y = c(1, 5), lines = FALSE), FALSE),
        list(list(x = c(0, NA, 3), y = c(0, NA, 3)), TRUE),   # a lone point between gaps
        list(list(x = c(0, NA, 6), y = c(3, NA, 3)), FALSE))  # the gap spans the box
    for (h in hits)
        expect_identical(thornbeck:::shape_enters(h[[1]], box), h[[2]],
                         info = deparse(h[[1]]))
})

test_that("the importance plot shows the measures with their standard errors", {
    pdf(NULL)
    on.exit(grDevices::dev.off())
    set.seed(45)
    fit <- grow_forest(Species ~ ., data = iris, n_trees = 30, importance = TRUE)
    imp <- forest_importance(fit)
    v <- plot_importance(fit, n_vars = 2)
    expect_identical(names(v), rownames(imp)[order(imp$permutation, decreasing = TRUE)][1:2])
    expect_identical(unname(plot_importance(fit, "setosa", n_se = 2)),
                     sort(imp$setosa, decreasing = TRUE))
    expect_length(plot_importance(fit, "gain", n_se = 0), 4L)
    expect_error(plot_importance(fit, "permutation_se"), "'measure' must be one of")
    expect_error(plot_importance(fit, n_se = -1), "'n_se' must be a single number")
})
