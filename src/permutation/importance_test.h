// The p-values of permutation importance from the importances themselves:
// the null distribution of an unimportant variable's importance is made of
// the importances below 0, those equal to 0, and those below 0 with their
// sign turned (an unimportant variable scatters symmetrically around 0).
#ifndef THORNBECK_PERMUTATION_IMPORTANCE_TEST_H
#define THORNBECK_PERMUTATION_IMPORTANCE_TEST_H

namespace thornbeck::permutation {

// Values of the null distribution of `importance` (nVar entries; NaN
// entries take no part), written sorted into `null` (room for 2 nVar).
// Returns how many there are.
int nullFromImportance(const double *importance, int nVar, double *null);

// p[v] = the share of the `nullSize` sorted null values above
// importance[v]: (nullSize - #{null <= importance[v]}) / nullSize. NaN
// when the distribution is empty or the importance is NaN.
void pValuesFromNull(const double *importance, int nVar, const double *null, int nullSize, double *p);

}  // namespace thornbeck::permutation

#endif
