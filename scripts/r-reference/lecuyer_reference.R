# Writes the R host's reference table for the "L'Ecuyer-CMRG" generator:
# seeded states, stream advances, uniforms, long runs and which stored states
# R accepts. tests/rcompat/lecuyer_stream_test.cpp compares the library's
# generator with it.
#
#   Rscript scripts/r-reference/lecuyer_reference.R tests/rcompat/data/lecuyer_reference.txt
#
# Lines (ints as R stores them in .Random.seed, uniforms as C99 hex floats):
#   S seed stream s1..s6 u1 u2 u3   state of stream `stream` (0 = set.seed's)
#                                   and its first three uniforms
#   L seed n u                      the n-th uniform after set.seed(seed)
#   F seed n s1..s6                 the state after those n uniforms
#   C seed stream s1..s6            a long chain of nextRNGStream
#   V accepted s1..s6               whether R keeps this .Random.seed (1) or
#                                   throws it away (0)
library(parallel)

args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 1) stop("usage: lecuyer_reference.R OUTPUT")
out <- file(args[1], "w")
emit <- function(...) writeLines(paste(...), out)
hex <- function(u) sprintf("%a", u)
kind <- "L'Ecuyer-CMRG"

# Seeds whose scrambled values include one of 4294944443 or more, which the
# seeding skips (in each of the six positions, and in both ranges
# [4294944443, 4294967087) and [4294967087, 2^32)).
skipping <- c(-2147475195, -2147382680, -2147312387, -2144784351,
              -2147476340, -2147171127)
set.seed(20261222)
seeds <- c(-5:5, 2147483647, -2147483647, 12345, skipping,
           floor(runif(180, -2147483647, 2147483648)))
storage.mode(seeds) <- "integer"

streams <- 4
for (s in seeds) {
  set.seed(s, kind = kind)
  state <- .Random.seed
  for (b in 0:streams) {
    .Random.seed <- state
    u <- runif(3)
    emit("S", s, b, paste(state[-1], collapse = " "), paste(hex(u), collapse = " "))
    state <- nextRNGStream(state)
  }
}

# Long runs: uniforms at fixed positions of a run of a million, and the
# state at its end.
for (s in c(1L, 42L, -2147475195L)) {
  set.seed(s, kind = kind)
  u <- runif(1e6)
  for (n in c(1, 2, 624, 625, 1000, 99999, 100000, 500000, 999999, 1e6))
    emit("L", s, format(n, scientific = FALSE), hex(u[n]))
  emit("F", s, format(1e6, scientific = FALSE), paste(.Random.seed[-1], collapse = " "))
}

# A long chain of streams.
set.seed(7L, kind = kind)
state <- .Random.seed
for (b in 1:1000) {
  state <- nextRNGStream(state)
  if (b %% 100 == 0 || b <= 3) emit("C", 7L, b, paste(state[-1], collapse = " "))
}

# Stored states at the edges of what R accepts: it keeps a state when one
# draw moves it along by one step, and throws it away otherwise.
m1 <- 4294967087
m2 <- 4294944443
asInt <- function(x) as.integer(ifelse(x >= 2^31, x - 2^32, x))
edges <- list()
for (j in 1:6) {
  limit <- if (j <= 3) m1 else m2
  for (value in c(limit - 1, limit, m2 - 1, m2, 2^32 - 1, 0)) {
    v <- c(11, 22, 33, 44, 55, 66)
    v[j] <- value
    edges[[length(edges) + 1]] <- v
  }
}
edges[[length(edges) + 1]] <- c(0, 0, 0, 44, 55, 66)
edges[[length(edges) + 1]] <- c(11, 22, 33, 0, 0, 0)
edges[[length(edges) + 1]] <- c(0, 0, 0, 0, 0, 0)
edges[[length(edges) + 1]] <- c(0, 0, 1, 0, 0, 1)
for (v in unique(edges)) {
  stored <- c(10407L, asInt(v))
  .Random.seed <- stored
  runif(1)
  after <- .Random.seed
  accepted <- all(after[2:3] == stored[3:4]) && all(after[5:6] == stored[6:7])
  emit("V", as.integer(accepted), paste(stored[-1], collapse = " "))
}
close(out)
