"""Times scikit-learn's RandomForestRegressor on the regression benchmark
data with the settings of bench/regression_training.cpp.

Settings: n_estimators = 100, max_features = 7, bootstrap = True,
oob_score = True (out-of-bag predictions, as thornbeck computes them),
n_jobs = 1 unless a thread count is given. The node-size limit: thornbeck
never splits a node of minNodeSize (5) or fewer cases and puts no bound on
a daughter's size, so the match is min_samples_split = 6 with
min_samples_leaf = 1 (a larger min_samples_leaf would forbid small
daughters, which thornbeck grows). scikit-learn has no out-of-bag
permutation importance, so only the plain forests are timed. The
categorical columns are used as numbers (level codes), an ordered scan
over the codes: less work than thornbeck's per-node level means.

Prints one line per variant: "<variant> <seconds>", the mean over
`repeats` fits.

Usage: python3 regression_sklearn.py DATA_DIR [repeats] [threads]
Given threads, n_jobs is set to it, only the numeric and tie-heavy data
are timed, and the variant names get the suffix "@<threads>".
"""
import os
import sys
import time

import numpy as np
from sklearn.ensemble import RandomForestRegressor


def time_fits(path, repeats, threads):
    data = np.loadtxt(path, delimiter=",", skiprows=1)
    x, y = data[:, :-1], data[:, -1]
    seconds = []
    for i in range(repeats):
        forest = RandomForestRegressor(n_estimators=100, max_features=7,
                                       min_samples_split=6, min_samples_leaf=1,
                                       bootstrap=True, oob_score=True,
                                       n_jobs=threads, random_state=i)
        start = time.perf_counter()
        forest.fit(x, y)
        seconds.append(time.perf_counter() - start)
    return sum(seconds) / len(seconds)


def main():
    directory = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    threads = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    suffix = "@%d" % threads if len(sys.argv) > 3 else ""
    variants = [("numeric/plain", "regression_numeric.csv"),
                ("ties/plain", "regression_ties.csv")]
    if not suffix:
        variants.append(("categorical/plain", "regression_categorical.csv"))
    for variant, name in variants:
        seconds = time_fits(os.path.join(directory, name), repeats, threads)
        print("%s%s %.3f" % (variant, suffix, seconds))


if __name__ == "__main__":
    main()
