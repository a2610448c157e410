// Internal forms of the single-tree predictors, for the trainers: the tree
// is one slice of the forest arrays, named.
#ifndef THORNBECK_PREDICTION_H
#define THORNBECK_PREDICTION_H

namespace thornbeck::model {

struct RegressionTree {
    const int *leftChild;
    const int *rightChild;
    const int *nodeState;
    const double *splitPoint;
    const double *nodeValue;
    const int *splitVar;
    int nodeCount;
};

struct ClassificationTree {
    const int *childPair;  // 2 entries per node: left, right (1-based)
    const int *nodeState;
    const double *splitPoint;
    const int *splitVar;
    const int *nodeClass;
    int nodeCount;
};

// yPred[n] = value of the case's terminal node, terminalNode[n] its 1-based
// number, for every case n.
void predictRegressionTree(const double *x, int nCase, int nVar, const RegressionTree &tree,
                           const int *levelCount, int maxLevels, double *yPred, int *terminalNode);

void predictClassificationTree(const double *x, int nCase, int nVar, const ClassificationTree &tree,
                               const int *levelCount, int maxLevels, int *treeClass,
                               int *terminalNode);

}  // namespace thornbeck::model

#endif
