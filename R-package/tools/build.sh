#!/bin/sh
# Assembles the R source package in <build>/rpkg/thornbeck (the package
# folder plus a copy of the core sources), builds its tarball with
# R CMD build and installs it into <build>/rlib.
#
# usage: sh R-package/tools/build.sh [build-dir]   (default: build, or $BUILD)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BUILD:-build}}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
stage="$build/rpkg"
pkg="$stage/thornbeck"
lib="$build/rlib"

rm -rf "$stage"
mkdir -p "$pkg" "$lib"
# The package itself, without its tools.
(cd "$root/R-package" && tar cf - --exclude=./tools .) | (cd "$pkg" && tar xf -)

# The core: library sources (the host-service declarations among them, in
# src/services) and the public header. The standalone host is not copied:
# inside R, R is the host.
src="$pkg/src"
# Every folder under src/ except host/ is core.
for dir in "$root"/src/*/; do
  part=$(basename "$dir")
  [ "$part" = host ] && continue
  mkdir -p "$src/$part"
  cp "$dir"*.h "$dir"*.cpp "$src/$part"/ 2>/dev/null || true
done
cp "$root/include/thornbeck.h" "$src/"

objects=$(cd "$src" && ls */*.cpp | sed 's/\.cpp$/.o/' | tr '\n' ' ')
# configure turns Makevars.in into Makevars at install time.
sed "s|@CORE_OBJECTS@|$objects|" "$root/R-package/src/Makevars.in" > "$src/Makevars.in"

cd "$stage"
# The vignette is built with the package's own engine (R alone, no LaTeX),
# so the package is installed first, then built again with its vignette and
# installed from that tarball.
export MAKEFLAGS="${MAKEFLAGS:--j4}"
R CMD build --no-build-vignettes thornbeck
tarball=$(ls -t thornbeck_*.tar.gz | head -n 1)
R CMD INSTALL --library="$lib" "$tarball"
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" R CMD build thornbeck
tarball=$(ls -t thornbeck_*.tar.gz | head -n 1)
R CMD INSTALL --library="$lib" "$tarball"
echo "built $stage/$tarball, installed into $lib"
