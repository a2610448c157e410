// The running out-of-bag and test outputs of a regression forest, tree after
// tree, and the final normalisation of its sums over trees. The trainer, a
// block's finish and the combination of blocks all call these, so that one
// run and a replay over the same trees do the same arithmetic in the same
// order.
#ifndef THORNBECK_REGRESSION_OUT_OF_BAG_H
#define THORNBECK_REGRESSION_OUT_OF_BAG_H

#include "regression/regression.h"

namespace thornbeck::regression {

// The data and the running outputs one forest's aggregation reads and writes.
struct OutOfBagState {
    const double *y;
    int nCase;
    bool biasCorr;
    const double *yTest;  // null without a labelled test set
    int nTest;            // 0 without a test set
    bool testLabelled;
    double *oobPred;   // nCase, running means before bias correction
    int *oobCount;     // nCase
    double *testPred;  // nTest, running means before bias correction
    double *biasCoef;  // 2, refitted after every tree with bias correction
};

// Adds one tree's predictions of its out-of-bag cases (`inBag(n)` false) to
// the running means. residual[n] = prediction - y for those cases (unless
// residual is null), and treeErr their squared sum. Returns the error of
// the forest so far over every case out of bag at least once (NaN while
// there is none), bias corrected with the line refitted here when asked.
template <typename InBag>
double addOutOfBagTree(const OutOfBagState &s, InBag inBag, const double *treePred, double *residual,
                       double &treeErr) {
    treeErr = 0.0;
    double errSum = 0.0;
    int counted = 0;
    for (int n = 0; n < s.nCase; ++n) {
        if (!inBag(n)) {
            const double count = static_cast<double>(s.oobCount[n]);
            s.oobPred[n] = (count * s.oobPred[n] + treePred[n]) / (count + 1.0);
            s.oobCount[n] += 1;
            const double r = treePred[n] - s.y[n];
            if (residual != nullptr) residual[n] = r;
            treeErr += r * r;
        }
        if (s.oobCount[n] > 0) {
            ++counted;
            const double e = s.y[n] - s.oobPred[n];
            errSum += e * e;
        }
    }
    double mse = errSum / static_cast<double>(counted);
    if (s.biasCorr) fitLine(s.nCase, s.oobPred, s.y, s.biasCoef, &mse, s.oobCount);
    return mse;
}

// Adds tree number `treesBefore` + 1's test predictions to the running
// means; returns the test error so far (bias corrected with the current
// line), 0 for an unlabelled test set.
double addTestTree(const OutOfBagState &s, int treesBefore, const double *testTreePred);

// After the last tree: the bias correction of oobPred (cases out of bag at
// least once) and testPred.
void correctBias(const OutOfBagState &s);

// The sums over ntree trees, finished in place as one run finishes them.
struct ForestSums {
    int nCase;
    int nVar;
    int ntree;
    bool doImportance;
    bool doLocalImportance;
    // doImportance: nVar sums of the measure, then nVar gain sums; else
    // nVar gain sums. Finished: means, then gain / ntree.
    double *importance;
    double *importanceSD;     // nVar sums of squares (doImportance)
    double *localImportance;  // nVar x nCase (doLocalImportance)
    const int *oobCount;      // nCase
    double *proximity;        // nCase x nCase co-occurrence counts, or null
    const int *oobPairCount;  // null: divide the proximities by ntree
    double *proxTest;         // proxTestCells counts, or null
    long proxTestCells;
};

void finishSums(const ForestSums &s);

}  // namespace thornbeck::regression

#endif
