"""scikit-learn on the benchmark data of bench_classification_training.

Single-threaded random forest with the same settings (100 trees, 4
candidate variables, leaves of one case, bootstrap); the categorical
columns are one-hot encoded, since the forest takes numbers only. With
importance, permutation importance is computed on the training data with
one repeat (scikit-learn has no out-of-bag permutation importance).
Prints one line per run: sklearn <classes> <categorical> <importance> <s>

Usage: python3 classification_sklearn.py <csv> <classes> <categorical>
"""
import csv
import sys
import time

import numpy as np
from sklearn.ensemble import RandomForestClassifier
from sklearn.inspection import permutation_importance


def load(path):
    """Numeric columns as they are, level columns (L1, L2, ...) one-hot."""
    with open(path, newline="") as handle:
        rows = list(csv.reader(handle))
    body = rows[1:]
    y = np.array([int(row[-1]) for row in body])
    columns = []
    for j in range(len(rows[0]) - 1):
        values = [row[j] for row in body]
        if values[0].startswith("L"):
            levels = sorted(set(values), key=lambda v: int(v[1:]))
            for level in levels:
                columns.append([1.0 if v == level else 0.0 for v in values])
        else:
            columns.append([float(v) for v in values])
    return np.array(columns, dtype=np.float64).T, y


def main():
    path, classes, categorical = sys.argv[1], sys.argv[2], sys.argv[3]
    x, y = load(path)
    for importance in (0, 1):
        start = time.perf_counter()
        forest = RandomForestClassifier(
            n_estimators=100, max_features=4, min_samples_leaf=1,
            bootstrap=True, n_jobs=1, random_state=1, oob_score=True)
        forest.fit(x, y)
        if importance:
            permutation_importance(forest, x, y, n_repeats=1, n_jobs=1,
                                   random_state=1)
        elapsed = time.perf_counter() - start
        print(f"sklearn {classes} {categorical} {importance} {elapsed:.3f}",
              flush=True)


if __name__ == "__main__":
    main()
