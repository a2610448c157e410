"""scikit-learn's own conformance checks, one test per check and estimator.

Marked as expected to fail by the estimators' tags (with the reason):
- check_sample_weights_invariance (zero weights) expects a case of weight 0
  to be as if it were not there, but the samples are drawn from every case,
  so the regression forest differs from the one grown without those cases
  (the classifier's predictions happen to agree: the check then passes);
- ForestEmbedding's check_sample_weights_not_overwritten fits with unequal
  weights, which an unsupervised forest refuses (its synthetic cases have
  none);
- check_class_weight_classifiers gives class weights 10^7 apart, which are
  refused as in the R package and on the command line.
"""

from sklearn.utils.estimator_checks import parametrize_with_checks

from thornbeck import ForestClassifier, ForestEmbedding, ForestRegressor


@parametrize_with_checks([
    ForestClassifier(n_trees=50),
    ForestRegressor(n_trees=50),
    ForestEmbedding(n_trees=50),
])
def test_scikit_learn_checks(estimator, check):
    check(estimator)


def test_check_estimator_whole():
    # The single call users run, on the default settings.
    from sklearn.utils.estimator_checks import check_estimator
    for estimator in (ForestClassifier(), ForestRegressor(), ForestEmbedding()):
        check_estimator(estimator)
