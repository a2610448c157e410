"""A regression fit on Friedman's first function, for measuring the peak
memory of a fit (run it under `/usr/bin/time -v`). Prints the forest's
size and a digest of its arrays, so that two builds can be compared.

usage: PYTHONPATH=build/python /usr/bin/python3 python/tools/fit_memory.py [rows] [trees] [threads]
(defaults: 1000000 rows of 10 variables, 20 trees, 8 threads)
"""

import hashlib
import sys

import numpy as np

from thornbeck import ForestRegressor

rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
trees = int(sys.argv[2]) if len(sys.argv) > 2 else 20
threads = int(sys.argv[3]) if len(sys.argv) > 3 else 8

rng = np.random.RandomState(1)
X = rng.uniform(size=(rows, 10))
y = (10.0 * np.sin(np.pi * X[:, 0] * X[:, 1]) + 20.0 * (X[:, 2] - 0.5) ** 2 + 10.0 * X[:, 3]
     + 5.0 * X[:, 4] + rng.normal(size=rows))
fit = ForestRegressor(n_trees=trees, n_jobs=threads, random_state=1).fit(X, y)
digest = hashlib.sha256()
for key in sorted(fit.forest_):
    digest.update(np.ascontiguousarray(fit.forest_[key]).tobytes())
for a in (fit.oob_prediction_, fit.oob_error_, fit.gain_importances_):
    digest.update(np.ascontiguousarray(a).tobytes())
size = sum(a.nbytes for a in fit.forest_.values())
print(f"{rows} rows, {trees} trees, {threads} threads: {int(fit.forest_['node_count'].sum())} nodes, "
      f"forest {size / 2**20:.1f} MiB, OOB R^2 {fit.oob_score_:.4f}, digest {digest.hexdigest()[:16]}")
