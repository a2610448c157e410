# p-values and confidence intervals for the permutation importance.
#
# "janitza": the null distribution of an unimportant variable's importance
# is taken from the forest itself: the importances that are negative, those
# that are 0, and the negatives mirrored to positive values (an irrelevant
# variable's importance is symmetric around 0, and only irrelevant
# variables come out negative except by chance). A variable's p-value is the
# share of that distribution above its importance. No refit: cheap, but
# it needs many variables of no importance.
#
# "altmann": the response is permuted n_permutations times and the forest
# grown again each time with the fit's settings (in blocks, on threads or
# workers as any fit); each variable's p-value is the share of its own
# importances under permuted responses that reach its importance, counting
# the observed one: (1 + #{null >= observed}) / (n_permutations + 1).
#
# Either way the interval is importance +/- z * its standard error over the
# trees (z the normal quantile of `level`).

importance_test <- function(fit, method = c("janitza", "altmann"), n_permutations = 100,
                            level = 0.95, data = NULL, x = NULL, y = NULL,
                            threads = NULL, workers = NULL) {
    check_model(fit)
    if (identical(method, c("janitza", "altmann"))) method <- "janitza"
    method <- check_choice(method, "method", c("janitza", "altmann"))
    n_permutations <- check_count(n_permutations, "n_permutations", lower = 1, upper = 1e5)
    if (!is.numeric(level) || length(level) != 1L || !is.finite(level) || level <= 0 || level >= 1)
        stop_arg("'level' must be a number between 0 and 1 (exclusive)")
    if (identical(fit$type, "unsupervised"))
        stop_arg("importance_test() needs a classification or regression forest, not an ",
                 "unsupervised one")
    imp <- fit$importance
    if (is.null(imp$permutation))
        stop_arg("the forest was grown without permutation importance: grow it with ",
                 "importance = TRUE")
    observed <- imp$permutation[, "overall"]
    se <- imp$permutation_se[, "overall"]
    vars <- rownames(imp$permutation)
    p <- if (method == "janitza") janitza_p_values(observed)
         else altmann_p_values(fit, observed, n_permutations, data, x, y, threads, workers,
                               parent.frame())
    z <- stats::qnorm(1 - (1 - level) / 2)
    data.frame(importance = unname(observed), p_value = unname(p),
               lower = unname(observed - z * se), upper = unname(observed + z * se),
               row.names = vars)
}

# The library computes them, as for the command line.
janitza_p_values <- function(observed) {
    out <- .C("thornbeck_importanceTest", importance = as.double(observed),
              nVar = length(observed), pValue = double(length(observed)), nullSize = 0L,
              NAOK = TRUE, PACKAGE = "thornbeck")
    if (out$nullSize == 0L)
        stop_arg("no variable has an importance of 0 or below, so the \"janitza\" ",
                 "method has no null distribution: use method = \"altmann\"")
    if (out$nullSize < 100L)
        warning("only ", out$nullSize, " values make the \"janitza\" null distribution ",
                "(from the variables of importance 0 or below): its p-values are coarse",
                call. = FALSE)
    out$pValue
}

altmann_p_values <- function(fit, observed, n_permutations, data, x, y, threads,
                             workers, env) {
    replay <- altmann_replay(fit, data, x, y, env)
    kind <- replay$kind
    inputs <- importance_only(kind, replay$inputs)
    n_trees <- fit$options$n_trees
    block_trees <- if (!is.null(fit$growth$block_trees)) fit$growth$block_trees
    growth <- check_growth(FALSE, threads, NULL, block_trees, n_trees, workers,
                           FALSE, kind)
    n_var <- length(observed)
    null <- matrix(0, n_var, n_permutations)
    response <- if (kind == "regression") "y" else "classLabel"
    n_real <- if (kind == "regression") inputs$dims[1L] else inputs$dims[2L]
    original <- inputs[[response]]
    for (b in seq_len(n_permutations)) {
        perm <- sample.int(n_real)
        inputs[[response]] <- original[perm]
        # Each refit on streams of its own, drawn from R's stream.
        seed <- as.integer(floor(stats::runif(1L) * .Machine$integer.max))
        parts <- forest_part(seed, growth$block_trees, 0L, n_trees)
        out <- grow_in_blocks(kind, inputs, parts, growth$threads, 0L, FALSE, FALSE,
                              seed, growth$workers)
        null[, b] <- if (kind == "regression") out$importance[seq_len(n_var)]
                     else matrix(out$importance, n_var, inputs$nClass + 2L)[, inputs$nClass + 1L]
    }
    (1 + rowSums(null >= observed)) / (n_permutations + 1)
}

# The grow routine's inputs of the fit, rebuilt from its data (as
# grow_more() rebuilds them), for a fit grown in blocks or on one stream.
altmann_replay <- function(fit, data, x, y, env) {
    f <- fit
    if (!isTRUE(is.data.frame(fit$growth$parts))) {
        call <- fit$call
        if (!is.call(call))
            stop_arg("the forest does not record the call that grew it: its data ",
                     "cannot be rebuilt for the \"altmann\" method")
        call$single_stream <- NULL
        call$seed <- NULL
        f$growth <- list(call = call, seed = 1L, block_trees = NULL,
                         parts = data.frame(n_trees = fit$options$n_trees))
    }
    rebuild_replay(f, data, x, y, NULL, env)
}

# The inputs with everything but the permutation importance off: no
# proximities, local importance, kept permutation or test set.
importance_only <- function(kind, inputs) {
    if (kind == "regression") {
        inputs$impOptions[imp_option[["do_local_importance"]]] <- 0L
        inputs$doProximity <- 0L
        inputs$oobProx <- 0L
        inputs$keepLastPermutation <- 0L
        inputs$hasTest <- 0L
        inputs$xTest <- double(1L)
        inputs$nTest <- 0L
        inputs$yTest <- double(1L)
        inputs$testLabelled <- 0L
    } else {
        o <- inputs$options
        o[class_option[["do_local_importance"]]] <- 0L
        o[class_option[["do_proximity"]]] <- 0L
        o[class_option[["oob_prox"]]] <- 0L
        o[class_option[["keep_last_permutation"]]] <- 0L
        inputs$options <- o
        inputs$hasTest <- 0L
        inputs$xTest <- double(1L)
        inputs$testLabel <- 0L
        inputs$nTest <- 0L
        inputs$testLabelled <- 0L
    }
    inputs
}
