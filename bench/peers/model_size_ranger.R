# Fits ranger with the settings of the model-size benchmark and saves the
# forest with saveRDS (R's default compression), as a user keeps one.
# Prints "<bytes> <seconds>".
# Usage: Rscript model_size_ranger.R <csv> <target> <trees> <mtry> <min.node.size> <out.rds>
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(ranger))
data <- read.csv(args[1])
target <- args[2]
if (target == "class") data$class <- factor(data$class)
elapsed <- system.time(
  forest <- ranger(dependent.variable.name = target, data = data, num.trees = as.integer(args[3]),
                   mtry = as.integer(args[4]), min.node.size = as.integer(args[5]), replace = TRUE,
                   seed = 1, verbose = FALSE)
)[["elapsed"]]
saveRDS(forest, args[6])
cat(sprintf("%.0f %.3f\n", file.size(args[6]), elapsed))
