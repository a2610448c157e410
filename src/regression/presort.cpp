// The regression trainer's presorted order: every numeric variable is
// sorted once per training call over all cases, and each tree's order of
// its distinct in-bag cases is read off it in linear time; a variable of
// few distinct values gets ranks instead, which need no order. The order of equal values here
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

void deriveSampleOrder(const int *casePresort, const unsigned char *presorted, int nCase, int nVar,
                       const int *drawCount, int distinct, int *sortedColumns, WorkerTeam *team) {
    // One variable's row, each an independent task. Every case is written
    // and kept only when drawn, so no branch depends on the draws; the
    // scan stops at the last drawn case, so no write leaves the row.
    auto deriveRow = [&](int v, int) {
        if (presorted[v] == 0 || distinct == 0) return;
        const int *cases = casePresort + static_cast<long>(v) * nCase;
        int *to = sortedColumns + static_cast<long>(v) * distinct;
        int written = 0;
        for (int i = 0; i < nCase; ++i) {
            const int k = cases[i];
            to[written] = k;
            written += drawCount[k] != 0 ? 1 : 0;
            if (written == distinct) break;
        }
    };
    if (team != nullptr && team->size() > 1) {
        team->forEach(nVar, deriveRow);
    } else {
        for (int v = 0; v < nVar; ++v) deriveRow(v, 0);
    }
}

}  // namespace thornbeck::regression
