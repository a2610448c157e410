// Prediction with one regression tree over many cases, the tree routed
// through a compact router built for it.
#include "model/prediction.h"

namespace thornbeck::model {

void predictRegressionTree(const double *x, int nCase, int nVar, const RegressionTree &tree,
                           const int *levelCount, int maxLevels, double *yPred, int *terminalNode,
                           const RouterMemory &routers) {
    TreeRouter router;
    router.build(tree.nodeState, tree.splitPoint, tree.splitVar, tree.leftChild, tree.rightChild, 1,
                 tree.nodeCount, levelCount, maxLevels, routers, tree.factors);
    router.routeAll(x, nCase, nVar, terminalNode);
    for (int n = 0; n < nCase; ++n) {
        const int k = terminalNode[n];
        yPred[n] = tree.nodeValue[k];
        terminalNode[n] = k + 1;
    }
    router.release();
}

}  // namespace thornbeck::model
