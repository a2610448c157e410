"""The forest grown here is the command line's and the R package's for the
same data, settings, seed and block size: every tree array, the out-of-bag
predictions and the importance, compared exactly.

The command line comes from THORNBECK_BUILD (default: the build folder of
this checkout); R from Rscript with the package installed in
<build>/rlib. Missing programs skip their tests, with the reason.
"""

import csv
import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import thornbeck

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("THORNBECK_BUILD", ROOT / "build"))
CLI = BUILD / "bin" / "thornbeck"
RLIB = BUILD / "rlib"

needs_cli = pytest.mark.skipif(not CLI.exists(), reason=f"no command-line program at {CLI}")
needs_r = pytest.mark.skipif(shutil.which("Rscript") is None or not (RLIB / "thornbeck").is_dir(),
                             reason="Rscript or the R package (make rpkg) is missing")

TREE_ARRAYS = ("node_count", "node_state", "split_var", "split_point", "split_gain", "left_child",
               "right_child", "node_value", "node_sum_sq", "child_pair", "node_class")


def mixed_frame():
    """Numbers with ties, a categorical column of three and one of two
    levels, a logical column, and a class that depends on them."""
    i = np.arange(120)
    return pd.DataFrame({
        "a": np.round(((i * 37) % 120 - 60) / 7.3, 1),
        "b": ((i * 53) % 120) * 0.25,
        "g": pd.Categorical(np.array(["p", "q", "r"])[(i * 7) % 3]),
        "h": pd.Categorical(np.where((i * 11) % 5 < 2, "no", "yes")),
        "c": np.sin(i * 0.7) * 3.0,
        "k": (i * 13) % 7 < 3,
    })


def class_data():
    x = mixed_frame()
    score = x["a"] + 2.0 * (x["g"] == "q") - 1.5 * (x["h"] == "no") + 0.3 * x["c"] + 1.0 * x["k"]
    y = pd.Series(np.where(score > 1.0, "high", np.where(score > -2.0, "mid", "low")), name="level")
    return x, y


def regression_data():
    d = pd.read_csv(ROOT / "data" / "friedman1.csv").iloc[:150, :]
    return d.drop(columns="y"), d["y"]


def write_csv(path, x, y=None):
    frame = x.copy()
    if y is not None:
        frame[y.name] = y
    frame.to_csv(path, index=False, float_format="%.17g")


def cli_train(tmp_path, x, y, args):
    data = tmp_path / "train.csv"
    write_csv(data, x, y)
    model = tmp_path / "cli.model"
    oob = tmp_path / "oob.csv"
    cmd = [str(CLI), "train", str(data), "--model", str(model), "--quiet", "--oob-predictions", str(oob)]
    if y is not None:
        cmd += ["--target", y.name]
    subprocess.run(cmd + args, check=True, stdout=subprocess.DEVNULL)
    with open(oob, newline="") as f:
        rows = list(csv.reader(f))
    return thornbeck.load(model), rows


def assert_same_trees(ours, theirs):
    for key in TREE_ARRAYS:
        if key in ours.forest_:
            np.testing.assert_array_equal(ours.forest_[key], theirs.forest_[key], err_msg=key)


def growth_args(growth):
    return ["--single-stream"] if growth == "single" else ["--block-trees", str(growth), "--threads", "3"]


def growth_params(growth):
    return dict(single_stream=True) if growth == "single" else dict(block_trees=growth, n_jobs=2)


@needs_cli
@pytest.mark.parametrize("growth", ["single", 7])
def test_classification_equals_command_line(tmp_path, growth):
    x, y = class_data()
    ours = thornbeck.ForestClassifier(n_trees=60, random_state=321, importance=True,
                                      **growth_params(growth)).fit(x, y)
    theirs, rows = cli_train(tmp_path, x, y, ["--trees", "60", "--seed", "321", "--importance"]
                             + growth_args(growth))
    assert_same_trees(ours, theirs)
    np.testing.assert_array_equal(ours.importance_matrix_, theirs.importance_matrix_)
    np.testing.assert_array_equal(ours.importance_sd_matrix_, theirs.importance_sd_matrix_)
    np.testing.assert_array_equal(ours.oob_error_, theirs.oob_error_)
    np.testing.assert_array_equal(ours.confusion_, theirs.confusion_)
    # The out-of-bag table: row, observed, predicted, trees, then vote shares.
    header, body = rows[0], rows[1:]
    shares = np.array([[float("nan") if v == "NA" else float(v) for v in r[4:]] for r in body])
    assert header[4:] == [f"votes.{c}" for c in ours.classes_]
    np.testing.assert_array_equal(shares, ours.oob_decision_function_)
    # Predictions of new data through the file's forest are ours too.
    np.testing.assert_array_equal(theirs.predict_proba(x), ours.predict_proba(x))
    np.testing.assert_array_equal(theirs.apply(x), ours.apply(x))
    # The command line's classes, wherever it had no tie to draw.
    data = tmp_path / "new.csv"
    write_csv(data, x.iloc[::-1])
    subprocess.run([str(CLI), "predict", "--model", str(tmp_path / "cli.model"), str(data),
                    "--out", str(tmp_path / "pred.csv")],
                   check=True, stdout=subprocess.DEVNULL)
    pred = pd.read_csv(tmp_path / "pred.csv", float_precision="round_trip")
    score = ours.predict_proba(x.iloc[::-1]) / ours.cutoff_
    unique = (score == score.max(axis=1, keepdims=True)).sum(axis=1) == 1
    assert unique.sum() > 100
    np.testing.assert_array_equal(pred["prediction"].to_numpy()[unique], ours.predict(x.iloc[::-1])[unique])


@needs_cli
@pytest.mark.parametrize("growth", ["single", 4])
def test_regression_equals_command_line(tmp_path, growth):
    x, y = regression_data()
    ours = thornbeck.ForestRegressor(n_trees=40, random_state=99, importance=True, perm_repeats=2,
                                     **growth_params(growth)).fit(x, y)
    theirs, rows = cli_train(tmp_path, x, y, ["--trees", "40", "--seed", "99", "--importance",
                                              "--perm-repeats", "2"] + growth_args(growth))
    assert_same_trees(ours, theirs)
    np.testing.assert_array_equal(ours.importance_matrix_, theirs.importance_matrix_)
    np.testing.assert_array_equal(ours.importance_sd_matrix_, theirs.importance_sd_matrix_)
    np.testing.assert_array_equal(ours.oob_error_, theirs.oob_error_)
    predicted = np.array([float("nan") if r[2] == "NA" else float(r[2]) for r in rows[1:]])
    np.testing.assert_array_equal(predicted, ours.oob_prediction_)
    assert ours.oob_score_ == theirs.oob_score_
    np.testing.assert_array_equal(theirs.predict(x), ours.predict(x))


@needs_cli
def test_unsupervised_and_conditional_equal_command_line(tmp_path):
    x = mixed_frame()
    ours = thornbeck.ForestEmbedding(n_trees=30, random_state=5, block_trees=30).fit(x)
    prox_file = tmp_path / "prox.csv"
    theirs, _ = cli_train(tmp_path, x, None, ["--trees", "30", "--seed", "5", "--block-trees", "30",
                                              "--proximity", str(prox_file)])
    assert_same_trees(ours, theirs)
    prox = np.loadtxt(prox_file, delimiter=",", skiprows=1)[:, 1:]
    np.testing.assert_array_equal(prox, ours.proximity())
    np.testing.assert_array_equal(ours.transform(x), ours.proximity())

    xc, y = class_data()
    cond = thornbeck.ForestClassifier(n_trees=20, random_state=8, block_trees=5, importance=True,
                                      condition_on=["a", "g"], cond_max_splits=10).fit(xc, y)
    theirs, _ = cli_train(tmp_path, xc, y, ["--trees", "20", "--seed", "8", "--block-trees", "5",
                                            "--importance", "--conditional", "a", "g",
                                            "--cond-max-splits", "10"])
    np.testing.assert_array_equal(cond.importance_matrix_, theirs.importance_matrix_)
    plain = thornbeck.ForestClassifier(n_trees=20, random_state=8, block_trees=5, importance=True).fit(xc, y)
    assert not np.array_equal(plain.permutation_importances_, cond.permutation_importances_)


R_SCRIPT = r"""
args <- commandArgs(trailingOnly = TRUE)
.libPaths(args[1])
suppressPackageStartupMessages(library(thornbeck))
d <- read.csv(args[2], stringsAsFactors = TRUE)
target <- args[3]
y <- d[[target]]
x <- d[setdiff(names(d), target)]
# args[6]: trees per block, or "single" for one run on R's own stream.
f <- if (args[6] == "single") {
    set.seed(as.integer(args[5]))
    grow_forest(x, y, n_trees = as.integer(args[4]), single_stream = TRUE, importance = TRUE)
} else {
    grow_forest(x, y, n_trees = as.integer(args[4]), seed = as.integer(args[5]),
                block_trees = as.integer(args[6]), importance = TRUE, threads = 2)
}
out <- function(v, name) writeLines(sprintf("%.17g", as.double(v)), file.path(args[7], name))
imp <- forest_importance(f)
out(imp$gain, "gain.txt")
out(imp$permutation, "permutation.txt")
out(imp$permutation_se, "permutation_se.txt")
if (is.factor(y)) out(t(forest_oob(f, "prob")), "oob.txt") else out(forest_oob(f), "oob.txt")
"""


def r_fit(tmp_path, x, y, trees, seed, block):
    data = tmp_path / "r.csv"
    write_csv(data, x, y)
    script = tmp_path / "grow.R"
    script.write_text(R_SCRIPT)
    subprocess.run(["Rscript", str(script), str(RLIB), str(data), y.name, str(trees), str(seed), str(block),
                    str(tmp_path)], check=True)
    read = lambda name: np.array([float(v) for v in (tmp_path / name).read_text().split()])
    return {k: read(k + ".txt") for k in ("gain", "permutation", "permutation_se", "oob")}


@needs_r
@pytest.mark.parametrize("kind", ["classification", "regression"])
@pytest.mark.parametrize("growth", [6, "single"])
def test_equals_r_package(tmp_path, kind, growth):
    grown = dict(single_stream=True) if growth == "single" else dict(block_trees=growth, n_jobs=3)
    if kind == "classification":
        x, y = class_data()
        ours = thornbeck.ForestClassifier(n_trees=50, random_state=17, importance=True, **grown).fit(x, y)
        oob = ours.oob_decision_function_.ravel()
    else:
        x, y = regression_data()
        ours = thornbeck.ForestRegressor(n_trees=50, random_state=17, importance=True, **grown).fit(x, y)
        oob = ours.oob_prediction_
    r = r_fit(tmp_path, x, y, 50, 17, growth)
    np.testing.assert_array_equal(r["gain"], ours.gain_importances_)
    np.testing.assert_array_equal(r["permutation"], ours.permutation_importances_)
    np.testing.assert_array_equal(r["permutation_se"], ours.permutation_importances_sd_)
    np.testing.assert_array_equal(r["oob"], oob)
