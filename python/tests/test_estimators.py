"""The estimators' own behaviour: inputs (pandas categories, missing values,
weights, bad settings), reproducibility, pickling and the model file."""

import os
import pickle
import subprocess
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_iris, make_regression

import thornbeck
from thornbeck import ForestClassifier, ForestEmbedding, ForestRegressor

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("THORNBECK_BUILD", ROOT / "build"))
CLI = BUILD / "bin" / "thornbeck"


@pytest.fixture(scope="module")
def iris():
    return load_iris(return_X_y=True)


@pytest.fixture(scope="module")
def reg():
    return make_regression(n_samples=120, n_features=6, noise=5.0, random_state=3)


def frame_with_levels(n=90, seed=0):
    rng = np.random.RandomState(seed)
    g = rng.choice(["a", "b", "c", "d"], size=n)
    x = pd.DataFrame({"u": rng.normal(size=n), "g": pd.Categorical(g, categories=["a", "b", "c", "d"])})
    # Levels a and c go one way, b and d the other: only a subset split
    # separates them in one step.
    y = np.where(np.isin(g, ["a", "c"]), 10.0, -10.0) + 0.1 * x["u"].to_numpy()
    return x, y


def same_forest(a, b):
    return all(np.array_equal(a.forest_[k], b.forest_[k]) for k in a.forest_)


# ---- reproducibility --------------------------------------------------------

def test_seed_and_block_size_fix_the_forest_not_threads(iris):
    X, y = iris
    one = ForestClassifier(n_trees=40, random_state=7, block_trees=3, n_jobs=1).fit(X, y)
    many = ForestClassifier(n_trees=40, random_state=7, block_trees=3, n_jobs=4).fit(X, y)
    assert same_forest(one, many)
    other_seed = ForestClassifier(n_trees=40, random_state=8, block_trees=3).fit(X, y)
    other_blocks = ForestClassifier(n_trees=40, random_state=7, block_trees=4).fit(X, y)
    assert not same_forest(one, other_seed)
    assert not same_forest(one, other_blocks)


def test_fits_on_several_python_threads_give_the_forests_of_one(iris):
    from concurrent.futures import ThreadPoolExecutor
    X, y = iris
    make = lambda seed: ForestClassifier(n_trees=30, random_state=seed, n_jobs=2).fit(X, y)
    alone = [make(seed) for seed in range(6)]
    with ThreadPoolExecutor(3) as pool:
        together = list(pool.map(make, range(6)))
    assert all(same_forest(a, b) for a, b in zip(alone, together))


def test_constant_sample_weight_is_no_weight_and_others_draw_by_weight(reg, iris):
    X, y = reg
    plain = ForestRegressor(n_trees=20, random_state=1).fit(X, y)
    weighted = ForestRegressor(n_trees=20, random_state=1).fit(X, y, sample_weight=np.full(len(y), 2.0))
    assert same_forest(plain, weighted)
    w = np.ones(len(y))
    w[::3] = 0.0
    w[1::3] = 3.0
    fit = ForestRegressor(n_trees=60, random_state=1).fit(X, y, sample_weight=w)
    assert not same_forest(plain, fit)
    # A case of weight 0 is never in a bag, so always out of it.
    assert np.all(fit.oob_count_[w == 0] == 60)
    assert fit.oob_count_[w == 3].mean() < fit.oob_count_[w == 1].mean()
    again = ForestRegressor(n_trees=60, random_state=1, n_jobs=3).fit(X, y, sample_weight=w)
    assert same_forest(fit, again)
    Xc, yc = iris
    wc = np.where(np.arange(len(yc)) % 2 == 0, 0.0, 1.0)
    cls = ForestClassifier(n_trees=40, random_state=2).fit(Xc, yc, sample_weight=wc)
    assert np.all(cls.oob_decision_function_[wc == 0].sum(axis=1) > 0)
    with pytest.raises(ValueError, match="sample_weight.shape"):
        ForestRegressor(n_trees=20).fit(X, y, sample_weight=np.ones(5))
    bad = [(np.where(np.arange(len(y)) == 4, -1.0, 1.0), "the weight of sample 4 is negative"),
           (np.where(np.arange(len(y)) == 2, np.nan, 1.0), "the weight of sample 2 is not a finite number"),
           (np.zeros(len(y)), "every weight is 0")]
    for weights, message in bad:
        with pytest.raises(ValueError, match=message):
            ForestRegressor(n_trees=5).fit(X, y, sample_weight=weights)
    with pytest.raises(ValueError, match="need the forest grown in blocks"):
        ForestRegressor(n_trees=5, single_stream=True).fit(X, y, sample_weight=w)
    with pytest.raises(ValueError, match="do not apply to an unsupervised forest"):
        ForestEmbedding(n_trees=5).fit(X, sample_weight=w)


# ---- results ----------------------------------------------------------------

def test_apply_gives_terminal_nodes_and_proximity_follows_them(iris):
    X, y = iris
    f = ForestClassifier(n_trees=25, random_state=2).fit(X, y)
    nodes = f.apply(X[:30])
    assert nodes.shape == (30, 25)
    states = f.forest_["node_state"]
    start = np.concatenate([[0], np.cumsum(f.forest_["node_count"])[:-1]])
    for t in range(25):
        assert np.all(nodes[:, t] <= f.forest_["node_count"][t])
        assert np.all(states[start[t] + nodes[:, t] - 1] == -1)
    shared = (nodes[:, None, :] == nodes[None, :, :]).sum(axis=2) / 25.0
    np.testing.assert_array_equal(f.proximity(X[:30]), shared)
    with pytest.raises(ValueError, match="train_proximity=True"):
        f.proximity()


def test_training_proximity_and_oob_results(iris):
    X, y = iris
    f = ForestClassifier(n_trees=60, random_state=4, train_proximity=True).fit(X, y)
    p = f.proximity()
    assert p.shape == (150, 150)
    np.testing.assert_array_equal(np.diag(p), np.ones(150))
    np.testing.assert_array_equal(p, p.T)
    assert 0.85 < f.oob_score_ <= 1.0
    seen = ~np.isnan(f.oob_decision_function_).any(axis=1)
    share = f.oob_decision_function_[seen] / f.cutoff_
    tied = (share == share.max(axis=1, keepdims=True)).sum(axis=1) > 1
    right = np.argmax(share, axis=1) == y[seen]
    # The library draws the class of a tied case; every other case counts as
    # its largest share says.
    assert np.mean(right & ~tied) <= f.oob_score_ <= np.mean(right | tied)
    assert f.oob_score_ == 1.0 - f.oob_error_[-1, 0]
    assert f.feature_importances_.sum() == pytest.approx(1.0)
    # Petal measurements separate the classes; the sepal width barely does.
    assert f.feature_importances_[2:].min() > f.feature_importances_[1]


def test_regression_oob_and_importance(reg):
    X, y = reg
    f = ForestRegressor(n_trees=80, random_state=5, importance=True).fit(X, y)
    seen = ~np.isnan(f.oob_prediction_)
    assert seen.all()
    mse = np.mean((f.oob_prediction_ - y) ** 2)
    assert f.oob_error_[-1] == pytest.approx(mse)
    assert f.oob_score_ == pytest.approx(1 - mse / np.var(y))
    assert f.permutation_importances_.shape == (6,) and f.permutation_importances_sd_.shape == (6,)
    assert np.all(f.permutation_importances_sd_ >= 0)


def test_bias_correction_changes_predictions(reg):
    X, y = reg
    plain = ForestRegressor(n_trees=30, random_state=6).fit(X, y)
    corrected = ForestRegressor(n_trees=30, random_state=6, bias_correction=True).fit(X, y)
    b0, b1 = corrected.bias_coef_
    np.testing.assert_array_equal(corrected.predict(X), b1 * plain.predict(X) + b0)


def test_embedding_transform_is_proximity_to_training_rows(iris):
    X, _ = iris
    e = ForestEmbedding(n_trees=40, random_state=9).fit(X)
    np.testing.assert_array_equal(e.transform(X), e.proximity())
    new = e.transform(X[:5] + 0.01)
    assert new.shape == (5, 150) and np.all((new >= 0) & (new <= 1))


# ---- pandas categories --------------------------------------------------------

def test_category_columns_are_split_as_categories():
    x, y = frame_with_levels()
    cat = ForestRegressor(n_trees=30, random_state=1, n_try=2).fit(x, y)
    assert list(cat.schema_.level_count) == [1, 4]
    assert list(cat.feature_names_in_) == ["u", "g"]
    numeric = x.assign(g=x["g"].cat.codes.astype(float))
    as_numbers = ForestRegressor(n_trees=30, random_state=1, n_try=2).fit(numeric, y)
    assert not same_forest(cat, as_numbers)
    # One split on the category separates {a, c} from {b, d}.
    assert cat.oob_score_ > 0.99


def test_new_data_is_matched_by_level_label():
    x, y = frame_with_levels()
    f = ForestRegressor(n_trees=30, random_state=1).fit(x, y)
    shuffled = x.assign(g=pd.Categorical(x["g"].astype(str), categories=["d", "c", "b", "a"]))
    np.testing.assert_array_equal(f.predict(shuffled), f.predict(x))
    subset = x.iloc[:3].assign(g=pd.Categorical(["b", "b", "a"]))
    np.testing.assert_array_equal(f.predict(subset),
                                  f.predict(x.iloc[:3].assign(g=pd.Categorical(["b", "b", "a"],
                                                                               categories=list("abcd")))))
    unknown = x.iloc[:3].assign(g=pd.Categorical(["a", "zz", "b"]))
    with pytest.raises(ValueError, match="'zz'"):
        f.predict(unknown)
    with pytest.raises(ValueError, match="categorical in training"):
        f.predict(x.assign(g=x["g"].cat.codes.astype(float)))


def test_more_than_32_levels_are_split_in_blocks_only():
    x, y = frame_with_levels()
    many = pd.Categorical([f"l{i % 33}" for i in range(len(y))])
    wide = ForestRegressor(n_trees=5, random_state=1).fit(x.assign(g=many), y)
    assert list(wide.schema_.level_count) == [1, 33]
    with pytest.raises(ValueError, match="'g' has 33 levels; single_stream=True splits at most 32"):
        ForestRegressor(n_trees=5, single_stream=True).fit(x.assign(g=many), y)


def test_text_and_logical_columns_are_categorical_and_mixed_ones_refused():
    x, y = frame_with_levels()
    as_text = x.assign(g=x["g"].astype(str).astype(object))
    f = ForestRegressor(n_trees=20, random_state=1).fit(as_text, y)
    assert same_forest(f, ForestRegressor(n_trees=20, random_state=1).fit(x, y))
    assert f.schema_.levels[1] == ["a", "b", "c", "d"]
    np.testing.assert_array_equal(f.predict(x), f.predict(as_text))
    numbers_as_text = x.assign(g=np.where(x["g"] == "a", "10", "9").astype(object))
    assert ForestRegressor(n_trees=5).fit(numbers_as_text, y).schema_.levels[1] == ["9", "10"]
    flags = x.assign(g=np.isin(x["g"], ["a", "c"]))
    b = ForestRegressor(n_trees=20, random_state=1).fit(flags, y)
    assert b.schema_.levels[1] == [False, True] and list(b.schema_.level_count) == [1, 2]
    mixed = x.assign(g=np.where(x["g"] == "a", "a", 1.0).astype(object))
    mixed.loc[0, "g"] = 2.5
    with pytest.raises(ValueError, match="neither numbers nor text"):
        ForestRegressor(n_trees=5).fit(mixed, y)


# ---- missing values -----------------------------------------------------------

def with_holes(X):
    X = X.copy()
    X[[1, 5, 9], 0] = np.nan
    X[[2, 5], 3] = np.nan
    return X


def test_missing_values_fail_omit_and_rough(reg):
    X, y = reg
    holes = with_holes(X)
    with pytest.raises(ValueError, match="na_action"):
        ForestRegressor(n_trees=10).fit(holes, y)
    omit = ForestRegressor(n_trees=20, random_state=3, na_action="omit").fit(holes, y)
    keep = ~np.isnan(holes).any(axis=1)
    np.testing.assert_array_equal(omit.omitted_, [1, 2, 5, 9])
    assert same_forest(omit, ForestRegressor(n_trees=20, random_state=3).fit(X[keep], y[keep]))
    rough = ForestRegressor(n_trees=20, random_state=3, na_action="rough").fit(holes, y)
    filled = holes.copy()
    filled[np.isnan(filled[:, 0]), 0] = np.median(holes[~np.isnan(holes[:, 0]), 0])
    filled[np.isnan(filled[:, 3]), 3] = np.median(holes[~np.isnan(holes[:, 3]), 3])
    assert same_forest(rough, ForestRegressor(n_trees=20, random_state=3).fit(filled, y))
    np.testing.assert_array_equal(rough.predict(holes[:10]), rough.predict(filled[:10]))


def test_rough_fill_takes_the_most_frequent_level_and_rows_without_response_go():
    x, y = frame_with_levels()
    x = x.copy()
    x.loc[[0, 4], "g"] = np.nan
    y = y.copy()
    y[7] = np.nan
    f = ForestRegressor(n_trees=10, random_state=2, na_action="rough").fit(x, y)
    counts = x["g"].drop(index=7).value_counts(sort=False)
    assert f.fill_[1] == 1 + list(counts.index).index(counts.idxmax())
    np.testing.assert_array_equal(f.omitted_, [7])
    with pytest.raises(ValueError, match="Input y contains NaN"):
        ForestRegressor(n_trees=10).fit(x.fillna({"g": "a"}), y)


# ---- settings ------------------------------------------------------------------

@pytest.mark.parametrize("params, message", [
    (dict(n_try=7), "n_try must be between 1 and 6"),
    (dict(n_trees=0), "n_trees must be between"),
    (dict(single_stream=True, block_trees=5), "block_trees does not apply"),
    (dict(condition_on=["x2"]), "condition_on needs importance=True"),
    (dict(condition_on=["nope"], importance=True), "'nope' is not a predictor"),
    (dict(train_proximity="yes"), "train_proximity must be"),
    (dict(na_action="drop"), "na_action must be one of"),
    (dict(random_state=2**40), "32-bit"),
    (dict(n_jobs=0), "n_jobs"),
])
def test_bad_settings_are_refused_by_name(reg, params, message):
    X, y = reg
    with pytest.raises(ValueError, match=message):
        ForestRegressor(n_trees=params.pop("n_trees", 5), **params).fit(X, y)


def test_conditioning_by_variable(reg):
    X, y = reg
    grow = lambda cond: ForestRegressor(n_trees=20, random_state=3, importance=True,
                                        condition_on=cond).fit(X, y).permutation_importances_
    plain, every, only_first = grow(None), grow(["x2"]), grow({"x1": ["x2"]})
    # Conditioning x1 alone on x2 leaves the other variables' importance as
    # without conditioning, and x1's as when every variable is conditioned.
    np.testing.assert_array_equal(only_first[1:], plain[1:])
    assert only_first[0] == every[0] != plain[0]


def test_sizes_beyond_the_library_s_counts_are_refused(iris, monkeypatch):
    import thornbeck._forest as forest
    X, y = iris
    f = ForestClassifier(n_trees=10, random_state=1).fit(X, y)
    monkeypatch.setattr(forest, "INT_MAX", 500)
    with pytest.raises(ValueError, match="data are too large"):
        ForestClassifier(n_trees=10).fit(X, y)
    f.predict(X[:100])
    with pytest.raises(ValueError, match="terminal nodes"):
        f.apply(X[:51])
    with pytest.raises(ValueError, match="proximities"):
        f.proximity(X[:23])


def test_classifier_settings(iris):
    X, y = iris
    with pytest.raises(ValueError, match="max_nodes must be odd"):
        ForestClassifier(n_trees=5, max_nodes=10).fit(X, y)
    with pytest.raises(ValueError, match="is not a class"):
        ForestClassifier(n_trees=5, class_weight={7: 1.0}).fit(X, y)
    weighted = ForestClassifier(n_trees=30, random_state=1, class_weight={0: 1, 1: 1, 2: 5}).fit(X, y)
    plain = ForestClassifier(n_trees=30, random_state=1).fit(X, y)
    assert not same_forest(weighted, plain)
    low_cutoff = ForestClassifier(n_trees=30, random_state=1, cutoff=[0.6, 0.6, 0.1]).fit(X, y)
    assert np.mean(low_cutoff.predict(X) == 2) > np.mean(plain.predict(X) == 2)


# ---- pickling and the model file ---------------------------------------------------

@pytest.mark.filterwarnings("ignore:X does not have valid feature names")
@pytest.mark.parametrize("make", [
    lambda X, y: ForestClassifier(n_trees=20, random_state=3, importance=True).fit(X, y),
    lambda X, y: ForestRegressor(n_trees=20, random_state=3, bias_correction=True).fit(X, y.astype(float)),
    lambda X, y: ForestEmbedding(n_trees=20, random_state=3).fit(X),
])
def test_pickle_and_model_file_round_trips(tmp_path, iris, make):
    X, y = iris
    f = make(X, y)
    back = pickle.loads(pickle.dumps(f))
    assert same_forest(f, back)
    out = "transform" if isinstance(f, ForestEmbedding) else "predict"
    np.testing.assert_array_equal(getattr(back, out)(X), getattr(f, out)(X))
    path = tmp_path / "m.model"
    f.save(path)
    loaded = thornbeck.load(path)
    assert type(loaded) is type(f)
    assert same_forest(f, loaded)
    np.testing.assert_array_equal(loaded.apply(X), f.apply(X))
    np.testing.assert_array_equal(loaded.importance_matrix_, f.importance_matrix_)
    if isinstance(f, ForestRegressor):
        np.testing.assert_array_equal(loaded.predict(X), f.predict(X))
    elif isinstance(f, ForestClassifier):
        np.testing.assert_array_equal(loaded.predict_proba(X), f.predict_proba(X))
        assert list(loaded.classes_) == [str(c) for c in f.classes_]


def test_damaged_model_file_is_refused(tmp_path, iris):
    X, y = iris
    path = tmp_path / "m.model"
    ForestClassifier(n_trees=5, random_state=1).fit(X, y).save(path)
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0xFF
    path.write_bytes(bytes(data))
    with pytest.raises(ValueError):
        thornbeck.load(path)
    with pytest.raises(ValueError, match="cannot open"):
        thornbeck.load(tmp_path / "missing.model")
    fitted = ForestClassifier(n_trees=5, random_state=1).fit(X, y)
    with pytest.raises(ValueError, match="file name"):
        fitted.save("-")
    with pytest.raises(ValueError, match="cannot create"):
        fitted.save(tmp_path / "no" / "such" / "m.model")
    assert not list(tmp_path.glob("*.tmp*"))


@pytest.mark.skipif(not CLI.exists(), reason=f"no command-line program at {CLI}")
def test_command_line_predicts_with_a_saved_forest(tmp_path):
    x, y = frame_with_levels()
    f = ForestRegressor(n_trees=25, random_state=4).fit(x, pd.Series(y, name="target"))
    f.save(tmp_path / "py.model")
    x.to_csv(tmp_path / "new.csv", index=False, float_format="%.17g")
    subprocess.run([str(CLI), "predict", "--model", str(tmp_path / "py.model"), str(tmp_path / "new.csv"),
                    "--out", str(tmp_path / "pred.csv")], check=True, stdout=subprocess.DEVNULL)
    pred = pd.read_csv(tmp_path / "pred.csv", float_precision="round_trip")
    np.testing.assert_array_equal(pred.iloc[:, -1].to_numpy(), f.predict(x))


@pytest.mark.parametrize("single_stream", [True, False])
def test_an_interrupt_stops_the_fit_and_leaves_the_package_usable(reg, single_stream):
    import signal
    import threading
    X, y = reg
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt, match="no forest was made"):
            ForestRegressor(n_trees=200000, single_stream=single_stream, n_jobs=2).fit(X, y)
    finally:
        timer.cancel()
    assert ForestRegressor(n_trees=5, random_state=1).fit(X, y).oob_error_.shape == (5,)


def test_impute_takes_proximity_weighted_values():
    # The imputation step with proximities given by hand: row 0 misses its
    # number and its level; it is close to rows 1 and 2 only.
    x = pd.DataFrame({"v": [np.nan, 1.0, 3.0, 100.0, 100.0],
                      "g": pd.Categorical([None, "b", "a", "a", "a"], categories=["a", "b"])})
    f = ForestRegressor(n_trees=3, na_action="impute", random_state=1)
    f.fit(x, np.arange(5.0))
    assert list(f.fill_) == [51.5, 1.0]   # rough: median, most frequent level
    prox = np.eye(5)
    prox[0, 1] = prox[1, 0] = 0.5
    prox[0, 2] = prox[2, 0] = 0.25
    seen = []

    def grow(p):
        seen.append(p["x"].copy())
        return {"proximity": prox.ravel(order="F")}

    holes = np.zeros((5, 2), bool)
    holes[0] = True
    start = np.array([[51.5, 1.0], [1.0, 2.0], [3.0, 1.0], [100.0, 1.0], [100.0, 1.0]])
    out = f._impute(grow, dict(f._settings(2, 5, "regression"), x=start), holes, steps=2)
    assert out[0, 0] == (0.5 * 1.0 + 0.25 * 3.0) / 0.75
    assert out[0, 1] == 2.0            # level "b" (0.5) outweighs "a" (0.25)
    np.testing.assert_array_equal(seen[1][0], out[0])   # the second step starts from the first
    np.testing.assert_array_equal(out[1:], start[1:])


def test_impute_is_reproducible_and_differs_from_the_rough_fill(reg):
    X, y = reg
    holes = with_holes(X)
    f = ForestRegressor(n_trees=30, random_state=2, na_action="impute").fit(holes, y)
    again = ForestRegressor(n_trees=30, random_state=2, na_action="impute").fit(holes, y)
    rough = ForestRegressor(n_trees=30, random_state=2, na_action="rough").fit(holes, y)
    assert same_forest(f, again)
    assert not same_forest(f, rough)
    np.testing.assert_array_equal(f.fill_, rough.fill_)
    e = ForestEmbedding(n_trees=30, random_state=2, na_action="impute").fit(holes)
    assert e.transform(holes[:4]).shape == (4, len(y))


def test_prediction_leaves_the_forest_untouched(iris):
    X, y = iris
    for f in (ForestClassifier(n_trees=15, random_state=1).fit(X, y),
              ForestRegressor(n_trees=15, random_state=1).fit(X, y.astype(float))):
        before = {k: v.copy() for k, v in f.forest_.items()}
        f.predict(X)
        f.apply(X)
        f.proximity(X[:20])
        for k, v in before.items():
            np.testing.assert_array_equal(f.forest_[k], v, err_msg=k)
        f.forest_["split_var"] = f.forest_["split_var"][:-1]
        with pytest.raises(ValueError, match="do not fit together"):
            f.predict(X)


def test_a_damaged_pickle_is_refused(iris):
    X, y = iris
    f = ForestClassifier(n_trees=5, random_state=1).fit(X, y)
    split = np.flatnonzero(f.forest_["node_state"] == 1)[0]
    f.forest_["child_pair"][2 * split] = 10**6  # a daughter beyond its tree
    with pytest.raises(ValueError, match="tree 1 is damaged"):
        pickle.loads(pickle.dumps(f))
    f.forest_["node_count"] = f.forest_["node_count"][:-1]
    with pytest.raises(ValueError, match="do not fit their node counts"):
        pickle.loads(pickle.dumps(f))
