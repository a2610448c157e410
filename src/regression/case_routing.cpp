// Routing a list of cases through one regression tree with the tree's
// decoded subset codes built once by the caller, so that the trainer can
// predict only the cases whose predictions it reads.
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

}  // namespace thornbeck::regression
