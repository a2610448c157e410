"""Forests read from the command line's model file."""

import os

import numpy as np

from . import _core
from ._data import Schema
from ._forest import ForestClassifier, ForestEmbedding, ForestRegressor


def load(path):
    """Reads a model file written by ``save``, by ``thornbeck train`` or by
    any other host of the library, and returns the fitted estimator. Class
    and level labels come back as strings, as the file stores them; columns
    are named as in the file (``feature_names_in_``)."""
    d = _core.load_model(os.fspath(path))
    s = d["settings"]
    kind = d["kind"]
    single = s["growth"] == "single"
    common = dict(n_trees=s["n_trees"], n_try=s["n_try"], min_node_size=s["min_node_size"],
                  max_nodes=s["max_nodes"], replace=s["replace"], importance=s["importance"],
                  train_proximity=("oob" if s["oob_proximity"] else s["proximity"]),
                  block_trees=None if single or s["growth"] != "blocks" else s["block_trees"],
                  single_stream=single, random_state=s["seed"],
                  condition_on=list(s["conditioning"]) or None,
                  factor_splits=s["factor_splits"], unseen_levels=s["unseen_levels"])
    if s["cond_max_splits"]:
        common["cond_max_splits"] = s["cond_max_splits"]
    if kind == "regression":
        est = ForestRegressor(perm_repeats=s["perm_repeats"], bias_correction=s["bias_correction"],
                              keep_leaf_cases="leaf_cases" in d["forest"], **common)
        est.training_response_ = d["training_response"]
    elif kind == "classification":
        est = ForestClassifier(**common)
    else:
        est = ForestEmbedding(**common)
        est.train_nodes_ = None
    names = list(d["columns"])
    est.schema_ = Schema(names, d["categorical"], d["levels"], named=True)
    est.n_features_in_ = len(names)
    est.feature_names_in_ = np.array(names, dtype=object)
    est.forest_ = d["forest"]
    est.n_trees_ = s["n_trees"]
    est.seed_ = s["seed"]
    est.fill_ = None
    est.omitted_ = np.zeros(0, dtype=np.intp)
    est.proximity_ = None
    est.settings_ = {
        "n_trees": s["n_trees"], "n_try": s["n_try"], "min_node_size": s["min_node_size"],
        "max_nodes": s["max_nodes"], "replace": s["replace"], "importance": s["importance"],
        "proximity": s["proximity"], "oob_proximity": s["oob_proximity"], "single_stream": single,
        "block_trees": s["block_trees"], "cond_max_splits": s["cond_max_splits"],
        "conditioning": list(s["conditioning"]), "perm_repeats": s["perm_repeats"],
        "bias_correction": s["bias_correction"], "seed": s["seed"], "n_case": s["n_case"],
        "sample_size": s["sample_size"] if s["sample_size"] is not None else np.zeros(0, np.int32),
        "factor_splits": s["factor_splits"], "unseen_levels": s["unseen_levels"],
    }
    if s["growth"] == "combined":
        est.settings_["growth"] = "combined"
        est.settings_["block_count"] = s["block_count"]
    n_var = len(names)
    cols = d["importance_columns"]
    imp = d["importance"] if d["importance"] is not None else np.zeros(n_var * cols)
    est._store_importance(imp, d["importance_sd"], cols, 0 if kind == "regression" else cols - 2)
    if kind == "regression":
        est.oob_error_ = d["oob_error"]
        est.response_variance_ = d["response_variance"]
        est.oob_score_ = 1.0 - est.oob_error_[-1] / est.response_variance_ \
            if est.response_variance_ > 0 else float("nan")
        est.bias_coef_ = d["bias_coef"] if d["has_bias_coef"] else None
        est.target_name_ = d["target"]
    else:
        labels = list(d["class_labels"])
        est.classes_ = np.array(labels, dtype=object) if kind == "classification" else np.array(labels)
        est.cutoff_ = d["cutoff"]
        est.class_weight_ = s["class_weight"]
        est.oob_error_ = d["oob_error"].reshape(s["n_trees"], len(labels) + 1)
        est.oob_score_ = float(1.0 - est.oob_error_[-1, 0])
        est.confusion_ = d["confusion"].reshape(len(labels), len(labels))
        if kind == "classification":
            est.target_name_ = d["target"]
            if s["importance"]:
                est.class_permutation_importances_ = est.importance_matrix_[:, :len(labels)].copy()
    return est
