# Writes the R host's reference uniforms for its default generator
# (Mersenne-Twister, as set.seed(s) leaves it): draws at fixed positions of
# a run of a million, for a few seeds. tests/rcompat/mersenne_stream_test.cpp
# compares the standalone host's stream with them.
#
#   Rscript scripts/r-reference/mersenne_reference.R tests/rcompat/data/mersenne_reference.txt
#
# Lines: seed n u   (the n-th uniform after set.seed(seed), a C99 hex float)
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 1) stop("usage: mersenne_reference.R OUTPUT")
out <- file(args[1], "w")
positions <- c(1:5, 623:626, 1247:1249, 10000, 99999, 100000, 500001, 999999, 1e6)
for (s in c(0L, 1L, 42L, -1L, 2147483647L, -2147483647L, 20261222L)) {
  set.seed(s, kind = "Mersenne-Twister")
  u <- runif(1e6)
  for (n in positions)
    writeLines(paste(s, format(n, scientific = FALSE), sprintf("%a", u[n])), out)
}
close(out)
