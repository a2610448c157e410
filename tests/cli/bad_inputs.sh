#!/bin/sh
# Bad input must end a command with status 2, one line on stderr naming the
# fault, and no output file (nor a temporary one) left behind.
# Usage: bad_inputs.sh THORNBECK_BINARY REPOSITORY_ROOT
set -u
bin=$1
root=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
passed=0

cp "$root/data/iris.csv" "$work/iris.csv"
printf 'a,b,y\n1,2,3\n4,5,6\n7,8,9\n2,3,4\n' > "$work/small.csv"
printf 'a,b,y\n1,2,3\n"4,5,6\n' > "$work/unclosed.csv"
printf 'a,b,y\n1,2,3\n4,x"y,6\n' > "$work/stray_quote.csv"
printf 'a,b,y\n1,2,3\n4,5\n' > "$work/ragged.csv"
printf 'a,b,y\n1,2,3\n4,,6\n' > "$work/empty_field.csv"
printf 'a,b,y\n1,2,3\n4,NA,6\n' > "$work/na_field.csv"
printf 'a,a,y\n1,2,3\n' > "$work/duplicate.csv"
printf 'a,,y\n1,2,3\n' > "$work/unnamed.csv"
printf 'a,b,y\n' > "$work/header_only.csv"
: > "$work/empty.csv"
awk 'BEGIN { print "a,b,y"; for (i = 1; i <= 40; i++) printf "%d,level%d,%d\n", i, i, i % 2 }' > "$work/levels33.csv"
# One level more than a factor may have (2^20).
awk 'BEGIN { print "a,b,y"; for (i = 0; i <= 1048576; i++) printf "%d,v%d,%d\n", i % 9, i, i % 2 }' > "$work/levels_huge.csv"
printf 'a,b,y\n1,2,3\n4,5,6\n1,2,3\n' > "$work/ok.csv"
printf 'a,b,y\n1,2,3\n4,5,3\n7,8,3\n2,1,3\n' > "$work/constant.csv"
# 300,000 rows: a forest that takes some 60 MB to grow.
awk 'BEGIN { print "a,b,y"; for (i = 1; i <= 300000; i++) printf "%d,%d.%d,%d\n", i % 1000, i % 17, i % 89, i % 7 }' > "$work/rows300k.csv"
# 40,000 rows: a proximity matrix of 12.8 GB, and the program's copy of it.
awk 'BEGIN { print "a,y"; for (i = 1; i <= 40000; i++) printf "%d,%d\n", i, i % 7 }' > "$work/many_rows.csv"
printf 'a,b,y\n1,2,3\n4,1e309,6\n7,8,9\n' > "$work/overflow.csv"
printf 'a,b,y\n1,2,3\n4,inf,6\n7,8,9\n' > "$work/inf.csv"
printf 'a,b,y\n1,2.5,3\n4,"1,000",6\n7,8,9\n2,3,4\n' > "$work/stray.csv"
printf 'a,b,y\n1,x,3\n4,y,6\n7,z,9\n' > "$work/text.csv"
printf 'a,b,y\n1,2,3\n4,5,nan\n7,8,9\n' > "$work/nan_target.csv"
printf 'Sepal.Length,Sepal.Width,Petal.Length\n5,3,1\n' > "$work/no_petal_width.csv"
printf 'Sepal.Length,Sepal.Width,Petal.Length,Petal.Width\n5,3,1,0.2\n5,-1e999,1,0.2\n' > "$work/overflow_new.csv"
printf 'Sepal.Length,Sepal.Width,Petal.Length,Petal.Width\n5,3,1,0.2\nfive,3,1,0.2\n' > "$work/text_in_numeric.csv"
awk 'BEGIN { print "a;b;y"; for (i = 1; i <= 30; i++) printf "%d;0,%d;%d\n", i, i, i % 2 }' > "$work/decimal_comma.csv"
printf '\357\273\277\357\273\277a,b,y\n1,2,3\n4,5,6\n' > "$work/two_marks.csv"
printf 'a,\357\273\277b,y\n1,2,3\n4,5,6\n' > "$work/mark_in_header.csv"
awk 'BEGIN { printf "a,b,y\n1,2,3\n4,\""; for (i = 0; i < 100000; i++) printf "xxxxxxxxxx"; print "\",6" }' > "$work/huge_field.csv"
printf 'a,b,y\r"x\ry",2,3\r4,5"6\r' > "$work/cr_lines.csv"
printf 'Sepal.Length;Sepal.Width;Petal.Length;Petal.Width\n5,1;3,5;1,4;0,2\n' > "$work/comma_new.csv"

# An input reached by other names: a path with "." and "..", a symbolic link.
mkdir "$work/dir"
cp "$work/iris.csv" "$work/dir/d.csv"
ln -s dir/d.csv "$work/link.csv"

# A good model to damage.
"$bin" train "$work/iris.csv" --target Species --model "$work/good.model" --trees 5 --seed 1 --single-stream --quiet > /dev/null 2>&1 ||
    { echo "FAIL: could not train the reference model"; exit 1; }
size=$(wc -c < "$work/good.model")
head -c $((size / 2)) "$work/good.model" > "$work/truncated.model"
head -c 10 "$work/good.model" > "$work/stub.model"
cp "$work/good.model" "$work/flipped.model"
# Change one byte in the middle of the forest arrays.
printf '\377' | dd of="$work/flipped.model" bs=1 seek=$((size / 2)) conv=notrunc 2> /dev/null
printf 'not a model at all' > "$work/text.model"
# A model with a categorical column "b" of the levels x, y and z; new data
# with a label it does not know, and with its levels given as numbers.
"$bin" train "$work/text.csv" --target y --model "$work/cat.model" --trees 3 --seed 1 --quiet > /dev/null 2>&1 ||
    { echo "FAIL: could not train the categorical model"; exit 1; }
printf 'a,b\n1,x\n4,w\n' > "$work/unseen_new.csv"
printf 'a,b\n1,1\n4,2\n' > "$work/numbered_new.csv"
cp "$work/good.model" "$work/version.model"
printf '\011' | dd of="$work/version.model" bs=1 seek=8 conv=notrunc 2> /dev/null

# One case a line: expected message text | arguments (word-split; no spaces
# in paths). Every case writes to $work/out.* so leftovers are easy to see.
cases=$(cat <<CASES
not a valid model file (truncated|predict --model $work/truncated.model $work/iris.csv --out $work/out.csv
not a valid model file (truncated|predict --model $work/stub.model $work/iris.csv --out $work/out.csv
checksum mismatch|predict --model $work/flipped.model $work/iris.csv --out $work/out.csv
not a thornbeck model|show --model $work/text.model
version 9 is not supported|show --model $work/version.model
cannot open|predict --model $work/missing.model $work/iris.csv --out $work/out.csv
row 2: malformed CSV (a quoted field is not closed)|train $work/unclosed.csv --target y --model $work/out.model
malformed CSV|train $work/stray_quote.csv --target y --model $work/out.model
row 2 has 2 fields; the header has 3|train $work/ragged.csv --target y --model $work/out.model
row 2, column "b": missing value|train $work/empty_field.csv --target y --model $work/out.model
row 2, column "b": missing value|train $work/na_field.csv --target y --model $work/out.model
appears twice|train $work/duplicate.csv --target y --model $work/out.model
column 2 of the header has no name|train $work/unnamed.csv --target y --model $work/out.model
no data rows|train $work/header_only.csv --target y --model $work/out.model
the file is empty|train $work/empty.csv --target y --model $work/out.model
column "b" has more than 1048576 levels|train $work/levels_huge.csv --target y --model $work/out.model
column "b" has 40 levels; --single-stream splits at most 32|train $work/levels33.csv --target y --single-stream --model $work/out.model
--factor-splits must be exact, order or tree (got "exakt")|train $work/text.csv --target y --factor-splits exakt --model $work/out.model
--factor-splits must be exact, order or tree (got "Tree")|train $work/text.csv --target y --factor-splits Tree --model $work/out.model
--unseen-levels must be error, right or mode (got "left")|train $work/text.csv --target y --unseen-levels left --model $work/out.model
--unseen-levels must be error, right or mode (got "Mode")|predict --model $work/cat.model $work/unseen_new.csv --unseen-levels Mode --out $work/out.csv
--factor-splits order needs a forest grown in blocks|train $work/text.csv --target y --factor-splits order --single-stream --model $work/out.model
--factor-splits tree needs a forest grown in blocks|train $work/text.csv --target y --factor-splits tree --single-stream --model $work/out.model
row 2, column "b": level "w" was not seen in training|predict --model $work/cat.model $work/unseen_new.csv --out $work/out.csv
row 1, column "b": level "1" was not seen in training|predict --model $work/cat.model $work/numbered_new.csv --out $work/out.csv
has no column "nope"|train $work/ok.csv --target nope --model $work/out.model
has no column "nope"|train $work/ok.csv --target y --categorical nope --model $work/out.model
has no column "nope"|train $work/ok.csv --target y --exclude nope --model $work/out.model
"nope" is not a predictor|train $work/ok.csv --target y --conditional nope --model $work/out.model
cannot open|train $work/absent.csv --target y --model $work/out.model
--trees must be between 1|train $work/ok.csv --target y --trees 0 --model $work/out.model
--mtry must be between 1 and 2|train $work/ok.csv --target y --mtry 3 --model $work/out.model
--min-node-size must be between 1|train $work/ok.csv --target y --min-node-size 0 --model $work/out.model
--cond-max-splits must be between 1 and 30|train $work/ok.csv --target y --conditional a --cond-max-splits 31 --model $work/out.model
--block-trees must be between 1 and 1000000 (got 0)|train $work/ok.csv --target y --block-trees 0 --model $work/out.model
--block-trees must be between 1 and 1000000 (got -3)|train $work/ok.csv --target y --block-trees -3 --model $work/out.model
--block-trees must be between 1 and 1000000 (got 2000000)|train $work/ok.csv --target y --block-trees 2000000 --model $work/out.model
--block-trees|train $work/ok.csv --target y --block-trees 99999999999 --model $work/out.model
--threads must be between 1 and 1024 (got 0)|train $work/ok.csv --target y --threads 0 --model $work/out.model
--threads must be between 1 and 1024 (got 5000)|train $work/ok.csv --target y --threads 5000 --model $work/out.model
--block-trees does not apply with --single-stream|train $work/ok.csv --target y --single-stream --block-trees 5 --model $work/out.model
--memory-limit must be a size such as 6G, 500M or 2000000000 (got "6X")|train $work/ok.csv --target y --memory-limit 6X --model $work/out.model
--memory-limit must be a size such as|train $work/ok.csv --target y --memory-limit -2G --model $work/out.model
--memory-limit must be at least 1M (got "100K")|train $work/ok.csv --target y --memory-limit 100K --model $work/out.model
--memory-limit is too large|train $work/ok.csv --target y --memory-limit 9000000T --model $work/out.model
MB of memory; the memory limit is 40 MB (--memory-limit)|train $work/rows300k.csv --target y --trees 4 --threads 4 --memory-limit 40M --model $work/out.model
MB of memory; the memory limit is 40 MB (--memory-limit)|train $work/rows300k.csv --target y --trees 4 --single-stream --memory-limit 40M --model $work/out.model
--threads must be between 1 and 1024 (got 0)|predict --model $work/good.model $work/iris.csv --threads 0 --out $work/out.csv
--sample-size must be between 1 and 3|train $work/ok.csv --target y --without-replacement --sample-size 4 --model $work/out.model
--node-capacity must be odd|train $work/iris.csv --target Species --node-capacity 10 --model $work/out.model
--class-weights needs 3 values|train $work/iris.csv --target Species --class-weights 1,2 --model $work/out.model
"rose" is not a class|train $work/iris.csv --target Species --cutoff rose=0.5 --model $work/out.model
is not a positive number|train $work/iris.csv --target Species --cutoff 0.5,0,0.5 --model $work/out.model
--strata applies to classification only|train $work/ok.csv --target y --strata a --model $work/out.model
--bias-correction applies to regression only|train $work/iris.csv --target Species --bias-correction --model $work/out.model
--bias-correction needs a target that varies|train $work/constant.csv --target y --bias-correction --model $work/out.model
--proximity-top must be between 1 and|train $work/ok.csv --target y --proximity $work/out.csv --proximity-top 0 --model $work/out.model
--proximity-top must be between 1 and|train $work/ok.csv --target y --proximity $work/out.csv --proximity-top -2 --model $work/out.model
--proximity-top: takes a decimal integer (got "1.5")|train $work/ok.csv --target y --proximity $work/out.csv --proximity-top 1.5 --model $work/out.model
--proximity-top must be between 1 and the rows, 3 (got 4)|train $work/ok.csv --target y --proximity $work/out.csv --proximity-top 4 --model $work/out.model
--proximity-top needs --proximity FILE|train $work/ok.csv --target y --proximity-top 2 --model $work/out.model
the proximities of 40000 rows would need about|train $work/many_rows.csv --target y --trees 20 --block-trees 1 --proximity $work/out.csv --model $work/out.model
regression needs a numeric target|train $work/iris.csv --target Species --type regression --model $work/out.model
--sep must be one character|train $work/ok.csv --target y --sep ab --model $work/out.model
--trees: takes a decimal integer (got "x")|train $work/ok.csv --target y --trees x --model $work/out.model
is a directory|train $work/ok.csv --target y --model $work
--node-capacity must be between 1 and 2147483647 (got -5)|train $root/data/friedman1.csv --target y --node-capacity -5 --model $work/out.model
--node-capacity must be between 1 and 2147483647 (got 0)|train $root/data/friedman1.csv --target y --node-capacity 0 --model $work/out.model
--node-capacity must be between 1|train $work/iris.csv --target Species --node-capacity 0 --model $work/out.model
--mtry must be between 1|train $work/ok.csv --target y --mtry -1 --model $work/out.model
--trace must be between 1|train $work/ok.csv --target y --trace 0 --model $work/out.model
--perm-repeats must be between 1|train $work/ok.csv --target y --perm-repeats 0 --model $work/out.model
--sample-size must not be negative|train $work/ok.csv --target y --sample-size -3 --model $work/out.model
the weights are too large|train $work/iris.csv --target Species --class-weights 1e308,1e308,1e308 --model $work/out.model
too uneven: a case of class "setosa"|train $work/iris.csv --target Species --class-weights 1e-9,1,1 --model $work/out.model
--class-weights applies to classification only|train $work/ok.csv --target y --class-weights 1,2 --model $work/out.model
is the same file as the model file|predict --model $work/good.model $work/iris.csv --out $work/good.model
is the same file as the data file|predict --model $work/good.model $work/dir/d.csv --out $work/dir/./d.csv
is the same file as the data file|predict --model $work/good.model $work/link.csv --out $work/dir/d.csv
is the same file as the data file|predict --model $work/good.model $work/dir/d.csv --proximity $work/link.csv --out $work/out.csv
is the same file as the data file|train $work/dir/d.csv --target Species --model $work/dir/./d.csv
is the same file as the test file|train $work/iris.csv --target Species --test $work/dir/d.csv --model $work/out.model --test-predictions $work/dir/../dir/d.csv
is the same file as the output of --model|train $work/iris.csv --target Species --model $work/out.model --proximity $work/./out.model
is the same file as the output of --proximity|train $work/iris.csv --target Species --model $work/out.model --oob-predictions $work/out.csv --proximity $work/dir/../out.csv
row 2, column "b": 1e309 is not a finite number|train $work/overflow.csv --target y --model $work/out.model
row 2, column "b": inf is not a finite number|train $work/inf.csv --target y --model $work/out.model
row 2, column "b": "1,000" is not a number, though 3 of 4 values are; correct it, or give --categorical b|train $work/stray.csv --target y --model $work/out.model
row 2, target column "y": nan is not a finite number (regression needs a numeric target)|train $work/nan_target.csv --target y --type regression --model $work/out.model
row 2, column "y": nan is not a finite number|train $work/nan_target.csv --target y --model $work/out.model
has no column "nope"|train $work/ok.csv --target y --numeric nope --model $work/out.model
--categorical "y" is the target, which --type regression reads as numbers|train $work/ok.csv --target y --categorical y --type regression --model $work/out.model
--numeric "y" is the target|train $work/ok.csv --target y --numeric y --model $work/out.model
--numeric "b" is also given to --categorical|train $work/ok.csv --target y --numeric b --categorical b --model $work/out.model
--numeric "b" is also given to --exclude|train $work/ok.csv --target y --numeric b --exclude b --model $work/out.model
row 1, column "b": "x" is not a number (the column is given to --numeric)|train $work/text.csv --target y --numeric b --model $work/out.model
row 2, column "Sepal.Width": -1e999 is not a finite number (the column is numeric in the model)|predict --model $work/good.model $work/overflow_new.csv --out $work/out.csv
column "Petal.Width" (used by the model) is missing|predict --model $work/good.model $work/no_petal_width.csv --out $work/out.csv
row 2, column "Sepal.Length": "five" is not a number (the column is numeric in the model)|predict --model $work/good.model $work/text_in_numeric.csv --out $work/out.csv
node count out of range (536000 nodes, more than its node capacity 301|show --model $root/fuzz/corpus/model_reader/bomb-536000-nodes.model
node count out of range (536000 nodes, more than its node capacity 301|predict --model $root/fuzz/corpus/model_reader/bomb-536000-nodes.model $work/iris.csv --out $work/out.csv
node count out of range (50000 nodes, more than its node capacity 301|show --model $root/fuzz/corpus/model_reader/bomb-50000-nodes.model
node count out of range (50000 nodes, more than its node capacity 301|predict --model $root/fuzz/corpus/model_reader/bomb-50000-nodes.model $work/iris.csv --out $work/out.csv
--trees: 1 required INT missing|train $work/ok.csv --target y --model $work/out.model --trees=
--trees: takes a decimal integer (got "0x10")|train $work/ok.csv --target y --trees 0x10 --model $work/out.model
--mtry: takes a decimal integer (got "1e1")|train $work/ok.csv --target y --mtry 1e1 --model $work/out.model
--sample-size: takes a decimal integer (got "0x3")|train $work/ok.csv --target y --sample-size 0x3 --model $work/out.model
--seed: takes a decimal integer (got "-")|predict --model $work/good.model $work/iris.csv --seed - --out $work/out.csv
--rows: takes a decimal integer (got "0b1")|show --model $work/good.model --rows 0b1
--sample-size must be between 1 and 150 (got 2147483647)|train $work/iris.csv --target Species --sample-size 2147483647 --model $work/out.model
--sample-size must be between 1 and 300 (got 301)|train $work/iris.csv --sample-size 301 --model $work/out.model
--sample-size for stratum "virginica" must be between 0 and 150 (got 2147483647)|train $work/iris.csv --target Species --strata Species --sample-size 5,5,2147483647 --model $work/out.model
row 1, column "b": "0,1" is not a number, though 30 of 30 values would be with a decimal comma; give --decimal , to read decimal commas|train $work/decimal_comma.csv --sep ; --target y --model $work/out.model
--decimal: must be . or , (got ";")|train $work/decimal_comma.csv --sep ; --decimal ; --target y --model $work/out.model
--decimal: must be . or , (got "x")|predict --model $work/good.model $work/iris.csv --decimal x --out $work/out.csv
give --decimal , to read decimal commas)|predict --model $work/good.model $work/comma_new.csv --sep ; --out $work/out.csv
the header starts with a second byte order mark (U+FEFF)|train $work/two_marks.csv --target y --model $work/out.model
column 2 of the header starts with a byte order mark (U+FEFF)|predict --model $work/good.model $work/mark_in_header.csv --out $work/out.csv
row 2, column "b": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx..." (1000000 bytes) is not a number (the column is given to --numeric)|train $work/huge_field.csv --target y --numeric b --model $work/out.model
line 4: malformed CSV (a quote inside an unquoted field)|train $work/cr_lines.csv --target y --model $work/out.model
CASES
)

# Case weights: one column of them, faulty in each way.
awk 'BEGIN { print "a,b,y,w,s"; for (i = 1; i <= 12; i++) printf "%d,%d,%d,%d,%s\n", i, i % 5, i % 3, i % 4, (i <= 6 ? "p" : "q") }' > "$work/weighted.csv"
awk 'BEGIN { print "a,b,y,w"; for (i = 1; i <= 6; i++) printf "%d,%d,%d,%s\n", i, i % 4, i % 3, (i == 3 ? "-1" : "1") }' > "$work/negative_weight.csv"
awk 'BEGIN { print "a,b,y,w"; for (i = 1; i <= 6; i++) printf "%d,%d,%d,%s\n", i, i % 4, i % 3, (i == 4 ? "heavy" : "1") }' > "$work/text_weight.csv"
awk 'BEGIN { print "a,b,y,w"; for (i = 1; i <= 6; i++) printf "%d,%d,%d,0\n", i, i % 4, i % 3 }' > "$work/zero_weights.csv"
awk 'BEGIN { print "a,b,y,w,s"; for (i = 1; i <= 12; i++) printf "%d,%d,%s,%d,%s\n", i, i % 5, (i % 2 ? "u" : "v"), (i <= 6 ? 0 : 1), (i <= 6 ? "p" : "q") }' > "$work/empty_stratum.csv"
cases="$cases
--case-weights column \"w\" of $work/negative_weight.csv: row 3 has a negative weight|train $work/negative_weight.csv --target y --case-weights w --model $work/out.model
--case-weights column \"w\" of $work/text_weight.csv: row 4 holds \"heavy\", not a finite number|train $work/text_weight.csv --target y --case-weights w --model $work/out.model
every weight is 0, so no row could be drawn|train $work/zero_weights.csv --target y --case-weights w --model $work/out.model
--case-weights: $work/weighted.csv has no column \"nope\"|train $work/weighted.csv --target y --case-weights nope --model $work/out.model
--case-weights \"y\" is also the target column|train $work/weighted.csv --target y --case-weights y --model $work/out.model
--case-weights does not apply to unsupervised training|train $work/weighted.csv --case-weights w --model $work/out.model
--case-weights needs the forest grown in blocks, not with --single-stream|train $work/weighted.csv --target y --case-weights w --single-stream --model $work/out.model
--case-weights: the data has 9 rows of positive weight, fewer than the 10 drawn without replacement|train $work/weighted.csv --target y --case-weights w --without-replacement --sample-size 10 --model $work/out.model
--case-weights: stratum \"p\" has no row of positive weight to draw|train $work/empty_stratum.csv --target y --case-weights w --strata s --model $work/out.model
--permutation-test needs --importance|train $work/ok.csv --target y --permutation-test 5 --model $work/out.model
--permutation-test must be between 1 and 100000 (got 0)|train $work/ok.csv --target y --importance --permutation-test 0 --model $work/out.model
--permutation-test needs --target|train $work/ok.csv --importance --permutation-test 5 --model $work/out.model"

# A model with a categorical column, for the unknown-level case.
printf 'colour,size,y\nred,1,a\nblue,2,b\nred,3,a\nblue,4,b\nred,5,a\nblue,6,b\n' > "$work/colour.csv"
printf 'colour,size\ngreen,1\n' > "$work/colour_new.csv"
printf 'colour,size\n"gr\033[2J\neen",1\n' > "$work/colour_escape.csv"
"$bin" train "$work/colour.csv" --target y --model "$work/colour.model" --trees 3 --seed 1 --quiet > /dev/null 2>&1 ||
    { echo "FAIL: could not train the categorical model"; exit 1; }
cases="$cases
level \"green\" was not seen in training|predict --model $work/colour.model $work/colour_new.csv --out $work/out.csv
level \"gr\\x1b[2J\\neen\" was not seen in training|predict --model $work/colour.model $work/colour_escape.csv --out $work/out.csv"

# Quantiles: a regression model without and with leaf cases.
printf 'a,b,y\n1,2,3\n4,5,6\n7,8,9\n2,3,4\n5,1,2\n3,3,3\n' > "$work/reg.csv"
"$bin" train "$work/reg.csv" --target y --model "$work/reg.model" --trees 3 --seed 1 --quiet > /dev/null 2>&1 &&
"$bin" train "$work/reg.csv" --target y --model "$work/quant.model" --trees 3 --seed 1 --quantiles --quiet > /dev/null 2>&1 ||
    { echo "FAIL: could not train the regression models"; exit 1; }
cases="$cases
--quantiles must be increasing, each once (got \"0.9,0.1\")|predict --model $work/quant.model $work/reg.csv --quantiles 0.9,0.1 --out $work/out.csv
--quantiles must be increasing, each once (got \"0.5,0.5\")|predict --model $work/quant.model $work/reg.csv --quantiles 0.5,0.5 --out $work/out.csv
--quantiles takes probabilities in [0, 1] separated by commas (got \"1.5\")|predict --model $work/quant.model $work/reg.csv --quantiles 1.5 --out $work/out.csv
--quantiles takes probabilities in [0, 1] separated by commas (got \"-0.1\")|predict --model $work/quant.model $work/reg.csv --quantiles -0.1 --out $work/out.csv
--quantiles needs a model trained with --quantiles|predict --model $work/reg.model $work/reg.csv --quantiles 0.5 --out $work/out.csv
--quantiles applies to regression models only|predict --model $work/good.model $work/iris.csv --quantiles 0.5 --out $work/out.csv
--quantiles applies to regression only|train $work/iris.csv --target Species --quantiles --model $work/out.model"

# Outputs that cannot be written: a loop of links, a link to a directory,
# two dangling links that would make one file, a link to standard output
# for train (which reports there); as root also a full device, a block
# device, and a link in a shared sticky directory that belongs to another
# user. Device nodes are made here, never taken from the machine's /dev.
ln -s loop2 "$work/loop1"
ln -s loop1 "$work/loop2"
ln -s dir "$work/dirlink"
ln -s out.same.csv "$work/dangling1"
ln -s out.same.csv "$work/dangling2"
ln -s /proc/self/fd/1 "$work/to_stdout"
cases="$cases
Too many levels of symbolic links|predict --model $work/good.model $work/iris.csv --out $work/loop1
is a directory|train $work/ok.csv --target y --model $work/dirlink
is the same file as the output of --model|train $work/iris.csv --target Species --model $work/dangling1 --proximity $work/dangling2
--model needs a file name: $work/to_stdout is the standard output|train $work/ok.csv --target y --model $work/to_stdout
--proximity needs a file name: $work/to_stdout is the standard output|predict --model $work/good.model $work/iris.csv --proximity $work/to_stdout --out $work/out.csv"
if [ "$(id -u)" -eq 0 ]; then
    mknod "$work/full" c 1 7
    # A device number set aside for local use, which no disk has.
    mknod "$work/disk" b 240 0
    mkdir "$work/shared"
    chmod 1777 "$work/shared"
    echo precious > "$work/victim.csv"
    ln -s ../victim.csv "$work/shared/planted"
    chown -h 65534:65534 "$work/shared/planted"
    cases="$cases
cannot write $work/full: No space left on device|predict --model $work/good.model $work/iris.csv --out $work/full --proximity $work/out.prox.csv
cannot write $work/full: No space left on device|train $work/iris.csv --target Species --trees 5 --model $work/full --oob-predictions $work/out.oob.csv
is a block device|predict --model $work/good.model $work/iris.csv --out $work/disk
belongs to another user in a shared directory|predict --model $work/good.model $work/iris.csv --out $work/shared/planted"
else
    echo "skipped: the output cases with device nodes and another user's link need root"
fi

# Every input file and its checksum, to see that a refused command changed
# none of them.
inputs() { (cd "$work" && find . -path ./stdout -prune -o -path ./stderr -prune -o -type f ! -name 'out.*' -print | sort | xargs cksum); }

IFS_SAVED=$IFS
newline='
'
IFS=$newline
for line in $cases; do
    IFS=$IFS_SAVED
    expected=${line%%|*}
    arguments=${line#*|}
    before=$(inputs)
    # shellcheck disable=SC2086
    "$bin" $arguments > "$work/stdout" 2> "$work/stderr"
    status=$?
    lines=$(wc -l < "$work/stderr")
    leftovers=$(ls -A "$work" "$work/dir" | grep -E '^(out\.|\.out\.|\..*\.[A-Za-z0-9]{6}$)' || true)
    if [ "$(inputs)" != "$before" ]; then leftovers="$leftovers (an input was changed)"; fi
    if [ "$status" -ne 2 ] || ! grep -qF -- "$expected" "$work/stderr" || [ "$lines" -ne 1 ] || [ -n "$leftovers" ]; then
        echo "FAIL: thornbeck $arguments"
        echo "  status $status, stderr ($lines lines): $(cat "$work/stderr")"
        echo "  expected status 2 and: $expected; leftovers: $leftovers"
        failures=$((failures + 1))
    else
        passed=$((passed + 1))
    fi
    rm -f "$work"/out.* "$work"/.out.*
    IFS=$newline
done
IFS=$IFS_SAVED

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
