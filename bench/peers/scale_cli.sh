#!/bin/sh
# One command-line fit of the memory and scale benchmarks: trains on the
# CSV file and prints "<seconds> <bytes of the model file>", the seconds
# being the whole run (reading, fitting, writing).
# Usage: sh scale_cli.sh THORNBECK CSV TARGET TREES THREADS NODESIZE MODEL
set -eu
bin=$1; csv=$2; target=$3; trees=$4; threads=$5; nodesize=$6; model=$7
start=$(date +%s.%N)
"$bin" train "$csv" --target "$target" --model "$model" --trees "$trees" --mtry 3 \
    --min-node-size "$nodesize" --threads "$threads" --seed 1 --quiet > /dev/null
end=$(date +%s.%N)
echo "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }') $(wc -c < "$model")"
rm -f "$model"
