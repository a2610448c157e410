#!/bin/sh
# Wide-factor benchmark: a 100,000-row regression and a 5-class
# classification, each with a 500-level and a 50-level factor and four
# numeric columns (bench/peers/factor_data.R), 100 trees, mtry 2, with a
# 20,000-row holdout drawn the same way. For thornbeck (the command line)
# and, when installed, ranger and scikit-learn, prints the out-of-bag
# error, the holdout error (mean squared error, or misclassification rate)
# and the fit time, the time also divided by thornbeck's on the same data
# with the factors coded as numbers (their level numbers).
#
#   thornbeck           factors split exactly inside each node (the default)
#   thornbeck-tree      --factor-splits tree: levels ordered by their
#                       response over each tree's in-bag cases
#   thornbeck-order     --factor-splits order: levels in their order
#   thornbeck-codes     the factors as numeric columns of level numbers
#   ranger-order        respect.unordered.factors = "order" (levels ordered
#                       once, over every training case)
#   ranger-partition    "partition", killed after PARTITION_LIMIT seconds
#   ranger-codes        level numbers as numbers
#   sklearn-ordinal     RandomForest* on level numbers
#   sklearn-onehot      one indicator column per level, killed after
#                       PARTITION_LIMIT seconds
#
# Usage: sh bench/factor_peers.sh BUILD_DIR   (THREADS=n, default 4, for
# every program; ROWS=n training rows, default 100000; PARTITION_LIMIT=s,
# default 300)
set -eu
build=${1:?usage: factor_peers.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/bin/thornbeck"
threads=${THREADS:-4}
rows=${ROWS:-100000}
limit=${PARTITION_LIMIT:-300}
if [ ! -x "$bin" ]; then
    echo "factor_peers.sh: $bin not found (make build)" >&2
    exit 2
fi
if ! command -v Rscript > /dev/null 2>&1; then
    echo "== factor benchmark: Rscript not found (it makes the data); skipped"
    exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
Rscript "$here/peers/factor_data.R" "$work" "$rows"
: > "$work/results.txt"

# thornbeck: the errors from train's report, the time of its training phase.
ours() {
    kind=$1 peer=$2 coding=$3
    shift 3
    "$bin" train "$work/$kind-train-$coding.csv" --target y --test "$work/$kind-test-$coding.csv" \
        --model "$work/ours.model" --trees 100 --mtry 2 --seed 1 --threads "$threads" --quiet --timings \
        "$@" > "$work/ours.out" 2> "$work/ours.err"
    awk -v kind="$kind" -v peer="$peer" '
        /^Out-of-bag mean squared error:/ { oob = $NF }
        /^Out-of-bag error rate:/ { v = $NF; sub(/%/, "", v); oob = v / 100 }
        /^Test set mean squared error:/ { v = $6; sub(/,/, "", v); test = v }
        /^Test set error rate:/ { v = $NF; sub(/%/, "", v); test = v / 100 }
        /timings:/ { for (i = 1; i <= NF; ++i) if ($i == "train") seconds = $(i + 1) }
        END { printf "%s %s %.6g %.6g %.3f\n", kind, peer, oob, test, seconds }' \
        "$work/ours.out" "$work/ours.err" >> "$work/results.txt"
}
# A peer's run, or a line saying it did not finish.
peer() {
    kind=$1 name=$2 seconds=$3
    shift 3
    if ! timeout "$seconds" "$@" >> "$work/results.txt" 2> "$work/peer.err"; then
        echo "$kind $name - - >$seconds" >> "$work/results.txt"
    fi
}

has_ranger=0
Rscript -e 'quit(status = !requireNamespace("ranger", quietly = TRUE))' > /dev/null 2>&1 && has_ranger=1
python=/usr/bin/python3
[ -x "$python" ] || python=python3
has_sklearn=0
"$python" -c 'import sklearn' > /dev/null 2>&1 && has_sklearn=1
for kind in regression classification; do
    ours "$kind" thornbeck labels
    ours "$kind" thornbeck-tree labels --factor-splits tree
    ours "$kind" thornbeck-order labels --factor-splits order
    ours "$kind" thornbeck-codes codes
    if [ "$has_ranger" = 1 ]; then
        for mode in order codes; do
            peer "$kind" "ranger-$mode" 3600 Rscript "$here/peers/factor_ranger.R" "$work" "$kind" "ranger-$mode" "$threads"
        done
        peer "$kind" ranger-partition "$limit" Rscript "$here/peers/factor_ranger.R" "$work" "$kind" ranger-partition "$threads"
    fi
    if [ "$has_sklearn" = 1 ]; then
        peer "$kind" sklearn-ordinal 3600 "$python" "$here/peers/factor_sklearn.py" "$work" "$kind" sklearn-ordinal "$threads"
        peer "$kind" sklearn-onehot "$limit" "$python" "$here/peers/factor_sklearn.py" "$work" "$kind" sklearn-onehot "$threads"
    fi
done
[ "$has_ranger" = 1 ] || echo "== ranger not installed (Debian: r-cran-ranger); skipped"
[ "$has_sklearn" = 1 ] || echo "== scikit-learn not installed (Debian: python3-sklearn); skipped"

echo "== wide factors ($rows training rows, 20,000 holdout rows; 100 trees, mtry 2, $threads threads)"
echo "   error: mean squared error (regression), misclassification rate (classification);"
echo "   ratio: fit time / thornbeck-codes (the same data, factors as level numbers)"
awk '
    { kind[NR] = $1; name[NR] = $2; oob[NR] = $3; test[NR] = $4; secs[NR] = $5
      if ($2 == "thornbeck-codes") base[$1] = $5 }
    END {
        printf "%-15s %-17s %10s %10s %9s %7s\n", "kind", "program", "oob", "holdout", "seconds", "ratio"
        for (i = 1; i <= NR; ++i) {
            r = (secs[i] ~ /^>/ || base[kind[i]] == 0) ? "-" : sprintf("%.2f", secs[i] / base[kind[i]])
            printf "%-15s %-17s %10s %10s %9s %7s\n", kind[i], name[i], oob[i], test[i], secs[i], r
        }
    }' "$work/results.txt"
