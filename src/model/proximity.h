// Proximity accumulation and normalisation shared by the forest predictors
// and the trainers. A proximity matrix is nCase x nCase doubles (nCase
// squared: 8 GB at 32,000 cases); out-of-bag pair counts add as many ints.
#ifndef THORNBECK_PROXIMITY_H
#define THORNBECK_PROXIMITY_H

namespace thornbeck::model {

// After accumulation: every pair i < j takes v = proximity(i, j) divided by
// its out-of-bag pair count when oobPairCount is given (pairs with count 0
// keep v), else by ntree; v goes to (i, j) and (j, i); the diagonal becomes
// 1.0. The lower triangle as accumulated is not read.
void normalizeProximity(double *proximity, int nCase, int ntree, const int *oobPairCount);

inline void normalizeProximityByTrees(double *proximity, int nCase, int ntree) {
    normalizeProximity(proximity, nCase, ntree, nullptr);
}

}  // namespace thornbeck::model

#endif
