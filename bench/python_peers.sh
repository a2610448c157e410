#!/bin/sh
# thornbeck's Python estimators against scikit-learn's forests in the same
# run, on one thread and on every core (settings: bench/peers/python_estimators.py).
# Usage: sh bench/python_peers.sh <build dir>
set -eu
build=${1:?usage: python_peers.sh <build dir>}
here=$(cd "$(dirname "$0")" && pwd)
case "$build" in /*) ;; *) build="$(pwd)/$build" ;; esac
[ -d "$build/python/thornbeck" ] || { echo "python_peers: the Python package is not built in $build" >&2; exit 2; }
python=$(sed -n 's/^THORNBECK_PYTHON:[A-Z]*=//p' "$build/CMakeCache.txt")
python=${python:-/usr/bin/python3}
if ! "$python" -c 'import sklearn' >/dev/null 2>&1; then
  echo "python_peers: scikit-learn is not installed for $python; skipped"
  exit 0
fi
cores=$(nproc 2>/dev/null || echo 1)
echo "== Python estimators: thornbeck and scikit-learn, 200 trees, 10,000 rows x 20 variables"
PYTHONPATH="$build/python" "$python" "$here/peers/python_estimators.py" 1 "$cores"
