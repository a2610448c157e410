"""Quantile regression forests: the leaf cases kept with a fit, and the
quantiles predicted from them, are the command line's and the R package's
for the same data, settings and seed."""

import os
import pickle
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import thornbeck
from thornbeck import ForestRegressor

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("THORNBECK_BUILD", ROOT / "build"))
CLI = BUILD / "bin" / "thornbeck"
RLIB = BUILD / "rlib"
needs_cli = pytest.mark.skipif(not CLI.exists(), reason=f"no command-line program at {CLI}")
needs_r = pytest.mark.skipif(shutil.which("Rscript") is None or not (RLIB / "thornbeck").is_dir(),
                             reason="Rscript or the R package (make rpkg) is missing")
PROBS = [0.05, 0.5, 0.9]


def data(n=300, seed=6, levels=5):
    """Numbers with ties and a categorical column of five levels (or more,
    split with level sets beyond 32); the response's spread grows with u, so
    that the quantiles differ from the mean by more than a shift."""
    rng = np.random.RandomState(seed)
    u = np.round(rng.uniform(size=n), 2)
    code = rng.randint(0, levels, n)
    g = np.array([f"l{k:03d}" for k in range(levels)])[code]
    y = 3.0 * u + (code % 3 == 1) * 2.0 + rng.normal(size=n) * (0.2 + 2.0 * u)
    return pd.DataFrame({"u": u, "g": g.astype(object), "w": np.round(rng.normal(size=n), 1)}), \
        pd.Series(y, name="y")


def fit(levels=5, **kw):
    x, y = data(levels=levels)
    return ForestRegressor(n_trees=30, random_state=13, block_trees=7, keep_leaf_cases=True, **kw).fit(x, y), x, y


@needs_cli
@pytest.mark.parametrize("levels", [5, 40])
def test_leaf_cases_and_quantiles_equal_the_command_lines(tmp_path, levels):
    ours, x, y = fit(levels)
    if levels > 32:
        assert ours.forest_["level_sets"].size > 0
    train = tmp_path / "train.csv"
    x.assign(y=y).to_csv(train, index=False, float_format="%.17g")
    model = tmp_path / "cli.model"
    subprocess.run([str(CLI), "train", str(train), "--target", "y", "--model", str(model), "--quiet", "--trees", "30",
                    "--seed", "13", "--block-trees", "7", "--quantiles"], check=True, stdout=subprocess.DEVNULL)
    theirs = thornbeck.load(model)
    for key in ours.forest_:
        np.testing.assert_array_equal(ours.forest_[key], theirs.forest_[key], err_msg=key)
    np.testing.assert_array_equal(theirs.training_response_, y.to_numpy())
    new = x.iloc[::-2]
    mine = ours.predict_quantiles(new, PROBS)
    assert mine.shape == (len(new), 3) and np.all(np.diff(mine, axis=1) >= 0)
    assert np.all(mine[:, 2] - mine[:, 0] > 0)
    ours.save(tmp_path / "py.model")
    data_file = tmp_path / "new.csv"
    new.to_csv(data_file, index=False, float_format="%.17g")
    for m in (model, tmp_path / "py.model"):
        out = tmp_path / "pred.csv"
        subprocess.run([str(CLI), "predict", "--model", str(m), str(data_file), "--out", str(out), "--quantiles",
                        ",".join(map(str, PROBS))], check=True, stdout=subprocess.DEVNULL)
        pred = pd.read_csv(out, float_precision="round_trip")
        np.testing.assert_array_equal(pred[[f"quantile.{p}" for p in PROBS]].to_numpy(), mine, err_msg=str(m))
    np.testing.assert_array_equal(thornbeck.load(tmp_path / "py.model").predict_quantiles(new, PROBS), mine)
    np.testing.assert_array_equal(ours.predict_quantiles(new, 0.5), mine[:, 1])


R_QUANTILES = r"""
args <- commandArgs(trailingOnly = TRUE)
.libPaths(args[1])
suppressPackageStartupMessages(library(thornbeck))
d <- read.csv(args[2], stringsAsFactors = TRUE)
f <- grow_forest(d[c("u", "g", "w")], d$y, n_trees = 30, seed = 13, block_trees = 7,
                 keep_leaf_cases = TRUE)
q <- predict(f, d[c("u", "g", "w")], type = "quantiles", quantiles = c(0.05, 0.5, 0.9))
writeLines(sprintf("%.17g", as.double(q)), args[3])
"""


@needs_r
def test_quantiles_equal_the_r_packages(tmp_path):
    ours, x, y = fit()
    train = tmp_path / "train.csv"
    x.assign(y=y).to_csv(train, index=False, float_format="%.17g")
    script = tmp_path / "q.R"
    script.write_text(R_QUANTILES)
    subprocess.run(["Rscript", str(script), str(RLIB), str(train), str(tmp_path / "q.txt")], check=True)
    theirs = np.array([float(v) for v in (tmp_path / "q.txt").read_text().split()]).reshape(len(x), 3, order="F")
    np.testing.assert_array_equal(ours.predict_quantiles(x, PROBS), theirs)


def test_one_tree_of_one_leaf_gives_the_quantiles_of_its_sample():
    # A single leaf holds the whole sample: the weights are the draws of
    # each case over the draws, so the quantiles are the sample's own.
    x, y = data(n=50)
    f = ForestRegressor(n_trees=1, random_state=3, block_trees=1, max_nodes=1, keep_leaf_cases=True).fit(x, y)
    entries = f.forest_["leaf_cases"].astype(np.int64) & 0x7FFFFFFF
    draws = np.bincount(entries, minlength=len(y))
    order = np.argsort(y.to_numpy(), kind="stable")
    for p in (0.0, 0.31, 0.57, 0.999):
        # The smallest response whose weights up to it reach p, summed in
        # the order of the responses.
        total, expected = 0.0, None
        for i in order[draws[order] > 0]:
            total += draws[i] / len(entries)
            if total >= p:
                expected = y.iloc[i]
                break
        assert f.predict_quantiles(x.iloc[:4], p).tolist() == [expected] * 4, p


def test_quantile_input_is_checked():
    f, x, y = fit()
    for q, message in [([0.5, 0.2], "increasing"), ([0.5, 0.5], "increasing"), ([1.5], r"\[0, 1\]"),
                       ([], r"\[0, 1\]"), ("half", r"\[0, 1\]"), ([np.nan], r"\[0, 1\]")]:
        with pytest.raises(ValueError, match=message):
            f.predict_quantiles(x, q)
    with pytest.raises(ValueError, match="keep_leaf_cases=True"):
        ForestRegressor(n_trees=5, random_state=1).fit(x, y).predict_quantiles(x, 0.5)
    with pytest.raises(ValueError, match="single_stream=False"):
        ForestRegressor(n_trees=5, single_stream=True, keep_leaf_cases=True).fit(x, y)
    wide, _, _ = fit(40)
    unseen = x.assign(g=["nowhere"] * len(x))
    with pytest.raises(ValueError, match="nowhere"):
        wide.predict_quantiles(unseen, 0.5)
    back = pickle.loads(pickle.dumps(f))
    np.testing.assert_array_equal(back.predict_quantiles(x, PROBS), f.predict_quantiles(x, PROBS))
    broken = pickle.loads(pickle.dumps(f))
    last = broken.forest_["leaf_cases"][-1]
    broken.forest_["leaf_cases"][-1] = (last & np.uint32(0x80000000)) | np.uint32(len(y))  # no such case
    with pytest.raises(ValueError, match="leaf cases do not fit"):
        pickle.loads(pickle.dumps(broken))
