// The regression forest's running test outputs and its final normalisation
// (see out_of_bag.h).
#include "regression/out_of_bag.h"

#include "model/proximity.h"

namespace thornbeck::regression {

double addTestTree(const OutOfBagState &s, int treesBefore, const double *testTreePred) {
    const double done = static_cast<double>(treesBefore);
    // Turns the old mean back into a sum first: mean 4 after 2 trees and a new 7 give (4 * 2 + 7)
    // / 3 = 5.
    for (int n = 0; n < s.nTest; ++n) s.testPred[n] = (s.testPred[n] * done + testTreePred[n]) / (done + 1.0);
    if (!s.testLabelled) return 0.0;
    double sum = 0.0;
    for (int n = 0; n < s.nTest; ++n) {
        // The line is applied to a copy, because testPred must stay an uncorrected mean for the
        // next tree's update.
        const double p = s.biasCorr ? s.testPred[n] * s.biasCoef[1] + s.biasCoef[0] : s.testPred[n];
        const double e = s.yTest[n] - p;
        sum += e * e;
    }
    return sum / static_cast<double>(s.nTest);
}

// Works in place: a second call would apply the line twice, so it must come after the last
// addTestTree.
void correctBias(const OutOfBagState &s) {
    if (!s.biasCorr) return;
    for (int n = 0; n < s.nCase; ++n)
        if (s.oobCount[n] > 0) s.oobPred[n] = s.biasCoef[1] * s.oobPred[n] + s.biasCoef[0];
    for (int n = 0; n < s.nTest; ++n) s.testPred[n] = s.biasCoef[1] * s.testPred[n] + s.biasCoef[0];
}

void finishSums(const ForestSums &s) {
    const double trees = static_cast<double>(s.ntree);
    if (s.proximity != nullptr) model::normalizeProximity(s.proximity, s.nCase, s.ntree, s.oobPairCount);
    if (s.proxTest != nullptr)
        for (long i = 0; i < s.proxTestCells; ++i) s.proxTest[i] /= trees;
    if (s.doImportance) {
        // Only the fields normaliseImportance reads are filled; the rest stay null or zero.
        ImportanceSetup setup{};
        setup.nCase = s.nCase;
        setup.nVar = s.nVar;
        setup.doLocalImportance = s.doLocalImportance;
        setup.importance = s.importance;
        setup.importanceSD = s.importanceSD;
        setup.localImportance = s.localImportance;
        normaliseImportance(setup, s.ntree, s.oobCount);
    }
    // With importance on and nVar 3, the gains are entries 3 to 5; normaliseImportance already
    // divided entries 0 to 2.
    double *gain = s.importance + (s.doImportance ? s.nVar : 0);
    for (int v = 0; v < s.nVar; ++v) gain[v] /= trees;
}

}  // namespace thornbeck::regression
