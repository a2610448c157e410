"""Predictor tables as the library takes them.

A training table decides a schema: per column its name, whether it is
categorical and, if so, its level labels (a pandas ``category`` column's
categories, in their order; a text column's labels sorted as the command
line sorts them; False and True for a logical column, as in R). The library is given numbers as they are and
categorical values as 1-based level numbers; new data is matched to the
schema by column name (DataFrames) or position (arrays) and by level label.
A label that no training case had is unseen: refused, or given the code
UNSEEN_CODE, outside every factor's levels, which the library routes by the
forest's unseen-level policy.
"""

import numbers

import numpy as np
from sklearn.utils.validation import check_array

from . import _core

try:  # pandas is optional
    import pandas as _pd
except ImportError:  # pragma: no cover - exercised only without pandas
    _pd = None

MAX_LEVELS = _core.MAX_LEVELS      # most levels a categorical column may have
SUBSET_LEVELS = _core.SUBSET_LEVELS  # most levels a single-stream forest splits
UNSEEN_CODE = 0.0
NA_ACTIONS = ("fail", "omit", "rough", "impute")


def is_frame(X):
    return _pd is not None and isinstance(X, _pd.DataFrame)


class Schema:
    """The predictor columns a forest was trained on."""

    def __init__(self, names, categorical, levels, named):
        self.names = list(names)
        self.categorical = list(categorical)
        self.levels = [list(v) for v in levels]  # labels as given (any type)
        self.named = named  # the names came from the data (a DataFrame)
        # Per column, the level numbers no training case has (a pandas
        # category may list such levels): new data of those levels is
        # unseen, as a label the column does not list.
        self.absent = [[] for _ in self.names]

    def note_present(self, x):
        """Records which levels the training matrix x holds. A column with
        fewer than two levels present is never split on, so none of its
        levels can matter to new data."""
        self.absent = []
        for j, categorical in enumerate(self.categorical):
            missing = []
            if categorical and len(self.levels[j]) >= 2:
                v = x[:, j]
                counts = np.bincount(v[~np.isnan(v)].astype(np.int64), minlength=len(self.levels[j]) + 1)[1:]
                if (counts > 0).sum() >= 2:
                    missing = [int(k) + 1 for k in np.flatnonzero(counts == 0)]
            self.absent.append(missing)

    @property
    def level_count(self):
        # A categorical column with a single level is constant: the library
        # is told it is numeric, which it cannot split on anyway.
        return np.array([len(l) if c and len(l) >= 2 else 1
                         for c, l in zip(self.categorical, self.levels)], dtype=np.int32)


def label_text(level):
    """A level as the model file stores it: logical levels as R writes
    them, others as text."""
    if isinstance(level, (bool, np.bool_)):
        return "TRUE" if level else "FALSE"
    return str(level)


def _sorted_labels(labels):
    # As the command line sorts a text column's labels: numerically when
    # every label is a number, else by their characters.
    try:
        return sorted(labels, key=float)
    except ValueError:
        return sorted(labels)


def _as_categorical(col, name):
    """The column as a pandas Categorical when it is categorical: a category
    column as it is, a logical one with the levels False and True, a text
    one with its labels sorted; None for a numeric column."""
    if isinstance(col.dtype, _pd.CategoricalDtype):
        return col.array
    if _pd.api.types.is_bool_dtype(col.dtype):
        return _pd.Categorical(col, categories=[False, True])
    if col.dtype == object or _pd.api.types.is_string_dtype(col.dtype):
        present = col[col.notna()]
        if not all(isinstance(v, str) for v in present):
            raise ValueError(f"column {name!r} holds values that are neither numbers nor text: "
                             f"convert it, or make it a category column (astype('category'))")
        return _pd.Categorical(col, categories=_sorted_labels(set(present)))
    return None


def _frame_columns(X, schema=None, unseen_ok=False):
    """Per column of a DataFrame: float values (categorical as 1-based level
    numbers, NaN where missing), and whether it is categorical, with levels.
    With a schema, a level no training case had is refused, or given
    UNSEEN_CODE when unseen_ok."""
    values, categorical, levels = [], [], []
    for j, name in enumerate(X.columns):
        col = X.iloc[:, j]
        want_levels = None
        if schema is not None:
            want_levels = schema.levels[j] if schema.categorical[j] else None
        cat = _as_categorical(col, name)
        if cat is not None:
            cats = list(cat.categories)
            if want_levels is None and schema is not None:
                raise ValueError(f"column {name!r} is categorical here but was numeric in training")
            if want_levels is None:
                if len(cats) > MAX_LEVELS:
                    raise ValueError(f"column {name!r} has {len(cats)} categories; at most "
                                     f"{MAX_LEVELS} are supported")
                if len(cats) == 0:
                    raise ValueError(f"column {name!r} is categorical but has no level (every value "
                                     f"is missing): leave it out, or give its levels")
                if not all(isinstance(c, (str, numbers.Number, np.bool_)) for c in cats):
                    raise ValueError(f"the categories of column {name!r} must be strings or numbers")
                if len({label_text(c) for c in cats}) != len(cats):
                    raise ValueError(f"the categories of column {name!r} are not distinct as text")
                codes = np.asarray(cat.codes).astype(np.float64) + 1.0
                want_levels = cats
            else:
                position = {label_text(c): k + 1 for k, c in enumerate(want_levels)}
                for k in getattr(schema, "absent", [[]] * len(schema.names))[j]:
                    position[label_text(want_levels[k - 1])] = 0
                # A logical level also matches its Python spelling (a CSV file
                # written by pandas holds True and False).
                mapping = np.array([position.get(label_text(c), position.get(str(c), 0)) for c in cats]
                                   + [np.nan], dtype=np.float64)
                raw = np.asarray(cat.codes)
                codes = mapping[raw]  # code -1 (missing) takes the last entry, NaN
                unknown = codes == 0
                if unknown.any() and not unseen_ok:
                    label = cats[raw[np.argmax(unknown)]]
                    raise ValueError(f"column {name!r} holds the level {label!r}, which no training case "
                                     f"has (fit with unseen_levels='right' or 'mode' to route such levels)")
                codes[unknown] = UNSEEN_CODE
            if schema is None:
                codes[codes <= 0] = np.nan
            values.append(codes)
            categorical.append(True)
            levels.append(want_levels)
        else:
            if want_levels is not None:
                raise ValueError(f"column {name!r} was categorical in training: give it as a "
                                 f"category, text or logical column")
            v = check_array(col.to_numpy().reshape(-1, 1), dtype=np.float64,
                            force_all_finite="allow-nan", ensure_2d=True,
                            ensure_min_samples=0, input_name="X").ravel()
            values.append(v)
            categorical.append(False)
            levels.append([])
    n = X.shape[0]
    x = np.empty((n, len(values)), dtype=np.float64)
    for j, v in enumerate(values):
        x[:, j] = v
    return x, categorical, levels


def table(X, schema=None, unseen_ok=False):
    """The predictor matrix (cases x variables, float64) and, for training
    (schema None), the schema. Missing values stay NaN; infinite values are
    refused; unseen levels as _frame_columns says."""
    if is_frame(X):
        if X.shape[1] == 0:
            raise ValueError(f"0 feature(s) (shape=({X.shape[0]}, 0)) while a minimum of 1 is required.")
        if X.shape[0] == 0:
            raise ValueError(f"Found array with 0 sample(s) (shape=(0, {X.shape[1]})) while a "
                             f"minimum of 1 is required.")
        x, categorical, levels = _frame_columns(X, schema, unseen_ok)
        if np.isinf(x).any():
            raise ValueError("Input X contains infinity or a value too large for dtype('float64').")
        names = [str(c) for c in X.columns]
        if schema is None:
            named = all(isinstance(c, str) for c in X.columns)
            return x, Schema(names if named else _numbered(len(names)), categorical, levels, named)
        return x, schema
    if schema is not None and any(schema.categorical):
        # The forest was grown on labels; numbers are none of them, and
        # taking them for level numbers would route cases by a code the
        # user never chose.
        cols = [schema.names[j] for j in np.flatnonzero(schema.categorical)]
        shown = ", ".join(repr(c) for c in cols[:5]) + (", ..." if len(cols) > 5 else "")
        raise ValueError(f"the forest was grown on the labels of categorical column(s) {shown}; an array "
                         f"carries no labels, only numbers: give X as a DataFrame with those columns' "
                         f"labels")
    x = check_array(X, dtype=np.float64, force_all_finite="allow-nan", input_name="X")
    if np.isinf(x).any():
        raise ValueError("Input X contains infinity or a value too large for dtype('float64').")
    if schema is None:
        p = x.shape[1]
        return x, Schema(_numbered(p), [False] * p, [[]] * p, False)
    return x, schema


def _numbered(p):
    return [f"x{j + 1}" for j in range(p)]


def rough_fill(x, schema):
    """Fill values for missing predictors: the median of a numeric column,
    the most frequent level of a categorical one (the first such level on a
    tie), from the values present."""
    fill = np.zeros(x.shape[1])
    for j in range(x.shape[1]):
        v = x[:, j][~np.isnan(x[:, j])]
        if v.size == 0:
            raise ValueError(f"column {schema.names[j]!r} has no value to fill its missing ones from")
        if schema.categorical[j]:
            counts = np.bincount(v.astype(np.int64), minlength=len(schema.levels[j]) + 1)
            fill[j] = float(np.argmax(counts[1:]) + 1)
        else:
            fill[j] = float(np.median(v))
    return fill


def missing_message(x, schema):
    cols = [schema.names[j] for j in np.flatnonzero(np.isnan(x).any(axis=0))]
    shown = ", ".join(repr(c) for c in cols[:5]) + (", ..." if len(cols) > 5 else "")
    return (f"Input X contains NaN (missing values in column(s) {shown}): choose "
            f"na_action='omit', 'rough' or 'impute', or fill them first")
