#!/bin/sh
# The program's outputs by the kind of file at the path, in a scratch
# directory (never the machine's own /dev): a regular file is replaced whole
# and keeps its mode, a link is followed and stays, a FIFO and a link to
# standard output are written in place, device nodes made with mknod (as
# root only) are written in place with their errors, a reader that goes
# away leaves no temporary file, and a later run removes the temporary file
# of a run killed with SIGKILL.
# Usage: outputs.sh THORNBECK_BINARY REPOSITORY_ROOT
set -u
bin=$1
root=$2
# The checks run inside the scratch directory.
case $bin in /*) ;; *) bin=$PWD/$bin ;; esac
case $root in /*) ;; *) root=$PWD/$root ;; esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
passed=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
pass() { passed=$((passed + 1)); }
temporaries() { ls -A "$work" | grep -F '.thornbeck-' || true; }
# Waits a little for a FIFO's reader, which never ends when no writer
# opened the FIFO (a program that replaced it by a file).
end_reader() {
    tries=0
    while kill -0 "$1" 2> /dev/null && [ $tries -lt 30 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    kill "$1" 2> /dev/null
    wait "$1" 2> /dev/null
}

cd "$work" || exit 1
cp "$root/data/iris.csv" iris.csv
"$bin" train iris.csv --target Species --model m.model --trees 50 --seed 1 --quiet > /dev/null 2>&1 ||
    { echo "FAIL: could not train the model"; exit 1; }
"$bin" predict --model m.model iris.csv > reference.csv 2> /dev/null || { echo "FAIL: could not predict"; exit 1; }

# A regular file: replaced, with its permission bits.
echo old > out.csv
chmod 640 out.csv
if "$bin" predict --model m.model iris.csv --out out.csv > /dev/null 2>&1 && cmp -s out.csv reference.csv &&
    [ "$(stat -c %a out.csv)" = 640 ]; then pass; else fail "regular file: $(stat -c %a out.csv)"; fi

# A link, a chain of links with a relative hop, a dangling link.
mkdir sub
echo old > sub/target.csv
ln -s sub/target.csv link.csv
ln -s ../link.csv sub/hop.csv
ln -s sub/hop.csv chain.csv
ln -s sub/new.csv dangling.csv
for name in link.csv chain.csv; do
    echo old > sub/target.csv
    if "$bin" predict --model m.model iris.csv --out "$name" > /dev/null 2>&1 && cmp -s sub/target.csv reference.csv &&
        [ -L "$name" ] && [ -L link.csv ] && [ -L sub/hop.csv ]; then pass; else fail "link $name"; fi
done
if "$bin" predict --model m.model iris.csv --out dangling.csv > /dev/null 2>&1 && cmp -s sub/new.csv reference.csv &&
    [ -L dangling.csv ]; then pass; else fail "dangling link"; fi

# A FIFO with a reader.
mkfifo fifo
cat fifo > from_fifo.csv &
reader=$!
"$bin" predict --model m.model iris.csv --out fifo > /dev/null 2>&1
status=$?
end_reader "$reader"
if [ "$status" -eq 0 ] && [ -p fifo ] && cmp -s from_fifo.csv reference.csv; then pass; else fail "FIFO: status $status"; fi

# A link to standard output, which is a pipe: the predictions go down the
# pipe, the score to standard error, and the link stays.
ln -s /proc/self/fd/1 stdout
"$bin" predict --model m.model iris.csv --out stdout 2> score.txt | cat > from_pipe.csv
if cmp -s from_pipe.csv reference.csv && [ -L stdout ] && grep -q 'Error rate' score.txt; then pass; else
    fail "link to standard output: $(head -c 200 from_pipe.csv)"; fi

# train reports on standard output, so an output of train that leads there
# is refused, as "-" is, and so is predict's --proximity.
"$bin" train iris.csv --target Species --model stdout --trees 5 --seed 1 --quiet 2> err.txt | cat > from_train.txt
status=$?
if grep -q -- '--model needs a file name: stdout is the standard output' err.txt && [ ! -s from_train.txt ] &&
    [ -L stdout ]; then pass; else fail "train --model to standard output: $(cat err.txt)"; fi
"$bin" predict --model m.model iris.csv --proximity stdout --out out.csv 2> err.txt | cat > from_predict.txt
if grep -q -- '--proximity needs a file name: stdout' err.txt && [ ! -s from_predict.txt ]; then pass; else
    fail "predict --proximity to standard output: $(cat err.txt)"; fi

# A reader that goes away: the program ends as by SIGPIPE (quietly, status
# 141) and removes the temporary file of its other output. The predictions
# (more than a pipe holds) are written at the end, after the proximities'
# temporary file was made.
head -1001 "$root/data/friedman1.csv" > rows.csv
"$bin" train rows.csv --target y --model wide.model --trees 60 --seed 2 --quiet > /dev/null 2>&1 ||
    { echo "FAIL: could not train the regression model"; exit 1; }
head -c 10 fifo > /dev/null &
reader=$!
"$bin" predict --model wide.model rows.csv --per-tree --nodes --proximity prox.csv --out fifo > /dev/null 2> err.txt
status=$?
end_reader "$reader"
if [ "$status" -eq 141 ] && [ -z "$(temporaries)" ] && [ ! -e prox.csv ] && [ ! -s err.txt ]; then pass; else
    fail "reader gone: status $status, left '$(temporaries)', stderr $(cat err.txt)"; fi

# SIGKILL while writing leaves the temporary file (nothing can prevent
# that); the next run in the directory removes it, and only it.
awk 'BEGIN { print "Sepal.Length,Sepal.Width,Petal.Length,Petal.Width"
             for (i = 0; i < 300000; i++) print "5.1,3.5,1.4,0.2" }' > big.csv
"$bin" predict --model m.model big.csv --out killed.csv --per-tree --nodes > /dev/null 2>&1 &
pid=$!
tries=0
while [ -z "$(temporaries)" ] && kill -0 "$pid" 2> /dev/null && [ $tries -lt 6000 ]; do
    sleep 0.01
    tries=$((tries + 1))
done
kill -KILL "$pid" 2> /dev/null
wait "$pid" 2> /dev/null
left=$(temporaries)
case $left in
    .killed.csv.thornbeck-$pid.??????) pass ;;
    *) fail "SIGKILL: expected a temporary file of process $pid, found '$left'" ;;
esac
# Decoys: the form with a living process (this shell), a near miss, and a
# link with the dead process's name.
echo keep > ".decoy.csv.thornbeck-$$.Ab3xYz"
echo keep > ".decoy.csv.thornbeck-$pid.Ab3xYz.bak"
ln -s reference.csv ".link.csv.thornbeck-$pid.Ab3xYz"
"$bin" predict --model m.model iris.csv --out after.csv > /dev/null 2>&1
expected=".decoy.csv.thornbeck-$$.Ab3xYz
.decoy.csv.thornbeck-$pid.Ab3xYz.bak
.link.csv.thornbeck-$pid.Ab3xYz"
if [ "$(temporaries | sort)" = "$(echo "$expected" | sort)" ] && cmp -s after.csv reference.csv; then pass; else
    fail "cleanup after SIGKILL left: $(temporaries)"; fi
rm -f .decoy.csv.* .link.csv.*

# Device nodes, as root.
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: the device-node cases need root (mknod)"
else
    mknod null c 1 3
    mknod full c 1 7
    if "$bin" train iris.csv --target Species --model null --trees 5 --seed 1 --quiet > /dev/null 2>&1 && [ -c null ]; then
        pass; else fail "train --model null"; fi
    "$bin" predict --model m.model iris.csv --out full --proximity prox.csv > /dev/null 2> err.txt
    status=$?
    if [ "$status" -eq 2 ] && grep -q 'cannot write full: No space left on device' err.txt && [ -c full ] &&
        [ ! -e prox.csv ] && [ -z "$(temporaries)" ]; then pass; else
        fail "predict --out full: status $status, $(cat err.txt)"; fi
    ln -s full full-link
    "$bin" train iris.csv --target Species --model full-link --oob-predictions oob.csv --trees 5 --quiet > /dev/null 2> err.txt
    status=$?
    if [ "$status" -eq 2 ] && grep -q 'No space left on device' err.txt && [ -c full ] && [ -L full-link ] &&
        [ ! -e oob.csv ] && [ -z "$(temporaries)" ]; then pass; else
        fail "train --model full-link: status $status, $(cat err.txt)"; fi
    # Standard output itself on a full device, through a link.
    "$bin" predict --model m.model iris.csv --out stdout > full 2> err.txt
    status=$?
    if [ "$status" -eq 2 ] && grep -q 'No space left on device' err.txt && [ -c full ] && [ -L stdout ]; then pass; else
        fail "link to standard output on a full device: status $status, $(cat err.txt)"; fi
fi

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
