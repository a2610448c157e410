#!/bin/sh
# The main job, shown on small data.
set -e
build=${1:-build}
"$build/bin/predict_example"
