// Proximities computed from grown trees rather than held by every block:
// each tree's cases are routed again and grouped by terminal node (see
// model/leaf_index.h), then their co-occurrences are added into the
// forest's one matrix on threads, or each case's largest proximities are
// taken without any case x case matrix.
#ifndef THORNBECK_COMBINE_PROXIMITY_FOLD_H
#define THORNBECK_COMBINE_PROXIMITY_FOLD_H

#include <cstdint>
#include <vector>

#include "forest/block_result.h"
#include "forest/problem.h"

namespace thornbeck::combine {

// A forest's proximities as whole counts, until a host asks for them: the
// upper triangle packed (see model::addLeafCounts), 16-bit counts below
// 65,536 trees, and with the out-of-bag rule every case's in-bag flags over
// the trees, from which each pair's count comes when it is written. An
// eighth of the matrix of doubles it stands for (with 16-bit counts), so
// the forest's proximities take little beside the host's own matrix.
struct FoldedProximity {
    int nCase = 0;
    int ntree = 0;
    int threads = 1;
    bool held = false;
    std::vector<std::uint16_t> count16;
    std::vector<std::uint32_t> count32;
    std::vector<std::uint32_t> bag;  // nCase x bagWords, with the out-of-bag rule
    int bagWords = 0;

    // The normalised nCase x nCase matrix, bit for bit what a trainer run
    // over the same trees returns.
    void write(double *proximity) const;

    // write(), giving the counts' memory back as it goes: bands of columns
    // from the last, each band's pages of counts returned once its entries
    // are written, so that the matrix's pages and the counts' are not held
    // at once (the host's matrix is then all that is left). The counts are
    // gone afterwards (released): a later call writes NaN everywhere, so
    // that a second copy cannot pass for the proximities.
    void writeAndRelease(double *proximity);
    bool released = false;
};

// Adds the proximity counts of every block that holds none (blocks grown
// apart hold none; a single-stream run and blocks restored from an older
// form hold theirs, already in the sums) into the combination's sums: the
// counts a trainer run over those trees adds, exactly. The sums grow to
// their size first (nRealCase squared, the test proximities' size with a
// test set). Returns a CombineStatus.
// When no block holds counts and `folded` is given, the training cases'
// counts go there instead of into `proximity` and `pairCount`, which stay
// empty.
int foldTreeProximities(const forest::Problem &problem, const std::vector<const forest::BlockResult *> &blocks,
                        int threads, std::vector<double> &proximity, std::vector<int> &pairCount,
                        std::vector<double> &proxTest, FoldedProximity *folded = nullptr);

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
