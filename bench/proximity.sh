#!/bin/sh
# Proximities at scale through the command-line program: 10,000 rows x 10
# numeric variables, 200 trees, the full matrix (--proximity) on 1 and on
# every thread and each row's 50 largest (--proximity-top 50), each with its
# split of the time (--timings, with the peak memory) and the size of one
# matrix beside it; the matrix goes to /dev/null, so writing it is only its
# formatting. BASELINE=path/to/an/earlier/thornbeck runs the same calls
# with that program too, for a before and after on the same machine.
# Usage: proximity.sh BUILD_DIR   (ROWS=10000, TREES=200, THREADS=every core)
set -e
build=${1:-build}
rows=${ROWS:-10000}
trees=${TREES:-200}
threads=${THREADS:-$(nproc)}
data="$build/bench-data/proximity-$rows.csv"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
if [ ! -f "$data" ]; then
    mkdir -p "$build/bench-data"
    awk -v n="$rows" 'BEGIN { srand(7); printf "x1"; for (j = 2; j <= 10; j++) printf ",x%d", j; print ",y"
                 for (i = 0; i < n; i++) { s = 0
                     for (j = 1; j <= 10; j++) { v = rand(); if (j <= 4) s += j * v * v; printf "%.6f,", v }
                     printf "%.6f\n", s + 0.3 * rand() } }' > "$data.tmp"
    mv "$data.tmp" "$data"
fi
echo "== proximities of $rows rows x 10 variables, $trees trees; one matrix is $(( rows * rows * 8 / 1000000 )) MB"
run() {
    label=$1
    shift
    printf '%-44s ' "$label"
    "$@" --target y --model "$work/m.model" --trees "$trees" --seed 1 --quiet --timings 2>&1 > /dev/null |
        sed -n 's/.*timings: //p'
}
for program in "$build/bin/thornbeck" ${BASELINE:-}; do
    echo "-- $program"
    run "no proximities, $threads threads" "$program" train "$data" --threads "$threads"
    run "full matrix, $threads threads" "$program" train "$data" --threads "$threads" --proximity /dev/null
    run "full matrix, 1 thread" "$program" train "$data" --threads 1 --proximity /dev/null
    if [ "$program" = "$build/bin/thornbeck" ]; then
        run "50 largest per row, $threads threads" "$program" train "$data" --threads "$threads" \
            --proximity "$work/top.csv" --proximity-top 50
        run "50 largest per row, out-of-bag, $threads threads" "$program" train "$data" --threads "$threads" \
            --proximity "$work/top.csv" --proximity-top 50 --oob-proximity
    fi
done
