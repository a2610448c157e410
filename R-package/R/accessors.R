# Accessors of a trained forest; all named forest_*().

# A fit given as argument `arg`, checked as every reader of a fit checks it.
check_model <- function(forest, arg = "forest") validate_fit(forest, arg)

forest_error <- function(forest, test = FALSE) {
    check_model(forest)
    test <- check_flag(test, "test")
    if (test) {
        if (is.null(forest$test) ||
            (is.null(forest$test$error) && is.null(forest$test$mse)))
            stop_arg("the forest was not grown with a labelled test set")
        if (forest$type == "regression")
            return(data.frame(trees = seq_along(forest$test$mse),
                              mse = forest$test$mse,
                              pct_var_explained = forest$test$pct_var_explained))
        return(error_frame(forest$test$error))
    }
    if (forest$type == "regression")
        return(data.frame(trees = seq_along(forest$mse), mse = forest$mse,
                          pct_var_explained = forest$pct_var_explained))
    error_frame(forest$error)
}

# A classification error table (one row per tree, the overall rate first,
# then one column per class) as a data frame led by the number of trees, as
# the regression table is.
error_frame <- function(m) {
    frame <- data.frame(trees = seq_len(nrow(m)), m, check.names = FALSE)
    rownames(frame) <- NULL
    frame
}

forest_importance <- function(forest, local = FALSE) {
    check_model(forest)
    local <- check_flag(local, "local")
    imp <- forest$importance
    if (local) {
        if (is.null(imp$local))
            stop_arg("the forest was not grown with local_importance = TRUE")
        return(imp$local)
    }
    table <- data.frame(gain = imp$gain, row.names = names(imp$gain))
    if (!is.null(imp$permutation)) {
        p <- imp$permutation
        s <- imp$permutation_se
        table$permutation <- p[, "overall"]
        table$permutation_se <- s[, "overall"]
        if (ncol(p) > 1L) {
            for (cl in setdiff(colnames(p), "overall")) {
                table[[cl]] <- p[, cl]
                table[[paste0(cl, "_se")]] <- s[, cl]
            }
        }
    }
    table
}

forest_proximity <- function(forest, test = FALSE) {
    check_model(forest)
    test <- check_flag(test, "test")
    if (test) {
        if (is.null(forest$test$proximity))
            stop_arg("the forest was not grown with a test set and proximity = TRUE")
        return(forest$test$proximity)
    }
    if (is.null(forest$proximity))
        stop_arg("the forest was not grown with proximity = TRUE")
    forest$proximity
}

# One entry (or row) per row of the data the forest was given, named by its
# row names: after na_action = "omit" the rows left out are NA, as
# na.exclude gives them.
forest_oob <- function(forest, type = "response") {
    check_model(forest)
    type <- check_choice(type, "type", predict_types)
    if (forest$type == "regression" && type != "response")
        stop_arg("type = \"", type, "\" is for classification forests")
    votes <- forest$oob$votes
    value <- switch(type,
        response = {
            if (forest$type == "unsupervised")
                stop_arg("an unsupervised forest has out-of-bag votes only")
            forest$oob$predicted
        },
        prob = votes / pmax(forest$oob$oob_count, 1L) *
            ifelse(forest$oob$oob_count > 0L, 1, NA),
        votes = votes)
    value <- expand_omitted(value, forest)
    if (is.matrix(value)) rownames(value) <- training_row_names(forest)
    else names(value) <- training_row_names(forest)
    value
}

forest_test <- function(forest) {
    check_model(forest)
    if (is.null(forest$test)) stop_arg("the forest was not grown with a test set")
    forest$test
}

forest_inbag <- function(forest) {
    check_model(forest)
    if (is.null(forest$inbag))
        stop_arg("the forest was not grown with keep_inbag = TRUE")
    forest$inbag
}

forest_last_permutation <- function(forest) {
    check_model(forest)
    if (is.null(forest$last_permutation))
        stop_arg("the forest was not grown with keep_last_permutation = TRUE")
    forest$last_permutation
}

# One tree as a table, one row per node.
forest_tree <- function(forest, k = 1) {
    check_model(forest)
    f <- forest$forest
    if (is.null(f))
        stop_arg("this forest was grown with keep_forest = FALSE: its trees were not kept")
    k <- check_count(k, "k", lower = 1, upper = f$n_trees)
    n <- f$node_count[k]
    rows <- seq_len(n)
    t <- one_tree(f, k)
    state <- t$node_state
    terminal <- state == -1L
    vars <- forest$layout$names
    sv <- t$split_var
    if (f$kind == "regression") {
        left <- t$left_child
        right <- t$right_child
    } else {
        left <- t$child_pair[2L * rows - 1L]
        right <- t$child_pair[2L * rows]
    }
    out <- data.frame(
        node = rows,
        terminal = terminal,
        left = ifelse(terminal, NA_integer_, left),
        right = ifelse(terminal, NA_integer_, right),
        variable = ifelse(terminal, NA_character_, vars[pmax(1L, sv)]),
        split_point = ifelse(terminal, NA_real_, t$split_point),
        gain = t$split_gain,
        stringsAsFactors = FALSE)
    out$left_levels <- left_levels(forest, k, ifelse(terminal, 0L, sv), out$split_point)
    if (f$kind == "regression") {
        out$value <- t$node_value
    } else {
        out$class <- ifelse(terminal, forest$classes[pmax(1L, t$node_class)],
                            NA_character_)
    }
    out
}

# The labels of the levels each split on a factor sends left, joined by
# ", " (NA for numeric splits and terminal nodes). A factor of at most 32
# levels keeps them as the subset code in its split point (bit k - 1 for
# level k); a larger one as a level set in the tree's pool of 32-bit words,
# the split point holding the set's word offset within the pool, level l
# at bit (l - 1) %% 32 of word (l - 1) %/% 32.
left_levels <- function(forest, k, split_var, split_point) {
    layout <- forest$layout
    kinds <- layout_kinds(layout)
    f <- forest$forest
    words <- f$level_set_words
    pool_start <- if (is.null(words)) 0 else sum(as.double(words[seq_len(k - 1L)]))
    # The 32 bits of a pattern held as a signed 32-bit int (NA is the
    # pattern of bit 31 alone) or as its value in a double.
    bits_of <- function(w) {
        w <- if (is.na(w)) 2^31 else if (w < 0) w + 2^32 else as.double(w)
        (w %/% 2^(0:31)) %% 2 == 1
    }
    vapply(seq_along(split_var), function(i) {
        v <- split_var[i]
        if (v < 1L || kinds[v] != "factor") return(NA_character_)
        lv <- layout$levels[[v]]
        n_levels <- layout$level_count[v]
        point <- split_point[i]
        left <- if (n_levels <= max_subset_levels) bits_of(point) else {
            n_words <- (n_levels + 31L) %/% 32L
            unlist(lapply(f$level_sets[pool_start + point + seq_len(n_words)], bits_of))
        }
        # Levels no training case had are routed as unseen, not by the set.
        left <- setdiff(which(left[seq_len(n_levels)]), layout$absent[[v]])
        paste(lv[left[left <= length(lv)]], collapse = ", ")
    }, character(1L))
}

# The levels of a classification forest's results: every level of the
# response, also those without training cases (an older fit keeps only its
# classes).
response_levels <- function(fit) {
    if (is.null(fit$levels)) fit$classes else fit$levels
}
