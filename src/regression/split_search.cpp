// Best split of one regression-tree node: nVarTry candidate variables drawn
// without replacement, each sorted over the node's cases and scanned for the
// gap that most reduces the node's sum of squared deviations. Categorical
// candidates are scanned as numeric ones by replacing each level with its
// mean response in the node; the winning threshold becomes a subset code.
#include "host/host_services.h"
#include "regression/regression.h"
#include "thornbeck.h"
#include "util/array_view.h"

namespace thornbeck::regression {
namespace {

constexpr int kMaxLevels = 32;

// Per-level mean response of a categorical candidate over the node, 0 for a
// level without a case. Levels are read by truncation toward zero.
void levelMeans(const double *xv, long caseStride, const int *caseOrder, const double *response,
                int nodeStart, int nodeEnd, int nLevels, double *mean) {
    int count[kMaxLevels];
    double sum[kMaxLevels];
    zeroInt(count, kMaxLevels);
    zeroDouble(sum, kMaxLevels);
    for (int p = nodeStart; p <= nodeEnd; ++p) {
        const int level = static_cast<int>(xv[(caseOrder[p] - 1) * caseStride]);
        sum[level - 1] += response[p];
        count[level - 1] += 1;
    }
    for (int l = 0; l < nLevels; ++l)
        mean[l] = count[l] > 0 ? sum[l] / static_cast<double>(count[l]) : 0.0;
}

// The value the winner gave the case at position p: its predictor value, or
// for a categorical winner the node mean of its level.
inline double winnerValue(const double *xv, long caseStride, int column1, bool categorical,
                          const double *winnerMean) {
    const double v = xv[(column1 - 1) * caseStride];
    return categorical ? winnerMean[static_cast<int>(v) - 1] : v;
}

}  // namespace

void searchBestSplit(const SampleMatrix &x, int *caseOrder, const double *y, int nVar,
                     int nodeStart, int nodeEnd, int nVarTry, double nodeSum, int nodePop,
                     const int *levelCount, const SplitScratch &scratch, SplitResult &result) {
    double *value = scratch.value;
    double *sorted = scratch.sorted;
    double *response = scratch.response;
    int *companion = scratch.companion;
    int *pool = scratch.pool;

    result.found = false;
    result.bestVar = -1;
    result.bestGain = 0.0;

    double candidateMean[kMaxLevels];
    double winnerMean[kMaxLevels];
    zeroDouble(candidateMean, kMaxLevels);
    zeroDouble(winnerMean, kMaxLevels);

    // The responses in node position order are the same for every candidate.
    for (int p = nodeStart; p <= nodeEnd; ++p) response[p] = y[caseOrder[p] - 1];

    for (int i = 0; i < nVar; ++i) pool[i] = i;
    int last = nVar - 1;
    double critMax = 0.0;
    double bestSplit = 0.0;
    const double critParent = (nodeSum * nodeSum) / static_cast<double>(nodePop);

    for (int t = 0; t < nVarTry; ++t) {
        // One draw per candidate, whether or not it can split the node.
        const int j = indexFromUniform(unif_rand(), last + 1);
        const int kv = pool[j];
        pool[j] = pool[last];
        pool[last] = kv;
        --last;

        const double *xv = x.variable(kv);
        const int nLevels = levelCount[kv];
        if (nLevels == 1) {
            for (int p = nodeStart; p <= nodeEnd; ++p)
                value[p] = xv[(caseOrder[p] - 1) * x.caseStride];
        } else {
            levelMeans(xv, x.caseStride, caseOrder, response, nodeStart, nodeEnd, nLevels,
                       candidateMean);
            for (int p = nodeStart; p <= nodeEnd; ++p)
                value[p] = candidateMean[static_cast<int>(xv[(caseOrder[p] - 1) * x.caseStride]) - 1];
        }

        // companion[p] - 1 is, after the sort, the position the value at p
        // came from. Only the node's range is sorted, so only it is filled.
        for (int p = nodeStart; p <= nodeEnd; ++p) {
            sorted[p] = value[p];
            companion[p] = p + 1;
        }
        R_qsort_I(sorted, companion, nodeStart + 1, nodeEnd + 1);
        if (sorted[nodeStart] >= sorted[nodeEnd]) continue;  // constant in the node

        double sumLeft = 0.0;
        double sumRight = nodeSum;
        double critVar = 0.0;
        double threshold = 0.0;
        for (int p = nodeStart; p < nodeEnd; ++p) {
            const double d = response[companion[p] - 1];
            sumLeft += d;
            sumRight -= d;
            // No threshold between equal values; the sums still move.
            if (sorted[p] < sorted[p + 1]) {
                const int nLeft = p - nodeStart + 1;
                const int nRight = nodePop - nLeft;
                const double crit = (sumLeft * sumLeft / static_cast<double>(nLeft) +
                                     sumRight * sumRight / static_cast<double>(nRight)) -
                                    critParent;
                // Strict: the lowest qualifying gap wins a tie.
                if (crit > critVar) {
                    critVar = crit;
                    threshold = (sorted[p] + sorted[p + 1]) * 0.5;
                }
            }
        }
        // Strict: the earliest drawn candidate wins a tie, and a criterion
        // of 0 or less never splits.
        if (critVar > critMax) {
            bestSplit = threshold;
            result.bestVar = kv + 1;
            critMax = critVar;
            if (nLevels > 1)
                for (int l = 0; l < nLevels; ++l) winnerMean[l] = candidateMean[l];
        }
    }
    result.bestGain = critMax;
    if (result.bestVar == -1) return;

    // Partition: the cases whose winner value is <= the threshold first, the
    // others after, each group in its present order. The winner values are
    // recomputed rather than kept: they are the same doubles. A value that
    // compares neither way (NaN) goes with the second group, so that no case
    // is lost.
    const int kv = result.bestVar - 1;
    const double *xv = x.variable(kv);
    const int nLevels = levelCount[kv];
    const bool categorical = nLevels > 1;
    int nLeft = 0;
    for (int p = nodeStart; p <= nodeEnd; ++p)
        if (winnerValue(xv, x.caseStride, caseOrder[p], categorical, winnerMean) <= bestSplit)
            companion[nodeStart + nLeft++] = caseOrder[p];
    int next = nodeStart + nLeft;
    for (int p = nodeStart; p <= nodeEnd; ++p)
        if (!(winnerValue(xv, x.caseStride, caseOrder[p], categorical, winnerMean) <= bestSplit))
            companion[next++] = caseOrder[p];
    for (int p = nodeStart; p <= nodeEnd; ++p) caseOrder[p] = companion[p];

    // Each daughter keeps at least one position.
    int leftEnd = Rf_imax2(nodeStart + nLeft - 1, nodeStart);
    if (leftEnd >= nodeEnd) leftEnd = nodeEnd - 1;

    if (categorical) {
        // Strict: a level whose mean equals the threshold goes right. A level
        // absent from the node has mean 0 and goes left exactly when the
        // threshold is positive.
        int flags[kMaxLevels];
        for (int l = 0; l < nLevels; ++l) flags[l] = winnerMean[l] < bestSplit ? 1 : 0;
        bestSplit = static_cast<double>(pack(nLevels, flags));
    }
    result.found = true;
    result.bestSplit = bestSplit;
    result.leftEnd = leftEnd;
}

}  // namespace thornbeck::regression

using namespace thornbeck::regression;

extern "C" void findBestSplit(double *x, int *caseOrder, double *y, int nVar, int nSample,
                              int nodeStart, int nodeEnd, int *bestVar, double *bestGain,
                              double *bestSplit, int *leftEnd, int *noSplit, int nVarTry,
                              double nodeSum, int nodePop, int *levelCount) {
    const auto samples = static_cast<size_t>(nSample);
    const SplitScratch scratch{
        static_cast<double *>(R_chk_calloc(samples, sizeof(double))),
        static_cast<double *>(R_chk_calloc(samples, sizeof(double))),
        static_cast<double *>(R_chk_calloc(samples, sizeof(double))),
        static_cast<int *>(R_chk_calloc(samples, sizeof(int))),
        static_cast<int *>(R_chk_calloc(static_cast<size_t>(nVar), sizeof(int)))};
    SplitResult result{};
    searchBestSplit(SampleMatrix{x, 1, nVar}, caseOrder, y, nVar, nodeStart, nodeEnd, nVarTry,
                    nodeSum, nodePop, levelCount, scratch, result);
    *bestVar = result.bestVar;
    *bestGain = result.bestGain;
    if (result.found) {
        *bestSplit = result.bestSplit;
        *leftEnd = result.leftEnd;
    } else {
        *noSplit = 1;
    }
    R_chk_free(scratch.pool);
    R_chk_free(scratch.companion);
    R_chk_free(scratch.response);
    R_chk_free(scratch.sorted);
    R_chk_free(scratch.value);
}
