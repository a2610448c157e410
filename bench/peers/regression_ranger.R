# Times ranger on the regression benchmark data, single-threaded, with the
# settings of bench/regression_training.cpp: 100 trees, mtry 7, nodes of 5
# or fewer cases not split (ranger's min.node.size has that meaning),
# bootstrap samples. Prints one line per variant: "<variant> <seconds>", the
# mean over `repeats` fits.
#
# The two categorical columns become factors; respect.unordered.factors =
# "order" orders their levels by mean response, the closest of ranger's
# modes to splitting on level means (ranger orders once, not per node).
#
# Usage: Rscript regression_ranger.R DATA_DIR [repeats]
args <- commandArgs(trailingOnly = TRUE)
dir <- args[1]
repeats <- if (length(args) >= 2) as.integer(args[2]) else 3L
suppressMessages(library(ranger))

fit <- function(d, importance, factors) {
  ranger(dependent.variable.name = "y", data = d, num.trees = 100, mtry = 7,
         min.node.size = 5, replace = TRUE, num.threads = 1,
         importance = importance,
         respect.unordered.factors = if (factors) "order" else "ignore",
         seed = 1)
}

timeFits <- function(d, importance, factors) {
  seconds <- numeric(repeats)
  for (i in seq_len(repeats)) {
    seconds[i] <- system.time(fit(d, importance, factors))[["elapsed"]]
  }
  mean(seconds)
}

numeric <- read.csv(file.path(dir, "regression_numeric.csv"))
categorical <- read.csv(file.path(dir, "regression_categorical.csv"))
categorical$x19 <- factor(categorical$x19)
categorical$x20 <- factor(categorical$x20)

cat(sprintf("numeric/plain %.3f\n", timeFits(numeric, "none", FALSE)))
cat(sprintf("numeric/importance %.3f\n", timeFits(numeric, "permutation", FALSE)))
cat(sprintf("categorical/plain %.3f\n", timeFits(categorical, "none", TRUE)))
cat(sprintf("categorical/importance %.3f\n", timeFits(categorical, "permutation", TRUE)))
