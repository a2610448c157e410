# One R fit of the memory and scale benchmarks, on the data scale_data.R
# wrote: thornbeck's grow_forest() or ranger, with the same variables per
# split (3) and node size (5 for regression, 1 for classification), from a
# data frame of the predictors and the response as a vector. Prints
# "<seconds to fit> <bytes of the saved fit (saveRDS)>".
# Usage: Rscript scale_fit.R WHO BIN N P KIND TREES THREADS
#   WHO thornbeck or ranger; KIND regression or classes
args <- commandArgs(trailingOnly = TRUE)
who <- args[1]
bin <- args[2]
n <- as.integer(args[3])
p <- as.integer(args[4])
kind <- args[5]
trees <- as.integer(args[6])
threads <- as.integer(args[7])
con <- file(bin, "rb")
x <- as.data.frame(lapply(seq_len(p), function(j) readBin(con, "double", n)))
names(x) <- paste0("x", seq_len(p))
y <- readBin(con, "double", n)
class <- readBin(con, "double", n)
close(con)
if (kind == "classes") {
    y <- factor(c("a", "b")[class + 1])
    nodesize <- 1L
} else {
    nodesize <- 5L
}
rm(class)
invisible(gc())
if (who == "thornbeck") {
    suppressPackageStartupMessages(library(thornbeck))
    seconds <- system.time(
        fit <- grow_forest(x, y, n_trees = trees, n_try = 3, min_node_size = nodesize,
                           threads = threads, seed = 1)
    )[["elapsed"]]
} else {
    suppressPackageStartupMessages(library(ranger))
    seconds <- system.time(
        fit <- ranger(x = x, y = y, num.trees = trees, mtry = 3, min.node.size = nodesize,
                      replace = TRUE, num.threads = threads, seed = 1)
    )[["elapsed"]]
}
file <- tempfile(fileext = ".rds")
saveRDS(fit, file)
cat(sprintf("%.3f %.0f\n", seconds, file.size(file)))
unlink(file)
