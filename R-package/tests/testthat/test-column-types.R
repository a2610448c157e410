# Column types: character and logical columns are factors, dates and times
# are numbers, an ordered factor is its level number, and an unordered
# factor of more than 32 levels is split by the rank of its levels.

test_that("character and logical columns are factors, dates and times numbers", {
    set.seed(1)
    n <- 60
    day <- as.Date("2020-01-01") + sample(0:400, n)
    when <- as.POSIXct("2021-06-01 12:00:00", tz = "UTC") + runif(n, 0, 1e6)
    raw <- data.frame(s = sample(c("b", "a", "c"), n, TRUE), l = runif(n) > 0.5,
                      day = day, when = when, stringsAsFactors = FALSE)
    y <- as.numeric(raw$day) / 100 + (raw$s == "a") + rnorm(n)
    plain <- data.frame(s = factor(raw$s), l = factor(raw$l, levels = c("FALSE", "TRUE")),
                        day = as.numeric(raw$day), when = as.numeric(raw$when))
    set.seed(2)
    fit <- grow_forest(raw, y, n_trees = 20)
    set.seed(2)
    ref <- grow_forest(plain, y, n_trees = 20)
    expect_identical(fit$forest, ref$forest)
    expect_identical(unname(fit$layout$kind), c("factor", "factor", "date", "datetime"))
    expect_identical(predict(fit, raw), predict(ref, plain))
    # New data in the training types, or factors for the text columns.
    expect_identical(predict(fit, transform(raw, s = factor(s))), predict(ref, plain))
    expect_error(predict(fit, transform(raw, day = as.numeric(day))),
                 "column 'day' of 'newdata' must be a Date")
    expect_error(predict(fit, transform(raw, when = as.numeric(when))),
                 "column 'when' of 'newdata' must be a date-time")
    expect_error(predict(fit, transform(raw, s = "z")), "level\\(s\\) unknown to the forest: 'z'")
    # An all-TRUE logical column still knows FALSE.
    set.seed(3)
    one_sided <- grow_forest(data.frame(l = rep(TRUE, n), a = runif(n)), y, n_trees = 5)
    expect_identical(one_sided$layout$levels$l, c("FALSE", "TRUE"))
    expect_length(predict(one_sided, data.frame(l = FALSE, a = 0.5)), 1L)
})

test_that("character levels are in byte order whatever the locale; a user's factor as given", {
    set.seed(21)
    n <- 90
    labels <- c("a", "B", "c", "D", "e", "F")
    raw <- data.frame(s = sample(labels, n, TRUE), t = sample(c("x", "Y", "z"), n, TRUE),
                      u = runif(n), stringsAsFactors = FALSE)
    y <- (raw$s %in% c("a", "c", "e")) + 0.5 * (raw$t == "Y") + raw$u + 0.3 * rnorm(n)
    grown_under <- function(collation) {
        old <- Sys.getlocale("LC_COLLATE")
        # Setting the locale again also resets R's collator.
        on.exit(Sys.setlocale("LC_COLLATE", old))
        if (!nzchar(suppressWarnings(Sys.setlocale("LC_COLLATE", collation))))
            skip(paste("the locale", collation, "is not available"))
        if (collation != "C" && capabilities("ICU")) icuSetCollate(locale = "root")
        if (collation != "C" && !identical(sort(c("B", "a")), c("a", "B")))
            skip("no collation here puts \"a\" before \"B\"")
        grow_forest(raw, y, n_trees = 15, seed = 3, proximity = TRUE)
    }
    in_c <- grown_under("C")
    # Under C.UTF-8 with ICU (and a language's locale), sort() puts a before B.
    in_utf8 <- grown_under("C.UTF-8")
    expect_identical(in_c$layout$levels$s, c("B", "D", "F", "a", "c", "e"))
    expect_identical(in_c$layout$levels$t, c("Y", "x", "z"))
    expect_identical(in_utf8$layout$levels, in_c$layout$levels)
    expect_identical(in_utf8$forest, in_c$forest)
    expect_identical(in_utf8$oob, in_c$oob)
    # A factor made by the user keeps its level order, and so its forest.
    made <- transform(raw, s = factor(s, levels = labels))
    own <- grow_forest(made, y, n_trees = 15, seed = 3, proximity = TRUE)
    expect_identical(own$layout$levels$s, labels)
    expect_false(identical(own$forest, in_c$forest))
})

test_that("an ordered factor is split as its level number, whatever its level count", {
    set.seed(4)
    n <- 80
    grade <- factor(sample(sprintf("g%02d", 1:40), n, TRUE), levels = sprintf("g%02d", 40:1),
                    ordered = TRUE)
    x <- data.frame(grade = grade, a = runif(n))
    y <- as.integer(grade) / 10 + x$a
    set.seed(5)
    fit <- grow_forest(x, y, n_trees = 20)
    set.seed(5)
    ref <- grow_forest(data.frame(grade = as.numeric(grade), a = x$a), y, n_trees = 20)
    expect_identical(fit$forest, ref$forest)
    expect_identical(unname(fit$layout$level_count), c(1L, 1L))
    # New data is mapped by label, also as text.
    expect_identical(predict(fit, data.frame(grade = as.character(grade), a = x$a)),
                     predict(ref, data.frame(grade = as.numeric(grade), a = x$a)))
})

test_that("a factor of more than 32 levels is ranked by the mean response", {
    set.seed(6)
    n <- 200
    lv <- sprintf("L%02d", 1:40)
    # L40 is a level without cases.
    f <- factor(sample(lv[1:39], n, TRUE), levels = lv)
    effect <- setNames(rnorm(40), lv)
    y <- effect[as.character(f)] + 0.1 * rnorm(n)
    x <- data.frame(f = f, a = runif(n))
    set.seed(7)
    fit <- grow_forest(x, y, n_trees = 20)
    means <- tapply(y, droplevels(f), mean)
    expect_identical(fit$layout$levels$f, c(names(sort(means)), "L40"))
    expect_identical(unname(fit$layout$kind[1]), "ranked")
    rank <- match(as.character(f), fit$layout$levels$f)
    set.seed(7)
    ref <- grow_forest(data.frame(f = as.numeric(rank), a = x$a), y, n_trees = 20)
    expect_identical(fit$forest, ref$forest)
    # Levels without training cases, listed or not, rank after the others.
    new <- data.frame(f = c("L40", "never seen", names(which.max(means))), a = 0.5)
    top <- data.frame(f = c(41, 41, 39), a = 0.5)
    expect_identical(unname(predict(fit, new)), unname(predict(ref, top)))
    set.seed(7)
    strict <- grow_forest(x, y, n_trees = 5, unseen_levels = "error")
    expect_error(predict(strict, new), "level\\(s\\) that no training case has: 'L40', 'never seen'")
    expect_length(predict(strict, x), n)
    # 32 levels keep the subset splits.
    f32 <- factor(sample(lv[1:32], n, TRUE), levels = lv[1:32])
    small <- grow_forest(data.frame(f = f32, a = x$a), y, n_trees = 5)
    expect_identical(unname(small$layout$level_count[1]), 32L)
})

test_that("classes rank the levels by the first principal component of their proportions", {
    set.seed(8)
    n <- 300
    lv <- sprintf("k%02d", 1:36)
    f <- factor(sample(lv, n, TRUE), levels = lv)
    p_yes <- setNames(runif(36), lv)
    y2 <- factor(ifelse(runif(n) < p_yes[as.character(f)], "yes", "no"))
    x <- data.frame(f = f, a = runif(n))
    fit <- grow_forest(x, y2, n_trees = 10)
    # Two classes: by the proportion of the first class, ties in level order.
    share <- tapply(y2 == "no", f, mean)
    expect_identical(fit$layout$levels$f, lv[order(share, seq_along(lv))])
    # Three classes: the weighted first component, by hand.
    y3 <- factor(sample(c("r", "s", "t"), n, TRUE, prob = c(3, 2, 1)))
    y3[f %in% lv[1:12]] <- "t"
    counts <- table(f, y3)
    p <- counts / rowSums(counts)
    w <- rowSums(counts) / n
    centred <- sweep(p, 2, colSums(p * w))
    v <- eigen(t(centred) %*% (centred * w))$vectors[, 1]
    if (v[which.max(abs(v))] < 0) v <- -v
    score <- as.vector(p %*% v)
    fit3 <- grow_forest(x, y3, n_trees = 10)
    expect_identical(fit3$layout$levels$f, lv[order(score, seq_along(lv))])
    expect_true(all(predict(fit3, x[f %in% lv[1:12], ]) %in% levels(y3)))
    expect_error(grow_forest(x), "without a response its levels cannot be ranked")
})
