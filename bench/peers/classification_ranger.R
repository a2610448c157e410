# ranger on the benchmark data of bench_classification_training, single
# threaded, with the same settings; prints one line per run:
#   ranger <classes> <categorical> <importance> <seconds>
# Usage: Rscript classification_ranger.R <csv> <classes> <categorical>
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(ranger))
data <- read.csv(args[1], stringsAsFactors = TRUE)
data$y <- factor(data$y)
for (importance in c("none", "permutation")) {
  set.seed(1)
  elapsed <- system.time(
    ranger(y ~ ., data = data, num.trees = 100, mtry = 4, min.node.size = 1,
           replace = TRUE, num.threads = 1, importance = importance,
           write.forest = TRUE, verbose = FALSE)
  )[["elapsed"]]
  cat(sprintf("ranger %s %s %d %.3f\n", args[2], args[3],
              as.integer(importance != "none"), elapsed))
}
