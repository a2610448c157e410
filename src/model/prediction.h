// The single-tree predictors behind the exported ones, for the forest
// predictor, the trainers and combination: the tree is one slice of the
// forest arrays, named.
#ifndef THORNBECK_PREDICTION_H
#define THORNBECK_PREDICTION_H

#include "model/tree_router.h"

namespace thornbeck::model {

struct RegressionTree {
    const int *leftChild;
    const int *rightChild;
    const int *nodeState;
    const double *splitPoint;
    const double *nodeValue;
    const int *splitVar;
    int nodeCount;
    FactorRouting factors{};  // level sets, in-bag counts, unseen levels
};

struct ClassificationTree {
    const int *childPair;  // 2 entries per node: left, right (1-based)
    const int *nodeState;
    const double *splitPoint;
    const int *splitVar;
    const int *nodeClass;
    int nodeCount;
    FactorRouting factors{};
};

// yPred[n] = value of the case's terminal node, terminalNode[n] its 1-based
// number, for every case n. The tree's router is built over `routers` when
// given (memory taken once per call, see routerMemory), else over memory
// taken and given back here.
void predictRegressionTree(const double *x, int nCase, int nVar, const RegressionTree &tree,
                           const int *levelCount, int maxLevels, double *yPred, int *terminalNode,
                           const RouterMemory &routers = RouterMemory{});

void predictClassificationTree(const double *x, int nCase, int nVar, const ClassificationTree &tree,
                               const int *levelCount, int maxLevels, int *treeClass, int *terminalNode,
                               const RouterMemory &routers = RouterMemory{});

}  // namespace thornbeck::model

#endif
