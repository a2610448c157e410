#!/bin/sh
# The command line and the R package grow the same unsupervised forest from
# the same data and seed, on one stream or in blocks of the same size:
# proximities, out-of-bag votes and every training row's terminal node in
# every tree must agree exactly, on numeric data with
# and without tied values (the synthetic cases keep their real twins'
# places in the presort, so the order of ties matters) and on data with
# categorical columns, zeros and negative numbers.
# Needs the package installed by R-package/tools/build.sh.
# Usage: r_host.sh BUILD_DIR
set -eu
build=$1
bin="$build/bin/thornbeck"
lib="$build/rlib"
[ -x "$bin" ] || { echo "r_host.sh: $bin is missing" >&2; exit 1; }
[ -d "$lib/thornbeck" ] || { echo "r_host.sh: the R package is not installed in $lib" >&2; exit 1; }
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# Distinct values by construction (37, 53 and 61 are prime to 90).
awk 'BEGIN { print "x1,k,g,h,x3"
             for (i = 0; i < 90; i++)
                 printf "%.6f,%d,%s,%s,%.3e\n", ((i * 37) % 90 - 45) / 7.3, (i * 53) % 90 - 30,
                        substr("abc", (i * 7) % 3 + 1, 1), ((i * 11) % 5 < 2 ? "no" : "yes"), ((i * 61) % 90 + 1) * 1.37e-4 }' \
    > "$work/mixed.csv"
cut -d, -f1-10 "$root/data/friedman1.csv" > "$work/friedman1.csv"
cut -d, -f1-4 "$root/data/iris.csv" > "$work/iris.csv"

# Numbers are printed with 17 significant digits, which read back exactly.
cat > "$work/grow.R" <<'RSCRIPT'
args <- commandArgs(trailingOnly = TRUE)
.libPaths(args[1])
suppressPackageStartupMessages(library(thornbeck))
d <- read.csv(args[2], stringsAsFactors = TRUE)
# args[6]: "single" (one run on R's stream, seeded as the program seeds its
# own) or a number of trees per block (blocks on the streams of the seed).
f <- if (args[6] == "single") {
    set.seed(as.integer(args[3]))
    grow_forest(d, n_trees = as.integer(args[4]), proximity = TRUE, single_stream = TRUE)
} else {
    grow_forest(d, n_trees = as.integer(args[4]), proximity = TRUE, seed = as.integer(args[3]),
                block_trees = as.integer(args[6]), threads = 2)
}
rows <- function(m) apply(m, 1L, function(r) paste(sprintf("%.17g", r), collapse = ","))
writeLines(rows(forest_proximity(f)), file.path(args[5], "r-proximity.txt"))
writeLines(rows(forest_oob(f, "votes")), file.path(args[5], "r-votes.txt"))
writeLines(rows(predict_nodes(f, d)), file.path(args[5], "r-nodes.txt"))
RSCRIPT

# Compares a table of the program (header, then a row number and the values
# from column `first` on) with R's rows, value for value.
same() {  # what, program file, first column, R file
    if ! awk -F, -v first="$3" -v what="$1" '
        NR == FNR { if (FNR > 1) { mine[FNR - 1] = $0 }; next }
        { n = split(mine[FNR], a, ","); m = split($0, b, ",")
          if (n - first + 1 != m) { printf "%s: row %d has %d values, R has %d\n", what, FNR, n - first + 1, m; bad = 1; exit }
          for (j = 1; j <= m; j++) if (a[j + first - 1] + 0 != b[j] + 0) {
              printf "%s: row %d, value %d: %s here, %s in R\n", what, FNR, j, a[j + first - 1], b[j]; bad = 1; exit } }
        END { if (!bad && FNR != length(mine)) { printf "%s: %d rows here, %d in R\n", what, length(mine), FNR; bad = 1 }
              exit bad }' "$2" "$4"; then
        failures=$((failures + 1))
    fi
}

check() {  # data file, seed, trees, "single" or trees per block
    rm -f "$work"/cli-* "$work"/r-*
    if [ "$4" = single ]; then growth="--single-stream"; else growth="--block-trees $4"; fi
    # shellcheck disable=SC2086
    "$bin" train "$1" --model "$work/cli.model" --seed "$2" --trees "$3" --quiet $growth \
        --proximity "$work/cli-proximity.csv" --oob-predictions "$work/cli-oob.csv" > /dev/null
    "$bin" predict --model "$work/cli.model" "$1" --nodes --out "$work/cli-nodes.csv" > /dev/null
    Rscript "$work/grow.R" "$lib" "$1" "$2" "$3" "$work" "$4"
    name="$(basename "$1") ($4)"
    same "$name proximity" "$work/cli-proximity.csv" 2 "$work/r-proximity.txt"
    same "$name terminal nodes" "$work/cli-nodes.csv" 3 "$work/r-nodes.txt"
    # The program writes vote fractions and the number of out-of-bag trees;
    # R gives the counts.
    awk -F, 'NR > 1 && $4 > 0 { print } NR == 1 { print }' "$work/cli-oob.csv" > "$work/cli-oob-seen.csv"
    awk -F, '{ t = $1 + $2; if (t > 0) printf "%.17g,%.17g\n", $1 / t, $2 / t }' "$work/r-votes.txt" \
        > "$work/r-fractions.txt"
    same "$name out-of-bag votes" "$work/cli-oob-seen.csv" 5 "$work/r-fractions.txt"
}

check "$work/friedman1.csv" 7 30 single
check "$work/iris.csv" 5 40 single
check "$work/mixed.csv" 3 40 single
# Grown in blocks: the same forest for the same seed and block size, the
# program's threads against R's. (Not on mixed.csv: R reads two of its
# numbers, 2.877e-03 and 5.754e-03, one unit in the last place away from
# the nearest double, which the program reads; a split may then differ.)
check "$work/friedman1.csv" 7 30 4
check "$work/iris.csv" 5 40 7

# Bias correction: a regression forest grown in blocks with the linear bias
# correction predicts the same values through the program and through R's
# predict(), both of which apply the fitted line in the library.
cut -d, -f1-11 "$root/data/friedman1.csv" > "$work/friedman1-y.csv"
cat > "$work/bias.R" <<'RSCRIPT'
args <- commandArgs(trailingOnly = TRUE)
.libPaths(args[1])
suppressPackageStartupMessages(library(thornbeck))
d <- read.csv(args[2])
f <- grow_forest(d[setdiff(names(d), "y")], d$y, n_trees = 30, seed = 7, block_trees = 5,
                 bias_correction = TRUE, threads = 2)
writeLines(sprintf("%.17g", predict(f, d)), file.path(args[3], "r-bias.txt"))
RSCRIPT
"$bin" train "$work/friedman1-y.csv" --target y --model "$work/bias.model" --seed 7 --trees 30 \
    --block-trees 5 --bias-correction --quiet > /dev/null
"$bin" predict --model "$work/bias.model" "$work/friedman1-y.csv" --out "$work/cli-bias.csv" > /dev/null
Rscript "$work/bias.R" "$lib" "$work/friedman1-y.csv" "$work"
same "friedman1 bias-corrected predictions" "$work/cli-bias.csv" 2 "$work/r-bias.txt"

# Supervised forests and text columns: a regression forest with a node size
# above the default (the program's default node capacity once cut its trees
# short), a classification forest grown as one block (the default with
# proximities), and columns of mixed-case labels that the package turns into
# factors itself (levels in byte order, as the program sorts them, whatever
# R's locale). R reads the text columns as text.
awk 'BEGIN { print "u,g,v,h,target"
             for (i = 0; i < 120; i++) {
                 g = substr("aBcDeF", (i * 7) % 6 + 1, 1); h = ((i * 11) % 5 < 2 ? "no" : "Yes")
                 u = ((i * 37) % 120 - 60) / 7.3; v = ((i * 53) % 120 + 1) * 0.0137
                 printf "%.6f,%s,%.4f,%s,%s\n", u, g, v, h, ((u > 0) + (g ~ /[a-z]/) + (h == "Yes") >= 2 ? "Up" : "down") } }' \
    > "$work/labels.csv"
cut -d, -f1-4 "$work/labels.csv" > "$work/labels-x.csv"
cut -d, -f1-5 "$root/data/iris.csv" > "$work/iris-species.csv"

cat > "$work/grow-supervised.R" <<'RSCRIPT'
args <- commandArgs(trailingOnly = TRUE)
.libPaths(args[1])
suppressPackageStartupMessages(library(thornbeck))
d <- read.csv(args[2], stringsAsFactors = FALSE)
# args[6]: trees per block; args[7]: target column ("-": unsupervised);
# args[8]: node size ("-": the default); args[9]: "proximity" or "-".
target <- if (args[7] == "-") NULL else args[7]
x <- if (is.null(target)) d else d[setdiff(names(d), target)]
y <- if (is.null(target)) NULL else d[[target]]
if (is.character(y)) y <- factor(y, levels = sort(unique(y), method = "radix"))
f <- grow_forest(x, y, n_trees = as.integer(args[4]), seed = as.integer(args[3]),
                 block_trees = as.integer(args[6]), threads = 2,
                 min_node_size = if (args[8] == "-") NULL else as.integer(args[8]),
                 proximity = args[9] == "proximity")
rows <- function(m) apply(m, 1L, function(r) paste(sprintf("%.17g", r), collapse = ","))
out <- function(name) file.path(args[5], name)
if (args[9] == "proximity") writeLines(rows(forest_proximity(f)), out("r-proximity.txt"))
if (f$type == "regression") {
    writeLines(sprintf("%.17g", f$oob$predicted), out("r-oob.txt"))
} else {
    votes <- forest_oob(f, "votes")
    seen <- rowSums(votes) > 0
    writeLines(rows(votes[seen, , drop = FALSE] / rowSums(votes)[seen]), out("r-votes.txt"))
    if (!is.null(target))
        writeLines(ifelse(is.na(f$oob$predicted), "NA", as.character(f$oob$predicted)), out("r-classes.txt"))
}
writeLines(rows(predict_nodes(f, x)), out("r-nodes.txt"))
RSCRIPT

check_supervised() {  # data file, seed, trees, trees per block, target or -, node size or -, proximity or -
    rm -f "$work"/cli-* "$work"/r-*
    options="--block-trees $4"
    [ "$5" = - ] && options="$options --type unsupervised" || options="$options --target $5"
    [ "$6" = - ] || options="$options --min-node-size $6"
    [ "$7" = - ] || options="$options --proximity $work/cli-proximity.csv"
    # shellcheck disable=SC2086
    "$bin" train "$1" --model "$work/cli.model" --seed "$2" --trees "$3" --quiet $options \
        --oob-predictions "$work/cli-oob.csv" > /dev/null
    "$bin" predict --model "$work/cli.model" "$1" --nodes --out "$work/cli-nodes.csv" > /dev/null
    Rscript "$work/grow-supervised.R" "$lib" "$1" "$2" "$3" "$work" "$4" "$5" "$6" "$7"
    name="$(basename "$1") ($5, node size $6, $4 trees per block)"
    [ "$7" = - ] || same "$name proximity" "$work/cli-proximity.csv" 2 "$work/r-proximity.txt"
    # The program's node columns follow the row number and the prediction.
    same "$name terminal nodes" "$work/cli-nodes.csv" 3 "$work/r-nodes.txt"
    if [ -f "$work/r-oob.txt" ]; then
        awk -F, 'NR > 1 { print $3 }' "$work/cli-oob.csv" > "$work/cli-oob-values.txt"
        if ! awk 'NR == FNR { mine[FNR] = $0; next }
                  { if ((mine[FNR] == "NA") != ($0 == "NA") || (mine[FNR] != "NA" && mine[FNR] + 0 != $0 + 0)) {
                        printf "row %d: %s here, %s in R\n", FNR, mine[FNR], $0; bad = 1; exit } }
                  END { exit bad }' "$work/cli-oob-values.txt" "$work/r-oob.txt"; then
            echo "$name out-of-bag predictions differ"
            failures=$((failures + 1))
        fi
    else
        # Vote fractions of the rows seen out of bag, from column 5 on.
        awk -F, 'NR == 1 || $4 > 0' "$work/cli-oob.csv" > "$work/cli-oob-seen.csv"
        same "$name out-of-bag votes" "$work/cli-oob-seen.csv" 5 "$work/r-votes.txt"
        if [ -f "$work/r-classes.txt" ]; then
            awk -F, 'NR > 1 { print $3 }' "$work/cli-oob.csv" > "$work/cli-classes.txt"
            if ! cmp -s "$work/cli-classes.txt" "$work/r-classes.txt"; then
                echo "$name out-of-bag classes differ"
                failures=$((failures + 1))
            fi
        fi
    fi
}

check_supervised "$root/data/friedman1.csv" 11 24 4 y 10 -
check_supervised "$root/data/friedman1.csv" 12 16 16 y 25 proximity
check_supervised "$work/iris-species.csv" 13 30 30 Species - proximity
check_supervised "$work/labels.csv" 14 30 5 target - -
check_supervised "$work/labels.csv" 15 20 20 target 3 proximity
check_supervised "$work/labels-x.csv" 16 30 6 - - proximity

# Factors of more than 32 levels (60 and 45 labels), split by level sets:
# a regression, a three-class and an unsupervised forest.
awk 'BEGIN { print "w,u,k,y"
             for (i = 0; i < 400; i++) {
                 w = (i * 37) % 60; k = (i * 7 + int(i / 60)) % 45; u = ((i * 53) % 400) / 31
                 printf "w%02d,%.4f,k%02d,%.4f\n", w, u, k, (w % 7) + u / 10 + ((i * 13) % 5) / 3 } }' \
    > "$work/wide-reg.csv"
awk -F, 'NR == 1 { print "w,u,k,cls"; next }
         { w = substr($1, 2) + 0; k = substr($3, 2) + 0
           print $1 "," $2 "," $3 "," substr("ABC", (w % 5 + k % 3 + ($2 > 6)) % 3 + 1, 1) }' \
    "$work/wide-reg.csv" > "$work/wide-cls.csv"
cut -d, -f1-3 "$work/wide-reg.csv" > "$work/wide-x.csv"
check_supervised "$work/wide-reg.csv" 17 24 6 y - -
check_supervised "$work/wide-cls.csv" 18 24 6 cls - proximity
check_supervised "$work/wide-x.csv" 19 20 5 - - -

# Quantile forests with those factors: the same forest grown by both hosts
# gives the same quantiles, with new labels routed as the forest's
# unseen-level choice says.
awk -F, 'NR == 1 { print "w,u,k"; next }
         NR % 9 == 0 { print "w99," $2 "," $3; next }
         NR % 13 == 0 { print $1 "," $2 ",k99"; next }
         NR <= 120 { print $1 "," $2 "," $3 }' "$work/wide-reg.csv" > "$work/wide-new.csv"
cat > "$work/quantiles.R" <<'RSCRIPT'
args <- commandArgs(trailingOnly = TRUE)
.libPaths(args[1])
suppressPackageStartupMessages(library(thornbeck))
d <- read.csv(args[2], stringsAsFactors = FALSE)
f <- grow_forest(d[setdiff(names(d), "y")], d$y, n_trees = 20, seed = 21, block_trees = 5, threads = 2,
                 keep_leaf_cases = TRUE, unseen_levels = args[4])
q <- predict(f, read.csv(args[3], stringsAsFactors = FALSE), type = "quantiles",
             quantiles = c(0.1, 0.5, 0.9))
writeLines(apply(q, 1L, function(r) paste(sprintf("%.17g", r), collapse = ",")), args[5])
RSCRIPT
for policy in right mode; do
    rm -f "$work"/cli-* "$work"/r-*
    "$bin" train "$work/wide-reg.csv" --target y --model "$work/cli.model" --seed 21 --trees 20 \
        --block-trees 5 --quantiles --unseen-levels "$policy" --quiet > /dev/null
    "$bin" predict --model "$work/cli.model" "$work/wide-new.csv" --quantiles 0.1,0.5,0.9 \
        --out "$work/cli-quantiles.csv" > /dev/null
    Rscript "$work/quantiles.R" "$lib" "$work/wide-reg.csv" "$work/wide-new.csv" "$policy" "$work/r-quantiles.txt"
    same "wide-reg.csv quantiles (unseen levels $policy)" "$work/cli-quantiles.csv" 3 "$work/r-quantiles.txt"
done

if [ "$failures" -ne 0 ]; then
    echo "r_host.sh: $failures comparisons failed"
    exit 1
fi
echo "r_host.sh: the program and the R package grew the same forests"
