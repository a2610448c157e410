"""One scikit-learn fit for bench/parallel_peers.sh.

Reads a CSV file (header, numeric columns, response y last), fits a random
forest with the given trees and n_jobs, and prints the seconds the fit
took. Regression: max_features 7, min_samples_split 6 (nodes of five or fewer
cases stay leaves, as min.node.size 5); classification: max_features 4,
leaves of one case. Bootstrap samples, out-of-bag score on, as the others
compute out-of-bag error.

Usage: python3 parallel_sklearn.py CSV KIND TREES THREADS [MTRY]
"""
import sys
import time

import numpy as np
from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor


def main():
    path, kind, trees, threads = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    data = np.loadtxt(path, delimiter=",", skiprows=1)
    x, y = data[:, :-1], data[:, -1]
    if kind == "classification":
        mtry = int(sys.argv[5]) if len(sys.argv) > 5 else 4
        forest = RandomForestClassifier(n_estimators=trees, max_features=mtry, bootstrap=True,
                                        oob_score=True, n_jobs=threads, random_state=1)
        y = y.astype(int)
    else:
        mtry = int(sys.argv[5]) if len(sys.argv) > 5 else 7
        forest = RandomForestRegressor(n_estimators=trees, max_features=mtry, min_samples_split=6,
                                       bootstrap=True, oob_score=True, n_jobs=threads, random_state=1)
    start = time.perf_counter()
    forest.fit(x, y)
    print("%.3f" % (time.perf_counter() - start))


if __name__ == "__main__":
    main()
