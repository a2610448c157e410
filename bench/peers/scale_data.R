# Writes the data of the memory and scale benchmarks: n rows of p uniform
# variables, a Friedman-style regression target y and a two-class target
# from it with noise. Every value has six decimals, so that the CSV files
# (for the command line) and the binary file (for R and Python) hold the
# same numbers.
#   <prefix>.bin              doubles, column-major: the p variables, y, the
#                             class (0 or 1)
#   <prefix>_regression.csv   x1 ... xp, y
#   <prefix>_classes.csv      x1 ... xp, class (a or b)
# Usage: Rscript scale_data.R <n> <p> <prefix>
args <- commandArgs(trailingOnly = TRUE)
n <- as.integer(args[1])
p <- as.integer(args[2])
prefix <- args[3]
set.seed(7)
six <- function(v) round(v * 1e6) / 1e6
bin <- file(paste0(prefix, ".bin"), "wb")
x <- matrix(six(runif(n * p)), n, p)
writeBin(as.vector(x), bin)
y <- six(10 * sin(pi * x[, 1] * x[, 2]) + 20 * (x[, 3] - 0.5)^2 + 10 * x[, 4] + 5 * x[, 5] +
         rnorm(n))
class <- as.double(y + rnorm(n, sd = 2) > stats::median(y))
writeBin(y, bin)
writeBin(class, bin)
close(bin)
# The CSV files in pieces, so that their text is never held whole.
reg <- file(paste0(prefix, "_regression.csv"), "w")
cls <- file(paste0(prefix, "_classes.csv"), "w")
names <- paste0("x", seq_len(p))
writeLines(paste(c(names, "y"), collapse = ","), reg)
writeLines(paste(c(names, "class"), collapse = ","), cls)
piece <- 500000L
for (first in seq(1L, n, by = piece)) {
    rows <- first:min(n, first + piece - 1L)
    cols <- lapply(seq_len(p), function(j) sprintf("%.6f", x[rows, j]))
    line <- do.call(paste, c(cols, sep = ","))
    writeLines(paste(line, sprintf("%.6f", y[rows]), sep = ","), reg)
    writeLines(paste(line, c("a", "b")[class[rows] + 1], sep = ","), cls)
}
close(reg)
close(cls)
