// The classification forest's running rates and its final normalisation
// (see out_of_bag.h).
#include "classification/out_of_bag.h"

#include "classification/importance.h"
#include "model/proximity.h"

namespace thornbeck::classification {

void outOfBagRates(const VoteState &s, double *rates) {
    oobErrorRates(s.nCase, s.nClass, s.classLabel, s.oobWrong, s.oobVotes, s.oobCount, rates, s.oobClass,
                  s.cutoff, s.classCaseCount);
}

void addTestVotes(const VoteState &s, const int *testTreeClass, int treesDone, double *rates) {
    testSetErrorRates(s.testVotes, testTreeClass, s.testLabel, s.testClass, s.nTest, s.nClass, treesDone,
                      rates, s.testLabelled, s.testClassCount, s.cutoff);
}

// Works in place on raw sums, so it must run once per forest: a second call would divide the gains
// by ntree again. With ntree 500, a gain sum of 1000 becomes 2.
void finishSums(const ForestSums &s) {
    const double trees = static_cast<double>(s.ntree);
    // The division comes before the branch because both arms read gainSum as a mean per tree.
    for (int v = 0; v < s.nVar; ++v) s.gainSum[v] /= trees;
    if (s.doImportance) {
        finishImportance(s.importance, s.importanceSD, s.localImportance, s.gainSum, s.oobCount, s.nVar,
                         s.nCase, s.nClass, s.ntree, s.doLocalImportance);
    } else {
        for (int v = 0; v < s.nVar; ++v) s.importance[v] = s.gainSum[v];
    }
    if (s.proximity != nullptr) model::normalizeProximity(s.proximity, s.nRealCase, s.ntree, s.oobPairCount);
    // Test proximities are divided by the plain number of trees, whereas the training ones above
    // can be scaled by a count per pair through oobPairCount.
    if (s.proxTest != nullptr)
        for (long i = 0; i < s.proxTestCells; ++i) s.proxTest[i] /= trees;
}

}  // namespace thornbeck::classification
