#!/bin/sh
# Builds and installs the R package (build.sh), runs its testthat tests in
# the real R host, then R CMD check on the tarball. Any failure fails the
# script.
#
# usage: sh R-package/tools/test.sh [build-dir]   (default: build, or $BUILD)
# The cross-host test replays calls with <build-dir>/bin/thornbeck_replay
# (made by `make build`); THORNBECK_REPLAY overrides that path.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BUILD:-build}}
case "$build" in /*) ;; *) build="$root/$build" ;; esac

sh "$root/R-package/tools/build.sh" "$build"

: "${THORNBECK_REPLAY:=$build/bin/thornbeck_replay}"
export THORNBECK_REPLAY
if [ ! -x "$THORNBECK_REPLAY" ]; then
  echo "note: $THORNBECK_REPLAY is missing; the cross-host test will be skipped" >&2
fi

echo "== R package tests"
R_LIBS="$build/rlib" Rscript -e '
  library(testthat)
  result <- test_dir("'"$root"'/R-package/tests/testthat", package = "thornbeck",
                     load_package = "installed", reporter = "summary",
                     stop_on_failure = TRUE)
  if (any(as.data.frame(result)$failed > 0) || any(as.data.frame(result)$error))
    quit(status = 1)
'

echo "== the command line against the R package (tests/cli/r_host.sh)"
sh "$root/tests/cli/r_host.sh" "$build"

echo "== R CMD check"
cd "$build/rpkg"
tarball=$(ls -t thornbeck_*.tar.gz | head -n 1)
# No package repository is consulted: the dependencies are Debian's.
profile="$build/rpkg/check.Rprofile"
echo 'options(repos = character(0))' > "$profile"
R_LIBS="$build/rlib" R_PROFILE_USER="$profile" _R_CHECK_FORCE_SUGGESTS_=false \
  R CMD check --no-manual "$tarball" \
  > check.out 2>&1 || { cat check.out; echo "R CMD check failed" >&2; exit 1; }
cat check.out
if grep -q -E '^Status: .*(ERROR|WARNING)' check.out; then
  echo "R CMD check reported errors or warnings" >&2
  exit 1
fi
