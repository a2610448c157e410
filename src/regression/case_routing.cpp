// Routing a list of cases through one regression tree with the tree's
// decoded subset codes built once by the caller, so that the trainer can
// predict only the cases whose predictions it reads; and the same through
// the tree's nodes packed one to a cache line's quarter, which the trainer
// routes its own trees through.
#include "model/routing.h"
#include "regression/regression.h"

namespace thornbeck::regression {

void routeCases(const double *x, int nVar, const model::RegressionTree &tree,
                const int *levelCount, const model::LevelTable &table, const int *cases,
                int count, double *prediction, int *terminalNode) {
    for (int i = 0; i < count; ++i) {
        const int n = cases[i];
        const double *caseValues = x + static_cast<long>(n) * nVar;
        int k = 0;
        while (tree.nodeState[k] != model::kTerminal) {
            k = model::caseGoesLeft(caseValues, k, tree.splitPoint, tree.splitVar, levelCount, table)
                    ? tree.leftChild[k] - 1
                    : tree.rightChild[k] - 1;
        }
        prediction[n] = tree.nodeValue[k];
        if (terminalNode != nullptr) terminalNode[n] = k + 1;
    }
}

bool packTree(const model::RegressionTree &tree, const int *levelCount, PackedNode *packed, long room) {
    if (tree.nodeCount > room) return false;
    for (int k = 0; k < tree.nodeCount; ++k) {
        PackedNode &p = packed[k];
        if (tree.nodeState[k] == model::kTerminal) {
            p = PackedNode{0.0, kPackedTerminal, k};
            continue;
        }
        const int left = tree.leftChild[k] - 1;
        if (tree.rightChild[k] - 1 != left + 1 || left < 0 || left + 1 >= tree.nodeCount) return false;
        const int m = tree.splitVar[k] - 1;
        p = PackedNode{tree.splitPoint[k], levelCount[m] == 1 ? m : kPackedFactor, left};
    }
    return true;
}

void routePacked(const double *x, int nVar, const PackedNode *packed, const model::RegressionTree &tree,
                 const int *levelCount, const model::LevelTable &table, const int *cases, int count,
                 double *prediction, int *terminalNode) {
    for (int i = 0; i < count; ++i) {
        const int n = cases[i];
        const double *caseValues = x + static_cast<long>(n) * nVar;
        int k = 0;
        for (;;) {
            const PackedNode &node = packed[k];
            if (node.var >= 0) {
                // As caseGoesLeft: value <= threshold goes left, a NaN right.
                k = node.next + (caseValues[node.var] <= node.split ? 0 : 1);
            } else if (node.var == kPackedTerminal) {
                break;
            } else {
                k = node.next + (model::caseGoesLeft(caseValues, k, tree.splitPoint, tree.splitVar, levelCount, table)
                                     ? 0
                                     : 1);
            }
        }
        prediction[n] = tree.nodeValue[k];
        if (terminalNode != nullptr) terminalNode[n] = k + 1;
    }
}

}  // namespace thornbeck::regression
