#!/bin/sh
# classRF against ranger and scikit-learn, all single-threaded, on the same
# synthetic data (10,000 cases, 20 variables, plain or with two categorical
# variables of 8 and 12 levels; 2 and 5 classes; 100 trees, 4 candidates,
# leaves of one case, bootstrap), without and with permutation importance.
# Prints every time in seconds and each peer's time divided by ours, with
# each peer's settings above the table.
# Usage: sh bench/classification_peers.sh <build dir>
set -eu
build=${1:?usage: classification_peers.sh <build dir>}
here=$(cd "$(dirname "$0")" && pwd)
bench="$build/bin/bench_classification_training"
[ -x "$bench" ] || { echo "classification_peers: $bench not built" >&2; exit 2; }
# The Debian interpreter carries python3-sklearn; another python3 first on
# PATH may not.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

"$bench" --benchmark_format=csv 2>/dev/null |
  awk -F, '/^"BM_ClassRF/ {
      split($1, part, "/");
      sub("classes:", "", part[2]); sub("categorical:", "", part[3]); sub("importance:", "", part[4]);
      printf "thornbeck %s %s %s %.3f\n", part[2], part[3], part[4], $3 / 1000.0 }' > "$work/times"

for classes in 2 5; do
  for categorical in 0 1; do
    data="$work/data_${classes}_${categorical}.csv"
    "$bench" --write-data "$data" "$classes" "$categorical"
    if command -v Rscript >/dev/null 2>&1 && Rscript -e 'library(ranger)' >/dev/null 2>&1; then
      Rscript "$here/peers/classification_ranger.R" "$data" "$classes" "$categorical" >> "$work/times"
    fi
    if "$python" -c 'import sklearn' >/dev/null 2>&1; then
      "$python" "$here/peers/classification_sklearn.py" "$data" "$classes" "$categorical" >> "$work/times"
    fi
  done
done

cat <<'EOF'
== classification: seconds per forest of 100 trees; ratio = peer / thornbeck (above 1: we are faster)
   thornbeck         classRF, nVarTry 4, minNodeSize 1, bootstrap, out-of-bag votes; categorical
                     variables per node: every subset of the 8 levels; of the 12 levels, 512
                     random subsets (5 classes) or the cuts of the levels ordered by class share
                     (2 classes)
   ranger order      mtry 4, min.node.size 1, replace, num.threads 1, out-of-bag votes;
                     respect.unordered.factors = "order": levels ordered once, one ordered scan
   ranger partition  the same with respect.unordered.factors = "partition": every subset per node
   sklearn           RandomForestClassifier, max_features 4, min_samples_leaf 1, bootstrap,
                     oob_score, n_jobs 1; factors one-hot; importance: permutation_importance on
                     the training data, one repeat
EOF
awk '
  { key = $2 " " $3 " " $4; time[$1, key] = $5; keys[key] = 1 }
  function cell(t) { return t == "" ? "-" : sprintf("%.3f", t) }
  function ratio(t, ours) { return t == "" || ours == 0 ? "-" : sprintf("%.2f", t / ours) }
  END {
    printf "%-7s %-11s %-10s %9s %12s %9s %16s %9s %9s %9s\n", "classes", "categorical", "importance",
           "thornbeck", "ranger order", "ratio", "ranger partition", "ratio", "sklearn", "ratio"
    for (c = 2; c <= 5; c += 3) for (g = 0; g <= 1; g++) for (i = 0; i <= 1; i++) {
      key = c " " g " " i
      if (!(key in keys)) continue
      ours = time["thornbeck", key]
      ro = time["ranger-order", key]; rp = time["ranger-partition", key]; s = time["sklearn", key]
      printf "%-7d %-11d %-10d %9.3f %12s %9s %16s %9s %9s %9s\n", c, g, i, ours,
             cell(ro), ratio(ro, ours), cell(rp), ratio(rp, ours), cell(s), ratio(s, ours)
    }
  }' "$work/times"
