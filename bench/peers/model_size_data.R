# Writes the data of the model-size benchmark: n rows of p uniform
# variables, a Friedman-style regression target and a two-class target
# from it with noise, as <prefix>_regression.csv and <prefix>_classes.csv.
# Usage: Rscript model_size_data.R <n> <p> <prefix>
args <- commandArgs(trailingOnly = TRUE)
n <- as.integer(args[1])
p <- as.integer(args[2])
set.seed(7)
x <- matrix(runif(n * p), n, p)
colnames(x) <- paste0("x", seq_len(p))
y <- 10 * sin(pi * x[, 1] * x[, 2]) + 20 * (x[, 3] - 0.5)^2 + 10 * x[, 4] + 5 * x[, 5] + rnorm(n)
class <- factor(ifelse(y + rnorm(n, sd = 2) > median(y), "b", "a"))
write.csv(data.frame(x, y = y), paste0(args[3], "_regression.csv"), row.names = FALSE)
write.csv(data.frame(x, class = class), paste0(args[3], "_classes.csv"), row.names = FALSE)
