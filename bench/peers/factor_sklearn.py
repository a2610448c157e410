"""scikit-learn on the wide-factor benchmark (bench/factor_peers.sh).

RandomForestRegressor / RandomForestClassifier: 100 trees, max_features 2
(of the six columns; one-hot: the same share, a third of the columns),
min_samples_leaf 5 (regression) or 1, bootstrap, oob_score, on `threads`
jobs. Prints one line per run:
    <kind> <peer> <oob error> <holdout error> <seconds>
Peers: sklearn-ordinal (the factors as their level numbers), sklearn-onehot
(one indicator column per level, sparse).

Usage: python3 factor_sklearn.py <directory> <kind> <peer> <threads>
"""
import csv
import sys
import time

import numpy as np
import scipy.sparse as sp
from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor


def read(directory, kind, part):
    with open(f"{directory}/{kind}-{part}-codes.csv", newline="") as f:
        rows = list(csv.reader(f))[1:]
    y = [r[0] for r in rows]
    x = np.array([[float(v) for v in r[1:]] for r in rows])
    return x, (np.array(y, dtype=float) if kind == "regression" else np.array(y))


def one_hot(x):
    """Columns 0 and 1 (codes 1..500 and 1..50) as indicators, then the rest."""
    n = x.shape[0]
    parts = []
    for column, levels in ((0, 500), (1, 50)):
        codes = x[:, column].astype(int) - 1
        parts.append(sp.csr_matrix((np.ones(n), (np.arange(n), codes)), shape=(n, levels)))
    parts.append(sp.csr_matrix(x[:, 2:]))
    return sp.hstack(parts).tocsc()


def main():
    directory, kind, peer, threads = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    x, y = read(directory, kind, "train")
    xt, yt = read(directory, kind, "test")
    features = 2
    if peer == "sklearn-onehot":
        x, xt = one_hot(x), one_hot(xt)
        features = max(1, x.shape[1] // 3)
    common = dict(n_estimators=100, max_features=features, bootstrap=True, oob_score=True,
                  n_jobs=threads, random_state=1)
    if kind == "regression":
        model = RandomForestRegressor(min_samples_leaf=5, **common)
    else:
        model = RandomForestClassifier(min_samples_leaf=1, **common)
    start = time.perf_counter()
    model.fit(x, y)
    elapsed = time.perf_counter() - start
    if kind == "regression":
        oob = float(np.mean((model.oob_prediction_ - y) ** 2))
        holdout = float(np.mean((model.predict(xt) - yt) ** 2))
    else:
        oob = float(np.mean(model.classes_[np.argmax(model.oob_decision_function_, axis=1)] != y))
        holdout = float(np.mean(model.predict(xt) != yt))
    print(f"{kind} {peer} {oob:.6g} {holdout:.6g} {elapsed:.3f}")


if __name__ == "__main__":
    main()
