// Prediction with a whole forest, for every entry point: the stored-forest
// routines (regForest, classForest, whose trees lie in slices of maxNodes
// entries), their threaded forms and the routines over compact trees (each
// tree nodeCount[t] entries, end to end). One loop routes the cases through
// the trees; the layouts differ only in where each tree starts.
//
// Cases may be split into chunks predicted on worker threads: every case is
// predicted by the same trees in the same order whatever the split, so its
// sum, votes, per-tree values and terminal nodes do not depend on it. The
// vote rule's tie draws are taken afterwards on the calling thread, case by
// case. Proximities pair cases across chunks: with them the cases run
// whole, on the calling thread.
#ifndef THORNBECK_FOREST_PREDICTION_H
#define THORNBECK_FOREST_PREDICTION_H

#include <cstdint>

#include "model/routing.h"

namespace thornbeck::model {

// Where a forest's trees lie: tree t starts at starts[t] (compact) or, when
// starts is null, at t * stride (slices).
struct ForestTrees {
    int ntree = 0;
    const int *nodeCount = nullptr;
    long stride = 0;
    const long *starts = nullptr;
    const int *nodeState = nullptr;
    const int *splitVar = nullptr;
    const double *splitPoint = nullptr;
    const int *leftChild = nullptr;   // regression
    const int *rightChild = nullptr;
    const double *nodeValue = nullptr;
    const int *childPair = nullptr;   // classification: 2 entries per node
    const int *nodeClass = nullptr;
    // Factors of more than 32 levels (compact trees only): tree t's level
    // sets start at word setStarts[t] of levelSets; nodeInBag as the other
    // per-node arrays, read with unseenToMode (docs/factors.md).
    const std::uint32_t *levelSets = nullptr;
    const long *setStarts = nullptr;
    const int *nodeInBag = nullptr;
    bool unseenToMode = false;

    long start(int t) const { return starts != nullptr ? starts[t] : t * stride; }
    FactorRouting factorsOf(int t) const {
        FactorRouting f;
        if (levelSets != nullptr && setStarts != nullptr) f.levelSets = levelSets + setStarts[t];
        if (nodeInBag != nullptr) f.nodeInBag = nodeInBag + start(t);
        f.unseenToMode = unseenToMode;
        return f;
    }
};

// Start of every compact tree, from the node counts; transient memory of
// the calling thread.
const long *compactStarts(const int *nodeCount, int ntree);

// The level sets and in-bag counts of compact trees as the exported
// routines take them: tree t's pool starts after the words of the trees
// before it (none when levelSetWords or levelSets is null); nodeInBag is
// read only when unseenLevels is THORNBECK_UNSEEN_MODE. The pools' starts
// are transient memory of the calling thread.
void attachLevelSets(ForestTrees &trees, const int *levelSetWords, const int *levelSets, const int *nodeInBag,
                     int unseenLevels);

// The trees of a regression or classification forest, located by neither
// slices nor starts yet: the caller sets `stride` (trees in slices) or
// `starts` (compact trees).
inline ForestTrees regressionTrees(int ntree, const int *nodeCount, const int *nodeState, const int *leftChild,
                                   const int *rightChild, const int *splitVar, const double *splitPoint,
                                   const double *nodeValue) {
    ForestTrees trees;
    trees.ntree = ntree;
    trees.nodeCount = nodeCount;
    trees.nodeState = nodeState;
    trees.splitVar = splitVar;
    trees.splitPoint = splitPoint;
    trees.leftChild = leftChild;
    trees.rightChild = rightChild;
    trees.nodeValue = nodeValue;
    return trees;
}

inline ForestTrees classificationTrees(int ntree, const int *nodeCount, const int *nodeState,
                                       const int *childPair, const int *splitVar, const double *splitPoint,
                                       const int *nodeClass) {
    ForestTrees trees;
    trees.ntree = ntree;
    trees.nodeCount = nodeCount;
    trees.nodeState = nodeState;
    trees.splitVar = splitVar;
    trees.splitPoint = splitPoint;
    trees.childPair = childPair;
    trees.nodeClass = nodeClass;
    return trees;
}

struct CaseData {
    const double *x;  // nVar x nCase
    int nVar;
    int nCase;
    const int *levelCount;
    int maxLevels;
};

struct RegressionOutputs {
    double *yPred;         // sums added to what it holds, then divided by ntree
    double *keptTreePred;  // nCase x ntree when keepTreePred
    bool keepTreePred;
    int *terminalNode;     // nCase x ntree when keepNodes, else nCase (the last tree's)
    bool keepNodes;
    double *proximity;     // nCase x nCase, or null
};

struct ClassificationOutputs {
    double *votes;       // nClass x nCase, cleared first
    int *predClass;      // left as it is for a case no class is taken for
    int *treeClass;      // nCase x ntree when keepTreePred, else nCase (the last tree's)
    bool keepTreePred;
    int *terminalNode;
    bool keepNodes;
    double *proximity;
};

// Chunk of cases a worker predicts at a time; fewer cases run on the
// calling thread.
constexpr int kChunkCases = 2048;

// The whole forest over every case, on up to `threads` threads (1: the
// calling thread alone, as regForest and classForest run). False when a
// worker ran out of memory: the outputs are then incomplete.
bool predictRegressionForest(const ForestTrees &trees, const CaseData &data, const RegressionOutputs &out,
                             int threads);
bool predictClassificationForest(const ForestTrees &trees, const CaseData &data, int nClass,
                                 const double *cutoff, const ClassificationOutputs &out, int threads);

}  // namespace thornbeck::model

#endif
