#!/bin/sh
# Regression training benchmark: thornbeck's regRF (bench_regression_training)
# and, when installed, ranger (R) and scikit-learn (Python) on the same
# synthetic data (10,000 cases, 20 variables: numeric; two of them
# categorical; or every predictor rounded to one decimal, heavy with ties),
# all single-threaded. Prints each one's settings, seconds per forest and
# the peers' times divided by ours (above 1: we are faster).
#
# Usage: sh bench/regression_peers.sh BUILD_DIR   (REPEATS=n for the peers, default 3)
set -eu
build=${1:?usage: regression_peers.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/bin/bench_regression_training"
repeats=${REPEATS:-3}
# The thread counts of the single-stream comparison (ours: thornbeck_setThreads).
THREADS="1 4 15"
if [ ! -x "$bin" ]; then
    echo "regression_peers.sh: $bin not found (configure with -DTHORNBECK_BUILD_BENCH=ON)" >&2
    exit 2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

"$bin" --write-data "$work"
echo "== thornbeck regRF"
"$bin" --benchmark_out="$work/ours.csv" --benchmark_out_format=csv

# name,iterations,real_time,cpu_time,time_unit,... -> "<variant> <seconds>"
awk -F, '/^"BM_regRF/ {
    name = $1; gsub(/"/, "", name)
    unit = $5; gsub(/"/, "", unit)
    scale = (unit == "ms") ? 1e-3 : (unit == "us") ? 1e-6 : (unit == "ns") ? 1e-9 : 1
    if (name ~ /BM_regRFThreads/) {
        match(name, /threads:[0-9]+/); t = substr(name, RSTART + 8, RLENGTH - 8)
        printf "%s/plain@%s %.3f\n", (name ~ /ties:1/) ? "ties" : "numeric", t, $3 * scale
        next
    }
    cat = (name ~ /categorical:1/) ? "categorical" : (name ~ /ties:1/) ? "ties" : "numeric"
    if (name ~ /importance:0/) kind = "plain"
    else if (name ~ /condMaxSplits:0/) kind = "importance"
    else { match(name, /condMaxSplits:[0-9]+/); kind = "cond" substr(name, RSTART + 14, RLENGTH - 14) }
    printf "%s/%s %.3f\n", cat, kind, $3 * scale
}' "$work/ours.csv" > "$work/ours.txt"

: > "$work/ranger.txt"
if command -v Rscript > /dev/null 2>&1 && Rscript -e 'quit(status = !requireNamespace("ranger", quietly = TRUE))' > /dev/null 2>&1; then
    echo "== ranger (num.threads = 1)"
    Rscript "$here/peers/regression_ranger.R" "$work" "$repeats" | tee "$work/ranger.txt"
    for threads in $THREADS; do
        echo "== ranger (num.threads = $threads)"
        Rscript "$here/peers/regression_ranger.R" "$work" "$repeats" "$threads" | tee -a "$work/ranger.txt"
    done
else
    echo "== ranger not installed (Debian: r-cran-ranger); skipped"
fi

: > "$work/sklearn.txt"
# Debian's python3-sklearn belongs to the system interpreter, which a
# user-level python3 earlier on PATH may hide.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
if "$python" -c 'import sklearn' > /dev/null 2>&1; then
    echo "== scikit-learn (n_jobs = 1)"
    "$python" "$here/peers/regression_sklearn.py" "$work" "$repeats" | tee "$work/sklearn.txt"
    for threads in $THREADS; do
        echo "== scikit-learn (n_jobs = $threads)"
        "$python" "$here/peers/regression_sklearn.py" "$work" "$repeats" "$threads" | tee -a "$work/sklearn.txt"
    done
else
    echo "== scikit-learn not installed (Debian: python3-sklearn); skipped"
fi

cat <<'EOF'
== regression: seconds per forest of 100 trees; ratio = peer / thornbeck (above 1: we are faster)
   thornbeck         regRF, nVarTry 7, minNodeSize 5, bootstrap, out-of-bag predictions;
                     categorical variables: levels ordered by mean response in every node
   ranger            mtry 7, min.node.size 5, replace, num.threads 1, out-of-bag predictions;
                     factors: respect.unordered.factors = "order" (levels ordered once, over
                     all cases) in the first column, "partition" (every subset per node) in
                     the second
   sklearn           RandomForestRegressor, max_features 7, min_samples_split 6,
                     min_samples_leaf 1, bootstrap, oob_score, n_jobs 1; factors as level codes
EOF
awk '
    FILENAME ~ /ours/ { ours[$1] = $2; order[++n] = $1; next }
    FILENAME ~ /ranger/ { ranger[$1] = $2; next }
    FILENAME ~ /sklearn/ { sklearn[$1] = $2; next }
    function pair(t, o) { return t == "" ? sprintf("%10s %7s", "-", "-") : sprintf("%10.3f %7.2f", t, t / o) }
    END {
        printf "%-24s %10s %10s %7s %10s %7s %10s %7s\n", "variant", "thornbeck", "ranger", "ratio",
               "partition", "ratio", "sklearn", "ratio"
        for (i = 1; i <= n; ++i) {
            v = order[i]
            if (v ~ /@/) continue
            r = (v in ranger) ? ranger[v] : ((v "/order") in ranger) ? ranger[v "/order"] : ""
            p = ((v "/partition") in ranger) ? ranger[v "/partition"] : ""
            s = (v in sklearn) ? sklearn[v] : ""
            printf "%-24s %10.3f %s %s %s\n", v, ours[v], pair(r, ours[v]), pair(p, ours[v]), pair(s, ours[v])
        }
        printf "\n== the same call on several threads (thornbeck_setThreads, num.threads, n_jobs), plain forests\n"
        printf "%-24s %10s %10s %7s %10s %7s\n", "variant@threads", "thornbeck", "ranger", "ratio", "sklearn", "ratio"
        for (i = 1; i <= n; ++i) {
            v = order[i]
            if (v !~ /@/) continue
            r = (v in ranger) ? ranger[v] : ""
            s = (v in sklearn) ? sklearn[v] : ""
            printf "%-24s %10.3f %s %s\n", v, ours[v], pair(r, ours[v]), pair(s, ours[v])
        }
        if (("numeric/importance" in ours) && ("numeric/cond30" in ours))
            printf "conditional (30 splits) / plain importance: %.2f\n", ours["numeric/cond30"] / ours["numeric/importance"]
    }' "$work/ours.txt" "$work/ranger.txt" "$work/sklearn.txt"
