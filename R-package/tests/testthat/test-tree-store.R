# How a fit holds its trees: compactly, rebuilt bit for bit when asked.
# Growing more trees registers a fit's kept blocks again with its trees,
# and the checksum kept with each block covers every entry of every tree
# array the library handed out: a rebuilt array that differs in any bit is
# refused there.

test_that("compact trees rebuild the library's own arrays for every kind of forest", {
    r <- untied_regression(n = 80)
    d <- untied_classification(n = 90)
    fits <- list(
        regression = grow_forest(r$x, r$y, n_trees = 6, seed = 3, block_trees = 2),
        classification = grow_forest(d$x, d$y, n_trees = 6, seed = 4, block_trees = 2),
        unsupervised = grow_forest(d$x, n_trees = 6, seed = 5, block_trees = 2),
        single_stream = {
            set.seed(6)
            grow_forest(d$x, d$y, n_trees = 6, single_stream = TRUE)
        })
    for (kind in names(fits)) {
        fit <- fits[[kind]]
        expect_identical(fit$forest$form, "packed", label = kind)
        expect_null(fit$forest$node_state, label = kind)
        if (kind == "single_stream") next
        x <- if (kind == "regression") r$x else d$x
        y <- switch(kind, regression = r$y, classification = d$y, unsupervised = NULL)
        more <- grow_more(fit, 2, x = x, y = y)
        whole <- grow_forest(x, y, n_trees = 8, seed = fit$growth$seed, block_trees = 2)
        expect_identical(lapply(1:8, forest_tree, forest = more),
                         lapply(1:8, forest_tree, forest = whole), label = kind)
        # The same fit in the full padded form of an earlier version grows
        # on alike.
        old_more <- grow_more(as_padded_fit(fit), 2, x = x, y = y)
        expect_identical(old_more$forest, more$forest, label = kind)
    }
})

test_that("trees the trainers would not number so are kept exactly as given", {
    # Two regression trees, of 3 nodes and of 1: nodes 1 to 3, then node 4.
    trees <- function(left = c(2L, 0L, 0L, 0L), right = c(3L, 0L, 0L, 0L),
                      sv = c(1L, 0L, 0L, 0L), point = c(0.5, 0, 0, 0), value = (1:4) / 7,
                      sum_sq = (1:4) / 3, gain = c(2.5, 0, 0, 0))
        list(node_state = c(-3L, -1L, -1L, -1L), left_child = left, right_child = right,
             split_var = sv, split_point = point, node_value = value,
             node_sum_sq = sum_sq, split_gain = gain)
    cases <- list(
        ordered = list(trees(), "compact", FALSE),
        swapped = list(trees(left = c(3L, 0L, 0L, 0L), right = c(2L, 0L, 0L, 0L)),
                       "compact", TRUE),
        terminal_variable = list(trees(sv = c(1L, 2L, 0L, 0L)), "full", FALSE),
        negative_zero = list(trees(point = c(0.5, -0, 0, 0)), "full", FALSE),
        # A split node's value, gain and sum of squares come back from their
        # departures bit for bit, whatever they are: a sign bit alone, far
        # from what the daughters give, not a number.
        odd_values = list(trees(value = c(-0, -2, 1e308, -1e-300), sum_sq = c(NaN, 0, Inf, 1),
                                gain = c(-Inf, 0, 0, 0)), "compact", FALSE),
        mean_of_daughters = list(trees(value = c(1.5, 1, 2, 4), sum_sq = c(0.5, 0, 0, 0),
                                       gain = c(0.5, 0, 0, 0)), "compact", FALSE))
    for (name in names(cases)) {
        full <- cases[[name]][[1L]]
        node_count <- c(3L, 1L)
        kept <- thornbeck:::compact_trees("regression", node_count, full, root_cases = 2)
        compact <- thornbeck:::unpack_trees(kept, node_count)
        expect_identical(compact$form, cases[[name]][[2L]], label = name)
        expect_identical(!is.null(compact$children), cases[[name]][[3L]], label = name)
        back <- thornbeck:::full_trees(c(list(kind = "regression", node_count = node_count), kept))
        expect_identical(back, full[names(back)], label = name)
        expect_identical(sort(names(back)), sort(names(full)), label = name)
    }
})

test_that("trees compacted in C, a tree at a time, are what the R rules make of them", {
    # compact_from_library() takes the library's trees block by block: a
    # tree numbered otherwise, or one that breaks the compact form, changes
    # the form of the trees before it, as compact_trees() sees the forest
    # whole.
    r <- untied_regression(n = 150)
    d <- untied_classification(n = 150)
    reg <- thornbeck:::full_trees(grow_forest(r$x, r$y, n_trees = 3, seed = 7)$forest)
    cls <- thornbeck:::full_trees(grow_forest(d$x, d$y, n_trees = 3, seed = 7)$forest)
    reg_count <- grow_forest(r$x, r$y, n_trees = 3, seed = 7)$forest$node_count
    # Terminal values of few decimals (means of a response of one decimal)
    # are kept in their decimal code, over the terminal nodes' cases.
    dec_fit <- grow_forest(r$x, round(r$y, 1), n_trees = 3, seed = 8)
    expect_true(is.list(dec_fit$forest$node_value))
    cls_count <- grow_forest(d$x, d$y, n_trees = 3, seed = 7)$forest$node_count
    # Node k of tree t, and the daughters of tree t's j-th split node.
    node <- function(count, t, k) sum(count[seq_len(t - 1L)]) + k
    nth_split <- function(f, count, t, j) {
        nodes <- node(count, t, seq_len(count[t]))
        nodes[f$split_var[nodes] != 0L][j]
    }
    swap <- function(f, count, t, j) {
        at <- nth_split(f, count, t, j)
        if (is.null(f$child_pair)) {
            l <- f$left_child[at]
            f$left_child[at] <- f$right_child[at]
            f$right_child[at] <- l
        } else {
            f$child_pair[2L * at - 1:0] <- f$child_pair[2L * at - 0:1]
        }
        f
    }
    terminal <- function(f, count, t) {
        nodes <- node(count, t, seq_len(count[t]))
        nodes[f$split_var[nodes] == 0L][1L]
    }
    cases <- list(
        regression = list(reg, reg_count),
        regression_decimal = list(thornbeck:::full_trees(dec_fit$forest), dec_fit$forest$node_count),
        regression_swapped_mid_forest = list(swap(reg, reg_count, 2L, 3L), reg_count),
        regression_swapped_first = list(swap(reg, reg_count, 1L, 1L), reg_count),
        regression_broken_last = list(within(reg, split_point[terminal(reg, reg_count, 3L)] <- -0),
                                      reg_count),
        regression_swapped_then_broken = list(within(swap(reg, reg_count, 1L, 2L),
            split_gain[terminal(reg, reg_count, 2L)] <- 1), reg_count),
        # A sign bit alone on a split node's value: the encoder's count of
        # its right daughter's cases can be -0, the decoder's is 0.
        regression_signed_values = list(within(reg, node_value[nth_split(reg, reg_count, 2L, 1L)] <-
                                                   -node_value[nth_split(reg, reg_count, 2L, 1L)]),
                                        reg_count),
        classification = list(cls, cls_count),
        classification_swapped = list(swap(cls, cls_count, 3L, 2L), cls_count),
        classification_class_at_split = list(
            within(cls, node_class[nth_split(cls, cls_count, 2L, 1L)] <- 1L), cls_count),
        classification_state = list(within(cls, node_state[terminal(cls, cls_count, 1L)] <- -2L),
                                    cls_count))
    for (name in names(cases)) {
        full <- cases[[name]][[1L]]
        count <- cases[[name]][[2L]]
        kind <- if (is.null(full$child_pair)) "regression" else "classification"
        in_r <- thornbeck:::compact_trees(kind, count, full, root_cases = 150)
        in_c <- thornbeck:::compact_from_library(kind, arrays = full, node_count = count,
                                                 root_cases = 150)
        expect_identical(in_c$node_count, count, label = name)
        expect_identical(in_c$trees, in_r, label = name)
        back <- thornbeck:::full_trees(c(list(kind = kind, node_count = count), in_c$trees))
        expect_identical(back, full[names(back)], label = name)
        made <- if (kind == "regression")
            .Call("thornbeck_compact_arrays", 1L, count, full, 150, PACKAGE = "thornbeck")
        if (!is.null(made) && !made$whole && made$decoded)
            expect_identical(made$terminal_cases,
                             thornbeck:::terminal_cases(thornbeck:::unpack_trees(in_c$trees, count),
                                                        count), label = name)
    }
    forms <- vapply(cases, function(case) {
        kind <- if (is.null(case[[1L]]$child_pair)) "regression" else "classification"
        thornbeck:::compact_from_library(kind, arrays = case[[1L]], node_count = case[[2L]])$trees$form
    }, "")
    expect_identical(unname(forms), c("packed", "packed", "packed", "packed", "full", "full",
                                      "packed", "packed", "packed", "full", "full"))
})

test_that("the C packers lay vectors out as R's byte planes would", {
    planes <- function(bytes, w) as.vector(t(matrix(bytes, nrow = w)))
    ints <- list(integer(0), 5L, c(-3L, 250L), c(0L, 255L), c(0L, 256L), c(-40000L, 25535L),
                 c(-40000L, 25536L), c(.Machine$integer.max, -.Machine$integer.max))
    for (v in ints) {
        p <- thornbeck:::pack_ints(v)
        width <- if (!length(v)) 4L else {
            span <- as.double(max(v)) - min(v)
            if (span < 256) 1L else if (span < 65536) 2L else 4L
        }
        low <- if (width == 4L) 0L else min(v)
        expect_identical(p, list(low = low, width = width,
                                 planes = if (length(v)) planes(writeBin(v - low, raw(), size = width,
                                                                  endian = "little"), width)
                                          else raw()),
                         label = deparse(v))
        expect_identical(thornbeck:::unpack_ints(p), v, label = deparse(v))
    }
    expect_error(thornbeck:::pack_ints(c(1L, NA)), "NA")
    # Decimals with their departures: -0, NaN, NA, beyond an int, and
    # bases that are not positive numbers (taken as 1).
    v <- c(0.25, -0, 1.3, NaN, NA, 3e12, -7.05, 1 / 3, 2.5, 1e-12)
    base <- c(2, 4, 1, 3, 1, 2, 0, NA, -1, 5)
    p <- thornbeck:::pack_decimal(v, base)
    b <- thornbeck:::decimal_base(base)
    k <- round(v * b * 10^p$digits)
    k[!is.finite(k) | abs(k) > .Machine$integer.max | k == 0] <- 0
    expected <- thornbeck:::decimal_expected(k, p$digits, b)
    expect_identical(p$code, thornbeck:::pack_ints(k))
    expect_identical(p$departure, planes(xor(writeBin(v, raw(), endian = "little"),
                                             writeBin(expected, raw(), endian = "little")), 8L))
    expect_identical(thornbeck:::unpack_decimal(p, b), v)
})

test_that("a saved fit reads back and predicts, and grows on, as it was", {
    d <- untied_classification(n = 90)
    fit <- grow_forest(d$x, d$y, n_trees = 5, seed = 9, block_trees = 2, keep_inbag = TRUE)
    file <- tempfile(fileext = ".rds")
    on.exit(unlink(file))
    saveRDS(fit, file)
    back <- readRDS(file)
    expect_identical(back, fit)
    set.seed(1); before <- predict(fit, d$x, type = "votes")
    set.seed(1); after <- predict(back, d$x, type = "votes")
    expect_identical(after, before)
    expect_identical(predict_nodes(back, d$x), predict_nodes(fit, d$x))
    expect_identical(grow_more(back, 1, x = d$x, y = d$y)$forest,
                     grow_more(fit, 1, x = d$x, y = d$y)$forest)
})

test_that("a damaged compact forest is refused before prediction", {
    r <- untied_regression(n = 40)
    fit <- grow_forest(r$x, r$y, n_trees = 4, seed = 2)
    d <- untied_classification(n = 40)
    cfit <- grow_forest(d$x, d$y, n_trees = 4, seed = 2)
    damage <- list(
        list(fit, function(f) { f$split_var <- f$split_var[-1]; f }, "split_var"),
        list(fit, function(f) { f$split_var[1] <- 9L; f }, "split_var"),
        list(fit, function(f) { f$split_point <- f$split_point[-1]; f }, "split_point"),
        list(fit, function(f) { f$node_value <- NULL; f }, "node_value"),
        list(fit, function(f) { f$children <- c(1L, 2L); f }, "children"),
        list(fit, function(f) { f$children <- as.vector(rbind(
            2L * seq_len(sum(f$split_var != 0L)), 1L)); f }, "daughters"),
        list(cfit, function(f) { f$node_class <- f$node_class + 0.5; f }, "node_class"),
        list(cfit, function(f) { f$node_class[1] <- 7L; f }, "class out of range"))
    for (i in seq_along(damage)) {
        fit_i <- damage[[i]][[1L]]
        # The damage is done to the compact form a fit may have been saved in.
        fit_i$forest <- damage[[i]][[2L]](thornbeck:::unpack_trees(fit_i$forest))
        expect_error(predict(fit_i, if (fit_i$type == "regression") r$x else d$x),
                     paste0("damaged.*", damage[[i]][[3L]]), label = paste("damage", i))
    }
})

test_that("a fit holds no column of its predictors, nor made-up row names", {
    r <- untied_regression(n = 120)
    d <- untied_classification(n = 120)
    fits <- list(grow_forest(r$x, r$y, n_trees = 5, seed = 1, test_x = r$x[1:10, ]),
                 grow_forest(d$x, d$y, n_trees = 5, seed = 1, importance = TRUE),
                 grow_forest(d$x, n_trees = 5, seed = 1),
                 grow_forest(y ~ ., data = cbind(r$x, y = r$y), n_trees = 5, seed = 1))
    columns <- list(r$x$a, d$x$a)
    for (i in seq_along(fits)) {
        holds <- FALSE
        rapply(unclass(fits[[i]]), function(v) {
            for (column in columns)
                if (length(v) >= length(column) && all(column %in% v)) holds <<- TRUE
            NULL
        }, classes = c("numeric", "integer"), how = "unlist")
        expect_false(holds, label = paste("fit", i))
        expect_null(fits[[i]]$row_names, label = paste("fit", i))
    }
    named <- r$x
    rownames(named) <- paste0("case", seq_len(nrow(named)))
    expect_identical(names(forest_oob(grow_forest(named, r$y, n_trees = 3, seed = 1))),
                     rownames(named))
})

# Data written with a few decimals, as most data are: the packed form then
# keeps split points and terminal values as decimals.
decimal_data <- function(n, seed) {
    set.seed(seed)
    x <- data.frame(a = round(runif(n), 3), b = round(runif(n), 2), c = round(rnorm(n), 4))
    list(x = x, y = round(2 * x$a + sin(5 * x$b) + 0.3 * rnorm(n), 3),
         class = factor(ifelse(x$a + 0.3 * rnorm(n) > 0.5, "p", "q")))
}

test_that("a packed fit gives everything its compact form gives, saved and read back", {
    d <- decimal_data(300, 21)
    fits <- list(regression = grow_forest(d$x, d$y, n_trees = 6, seed = 4, block_trees = 2,
                                          min_node_size = 3),
                 classification = grow_forest(d$x, d$class, n_trees = 6, seed = 5,
                                              block_trees = 3))
    for (kind in names(fits)) {
        fit <- fits[[kind]]
        f <- fit$forest
        expect_identical(f$form, "packed", label = kind)
        expect_true(is.list(f$split_point), label = kind)
        if (kind == "regression") expect_true(is.list(f$node_value), label = kind)
        compact <- fit
        compact$forest <- thornbeck:::unpack_trees(f)
        expect_identical(compact$forest$form, "compact", label = kind)
        expect_identical(thornbeck:::pack_trees(compact$forest), f, label = kind)
        file <- tempfile(fileext = ".rds")
        saveRDS(fit, file)
        back <- readRDS(file)
        unlink(file)
        y <- if (kind == "regression") d$y else d$class
        # Classification breaks ties with R's stream.
        predicted <- function(fit) {
            set.seed(1)
            predict(fit, d$x)
        }
        for (held in list(back, compact)) {
            expect_identical(predicted(held), predicted(fit), label = kind)
            expect_identical(predict_nodes(held, d$x), predict_nodes(fit, d$x), label = kind)
            expect_identical(lapply(1:6, forest_tree, forest = held),
                             lapply(1:6, forest_tree, forest = fit), label = kind)
            expect_identical(grow_more(held, 2, x = d$x, y = y)$forest,
                             grow_more(fit, 2, x = d$x, y = y)$forest, label = kind)
        }
        # The compact form of a saved fit of the previous version reads as
        # it did, and a fit grown from it is packed.
        expect_identical(grow_more(compact, 1, x = d$x, y = y)$forest$form, "packed", label = kind)
        expect_identical(thornbeck:::full_trees(compact$forest), thornbeck:::full_trees(f),
                         label = kind)
    }
    # Combined forests are packed again from the library's arrays.
    both <- combine_forests(fits$regression,
                            grow_forest(d$x, d$y, n_trees = 4, seed = 8, block_trees = 2,
                                        min_node_size = 3))
    expect_identical(both$forest$form, "packed")
    unpacked <- both
    unpacked$forest <- thornbeck:::unpack_trees(both$forest)
    expect_identical(predict(unpacked, d$x), predict(both, d$x))
})

test_that("packed vectors come back bit for bit whatever the doubles", {
    tricky <- c(0.5, -0, 0, NaN, NA, Inf, -Inf, 1e308, -1e-310, .Machine$double.xmin, 2^40,
                0.125, 0.1, 1 / 3, 123.456, -7.25e-3, 2^31, -2^31)
    bits <- function(v) writeBin(v, raw())
    for (base in list(2, c(1, 2, 3, 0, NaN, -1, Inf, 5, 1, 1, 2, 7, 3, 4, 1, 8, 1, 1))) {
        v <- rep(c(tricky, round(runif(200), 3)), 3)
        b <- if (length(base) == 1L) base else rep_len(base, length(v))
        p <- thornbeck:::pack_decimal(v, b)
        expect_false(is.null(p))
        expect_identical(bits(thornbeck:::unpack_decimal(p, b)), bits(v))
    }
    # Too few decimals: not coded.
    expect_null(thornbeck:::pack_decimal(runif(500), 2))
    for (v in list(integer(), 0L, c(-5L, 250L), c(-40000L, 20000L), c(.Machine$integer.max, -.Machine$integer.max, 0L),
                   sample(1e6, 5000)))
        expect_identical(thornbeck:::unpack_ints(thornbeck:::pack_ints(v)), v)
})

test_that("a damaged packed forest is refused before prediction or growing", {
    d <- decimal_data(120, 22)
    fit <- grow_forest(d$x, d$y, n_trees = 4, seed = 2, block_trees = 2)
    damage <- list(
        function(f) { f$split_var$planes <- f$split_var$planes[-1]; f },
        function(f) { f$split_var$width <- 3L; f },
        function(f) { f$split_point$departure <- f$split_point$departure[-(1:3)]; f },
        function(f) { f$node_value$code$planes <- f$node_value$code$planes[-1]; f },
        function(f) { f$split_cases$planes <- raw(); f },
        # Daughters that lead back to the root.
        function(f) {
            n <- sum(thornbeck:::unpack_ints(f$split_var) != 0L)
            f$children <- thornbeck:::pack_ints(as.vector(rbind(rep(1L, n), rep(1L, n))))
            f
        })
    for (i in seq_along(damage)) {
        bad <- fit
        bad$forest <- damage[[i]](fit$forest)
        expect_error(predict(bad, d$x), "damaged", label = paste("damage", i))
        expect_error(grow_more(bad, 1, x = d$x, y = d$y), "damaged", label = paste("damage", i))
    }
})
