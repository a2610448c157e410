# Writes the R host's reference table for its index sort, R_qsort_I: for
# each array length, a digest of the companion arrays R leaves after sorting
# the random cases of tests/rcompat/sort_cases.h (heavy with ties, no NaN).
# tests/rcompat/index_sort_test.cpp makes the same cases and compares.
#
#   Rscript scripts/r-reference/index_sort_reference.R tests/rcompat/data/index_sort_reference.txt
#
# Needs R's development headers (r-base-dev) to compile the routine.
# Lines: section seed length arrays pad digest (16 hex digits). A section is
# one call of the routine: every length from its first to its last line,
# the same number of arrays of each length, sorted inside a larger array
# when pad > 0.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 1) stop("usage: index_sort_reference.R OUTPUT")
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
root <- normalizePath(file.path(here, "..", ".."))

work <- tempfile("index-sort-")
dir.create(work)
invisible(file.copy(file.path(here, "index_sort_reference.c"), work))
invisible(file.copy(file.path(root, "tests", "rcompat", "sort_cases.h"), work))
owd <- setwd(work)
status <- system2(file.path(R.home("bin"), "R"),
                  c("CMD", "SHLIB", "-o", "reference.so", "index_sort_reference.c"),
                  stdout = FALSE)
if (status != 0) stop("could not compile index_sort_reference.c")
dyn.load(file.path(work, "reference.so"))
setwd(owd)

sections <- list(
  list(name = "short", seed = 1L, from = 1L, to = 64L, arrays = 30000L, pad = 0L),
  list(name = "long", seed = 2L, from = 65L, to = 3000L, arrays = 16L, pad = 0L),
  list(name = "inside", seed = 3L, from = 1L, to = 300L, arrays = 100L, pad = 7L))

out <- file(args[1], "w")
for (s in sections) {
  lengths <- s$from:s$to
  r <- .C("indexSortDigests", s$seed, s$from, s$to, s$arrays, s$pad,
          pieces = integer(4 * length(lengths)))
  p <- matrix(r$pieces, nrow = 4)
  hex <- sprintf("%04x%04x%04x%04x", p[1, ], p[2, ], p[3, ], p[4, ])
  writeLines(paste(s$name, s$seed, lengths, s$arrays, s$pad, hex), out)
}
close(out)
