"""The estimators: random forests with scikit-learn's estimator API.

Settings carry the R package's names and defaults, so that a forest grown
here with a given ``random_state`` and ``block_trees`` is the forest that
``grow_forest(..., seed =, block_trees =)`` grows in R and that
``thornbeck train --seed --block-trees`` grows on the command line.
"""

import functools
import math
import numbers
import os
import warnings

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin, TransformerMixin
from sklearn.exceptions import NotFittedError
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_array, check_is_fitted, column_or_1d

from . import _core
from ._data import NA_ACTIONS, SUBSET_LEVELS, Schema, is_frame, label_text, missing_message, rough_fill, table

INT_MAX = 2**31 - 1
UNSEEN_LEVELS = ("error", "right", "mode")

_COMMON_DOC = """
    Parameters
    ----------
    n_trees : int, default 500
        Trees in the forest.
    n_try : int or None
        Variables tried at each split; None: the square root of their number
        (classification, unsupervised) or a third of it (regression), at
        least 1.
    min_node_size : int or None
        Smallest node that is split further; None: 1 for classification and
        unsupervised forests, 5 for regression.
    max_nodes : int or None
        Node capacity of a tree; None: enough for any tree (2 x cases + 1,
        lowered where it cannot be reached). The stored trees keep only the
        nodes they use.
    sample_size : int or None
        Cases drawn for each tree; None: every case with replacement, 63.2 %
        without.
    replace : bool, default True
        Draw with replacement.
    importance : bool, default False
        Permutation importance (``permutation_importances_`` with standard
        errors), in addition to the gain importance that is always computed.
    condition_on : list of str, dict or None
        Conditional permutation importance: the variables (names, or ``x1``,
        ``x2``, ... for arrays) whose splits group the cases that a
        variable's values are permuted within; a dict maps a variable to
        the variables conditioning it alone. Needs ``importance=True``.
    cond_max_splits : int, default 10
        Largest number of conditioning splits per tree.
    train_proximity : bool or "oob", default False
        Compute the proximities of the training cases while growing
        (``proximity()``); "oob" counts only the trees for which both cases
        are out of bag.
    na_action : {"fail", "omit", "rough", "impute"}, default "fail"
        Missing predictor values (NaN): refuse them, leave out the rows that
        hold them, fill them with the column's median or most frequent level
        ("rough"), or start from that fill and improve it in five steps from
        the proximities of forests grown on the completed data ("impute").
        With "rough" and "impute" missing values of new data are filled
        with the rough values. Rows with a missing response are refused, or
        left out unless "fail".
    factor_splits : {"exact", "order", "tree"}, default "exact"
        How a node splits a categorical column: "exact" takes the best split
        of the levels its cases hold (every subset up to 32 levels; beyond,
        the cuts of the levels ordered by their in-node mean response,
        first-class share or first principal component of the class
        shares, which is the best subset for regression and two classes);
        "order" splits the levels in the order of their numbers, as an
        ordered column. "tree" orders the levels of a column of more than
        32 levels by their mean response, first-class share or component
        score over the tree's in-bag cases in place of the node's (not the
        exact in-node search); smaller columns as "exact". "order", "tree"
        and columns of more than 32 levels need the forest grown in blocks
        (single_stream=False).
    unseen_levels : {"error", "right", "mode"}, default "error"
        New data holding a level that no training case had: refuse it, send
        it to the right daughter of every split on its column, or to the
        daughter that held more in-bag cases when the tree grew ("mode",
        which needs blocks).
    block_trees : int or None
        Trees per block. A forest is grown in blocks, block b on the b-th
        L'Ecuyer-CMRG stream of ``random_state``; it depends on the data, the
        settings, ``random_state`` and ``block_trees`` only, never on
        ``n_jobs``. None: about 64 blocks of at most 10 trees, with or without
        proximities.
    single_stream : bool, default False
        Grow the forest in one run on the Mersenne-Twister stream seeded
        with ``random_state`` (what ``set.seed(random_state)`` and
        ``single_stream = TRUE`` do in R), on one thread.
    n_jobs : int or None
        Threads; None: 1, -1: every core.
    random_state : int, numpy RandomState/Generator or None
        The seed. None draws one from numpy's global generator; a generator
        gives one draw.
"""


# The arrays of forest_: the compact trees, and with factors every tree's
# level sets and each node's in-bag count.
FOREST_ARRAYS = ("node_count", "node_state", "split_var", "split_point", "split_gain", "left_child",
                 "right_child", "node_value", "node_sum_sq", "child_pair", "node_class", "level_set_words",
                 "level_sets", "node_in_bag", "leaf_cases")


def _seed_of(random_state):
    if random_state is None:
        return int(np.random.randint(1, INT_MAX))
    if isinstance(random_state, (bool, np.bool_)):
        raise ValueError("random_state must be an int seed, a numpy generator or None")
    if isinstance(random_state, numbers.Integral):
        seed = int(random_state)
        if abs(seed) > INT_MAX:
            raise ValueError(f"random_state must be a 32-bit integer (got {seed})")
        return seed
    if isinstance(random_state, np.random.RandomState):
        return int(random_state.randint(1, INT_MAX))
    if isinstance(random_state, np.random.Generator):
        return int(random_state.integers(1, INT_MAX))
    raise ValueError("random_state must be an int seed, a numpy generator or None "
                     f"(got {random_state!r})")


def _threads(n_jobs):
    cores = os.cpu_count() or 1
    if n_jobs is None:
        return 1
    if isinstance(n_jobs, (bool, np.bool_)) or not isinstance(n_jobs, numbers.Integral) or n_jobs == 0:
        raise ValueError(f"n_jobs must be a nonzero integer or None (got {n_jobs!r})")
    n = int(n_jobs)
    return max(1, min(1024, n if n > 0 else cores + 1 + n))


def _count(value, name, low=1, high=INT_MAX):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise ValueError(f"{name} must be an integer (got {value!r})")
    if not low <= int(value) <= high:
        raise ValueError(f"{name} must be between {low} and {high} (got {value})")
    return int(value)


def _flag(value, name):
    if not isinstance(value, (bool, np.bool_)):
        raise ValueError(f"{name} must be True or False (got {value!r})")
    return bool(value)


def _available_memory():
    """Bytes the system can still give, 0 where that cannot be read."""
    try:
        with open("/proc/meminfo") as info:
            for line in info:
                if line.startswith("MemAvailable:"):
                    return float(line.split()[1]) * 1024.0
    except OSError:
        pass
    return 0.0


def _check_sample_weight(sample_weight, n, unequal=True):
    """The case weights, checked: finite, none negative, not all 0. A case
    is drawn into a tree's sample with probability proportional to its
    weight. Returns None for no weights or weights all equal, which draw
    exactly as no weights do; `unequal` False refuses any others."""
    if sample_weight is None:
        return None
    w = check_array(sample_weight, ensure_2d=False, dtype=np.float64, input_name="sample_weight",
                    force_all_finite=False)
    if w.ndim != 1 or w.shape[0] != n:
        raise ValueError(f"sample_weight.shape == {w.shape}, expected ({n},)!")
    bad = ~np.isfinite(w)
    if bad.any():
        raise ValueError(f"sample_weight: the weight of sample {int(np.argmax(bad))} is not a finite number")
    if (w < 0).any():
        raise ValueError(f"sample_weight: the weight of sample {int(np.argmax(w < 0))} is negative")
    if not (w > 0).any():
        raise ValueError("sample_weight: every weight is 0, so no sample could be drawn")
    if np.all(w == w[0]):
        return None
    if not unequal:
        raise ValueError("sample_weight: case weights do not apply to an unsupervised forest (its "
                         "synthetic cases have none); give None, or the same positive weight for every case")
    return np.ascontiguousarray(w)


def _kept_weights(w, keep, p):
    """The weights of the rows kept, checked against how the forest is drawn."""
    if w is None:
        return None
    w = np.ascontiguousarray(w[keep])
    if not (w > 0).any():
        raise ValueError("sample_weight: every row left has weight 0, so no sample could be drawn")
    if np.all(w == w[0]):
        return None
    if p["single_stream"]:
        raise ValueError("sample_weight: unequal case weights need the forest grown in blocks "
                         "(single_stream=False)")
    positive = int((w > 0).sum())
    if not p["replace"] and positive < int(p["sample_size"][0]):
        raise ValueError(f"sample_weight: {positive} samples have a positive weight, fewer than the "
                         f"{int(p['sample_size'][0])} drawn without replacement")
    return w


def _unchanged_on_error(fit):
    """A fit that fails (bad input, an interrupt) leaves the estimator as it
    was: a fitted forest stays fitted, with its own schema and settings."""
    @functools.wraps(fit)
    def guarded(self, *args, **kwargs):
        before = dict(self.__dict__)
        try:
            return fit(self, *args, **kwargs)
        except BaseException:
            self.__dict__.clear()
            self.__dict__.update(before)
            raise
    return guarded


def _population_variance(y):
    # The running mean and sum of squares, as the trainer computes it.
    mean = ss = 0.0
    for i, d in enumerate(y.tolist()):
        ss += (i * (mean - d) * (mean - d)) / (i + 1.0)
        mean = (mean * i + d) / (i + 1.0)
    return ss / len(y)


class _Forest(BaseEstimator):
    _kind = None

    def _more_tags(self):
        return {
            "allow_nan": self.na_action != "fail",
            "_xfail_checks": {
                "check_sample_weights_invariance":
                    "a weight of 0 keeps a case out of every sample, but the samples are drawn "
                    "from all cases, so the forest is not the one grown without those cases",
            },
        }

    # ---- checking ---------------------------------------------------------

    def _prepare_x(self, X, reset):
        if reset:
            x, schema = table(X)
            self._check_names(X, reset=True)
            self.n_features_in_ = x.shape[1]
            return x, schema
        check_is_fitted(self, "forest_")
        self._check_names(X, reset=False)
        schema = self.schema_
        if is_frame(X) and X.shape[1] != self.n_features_in_:
            raise ValueError(f"X has {X.shape[1]} features, but {type(self).__name__} is expecting "
                             f"{self.n_features_in_} features as input.")
        x, _ = table(X, schema, unseen_ok=self.settings_.get("unseen_levels", "error") != "error")
        if x.shape[1] != self.n_features_in_:
            raise ValueError(f"X has {x.shape[1]} features, but {type(self).__name__} is expecting "
                             f"{self.n_features_in_} features as input.")
        if np.isnan(x).any():
            if self.fill_ is None:
                raise ValueError(missing_message(x, schema))
            x = np.where(np.isnan(x), self.fill_[None, :], x)
        return np.ascontiguousarray(x), schema

    def _check_names(self, X, reset):
        # scikit-learn's own checks of feature names (warnings and errors
        # worded as its estimators word them).
        checker = getattr(super(), "_check_feature_names", None)
        if checker is not None:
            checker(X, reset=reset)
        else:  # newer scikit-learn
            from sklearn.utils.validation import _check_feature_names
            _check_feature_names(self, X, reset=reset)

    def _settings(self, n_var, n_real, kind, class_weight=None, class_count=None):
        """Every setting checked, and those left open decided by the library
        as for every host; returns the dict the extension reads."""
        p = {}
        classes = kind != "regression"
        n_case = 2 * n_real if kind == "unsupervised" else n_real  # the pool the samples come from
        # The library counts array entries in 32-bit ints.
        if n_case * n_var > INT_MAX:
            raise ValueError(f"the data are too large for the library ({n_case} cases x {n_var} "
                             f"variables is more than {INT_MAX} values)")
        p["n_trees"] = _count(self.n_trees, "n_trees")
        p["replace"] = _flag(self.replace, "replace")
        p["importance"] = _flag(self.importance, "importance")
        prox = self.train_proximity
        if isinstance(prox, (bool, np.bool_)):
            p["proximity"], p["oob_proximity"] = bool(prox), False
        elif isinstance(prox, str) and prox == "oob":
            p["proximity"], p["oob_proximity"] = True, True
        else:
            raise ValueError(f"train_proximity must be True, False or 'oob' (got {prox!r})")
        if p["proximity"] and n_real * n_real > INT_MAX:
            raise ValueError(f"the proximity matrix of {n_real} cases is too large")
        p["single_stream"] = _flag(self.single_stream, "single_stream")
        if p["single_stream"] and self.block_trees is not None:
            raise ValueError("block_trees does not apply with single_stream=True")
        p["factor_splits"] = self._factor_splits(p["single_stream"])
        choose = _core.CHOOSE
        request = {
            "kind": kind, "n_var": n_var, "n_real_case": n_real, "n_trees": p["n_trees"],
            "replace": p["replace"], "proximity": p["proximity"], "oob_proximity": p["oob_proximity"],
            "single_stream": p["single_stream"],
            "n_try": choose if self.n_try is None else _count(self.n_try, "n_try", 1, n_var),
            "min_node_size": choose if self.min_node_size is None
            else _count(self.min_node_size, "min_node_size"),
            "block_trees": choose if self.block_trees is None
            else _count(self.block_trees, "block_trees", 1, 1000000),
            "threads": _threads(self.n_jobs),
            "sample_size": choose if self.sample_size is None
            else _count(self.sample_size, "sample_size", 1, INT_MAX if p["replace"] else n_case),
            "class_weight": class_weight, "class_count": class_count,
            "memory_available": _available_memory() if p["proximity"] else 0.0,
        }
        d = _core.decide_settings(request)
        p["n_try"], p["min_node_size"], p["block_trees"] = d["n_try"], d["min_node_size"], d["block_trees"]
        p["threads"] = d["threads"]
        if not 1 <= d["sample_size"] <= (INT_MAX if p["replace"] else n_case):
            raise ValueError(f"sample_size must be between 1 and {n_case} (got {d['sample_size']})")
        p["sample_size"] = np.array([d["sample_size"]], dtype=np.int32)
        # The library's capacity holds every tree the sample allows; a larger
        # one would change nothing but the memory taken, so it is lowered.
        enough = d["max_nodes"]
        if self.max_nodes is None:
            p["max_nodes"] = enough
        else:
            m = _count(self.max_nodes, "max_nodes")
            if classes and (m < 3 or m % 2 == 0):
                raise ValueError(f"max_nodes must be odd and at least 3 for a classification forest (got {m})")
            p["max_nodes"] = min(m, enough)
        if p["max_nodes"] * p["n_trees"] * (2 if classes else 1) > INT_MAX:
            raise ValueError(f"the forest is too large (node capacity {p['max_nodes']} x "
                             f"{p['n_trees']} trees); lower n_trees or max_nodes")
        if d["light_class"] < 0:
            raise ValueError("class_weight: the weights are too large (their sum overflows); scale them down")
        if d["light_class"] > 0:
            raise ValueError(f"class_weight is too uneven: a case of class "
                             f"{self.classes_[d['light_class'] - 1]!r} would weigh less than "
                             f"{d['min_case_weight']:g} of an average case")
        if not d["proximity_fits"]:
            raise ValueError(f"the proximities would need about {d['proximity_need'] / 2**30:.3g} GB, "
                             f"more than the memory available")
        p["seed"] = _seed_of(self.random_state)
        p["cond_max_splits"] = 0
        p["cond_var_mask"] = None
        p["conditioning"] = []
        if self.condition_on is not None:
            if not p["importance"]:
                raise ValueError("condition_on needs importance=True")
            cond = self.condition_on
            if isinstance(cond, str):
                cond = [cond]
            # A list conditions every variable on the same ones; a dict maps a
            # permuted variable to the variables conditioning it.
            pairs = [(c, None) for c in cond] if not isinstance(cond, dict) else \
                [(c, v) for v, cs in cond.items() for c in ([cs] if isinstance(cs, str) else cs)]
            mask = np.zeros((n_var, n_var), dtype=np.int32)  # column v: variables conditioning v

            def index(name):
                if name not in self.schema_.names:
                    raise ValueError(f"condition_on: {name!r} is not a predictor (they are "
                                     f"{', '.join(self.schema_.names[:6])}{', ...' if n_var > 6 else ''})")
                return self.schema_.names.index(name)

            names = []
            for c, v in pairs:
                if v is None:
                    mask[index(c), :] = 1
                else:
                    mask[index(c), index(v)] = 1
                if c not in names:
                    names.append(c)
            p["cond_var_mask"] = mask.ravel(order="F")
            p["cond_max_splits"] = _count(self.cond_max_splits, "cond_max_splits", 1, 30)
            p["conditioning"] = names
        p["perm_repeats"] = 1
        p["bias_correction"] = False
        return p

    def _factor_splits(self, single_stream):
        """The factor settings checked against the columns; returns the
        library's code of factor_splits."""
        splits, unseen = self.factor_splits, self.unseen_levels
        if not isinstance(splits, str) or splits not in _core.FACTOR_SPLITS:
            raise ValueError(f"factor_splits must be 'exact', 'order' or 'tree' (got {splits!r})")
        if not isinstance(unseen, str) or unseen not in UNSEEN_LEVELS:
            raise ValueError(f"unseen_levels must be 'error', 'right' or 'mode' (got {unseen!r})")
        if single_stream:
            # The single-stream trainers split by 32-bit subset codes and
            # keep no in-bag counts per node.
            counts = self.schema_.level_count
            wide = [n for n, c in zip(self.schema_.names, counts) if c > SUBSET_LEVELS]
            if wide:
                raise ValueError(f"column {wide[0]!r} has {int(counts[self.schema_.names.index(wide[0])])} "
                                 f"levels; single_stream=True splits at most {SUBSET_LEVELS} (grow the "
                                 f"forest in blocks: single_stream=False)")
            if splits != "exact":
                raise ValueError(f"factor_splits={splits!r} needs the forest grown in blocks (single_stream=False)")
            if unseen == "mode" and (counts > 1).any():
                raise ValueError("unseen_levels='mode' needs the in-bag counts per node that a forest grown "
                                 "in blocks keeps: use single_stream=False, or unseen_levels='right'")
        return _core.FACTOR_SPLITS[splits]

    def _fit_x(self, X, y_missing=None):
        """The training matrix after na_action, and the rows kept."""
        if self.na_action not in NA_ACTIONS:
            raise ValueError(f"na_action must be one of {', '.join(NA_ACTIONS)} (got {self.na_action!r})")
        x, schema = self._prepare_x(X, reset=True)
        self.schema_ = schema
        keep = np.ones(x.shape[0], dtype=bool) if y_missing is None else ~y_missing
        holes = np.isnan(x)
        self.fill_ = None
        if holes.any():
            if self.na_action == "fail":
                raise ValueError(missing_message(x, schema))
            if self.na_action == "omit":
                keep &= ~holes.any(axis=1)
        if not keep.any():
            raise ValueError(f"every row has a missing value: na_action={self.na_action!r} leaves "
                             f"no row to grow a forest on")
        x = x[keep]
        schema.note_present(x)
        self._holes = None
        if self.na_action in ("rough", "impute"):
            self.fill_ = rough_fill(x, schema)
            holes = np.isnan(x)
            x = np.where(holes, self.fill_[None, :], x)
            if self.na_action == "impute" and holes.any():
                self._holes = holes
        self.omitted_ = np.flatnonzero(~keep)
        return np.ascontiguousarray(x), keep

    def _grow(self, grow, p):
        """Grows the forest of settings p, after imputing the training
        values that were missing when na_action is "impute"."""
        if self._holes is not None:
            p["x"] = self._impute(grow, p, self._holes)
        self._holes = None
        return grow(p)

    def _impute(self, grow, p, holes, steps=5):
        # From the rough fill, each step grows a forest with proximities on
        # the completed data and replaces every value that was missing by the
        # proximity-weighted mean of the column's observed values, or by the
        # level of largest summed proximity among the cases observed at each
        # level (the first on a tie). A case that shares no terminal node
        # with an observed case keeps its value. The steps' seeds are drawn
        # from random_state's seed.
        x = p["x"].copy()
        seeds = np.random.RandomState(p["seed"] & 0x7FFFFFFF).randint(1, INT_MAX, size=steps)
        step = dict(p, importance=False, proximity=True, oob_proximity=False, cond_max_splits=0,
                    cond_var_mask=None)
        if self.block_trees is None:
            step["block_trees"] = p["n_trees"]  # one block, as imputation has always grown
        n = x.shape[0]
        for seed in seeds:
            step.update(x=x, seed=int(seed))
            prox = grow(step)["proximity"].reshape(n, n, order="F")
            for j in np.flatnonzero(holes.any(axis=0)):
                missing = holes[:, j]
                w = prox[np.ix_(missing, ~missing)]
                total = w.sum(axis=1)
                found = total > 0
                rows = np.flatnonzero(missing)[found]
                observed = x[~missing, j]
                if self.schema_.categorical[j]:
                    if observed.size == 0:
                        continue
                    # Summed proximity per observed level: the columns of w
                    # grouped by level, levels ascending, so that argmax
                    # takes the first level on a tie. Levels nobody holds
                    # sum to nothing and cannot win where the total is
                    # positive, so only the observed ones are summed: no
                    # rows x levels matrix for a factor of many levels.
                    order = np.argsort(observed, kind="stable")
                    codes = observed[order]
                    starts = np.flatnonzero(np.r_[True, codes[1:] != codes[:-1]])
                    sums = np.add.reduceat(w[:, order], starts, axis=1)
                    best = codes[starts][np.argmax(sums, axis=1)]
                    x[rows, j] = best[found]
                else:
                    x[rows, j] = (w @ observed)[found] / total[found]
        return np.ascontiguousarray(x)

    def _store(self, p, out, n_case):
        self.forest_ = {k: out[k] for k in FOREST_ARRAYS if k in out}
        self.n_trees_ = p["n_trees"]
        self.seed_ = p["seed"]
        self.settings_ = {k: p[k] for k in ("n_trees", "n_try", "min_node_size", "max_nodes",
                                            "replace", "importance", "proximity", "oob_proximity",
                                            "single_stream", "block_trees", "cond_max_splits",
                                            "conditioning", "perm_repeats", "bias_correction")}
        self.settings_["sample_size"] = p["sample_size"]
        self.settings_["factor_splits"] = self.factor_splits
        self.settings_["unseen_levels"] = self.unseen_levels
        self.settings_["seed"] = p["seed"]
        self.settings_["n_case"] = n_case
        self.proximity_ = None
        if "proximity" in out:
            self.proximity_ = out["proximity"].reshape(n_case, n_case, order="F")

    # ---- prediction -------------------------------------------------------

    def _predict_raw(self, X, nodes=False, proximity=False):
        x, schema = self._prepare_x(X, reset=False)
        unseen = self.settings_.get("unseen_levels", "error")
        n = x.shape[0]
        for count, what in ((n * x.shape[1], "the data"), (n * len(getattr(self, "cutoff_", [1])), "the votes"),
                            (n * self.n_trees_ if nodes else 0, "the terminal nodes (rows x trees)"),
                            (n * n if proximity else 0, "the proximities (rows squared)")):
            if count > INT_MAX:
                raise ValueError(f"{what} of {n} rows would be too large for the library; "
                                 f"predict fewer rows at a time")
        request = {"regression": self._kind == "regression", "level_count": schema.level_count,
                   "proximity": proximity, "nodes": nodes, "threads": _threads(self.n_jobs),
                   "seed": self.seed_, "unseen": _core.UNSEEN_LEVELS["mode" if unseen == "mode" else "right"]}
        if self._kind != "regression":
            request["cutoff"] = self.cutoff_
        elif self.bias_coef_ is not None:
            request.update(bias_corr=True, bias_coef=self.bias_coef_)
        out = _core.predict(self.forest_, x, request)
        if nodes:
            out["nodes"] = out["nodes"].reshape(n, self.n_trees_, order="F")
        if proximity:
            out["proximity"] = out["proximity"].reshape(n, n, order="F")
        return out

    # Settings added since the first release, with the values that fits
    # pickled before them were grown with.
    _later_params = {"factor_splits": "exact", "unseen_levels": "error"}

    def __setstate__(self, state):
        # A forest from outside (a pickle) is checked as a model file's is,
        # so that prediction never routes a case through a damaged tree.
        for key, value in self._later_params.items():
            state.setdefault(key, value)
        super().__setstate__(state)
        if "forest_" in state:
            self._check_trees()

    def _check_trees(self):
        regression = self._kind == "regression"
        bias = getattr(self, "bias_coef_", None)
        response = getattr(self, "training_response_", None)
        fault = _core.check_trees(self.forest_, {
            "regression": regression, "level_count": self.schema_.level_count,
            "n_class": 0 if regression else len(self.cutoff_), "bias_corr": bias is not None,
            "bias_coef": bias, "n_train": 0 if response is None else len(response)})
        if fault[0] == -1:
            raise ValueError("the forest's arrays do not fit their node counts")
        if fault[0] == -2:
            raise ValueError("the forest's leaf cases do not fit its trees or its training responses")
        if fault[0] != 0:
            raise ValueError(f"the forest's tree {fault[1]} is damaged (fault {fault[0]} at node {fault[2]})")

    def apply(self, X):
        """The terminal node of every case in every tree (cases x trees;
        node numbers count from 1 within each tree). The trees are kept
        compactly in ``forest_``: tree t's nodes follow those of the trees
        before it, ``forest_["node_count"]`` giving each tree's count."""
        return self._predict_raw(X, nodes=True)["nodes"]

    def proximity(self, X=None):
        """Proximities: of the training cases when X is None (the forest must
        have been fitted with train_proximity), otherwise among the rows of X (the
        fraction of trees in which two rows share a terminal node)."""
        check_is_fitted(self, "forest_")
        if X is None:
            if self.proximity_ is None:
                raise ValueError("the training proximities were not computed: fit with train_proximity=True, "
                                 "or pass X")
            return self.proximity_
        return self._predict_raw(X, proximity=True)["proximity"]

    # ---- importance -------------------------------------------------------

    def _store_importance(self, imp, sd, columns, perm_column):
        n_var = self.n_features_in_
        imp = imp.reshape(n_var, columns, order="F")
        self.gain_importances_ = imp[:, -1].copy()
        total = self.gain_importances_.sum()
        self.feature_importances_ = self.gain_importances_ / total if total > 0 else \
            np.zeros(n_var)
        self.importance_matrix_ = imp
        if self.importance:
            self.permutation_importances_ = imp[:, perm_column].copy()
            sd = sd.reshape(n_var, -1, order="F")
            self.permutation_importances_sd_ = sd[:, perm_column].copy()
            self.importance_sd_matrix_ = sd

    # ---- the command line's model file ------------------------------------

    def save(self, path):
        """Writes the forest as the command line's model file (read by
        ``thornbeck predict``, ``thornbeck show`` and ``load``). The file
        appears whole or not at all."""
        check_is_fitted(self, "forest_")
        path = os.fspath(path)
        if path in ("", "-"):
            raise ValueError(f"save needs a file name (got {path!r})")
        _core.save_model(self._model_dict(), path)

    def _model_dict(self):
        s = self.schema_
        settings = dict(self.settings_)
        growth = settings.get("growth", "single" if settings["single_stream"] else "blocks")
        settings.update(growth=growth,
                        block_trees=settings["block_trees"] if growth == "blocks" else 0,
                        block_count=(settings["n_trees"] - 1) // settings["block_trees"] + 1
                        if growth == "blocks" else settings.get("block_count", 0),
                        class_weight=getattr(self, "class_weight_", None),
                        strata="")
        return {
            "kind": self._kind,
            "target": getattr(self, "target_name_", "y") if self._kind != "unsupervised" else "",
            "class_labels": [str(c) for c in self.classes_] if self._kind != "regression" else [],
            "columns": s.names,
            "categorical": s.categorical,
            "levels": [[label_text(v) for v in l] for l in s.levels],
            "settings": settings,
            "forest": self.forest_,
            "cutoff": getattr(self, "cutoff_", None),
            "has_bias_coef": False,
            "bias_coef": np.zeros(2),
            "oob_error": self.oob_error_.ravel(),
            "confusion": getattr(self, "confusion_", None),
            "response_variance": getattr(self, "response_variance_", 0.0),
            "importance_columns": self.importance_matrix_.shape[1],
            "importance": self.importance_matrix_.ravel(order="F"),
            "importance_sd": getattr(self, "importance_sd_matrix_", np.zeros(0)).ravel(order="F")
            if self.importance else None,
        }


class ForestRegressor(RegressorMixin, _Forest):
    __doc__ = "A regression forest.\n" + _COMMON_DOC + """
    perm_repeats : int, default 1
        Permutations per variable and tree for the permutation importance.
    bias_correction : bool, default False
        Correct predictions by the line fitted to the out-of-bag predictions.
    keep_leaf_cases : bool, default False
        Keep every tree's training cases per leaf (``forest_["leaf_cases"]``)
        and the training responses (``training_response_``), for
        ``predict_quantiles`` (a quantile regression forest). Needs the
        forest grown in blocks.

    Attributes
    ----------
    feature_importances_ : gain importance (total decrease of the residual
        sum of squares), normalised to sum to 1; ``gain_importances_`` holds
        the totals.
    permutation_importances_, permutation_importances_sd_ : mean increase of
        the out-of-bag mean squared error when a variable is permuted, and its
        standard error (with ``importance=True``).
    oob_prediction_ : out-of-bag prediction per training case (NaN for a
        case that was in every tree's sample).
    oob_score_ : R^2 of the out-of-bag predictions (1 - MSE / var(y)).
    oob_error_ : out-of-bag MSE after each tree.
"""
    _kind = "regression"

    def __init__(self, n_trees=500, n_try=None, min_node_size=None, max_nodes=None, sample_size=None,
                 replace=True, importance=False, perm_repeats=1, condition_on=None, cond_max_splits=10,
                 train_proximity=False, bias_correction=False, keep_leaf_cases=False, na_action="fail",
                 factor_splits="exact", unseen_levels="error", block_trees=None, single_stream=False,
                 n_jobs=None, random_state=None):
        self.n_trees = n_trees
        self.n_try = n_try
        self.min_node_size = min_node_size
        self.max_nodes = max_nodes
        self.sample_size = sample_size
        self.replace = replace
        self.importance = importance
        self.perm_repeats = perm_repeats
        self.condition_on = condition_on
        self.cond_max_splits = cond_max_splits
        self.train_proximity = train_proximity
        self.bias_correction = bias_correction
        self.keep_leaf_cases = keep_leaf_cases
        self.na_action = na_action
        self.factor_splits = factor_splits
        self.unseen_levels = unseen_levels
        self.block_trees = block_trees
        self.single_stream = single_stream
        self.n_jobs = n_jobs
        self.random_state = random_state

    @_unchanged_on_error
    def fit(self, X, y, sample_weight=None):
        if y is None:
            raise ValueError(f"{type(self).__name__} requires y to be passed, but the target y is None.")
        y_name = getattr(y, "name", None)
        y = column_or_1d(check_array(y, ensure_2d=False, dtype=np.float64, force_all_finite=False,
                                     input_name="y"), warn=True)
        if np.isinf(y).any():
            raise ValueError("Input y contains infinity or a value too large for dtype('float64').")
        y_missing = np.isnan(y)
        if y_missing.any() and self.na_action == "fail":
            raise ValueError(f"Input y contains NaN ({int(y_missing.sum())} of {len(y)}): choose "
                             f"na_action='omit', or leave those rows out")
        n_rows = check_array(X, dtype=None, force_all_finite=False, ensure_min_features=0).shape[0] \
            if not is_frame(X) else X.shape[0]
        if n_rows != len(y):
            raise ValueError(f"X has {n_rows} rows but y has {len(y)} values")
        w = _check_sample_weight(sample_weight, len(y))
        x, keep = self._fit_x(X, y_missing)
        y = np.ascontiguousarray(y[keep])
        if len(y) < 2:
            raise ValueError(f"a regression forest needs at least 2 samples (got {len(y)} sample)")
        p = self._settings(x.shape[1], len(y), "regression")
        p["case_weight"] = _kept_weights(w, keep, p)
        p["perm_repeats"] = _count(self.perm_repeats, "perm_repeats", 1, 1000000)
        p["bias_correction"] = _flag(self.bias_correction, "bias_correction")
        if p["bias_correction"] and np.all(y == y[0]):
            raise ValueError("bias_correction needs a response that varies: every value of y is the same")
        p["keep_leaf_cases"] = _flag(self.keep_leaf_cases, "keep_leaf_cases")
        if p["keep_leaf_cases"]:
            if p["single_stream"]:
                raise ValueError("keep_leaf_cases needs the forest grown in blocks (single_stream=False)")
        self.target_name_ = str(y_name) if isinstance(y_name, str) and y_name else "y"
        p.update(x=x, y=y, level_count=self.schema_.level_count)
        out = self._grow(_core.grow_regression, p)
        n = len(y)
        self._store(p, out, n)
        self.training_response_ = y.copy() if "leaf_cases" in out else None
        self.bias_coef_ = out["bias_coef"] if p["bias_correction"] else None
        self.oob_error_ = out["oob_error"]
        self.oob_count_ = out["oob_count"]
        pred = out["oob_prediction"].copy()
        pred[self.oob_count_ == 0] = np.nan
        self.oob_prediction_ = pred
        self.response_variance_ = _population_variance(y)
        self.oob_score_ = 1.0 - self.oob_error_[-1] / self.response_variance_ \
            if self.response_variance_ > 0 else float("nan")
        self._store_importance(out["importance"], out["importance_sd"], 2 if self.importance else 1, 0)
        return self

    def predict(self, X):
        return self._predict_raw(X)["prediction"]

    _later_params = dict(_Forest._later_params, keep_leaf_cases=False)

    def predict_quantiles(self, X, q):
        """The quantiles at probabilities q (in [0, 1], increasing, each
        once) of the distribution of training responses that the forest
        weighs at each row of X: rows x len(q), or one value per row when q
        is a number. The forest must be fitted with keep_leaf_cases=True. A
        training response weighs, at a row, the sum over the trees of its
        draws into the row's leaf divided by the leaf's draws, over the
        trees; the quantile at p is the smallest response y whose weights
        up to y reach p."""
        check_is_fitted(self, "forest_")
        if getattr(self, "training_response_", None) is None or "leaf_cases" not in self.forest_:
            raise ValueError("predict_quantiles needs a forest fitted with keep_leaf_cases=True")
        one = np.ndim(q) == 0
        try:
            probs = np.atleast_1d(np.asarray(q, dtype=np.float64)).ravel()
        except (TypeError, ValueError):
            raise ValueError(f"q must be probabilities in [0, 1] (got {q!r})") from None
        if probs.size == 0 or not np.all((probs >= 0) & (probs <= 1)):
            raise ValueError(f"q must be probabilities in [0, 1] (got {q!r})")
        if np.any(np.diff(probs) <= 0):
            raise ValueError(f"q must be increasing, each probability once (got {q!r})")
        x, schema = self._prepare_x(X, reset=False)
        unseen = self.settings_.get("unseen_levels", "error")
        if x.shape[0] * probs.size > INT_MAX:
            raise ValueError(f"the quantiles of {x.shape[0]} rows would be too large for the library; "
                             f"predict fewer rows at a time")
        out = _core.predict_quantiles(self.forest_, x, {
            "level_count": schema.level_count, "training_response": self.training_response_,
            "probabilities": probs, "threads": _threads(self.n_jobs),
            "unseen": _core.UNSEEN_LEVELS["mode" if unseen == "mode" else "right"]})
        out = out.reshape(x.shape[0], probs.size, order="F")
        return out[:, 0] if one else out

    def _model_dict(self):
        d = super()._model_dict()
        if self.bias_coef_ is not None:
            d["has_bias_coef"] = True
            d["bias_coef"] = self.bias_coef_
        d["training_response"] = getattr(self, "training_response_", None)
        return d


class _ClassForest(_Forest):
    def _store_votes(self, out, n_case, n_class):
        votes = out["oob_votes"].reshape(n_case, n_class).astype(np.float64)
        total = votes.sum(axis=1, keepdims=True)
        with np.errstate(invalid="ignore", divide="ignore"):
            self.oob_votes_ = out["oob_votes"].reshape(n_case, n_class)
            return np.where(total > 0, votes / np.where(total > 0, total, 1), np.nan)

    def _proba(self, votes):
        n_class = len(self.cutoff_)
        votes = votes.reshape(-1, n_class)
        return votes / self.n_trees_

    def _decide(self, votes):
        # The class of largest score (votes / trees) / cutoff, the divisions
        # in the library's order so that every decision without a tie is
        # the library's; a tie goes to the first such class.
        score = (votes.reshape(-1, len(self.cutoff_)) / float(self.n_trees_)) / self.cutoff_[None, :]
        return np.argmax(score, axis=1)


class ForestClassifier(ClassifierMixin, _ClassForest):
    __doc__ = "A classification forest.\n" + _COMMON_DOC + """
    class_weight : dict, list or None
        Prior weights of the classes (positive numbers, by class label or in
        the order of ``classes_``).
    cutoff : dict, list or None
        A case goes to the class with the largest share of votes divided by
        its cutoff; None: 1 / number of classes for each.

    Attributes
    ----------
    classes_ : the class labels, sorted.
    feature_importances_ : gain importance (total decrease of the Gini
        index), normalised to sum to 1; ``gain_importances_`` holds the totals.
    permutation_importances_, permutation_importances_sd_ : mean decrease of
        the out-of-bag accuracy when a variable is permuted, and its standard
        error (with ``importance=True``); ``class_permutation_importances_``
        per class.
    oob_decision_function_ : out-of-bag vote shares per training case (NaN
        for a case that was never out of bag).
    oob_score_ : out-of-bag accuracy.
    oob_error_ : out-of-bag error rate after each tree, overall and per class
        (trees x (1 + classes)).
    confusion_ : out-of-bag confusion counts (true class by row).

    predict breaks a tie between classes towards the first class, so that a
    row's class never depends on the other rows; the R package and the
    command line draw it at random.
"""
    _kind = "classification"

    def __init__(self, n_trees=500, n_try=None, min_node_size=None, max_nodes=None, sample_size=None,
                 replace=True, class_weight=None, cutoff=None, importance=False, condition_on=None,
                 cond_max_splits=10, train_proximity=False, na_action="fail", factor_splits="exact",
                 unseen_levels="error", block_trees=None, single_stream=False, n_jobs=None,
                 random_state=None):
        self.n_trees = n_trees
        self.n_try = n_try
        self.min_node_size = min_node_size
        self.max_nodes = max_nodes
        self.sample_size = sample_size
        self.replace = replace
        self.class_weight = class_weight
        self.cutoff = cutoff
        self.importance = importance
        self.condition_on = condition_on
        self.cond_max_splits = cond_max_splits
        self.train_proximity = train_proximity
        self.na_action = na_action
        self.factor_splits = factor_splits
        self.unseen_levels = unseen_levels
        self.block_trees = block_trees
        self.single_stream = single_stream
        self.n_jobs = n_jobs
        self.random_state = random_state

    def _per_class(self, value, name):
        k = len(self.classes_)
        if isinstance(value, dict):
            labels = {str(c): i for i, c in enumerate(self.classes_)}
            out = np.full(k, np.nan)
            for key, v in value.items():
                i = labels.get(str(key))
                if i is None:
                    raise ValueError(f"{name}: {key!r} is not a class")
                out[i] = v
            if np.isnan(out).any():
                raise ValueError(f"{name}: no value for class {self.classes_[np.argmax(np.isnan(out))]!r}")
        else:
            out = np.asarray(value, dtype=np.float64).ravel()
            if out.shape[0] != k:
                raise ValueError(f"{name} needs {k} values, one per class (got {out.shape[0]})")
        if not (np.all(np.isfinite(out)) and np.all(out > 0)):
            raise ValueError(f"every entry of {name} must be a positive number")
        return out

    @_unchanged_on_error
    def fit(self, X, y, sample_weight=None):
        if y is None:
            raise ValueError(f"{type(self).__name__} requires y to be passed, but the target y is None.")
        y_name = getattr(y, "name", None)
        y = column_or_1d(check_array(y, ensure_2d=False, dtype=None, force_all_finite=False,
                                     input_name="y"), warn=True)
        y_missing = np.array([v is None or (isinstance(v, float) and math.isnan(v)) for v in y]) \
            if y.dtype == object else (np.isnan(y) if y.dtype.kind == "f" else np.zeros(len(y), bool))
        if y_missing.any() and self.na_action == "fail":
            raise ValueError(f"Input y contains NaN ({int(y_missing.sum())} of {len(y)}): choose "
                             f"na_action='omit', or leave those rows out")
        check_classification_targets(y[~y_missing])
        n_rows = X.shape[0] if is_frame(X) else check_array(X, dtype=None, force_all_finite=False,
                                                               ensure_min_features=0).shape[0]
        if n_rows != len(y):
            raise ValueError(f"X has {n_rows} rows but y has {len(y)} values")
        w = _check_sample_weight(sample_weight, len(y))
        x, keep = self._fit_x(X, y_missing)
        y = y[keep]
        self.classes_, code = np.unique(y, return_inverse=True)
        if len(self.classes_) < 2:
            raise ValueError(f"a classification forest needs at least 2 classes; y holds "
                             f"{len(self.classes_)} class")
        if len(self.classes_) > 65536:
            raise ValueError(f"y holds {len(self.classes_)} classes, too many for a classification forest")
        n = len(y)
        n_class = len(self.classes_)
        weights = None if self.class_weight is None else self._per_class(self.class_weight, "class_weight")
        p = self._settings(x.shape[1], n, "classification", weights,
                           None if weights is None else np.bincount(code, minlength=n_class).astype(np.int32))
        p["class_weight"] = weights
        p["case_weight"] = _kept_weights(w, keep, p)
        self.cutoff_ = np.full(n_class, 1.0 / n_class) if self.cutoff is None \
            else self._per_class(self.cutoff, "cutoff")
        self.target_name_ = str(y_name) if isinstance(y_name, str) and y_name else "y"
        p.update(x=x, class_label=(code + 1).astype(np.int32), n_class=n_class,
                 level_count=self.schema_.level_count, cutoff=self.cutoff_, unsupervised=False)
        out = self._grow(_core.grow_classification, p)
        self._store(p, out, n)
        self.class_weight_ = out["class_weight"]
        self.oob_error_ = out["oob_error"].reshape(p["n_trees"], n_class + 1)
        self.oob_decision_function_ = self._store_votes(out, n, n_class)
        oob_class = out["oob_class"]
        seen = oob_class > 0
        self.confusion_ = np.zeros((n_class, n_class), dtype=np.int32)
        np.add.at(self.confusion_, (code[seen], oob_class[seen] - 1), 1)
        self.oob_score_ = float(1.0 - self.oob_error_[-1, 0])
        self._store_importance(out["importance"], out.get("importance_sd"),
                               n_class + 2 if self.importance else 1, n_class)
        if self.importance:
            self.class_permutation_importances_ = self.importance_matrix_[:, :n_class].copy()
        return self

    def _more_tags(self):
        tags = _Forest._more_tags(self)
        tags["_xfail_checks"].update({
            "check_class_weight_classifiers":
                "class weights 10^7 apart are refused (a case would weigh less than 1e-05 of an "
                "average case, which leaves nodes without a class), as in the R package and "
                "on the command line",
        })
        return tags

    def predict_proba(self, X):
        return self._proba(self._predict_raw(X)["votes"])

    def predict(self, X):
        votes = self._predict_raw(X)["votes"]
        return self.classes_[self._decide(votes)]


class ForestEmbedding(TransformerMixin, _ClassForest):
    __doc__ = "An unsupervised forest: proximities of cases.\n" + _COMMON_DOC.replace(
        "train_proximity : bool or \"oob\", default False",
        "train_proximity : bool or \"oob\", default True") + """
    The forest tells the data from a synthetic copy whose columns are drawn
    independently; cases that the trees keep together are close.
    ``transform(X)`` gives every row's proximity to each training case
    (rows x training cases), ``proximity()`` the training cases' own
    matrix, ``apply(X)`` the terminal nodes.

    Attributes
    ----------
    feature_importances_, permutation_importances_ : as for the classifier,
        for telling the data from the synthetic copy.
    oob_decision_function_ : out-of-bag vote shares (data, synthetic) of the
        training cases and then their synthetic twins.
    oob_score_ : out-of-bag accuracy of telling them apart.
"""
    _kind = "unsupervised"

    def __init__(self, n_trees=500, n_try=None, min_node_size=None, max_nodes=None, sample_size=None,
                 replace=True, importance=False, condition_on=None, cond_max_splits=10, train_proximity=True,
                 na_action="fail", factor_splits="exact", unseen_levels="error", block_trees=None,
                 single_stream=False, n_jobs=None, random_state=None):
        self.n_trees = n_trees
        self.n_try = n_try
        self.min_node_size = min_node_size
        self.max_nodes = max_nodes
        self.sample_size = sample_size
        self.replace = replace
        self.importance = importance
        self.condition_on = condition_on
        self.cond_max_splits = cond_max_splits
        self.train_proximity = train_proximity
        self.na_action = na_action
        self.factor_splits = factor_splits
        self.unseen_levels = unseen_levels
        self.block_trees = block_trees
        self.single_stream = single_stream
        self.n_jobs = n_jobs
        self.random_state = random_state

    def _more_tags(self):
        tags = _Forest._more_tags(self)
        tags["requires_y"] = False
        tags["preserves_dtype"] = [np.float64]
        tags["_xfail_checks"] = dict(tags["_xfail_checks"], check_sample_weights_not_overwritten=(
            "an unsupervised forest refuses unequal case weights: its synthetic cases have none"))
        return tags

    @_unchanged_on_error
    def fit(self, X, y=None, sample_weight=None):
        x, _ = self._fit_x(X)
        n = x.shape[0]
        _check_sample_weight(sample_weight, n, unequal=False)
        if n < 2:
            raise ValueError(f"an unsupervised forest needs at least 2 samples (got {n} sample)")
        p = self._settings(x.shape[1], n, "unsupervised")
        self.classes_ = np.array(["data", "synthetic"])
        self.cutoff_ = np.array([0.5, 0.5])
        p.update(x=x, level_count=self.schema_.level_count, cutoff=self.cutoff_, unsupervised=True,
                 class_weight=None)
        out = self._grow(_core.grow_classification, p)
        self._store(p, out, n)
        self.settings_["n_case"] = n
        self.class_weight_ = out["class_weight"]
        self.oob_error_ = out["oob_error"].reshape(p["n_trees"], 3)
        self.oob_decision_function_ = self._store_votes(out, 2 * n, 2)
        truth = np.repeat([0, 1], n)
        oob_class = out["oob_class"]
        seen = oob_class > 0
        self.confusion_ = np.zeros((2, 2), dtype=np.int32)
        np.add.at(self.confusion_, (truth[seen], oob_class[seen] - 1), 1)
        self.oob_score_ = float(1.0 - self.oob_error_[-1, 0])
        self._store_importance(out["importance"], out.get("importance_sd"), 4 if self.importance else 1, 2)
        # Every training case's terminal nodes, for the proximities of new rows.
        self.train_nodes_ = self._nodes_of(p["x"])
        return self

    def _nodes_of(self, x):
        request = {"regression": False, "level_count": self.schema_.level_count, "proximity": False,
                   "nodes": True, "threads": _threads(self.n_jobs), "seed": self.seed_,
                   "cutoff": self.cutoff_}
        out = _core.predict(self.forest_, np.ascontiguousarray(x), request)
        return out["nodes"].reshape(x.shape[0], self.n_trees_, order="F")

    def transform(self, X):
        """Each row's proximity to every training case: the fraction of trees
        in which the two share a terminal node (rows x training cases)."""
        nodes = self.apply(X)
        train = self.train_nodes_
        if train is None:
            raise ValueError("this forest was read from a model file, which holds no training cases: "
                             "transform needs the forest as fitted; use proximity(X) or apply(X)")
        counts = np.zeros((nodes.shape[0], train.shape[0]))
        for t in range(self.n_trees_):
            counts += nodes[:, t, None] == train[None, :, t]
        return counts / self.n_trees_
