# Quantile regression forests in R: the weights against a direct
# computation from the terminal nodes and the in-bag counts, the quantiles
# and distribution function from those weights, intervals, growing on and
# combining, and bad input.

# Out-of-bag distributions and grow_more() rebuild the data from the
# fit's call, so the data live where the tests call them.
quantile_data <- function() {
    d <- untied_regression(50, seed = 21)
    d$y <- round(d$y, 1)  # ties in the response
    d
}
quantile_fit <- function(n_trees = 40, seed = 5, d = quantile_data()) {
    fit <- grow_forest(d$x, d$y, n_trees = n_trees, seed = seed, block_trees = 10,
                       keep_leaf_cases = TRUE, keep_inbag = TRUE)
    list(fit = fit, d = d)
}

# The in-bag counts decoded from the store (cases x trees).
decoded_counts <- function(fit) {
    f <- as_padded_fit(fit)$forest  # node states in one column per tree
    entries <- fit$leaf_cases
    counts <- matrix(0L, length(fit$y), f$n_trees)
    at <- 1L
    for (t in seq_len(f$n_trees)) {
        for (k in seq_len(f$node_count[t])) {
            if (f$node_state[k, t] != -1L) next
            repeat {
                # A leaf's first entry has the sign bit: case 0 then reads as NA.
                e <- entries[at]
                case <- if (is.na(e)) 0L else if (e < 0L) e + .Machine$integer.max + 1L else e
                if (is.na(e) || e != -1L) counts[case + 1L, t] <- counts[case + 1L, t] + 1L
                at <- at + 1L
                if (at > length(entries) || is.na(entries[at]) || entries[at] < 0L) break
            }
        }
    }
    expect_equal(at, length(entries) + 1L)
    counts
}

# The weights at the cases of new_x, computed directly from the terminal
# nodes (as predict_nodes() routes the cases) and the in-bag counts.
direct_weights <- function(fit, counts, train_x, new_x) {
    train_nodes <- predict_nodes(fit, train_x)
    new_nodes <- predict_nodes(fit, new_x)
    direct <- matrix(0, nrow(new_x), length(fit$y))
    for (n in seq_len(nrow(new_x))) {
        for (t in seq_len(fit$forest$n_trees)) {
            same <- train_nodes[, t] == new_nodes[n, t]
            drawn <- sum(counts[same, t])
            direct[n, ] <- direct[n, ] + ifelse(same, counts[, t] / drawn, 0)
        }
    }
    direct / fit$forest$n_trees
}

# The quantiles at probs of the weights: the smallest response whose
# weighted distribution reaches p.
direct_quantiles <- function(direct, y, probs) {
    o <- order(y)
    t(apply(direct, 1L, function(w) {
        cum <- cumsum(w[o])
        vapply(probs, function(p) y[o][which(cum >= p * cum[length(cum)] - 1e-12 & w[o] > 0)[1L]],
               numeric(1L))
    }))
}

test_that("the weights are those computed directly from terminal nodes and in-bag counts", {
    q <- quantile_fit()
    fit <- q$fit
    counts <- decoded_counts(fit)
    expect_equal(counts > 0L, fit$inbag > 0L, ignore_attr = TRUE)
    expect_true(all(colSums(counts) == length(fit$y)))
    new_x <- untied_regression(7, seed = 99)$x
    direct <- direct_weights(fit, counts, q$d$x, new_x)
    w <- as.matrix(predict(fit, new_x, type = "weights"))
    expect_equal(unname(w), direct, tolerance = 1e-14)
    expect_equal(as.vector(w %*% fit$y), unname(predict(fit, new_x)), tolerance = 1e-12)
    # Quantiles: the smallest response whose weighted distribution reaches p.
    probs <- c(0, 0.1, 0.5, 0.9, 1)
    quant <- predict(fit, new_x, type = "quantiles", quantiles = probs)
    expect_equal(unname(quant), direct_quantiles(direct, fit$y, probs))
    cdf <- predict(fit, new_x, type = "cdf", values = c(0.5, 2))
    expect_equal(unname(cdf[, 1L]), as.vector(direct %*% (fit$y <= 0.5)), tolerance = 1e-12)
})

test_that("out of bag, the weighted mean is the out-of-bag prediction", {
    d <- quantile_data()
    q <- list(fit = grow_forest(d$x, d$y, n_trees = 40, seed = 5, block_trees = 10,
                                keep_leaf_cases = TRUE), d = d)
    w <- predict(q$fit, type = "weights")
    seen <- !is.na(q$fit$oob$predicted)
    expect_equal(as.vector(w %*% q$fit$y)[seen], unname(q$fit$oob$predicted[seen]), tolerance = 1e-12)
    iv <- predict(q$fit, q$d$x[1:5, ], type = "interval", level = 0.8)
    expect_equal(colnames(iv), c("fit", "lower", "upper"))
    expect_true(all(iv[, "lower"] <= iv[, "upper"]))
    expect_true(attr(iv, "coverage") > 0.5 && attr(iv, "coverage") <= 1)
    ir <- predict(q$fit, q$d$x[1:5, ], type = "interval", level = 0.8, interval = "residual")
    expect_gte(attr(ir, "coverage"), 0.8)
})

test_that("grown on, combined or on workers, a forest keeps the leaf cases of the forest grown at once", {
    d <- quantile_data()
    whole <- grow_forest(d$x, d$y, n_trees = 40, seed = 5, block_trees = 10, keep_leaf_cases = TRUE)
    part <- grow_forest(d$x, d$y, n_trees = 20, seed = 5, block_trees = 10, keep_leaf_cases = TRUE)
    more <- grow_more(part, 20)
    workers <- grow_forest(d$x, d$y, n_trees = 40, seed = 5, block_trees = 10,
                           keep_leaf_cases = TRUE, workers = 2)
    expect_identical(workers$leaf_cases, whole$leaf_cases)
    other <- grow_forest(d$x, d$y, n_trees = 20, seed = 77, block_trees = 10, keep_leaf_cases = TRUE)
    combined <- combine_forests(part, other)
    expect_identical(combined$leaf_cases, c(part$leaf_cases, other$leaf_cases))
    plain <- grow_forest(d$x, d$y, n_trees = 20, seed = 78, block_trees = 10)
    expect_null(suppressWarnings(combine_forests(part, plain))$leaf_cases)
    expect_identical(more$leaf_cases, whole$leaf_cases)
    x <- quantile_fit()$d$x
    expect_identical(predict(more, x, type = "quantiles", threads = 3),
                     predict(whole, x, type = "quantiles", threads = 1))
})

# Factors of 40 and 300 levels, split by level sets, and a new level in
# either of them: the weights, quantiles and mean follow the routing of
# predict(), unseen levels as the fit's unseen_levels says.
wide_quantile_data <- function(n, seed) {
    set.seed(seed)
    f40 <- sample(sprintf("a%02d", 1:40), n, replace = TRUE, prob = (1:40)^-0.5)
    f300 <- sample(sprintf("b%03d", 1:300), n, replace = TRUE)
    u <- round(runif(n), 2)
    effect40 <- stats::setNames(runif(40, 0, 3), sprintf("a%02d", 1:40))
    effect300 <- stats::setNames(runif(300, 0, 2), sprintf("b%03d", 1:300))
    y <- round(effect40[f40] + effect300[f300] + u + runif(n), 1)
    list(x = data.frame(f40 = factor(f40, levels = sprintf("a%02d", 1:40)),
                        f300 = factor(f300, levels = sprintf("b%03d", 1:300)), u = u),
         y = unname(y))
}

test_that("quantile forests take factors of any number of levels, unseen levels by the fit's choice", {
    d <- wide_quantile_data(700, 31)
    # New cases of levels the training cases have, newly combined.
    set.seed(32)
    new_x <- data.frame(f40 = sample(d$x$f40, 30), f300 = sample(d$x$f300, 30), u = round(runif(30), 2))
    unseen_x <- new_x
    unseen_x$f40 <- factor(as.character(unseen_x$f40), levels = c(levels(d$x$f40), "a99"))
    unseen_x$f300 <- factor(as.character(unseen_x$f300), levels = c(levels(d$x$f300), "b999"))
    unseen_x$f40[c(2, 5, 9)] <- "a99"
    unseen_x$f300[c(3, 5, 11)] <- "b999"
    weights <- list()
    for (policy in c("error", "right", "mode")) {
        fit <- grow_forest(d$x, d$y, n_trees = 16, seed = 8, block_trees = 4, keep_leaf_cases = TRUE,
                           keep_inbag = TRUE, unseen_levels = policy)
        expect_true(sum(fit$forest$level_set_words) > 0)
        counts <- decoded_counts(fit)
        expect_equal(counts > 0L, fit$inbag > 0L, ignore_attr = TRUE)
        at <- if (policy == "error") new_x else unseen_x
        if (policy == "error")
            expect_error(predict(fit, unseen_x, type = "quantiles"), "no training case has them")
        direct <- direct_weights(fit, counts, d$x, at)
        w <- as.matrix(predict(fit, at, type = "weights"))
        expect_equal(unname(w), direct, tolerance = 1e-14)
        expect_equal(as.vector(w %*% fit$y), unname(predict(fit, at)), tolerance = 1e-12)
        probs <- c(0, 0.1, 0.5, 0.9, 1)
        expect_equal(unname(predict(fit, at, type = "quantiles", quantiles = probs)),
                     direct_quantiles(direct, fit$y, probs))
        # Out of bag: the weighted mean is the out-of-bag prediction.
        oob <- predict(fit, type = "weights")
        seen <- !is.na(fit$oob$predicted)
        expect_equal(as.vector(oob %*% fit$y)[seen], unname(fit$oob$predicted[seen]), tolerance = 1e-12)
        weights[[policy]] <- w
    }
    # The two policies send some unseen level to different daughters.
    expect_false(isTRUE(all.equal(weights$right, weights$mode)))
    expect_equal(weights$right[-c(2, 3, 5, 9, 11), ], weights$error[-c(2, 3, 5, 9, 11), ])
})

test_that("bad input to the quantile types gets a clear message", {
    q <- quantile_fit(10)
    x <- q$d$x
    expect_error(predict(q$fit, x, type = "quantiles", quantiles = c(0.5, 0.1)), "increasing")
    expect_error(predict(q$fit, x, type = "quantiles", quantiles = c(0.5, 0.5)), "repeats")
    expect_error(predict(q$fit, x, type = "quantiles", quantiles = c(-0.1, 0.5)), "\\[0, 1\\]")
    expect_error(predict(q$fit, x, type = "interval", level = 1), "strictly between")
    plain <- grow_forest(x, q$d$y, n_trees = 5, seed = 1)
    expect_error(predict(plain, x, type = "quantiles"), "keep_leaf_cases = TRUE")
    iris_fit <- grow_forest(Species ~ ., data = iris, n_trees = 5, seed = 1)
    expect_error(predict(iris_fit, iris, type = "quantiles"), "regression forests")
    expect_error(grow_forest(Species ~ ., data = iris, n_trees = 5, keep_leaf_cases = TRUE),
                 "regression only")
    expect_error(grow_forest(x, q$d$y, n_trees = 5, single_stream = TRUE, keep_leaf_cases = TRUE),
                 "grown in blocks")
    damaged <- q$fit
    damaged$leaf_cases <- damaged$leaf_cases[-1L]
    expect_error(predict(damaged, x, type = "quantiles"), "do not fit its trees")
})
