// Proximities computed from grown trees rather than held by every block:
// each tree's cases are routed again and grouped by terminal node (see
// model/leaf_index.h), then their co-occurrences are added into the
// forest's one matrix on threads, or each case's largest proximities are
// taken without any case x case matrix.
#ifndef THORNBECK_COMBINE_PROXIMITY_FOLD_H
#define THORNBECK_COMBINE_PROXIMITY_FOLD_H

#include <vector>

#include "forest/block_result.h"
#include "forest/problem.h"

namespace thornbeck::combine {

// Adds the proximity counts of every block that holds none (blocks grown
// apart hold none; a single-stream run and blocks restored from an older
// form hold theirs, already in the sums) into the combination's sums: the
// counts a trainer run over those trees adds, exactly. The sums grow to
// their size first (nRealCase squared, the test proximities' size with a
// test set). Returns a CombineStatus.
int foldTreeProximities(const forest::Problem &problem, const std::vector<const forest::BlockResult *> &blocks,
                        int threads, std::vector<double> &proximity, std::vector<int> &pairCount,
                        std::vector<double> &proxTest);

// The data a forest's trees are routed with: nCase cases of nVar
// variables, one column per case.
struct RoutedData {
    const double *x;
    int nCase;
    int nVar;
    const int *levelCount;
    int maxLevels;
};

// Each case's k largest proximities among the data's cases (see
// model/proximity_top.h for the slots), from the blocks' trees. Returns a
// CombineStatus.
int topProximitiesOf(const std::vector<const forest::BlockResult *> &blocks, const RoutedData &data, bool oobProx,
                     int k, int threads, int *neighbour, double *proximity, int *count);

}  // namespace thornbeck::combine

#endif
