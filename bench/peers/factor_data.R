# Data of the wide-factor benchmark (bench/factor_peers.sh): a regression and
# a 5-class classification, each with a 500-level and a 50-level factor and
# four numeric columns, 100,000 training rows and 20,000 holdout rows drawn
# the same way. Each is written twice: with the factors as labels
# ("L001" ...), and with the factors as their level numbers (codes), the
# numeric coding of the same data.
#   regression:     y = a[f500] + b[f50] + x1 + 2 sin(3 x2) + noise (sd 1),
#                   a ~ N(0, 1) per level, b ~ N(0, 0.7) per level;
#   classification: class scores s_c = A[f500, c] + B[f50, c] + c * x1 / 2
#                   + x2 * (c %% 2), the class drawn with softmax(s)
#                   probabilities; A, B ~ N(0, 1).
# Level frequencies are uneven (a level's weight is 1 / rank^0.5), so that
# rare levels are common: the case for node-wise ordering.
# Usage: Rscript factor_data.R <directory> [training rows]
args <- commandArgs(trailingOnly = TRUE)
dir <- args[1]
n_train <- if (length(args) >= 2) as.integer(args[2]) else 100000L
n_test <- 20000L
set.seed(2024)
label <- function(prefix, k) sprintf("%s%03d", prefix, seq_len(k))
draw_factor <- function(n, k) sample.int(k, n, replace = TRUE, prob = 1 / sqrt(seq_len(k)))
a <- rnorm(500)
b <- rnorm(50, sd = 0.7)
A <- matrix(rnorm(500 * 5), 500, 5)
B <- matrix(rnorm(50 * 5), 50, 5)
make <- function(n, kind) {
    f500 <- draw_factor(n, 500)
    f50 <- draw_factor(n, 50)
    x <- matrix(runif(4 * n), n, 4)
    y <- if (kind == "regression") {
        a[f500] + b[f50] + x[, 1] + 2 * sin(3 * x[, 2]) + rnorm(n)
    } else {
        s <- A[f500, ] + B[f50, ] + outer(x[, 1], (1:5) / 2) + outer(x[, 2], (1:5) %% 2)
        p <- exp(s - apply(s, 1, max))
        u <- runif(n) * rowSums(p)
        paste0("c", 1L + rowSums(t(apply(p, 1, cumsum)) < u))
    }
    list(labels = data.frame(y = y, f500 = label("L", 500)[f500], f50 = label("M", 50)[f50],
                             x1 = x[, 1], x2 = x[, 2], x3 = x[, 3], x4 = x[, 4]),
         codes = data.frame(y = y, f500 = f500, f50 = f50,
                            x1 = x[, 1], x2 = x[, 2], x3 = x[, 3], x4 = x[, 4]))
}
for (kind in c("regression", "classification")) {
    for (part in c("train", "test")) {
        d <- make(if (part == "train") n_train else n_test, kind)
        for (coding in c("labels", "codes"))
            write.csv(d[[coding]], file.path(dir, sprintf("%s-%s-%s.csv", kind, part, coding)),
                      row.names = FALSE, quote = FALSE)
    }
}
