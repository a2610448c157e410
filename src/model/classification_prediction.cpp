// Prediction with classification trees: one tree over many cases
// (predictClassTree) and a stored forest with the vote rule (classForest).
#include "model/prediction.h"
#include "model/proximity.h"
#include "model/tree_router.h"
#include "model/vote_rule.h"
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
    const int cases = *nCase;
    const int classes = *nClass;
    const int trees = *ntree;
    MatrixView<double> voteMatrix(votes, classes, cases);
    clearArray(votes, static_cast<long>(classes) * cases);

    long slice = 0;
    for (int t = 0; t < trees; ++t, slice += *maxNodes) {
        int *classes_t = treeClass + (*keepTreePred != 0 ? static_cast<long>(t) * cases : 0L);
        int *nodes_t = terminalNode + (*keepNodes != 0 ? static_cast<long>(t) * cases : 0L);
        const ClassificationTree tree{childPair + 2 * slice, nodeState + slice, splitPoint + slice,
                                      splitVar + slice,      nodeClass + slice, nodeCount[t]};
        predictClassificationTree(x, cases, *nVar, tree, levelCount, *maxLevels, classes_t, nodes_t);
        // A tree class outside 1 .. nClass (0 from a tree grown on a sample
        // without weight, or a damaged forest) casts no vote rather than
        // writing outside the case's column.
        for (int n = 0; n < cases; ++n) {
            const int c = classes_t[n];
            if (c >= 1 && c <= classes) voteMatrix(c - 1, n) += 1.0;
        }
        if (*doProximity != 0) computeProximity(proximity, 0, nodes_t, nullptr, nullptr, cases);
    }

    if (cases <= 0) return;
    const double divisor = static_cast<double>(trees);
    if (classes > 0)
        for (int n = 0; n < cases; ++n)
            chooseClass(voteMatrix.column(n), classes, divisor, cutoff, predClass[n]);
    if (*doProximity != 0) normalizeProximityByTrees(proximity, cases, trees);
}

}  // extern "C"
