# Small data sets without ties in the numeric predictors, so that every
# sort has one answer whichever host does the sorting.
untied_regression <- function(n = 60, seed = 11) {
    set.seed(seed)
    x <- data.frame(a = runif(n), b = runif(n), c = runif(n), d = rnorm(n))
    y <- 3 * x$a + sin(6 * x$b) + 0.3 * rnorm(n)
    list(x = x, y = y)
}

untied_classification <- function(n = 90, seed = 12) {
    set.seed(seed)
    x <- data.frame(a = runif(n), b = runif(n), c = rnorm(n),
                    g = factor(sample(c("p", "q", "r", "s"), n, replace = TRUE)))
    score <- x$a + 0.5 * x$b + 0.4 * (x$g %in% c("q", "s")) + 0.2 * rnorm(n)
    y <- cut(score, quantile(score, c(0, 1 / 3, 2 / 3, 1)), include.lowest = TRUE,
             labels = c("low", "mid", "high"))
    list(x = x, y = y)
}
