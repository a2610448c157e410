// The invariants of a tree that routing and prediction rely on, checked in
// one place for every source of trees the core did not grow itself: blocks
// sent back by workers, model files and forest objects a host holds.
//
// A tree is sound when its node count is at least 1; every node is terminal
// or a split of the kind's state; every split names a variable in range and
// two daughters numbered above itself and within the tree (so that every
// route ends inside it); a numeric split point is finite; a categorical one
// is a subset code of the variable's own levels, or for a factor of more
// than 32 levels a level set within the tree's pool naming none of the
// factor's levels above its count; a regression node value is
// finite; and a classification terminal node holds a class in range. Over
// the forest, the sum of the trees' largest terminal values must stay
// finite (so the mean over trees does), and so must the bias line applied
// to that mean.
#ifndef THORNBECK_TREE_CHECK_H
#define THORNBECK_TREE_CHECK_H

#include <cstdint>

namespace thornbeck::model {

enum TreeFault : int {
    kSoundTrees = 0,
    kBadNodeCount = 1,
    kBadNodeState = 2,
    kBadSplitVar = 3,
    kBadDaughter = 4,
    kBadSubsetCode = 5,
    kBadSplitPoint = 6,
    kBadNodeValue = 7,
    kBadNodeClass = 8,
    kMeanOverflows = 9,
    kBiasOverflows = 10,
    kBadLevelSet = 11,
    kBadNodeInBag = 12,
};

// What a fault is, in a few words ("daughter out of range").
const char *treeFaultText(int fault);

// Compact trees (tree t holds nodeCount[t] entries of every per-node
// array, the trees end to end; childPair two entries per node). The arrays
// of the other kind are not read.
struct TreeCheck {
    bool regression = true;
    int ntree = 0;
    const int *nodeCount = nullptr;
    const int *nodeState = nullptr;
    const int *splitVar = nullptr;
    const double *splitPoint = nullptr;
    const int *leftChild = nullptr;   // regression
    const int *rightChild = nullptr;
    const double *nodeValue = nullptr;
    const int *childPair = nullptr;   // classification
    const int *nodeClass = nullptr;
    int nVar = 0;
    const int *levelCount = nullptr;
    int nClass = 0;
    int lowestClass = 1;                // 0 where a tree grown on a sample without weight may hold class 0
    const double *biasCoef = nullptr;  // intercept, slope; null: no bias line
    // Factors of more than 32 levels (docs/factors.md): per tree its
    // level-set words, the pools end to end; null: no pool, so no split on
    // such a factor is sound. nodeInBag, when given, must hold counts >= 0.
    const int *levelSetWords = nullptr;
    const std::uint32_t *levelSets = nullptr;
    const int *nodeInBag = nullptr;
};

struct TreeFaultAt {
    int fault = kSoundTrees;
    int tree = 0;  // 1-based; 0 for the forest as a whole
    int node = 0;  // 1-based; 0 for the tree as a whole
};

// The first fault, by tree and then node, or kSoundTrees. `bound` gets the
// sum, in tree order, of the trees' largest absolute terminal values (0
// for classification): no case's sum over the trees exceeds it.
TreeFaultAt checkTrees(const TreeCheck &check, double &bound);

}  // namespace thornbeck::model

#endif
