// Combining blocks, and forests grown apart on the same data, into one
// forest. docs/combining.md defines every output; in short:
//   - the trees are the blocks' trees in block order;
//   - sums over trees (gain, permutation importance and its squares, local
//     importance, proximities and their pair counts) are the blocks' raw
//     sums added in block order, then normalised as one run over all the
//     trees normalises them;
//   - the out-of-bag and test outputs, including the error after every
//     tree and the bias correction, are recomputed by replaying the
//     trainer's running aggregation over the trees in order, from the
//     trees, their in-bag flags and the data: exactly what one run over the
//     same trees computes. The vote rule's ties draw from a tie stream fixed
//     by a seed, never from the order in which blocks arrived.
//   - Unsupervised classification: the synthetic cases of a tree are not
//     kept, so out-of-bag votes and counts are the blocks' sums and the
//     error table is exact at the last tree of every block and inside the
//     first block (its own run's rates), NaN inside later blocks.
#ifndef THORNBECK_COMBINE_H
#define THORNBECK_COMBINE_H

#include <cstdint>
#include <vector>

#include "combine/proximity_fold.h"
#include "forest/block_result.h"
#include "forest/problem.h"

namespace thornbeck::combine {

// Status codes of a refused combination (0 is success); the C interface
// passes them on.
enum CombineStatus : int {
    kCombineOk = 0,
    kCombineOutOfMemory = 2,
    kCombineNothing = 10,          // no block given
    kCombineKindDiffers = 11,      // regression with classification
    kCombineCasesDiffer = 12,      // number of cases
    kCombineVariablesDiffer = 13,  // number of variables
    kCombineLevelsDiffer = 14,     // the level counts of the variables
    kCombineClassesDiffer = 15,    // number of classes
    kCombineTestDiffers = 16,      // test set present in some, or of another size
    kCombineSettingsDiffer = 17,   // options that decide which outputs exist
    kCombineDataDiffers = 18,      // grown on other data
    kCombineDamaged = 19,          // a block's arrays do not fit its settings (or its vectors are damaged)
    kCombineRepeatedBlock = 20,    // two blocks of the same seed and block index: the same stream twice
};

// The outputs of a combined forest, shaped as the trainer's outputs for
// ntree = the total number of trees.
struct CombinedForest {
    int ntree = 0;
    // regression
    std::vector<double> oobPred, oobMse, testPred, testMse, biasCoef;
    // classification
    std::vector<int> oobVotes, oobClass, testClass;
    std::vector<double> oobErrorRate, testVotes, testErrorRate;
    // both
    std::vector<int> oobCount;
    std::vector<double> importance, importanceSD, localImportance, proximity, proxTest;
    std::vector<int> lastGroupCode;
    std::vector<double> lastPermutedX;
    // The proximities as counts when every tree's were folded here (then
    // `proximity` is empty): written out by foldedProximity.write().
    FoldedProximity foldedProximity;
};

// Checks that the blocks can be combined (same kind, shape, levels and
// settings, and the problem's data, and no stream twice: two blocks grown
// from the same seed with the same block index are refused, since they are
// the same trees); returns a CombineStatus.
int checkCombinable(const forest::Problem &problem, const std::vector<const forest::BlockResult *> &blocks);

// Combines the blocks, in the order given, over the problem's data. Ties in
// the vote rule draw from the L'Ecuyer-CMRG stream of tieSeed (see
// tieStream). The trees' cases are routed on up to `threads` threads, and
// proximity counts that blocks do not hold are computed from their trees on
// them too (see proximity_fold.h); the result is the same for any number.
// Returns a CombineStatus; call checkCombinable first.
int combineBlocks(const forest::Problem &problem, const std::vector<const forest::BlockResult *> &blocks,
                  std::int32_t tieSeed, CombinedForest &out, int threads = 1);

// The tie stream of a seed: the state set.seed(bitwXor(seed, 1592619317L),
// kind = "L'Ecuyer-CMRG") leaves, so that it shares no draws with the
// blocks' streams of the same seed.
std::int32_t tieSeedOf(std::int32_t seed);

}  // namespace thornbeck::combine

#endif
