# Quantile regression forests: our quantile prediction against our mean
# prediction on the same threads, and fit plus quantile prediction against
# ranger's quantreg = TRUE on the same data. Prints one line per measure.
# Usage: Rscript quantile_forest.R <R library with thornbeck> <threads>
args <- commandArgs(trailingOnly = TRUE)
library(thornbeck, lib.loc = args[1])
threads <- as.integer(args[2])
probs <- c(0.1, 0.5, 0.9)
synthetic <- function(n, p, seed) {
    set.seed(seed)
    x <- as.data.frame(matrix(runif(n * p), n, p))
    y <- 10 * sin(pi * x[[1]] * x[[2]]) + 20 * (x[[3]] - 0.5)^2 + 10 * x[[4]] + 5 * x[[5]] +
        rnorm(n)
    list(x = x, y = y)
}
seconds <- function(expr) unname(system.time(expr)[["elapsed"]])

train <- synthetic(20000, 20, 1)
new <- synthetic(100000, 20, 2)
fit <- grow_forest(train$x, train$y, n_trees = 500, keep_leaf_cases = TRUE, seed = 1,
                   threads = threads)
mean_time <- seconds(predict(fit, new$x, threads = threads))
quantile_time <- seconds(predict(fit, new$x, type = "quantiles", quantiles = probs,
                                 threads = threads))
cat(sprintf("predict 100000 new cases, 500 trees on 20000 x 20, %d threads: mean %.2f s, quantiles %.2f s, ratio %.2f\n",
            threads, mean_time, quantile_time, quantile_time / mean_time))
cat(sprintf("leaf cases: %.1f MB for %d draws (%.2f bytes per draw)\n",
            4 * length(fit$leaf_cases) / 2^20, 500L * 20000L,
            4 * length(fit$leaf_cases) / (500 * 20000)))

big <- synthetic(40000, 50, 3)
ours <- seconds({
    f <- grow_forest(big$x, big$y, n_trees = 500, keep_leaf_cases = TRUE, seed = 3,
                     threads = threads)
    q <- predict(f, big$x, type = "quantiles", quantiles = probs, threads = threads)
})
cat(sprintf("fit + quantiles of the 40000 training cases, 500 trees on 40000 x 50, %d threads: thornbeck %.1f s\n",
            threads, ours))
if (requireNamespace("ranger", quietly = TRUE)) {
    theirs <- seconds({
        r <- ranger::ranger(x = big$x, y = big$y, num.trees = 500, quantreg = TRUE,
                            num.threads = threads, seed = 3, verbose = FALSE)
        rq <- predict(r, big$x, type = "quantiles", quantiles = probs, num.threads = threads)
    })
    cat(sprintf("fit + quantiles, same data and threads: ranger quantreg = TRUE %.1f s (%.1f x ours)\n",
                theirs, theirs / ours))
}
