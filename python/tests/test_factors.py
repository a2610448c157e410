"""Categorical columns of any number of levels: the forest grown here is the
command line's (trees, level sets, in-bag counts and predictions, compared
exactly), levels no training case had are refused or routed as asked, and
level sets survive pickles and model files."""

import os
import pickle
import subprocess
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import thornbeck
from test_same_forest import needs_r, r_fit
from thornbeck import ForestClassifier, ForestEmbedding, ForestRegressor

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("THORNBECK_BUILD", ROOT / "build"))
CLI = BUILD / "bin" / "thornbeck"
needs_cli = pytest.mark.skipif(not CLI.exists(), reason=f"no command-line program at {CLI}")


def wide_frame(n=1500, seed=4):
    """A numeric column, a text column of 300 levels and one of 40, every
    level present; the response depends on the levels through effects of
    their own, so that the splits on them matter."""
    rng = np.random.RandomState(seed)
    g = np.concatenate([np.arange(300), rng.randint(0, 300, n - 300)])
    h = np.concatenate([np.arange(40), rng.randint(0, 40, n - 40)])
    rng.shuffle(g)
    x = pd.DataFrame({"u": np.round(rng.normal(size=n), 2),
                      "g": np.array([f"g{v:03d}" for v in g], dtype=object),
                      "h": np.array([f"h{v:02d}" for v in h], dtype=object)})
    y = rng.normal(size=300)[g] + 0.7 * rng.normal(size=40)[h] + 0.5 * x["u"].to_numpy() \
        + 0.3 * rng.normal(size=n)
    return x, pd.Series(y, name="y")


def classes_of(y, k):
    cuts = np.quantile(y, np.linspace(0, 1, k + 1)[1:-1])
    return pd.Series(np.array(["c0", "c1", "c2"])[np.searchsorted(cuts, y)], name="cls")


def same_arrays(a, b):
    assert set(a.forest_) == set(b.forest_)
    for key in a.forest_:
        np.testing.assert_array_equal(a.forest_[key], b.forest_[key], err_msg=key)


def cli_model(tmp_path, x, y, args, name="cli"):
    data = tmp_path / f"{name}.csv"
    frame = x.copy()
    frame[y.name] = y
    frame.to_csv(data, index=False, float_format="%.17g")
    model = tmp_path / f"{name}.model"
    subprocess.run([str(CLI), "train", str(data), "--target", y.name, "--model", str(model), "--quiet"] + args,
                   check=True, stdout=subprocess.DEVNULL)
    return model


def cli_predict(tmp_path, model, x, args=()):
    data = tmp_path / "new.csv"
    x.to_csv(data, index=False, float_format="%.17g")
    out = tmp_path / "pred.csv"
    subprocess.run([str(CLI), "predict", "--model", str(model), str(data), "--out", str(out), *args],
                   check=True, stdout=subprocess.DEVNULL)
    return pd.read_csv(out, float_precision="round_trip")


# ---- the command line's forest ------------------------------------------------

@needs_cli
@pytest.mark.parametrize("kind, splits", [("regression", "exact"), ("regression", "order"),
                                          ("regression", "tree"), ("two classes", "exact"),
                                          ("three classes", "exact"), ("three classes", "tree")])
def test_wide_factors_grow_the_command_lines_forest(tmp_path, kind, splits):
    x, y = wide_frame()
    if kind == "regression":
        est = ForestRegressor(n_trees=24, random_state=11, block_trees=5, n_jobs=3, factor_splits=splits)
    else:
        y = classes_of(y, 2 if kind == "two classes" else 3)
        est = ForestClassifier(n_trees=24, random_state=11, block_trees=5, n_jobs=3, factor_splits=splits)
    ours = est.fit(x, y)
    assert ours.forest_["level_sets"].size > 0 and ours.forest_["node_in_bag"].size == ours.forest_["node_state"].size
    model = cli_model(tmp_path, x, y, ["--trees", "24", "--seed", "11", "--block-trees", "5", "--threads", "2",
                                       "--factor-splits", splits])
    theirs = thornbeck.load(model)
    same_arrays(ours, theirs)
    np.testing.assert_array_equal(ours.oob_error_, theirs.oob_error_)
    new = x.iloc[::-3]
    pred = cli_predict(tmp_path, model, new)
    if kind == "regression":
        np.testing.assert_array_equal(pred["prediction"].to_numpy(), ours.predict(new))
        np.testing.assert_array_equal(theirs.predict(new), ours.predict(new))
    else:
        np.testing.assert_array_equal(theirs.predict_proba(new), ours.predict_proba(new))
        score = ours.predict_proba(new) / ours.cutoff_
        unique = (score == score.max(axis=1, keepdims=True)).sum(axis=1) == 1
        assert unique.sum() > len(new) // 2
        np.testing.assert_array_equal(pred["prediction"].to_numpy()[unique], ours.predict(new)[unique])


def test_order_splits_cut_the_levels_in_their_order():
    # A response of the level number alone: "order" needs one cut per
    # step of it, "exact" groups levels of like response at once.
    levels = [f"k{i:02d}" for i in range(50)]
    codes = np.arange(1000) % 50
    x = pd.DataFrame({"k": pd.Categorical(np.array(levels)[codes], categories=levels)})
    y = np.where(codes % 2 == 0, 1.0, -1.0)
    fits = {s: ForestRegressor(n_trees=10, random_state=2, block_trees=5, max_nodes=3, factor_splits=s).fit(x, y)
            for s in ("exact", "order")}
    assert fits["exact"].oob_score_ > 0.99 > 0.2 > fits["order"].oob_score_
    # Every root split of "order" sends a run of levels 1 .. a left.
    f = fits["order"]
    starts = np.concatenate([[0], np.cumsum(f.forest_["node_count"])[:-1]])
    pools = np.concatenate([[0], np.cumsum(f.forest_["level_set_words"])[:-1]])
    for s, pool in zip(starts, pools):
        words = f.forest_["level_sets"][pool + int(f.forest_["split_point"][s]):]
        left = [k for k in range(50) if words[k // 32] >> (k % 32) & 1]
        assert left == list(range(len(left))) and 0 < len(left) < 50


@needs_cli
def test_a_python_model_file_with_level_sets_predicts_on_the_command_line(tmp_path):
    x, y = wide_frame()
    f = ForestRegressor(n_trees=12, random_state=5, block_trees=4, unseen_levels="mode").fit(x, y)
    f.save(tmp_path / "py.model")
    new = x.iloc[:200].copy()
    new.loc[new.index[:20], "g"] = "never"
    pred = cli_predict(tmp_path, tmp_path / "py.model", new)
    np.testing.assert_array_equal(pred["prediction"].to_numpy(), f.predict(new))
    back = thornbeck.load(tmp_path / "py.model")
    same_arrays(f, back)
    assert back.unseen_levels == "mode" and back.factor_splits == "exact"
    np.testing.assert_array_equal(back.predict(new), f.predict(new))


# ---- levels no training case had ----------------------------------------------

def stumps(unseen, kind="regression"):
    """Forests of one split each on a 40-level column alone, whose unseen
    levels can be routed by hand from the stored trees."""
    rng = np.random.RandomState(3)
    levels = [f"v{k:02d}" for k in range(40)]
    codes = np.concatenate([np.arange(40), rng.randint(0, 40, 400)])
    x = pd.DataFrame({"g": pd.Categorical(np.array(levels)[codes], categories=levels + ["spare"])})
    y = rng.normal(size=40)[codes] * 5
    params = dict(n_trees=15, random_state=9, block_trees=4, max_nodes=3, unseen_levels=unseen)
    if kind == "regression":
        return ForestRegressor(**params).fit(x, y), x
    return ForestClassifier(**params).fit(x, np.where(y > 0, "up", "down")), x


def daughter_values(f, mode):
    """Per tree, the value of the daughter an unseen level goes to."""
    start = np.concatenate([[0], np.cumsum(f.forest_["node_count"])[:-1]])
    out = []
    for t, s in enumerate(start):
        assert f.forest_["node_count"][t] == 3
        if f._kind == "regression":
            left, right = s + f.forest_["left_child"][s] - 1, s + f.forest_["right_child"][s] - 1
            values = f.forest_["node_value"]
        else:
            left, right = (s + f.forest_["child_pair"][2 * s + i] - 1 for i in (0, 1))
            values = f.forest_["node_class"]
        inbag = f.forest_["node_in_bag"]
        go_left = mode and inbag[left] > inbag[right]
        out.append(values[left] if go_left else values[right])
    return np.array(out)


@pytest.mark.parametrize("kind", ["regression", "classification"])
@pytest.mark.parametrize("unseen", ["right", "mode"])
def test_unseen_levels_go_right_or_to_the_larger_daughter(unseen, kind):
    f, x = stumps(unseen, kind)
    # A label the column never listed, and one it lists that no case has.
    new = pd.DataFrame({"g": pd.Categorical(["never", "spare"], categories=["never", "spare"])})
    expected = daughter_values(f, unseen == "mode")
    if kind == "regression":
        total = 0.0
        for v in expected.tolist():  # the library's order of summation
            total += v
        np.testing.assert_array_equal(f.predict(new), np.full(2, total / 15))
    else:
        votes = np.array([(expected == c).sum() for c in (1, 2)]) / 15.0
        np.testing.assert_array_equal(f.predict_proba(new), np.vstack([votes, votes]))
    leaves = f.apply(new)
    assert np.all(leaves == leaves[0])
    # The two policies differ somewhere, else this test would show nothing.
    other = daughter_values(f, unseen != "mode")
    assert not np.array_equal(expected, other)


def test_unseen_levels_are_refused_by_default_and_named():
    f, x = stumps("error")
    for label in ("never", "spare"):
        new = pd.DataFrame({"g": pd.Categorical([label, "v01"])})
        with pytest.raises(ValueError, match=f"'{label}', which no training case has"):
            f.predict(new)
    with pytest.raises(ValueError, match="'zz'"):
        ForestEmbedding(n_trees=5, random_state=1).fit(x).apply(pd.DataFrame({"g": ["v01", "zz"]}))


@needs_cli
def test_unseen_routing_equals_the_command_line(tmp_path):
    x, y = wide_frame()
    new = x.iloc[:300].copy()
    new.loc[new.index[::3], "g"] = "nowhere"
    new.loc[new.index[1::7], "h"] = "h99"
    model = cli_model(tmp_path, x, y, ["--trees", "20", "--seed", "3", "--block-trees", "6"])
    for unseen in ("right", "mode"):
        ours = ForestRegressor(n_trees=20, random_state=3, block_trees=6, unseen_levels=unseen).fit(x, y)
        pred = cli_predict(tmp_path, model, new, ["--unseen-levels", unseen])
        np.testing.assert_array_equal(pred["prediction"].to_numpy(), ours.predict(new), err_msg=unseen)


# ---- bad input: a clear message, and the fitted forest unchanged --------------

def test_bad_factor_input_is_refused_and_leaves_the_fit_as_it_was():
    x, y = wide_frame(n=400)
    f = ForestRegressor(n_trees=6, random_state=1, block_trees=3).fit(x, y)
    before = {k: v.copy() for k, v in f.forest_.items()}
    pred = f.predict(x)
    too_many = pd.DataFrame({"g": pd.Categorical(["a", "b"], categories=[f"l{i}" for i in range(2**20 + 1)]
                                                 [:-2] + ["a", "b"])})
    cases = [
        (dict(), too_many, [1.0, 2.0], "1048577 categories; at most 1048576"),
        (dict(), pd.DataFrame({"u": [1.0, 2.0, 3.0], "g": pd.Categorical([None, None, None], categories=[])}),
         [1.0, 2.0, 3.0], "'g' is categorical but has no level"),
        (dict(factor_splits="exactly"), x, y, "factor_splits must be 'exact', 'order' or 'tree'"),
        (dict(unseen_levels="left"), x, y, "unseen_levels must be 'error', 'right' or 'mode'"),
        (dict(single_stream=True), x, y, "'g' has 300 levels; single_stream=True splits at most 32"),
        (dict(single_stream=True, factor_splits="order"), x[["u", "h"]].assign(h=x["h"].str[:2]), y,
         "factor_splits='order' needs the forest grown in blocks"),
        (dict(single_stream=True, unseen_levels="mode"), x[["u"]].assign(k=x["u"] > 0), y,
         "unseen_levels='mode' needs the in-bag counts"),
    ]
    for params, bad_x, bad_y, message in cases:
        f.set_params(**dict(dict(factor_splits="exact", unseen_levels="error", single_stream=False,
                                 block_trees=3), **params))
        if params.get("single_stream"):
            f.set_params(block_trees=None)
        with pytest.raises(ValueError, match=message):
            f.fit(bad_x, bad_y)
        for k, v in before.items():
            np.testing.assert_array_equal(f.forest_[k], v)
        np.testing.assert_array_equal(f.predict(x), pred)
    # Level numbers in place of the labels the forest was grown on.
    codes = x.assign(g=pd.Categorical(x["g"]).codes + 1.0, h=pd.Categorical(x["h"]).codes + 1.0)
    with pytest.raises(ValueError, match="was categorical in training"):
        f.predict(codes)
    with pytest.raises(ValueError, match="an array carries no labels"):
        f.predict(codes.to_numpy())


# ---- pickles -------------------------------------------------------------------

def test_pickles_keep_level_sets_and_damaged_sets_are_refused():
    x, y = wide_frame(n=600)
    f = ForestClassifier(n_trees=8, random_state=2, block_trees=3, unseen_levels="right").fit(x, classes_of(y, 2))
    back = pickle.loads(pickle.dumps(f))
    same_arrays(f, back)
    np.testing.assert_array_equal(back.predict_proba(x), f.predict_proba(x))
    sets = f.forest_["level_sets"]
    for key, damage in [("level_sets", lambda a: a[:-1]),
                        ("node_in_bag", lambda a: np.where(np.arange(a.size) == 0, -1, a)),
                        ("level_set_words", lambda a: a + 1)]:
        broken = pickle.loads(pickle.dumps(f))
        broken.forest_[key] = damage(broken.forest_[key])
        with pytest.raises(ValueError, match="damaged|do not fit"):
            pickle.loads(pickle.dumps(broken))
    assert sets.dtype == np.uint32


def test_a_pickle_made_before_factor_settings_still_reads():
    # A fit of the earlier package: no factor settings among its parameters
    # or its settings, and a schema without the absent levels.
    x = pd.DataFrame({"u": np.arange(60.0), "g": pd.Categorical(np.array(list("abc"))[np.arange(60) % 3])})
    y = np.arange(60.0) % 7
    f = ForestRegressor(n_trees=5, random_state=1).fit(x, y)
    old = pickle.loads(pickle.dumps(f))
    for key in ("factor_splits", "unseen_levels"):
        del old.__dict__[key]
        del old.settings_[key]
    del old.schema_.absent
    back = pickle.loads(pickle.dumps(old))
    assert back.get_params()["unseen_levels"] == "error"
    np.testing.assert_array_equal(back.predict(x), f.predict(x))
    with pytest.raises(ValueError, match="'d'"):
        back.predict(x.assign(g=pd.Categorical(["d"] * 60)))


# ---- the R package's forest ----------------------------------------------------

@needs_r
@pytest.mark.parametrize("kind", ["regression", "three classes"])
def test_wide_factors_grow_the_r_packages_forest(tmp_path, kind):
    x, y = wide_frame(n=900)
    if kind == "regression":
        ours = ForestRegressor(n_trees=18, random_state=23, block_trees=6, n_jobs=2, importance=True).fit(x, y)
        oob = ours.oob_prediction_
    else:
        y = classes_of(y, 3)
        ours = ForestClassifier(n_trees=18, random_state=23, block_trees=6, n_jobs=2, importance=True).fit(x, y)
        oob = ours.oob_decision_function_.ravel()
    r = r_fit(tmp_path, x, y, 18, 23, 6)
    np.testing.assert_array_equal(r["gain"], ours.gain_importances_)
    np.testing.assert_array_equal(r["permutation"], ours.permutation_importances_)
    np.testing.assert_array_equal(r["oob"], oob)


def test_imputing_a_factor_of_many_levels_sums_only_the_levels_held():
    # 2^20 categories, 40 of them held: a missing level is the held one of
    # largest summed proximity, the lower on a tie, without a rows x levels
    # matrix (3,000 x 2^20 doubles would be 23 GiB).
    n = 3000
    rng = np.random.RandomState(0)
    cats = [f"l{i}" for i in range(1 << 20)]
    g = pd.Categorical(np.array(cats)[rng.randint(5, 45, n)], categories=cats)
    x = pd.DataFrame({"v": rng.rand(n), "g": g})
    f = ForestRegressor(n_trees=3, na_action="impute", random_state=1).fit(x, rng.rand(n))
    codes = g.codes + 1.0
    prox = np.eye(n)
    # Row 0 is near rows 10 and 11 (the same level, 0.2 each) and row 12
    # (0.3); row 1 is near rows 20 and 21 of different levels, equally.
    prox[0, [10, 11]] = 0.2
    prox[0, 12] = 0.3
    prox[1, [20, 21]] = 0.5
    prox = np.maximum(prox, prox.T)
    codes[[10, 11, 12]] = [7, 7, 9]
    codes[[20, 21]] = [30, 8]
    holes = np.zeros((n, 2), bool)
    holes[[0, 1], 1] = True
    start = np.c_[x["v"].to_numpy(), codes]
    out = f._impute(lambda p: {"proximity": prox.ravel(order="F")},
                    dict(f._settings(2, n, "regression"), x=start), holes, steps=1)
    assert out[0, 1] == 7.0   # 0.4 for level 7 against 0.3 for level 9
    assert out[1, 1] == 8.0   # a tie between levels 8 and 30: the lower
    np.testing.assert_array_equal(out[2:], start[2:])
