#!/bin/sh
# The command-line program at a million rows: train and predict a
# regression forest on 1,000,000 rows x 10 numeric variables, each with the
# program's own split of the time between reading, the library's work and
# writing (--timings, which also gives the peak memory), next to the
# library's own time for the same calls (bench_cli_reference).
# Usage: cli_overhead.sh BUILD_DIR   (TREES=10 by default)
set -e
build=${1:-build}
trees=${TREES:-10}
bin="$build/bin/thornbeck"
data="$build/bench-data/cli-1m.csv"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
if [ ! -f "$data" ]; then
    mkdir -p "$build/bench-data"
    awk 'BEGIN { srand(2024); printf "x1"; for (j = 2; j <= 10; j++) printf ",x%d", j; print ",y"
                 for (i = 0; i < 1000000; i++) { s = 0
                     for (j = 1; j <= 10; j++) { v = rand(); if (j <= 5) s += (j + 1) * v; printf "%.6f,", v }
                     printf "%.6f\n", s + rand() } }' > "$data.tmp"
    mv "$data.tmp" "$data"
fi
megabytes=$(( $(wc -c < "$data") / 1000000 ))
echo "== the command-line program on 1,000,000 rows x 10 variables ($megabytes MB of CSV), $trees trees"
"$bin" train "$data" --target y --model "$work/m.model" --trees "$trees" --seed 1 --quiet --timings 2>&1 > /dev/null |
    grep timings
"$bin" predict --model "$work/m.model" "$data" --out "$work/p.csv" --timings 2>&1 | grep timings
"$build/bin/bench_cli_reference" "$data" "$trees" 1
