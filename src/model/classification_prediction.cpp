// Prediction with one classification tree over many cases, the tree routed
// through a compact router built for it.
#include "model/prediction.h"

namespace thornbeck::model {

void predictClassificationTree(const double *x, int nCase, int nVar, const ClassificationTree &tree,
                               const int *levelCount, int maxLevels, int *treeClass, int *terminalNode,
                               const RouterMemory &routers) {
    TreeRouter router;
    router.build(tree.nodeState, tree.splitPoint, tree.splitVar, tree.childPair, tree.childPair + 1, 2,
                 tree.nodeCount, levelCount, maxLevels, routers, tree.factors);
    router.routeAll(x, nCase, nVar, terminalNode);
    for (int n = 0; n < nCase; ++n) {
        const int k = terminalNode[n];
        treeClass[n] = tree.nodeClass[k];
        terminalNode[n] = k + 1;
    }
    router.release();
}

}  // namespace thornbeck::model
