// extern "C" adapters of prediction and proximities: one tree over many
// cases (predictRegTree, predictClassTree), a stored forest in slices
// (regForest, classForest, the latter with the vote rule) and one tree's
// proximities (computeProximity). Each names its positional arguments and
// calls the model's internal functions.
#include "model/forest_prediction.h"
#include "model/prediction.h"
#include "model/proximity.h"
#include "thornbeck.h"

using namespace thornbeck::model;

// ---- regression prediction

extern "C" {

// Allocates nothing and returns nothing: predictions and terminal nodes go to the caller's yPred
// and terminalNode.
void predictRegTree(double *x, int nCase, int nVar, int *leftChild, int *rightChild, int *nodeState,
                    double *yPred, double *splitPoint, double *nodeValue, int *splitVar, int nodeCount,
                    int *levelCount, int maxLevels, int *terminalNode) {
    // The struct only groups the caller's pointers. leftChild and rightChild have the same type,
    // so their order here matters and a swap would still compile.
    const RegressionTree tree{leftChild, rightChild, nodeState, splitPoint, nodeValue, splitVar, nodeCount};
    predictRegressionTree(x, nCase, nVar, tree, levelCount, maxLevels, yPred, terminalNode);
}

// Every scalar arrives by pointer and is dereferenced here without a check, so even the flags that
// switch an output off must point to a valid int.
void regForest(double *x, double *yPred, int *nVar, int *nCase, int *ntree, int *leftChild, int *rightChild,
               int *nodeState, int *maxNodes, double *splitPoint, double *nodeValue, int *splitVar,
               int *nodeCount, int *levelCount, int *maxLevels, int *keepTreePred, double *keptTreePred,
               int *doProximity, double *proximity, int *keepNodes, int *terminalNode) {
    ForestTrees trees =
        regressionTrees(*ntree, nodeCount, nodeState, leftChild, rightChild, splitVar, splitPoint, nodeValue);
    // Trees of this stored forest occupy slices of maxNodes entries, whatever their own node
    // counts, so the view needs the slice width before prediction. The quantile adapters set
    // starts instead, for trees stored compactly.
    trees.stride = *maxNodes;
    // CaseData takes nVar before nCase, the reverse of the argument order of predictRegTree.
    const CaseData data{x, *nVar, *nCase, levelCount, *maxLevels};
    // The optional outputs are switched in two ways: keptTreePred and terminalNode are passed
    // along with a flag, while proximity has no flag and is replaced by a null pointer when
    // doProximity is 0.
    const RegressionOutputs out{yPred,        keptTreePred,    *keepTreePred != 0,
                                terminalNode, *keepNodes != 0, *doProximity != 0 ? proximity : nullptr};
    predictRegressionForest(trees, data, out, 1);
}

}  // extern "C"

// ---- classification prediction

extern "C" {

// The class count stays in the signature to hold its position but is unnamed, because a single
// tree is read through nodeClass alone. Both children come from one childPair array, not from
// separate left and right arrays.
void predictClassTree(double *x, int nCase, int nVar, int *childPair, int *nodeState, double *splitPoint,
                      int *splitVar, int *nodeClass, int nodeCount, int *levelCount, int /*nClass*/,
                      int *treeClass, int *terminalNode, int maxLevels) {
    const ClassificationTree tree{childPair, nodeState, splitPoint, splitVar, nodeClass, nodeCount};
    predictClassificationTree(x, nCase, nVar, tree, levelCount, maxLevels, treeClass, terminalNode);
}

// The unnamed pointer keeps the later arguments in their positions and is not read.
void classForest(int *nVar, int *nCase, int *nClass, int *maxLevels, int *maxNodes, int *ntree, double *x,
                 double *splitPoint, void * /*unused*/, double *cutoff, double *votes, int *childPair,
                 int *nodeState, int *levelCount, int *nodeClass, int *treeClass, int *predClass,
                 int *splitVar, int *terminalNode, int *nodeCount, int *keepTreePred, int *doProximity,
                 double *proximity, int *keepNodes) {
    ForestTrees trees =
        classificationTrees(*ntree, nodeCount, nodeState, childPair, splitVar, splitPoint, nodeClass);
    // As in regForest, the slice width must be set before the trees are used.
    trees.stride = *maxNodes;
    const CaseData data{x, *nVar, *nCase, levelCount, *maxLevels};
    // predClass precedes treeClass here, although the argument list has them the other way round.
    // Both are int pointers, so following the argument order would compile and exchange the two
    // outputs.
    const ClassificationOutputs out{votes,
                                    predClass,
                                    treeClass,
                                    *keepTreePred != 0,
                                    terminalNode,
                                    *keepNodes != 0,
                                    *doProximity != 0 ? proximity : nullptr};
    predictClassificationForest(trees, data, *nClass, cutoff, out, 1);
}

}  // extern "C"

// ---- proximities

extern "C" void computeProximity(double *proximity, int oobProx, int *terminalNode, int *inBag,
                                 int *oobPairCount, int nCase) {
    // Any nonzero oobProx counts as true. The proximity and pair count arrays belong to the caller
    // and are handed on as they are.
    addTreeProximity(proximity, oobProx != 0, terminalNode, inBag, oobPairCount, nCase);
}
