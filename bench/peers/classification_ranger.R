# ranger on the benchmark data of bench_classification_training, with the
# same settings: 100 trees, mtry 4, min.node.size 1, bootstrap samples,
# num.threads 1, out-of-bag votes (always computed), permutation importance
# on out-of-bag cases when asked. Prints one line per run:
#   <peer> <classes> <categorical> <importance> <seconds>
# where <peer> names ranger's mode for the factor columns:
#   ranger-order:      respect.unordered.factors = "order": the levels are
#                      ordered once over all cases and scanned as one
#                      ordered variable at every node: far less work than
#                      thornbeck's subset search;
#   ranger-partition:  respect.unordered.factors = "partition": every subset
#                      of the levels is tried at every node, the search
#                      thornbeck makes (exhaustively, or over random subsets
#                      for many levels).
# Without factor columns the mode is moot and only ranger-order is printed.
# Usage: Rscript classification_ranger.R <csv> <classes> <categorical>
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(ranger))
data <- read.csv(args[1], stringsAsFactors = TRUE)
data$y <- factor(data$y)
modes <- if (args[3] == "1") c("order", "partition") else "order"
for (mode in modes) {
  for (importance in c("none", "permutation")) {
    set.seed(1)
    elapsed <- system.time(
      ranger(y ~ ., data = data, num.trees = 100, mtry = 4, min.node.size = 1,
             replace = TRUE, num.threads = 1, importance = importance,
             respect.unordered.factors = mode,
             write.forest = TRUE, verbose = FALSE)
    )[["elapsed"]]
    cat(sprintf("ranger-%s %s %s %d %.3f\n", mode, args[2], args[3],
                as.integer(importance != "none"), elapsed))
  }
}
