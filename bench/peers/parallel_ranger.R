# One ranger fit for bench/parallel_peers.sh: reads a CSV file, fits a
# forest with the given number of trees and threads, and prints
# "<seconds to fit> <serialised size in bytes>". Regression takes mtry 7 and
# min.node.size 5, classification mtry 4 and min.node.size 1 (the settings
# of the other benchmarks); bootstrap samples, out-of-bag error as always.
#
# Usage: Rscript parallel_ranger.R CSV KIND TREES THREADS [MTRY]
args <- commandArgs(trailingOnly = TRUE)
path <- args[1]
kind <- args[2]
trees <- as.integer(args[3])
threads <- as.integer(args[4])
suppressMessages(library(ranger))
d <- read.csv(path)
if (kind == "classification") d$y <- factor(d$y)
mtry <- if (length(args) >= 5) as.integer(args[5]) else if (kind == "classification") 4L else 7L
nodesize <- if (kind == "classification") 1L else 5L
seconds <- system.time(
  fit <- ranger(dependent.variable.name = "y", data = d, num.trees = trees, mtry = mtry,
                min.node.size = nodesize, replace = TRUE, num.threads = threads, seed = 1)
)[["elapsed"]]
file <- tempfile(fileext = ".rds")
saveRDS(fit, file)
cat(sprintf("%.3f %.0f\n", seconds, file.size(file)))
unlink(file)
