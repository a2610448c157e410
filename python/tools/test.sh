#!/bin/sh
# Runs the Python package's tests (python/tests) with the interpreter the
# build was configured for, on the package the build assembled.
# usage: sh python/tools/test.sh [build-dir]   (default: build)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
if [ ! -d "$build/python/thornbeck" ]; then
  echo "python/tools/test.sh: the Python package was not built in $build (python3-pybind11 missing?)" >&2
  exit 1
fi
python=$(sed -n 's/^THORNBECK_PYTHON:[A-Z]*=//p' "$build/CMakeCache.txt")
cd "$build"
PYTHONPATH="$build/python" THORNBECK_BUILD="$build" "${python:-/usr/bin/python3}" -m pytest -q -p no:cacheprovider \
  "$root/python/tests"
