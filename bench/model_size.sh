#!/bin/sh
# Model file sizes: a regression and a two-class forest on 20,000 rows x 20
# variables (500 trees) and on 1,000,000 x 10 (50 trees), written by
# `thornbeck train`, next to ranger's forest on the same data saved with
# saveRDS, and how long `thornbeck show` takes to read and check each model
# file (best of three).
# Both get the same variables per split and minimum node size (5 for
# regression, 1 for classification); ranger uses all cores, as by default.
#
# Usage: sh bench/model_size.sh BUILD_DIR
#   MODEL_SIZE_LARGE=0 leaves out the 1,000,000-row data (its regression
#   fit alone takes minutes).
set -eu
build=${1:?usage: model_size.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/bin/thornbeck"
if [ ! -x "$bin" ]; then
    echo "model_size.sh: $bin not found" >&2
    exit 2
fi
if ! command -v Rscript > /dev/null 2>&1; then
    echo "== model sizes: Rscript not found (the data are made with R); skipped"
    exit 0
fi
ranger=1
Rscript -e 'quit(status = !requireNamespace("ranger", quietly = TRUE))' > /dev/null 2>&1 || ranger=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

now() { date +%s.%N; }
sets="20000:20:500"
[ "${MODEL_SIZE_LARGE:-1}" = 0 ] || sets="$sets 1000000:10:50"

: > "$work/rows.txt"
for set in $sets; do
    n=${set%%:*}; rest=${set#*:}; p=${rest%%:*}; trees=${rest#*:}
    Rscript "$here/peers/model_size_data.R" "$n" "$p" "$work/d$n"
    for kind in regression classes; do
        if [ "$kind" = regression ]; then
            target=y; mtry=$((p / 3)); nodesize=5
        else
            target=class; mtry=$(awk -v p="$p" 'BEGIN { print int(sqrt(p)) }'); nodesize=1
        fi
        data="$work/d${n}_$kind.csv"
        model="$work/$kind$n.model"
        start=$(now)
        "$bin" train "$data" --target "$target" --model "$model" --trees "$trees" --mtry "$mtry" \
            --min-node-size "$nodesize" --seed 1 --quiet > /dev/null
        trained=$(now)
        # Reading: the best of three runs of `show`, which reads the whole
        # model and checks it.
        load=
        for i in 1 2 3; do
            before=$(now)
            "$bin" show --model "$model" > /dev/null
            load=$(awk -v a="$before" -v b="$(now)" -v best="$load" 'BEGIN { t = b - a; print (best == "" || t < best) ? t : best }')
        done
        ours=$(wc -c < "$model")
        peer="- -"
        if [ "$ranger" = 1 ]; then
            peer=$(Rscript "$here/peers/model_size_ranger.R" "$data" "$target" "$trees" "$mtry" "$nodesize" \
                "$work/$kind$n.rds")
            rm -f "$work/$kind$n.rds"
        fi
        echo "${n}x$p/$trees $kind $ours $start $trained $load $peer" >> "$work/rows.txt"
        rm -f "$model" "$work/$kind$n.rds"
    done
    rm -f "$work/d$n"_*.csv
done

[ "$ranger" = 1 ] || echo "== ranger not installed (Debian: r-cran-ranger); its sizes are left out"
echo "== model file sizes (MB); ratio = thornbeck / ranger (below 1: ours is smaller)"
awk '{
    mb = $3 / 1e6; load = $6
    if ($7 == "-") { r = "-"; ratio = "-" } else { r = sprintf("%.1f", $7 / 1e6); ratio = sprintf("%.2f", $3 / $7) }
    printf "%-18s %-10s thornbeck %8.1f  ranger %8s  ratio %5s  train %7.1f s  load %6.3f s (%.0f MB/s)\n",
        $1, $2, mb, r, ratio, $5 - $4, load, mb / load
}' "$work/rows.txt"
