test_that("an iris forest classifies well and its confusion matrix adds up", {
    set.seed(1)
    fit <- grow_forest(Species ~ ., data = iris, n_trees = 100)
    expect_lt(forest_error(fit)[100, "OOB"], 0.1)
    conf <- fit$confusion
    expect_equal(sum(conf[, levels(iris$Species)]), 150)
    expect_equal(unname(rowSums(conf[, 1:3])), rep(50, 3))
    expect_output(print(fit), "out-of-bag error rate")
    expect_output(print(summary(fit)), "variable importance")
})

test_that("out-of-bag votes are the votes of the trees that did not see a case", {
    d <- untied_classification()
    set.seed(2)
    fit <- grow_forest(d$x, d$y, n_trees = 40, keep_inbag = TRUE)
    trees <- predict_trees(fit, d$x)
    inbag <- forest_inbag(fit)
    votes <- forest_oob(fit, type = "votes")
    for (i in seq_len(nrow(d$x))) {
        out <- inbag[i, ] == 0L
        counted <- table(factor(trees[i, out], levels = levels(d$y)))
        expect_equal(as.vector(votes[i, ]), as.vector(counted))
    }
})

test_that("proximities are the fractions of trees sharing a terminal node", {
    d <- untied_classification(n = 40)
    set.seed(3)
    fit <- grow_forest(d$x, d$y, n_trees = 30, proximity = TRUE)
    prox <- forest_proximity(fit)
    nodes <- predict_nodes(fit, d$x)
    n <- nrow(d$x)
    same <- outer(seq_len(n), seq_len(n),
                  Vectorize(function(i, j) mean(nodes[i, ] == nodes[j, ])))
    expect_equal(prox, same)
    expect_identical(diag(prox), rep(1, n))
    expect_equal(prox, t(prox))
})

test_that("prediction gives classes, vote fractions and counts that agree", {
    set.seed(4)
    fit <- grow_forest(Species ~ ., data = iris, n_trees = 50)
    prob <- predict(fit, iris, type = "prob")
    votes <- predict(fit, iris, type = "votes")
    expect_equal(unname(rowSums(prob)), rep(1, 150))
    expect_equal(votes, prob * 50)
    cls <- predict(fit, iris)
    expect_s3_class(cls, "factor")
    expect_identical(levels(cls), levels(iris$Species))
    clear <- apply(votes, 1, function(v) sum(v == max(v)) == 1)
    expect_identical(as.character(cls[clear]),
                     colnames(votes)[apply(votes[clear, ], 1, which.max)])
})

test_that("factor levels of new data are matched by label", {
    d <- untied_classification()
    set.seed(5)
    fit <- grow_forest(d$x, d$y, n_trees = 30)
    set.seed(6); base <- predict(fit, d$x, type = "votes")
    shuffled <- d$x
    shuffled$g <- factor(as.character(d$x$g), levels = c("s", "r", "q", "p", "z"))
    set.seed(6); expect_identical(predict(fit, shuffled, type = "votes"), base)
    as_text <- d$x
    as_text$g <- as.character(d$x$g)
    set.seed(6); expect_identical(predict(fit, as_text, type = "votes"), base)
    reordered <- d$x[, c("g", "c", "b", "a")]
    set.seed(6); expect_identical(predict(fit, reordered, type = "votes"), base)
    unknown <- d$x
    unknown$g <- as.character(unknown$g)
    unknown$g[3] <- "zz"
    expect_error(predict(fit, unknown), "column 'g' of 'newdata' has level\\(s\\) unknown.*'zz'")
})

test_that("cutoffs divide the vote fractions", {
    set.seed(7)
    fit <- grow_forest(Species ~ ., data = iris, n_trees = 50,
                       cutoff = c(setosa = 0.001, versicolor = 1, virginica = 1))
    votes <- predict(fit, iris, type = "votes")
    cls <- predict(fit, iris)
    expect_true(all(cls[votes[, "setosa"] > 0] == "setosa"))
})

test_that("stratified sampling draws the asked number of cases from every stratum", {
    d <- untied_classification()
    set.seed(8)
    fit <- grow_forest(d$x, d$y, n_trees = 20, replace = FALSE, strata = d$x$g,
                       sample_size = c(p = 3, q = 4, r = 5, s = 6), keep_inbag = TRUE)
    inbag <- forest_inbag(fit)
    for (t in seq_len(20)) {
        per <- tapply(inbag[, t], d$x$g, sum)
        expect_equal(as.vector(per), c(3, 4, 5, 6))
    }
})

test_that("class weights are normalised to an average case weight of one", {
    d <- untied_classification()
    set.seed(9)
    fit <- grow_forest(d$x, d$y, n_trees = 10, class_weights = c(high = 1, low = 3, mid = 1))
    counts <- table(d$y)
    w <- c(low = 3, mid = 1, high = 1)
    expect_equal(fit$class_weights, (90 * w / sum(w)) / as.vector(counts[names(w)]))
})

test_that("permutation importance comes per class and overall with standard errors", {
    set.seed(10)
    fit <- grow_forest(Species ~ ., data = iris, n_trees = 60, importance = TRUE,
                       local_importance = TRUE, keep_last_permutation = TRUE)
    imp <- forest_importance(fit)
    expect_true(all(c("permutation", "permutation_se", "setosa", "setosa_se") %in% names(imp)))
    expect_true(max(imp[c("Petal.Length", "Petal.Width"), "permutation"]) >
                max(imp[c("Sepal.Length", "Sepal.Width"), "permutation"]))
    expect_equal(dim(forest_importance(fit, local = TRUE)), c(150L, 4L))
    expect_equal(dim(forest_last_permutation(fit)$permuted_x), c(150L, 4L))
})

test_that("a labelled test set gets error rates and a confusion matrix", {
    set.seed(11)
    rows <- sample(150, 100)
    fit <- grow_forest(iris[rows, -5], iris$Species[rows], n_trees = 50,
                       test_x = iris[-rows, -5], test_y = iris$Species[-rows],
                       proximity = TRUE)
    te <- forest_error(fit, test = TRUE)
    expect_equal(dim(te), c(50L, 5L))
    expect_equal(te[[50, "Test"]], mean(forest_test(fit)$predicted != iris$Species[-rows]))
    expect_equal(dim(forest_proximity(fit, test = TRUE)), c(50L, 150L))
    expect_output(print(fit), "test error rate")
})

test_that("the unsupervised mode gives proximities of the real cases", {
    set.seed(12)
    fit <- grow_forest(iris[-5], n_trees = 50, proximity = TRUE)
    expect_identical(fit$type, "unsupervised")
    expect_equal(dim(forest_proximity(fit)), c(150L, 150L))
    expect_equal(colnames(forest_error(fit)), c("trees", "OOB", "real", "synthetic"))
    # Cases of one species lie closer to each other than to other species.
    prox <- forest_proximity(fit)
    within <- mean(prox[1:50, 1:50])
    between <- mean(prox[1:50, 101:150])
    expect_gt(within, between)
    expect_output(print(fit), "unsupervised")
})

test_that("the plots draw", {
    set.seed(13)
    fit <- grow_forest(Species ~ ., data = iris, n_trees = 30, importance = TRUE,
                       proximity = TRUE)
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    expect_equal(dim(plot(fit)), c(30L, 4L))
    expect_length(plot_importance(fit), 4L)
    expect_equal(dim(plot_proximity(fit)), c(150L, 2L))
    reg <- grow_forest(mpg ~ ., data = mtcars, n_trees = 30)
    expect_equal(dim(plot(reg)), c(30L, 1L))
})

test_that("a single tree can be read back as a table", {
    set.seed(14)
    fit <- grow_forest(Species ~ ., data = iris, n_trees = 5)
    tree <- forest_tree(fit, 2)
    expect_equal(nrow(tree), fit$node_count[2])
    expect_true(all(tree$class[tree$terminal] %in% levels(iris$Species)))
    expect_true(all(tree$variable[!tree$terminal] %in% names(iris)[1:4]))
})
