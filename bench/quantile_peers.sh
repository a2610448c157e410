#!/bin/sh
# Quantile regression forests: quantile against mean prediction on the same
# threads, and fit plus quantile prediction against ranger's quantreg = TRUE
# (when installed), through the R package (built into <build>/rlib first
# when it is not there).
# Usage: sh bench/quantile_peers.sh <build dir> [threads]
set -eu
build=${1:?usage: quantile_peers.sh <build dir> [threads]}
threads=${2:-4}
here=$(cd "$(dirname "$0")" && pwd)
command -v Rscript >/dev/null 2>&1 || { echo "quantile_peers: no Rscript, skipped" >&2; exit 0; }
[ -d "$build/rlib/thornbeck" ] || sh "$here/../R-package/tools/build.sh" "$build" >/dev/null
Rscript "$here/peers/quantile_forest.R" "$build/rlib" "$threads"
