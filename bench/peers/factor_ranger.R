# ranger on the wide-factor benchmark (bench/factor_peers.sh): 100 trees,
# mtry 2, min.node.size 5 (regression) or 1 (classification), bootstrap
# samples, on `threads` threads. Prints one line per run:
#   <kind> <peer> <oob error> <holdout error> <seconds>
# with the error as mean squared error (regression) or misclassification
# rate (classification). Peers:
#   ranger-order:      respect.unordered.factors = "order": the levels are
#                      ordered once, over all training cases;
#   ranger-partition:  "partition": subsets of the levels at every node;
#   ranger-codes:      the factors as their level numbers.
# Usage: Rscript factor_ranger.R <directory> <kind> <peer> <threads>
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(ranger))
dir <- args[1]
kind <- args[2]
peer <- args[3]
threads <- as.integer(args[4])
coding <- if (peer == "ranger-codes") "codes" else "labels"
read <- function(part) {
    d <- read.csv(file.path(dir, sprintf("%s-%s-%s.csv", kind, part, coding)),
                  stringsAsFactors = TRUE)
    if (kind == "classification") d$y <- factor(d$y)
    d
}
train <- read("train")
test <- read("test")
mode <- switch(peer, `ranger-partition` = "partition", "order")
set.seed(1)
elapsed <- system.time(
    fit <- ranger(y ~ ., data = train, num.trees = 100, mtry = 2,
                  min.node.size = if (kind == "regression") 5 else 1, replace = TRUE,
                  num.threads = threads, respect.unordered.factors = mode, verbose = FALSE)
)[["elapsed"]]
predicted <- predict(fit, test, num.threads = threads)$predictions
holdout <- if (kind == "regression") mean((predicted - test$y)^2) else mean(predicted != test$y)
cat(sprintf("%s %s %.6g %.6g %.3f\n", kind, peer, fit$prediction.error, holdout, elapsed))
