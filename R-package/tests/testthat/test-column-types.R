# Column types: character and logical columns are factors, dates and times
# are numbers, an ordered factor is its level number, and an unordered
# factor of any number of levels is split by sets of its levels.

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

# A forest of stumps on a factor alone whose last level is listed but never
# seen: each tree is its root's split, so the terminal node a level reaches
# says which side the split sends it to.
stump_data <- function(n = 400, classes = 0L, n_levels = 40L) {
    set.seed(6)
    lv <- sprintf("L%02d", seq_len(n_levels))
    f <- factor(sample(lv[-n_levels], n, TRUE), levels = lv)
    effect <- setNames(rnorm(n_levels), lv)
    y <- effect[as.character(f)] + 0.3 * rnorm(n)
    if (classes > 0L) y <- cut(y, quantile(y, seq(0, 1, length.out = classes + 1)),
                               include.lowest = TRUE, labels = paste0("c", seq_len(classes)))
    list(x = data.frame(f = f), y = unname(y), levels = lv)
}

test_that("factors are split by sets of levels, and forest_tree() names the left ones", {
    # 40 levels keep level sets of two words, 32 a subset code.
    cases <- list(
        list(classes = 0L, splits = "exact", unseen = "right", levels = 40L),
        list(classes = 2L, splits = "exact", unseen = "mode", levels = 40L),
        list(classes = 3L, splits = "order", unseen = "right", levels = 40L),
        list(classes = 0L, splits = "order", unseen = "mode", levels = 40L),
        list(classes = 0L, splits = "tree", unseen = "right", levels = 40L),
        list(classes = 2L, splits = "tree", unseen = "mode", levels = 40L),
        list(classes = 0L, splits = "exact", unseen = "mode", levels = 32L),
        list(classes = 2L, splits = "order", unseen = "right", levels = 32L))
    for (cs in cases) {
        label <- paste(cs$classes, cs$splits, cs$unseen, cs$levels)
        d <- stump_data(classes = cs$classes, n_levels = cs$levels)
        last <- cs$levels
        fit <- grow_forest(d$x, d$y, n_trees = 12, max_nodes = 3, seed = 4,
                           factor_splits = cs$splits, unseen_levels = cs$unseen)
        expect_identical(unname(fit$layout$kind), "factor", info = label)
        expect_identical(unname(fit$layout$level_count), last, info = label)
        expect_true(all(fit$forest$level_set_words == if (last > 32L) 2L else 0L), info = label)
        new <- data.frame(f = c(d$levels, "never listed"))
        nodes <- unname(predict_nodes(fit, new))
        for (k in seq_len(fit$forest$n_trees)) {
            tree <- forest_tree(fit, k)
            left <- strsplit(tree$left_levels[1], ", ", fixed = TRUE)[[1]]
            expect_false(d$levels[last] %in% left, info = label)
            seen <- d$levels[-last]
            expect_identical(nodes[seq_len(last - 1L), k] == tree$left[1], seen %in% left, info = label)
            # "order" cuts the levels in their order: a prefix of them.
            if (cs$splits == "order")
                expect_identical(left, seen[seq_along(left)], info = label)
            # The last level and a label the factor does not list are unseen.
            in_bag <- fit$forest$node_in_bag[sum(fit$forest$node_count[seq_len(k - 1L)]) + 2:3]
            unseen_node <- if (cs$unseen == "mode" && in_bag[1] > in_bag[2]) 2L else 3L
            expect_identical(nodes[last + 0:1, k], rep(unseen_node, 2L), info = label)
        }
        expect_error(predict(grow_forest(d$x, d$y, n_trees = 2, seed = 4), new[last + 0:1, , drop = FALSE]),
                     paste0("level\\(s\\) unknown to the forest: 'L", last, "', 'never listed'"), info = label)
    }
})

test_that("the out-of-bag error of a wide factor is not optimistic", {
    # A coin-flip response and a 60-level factor that carries nothing: a
    # ranking over every case made the out-of-bag error 0.41; the holdout
    # error is 0.5. Regression on noise likewise.
    set.seed(21)
    n <- 2000
    lv <- sprintf("v%02d", 1:60)
    draw <- function(n) data.frame(f = factor(sample(lv, n, TRUE), levels = lv), a = runif(n))
    x <- draw(n)
    holdout <- draw(n)
    coin <- factor(sample(c("heads", "tails"), n, TRUE))
    coin_new <- factor(sample(c("heads", "tails"), n, TRUE))
    fit <- grow_forest(x, coin, n_trees = 100, seed = 2)
    oob <- fit$error[100, "OOB"]
    held <- mean(predict(fit, holdout) != coin_new)
    expect_gt(oob, 0.46)
    expect_lt(abs(oob - held), 0.04)
    noise <- rnorm(n)
    rfit <- grow_forest(x, noise, n_trees = 100, seed = 3)
    held_mse <- mean((predict(rfit, holdout) - rnorm(n))^2)
    expect_lt(abs(rfit$mse[100] / held_mse - 1), 0.08)
})

test_that("fits whose wide factors were ranked before still predict", {
    # A fit made before kept a factor of more than 32 levels as "ranked":
    # its levels in rank order, the rank split as a number, unseen labels
    # after every rank. Such a fit is rebuilt here from one grown on ranks.
    set.seed(7)
    n <- 200
    lv <- sprintf("R%02d", 1:36)
    f <- factor(sample(lv[1:35], n, TRUE), levels = lv)
    y <- as.numeric(f) %% 5 + rnorm(n)
    ranked <- c(sample(lv[1:35]), "R36")
    rank <- match(as.character(f), ranked)
    fit <- grow_forest(data.frame(f = as.numeric(rank), a = seq_len(n) / n), y, n_trees = 10, seed = 1)
    old <- fit
    old$layout$kind <- c("ranked", "numeric")
    old$layout$levels$f <- ranked
    old$layout$seen <- c(35L, 0L)
    old$layout$unseen_levels <- "last"
    old$layout$absent <- NULL
    old$layout$factor_splits <- NULL
    new <- data.frame(f = c(ranked[c(3, 35)], "R36", "unknown"), a = 0.5)
    expect_identical(unname(predict(old, new)),
                     unname(predict(fit, data.frame(f = c(3, 35, 36, 37), a = 0.5))))
    old$layout$unseen_levels <- "error"
    expect_error(predict(old, new), "that no training case has: 'R36', 'unknown'")
})

test_that("a wide factor's level sets survive growing more trees, workers and combining", {
    set.seed(6)
    n <- 300
    lv <- sprintf("L%02d", 1:40)
    d <- data.frame(f = factor(sample(lv, n, TRUE), levels = lv), a = runif(n))
    d$y <- as.numeric(d$f) %% 7 + d$a + rnorm(n)
    d$cls <- factor(ifelse(as.numeric(d$f) %% 3 == 0, "p", "q"))
    for (response in c("y", "cls")) {
        formula <- stats::as.formula(paste(response, "~ f + a"))
        grow <- function(trees, seed = 5, ...)
            grow_forest(formula, data = d, n_trees = trees, block_trees = 2, seed = seed,
                        unseen_levels = "mode", ...)
        whole <- grow(10)
        expect_true(sum(whole$forest$level_set_words) > 0, info = response)
        expect_identical(grow_more(grow(6), 4)$forest, whole$forest, info = response)
        expect_identical(grow(10, workers = 2)$forest, whole$forest, info = response)
        # Combined, every tree keeps its own pool: the combination predicts
        # each tree's votes or values as the forests it came from.
        a <- grow(4)
        b <- grow(4, seed = 9)
        both <- combine_forests(a, b)
        expect_identical(both$forest$level_set_words,
                         c(a$forest$level_set_words, b$forest$level_set_words), info = response)
        expect_identical(unname(predict_trees(both, d)),
                         unname(cbind(predict_trees(a, d), predict_trees(b, d))), info = response)
    }
})
