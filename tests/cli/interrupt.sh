#!/bin/sh
# SIGINT during a long training run ends it with status 130 and leaves no
# model file (nor a temporary one), for classification and for regression:
# both trainers check for the interrupt after every tree.
# Usage: interrupt.sh THORNBECK_BINARY
set -u
bin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
passed=0

# 20000 rows of noise and 200000 small trees: the run takes many minutes
# unless interrupted.
awk 'BEGIN { srand(7); print "a,b,c,d,e,f,k,y"
             for (i = 0; i < 20000; i++)
                 printf "%.5f,%.5f,%.5f,%.5f,%.5f,%.5f,%s,%.5f\n", rand(), rand(), rand(), rand(), rand(), rand(),
                        (rand() < 0.5 ? "p" : "q"), rand() }' > "$work/noise.csv"

check() {  # name, then the training arguments
    name=$1
    shift
    # A previous check's output must not pass for this run's progress rows.
    rm -f "$work/stdout" "$work/stderr"
    "$bin" train "$work/noise.csv" "$@" --model "$work/noise.model" --trees 200000 --node-capacity 31 --trace 1 --seed 3 \
        > "$work/stdout" 2> "$work/stderr" &
    pid=$!
    # Wait for the first progress rows, at most 60 s. The background job's
    # redirection may not have created the file yet: count that as no rows.
    # (A signal sent before the program installs its handler would find
    # SIGINT ignored, as it is for background jobs of a script, and be lost.)
    tries=0
    rows() { if [ -f "$work/stdout" ]; then wc -l < "$work/stdout"; else echo 0; fi; }
    while [ "$(rows)" -lt 5 ] && [ $tries -lt 600 ] && kill -0 "$pid" 2> /dev/null; do
        sleep 0.1
        tries=$((tries + 1))
    done
    kill -INT "$pid"
    wait "$pid"
    status=$?
    leftovers=$(ls -A "$work" | grep -F 'noise.model' || true)
    if [ "$status" -eq 130 ] && [ -z "$leftovers" ] && grep -q interrupted "$work/stderr"; then
        passed=$((passed + 1))
    else
        echo "FAIL: $name: status $status, leftovers '$leftovers', stderr: $(cat "$work/stderr")"
        tail -3 "$work/stdout"
        failures=$((failures + 1))
    fi
}

check classification --target k
check regression --target y

# SIGTERM, SIGHUP and SIGINT while an output is being written: the temporary
# files go, and the status tells the signal. The program is stopped as soon
# as a temporary file shows, so that the signal surely finds it writing.
"$bin" train "$work/noise.csv" --target k --model "$work/small.model" --trees 5 --node-capacity 31 --seed 3 --quiet \
    > /dev/null 2>&1 || { echo "FAIL: could not train the small model"; exit 1; }
head -3001 "$work/noise.csv" > "$work/rows.csv"
stopped_while_writing() {  # signal name, expected status
    rm -f "$work/stderr"
    "$bin" predict --model "$work/small.model" "$work/rows.csv" --proximity "$work/prox.csv" --out "$work/pred.csv" \
        > /dev/null 2> "$work/stderr" &
    pid=$!
    tries=0
    while [ -z "$(ls -A "$work" | grep -E '^\.(prox|pred)\.csv\.' || true)" ] && kill -0 "$pid" 2> /dev/null &&
        [ $tries -lt 6000 ]; do
        sleep 0.01
        tries=$((tries + 1))
    done
    kill -STOP "$pid" 2> /dev/null
    seen=$(ls -A "$work" | grep -cE '^\.(prox|pred)\.csv\.' || true)
    kill -"$1" "$pid" 2> /dev/null
    kill -CONT "$pid" 2> /dev/null
    wait "$pid"
    status=$?
    # Temporary files must be gone. Should the signal have come during the
    # final renames (when it is held back), both outputs are whole.
    leftovers=$(ls -A "$work" | grep -E '^\.(prox|pred)\.csv\.' || true)
    if [ -f "$work/prox.csv" ] || [ -f "$work/pred.csv" ]; then
        [ "$(cat "$work/prox.csv" "$work/pred.csv" 2> /dev/null | wc -l)" -eq 6002 ] || leftovers="$leftovers partial outputs"
    fi
    if [ "$seen" -eq 0 ]; then
        echo "FAIL: $1: no temporary file was seen while writing (status $status)"
        failures=$((failures + 1))
    elif [ "$status" -eq "$2" ] && [ -z "$leftovers" ]; then
        passed=$((passed + 1))
    else
        echo "FAIL: $1 while writing: status $status (expected $2), leftovers '$leftovers', stderr: $(cat "$work/stderr")"
        failures=$((failures + 1))
    fi
    rm -f "$work"/prox.csv "$work"/pred.csv "$work"/.prox.csv.* "$work"/.pred.csv.*
}
stopped_while_writing TERM 143
stopped_while_writing HUP 129
stopped_while_writing INT 130

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
