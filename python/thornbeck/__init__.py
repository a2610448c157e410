"""thornbeck: exact random forests (classification, regression, unsupervised
proximities) with scikit-learn's estimator API.

The same library as the R package and the command line: for the same data,
settings, ``random_state`` (seed) and ``block_trees``, the forest is the
same, bit for bit. ``save`` and ``load`` read and write the command line's
model file.
"""

from ._forest import ForestClassifier, ForestEmbedding, ForestRegressor
from ._model import load

__all__ = ["ForestClassifier", "ForestRegressor", "ForestEmbedding", "load"]
__version__ = "0.1.0"
