// Shuffling one variable's values among a tree's out-of-bag cases, plainly
// (permuteOOB) or within groups of cases sharing a code (permuteOOBGroup),
// for permutation importance.
#include <cstdint>

#include "context/context.h"
#include "permutation/permutation.h"
#include "thornbeck.h"
#include "util/array_view.h"

namespace thornbeck::permutation {
namespace {

inline long rowIndex(int permVar, int n, int nVar) {
    return permVar + static_cast<long>(n) * nVar;
}

// Stable LSD radix sort of order[0 .. count-1] by key[order[i]], 8 bits per
// pass and only as many passes as the largest key needs; keys are
// non-negative. On return the sorted list is in the array *result points
// to (order or spare).
int *sortByCode(int *order, int *spare, int count, const int *key, int largestKey) {
    int *from = order;
    int *to = spare;
    const auto largest = static_cast<std::uint32_t>(largestKey);
    for (int shift = 0; shift < 32 && (largest >> shift) != 0U; shift += 8) {
        int bucketStart[257] = {};
        for (int i = 0; i < count; ++i)
            ++bucketStart[((static_cast<std::uint32_t>(key[from[i]]) >> shift) & 0xFFU) + 1];
        if (bucketStart[1] == count) continue;  // every key has this digit 0
        for (int b = 1; b <= 256; ++b) bucketStart[b] += bucketStart[b - 1];
        for (int i = 0; i < count; ++i) {
            const int c = from[i];
            to[bucketStart[(static_cast<std::uint32_t>(key[c]) >> shift) & 0xFFU]++] = c;
        }
        int *t = from;
        from = to;
        to = t;
    }
    return from;
}

}  // namespace

void shuffleValues(double *v, int count) {
    for (int j = count - 1; j >= 0; --j) {
        const int i = indexFromUniform(context::unifRand(), j + 1);
        const double t = v[j];
        v[j] = v[i];
        v[i] = t;
    }
}

void permuteOutOfBag(int permVar, double *x, const int *inBag, int nCase, int nVar,
                     double *values) {
    int k = 0;
    for (int n = 0; n < nCase; ++n)
        if (inBag[n] == 0) values[k++] = x[rowIndex(permVar, n, nVar)];
    shuffleValues(values, k);
    k = 0;
    for (int n = 0; n < nCase; ++n)
        if (inBag[n] == 0) x[rowIndex(permVar, n, nVar)] = values[k++];
}

void permuteOutOfBagByGroup(int permVar, double *x, const int *inBag, int nCase, int nVar,
                            const int *groupCode, int nGroups, const GroupScratch &scratch) {
    // Out-of-bag cases with a code that is shuffled, in case order.
    int count = 0;
    int largest = 0;
    for (int n = 0; n < nCase; ++n) {
        const int g = groupCode[n];
        if (inBag[n] != 0 || g < 0 || g >= nGroups) continue;
        scratch.order[count++] = n;
        if (g > largest) largest = g;
    }
    // Sorted by code, case order kept within a code: each group is then one
    // run, and the runs come in increasing code order, as visiting every
    // code 0 .. nGroups-1 would meet them (codes without a case draw nothing).
    const int *sorted = sortByCode(scratch.order, scratch.spare, count, groupCode, largest);
    for (int runStart = 0; runStart < count;) {
        const int g = groupCode[sorted[runStart]];
        int runEnd = runStart;
        while (runEnd < count && groupCode[sorted[runEnd]] == g) {
            scratch.values[runEnd - runStart] = x[rowIndex(permVar, sorted[runEnd], nVar)];
            ++runEnd;
        }
        shuffleValues(scratch.values, runEnd - runStart);
        for (int i = runStart; i < runEnd; ++i)
            x[rowIndex(permVar, sorted[i], nVar)] = scratch.values[i - runStart];
        runStart = runEnd;
    }
}

}  // namespace thornbeck::permutation
