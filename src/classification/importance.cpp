// Permutation importance of the classification trainer: after every tree,
// each variable the tree splits on is shuffled among the tree's out-of-bag
// cases (plainly or within the groups of the tree's conditioning splits),
// the tree is applied again, and the loss of correct votes is accumulated
// per class, overall and per case; after the last tree the sums become
// means and standard errors.
#include "classification/importance.h"

#include <cmath>

#include "model/prediction.h"
#include "permutation/permutation.h"
#include "thornbeck.h"
#include "util/array_view.h"

namespace thornbeck::classification {

namespace {

// permClass for the out-of-bag cases after row v of x has been permuted.
// Only row v changed, so a case whose unpermuted path meets no split on v
// keeps its route and its class; the others (the descendants of a split on
// v) are gathered and routed again. The classes equal those of routing
// every case.
void predictPermuted(const ImportanceStep &s, const model::ClassificationTree &tree, int v) {
    const int nVar = s.nVar;
    // nodeAffected[k]: some split above node k is on v. Daughters carry
    // higher numbers than their parent, so one forward pass settles it.
    s.nodeAffected[0] = 0;
    for (int k = 0; k < tree.nodeCount; ++k) {
        if (tree.nodeState[k] == -1) continue;
        const int below = s.nodeAffected[k] != 0 || tree.splitVar[k] == v + 1 ? 1 : 0;
        s.nodeAffected[tree.childPair[2 * k] - 1] = below;
        s.nodeAffected[tree.childPair[2 * k + 1] - 1] = below;
    }
    int count = 0;
    for (int n = 0; n < s.nCase; ++n) {
        if (s.inBag[n] != 0) continue;
        if (s.nodeAffected[s.terminalNode[n] - 1] == 0) {
            s.permClass[n] = s.treeClass[n];
            continue;
        }
        const double *from = s.x + static_cast<long>(n) * nVar;
        double *to = s.subsetX + static_cast<long>(count) * nVar;
        for (int m = 0; m < nVar; ++m) to[m] = from[m];
        s.subsetCases[count++] = n;
    }
    if (count == 0) return;
    model::predictClassificationTree(s.subsetX, count, nVar, tree, s.levelCount, s.maxLevels, s.subsetClass,
                                     s.permTerminalNode, s.routers);
    for (int i = 0; i < count; ++i) s.permClass[s.subsetCases[i]] = s.subsetClass[i];
}

}  // namespace

void accumulateImportance(const ImportanceStep &s) {
    const int nCase = s.nCase;
    const int nVar = s.nVar;
    const int nClass = s.nClass;
    MatrixView<double> importance(s.importance, nVar, nClass + 2);
    MatrixView<double> importanceSD(s.importanceSD, nVar, nClass + 1);
    MatrixView<double> local(s.localImportance, nVar, nCase);

    clearArray(s.correctByClass, nClass);
    int nCorrect = 0;
    for (int n = 0; n < nCase; ++n) {
        if (s.inBag[n] == 0 && s.treeClass[n] == s.classLabel[n]) {
            s.correctByClass[s.classLabel[n] - 1] += 1;
            ++nCorrect;
        }
    }
    const model::ClassificationTree tree{s.childPair, s.nodeState, s.splitPoint,
                                         s.splitVar,  s.nodeClass, s.nodeCount,
                                         model::FactorRouting{s.levelSets, nullptr, false}};
    // A negative condMaxSplits is taken as 0: the plain permutation, since no
    // group codes exist for it.
    const bool grouped = s.condMaxSplits > 0;
    for (int v = 0; v < nVar; ++v) {
        if (s.varUsed[v] != 1) continue;
        clearArray(s.correctPermByClass, nClass);
        int nCorrectPerm = 0;
        int nGroups = 0;
        if (grouped) {
            nGroups = permutation::groupByTreeSplits(s.x, nCase, nVar, s.nodeState, s.splitPoint, s.splitVar,
                                                     s.nodeCount, s.levelCount, s.maxLevels, v, s.groupCode,
                                                     s.condMaxSplits, s.condVarMask, s.conditioningNodes, s.levelTable,
                                                     s.levelSets);
            if (s.recordPermutation)
                for (int n = 0; n < nCase; ++n)
                    s.lastGroupCode[n + static_cast<long>(v) * nCase] = s.groupCode[n];
        }
        double *row = s.x + v;
        for (int n = 0; n < nCase; ++n) s.savedColumn[n] = row[static_cast<long>(n) * nVar];
        if (grouped)
            permutation::permuteOutOfBagByGroup(v, s.x, s.inBag, nCase, nVar, s.groupCode, nGroups, s.shuffle);
        else
            permutation::permuteOutOfBag(v, s.x, s.inBag, nCase, nVar, s.shuffle.values);
        if (s.recordPermutation)
            for (int n = 0; n < nCase; ++n)
                s.lastPermutedX[n + static_cast<long>(v) * nCase] = row[static_cast<long>(n) * nVar];
        predictPermuted(s, tree, v);
        for (int n = 0; n < nCase; ++n) {
            if (s.inBag[n] == 0) {
                const int label = s.classLabel[n];
                if (s.permClass[n] == label) {
                    s.correctPermByClass[label - 1] += 1;
                    ++nCorrectPerm;
                }
                if (s.doLocalImportance && s.permClass[n] != s.treeClass[n])
                    local(v, n) += s.permClass[n] == label ? -1.0 : 1.0;
            }
            row[static_cast<long>(n) * nVar] = s.savedColumn[n];
        }
        for (int c = 0; c < nClass; ++c) {
            if (s.oobByClass[c] <= 0) continue;
            const double d = static_cast<double>(s.correctByClass[c] - s.correctPermByClass[c]);
            const double count = static_cast<double>(s.oobByClass[c]);
            importance(v, c) += d / count;
            importanceSD(v, c) += (d * d) / count;
        }
        if (s.nOob > 0) {
            const double d = static_cast<double>(nCorrect - nCorrectPerm);
            const double count = static_cast<double>(s.nOob);
            importance(v, nClass) += d / count;
            importanceSD(v, nClass) += (d * d) / count;
        }
    }
}

void finishImportance(double *importance, double *importanceSD, double *localImportance,
                      const double *gainSum, const int *oobCount, int nVar, int nCase, int nClass, int ntree,
                      bool doLocalImportance) {
    MatrixView<double> imp(importance, nVar, nClass + 2);
    MatrixView<double> sd(importanceSD, nVar, nClass + 1);
    MatrixView<double> local(localImportance, nVar, nCase);
    const double trees = static_cast<double>(ntree);
    for (int v = 0; v < nVar; ++v) {
        if (doLocalImportance)
            for (int n = 0; n < nCase; ++n) local(v, n) /= static_cast<double>(oobCount[n]);
        for (int c = 0; c <= nClass; ++c) {
            const double a = imp(v, c) / trees;
            sd(v, c) = std::sqrt((sd(v, c) / trees - a * a) / trees);
            imp(v, c) = a;
        }
        imp(v, nClass + 1) = gainSum[v];
    }
}

}  // namespace thornbeck::classification
