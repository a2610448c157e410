// Prediction with classification trees: one tree over many cases
// (predictClassTree) and a stored forest in slices with the vote rule
// (classForest).
#include "model/forest_prediction.h"
#include "model/prediction.h"
#include "model/tree_router.h"
#include "thornbeck.h"
#include "util/array_view.h"

namespace thornbeck::model {

void predictClassificationTree(const double *x, int nCase, int nVar, const ClassificationTree &tree,
                               const int *levelCount, int maxLevels, int *treeClass,
                               int *terminalNode) {
    TreeRouter router;
    router.build(tree.nodeState, tree.splitPoint, tree.splitVar, tree.childPair, tree.childPair + 1, 2,
                 tree.nodeCount, levelCount, maxLevels);
    router.routeAll(x, nCase, nVar, terminalNode);
    for (int n = 0; n < nCase; ++n) {
        const int k = terminalNode[n];
        treeClass[n] = tree.nodeClass[k];
        terminalNode[n] = k + 1;
    }
    router.release();
}

}  // namespace thornbeck::model

using namespace thornbeck;
using namespace thornbeck::model;

extern "C" {

void predictClassTree(double *x, int nCase, int nVar, int *childPair, int *nodeState,
                      double *splitPoint, int *splitVar, int *nodeClass, int nodeCount,
                      int *levelCount, int /*nClass*/, int *treeClass, int *terminalNode,
                      int maxLevels) {
    const ClassificationTree tree{childPair, nodeState, splitPoint, splitVar, nodeClass, nodeCount};
    predictClassificationTree(x, nCase, nVar, tree, levelCount, maxLevels, treeClass, terminalNode);
}

void classForest(int *nVar, int *nCase, int *nClass, int *maxLevels, int *maxNodes, int *ntree,
                 double *x, double *splitPoint, void * /*unused*/, double *cutoff, double *votes,
                 int *childPair, int *nodeState, int *levelCount, int *nodeClass, int *treeClass,
                 int *predClass, int *splitVar, int *terminalNode, int *nodeCount,
                 int *keepTreePred, int *doProximity, double *proximity, int *keepNodes) {
    ForestTrees trees;
    trees.ntree = *ntree;
    trees.nodeCount = nodeCount;
    trees.stride = *maxNodes;
    trees.nodeState = nodeState;
    trees.splitVar = splitVar;
    trees.splitPoint = splitPoint;
    trees.childPair = childPair;
    trees.nodeClass = nodeClass;
    const CaseData data{x, *nVar, *nCase, levelCount, *maxLevels};
    const ClassificationOutputs out{votes,        predClass,       treeClass, *keepTreePred != 0,
                                    terminalNode, *keepNodes != 0, *doProximity != 0 ? proximity : nullptr};
    predictClassificationForest(trees, data, *nClass, cutoff, out, 1);
}

}  // extern "C"
