# Each case's largest proximities (proximity = "top" / "top_oob"): the
# largest entries of its row of the full matrix, and what imputation and
# outlier scores make of them.

# Row i of a full proximity matrix as its k largest positive entries off
# the diagonal (equal ones by case number): a sparse matrix like the fit's.
largest_of_rows <- function(full, k) {
    n <- nrow(full)
    rows <- lapply(seq_len(n), function(i) {
        r <- full[i, ]
        r[i] <- 0
        o <- order(-r, seq_len(n))
        o <- o[r[o] > 0]
        o[seq_len(min(k, length(o)))]
    })
    Matrix::sparseMatrix(i = rep(seq_len(n), lengths(rows)), j = unlist(rows),
                         x = unlist(Map(function(i, j) full[i, j], seq_len(n), rows)),
                         dims = c(n, n))
}

test_that("each case's largest proximities are those of its row of the full matrix", {
    skip_if_not_installed("Matrix")
    r <- untied_regression(n = 150)
    d <- untied_classification(n = 140)
    cases <- list(
        list(x = r$x, y = r$y, full = TRUE, top = "top"),
        list(x = r$x, y = r$y, full = "oob", top = "top_oob"),
        list(x = d$x, y = d$y, full = TRUE, top = "top"),
        list(x = d$x, y = d$y, full = "oob", top = "top_oob"),
        list(x = d$x, y = NULL, full = TRUE, top = "top"))
    for (case in cases) {
        for (k in c(1L, 7L)) {
            full <- grow_forest(case$x, case$y, n_trees = 40, seed = 3, block_trees = 6,
                                proximity = case$full)
            top <- grow_forest(case$x, case$y, n_trees = 40, seed = 3, block_trees = 6,
                               proximity = case$top, proximity_k = k, threads = 3)
            expect_s4_class(forest_proximity(top), "dgCMatrix")
            expect_identical(top$forest$node_count, full$forest$node_count)
            expect_identical(as.matrix(forest_proximity(top)),
                             as.matrix(largest_of_rows(full$proximity, k)),
                             label = paste(case$top, "k =", k))
            one <- grow_forest(case$x, case$y, n_trees = 40, seed = 3, block_trees = 6,
                               proximity = case$top, proximity_k = k, threads = 1)
            expect_identical(forest_proximity(one), forest_proximity(top))
        }
    }
})

test_that("proximity_k is checked before anything is grown", {
    r <- untied_regression(n = 30)
    cases <- list(
        list(0, "'proximity_k' must lie between 1 and 30"),
        list(-3, "'proximity_k' must lie between 1 and 30"),
        list(2.5, "'proximity_k' must be a single whole number"),
        list(31, "'proximity_k' must lie between 1 and 30 \\(got 31\\)"),
        list(NA, "'proximity_k' must be a single whole number"),
        list("5", "'proximity_k' must be a single whole number"))
    for (case in cases)
        expect_error(grow_forest(r$x, r$y, n_trees = 5, proximity = "top",
                                 proximity_k = case[[1]]),
                     case[[2]], label = format(case[[1]]))
    expect_error(grow_forest(r$x, r$y, n_trees = 5, proximity = TRUE, proximity_k = 5),
                 "'proximity_k' needs proximity = \"top\"")
    expect_error(grow_forest(r$x, r$y, n_trees = 5, proximity = "top", single_stream = TRUE),
                 "needs a forest grown in blocks")
    expect_error(grow_forest(r$x, r$y, n_trees = 5, proximity = "nearest"),
                 "'proximity' must be TRUE, FALSE, \"oob\", \"top\" or \"top_oob\"")
    expect_error(impute_missing(r$x, r$y, proximity = "top", proximity_k = 0),
                 "'proximity_k' must lie between 1 and 30")
    expect_error(impute_missing(r$x, r$y, proximity = "full", proximity_k = 5),
                 "'proximity_k' needs proximity = \"top\"")
    expect_error(impute_missing(r$x, r$y, proximity = "some"), "'proximity' must be one of")
})

test_that("imputation and outlier scores from every case's largest proximities equal the full matrix's when nothing is left out", {
    skip_if_not_installed("Matrix")
    d <- untied_classification(n = 120)
    x <- d$x
    set.seed(5)
    x$a[sample(120, 15)] <- NA
    x$g[sample(120, 15)] <- NA
    set.seed(8)
    full <- impute_missing(x, d$y, iterations = 2, n_trees = 40, verbose = FALSE,
                           proximity = "full")
    set.seed(8)
    top <- impute_missing(x, d$y, iterations = 2, n_trees = 40, verbose = FALSE,
                          proximity = "top", proximity_k = 119)
    expect_equal(top$a, full$a, tolerance = 1e-12)
    expect_identical(top$g, full$g)
    set.seed(8)
    few <- impute_missing(x, d$y, iterations = 2, n_trees = 40, verbose = FALSE,
                          proximity = "top", proximity_k = 3)
    expect_false(anyNA(few))
    expect_false(identical(few$a, full$a))

    f1 <- grow_forest(d$x, d$y, n_trees = 40, seed = 2, proximity = TRUE)
    f2 <- grow_forest(d$x, d$y, n_trees = 40, seed = 2, proximity = "top", proximity_k = 119)
    expect_equal(outlier_score(f2), outlier_score(f1), tolerance = 1e-12)
    f3 <- grow_forest(d$x, d$y, n_trees = 40, seed = 2, proximity = "top", proximity_k = 2)
    expect_false(isTRUE(all.equal(outlier_score(f3), outlier_score(f1))))
    expect_error(plot_proximity(f2), "needs the full proximity matrix")
})
