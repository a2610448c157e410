// extern "C" adapters of quantile regression forest prediction: the
// quantiles, distribution function and weighted mean at each case, and the
// weights themselves, from compact regression trees and their leaf cases.
// Each names its positional arguments and runs model/quantile_prediction.h;
// the routines without level sets are those with none and unseen levels
// sent right, as the mean prediction's are.
#include <cstdint>
#include <vector>

#include "model/quantile_prediction.h"
#include "model/quantile_store.h"
#include "thornbeck.h"

using thornbeck::model::attachLevelSets;
using thornbeck::model::CaseData;
using thornbeck::model::ForestTrees;
using thornbeck::model::LeafCaseStore;
using thornbeck::model::QuantileOutputs;
using thornbeck::model::regressionTrees;

namespace {

// Builds the forest view shared by the quantile and weight adapters. It differs from the view in
// regForest in having a start for each tree in place of a common stride, and in carrying the level
// sets.
ForestTrees compactTrees(int *ntree, int *nodeCount, int *nodeState, int *leftChild, int *rightChild,
                         int *splitVar, double *splitPoint, double *nodeValue, int *levelSetWords,
                         int *levelSets, int *nodeInBag, int *unseenLevels) {
    ForestTrees trees =
        regressionTrees(*ntree, nodeCount, nodeState, leftChild, rightChild, splitVar, splitPoint, nodeValue);
    trees.starts = thornbeck::model::compactStarts(nodeCount, *ntree);
    // The three level set pointers may be null, which is how the adapters without sets call this,
    // but unseenLevels is dereferenced in either case and must be valid.
    attachLevelSets(trees, levelSetWords, levelSets, nodeInBag, *unseenLevels);
    return trees;
}

// Wraps the caller's arrays without copying them, so they must outlive the prediction that uses
// the store. Reading ints through the unsigned type of the same width is permitted by the aliasing
// rules.
LeafCaseStore storeOf(int *nTrain, double *yTrain, int *leafCases, int *nLeafCases) {
    // The entries are 32-bit patterns, passed as the host's ints.
    return LeafCaseStore{reinterpret_cast<const std::uint32_t *>(leafCases), *nLeafCases, *nTrain, yTrain};
}

}  // namespace

extern "C" {

void thornbeck_regQuantiles(double *x, int *nVar, int *nCase, int *levelCount, int *maxLevels, int *ntree,
                            int *nodeCount, int *nodeState, int *leftChild, int *rightChild, int *splitVar,
                            double *splitPoint, double *nodeValue, int *nTrain, double *yTrain, int *leafCases,
                            int *nLeafCases, int *outOfBag, int *nProbs, double *probs, double *quantiles,
                            int *nValues, double *values, double *cdf, double *mean, int *treesUsed,
                            int *threads, int *status) {
    // The callee takes each scalar by pointer, so the constant needs a variable with an address;
    // it lives until the call returns.
    int right = THORNBECK_UNSEEN_RIGHT;
    // The three nulls stand for levelSetWords, levelSets and nodeInBag. Results and status are
    // written by the callee straight into the caller's arrays.
    thornbeck_regQuantilesSets(x, nVar, nCase, levelCount, maxLevels, ntree, nodeCount, nodeState, leftChild,
                               rightChild, splitVar, splitPoint, nodeValue, nullptr, nullptr, nullptr, &right,
                               nTrain, yTrain, leafCases, nLeafCases, outOfBag, nProbs, probs, quantiles, nValues,
                               values, cdf, mean, treesUsed, threads, status);
}

// One call can yield quantiles, distribution values and means together, all from the same trees
// and leaf cases. The outcome is reported through status alone.
void thornbeck_regQuantilesSets(double *x, int *nVar, int *nCase, int *levelCount, int *maxLevels, int *ntree,
                                int *nodeCount, int *nodeState, int *leftChild, int *rightChild, int *splitVar,
                                double *splitPoint, double *nodeValue, int *levelSetWords, int *levelSets,
                                int *nodeInBag, int *unseenLevels, int *nTrain, double *yTrain, int *leafCases,
                                int *nLeafCases, int *outOfBag, int *nProbs, double *probs, double *quantiles,
                                int *nValues, double *values, double *cdf, double *mean, int *treesUsed,
                                int *threads, int *status) {
    const ForestTrees trees = compactTrees(ntree, nodeCount, nodeState, leftChild, rightChild, splitVar, splitPoint,
                                           nodeValue, levelSetWords, levelSets, nodeInBag, unseenLevels);
    const CaseData data{x, *nVar, *nCase, levelCount, *maxLevels};
    // The support and weight fields are not set here, as they belong to
    // thornbeck_regCaseWeightsSets.
    QuantileOutputs out;
    out.outOfBag = *outOfBag != 0;
    out.nProbs = *nProbs;
    out.probs = probs;
    // With nProbs = 0 the pointer becomes null, so the caller may pass any placeholder for
    // quantiles. The same rule ties cdf to nValues.
    out.quantiles = *nProbs > 0 ? quantiles : nullptr;
    out.nValues = *nValues;
    out.values = values;
    out.cdf = *nValues > 0 ? cdf : nullptr;
    // Unlike quantiles and cdf, mean has no count to switch it off and is passed on
    // unconditionally.
    out.mean = mean;
    out.trees = treesUsed;
    *status = predictQuantiles(trees, data, storeOf(nTrain, yTrain, leafCases, nLeafCases), out, *threads);
}

// Answers 1 only if there is at least one training case and locateLeafCases accepts the entries
// against the node counts and states. The test on nTrain comes first, so with none the entries are
// not examined.
void thornbeck_checkLeafCases(int *ntree, int *nodeCount, int *nodeState, int *leafCases, int *nLeafCases,
                              int *nTrain, int *sound) {
    *sound = 0;
    // An allocation failure must not leave a C interface as an exception. It gives 0, so 0 means
    // that the store was not confirmed, not necessarily that it is malformed.
    try {
        std::vector<long> starts(static_cast<std::size_t>(*ntree > 0 ? *ntree : 0));
        long nodes = 0;
        for (int t = 0; t < *ntree; ++t) {
            // The start is recorded before the tree's own count is added. Node counts 3, 5 and 1
            // give starts 0, 3 and 8, and nodes ends at 9.
            starts[static_cast<std::size_t>(t)] = nodes;
            nodes += nodeCount[t];
        }
        // Has one entry more than there are nodes, 10 for the 9 above. The positions are discarded
        // on return, as only the verdict is wanted.
        std::vector<long> leafFirst(static_cast<std::size_t>(nodes) + 1);
        *sound = *nTrain >= 1 && thornbeck::model::locateLeafCases(
                                     *ntree, nodeCount, starts.data(), nodeState,
                                     reinterpret_cast<const std::uint32_t *>(leafCases), *nLeafCases, *nTrain,
                                     leafFirst.data())
                     ? 1
                     : 0;
    } catch (const std::bad_alloc &) {
        *sound = 0;
    }
}

// Follows the same two-call use of fill and support as the version with level sets, to which it
// forwards everything.
void thornbeck_regCaseWeights(double *x, int *nVar, int *nCase, int *levelCount, int *maxLevels, int *ntree,
                              int *nodeCount, int *nodeState, int *leftChild, int *rightChild, int *splitVar,
                              double *splitPoint, double *nodeValue, int *nTrain, double *yTrain,
                              int *leafCases, int *nLeafCases, int *outOfBag, int *support, int *fill,
                              int *weightCase, double *weight, int *threads, int *status) {
    int right = THORNBECK_UNSEEN_RIGHT;
    thornbeck_regCaseWeightsSets(x, nVar, nCase, levelCount, maxLevels, ntree, nodeCount, nodeState, leftChild,
                                 rightChild, splitVar, splitPoint, nodeValue, nullptr, nullptr, nullptr, &right,
                                 nTrain, yTrain, leafCases, nLeafCases, outOfBag, support, fill, weightCase, weight,
                                 threads, status);
}

// Meant to be called twice. With fill = 0 no weight arrays are handed over and support is the
// output; the caller can then size weightCase and weight by the sum of support. With fill nonzero,
// support must still hold those counts, because they are read here to place each case's weights.
void thornbeck_regCaseWeightsSets(double *x, int *nVar, int *nCase, int *levelCount, int *maxLevels, int *ntree,
                                  int *nodeCount, int *nodeState, int *leftChild, int *rightChild, int *splitVar,
                                  double *splitPoint, double *nodeValue, int *levelSetWords, int *levelSets,
                                  int *nodeInBag, int *unseenLevels, int *nTrain, double *yTrain, int *leafCases,
                                  int *nLeafCases, int *outOfBag, int *support, int *fill, int *weightCase,
                                  double *weight, int *threads, int *status) {
    const ForestTrees trees = compactTrees(ntree, nodeCount, nodeState, leftChild, rightChild, splitVar, splitPoint,
                                           nodeValue, levelSetWords, levelSets, nodeInBag, unseenLevels);
    const CaseData data{x, *nVar, *nCase, levelCount, *maxLevels};
    QuantileOutputs out;
    out.outOfBag = *outOfBag != 0;
    out.support = support;
    // Declared outside the branch because out keeps a raw pointer into it, which predictQuantiles
    // uses after the branch has ended.
    std::vector<long> starts;
    if (*fill != 0) {
        // On failure the function returns before any prediction, leaving the weight arrays
        // untouched and the reason in status.
        try {
            starts.resize(static_cast<std::size_t>(*nCase > 0 ? *nCase : 0));
        } catch (const std::bad_alloc &) {
            *status = thornbeck::model::kQuantileOutOfMemory;
            return;
        }
        long at = 0;
        for (int n = 0; n < *nCase; ++n) {
            // Each case begins where the previous one ends. Support 2, 0, 3 gives starts 0, 2, 2:
            // the first case owns entries 0 and 1, the second none, and the third 2 to 4.
            starts[static_cast<std::size_t>(n)] = at;
            at += support[n];
        }
        // Taken after the resize, which may move the vector's storage.
        out.weightStart = starts.data();
        out.weightCase = weightCase;
        out.weight = weight;
    }
    *status = predictQuantiles(trees, data, storeOf(nTrain, yTrain, leafCases, nLeafCases), out, *threads);
}

}  // extern "C"
