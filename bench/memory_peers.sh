#!/bin/sh
# Peak memory at scale: a regression and a 2-class forest on ROWS x 10
# (default 1,000,000) grown by thornbeck's command line, by thornbeck's R
# package and by ranger (both from the same data frame) and by scikit-learn,
# all in this run, on TREES trees (default 20) for each thread count in
# THREADS (default "8 15"), each program pinned to as many cores as it has
# threads.
#
# Each figure is one whole process (reading the data, fitting, saving the
# fit) under /usr/bin/time: wall time, peak resident memory, and the size of
# what it saved (the command line's model file, saveRDS of the R fits, the
# pickle of scikit-learn's). A program that runs out of memory, or past
# LIMIT seconds (default 3600), is recorded as such and the others go on.
# Below the table: our peak against the smaller of the peers', the saved R
# fit against ranger's, and, where THREADS holds 1 and 15, each program's
# peak on 15 threads against that on 1.
#
# `make bench-scale` runs it at 10,000,000 rows, 10 trees, every core.
#
# Usage: sh bench/memory_peers.sh BUILD_DIR
#   ROWS, TREES, THREADS, LIMIT as above; KINDS (default "regression
#   classes"); PROGRAMS (default "command-line thornbeck-R ranger
#   scikit-learn"); RLIB, the R library holding thornbeck (default
#   BUILD_DIR/rlib, where the package is built when it is missing);
#   MEMORY_LIMIT_GB, the memory each program may take (none by default),
#   so that a program that would take more fails as out of memory instead
#   of pressing the machine: its resident memory through a memory cgroup
#   where one can be made (as root), otherwise its address space, which
#   counts what threads and allocators only reserve and so fails sooner
set -eu
build=${1:?usage: memory_peers.sh BUILD_DIR}
case "$build" in /*) ;; *) build="$(pwd)/$build" ;; esac
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
rows=${ROWS:-1000000}
trees=${TREES:-20}
threads_list=${THREADS:-"8 15"}
limit=${LIMIT:-3600}
memory_limit=${MEMORY_LIMIT_GB:-}
kinds=${KINDS:-"regression classes"}
programs=${PROGRAMS:-"command-line thornbeck-R ranger scikit-learn"}
rlib=${RLIB:-$build/rlib}
vars=10
bin="$build/bin/thornbeck"
if [ ! -x "$bin" ]; then
    echo "memory_peers.sh: $bin not found (make build)" >&2
    exit 2
fi
timer=/usr/bin/time
if [ ! -x "$timer" ]; then
    echo "memory_peers.sh: /usr/bin/time not found (Debian: time)" >&2
    exit 2
fi
if ! command -v Rscript > /dev/null 2>&1; then
    echo "== memory at scale: Rscript not found (the data are made with R); skipped"
    exit 0
fi
# The R package as this checkout builds it.
if [ ! -d "$rlib/thornbeck" ] && [ "$rlib" = "$build/rlib" ]; then
    sh "$root/R-package/tools/build.sh" "$build" > "$build/rpkg-build.log" 2>&1 || {
        cat "$build/rpkg-build.log" >&2
        exit 1
    }
fi
wanted() { case " $programs " in *" $1 "*) return 0 ;; esac; return 1; }
have_ranger=1
Rscript -e 'quit(status = !requireNamespace("ranger", quietly = TRUE))' > /dev/null 2>&1 || have_ranger=0
python=/usr/bin/python3
[ -x "$python" ] || python=python3
have_sklearn=1
"$python" -c 'import sklearn' > /dev/null 2>&1 || have_sklearn=0
pin=
command -v taskset > /dev/null 2>&1 && pin=taskset

work=$(mktemp -d)
group=
trap 'rm -rf "$work"; [ -z "$group" ] || rmdir "$group" 2> /dev/null || true' EXIT INT TERM
if [ -n "$memory_limit" ] && [ -w /sys/fs/cgroup/memory ]; then
    group=/sys/fs/cgroup/memory/thornbeck-bench-$$
    if mkdir "$group" 2> /dev/null &&
        awk -v g="$memory_limit" 'BEGIN { printf "%.0f\n", g * 2^30 }' > "$group/memory.limit_in_bytes"; then
        echo "== each program within a memory cgroup of $memory_limit GB"
    else
        rmdir "$group" 2> /dev/null || true
        group=
    fi
fi
data="$work/d"
echo "== memory at scale: ${rows} x ${vars}, ${trees} trees, threads ${threads_list} (data being written)"
Rscript "$here/peers/scale_data.R" "$rows" "$vars" "$data"

# Runs one program; appends "<kind> <threads> <program> <status> <wall s>
# <peak MB> <saved MB> <fit s>" to the rows. Its standard output must end
# with "<fit seconds> <saved bytes>" (the command line's saved bytes are
# the model file's size).
run() {
    kind=$1; threads=$2; program=$3; shift 3
    cores=$((threads - 1))
    pinned=
    [ -n "$pin" ] && pinned="taskset -c 0-$cores"
    set +e
    if [ -n "$group" ]; then
        set -- sh -c 'echo $$ > "$0/cgroup.procs" && exec "$@"' "$group" "$@"
    elif [ -n "$memory_limit" ]; then
        set -- prlimit --as="$(awk -v g="$memory_limit" 'BEGIN { printf "%.0f", g * 2^30 }')" "$@"
    fi
    # shellcheck disable=SC2086
    $pinned timeout "$limit" "$timer" -f "%e %M" -o "$work/time" "$@" > "$work/out" 2> "$work/err"
    code=$?
    set -e
    status=ok
    if [ "$code" = 124 ]; then
        status=time-limit
    elif [ "$code" != 0 ]; then
        if [ "$code" = 137 ] || grep -q "signal 9" "$work/time" 2> /dev/null ||
            grep -q -i -E "cannot allocate|out of memory|MemoryError|bad_alloc|std::length_error|Resource temporarily unavailable" "$work/err"; then
            status=out-of-memory
        else
            status=failed
            echo "FAILED ($code): $program $kind $threads threads" >&2
            tail -n 5 "$work/err" >&2
        fi
    fi
    wall=-; peak=-; saved=-; fit=-
    if [ -s "$work/time" ]; then
        # shellcheck disable=SC2046
        set -- $(tail -n 1 "$work/time")
        if [ "$#" = 2 ]; then wall=$1; peak=$(awk -v k="$2" 'BEGIN { printf "%.0f", k / 1024 }'); fi
    fi
    if [ "$status" = ok ]; then
        # shellcheck disable=SC2046
        set -- $(tail -n 1 "$work/out")
        fit=$1
        saved=$(awk -v b="$2" 'BEGIN { printf "%.1f", b / 1e6 }')
    fi
    echo "$kind $threads $program $status $wall $peak $saved $fit" >> "$work/rows.txt"
}

: > "$work/rows.txt"
for kind in $kinds; do
    if [ "$kind" = regression ]; then target=y; nodesize=5; else target=class; nodesize=1; fi
    for threads in $threads_list; do
        wanted command-line &&
            run "$kind" "$threads" command-line sh "$here/peers/scale_cli.sh" "$bin" \
                "${data}_$kind.csv" "$target" "$trees" "$threads" "$nodesize" "$work/m.model"
        wanted thornbeck-R &&
            run "$kind" "$threads" thornbeck-R env R_LIBS="$rlib" Rscript "$here/peers/scale_fit.R" \
                thornbeck "$data.bin" "$rows" "$vars" "$kind" "$trees" "$threads"
        if [ "$have_ranger" = 1 ] && wanted ranger; then
            run "$kind" "$threads" ranger Rscript "$here/peers/scale_fit.R" ranger "$data.bin" \
                "$rows" "$vars" "$kind" "$trees" "$threads"
        fi
        if [ "$have_sklearn" = 1 ] && wanted scikit-learn; then
            run "$kind" "$threads" scikit-learn "$python" "$here/peers/scale_sklearn.py" "$data.bin" \
                "$rows" "$vars" "$kind" "$trees" "$threads"
        fi
    done
done

[ "$have_ranger" = 1 ] || echo "ranger not installed (Debian: r-cran-ranger); its rows are left out"
[ "$have_sklearn" = 1 ] || echo "scikit-learn not installed (Debian: python3-sklearn); its rows are left out"
echo "== peak memory, ${rows} x ${vars}, ${trees} trees (whole process; saved: model file, saveRDS, pickle)"
printf "%-10s %7s  %-13s %-13s %9s %9s %10s %9s\n" kind threads program status "wall s" "peak MB" "saved MB" "fit s"
awk '{ printf "%-10s %7s  %-13s %-13s %9s %9s %10s %9s\n", $1, $2, $3, $4, $5, $6, $7, $8 }' "$work/rows.txt"
echo "== ratios (goals: our peak at most 0.75 x the smaller peer's; the saved R fit at most ranger's)"
awk '
    $4 == "ok" { peak[$1 " " $2 " " $3] = $6; saved[$1 " " $2 " " $3] = $7; seen[$1 " " $2] = 1 }
    END {
        for (k in seen) {
            best = ""
            for (i = 0; i < 2; i++) {
                p = (i == 0) ? "ranger" : "scikit-learn"
                if ((k " " p) in peak && (best == "" || peak[k " " p] < best)) best = peak[k " " p]
            }
            line = k
            for (i = 0; i < 2; i++) {
                ours = (i == 0) ? "command-line" : "thornbeck-R"
                if ((k " " ours) in peak && best != "")
                    line = line sprintf("  %s peak / smaller peer %.2f", ours, peak[k " " ours] / best)
            }
            if ((k " thornbeck-R") in saved && (k " ranger") in saved && saved[k " ranger"] > 0)
                line = line sprintf("  saved R fit / ranger %.2f", saved[k " thornbeck-R"] / saved[k " ranger"])
            print line
        }
        for (k in peak) {
            split(k, f, " ")
            if (f[2] == 15 && (f[1] " 1 " f[3]) in peak)
                printf "%s %s: peak on 15 threads / on 1 %.2f\n", f[1], f[3], peak[k] / peak[f[1] " 1 " f[3]]
        }
    }' "$work/rows.txt" | sort
