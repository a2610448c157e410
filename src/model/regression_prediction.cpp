// Prediction with regression trees: one tree over many cases
// (predictRegTree) and a stored forest (regForest).
#include "model/prediction.h"
#include "model/proximity.h"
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
    const int cases = *nCase;
    const int trees = *ntree;
    const long caseTrees = static_cast<long>(cases) * trees;
    double *treePred = reinterpret_cast<double *>(thornbeck::context::transientAlloc(cases, sizeof(double)));

    clearArray(terminalNode, *keepNodes != 0 ? caseTrees : cases);
    if (*doProximity != 0) clearArray(proximity, static_cast<long>(cases) * cases);
    if (*keepTreePred != 0) clearArray(keptTreePred, caseTrees);

    long slice = 0;  // start of tree t in the per-node arrays
    for (int t = 0; t < trees; ++t, slice += *maxNodes) {
        int *nodes = terminalNode + (*keepNodes != 0 ? static_cast<long>(t) * cases : 0L);
        clearArray(treePred, cases);
        const RegressionTree tree{leftChild + slice, rightChild + slice, nodeState + slice,
                                  splitPoint + slice, nodeValue + slice, splitVar + slice,
                                  nodeCount[t]};
        predictRegressionTree(x, cases, *nVar, tree, levelCount, *maxLevels, treePred, nodes);
        for (int n = 0; n < cases; ++n) yPred[n] += treePred[n];
        if (*keepTreePred != 0) {
            double *column = keptTreePred + static_cast<long>(t) * cases;
            for (int n = 0; n < cases; ++n) column[n] = treePred[n];
        }
        if (*doProximity != 0) computeProximity(proximity, 0, nodes, nullptr, nullptr, cases);
    }

    if (cases >= 1) {
        const double divisor = static_cast<double>(trees);
        for (int n = 0; n < cases; ++n) yPred[n] /= divisor;
        if (*doProximity != 0) normalizeProximityByTrees(proximity, cases, trees);
    }
}

}  // extern "C"
