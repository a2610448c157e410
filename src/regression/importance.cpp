// Permutation importance of the regression trainer: per tree, for every
// variable the tree splits on, the growth of the out-of-bag squared error
// when the variable is shuffled among the out-of-bag cases (plainly or
// within groups given by the tree's conditioning splits), and the final
// mean, standard error and per-case means.
#include <cmath>

#include "context/context.h"
#include "permutation/permutation.h"
#include "regression/regression.h"
#include "util/array_view.h"

namespace thornbeck::regression {

namespace {

inline bool bitSet(const unsigned long long *words, int b) {
    return ((words[b >> 6] >> (b & 63)) & 1ULL) != 0ULL;
}

// For every out-of-bag case, the variables split on along its path.
// Shuffling v moves a case's prediction only if its path meets a split on
// v: up to the first such node the shuffled case takes the same path.
void markPaths(const ImportanceSetup &s, const model::RegressionTree &tree,
               const model::LevelTable &table, const TreeOutOfBag &oob) {
    for (int i = 0; i < oob.nOob; ++i) {
        const int n = oob.cases[i];
        unsigned long long *bits = s.pathBits + static_cast<long>(n) * s.pathWords;
        for (int w = 0; w < s.pathWords; ++w) bits[w] = 0ULL;
        const double *caseValues = s.x + static_cast<long>(n) * s.nVar;
        int k = 0;
        while (tree.nodeState[k] != model::kTerminal) {
            const int m = tree.splitVar[k] - 1;
            bits[m >> 6] |= 1ULL << (m & 63);
            k = model::caseGoesLeft(caseValues, k, tree.splitPoint, tree.splitVar, s.levelCount, table)
                    ? tree.leftChild[k] - 1
                    : tree.rightChild[k] - 1;
        }
    }
}

// The sides of the grouped cases at every node that contributes to some
// used variable's grouping, computed once per tree; each variable's codes
// are then read off these bits. Same nodes, sides and bit weights as
// groupByTreeSplits per variable.
void prepareGrouping(const ImportanceSetup &s, const model::RegressionTree &tree,
                     const model::LevelTable &table, const int *varUsed, const int *cases, int nCases) {
    for (int k = 0; k < tree.nodeCount; ++k) s.nodeBit[k] = -1;
    for (int v = 0; v < s.nVar; ++v) {
        s.listLength[v] = 0;
        if (varUsed[v] == 0) continue;
        int *list = s.nodeLists + static_cast<long>(v) * s.listCap;
        s.listLength[v] = permutation::contributingNodes(tree.nodeState, tree.splitVar,
                                                         tree.nodeCount, s.nVar, v,
                                                         s.condMaxSplits, s.condVarMask, list);
        for (int c = 0; c < s.listLength[v]; ++c) s.nodeBit[list[c]] = 0;
    }
    int count = 0;
    for (int k = 0; k < tree.nodeCount; ++k)
        if (s.nodeBit[k] == 0) {
            s.nodeBit[k] = count;
            s.unionNodes[count++] = k;
        }
    permutation::sideBits(s.x, s.nVar, tree.splitPoint, tree.splitVar, s.levelCount, table, s.unionNodes,
                          count, cases, nCases, s.sides, s.sideWords);
}

}  // namespace

void addTreeImportance(const ImportanceSetup &s, const model::RegressionTree &tree,
                       const model::LevelTable &table, const int *varUsed,
                       const TreeOutOfBag &oob, bool lastTree) {
    const bool conditional = s.condMaxSplits > 0;  // a negative limit shuffles plainly
    const bool keepThis = s.keepLastPermutation && lastTree;
    markPaths(s, tree, table, oob);
    // The grouped shuffle reads the codes of out-of-bag cases only; the
    // kept codes of the last tree cover every case. With every listed code
    // below the returned count, the shuffles are those of the full grouping.
    const int *groupedCases = keepThis ? s.everyCase : oob.cases;
    const int nGrouped = keepThis ? s.nCase : oob.nOob;
    if (conditional) prepareGrouping(s, tree, table, varUsed, groupedCases, nGrouped);

    for (int v = 0; v < s.nVar; ++v) {
        // A tree that does not split on v predicts the same after any
        // shuffle of v: it contributes nothing and draws nothing.
        if (varUsed[v] == 0) continue;
        double *rowStart = s.x + v;
        for (int n = 0; n < s.nCase; ++n) s.savedColumn[n] = rowStart[static_cast<long>(n) * s.nVar];

        int nGroups = 1;
        if (conditional) {
            const int *list = s.nodeLists + static_cast<long>(v) * s.listCap;
            for (int c = 0; c < s.listLength[v]; ++c) s.bitIndex[c] = s.nodeBit[list[c]];
            nGroups = permutation::groupCodesFromSides(s.sides, s.sideWords, groupedCases, nGrouped,
                                                       s.bitIndex, s.listLength[v], s.groupCode);
            if (keepThis) {
                int *column = s.lastGroupCode + static_cast<long>(v) * s.nCase;
                for (int n = 0; n < s.nCase; ++n) column[n] = s.groupCode[n];
            }
        }

        // The out-of-bag cases a shuffle of v can move.
        int nMoved = 0;
        for (int i = 0; i < oob.nOob; ++i) {
            const int n = oob.cases[i];
            if (bitSet(s.pathBits + static_cast<long>(n) * s.pathWords, v)) s.movedCases[nMoved++] = n;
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
            routeCases(s.x, s.nVar, tree, s.levelCount, table, s.movedCases, nMoved, s.permPred,
                       nullptr);
            // In case order; a case off v's paths keeps the tree's prediction.
            for (int i = 0; i < oob.nOob; ++i) {
                const int n = oob.cases[i];
                const bool moved = bitSet(s.pathBits + static_cast<long>(n) * s.pathWords, v);
                const double d = (moved ? s.permPred[n] : oob.prediction[n]) - s.y[n];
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
        // Many variables or repeats make one tree's importance long, so the
        // host is asked between variables too, with x whole again. Only when
        // the level table holds no checked memory (no categorical variable):
        // an abandoned call would not give that memory back inside R.
        if (table.entries == nullptr) context::checkInterrupt();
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
