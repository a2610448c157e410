#!/bin/sh
# The standalone host's index sort and uniform stream.
set -e
build=${1:-build}
"$build/bin/bench_host_services" --benchmark_min_time=0.3
