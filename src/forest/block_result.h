// What one block of a forest leaves behind: its trees, stored compactly (each
// tree its own node count, laid end to end), the in-bag flags of every tree,
// the raw sums the trainer accumulates before its final normalisation, and
// the running out-of-bag and test outputs as the block's own run left them.
//
// A block is one trainer run of `ntree` trees. Combining blocks sums the raw
// accumulators in block order and recomputes the out-of-bag and test outputs
// from the trees, the in-bag flags and the data. Nothing here is padded to
// maxNodes, and nothing is nCase squared unless proximities were asked for.
#ifndef THORNBECK_FOREST_BLOCK_RESULT_H
#define THORNBECK_FOREST_BLOCK_RESULT_H

#include <cstdint>
#include <vector>

namespace thornbeck::forest {

enum class ForestKind : int { regression = 1, classification = 2 };

// The in-bag flags of one tree, 32 cases per word: case n is bit n % 32 of
// word n / 32. inBagWords(nCase) words per tree, trees one after another.
inline int inBagWords(int nCase) { return (nCase + 31) / 32; }
inline bool inBagBit(const std::uint32_t *treeWords, int n) {
    return ((treeWords[n >> 5] >> (n & 31)) & 1U) != 0;
}

struct BlockResult {
    ForestKind kind = ForestKind::regression;
    // Block number within its forest (stream b); -1 for a single-stream run.
    int blockIndex = -1;
    // The seed whose stream b the block was grown on (0 for a single-stream
    // run): a combination holds each (seed, blockIndex) once.
    std::int32_t seed = 0;
    int ntree = 0;   // trees in this block
    int nCase = 0;   // cases the trainer worked on (2 x real ones when unsupervised)
    int nRealCase = 0;
    int nVar = 0;
    int nClass = 0;  // classification: classes as trained (1 is taken as 2); 0 for regression
    int nTest = 0;   // 0 without a test set
    // What must agree for blocks to combine: the level count of every
    // variable, the settings that shape the trees and outputs, and a
    // fingerprint of the data.
    std::vector<int> levelCount;
    std::vector<int> settings;
    std::uint64_t dataFingerprint = 0;

    // ---- trees, compact: tree t occupies nodes treeStart(t) .. treeStart(t) + nodeCount[t] - 1
    std::vector<int> nodeCount;  // ntree
    std::vector<int> nodeState;
    std::vector<int> splitVar;
    std::vector<double> splitPoint;
    std::vector<double> splitGain;
    // regression trees
    std::vector<int> leftChild;
    std::vector<int> rightChild;
    std::vector<double> nodeValue;
    std::vector<double> nodeSumSq;
    // classification trees
    std::vector<int> childPair;  // 2 per node
    std::vector<int> nodeClass;

    // ---- factors (docs/factors.md): tree t's pool of level sets holds
    // levelSetWords[t] words, the pools laid end to end; a split on a factor
    // of more than 32 levels holds in its split point the offset of its set
    // within its tree's pool. nodeInBag: per node, the in-bag cases that
    // reached it while growing (empty when no variable is a factor).
    std::vector<int> levelSetWords;  // ntree
    std::vector<std::uint32_t> levelSets;
    std::vector<int> nodeInBag;

    // ---- every tree's in-bag flags over the nCase cases (see inBagWords)
    std::vector<std::uint32_t> inBag;

    // ---- regression, when asked for: every tree's leaf cases, one entry
    // per in-bag draw (the layout of model/quantile_store.h); else empty
    std::vector<std::uint32_t> leafCases;

    // ---- raw sums over the block's trees (before the trainer's normalisation)
    std::vector<double> gainSum;          // nVar, not divided by ntree
    // permutation importance (empty without it):
    //   regression: nVar sums of delta and nVar sums of delta^2;
    //   classification: nVar x (nClass + 1) sums and sums of squares (column 0
    //   the overall measure, column c class c), column-major.
    std::vector<double> importanceSum;
    std::vector<double> importanceSumSq;
    std::vector<double> localImportanceSum;  // nVar x nCase, not divided by oobCount
    // proximities (empty unless asked for): co-occurrence counts as the
    // trainer accumulates them, upper triangle read; pair counts with oobProx
    std::vector<double> proximitySum;     // nRealCase x nRealCase
    std::vector<int> oobPairCount;        // nRealCase x nRealCase, only with oobProx
    std::vector<double> proxTestSum;      // nTest x (nTest + nRealCase)
    // the block's last tree's permutation (keepLastPermutation)
    std::vector<int> lastGroupCode;       // nCase x nVar
    std::vector<double> lastPermutedX;    // nCase x nVar

    // ---- running outputs as the block's run left them
    std::vector<int> oobCount;            // nCase
    // regression
    std::vector<double> oobPred;          // nCase, before bias correction
    std::vector<double> oobMse;           // ntree (bias-corrected per tree when asked)
    std::vector<double> testPred;         // nTest, before bias correction
    std::vector<double> testMse;          // ntree, with a labelled test set
    std::vector<double> biasCoef;         // 2, with bias correction
    // classification
    std::vector<int> oobVotes;            // nClass x nCase
    std::vector<int> oobClass;            // nCase (0 for a case never out of bag)
    std::vector<double> oobErrorRate;     // (nClass + 1) x ntree
    std::vector<double> testVotes;        // nClass x nTest
    std::vector<int> testClass;           // nTest
    std::vector<double> testErrorRate;    // (nClass + 1) x ntree, with a labelled test set
    // unsupervised: the synthetic half of x that the block's last tree used
    std::vector<double> syntheticX;       // nVar x nRealCase

    long totalNodes() const {
        long total = 0;
        for (int c : nodeCount) total += c;
        return total;
    }
};

}  // namespace thornbeck::forest

#endif
