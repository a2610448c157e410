// Out-of-bag and test-set votes turned into classes and error rates, with
// the forest's vote rule and its random tie-break.
#include "classification/classification.h"
#include "context/context.h"
#include "model/vote_rule.h"
#include "thornbeck.h"
#include "util/array_view.h"

namespace thornbeck::classification {

void oobErrorRates(int nCase, int nClass, const int *classLabel, int *oobWrong, const int *oobVotes,
                   const int *oobCount, double *errorRate, int *oobClass, const double *cutoff,
                   int *classCaseCount) {
    clearArray(classCaseCount, nClass);
    if (oobWrong != nullptr) clearArray(oobWrong, nCase);
    clearArray(errorRate, nClass + 1);
    int counted = 0;
    for (int n = 0; n < nCase; ++n) {
        if (oobCount[n] == 0) continue;
        const int label = classLabel[n];
        ++counted;
        classCaseCount[label - 1] += 1;
        model::chooseClass(oobVotes + static_cast<long>(n) * nClass, nClass, static_cast<double>(oobCount[n]),
                           cutoff, oobClass[n]);
        if (oobClass[n] != label) {
            errorRate[label] += 1.0;
            errorRate[0] += 1.0;
            if (oobWrong != nullptr) oobWrong[n] = 1;
        }
    }
    // A class without counted cases gets 0/0, as does the overall rate.
    errorRate[0] /= static_cast<double>(counted);
    for (int c = 1; c <= nClass; ++c) errorRate[c] /= static_cast<double>(classCaseCount[c - 1]);
}

void testSetErrorRates(double *testVotes, const int *testTreeClass, const int *testLabel, int *testClass,
                       int nTest, int nClass, int nVotes, double *errorRate, bool testLabelled,
                       const int *testClassCount, const double *cutoff) {
    // A tree class of 0 (a single-node tree kept over a sample of zero
    // weight, see classRF) casts no vote instead of writing before the column.
    for (int n = 0; n < nTest; ++n) {
        const int c = testTreeClass[n];
        if (c >= 1 && c <= nClass) testVotes[(c - 1) + static_cast<long>(n) * nClass] += 1.0;
    }
    const double divisor = static_cast<double>(nVotes);
    for (int n = 0; n < nTest; ++n)
        model::chooseClass(testVotes + static_cast<long>(n) * nClass, nClass, divisor, cutoff, testClass[n]);
    if (!testLabelled) return;
    clearArray(errorRate, nClass + 1);
    for (int n = 0; n < nTest; ++n) {
        if (testClass[n] == testLabel[n]) continue;
        errorRate[0] += 1.0;
        errorRate[testLabel[n]] += 1.0;
    }
    errorRate[0] /= static_cast<double>(nTest);
    for (int c = 1; c <= nClass; ++c) errorRate[c] /= static_cast<double>(testClassCount[c - 1]);
}

}  // namespace thornbeck::classification
