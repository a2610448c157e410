// Permutation importance of the regression trainer: per tree, for every
// variable the tree splits on, the growth of the out-of-bag squared error
// when the variable is shuffled among the out-of-bag cases (plainly or
// within groups given by the tree's conditioning splits), and the final
// mean, standard error and per-case means.
#include <cmath>

#include "permutation/permutation.h"
#include "regression/regression.h"
#include "util/array_view.h"

namespace thornbeck::regression {

void addTreeImportance(const ImportanceSetup &s, const model::RegressionTree &tree,
                       const model::LevelTable &table, const int *varUsed,
                       const TreeOutOfBag &oob, bool lastTree) {
    const bool conditional = s.condMaxSplits > 0;  // a negative limit shuffles plainly
    const bool keepThis = s.keepLastPermutation && lastTree;
    for (int v = 0; v < s.nVar; ++v) {
        // A tree that does not split on v predicts the same after any
        // shuffle of v: it contributes nothing and draws nothing.
        if (varUsed[v] == 0) continue;
        double *rowStart = s.x + v;
        for (int n = 0; n < s.nCase; ++n) s.savedColumn[n] = rowStart[static_cast<long>(n) * s.nVar];

        int nGroups = 1;
        if (conditional) {
            nGroups = permutation::groupByTreeSplits(
                s.x, s.nCase, s.nVar, tree.nodeState, tree.splitPoint, tree.splitVar,
                tree.nodeCount, s.levelCount, s.maxLevels, v, s.groupCode, s.condMaxSplits,
                s.condVarMask, s.conditioningNodes);
            if (keepThis) {
                int *column = s.lastGroupCode + static_cast<long>(v) * s.nCase;
                for (int n = 0; n < s.nCase; ++n) column[n] = s.groupCode[n];
            }
        }

        double permErr = 0.0;
        for (int r = 0; r < s.permRepeats; ++r) {
            // Each shuffle starts from the previous one's result.
            if (conditional)
                permutation::permuteOutOfBagByGroup(v, s.x, oob.inBag, s.nCase, s.nVar,
                                                    s.groupCode, nGroups, s.shuffle);
            else
                permutation::permuteOutOfBag(v, s.x, oob.inBag, s.nCase, s.nVar,
                                             s.shuffle.values);
            // Only the out-of-bag predictions are read.
            routeCases(s.x, s.nVar, tree, s.levelCount, table, oob.cases, oob.nOob, s.treePred,
                       nullptr);
            for (int i = 0; i < oob.nOob; ++i) {
                const int n = oob.cases[i];
                const double d = s.treePred[n] - s.y[n];
                permErr += d * d;
                if (s.doLocalImportance) {
                    const double base = oob.residual[n];
                    s.localImportance[v + static_cast<long>(n) * s.nVar] +=
                        (d * d - base * base) / static_cast<double>(s.permRepeats);
                }
            }
        }
        const double delta =
            (permErr / static_cast<double>(s.permRepeats) - oob.treeErr) / static_cast<double>(oob.nOob);

        if (keepThis) {
            double *column = s.lastPermutedX + static_cast<long>(v) * s.nCase;
            for (int n = 0; n < s.nCase; ++n) column[n] = rowStart[static_cast<long>(n) * s.nVar];
        }
        s.importance[v] += delta;
        s.importanceSD[v] += delta * delta;
        // Exact restore: the shuffles only moved values.
        for (int n = 0; n < s.nCase; ++n) rowStart[static_cast<long>(n) * s.nVar] = s.savedColumn[n];
    }
}

void normaliseImportance(const ImportanceSetup &s, int ntree, const int *oobCount) {
    const double trees = static_cast<double>(ntree);
    for (int v = 0; v < s.nVar; ++v) {
        s.importance[v] = s.importance[v] / trees;
        // A negative argument (rounding) gives NaN.
        s.importanceSD[v] =
            std::sqrt((s.importanceSD[v] / trees - s.importance[v] * s.importance[v]) / trees);
        if (s.doLocalImportance) {
            for (int n = 0; n < s.nCase; ++n)
                s.localImportance[v + static_cast<long>(n) * s.nVar] /= static_cast<double>(oobCount[n]);
        }
    }
}

}  // namespace thornbeck::regression
