"""One scikit-learn fit of the memory and scale benchmarks.

Reads the binary file scale_data.R wrote, fits a random forest with the
benchmarks' settings (3 variables per split; regression: nodes of five or
fewer cases stay leaves, min_samples_split 6; classification: leaves of one
case), bootstrap samples and out-of-bag score as the others compute
out-of-bag error, and prints "<seconds to fit> <bytes of the pickled fit>".

Usage: python3 scale_sklearn.py BIN N P KIND TREES THREADS
"""
import os
import pickle
import sys
import tempfile
import time

import numpy as np
from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor


def main():
    path, n, p, kind, trees, threads = sys.argv[1], *map(int, sys.argv[2:4]), sys.argv[4], \
        int(sys.argv[5]), int(sys.argv[6])
    data = np.fromfile(path, dtype="<f8").reshape((p + 2, n)).T
    x = data[:, :p]
    if kind == "classes":
        y = data[:, p + 1].astype(int)
        forest = RandomForestClassifier(n_estimators=trees, max_features=3, bootstrap=True,
                                        oob_score=True, n_jobs=threads, random_state=1)
    else:
        y = data[:, p].copy()
        forest = RandomForestRegressor(n_estimators=trees, max_features=3, min_samples_split=6,
                                       bootstrap=True, oob_score=True, n_jobs=threads,
                                       random_state=1)
    start = time.perf_counter()
    forest.fit(x, y)
    seconds = time.perf_counter() - start
    fd, name = tempfile.mkstemp(suffix=".pkl")
    with os.fdopen(fd, "wb") as out:
        pickle.dump(forest, out, protocol=pickle.HIGHEST_PROTOCOL)
    size = os.path.getsize(name)
    os.unlink(name)
    print("%.3f %d" % (seconds, size))


if __name__ == "__main__":
    main()
