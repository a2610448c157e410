#!/bin/sh
# The main job on the data in data/: a classification forest on the iris
# measurements with importance and proximities, predictions for held-out
# rows, a regression forest on the Friedman #1 data and an unsupervised
# forest on the iris measurements. Uses the programs
# that `make demo` has built; builds nothing.
set -e
build=${1:-build}
thornbeck="$build/bin/thornbeck"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

say() { printf '\n==> %s\n' "$*"; }

# Every fifth iris row is held out of training.
awk 'NR == 1 || (NR - 1) % 5 != 0' data/iris.csv > "$work/iris-train.csv"
awk 'NR == 1 || (NR - 1) % 5 == 0' data/iris.csv > "$work/iris-holdout.csv"

say "thornbeck train iris-train.csv --target Species --importance --proximity ... (120 rows)"
"$thornbeck" train "$work/iris-train.csv" --target Species --model "$work/iris.model" \
    --trees 500 --seed 2024 --importance --proximity "$work/iris-proximity.csv"
echo "proximity matrix: $(wc -l < "$work/iris-proximity.csv") lines (header + 120 rows)"

say "thornbeck predict --model iris.model iris-holdout.csv --votes (30 held-out rows, first 8 shown)"
"$thornbeck" predict --model "$work/iris.model" "$work/iris-holdout.csv" --votes --out "$work/holdout.csv"
head -9 "$work/holdout.csv"

say "thornbeck show --model iris.model (first lines)"
"$thornbeck" show --model "$work/iris.model" --rows 5 | head -16

say "thornbeck train friedman1.csv --target y --importance (300 rows, 10 variables)"
"$thornbeck" train data/friedman1.csv --target y --model "$work/friedman1.model" \
    --trees 300 --seed 2024 --importance

say "thornbeck train iris.csv --exclude Species --proximity ... (unsupervised: the measurements against a synthetic copy)"
"$thornbeck" train data/iris.csv --exclude Species --model "$work/iris-unsupervised.model" \
    --trees 300 --seed 2024 --proximity "$work/iris-unsupervised-proximity.csv" --quiet
"$thornbeck" show --model "$work/iris-unsupervised.model" | grep 'nodes per tree'
# The three closest neighbours of the first row, by proximity.
awk -F, 'NR == 2 { for (j = 3; j <= NF; j++) print $j, j - 1 }' "$work/iris-unsupervised-proximity.csv" |
    sort -rn | head -3 | awk '{ printf "row 1 and row %d: proximity %s\n", $2, $1 }'

if [ -x "$build/bin/predict_example" ]; then
    say "the library called directly from C (examples/predict_example.c)"
    "$build/bin/predict_example"
fi
