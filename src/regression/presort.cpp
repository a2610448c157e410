// The regression trainer's presorted order: every numeric variable is
// sorted once per training call over all cases, and each tree's sample
// order is read off it in linear time. The order of equal values here is
// our own; the split search uses the order only where that order cannot
// change a sum (see split_search.cpp).
#include <algorithm>

#include "regression/regression.h"

namespace thornbeck::regression {

void presortCases(const double *x, int nCase, int nVar, const int *levelCount, int *caseOrder,
                  unsigned char *presorted, double *keys, int *cases) {
    for (int v = 0; v < nVar; ++v) {
        presorted[v] = 0;
        if (levelCount[v] != 1) continue;
        bool hasNan = false;
        for (int j = 0; j < nCase; ++j) {
            keys[j] = x[v + static_cast<long>(j) * nVar];
            hasNan |= keys[j] != keys[j];
            cases[j] = j;
        }
        // A NaN has no place in an order; such a variable is always sorted
        // by the host, as without a presort.
        if (hasNan) continue;
        // Ties by case number: a strict weak order on NaN-free keys.
        std::sort(cases, cases + nCase, [keys](int a, int b) {
            return keys[a] < keys[b] || (keys[a] == keys[b] && a < b);
        });
        std::copy(cases, cases + nCase, caseOrder + static_cast<long>(v) * nCase);
        presorted[v] = 1;
    }
}

void deriveSampleOrder(const int *casePresort, const unsigned char *presorted, int nCase,
                       int nVar, const int *sampleCase, int nSample, int *sortedColumns,
                       int *caseStart, int *byCase) {
    // The sample's columns grouped by case, each group in increasing order.
    std::fill(caseStart, caseStart + nCase + 1, 0);
    for (int n = 0; n < nSample; ++n) ++caseStart[sampleCase[n] + 1];
    for (int k = 0; k < nCase; ++k) caseStart[k + 1] += caseStart[k];
    for (int n = 0; n < nSample; ++n) byCase[caseStart[sampleCase[n]]++] = n;
    // caseStart[k] now ends case k's group; the group starts at
    // caseStart[k - 1] (0 for the first case).
    for (int v = 0; v < nVar; ++v) {
        if (presorted[v] == 0) continue;
        const int *cases = casePresort + static_cast<long>(v) * nCase;
        int *to = sortedColumns + static_cast<long>(v) * nSample;
        int written = 0;
        for (int i = 0; i < nCase; ++i) {
            const int k = cases[i];
            for (int g = k > 0 ? caseStart[k - 1] : 0; g < caseStart[k]; ++g) to[written++] = byCase[g];
        }
    }
}

}  // namespace thornbeck::regression
