# A fit is a list the user can change: the routines that read one refuse a
# damaged fit with a message naming the part, before the library sees it.

test_that("a damaged growth record is refused by grow_more() and combine_forests()", {
    r <- untied_regression(n = 40)
    reg <- grow_forest(r$x, r$y, n_trees = 6, seed = 1, block_trees = 2)
    reg2 <- grow_forest(r$x, r$y, n_trees = 4, seed = 2, block_trees = 2)
    d <- untied_classification(n = 60)
    cls <- grow_forest(d$x, d$y, n_trees = 6, seed = 3, block_trees = 2)
    # Each case: the fit, a change to it, and the part the message names.
    cases <- list(
        list(reg, function(f) { f$growth$parts$n_trees <- -5L; f }, "growth\\$parts"),
        list(reg, function(f) { f$growth$parts$block_trees <- 0L; f }, "growth\\$parts"),
        list(reg, function(f) { f$growth$parts$seed <- NA_integer_; f }, "growth\\$parts"),
        list(reg, function(f) { f$growth$parts$first_block <- 2147483000L; f }, "growth\\$parts"),
        list(reg, function(f) { f$growth$parts <- NULL; f }, "was not grown in blocks"),
        list(reg, function(f) { f$growth$seed <- NA_integer_; f }, "growth\\$seed"),
        list(reg, function(f) { f$growth$seed <- 77L; f }, "growth\\$seed' must be the seed of one of its parts"),
        list(reg, function(f) { f$growth$block_trees <- 0L; f }, "growth\\$block_trees"),
        list(reg, function(f) { f$growth$kept$ints <- as.double(f$growth$kept$ints); f }, "growth\\$kept"),
        list(reg, function(f) { f$forest <- NULL; f }, "was grown with keep_forest = FALSE"),
        list(reg, function(f) { f$growth$settings$kind <- "classification"; f }, "growth\\$settings\\$kind"),
        list(reg, function(f) { f$growth$settings$inputs$nVarTry <- NULL; f }, "growth\\$settings\\$inputs'"),
        list(reg, function(f) { f$growth$settings$inputs$dims <- rev(f$growth$settings$inputs$dims); f },
             "inputs\\$dims' must be two positive whole numbers matching the data"),
        list(reg, function(f) { f$growth$settings$inputs$dims <- c(20L, 8L); f }, "inputs\\$dims"),
        list(reg, function(f) { f$growth$settings$inputs$nVarTry <- 9L; f }, "inputs\\$nVarTry"),
        list(reg, function(f) { f$growth$settings$inputs$sampleSize <- -1L; f }, "inputs\\$sampleSize"),
        list(reg, function(f) { f$growth$settings$inputs$maxNodes <- 0L; f }, "inputs\\$maxNodes"),
        list(reg, function(f) { f$growth$settings$inputs$levelCount[1] <- 40L; f }, "inputs\\$levelCount"),
        list(reg, function(f) { f$growth$settings$inputs$condVarMask <- 1L; f }, "inputs\\$condVarMask"),
        list(reg, function(f) { f$growth$settings$inputs$minNodeSize <- 2.5; f }, "inputs\\$minNodeSize"),
        list(cls, function(f) { f$growth$settings$inputs$nClass <- 1L; f }, "inputs\\$nClass"),
        list(cls, function(f) { f$growth$settings$inputs$sampleSize <- 0L; f }, "inputs\\$sampleSize"),
        list(reg, function(f) { f$growth$settings$inputs$sampleSize <- 1e8L; f },
             "cannot be grown again here: 'sample_size' = 1e\\+08 would need about"),
        list(cls, function(f) { f$growth$settings$inputs$stratum[2] <- 3L; f }, "inputs\\$stratum"),
        list(cls, function(f) { f$growth$settings$inputs$cutoff <- c(1, 1); f }, "inputs\\$cutoff"),
        list(cls, function(f) { f$layout$level_count <- f$layout$level_count[-1]; f }, "layout\\$level_count"),
        list(cls, function(f) { f$type <- "forest"; f }, "'type'"))
    for (case in cases) {
        damaged <- case[[2]](case[[1]])
        label <- paste(deparse(case[[2]]), collapse = " ")
        expect_error(grow_more(damaged, 2), paste0("'fit' (is damaged: .*", case[[3]], "|", case[[3]], ")"),
                     label = label)
        expect_error(combine_forests(case[[1]], damaged), paste0("forest 2 .*", case[[3]]),
                     label = label)
    }
    # The undamaged fits still grow and combine.
    expect_equal(grow_more(reg, 2)$options$n_trees, 8L)
    expect_equal(combine_forests(reg, reg2)$options$n_trees, 10L)
    expect_equal(grow_more(cls, 2)$options$n_trees, 8L)
})

test_that("readers of a fit name their own argument", {
    d <- untied_classification(n = 60)
    fit <- grow_forest(d$x, d$y, n_trees = 5, seed = 1, proximity = TRUE)
    cases <- list(
        list(quote(forest_margin(fit$forest)), "'fit' is not a thornbeck forest"),
        list(quote(outlier_score(list())), "'fit' is not a thornbeck forest"),
        list(quote(partial_dependence(1, "a", d$x)), "'fit' is not a thornbeck forest"),
        list(quote(grow_more(NULL, 2)), "'fit' is not a thornbeck forest"),
        list(quote(forest_error(fit$layout)), "'forest' is not a thornbeck forest"),
        list(quote(combine_forests(fit, 3)), "forest 2 is not a thornbeck forest"),
        list(quote(outlier_score(fit, groups = as.list(d$y))),
             "'groups' must be a vector or a factor with one value per training case \\(60\\), not a list"),
        list(quote(forest_importance({f <- fit; f$layout$names <- NULL; f})),
             "'forest' is damaged: 'layout\\$names'"))
    for (case in cases)
        expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]])[1])
    expect_length(outlier_score(fit, groups = as.character(d$y)), 60L)
})
