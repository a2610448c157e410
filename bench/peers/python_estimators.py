"""Fit and predict times of thornbeck's Python estimators next to
scikit-learn's forests, in the same process and on the same data.

Both grow 200 trees on bootstrap samples with the same number of candidate
variables and the same smallest terminal nodes (thornbeck's min_node_size 1
for classification, 5 for regression; scikit-learn's min_samples_leaf 1 and
5, which bounds leaves rather than the nodes split), with out-of-bag
results (scikit-learn: oob_score=True). Prints one line per estimator,
task and thread count: seconds to fit and to predict 10,000 new rows, the
best of three runs.
usage: python_estimators.py THREADS...
"""

import sys
import time

import numpy as np
from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

import thornbeck

TREES = 200


def data(task, n, seed):
    rng = np.random.RandomState(seed)
    x = rng.uniform(size=(n, 20))
    signal = 10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] + 5 * x[:, 4]
    if task == "regression":
        return x, signal + rng.normal(size=n)
    return x, np.digitize(signal + rng.normal(size=n), [11.0, 14.0, 17.0])


def best(run, repeats=3):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def main(threads):
    print(f"{'estimator':<24} {'task':<15} {'threads':>7} {'fit s':>8} {'predict s':>10}")
    for task in ("classification", "regression"):
        x, y = data(task, 10000, 1)
        new, _ = data(task, 10000, 2)
        n_try = 4 if task == "classification" else 6
        leaf = 1 if task == "classification" else 5
        for n in threads:
            ours = (thornbeck.ForestClassifier if task == "classification" else thornbeck.ForestRegressor)(
                n_trees=TREES, n_try=n_try, min_node_size=leaf, n_jobs=n, random_state=1)
            peer = (RandomForestClassifier if task == "classification" else RandomForestRegressor)(
                n_estimators=TREES, max_features=n_try, min_samples_leaf=leaf, oob_score=True,
                n_jobs=n, random_state=1)
            for name, est in (("thornbeck", ours), ("scikit-learn", peer)):
                fit = best(lambda: est.fit(x, y))
                predict = best(lambda: est.predict(new))
                print(f"{name:<24} {task:<15} {n:>7} {fit:>8.3f} {predict:>10.3f}", flush=True)


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [1])
