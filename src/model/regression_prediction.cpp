// Prediction with regression trees: one tree over many cases
// (predictRegTree) and a stored forest in slices (regForest).
#include "model/forest_prediction.h"
#include "model/prediction.h"
#include "model/tree_router.h"
#include "thornbeck.h"
#include "util/array_view.h"

namespace thornbeck::model {

void predictRegressionTree(const double *x, int nCase, int nVar, const RegressionTree &tree,
                           const int *levelCount, int maxLevels, double *yPred, int *terminalNode) {
    TreeRouter router;
    router.build(tree.nodeState, tree.splitPoint, tree.splitVar, tree.leftChild, tree.rightChild, 1,
                 tree.nodeCount, levelCount, maxLevels);
    router.routeAll(x, nCase, nVar, terminalNode);
    for (int n = 0; n < nCase; ++n) {
        const int k = terminalNode[n];
        yPred[n] = tree.nodeValue[k];
        terminalNode[n] = k + 1;
    }
    router.release();
}

}  // namespace thornbeck::model

using namespace thornbeck;
using namespace thornbeck::model;

extern "C" {

void predictRegTree(double *x, int nCase, int nVar, int *leftChild, int *rightChild,
                    int *nodeState, double *yPred, double *splitPoint, double *nodeValue,
                    int *splitVar, int nodeCount, int *levelCount, int maxLevels,
                    int *terminalNode) {
    const RegressionTree tree{leftChild, rightChild, nodeState, splitPoint,
                              nodeValue, splitVar,   nodeCount};
    predictRegressionTree(x, nCase, nVar, tree, levelCount, maxLevels, yPred, terminalNode);
}

void regForest(double *x, double *yPred, int *nVar, int *nCase, int *ntree, int *leftChild,
               int *rightChild, int *nodeState, int *maxNodes, double *splitPoint,
               double *nodeValue, int *splitVar, int *nodeCount, int *levelCount,
               int *maxLevels, int *keepTreePred, double *keptTreePred, int *doProximity,
               double *proximity, int *keepNodes, int *terminalNode) {
    ForestTrees trees;
    trees.ntree = *ntree;
    trees.nodeCount = nodeCount;
    trees.stride = *maxNodes;
    trees.nodeState = nodeState;
    trees.splitVar = splitVar;
    trees.splitPoint = splitPoint;
    trees.leftChild = leftChild;
    trees.rightChild = rightChild;
    trees.nodeValue = nodeValue;
    const CaseData data{x, *nVar, *nCase, levelCount, *maxLevels};
    const RegressionOutputs out{yPred,        keptTreePred,    *keepTreePred != 0,
                                terminalNode, *keepNodes != 0, *doProximity != 0 ? proximity : nullptr};
    predictRegressionForest(trees, data, out, 1);
}

}  // extern "C"
