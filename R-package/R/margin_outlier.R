# Per-case diagnostics of a trained forest: the out-of-bag margin of every
# training case, and the outlier score from proximities.

# The share of out-of-bag votes for the case's own class minus the largest
# share for any other class: positive when the forest gets the case right,
# near 1 when it is sure. NA for a case that was in every tree's sample.
forest_margin <- function(fit) {
    check_model(fit, "fit")
    if (fit$type != "classification")
        stop_arg("margins need a classification forest: they compare a case's ",
                 "votes for its own class with its votes for the others; 'fit' ",
                 "is a", if (fit$type == "unsupervised") "n", " ", fit$type,
                 " forest")
    votes <- fit$oob$votes
    n <- nrow(votes)
    own_at <- cbind(seq_len(n), as.integer(fit$y))
    own <- votes[own_at]
    others <- votes
    others[own_at] <- -Inf
    best_other <- do.call(pmax, lapply(seq_len(ncol(others)), function(k) others[, k]))
    count <- rowSums(votes)
    margin <- (own - best_other) / count
    margin[count == 0] <- NA_real_
    margin
}

# Outlier score from the proximities within each group (by default the
# classes; one group for a regression or unsupervised forest). A case far
# from the others of its group has small proximities to them, so the raw
# score n / (sum of its squared proximities to the cases of its group, its
# own proximity of 1 included) is large; each group's raw scores are then
# centred on their median and divided by their median absolute deviation
# (stats::mad).
outlier_score <- function(fit, groups = NULL) {
    check_model(fit, "fit")
    if (is.null(fit$proximity))
        stop_arg("outlier scores need the forest's proximities: grow it with ",
                 "proximity = TRUE (or, with many cases, proximity = \"top\")")
    prox <- fit$proximity
    top <- !is.matrix(prox)
    n <- if (is.data.frame(prox)) attr(prox, "n") else nrow(prox)
    if (is.null(groups)) {
        groups <- if (fit$type == "classification") fit$y else factor(rep("all", n))
    } else {
        if (!is.atomic(groups) || !is.null(dim(groups)))
            stop_arg("'groups' must be a vector or a factor with one value per training ",
                     "case (", n, "), not a ", class(groups)[1L])
        if (length(groups) != n)
            stop_arg("'groups' must give one value per training case (", n, ")")
        if (anyNA(groups)) stop_arg("'groups' holds missing values")
    }
    groups <- as.factor(groups)
    if (top) {
        # Each case's largest proximities only: its squared proximities to
        # the cases of its group among them, and its own 1.
        t <- proximity_triplets(prox)
        same <- groups[t$row] == groups[t$col]
        squares <- 1 + tabulate_sum(t$row[same], t$proximity[same]^2, n)
    } else {
        diag(prox) <- 1
    }
    score <- rep(NA_real_, n)
    for (g in split(seq_len(n), groups, drop = TRUE)) {
        raw <- if (top) n / squares[g] else n / rowSums(prox[g, g, drop = FALSE]^2)
        centre <- stats::median(raw)
        spread <- stats::mad(raw, center = centre)
        # A group whose scores mostly coincide has no spread by the median;
        # its mean absolute deviation still ranks the rest.
        if (spread == 0) spread <- mean(abs(raw - centre))
        score[g] <- if (spread == 0) 0 else (raw - centre) / spread
    }
    score
}

# Sums of `value` by `index` (1 .. n), zero where an index has none.
tabulate_sum <- function(index, value, n) {
    out <- double(n)
    if (length(index)) {
        sums <- rowsum(value, index)
        out[as.integer(rownames(sums))] <- sums[, 1L]
    }
    out
}

