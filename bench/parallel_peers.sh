#!/bin/sh
# Forests grown on threads: thornbeck's command line (blocks on --threads)
# next to ranger (num.threads) and scikit-learn (n_jobs), all in this run.
#
#   1. Wall time at 1, 4 and 15 threads on the regression (10,000 x 20,
#      100 trees, mtry 7, nodes of 5) and 2-class (10,000 x 20, 100 trees,
#      mtry 4, leaves of 1) benchmark data, and the scaling from 1 to 15.
#   2. Wall time from 10,000 to 1,000,000 rows (10 variables, regression
#      and 2 classes, fewer trees at the large sizes), at 15 threads.
#   3. Peak memory (maximum resident set) of a regression and a 2-class fit
#      on 20,000 x 20 with 500 trees and on 1,000,000 x 10 with 50 trees,
#      with the model file's size next to ranger's saved forest (saveRDS).
#
# Every figure is one whole process (reading the CSV file, fitting, writing
# the model), timed by /usr/bin/time; the peers' own fit times are shown
# too. The machine is shared: run it when it is quiet.
#
# Usage: sh bench/parallel_peers.sh BUILD_DIR    (QUICK=1: parts 1 and 2 only, smaller)
set -eu
build=${1:?usage: parallel_peers.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/bin/thornbeck"
for program in "$bin" "$build/bin/bench_regression_training" "$build/bin/bench_classification_training"; do
    if [ ! -x "$program" ]; then
        echo "parallel_peers.sh: $program not found (configure with -DTHORNBECK_BUILD_BENCH=ON)" >&2
        exit 2
    fi
done
timer=/usr/bin/time
if [ ! -x "$timer" ]; then
    echo "parallel_peers.sh: /usr/bin/time not found (Debian: time)" >&2
    exit 2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

have_ranger=0
if command -v Rscript > /dev/null 2>&1 &&
    Rscript -e 'quit(status = !requireNamespace("ranger", quietly = TRUE))' > /dev/null 2>&1; then
    have_ranger=1
else
    echo "ranger not installed (Debian: r-cran-ranger); its columns stay empty"
fi
python=/usr/bin/python3
[ -x "$python" ] || python=python3
have_sklearn=0
if "$python" -c 'import sklearn' > /dev/null 2>&1; then
    have_sklearn=1
else
    echo "scikit-learn not installed (Debian: python3-sklearn); its columns stay empty"
fi

# Runs a command under /usr/bin/time; prints "<wall seconds> <peak MB>"
# and leaves the command's standard output in $work/out.
measure() {
    "$timer" -f "%e %M" -o "$work/time" "$@" > "$work/out" 2> "$work/err" || {
        echo "FAILED: $*" >&2
        cat "$work/err" >&2
        return 1
    }
    awk '{ printf "%.2f %.0f\n", $1, $2 / 1024 }' "$work/time"
}

ours() {  # csv kind trees threads [mtry]
    if [ "$2" = classification ]; then node=1 mtry=${5:-4}; else node=5 mtry=${5:-7}; fi
    measure "$bin" train "$1" --target y --type "$2" --model "$work/ours.model" --trees "$3" \
        --threads "$4" --mtry "$mtry" --min-node-size "$node" --seed 1 --quiet
}

ranger_run() {  # csv kind trees threads -> "wall MB fit bytes"
    [ "$have_ranger" = 1 ] || { echo "- - - -"; return; }
    m=$(measure Rscript "$here/peers/parallel_ranger.R" "$@")
    echo "$m $(cat "$work/out")"
}

sklearn_run() {  # csv kind trees threads -> "wall MB fit"
    [ "$have_sklearn" = 1 ] || { echo "- - -"; return; }
    m=$(measure "$python" "$here/peers/parallel_sklearn.py" "$@")
    echo "$m $(cat "$work/out")"
}

"$build/bin/bench_regression_training" --write-data "$work" > /dev/null
"$build/bin/bench_classification_training" --write-data "$work/class2.csv" 2 0 > /dev/null

echo "== 1. threads: wall seconds per process (the peers' fit alone in brackets)"
printf "%-15s %7s | %8s %8s | %8s %8s | %8s %8s\n" data threads ours "" ranger "(fit)" sklearn "(fit)"
for data in regression classification; do
    if [ "$data" = regression ]; then csv="$work/regression_numeric.csv"; else csv="$work/class2.csv"; fi
    for threads in 1 4 15; do
        set -- $(ours "$csv" "$data" 100 "$threads")
        t_ours=$1
        set -- $(ranger_run "$csv" "$data" 100 "$threads")
        t_ranger=$1 f_ranger=$3
        set -- $(sklearn_run "$csv" "$data" 100 "$threads")
        t_sklearn=$1 f_sklearn=$3
        printf "%-15s %7s | %8s %8s | %8s %8s | %8s %8s\n" "$data" "$threads" "$t_ours" "" "$t_ranger" "($f_ranger)" \
            "$t_sklearn" "($f_sklearn)"
        echo "$data $threads $t_ours $t_ranger $t_sklearn" >> "$work/threads.txt"
    done
done
echo "-- scaling, 1 -> 15 threads (time at 1 / time at 15)"
awk '{ t[$1, $2] = $3; r[$1, $2] = $4; s[$1, $2] = $5; names[$1] = 1 }
     END { for (d in names) {
               line = sprintf("%-15s ours %.2f", d, t[d, 1] / t[d, 15])
               if (r[d, 15] != "-") line = line sprintf("  ranger %.2f", r[d, 1] / r[d, 15])
               if (s[d, 15] != "-") line = line sprintf("  sklearn %.2f", s[d, 1] / s[d, 15])
               print line } }' "$work/threads.txt"

# Friedman's first function on the first five of p uniform variables, with
# noise: n rows; kind "class" turns the response into two classes.
synth() {  # rows variables seed kind
    awk -v n="$1" -v p="$2" -v seed="$3" -v kind="$4" 'BEGIN { srand(seed); pi = 3.141592653589793
        line = "x1"; for (j = 2; j <= p; j++) line = line ",x" j; print line ",y"
        for (i = 0; i < n; i++) {
            line = ""
            for (j = 1; j <= p; j++) { x[j] = rand(); line = line sprintf("%.6f,", x[j]) }
            y = 10 * sin(pi * x[1] * x[2]) + 20 * (x[3] - 0.5) ^ 2 + 10 * x[4] + 5 * x[5]
            if (kind == "class") print line (y + 2 * rand() > 15 ? 1 : 0)
            else printf "%s%.6f\n", line, y + rand()
        } }'
}

echo "== 2. rows: wall seconds per process at 15 threads, 10 variables (mtry 3), regression and 2 classes"
printf "%-15s %9s %6s | %8s | %8s %8s | %8s %8s\n" data rows trees ours ranger "(fit)" sklearn "(fit)"
sizes="10000:100 100000:50 1000000:20"
[ "${QUICK:-0}" = 1 ] && sizes="10000:100 100000:20"
for data in regression classification; do
    if [ "$data" = regression ]; then kind=reg; else kind=class; fi
    for pair in $sizes; do
        rows=${pair%:*} trees=${pair#*:}
        synth "$rows" 10 5 "$kind" > "$work/rows.csv"
        set -- $(ours "$work/rows.csv" "$data" "$trees" 15 3)
        t_ours=$1
        set -- $(ranger_run "$work/rows.csv" "$data" "$trees" 15 3)
        t_ranger=$1 f_ranger=$3
        set -- $(sklearn_run "$work/rows.csv" "$data" "$trees" 15 3)
        printf "%-15s %9s %6s | %8s | %8s %8s | %8s %8s\n" "$data" "$rows" "$trees" "$t_ours" "$t_ranger" \
            "($f_ranger)" "$1" "($3)"
    done
done

[ "${QUICK:-0}" = 1 ] && exit 0

echo "== 3. peak memory (MB, maximum resident set) and model size (MB), 15 threads"
printf "%-32s | %8s %8s | %8s %8s\n" fit ours model ranger saved
synth 20000 20 6 reg > "$work/reg20k.csv"
synth 20000 20 7 class > "$work/class20k.csv"
synth 1000000 10 8 reg > "$work/reg1m.csv"
synth 1000000 10 9 class > "$work/class1m.csv"
for spec in "reg20k.csv:regression:500:20,000 x 20, regression, 500" \
            "class20k.csv:classification:500:20,000 x 20, 2 classes, 500" \
            "reg1m.csv:regression:50:1M x 10, regression, 50" \
            "class1m.csv:classification:50:1M x 10, 2 classes, 50"; do
    file=${spec%%:*} rest=${spec#*:}
    kind=${rest%%:*} rest=${rest#*:}
    trees=${rest%%:*} label=${rest#*:}
    mtry=""
    case "$file" in *1m*) mtry=3 ;; esac
    if [ -n "$mtry" ]; then set -- $(ours "$work/$file" "$kind" "$trees" 15 "$mtry"); else
        set -- $(ours "$work/$file" "$kind" "$trees" 15); fi
    m_ours=$2
    s_ours=$(wc -c < "$work/ours.model")
    if [ -n "$mtry" ]; then set -- $(ranger_run "$work/$file" "$kind" "$trees" 15 "$mtry"); else
        set -- $(ranger_run "$work/$file" "$kind" "$trees" 15); fi
    printf "%-32s | %8s %8.1f | %8s %8s\n" "$label" "$m_ours" "$(echo "$s_ours" | awk '{ print $1 / 1048576 }')" "$2" \
        "$(echo "$4" | awk '$1 != "-" { printf "%.1f", $1 / 1048576 } $1 == "-" { print "-" }')"
done
