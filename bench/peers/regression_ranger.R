# Times ranger on the regression benchmark data with the settings of
# bench/regression_training.cpp: 100 trees, mtry 7, nodes of 5 or fewer
# cases not split (ranger's min.node.size has that meaning), bootstrap
# samples, out-of-bag predictions (ranger always computes them). Prints
# one line per variant: "<variant> <seconds>", the mean over `repeats` fits.
#
# The two categorical columns become factors, fitted in two of ranger's
# modes, each reported as its own variant:
#   ranger-order:      respect.unordered.factors = "order": the levels are
#                      ordered once, by mean response over all cases, and
#                      scanned as one ordered variable at every node;
#   ranger-partition:  respect.unordered.factors = "partition": every
#                      subset of the levels present is tried at every node.
# thornbeck orders the levels by their mean response in each node, which
# for squared error finds the best of all subsets: the work of "partition"
# at the cost of one ordered scan.
#
# Usage: Rscript regression_ranger.R DATA_DIR [repeats] [threads]
# Given threads, num.threads is set to it, only the plain numeric and
# tie-heavy forests are timed, and the variant names get the suffix
# "@<threads>".
args <- commandArgs(trailingOnly = TRUE)
dir <- args[1]
repeats <- if (length(args) >= 2) as.integer(args[2]) else 3L
threads <- if (length(args) >= 3) as.integer(args[3]) else 1L
suffix <- if (length(args) >= 3) sprintf("@%d", threads) else ""
suppressMessages(library(ranger))

fit <- function(d, importance, factors) {
  ranger(dependent.variable.name = "y", data = d, num.trees = 100, mtry = 7,
         min.node.size = 5, replace = TRUE, num.threads = threads,
         importance = importance, respect.unordered.factors = factors,
         seed = 1)
}

timeFits <- function(d, importance, factors = "ignore") {
  seconds <- numeric(repeats)
  for (i in seq_len(repeats)) {
    seconds[i] <- system.time(fit(d, importance, factors))[["elapsed"]]
  }
  mean(seconds)
}

report <- function(variant, seconds) cat(sprintf("%s%s %.3f\n", variant, suffix, seconds))

numeric <- read.csv(file.path(dir, "regression_numeric.csv"))
ties <- read.csv(file.path(dir, "regression_ties.csv"))
categorical <- read.csv(file.path(dir, "regression_categorical.csv"))
categorical$x19 <- factor(categorical$x19)
categorical$x20 <- factor(categorical$x20)

report("numeric/plain", timeFits(numeric, "none"))
report("ties/plain", timeFits(ties, "none"))
if (suffix == "") {
  report("numeric/importance", timeFits(numeric, "permutation"))
  for (mode in c("order", "partition")) {
    report(sprintf("categorical/plain/%s", mode), timeFits(categorical, "none", mode))
    report(sprintf("categorical/importance/%s", mode),
           timeFits(categorical, "permutation", mode))
  }
}
