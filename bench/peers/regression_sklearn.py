"""Times scikit-learn's RandomForestRegressor on the regression benchmark
data, single-threaded, with the settings of bench/regression_training.cpp.

Mapping of the node-size limit: thornbeck never splits a node of
minNodeSize (5) or fewer cases and puts no bound on a daughter's size, so
the match is min_samples_split = 6 with min_samples_leaf = 1 (a larger
min_samples_leaf would forbid small daughters, which thornbeck grows).
n_estimators = 100, max_features = 7, bootstrap = True, n_jobs = 1.
scikit-learn has no out-of-bag permutation importance, so only the plain
forests are timed (oob_score is left off, which favours scikit-learn: the
thornbeck forests also compute out-of-bag predictions). The categorical
columns are used as numbers (level codes).

Prints one line per variant: "<variant> <seconds>", the mean over
`repeats` fits.

Usage: python3 regression_sklearn.py DATA_DIR [repeats]
"""
import os
import sys
import time

import numpy as np
from sklearn.ensemble import RandomForestRegressor


def time_fits(path, repeats):
    data = np.loadtxt(path, delimiter=",", skiprows=1)
    x, y = data[:, :-1], data[:, -1]
    seconds = []
    for i in range(repeats):
        forest = RandomForestRegressor(n_estimators=100, max_features=7,
                                       min_samples_split=6, min_samples_leaf=1,
                                       bootstrap=True, n_jobs=1, random_state=i)
        start = time.perf_counter()
        forest.fit(x, y)
        seconds.append(time.perf_counter() - start)
    return sum(seconds) / len(seconds)


def main():
    directory = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    for variant, name in (("numeric/plain", "regression_numeric.csv"),
                          ("categorical/plain", "regression_categorical.csv")):
        print("%s %.3f" % (variant, time_fits(os.path.join(directory, name), repeats)))


if __name__ == "__main__":
    main()
