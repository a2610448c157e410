#!/bin/sh
# Prediction throughput of stored forests.
set -e
build=${1:-build}
"$build/bin/bench_prediction" --benchmark_min_time=0.5
