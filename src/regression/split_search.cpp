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
// level without a case. Levels are read by truncation toward zero; the sums
// run in position order.
void levelMeans(const NodeData &data, const double *variable, int nodeStart, int nodeEnd,
                int nLevels, double *mean) {
    int count[kMaxLevels];
    double sum[kMaxLevels];
    zeroInt(count, kMaxLevels);
    zeroDouble(sum, kMaxLevels);
    for (int p = nodeStart; p <= nodeEnd; ++p) {
        const int level = static_cast<int>(data.value(variable, p));
        sum[level - 1] += data.response[p];
        count[level - 1] += 1;
    }
    for (int l = 0; l < nLevels; ++l)
        mean[l] = count[l] > 0 ? sum[l] / static_cast<double>(count[l]) : 0.0;
}

}  // namespace

void searchBestSplit(const NodeData &data, int nVar, int nodeStart, int nodeEnd, int nVarTry,
                     double nodeSum, int nodePop, const int *levelCount,
                     const SplitScratch &scratch, SplitResult &result) {
    double *sorted = scratch.sorted;
    int *companion = scratch.companion;
    int *pool = scratch.pool;
    const double *response = data.response;  // over the node's range, position order

    result.found = false;
    result.bestVar = -1;
    result.bestGain = 0.0;

    double candidateMean[kMaxLevels];
    double winnerMean[kMaxLevels];
    zeroDouble(candidateMean, kMaxLevels);
    zeroDouble(winnerMean, kMaxLevels);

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

        // The candidate's values in position order go straight into the sort
        // array (a categorical case takes its level's mean); companion[p] - 1
        // is, after the sort, the position the value at p came from. Only
        // the node's range is sorted, so only it is filled.
        const double *variable = data.variable(kv);
        const int nLevels = levelCount[kv];
        // `differs` counts values unequal to the first one (a NaN counts).
        int differs = 0;
        if (nLevels == 1) {
            const double first = data.value(variable, nodeStart);
            for (int p = nodeStart; p <= nodeEnd; ++p) {
                const double v = data.value(variable, p);
                sorted[p] = v;
                companion[p] = p + 1;
                differs += v != first ? 1 : 0;
            }
        } else {
            levelMeans(data, variable, nodeStart, nodeEnd, nLevels, candidateMean);
            const double first = candidateMean[static_cast<int>(data.value(variable, nodeStart)) - 1];
            for (int p = nodeStart; p <= nodeEnd; ++p) {
                const double v = candidateMean[static_cast<int>(data.value(variable, p)) - 1];
                sorted[p] = v;
                companion[p] = p + 1;
                differs += v != first ? 1 : 0;
            }
        }
        // A candidate constant in the node cannot split it: the sorted range
        // would have first >= last. Skipping the sort then changes nothing.
        if (differs == 0) continue;
        R_qsort_I(sorted, companion, nodeStart + 1, nodeEnd + 1);
        if (sorted[nodeStart] >= sorted[nodeEnd]) continue;  // constant in the node

        double sumLeft = 0.0;
        double sumRight = nodeSum;
        double critVar = 0.0;
        double threshold = 0.0;
        // The daughters' sizes as doubles, counted exactly.
        double nLeft = 0.0;
        double nRight = static_cast<double>(nodePop);
        for (int p = nodeStart; p < nodeEnd; ++p) {
            const double d = response[companion[p] - 1];
            sumLeft += d;
            sumRight -= d;
            nLeft += 1.0;
            nRight -= 1.0;
            // No threshold between equal values; the sums still move.
            if (sorted[p] < sorted[p + 1]) {
                const double crit =
                    (sumLeft * sumLeft / nLeft + sumRight * sumRight / nRight) - critParent;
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

    // The left daughter: the cases whose winner value is <= the threshold.
    // The winner values are recomputed rather than kept (they are the same
    // doubles). A value that compares neither way (NaN) goes right, so that
    // no case is lost.
    const double *variable = data.variable(result.bestVar - 1);
    const int nLevels = levelCount[result.bestVar - 1];
    unsigned char *side = scratch.side;
    int nLeft = 0;
    if (nLevels == 1) {
        for (int p = nodeStart; p <= nodeEnd; ++p) {
            side[p] = data.value(variable, p) <= bestSplit ? 1 : 0;
            nLeft += side[p];
        }
    } else {
        for (int p = nodeStart; p <= nodeEnd; ++p) {
            side[p] = winnerMean[static_cast<int>(data.value(variable, p)) - 1] <= bestSplit ? 1 : 0;
            nLeft += side[p];
        }
    }
    // Each daughter keeps at least one position.
    int leftEnd = Rf_imax2(nodeStart + nLeft - 1, nodeStart);
    if (leftEnd >= nodeEnd) leftEnd = nodeEnd - 1;

    if (nLevels > 1) {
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
    result.nLeft = nLeft;
}

}  // namespace thornbeck::regression

using namespace thornbeck::regression;

extern "C" void findBestSplit(double *x, int *caseOrder, double *y, int nVar, int nSample,
                              int nodeStart, int nodeEnd, int *bestVar, double *bestGain,
                              double *bestSplit, int *leftEnd, int *noSplit, int nVarTry,
                              double nodeSum, int nodePop, int *levelCount) {
    const auto samples = static_cast<size_t>(nSample);
    double *response = static_cast<double *>(R_chk_calloc(samples, sizeof(double)));
    int *destination = static_cast<int *>(R_chk_calloc(samples, sizeof(int)));
    int *spare = static_cast<int *>(R_chk_calloc(samples, sizeof(int)));
    const SplitScratch scratch{static_cast<double *>(R_chk_calloc(samples, sizeof(double))),
                               static_cast<int *>(R_chk_calloc(samples, sizeof(int))),
                               static_cast<unsigned char *>(R_chk_calloc(samples, 1)),
                               static_cast<int *>(R_chk_calloc(static_cast<size_t>(nVar), sizeof(int)))};
    for (int p = nodeStart; p <= nodeEnd; ++p) response[p] = y[caseOrder[p] - 1];
    const NodeData data{x, 1, nVar, caseOrder, response};
    SplitResult result{};
    searchBestSplit(data, nVar, nodeStart, nodeEnd, nVarTry, nodeSum, nodePop, levelCount, scratch,
                    result);
    *bestVar = result.bestVar;
    *bestGain = result.bestGain;
    if (result.found) {
        partitionDestinations(scratch.side, nodeStart, nodeEnd, result.nLeft, destination);
        partitionRange(caseOrder, destination, nodeStart, nodeEnd, spare);
        *bestSplit = result.bestSplit;
        *leftEnd = result.leftEnd;
    } else {
        *noSplit = 1;
    }
    R_chk_free(scratch.pool);
    R_chk_free(scratch.side);
    R_chk_free(scratch.companion);
    R_chk_free(scratch.sorted);
    R_chk_free(spare);
    R_chk_free(destination);
    R_chk_free(response);
}
