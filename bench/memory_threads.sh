#!/bin/sh
# Peak memory against threads, and tie-heavy regression, through the
# command line (one whole process each: reading the CSV file, fitting,
# writing the model), timed by /usr/bin/time.
#
#   1. 1,000,000 x 10, regression and 2 classes, 20 trees, at 1, 8 and 15
#      threads: wall seconds and peak resident set (MB), and the ratio of
#      the peak at 15 threads to the peak at 1.
#   2. Tie-heavy regression: 10,000 x 10, every predictor of 10 distinct
#      values, 200 trees, at 1, 4 and 15 threads: wall seconds.
#
# The machine is shared: run it when it is quiet.
#
# Usage: sh bench/memory_threads.sh BUILD_DIR    (QUICK=1: 100,000 rows in part 1)
set -eu
build=${1:?usage: memory_threads.sh BUILD_DIR}
bin="$build/bin/thornbeck"
if [ ! -x "$bin" ]; then
    echo "memory_threads.sh: $bin not found" >&2
    exit 2
fi
timer=/usr/bin/time
if [ ! -x "$timer" ]; then
    echo "memory_threads.sh: /usr/bin/time not found (Debian: time)" >&2
    exit 2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# Runs a command under /usr/bin/time; prints "<wall seconds> <peak MB>".
measure() {
    "$timer" -f "%e %M" -o "$work/time" "$@" > "$work/out" 2> "$work/err" || {
        echo "FAILED: $*" >&2
        cat "$work/err" >&2
        return 1
    }
    awk '{ printf "%.2f %.0f\n", $1, $2 / 1024 }' "$work/time"
}

# Friedman's first function on the first five of p uniform variables, with
# noise; kind "class" turns the response into two classes, and levels > 0
# rounds every predictor to that many distinct values.
synth() {  # rows variables seed kind levels
    awk -v n="$1" -v p="$2" -v seed="$3" -v kind="$4" -v levels="$5" 'BEGIN { srand(seed); pi = 3.141592653589793
        line = "x1"; for (j = 2; j <= p; j++) line = line ",x" j; print line ",y"
        for (i = 0; i < n; i++) {
            line = ""
            for (j = 1; j <= p; j++) {
                x[j] = rand()
                if (levels > 0) x[j] = (int(x[j] * levels) + 0.5) / levels
                line = line sprintf("%.6f,", x[j])
            }
            y = 10 * sin(pi * x[1] * x[2]) + 20 * (x[3] - 0.5) ^ 2 + 10 * x[4] + 5 * x[5]
            if (kind == "class") print line (y + 2 * rand() > 15 ? 1 : 0)
            else printf "%s%.6f\n", line, y + rand()
        } }'
}

ours() {  # csv kind trees threads
    if [ "$2" = classification ]; then node=1; else node=5; fi
    measure "$bin" train "$1" --target y --type "$2" --model "$work/ours.model" --trees "$3" \
        --threads "$4" --min-node-size "$node" --seed 1 --quiet
}

rows=1000000
[ "${QUICK:-0}" = 1 ] && rows=100000
echo "== 1. peak memory: $rows x 10, 20 trees (wall seconds, peak MB)"
synth "$rows" 10 8 reg 0 > "$work/reg.csv"
synth "$rows" 10 9 class 0 > "$work/class.csv"
printf "%-15s %7s | %8s %8s\n" data threads seconds MB
for kind in regression classification; do
    if [ "$kind" = regression ]; then csv="$work/reg.csv"; else csv="$work/class.csv"; fi
    for threads in 1 8 15; do
        set -- $(ours "$csv" "$kind" 20 "$threads")
        printf "%-15s %7s | %8s %8s\n" "$kind" "$threads" "$1" "$2"
        echo "$kind $threads $2" >> "$work/peaks.txt"
    done
done
awk '{ m[$1, $2] = $3; k[$1] = 1 }
     END { for (d in k) printf "%-15s peak at 15 / peak at 1: %.2f\n", d, m[d, 15] / m[d, 1] }' "$work/peaks.txt"

echo "== 2. tie-heavy regression: 10,000 x 10, 10 distinct values a predictor, 200 trees (wall seconds)"
synth 10000 10 3 reg 10 > "$work/ties.csv"
printf "%7s | %8s\n" threads seconds
for threads in 1 4 15; do
    set -- $(ours "$work/ties.csv" regression 200 "$threads")
    printf "%7s | %8s\n" "$threads" "$1"
done
