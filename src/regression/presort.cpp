// The regression trainer's presorted order: every numeric variable is
// sorted once per training call over all cases, and each tree's sample
// order is read off it in linear time; a variable of few distinct values
// gets ranks instead, which need no order. The order of equal values here
// is our own; the split search uses it only where that order cannot change
// a sum (see split_search.cpp).
#include <algorithm>

#include "regression/regression.h"
#include "regression/worker_team.h"

namespace thornbeck::regression {

void presortVariable(const double *x, int nCase, int nVar, const int *levelCount, int v, int *caseOrder,
                     unsigned char *presorted, int *binCount, double *binValue, unsigned char *caseRank,
                     double *keys, int *cases) {
    presorted[v] = 0;
    binCount[v] = 0;
    if (levelCount[v] != 1) return;
    bool hasNan = false;
    for (int j = 0; j < nCase; ++j) {
        keys[j] = x[v + static_cast<long>(j) * nVar];
        hasNan |= keys[j] != keys[j];
        cases[j] = j;
    }
    // A NaN has no place in an order; such a variable is always sorted
    // by the host, as without a presort.
    if (hasNan) return;
    // Ties by case number: a strict weak order on NaN-free keys.
    std::sort(cases, cases + nCase, [keys](int a, int b) {
        return keys[a] < keys[b] || (keys[a] == keys[b] && a < b);
    });
    int distinct = 0;
    for (int i = 0; i < nCase && distinct <= kMaxBins; ++i)
        if (i == 0 || keys[cases[i - 1]] < keys[cases[i]]) ++distinct;
    if (distinct <= kMaxBins) {
        // Ranks of the distinct values (equal values, -0 and +0 among
        // them, share one).
        double *value = binValue + static_cast<long>(v) * kMaxBins;
        unsigned char *rank = caseRank + static_cast<long>(v) * nCase;
        int r = -1;
        for (int i = 0; i < nCase; ++i) {
            if (i == 0 || keys[cases[i - 1]] < keys[cases[i]]) value[++r] = keys[cases[i]];
            rank[cases[i]] = static_cast<unsigned char>(r);
        }
        binCount[v] = distinct;
        return;
    }
    std::copy(cases, cases + nCase, caseOrder + static_cast<long>(v) * nCase);
    presorted[v] = 1;
}

void presortCases(const double *x, int nCase, int nVar, const int *levelCount, int *caseOrder,
                  unsigned char *presorted, int *binCount, double *binValue,
                  unsigned char *caseRank, double *keys, int *cases) {
    for (int v = 0; v < nVar; ++v)
        presortVariable(x, nCase, nVar, levelCount, v, caseOrder, presorted, binCount, binValue, caseRank, keys,
                        cases);
}

void deriveSampleRanks(const unsigned char *caseRank, const int *binCount, int nCase, int nVar,
                       const int *sampleCase, int nSample, unsigned char *columnRank) {
    for (int v = 0; v < nVar; ++v) {
        if (binCount[v] == 0) continue;
        const unsigned char *from = caseRank + static_cast<long>(v) * nCase;
        unsigned char *to = columnRank + static_cast<long>(v) * nSample;
        for (int n = 0; n < nSample; ++n) to[n] = from[sampleCase[n]];
    }
}

void deriveSampleOrder(const int *casePresort, const unsigned char *presorted, int nCase,
                       int nVar, const int *sampleCase, int nSample, int *sortedColumns,
                       int *caseStart, int *byCase, WorkerTeam *team) {
    // The sample's columns grouped by case, each group in increasing order.
    std::fill(caseStart, caseStart + nCase + 1, 0);
    for (int n = 0; n < nSample; ++n) ++caseStart[sampleCase[n] + 1];
    for (int k = 0; k < nCase; ++k) caseStart[k + 1] += caseStart[k];
    for (int n = 0; n < nSample; ++n) byCase[caseStart[sampleCase[n]]++] = n;
    // caseStart[k] now ends case k's group; the group starts at
    // caseStart[k - 1] (0 for the first case).
    // One variable's row, each an independent task.
    auto deriveRow = [&](int v, int) {
        if (presorted[v] == 0) return;
        const int *cases = casePresort + static_cast<long>(v) * nCase;
        int *to = sortedColumns + static_cast<long>(v) * nSample;
        int written = 0;
        for (int i = 0; i < nCase; ++i) {
            const int k = cases[i];
            const int first = k > 0 ? caseStart[k - 1] : 0;
            const int count = caseStart[k] - first;
            // Most cases are drawn at most four times: copy four entries
            // without a test and keep `count` of them; the excess lies
            // within this row (later writes overwrite it) or, at the row's
            // end, is not written. byCase has the slack to read.
            const int *from = byCase + first;
            int *out = to + written;
            if (written + 4 <= nSample) {
                out[0] = from[0];
                out[1] = from[1];
                out[2] = from[2];
                out[3] = from[3];
                for (int g = 4; g < count; ++g) out[g] = from[g];
            } else {
                for (int g = 0; g < count; ++g) out[g] = from[g];
            }
            written += count;
        }
    };
    if (team != nullptr && team->size() > 1) {
        team->forEach(nVar, deriveRow);
    } else {
        for (int v = 0; v < nVar; ++v) deriveRow(v, 0);
    }
}

}  // namespace thornbeck::regression
