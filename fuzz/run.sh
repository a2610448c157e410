#!/bin/sh
# Builds the fuzz targets with clang into build/fuzz and runs each for a
# bounded time: 60 s per target, or a few seconds with --brief (make test).
# Without --brief it then trains the sanitizer build's program (build-asan)
# with random sets of options for 120 s (tests/cli/option_pairs.cpp; make
# test runs its every-pair mode through ctest).
# The committed seed corpus in fuzz/corpus/ is read, never written: new
# inputs go to build/fuzz/corpus/.
set -e
seconds=60
if [ "${1:-}" = "--brief" ]; then seconds=5; fi
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/fuzz"
mkdir -p "$out"
cc=$(command -v clang || command -v clang-14)
cxx=$(command -v clang++ || command -v clang++-14)
cmake -S "$root/fuzz" -B "$out" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release > "$out.log" 2>&1 ||
    { cat "$out.log"; exit 1; }
cmake --build "$out" -j 4 >> "$out.log" 2>&1 || { cat "$out.log"; exit 1; }
for target in model_reader csv_reader; do
    mkdir -p "$out/corpus/$target"
    echo "fuzzing the $target for $seconds s"
    ASAN_OPTIONS=detect_leaks=1 "$out/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=0 -artifact_prefix="$out/" "$out/corpus/$target" "$root/fuzz/corpus/$target" > "$out/$target.log" 2>&1 ||
        { tail -60 "$out/$target.log"; echo "fuzz target $target found a fault (log: build/fuzz/$target.log)"; exit 1; }
    tail -1 "$out/$target.log"
done
if [ "$seconds" -gt 5 ]; then
    asan="$root/build-asan"
    echo "random option sets through the sanitizer build of the program for 120 s"
    { cmake -S "$root" -B "$asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTHORNBECK_SANITIZE=ON &&
      cmake --build "$asan" -j 4 --target thornbeck_cli cli_option_pairs; } > "$out/option_pairs.log" 2>&1 ||
        { tail -40 "$out/option_pairs.log"; exit 1; }
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$asan/bin/cli_option_pairs" "$asan/bin/thornbeck" random 120 > "$out/option_pairs.log" 2>&1 ||
        { grep -A2 FAIL "$out/option_pairs.log" | head -60; echo "random option sets failed (log: build/fuzz/option_pairs.log)"; exit 1; }
    tail -1 "$out/option_pairs.log"
fi
