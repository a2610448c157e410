// Growing one regression tree: nodes are examined in creation order, each
// open node is handed to the split search, and a split appends its two
// daughters behind the existing nodes. Every node records its mean
// response and sum of squared deviations, every split node its gain.
#include "host/host_services.h"
#include "regression/regression.h"
#include "thornbeck.h"
#include "util/array_view.h"

namespace thornbeck::regression {
namespace {

constexpr int kUnused = 0;
constexpr int kTerminal = -1;
constexpr int kOpen = -2;
constexpr int kSplit = -3;

// Splits each presorted row over positions start .. end into the left
// daughter's columns (the columns of caseOrder[start .. leftEnd]) and the
// right daughter's, each in its present order, so that every row keeps its
// ascending order within both daughters. Only rows of daughters that will
// be searched are needed: with one of them terminal the other is compacted
// in place. `spare` holds nSample ints.
void partitionOrder(const SampleOrder &order, const int *caseOrder, int nVar, int nSample,
                    int start, int leftEnd, int end, bool leftOpen, bool rightOpen, int *spare) {
    unsigned char *inLeft = order.inLeft;
    for (int p = start; p <= end; ++p) inLeft[caseOrder[p] - 1] = p <= leftEnd ? 1 : 0;
    for (int v = 0; v < nVar; ++v) {
        if (order.presorted[v] == 0) continue;
        int *row = order.sortedColumns + static_cast<long>(v) * nSample;
        if (leftOpen && rightOpen) {
            // The left columns move down in place (never past the reading
            // position), the right ones go through spare.
            int left = start;
            int right = 0;
            for (int p = start; p <= end; ++p) {
                const int c = row[p];
                const int s = inLeft[c];
                row[left] = c;
                spare[right] = c;
                left += s;
                right += 1 - s;
            }
            for (int i = 0; i < right; ++i) row[leftEnd + 1 + i] = spare[i];
        } else if (leftOpen) {
            int left = start;
            for (int p = start; p <= end; ++p) {
                const int c = row[p];
                row[left] = c;
                left += inLeft[c];
            }
        } else {
            int right = end;
            for (int p = end; p >= start; --p) {
                const int c = row[p];
                row[right] = c;
                right -= 1 - inLeft[c];
            }
        }
    }
}

// nodeValue and nodeSumSq of the node holding positions first .. last.
void setNodeMoments(const double *y, const int *caseOrder, int first, int last, double *nodeValue,
                    double *nodeSumSq) {
    RunningMoments moments;
    for (int p = first; p <= last; ++p) moments.add(y[caseOrder[p] - 1]);
    *nodeValue = moments.mean;
    *nodeSumSq = moments.sumSq;
}

}  // namespace

void growTree(const double *x, long varStride, long caseStride, const double *y, int nVar,
              int nSample, const TreeSlice &tree, int maxNodes, int *nodeCount, int minNodeSize,
              int nVarTry, const int *levelCount, double *gainSum, int *varUsed,
              const GrowScratch &scratch, const SampleOrder *order) {
    int *caseOrder = scratch.caseOrder;
    int *nodeStart = scratch.nodeStart;
    int *nodePop = scratch.nodePop;
    NodeData data{x, varStride, caseStride, caseOrder, scratch.response};
    if (order != nullptr) {
        data.columnResponse = y;
        data.sortedColumns = order->sortedColumns;
        data.orderStride = nSample;
        data.presorted = order->presorted;
        data.columnRank = order->columnRank;
        data.binCount = order->binCount;
        data.binValue = order->binValue;
    }

    clearArray(tree.nodeState, maxNodes);
    clearArray(tree.nodeValue, maxNodes);
    clearArray(tree.nodeSumSq, maxNodes);
    clearArray(tree.splitGain, maxNodes);
    clearArray(nodeStart, maxNodes);
    clearArray(nodePop, maxNodes);
    for (int i = 0; i < nSample; ++i) caseOrder[i] = i + 1;

    // The root is always open, whatever minNodeSize is.
    nodeStart[0] = 0;
    nodePop[0] = nSample;
    tree.nodeState[0] = kOpen;
    setNodeMoments(y, caseOrder, 0, nSample - 1, &tree.nodeValue[0], &tree.nodeSumSq[0]);

    int ncur = 0;  // index of the last node created
    for (int k = 0; k < maxNodes - 2; ++k) {
        if (k > ncur || ncur >= maxNodes - 2) break;
        if (tree.nodeState[k] != kOpen) continue;

        const int start = nodeStart[k];
        const int pop = nodePop[k];
        const int end = start + pop - 1;
        // The responses in position order are the same for every candidate.
        for (int p = start; p <= end; ++p) scratch.response[p] = y[caseOrder[p] - 1];
        // The node's sum as size times mean, not a fresh sum.
        const double nodeSum = static_cast<double>(pop) * tree.nodeValue[k];
        SplitResult split{};
        searchBestSplit(data, nVar, start, end, nVarTry, nodeSum, pop, levelCount, scratch.split,
                        split);
        if (!split.found) {
            tree.nodeState[k] = kTerminal;
            continue;
        }
        // The left daughter's cases first, each group in its present order.
        partitionDestinations(scratch.split.side, start, end, split.nLeft, scratch.destination);
        partitionRange(caseOrder, scratch.destination, start, end, scratch.spare);

        const int v = split.bestVar;
        tree.splitVar[k] = v;
        varUsed[v - 1] = 1;
        tree.splitPoint[k] = split.bestSplit;
        gainSum[v - 1] += split.bestGain;
        tree.splitGain[k] = split.bestGain;
        tree.nodeState[k] = kSplit;

        const int left = ncur + 1;
        const int right = ncur + 2;
        nodePop[left] = split.leftEnd - start + 1;
        nodePop[right] = end - split.leftEnd;
        nodeStart[left] = start;
        nodeStart[right] = split.leftEnd + 1;

        setNodeMoments(y, caseOrder, start, split.leftEnd, &tree.nodeValue[left],
                       &tree.nodeSumSq[left]);
        tree.nodeState[left] = nodePop[left] <= minNodeSize ? kTerminal : kOpen;
        setNodeMoments(y, caseOrder, split.leftEnd + 1, end, &tree.nodeValue[right],
                       &tree.nodeSumSq[right]);
        tree.nodeState[right] = nodePop[right] <= minNodeSize ? kTerminal : kOpen;
        if (order != nullptr && order->sortedColumns != nullptr &&
            (tree.nodeState[left] == kOpen || tree.nodeState[right] == kOpen))
            partitionOrder(*order, caseOrder, nVar, nSample, start, split.leftEnd, end,
                           tree.nodeState[left] == kOpen, tree.nodeState[right] == kOpen,
                           scratch.spare);

        tree.leftChild[k] = left + 1;
        tree.rightChild[k] = right + 1;
        ncur += 2;
    }

    // Open nodes never examined (capacity or the loop bound ran out) end
    // terminal.
    int unused = 0;
    for (int k = 0; k < maxNodes; ++k) {
        if (tree.nodeState[k] == kUnused) ++unused;
        else if (tree.nodeState[k] == kOpen) tree.nodeState[k] = kTerminal;
    }
    *nodeCount = maxNodes - unused;
}

}  // namespace thornbeck::regression

using namespace thornbeck::regression;

extern "C" void regTree(double *x, double *y, int nVar, int nSample, int *leftChild,
                        int *rightChild, double *splitPoint, double *nodeValue, int *nodeState,
                        int maxNodes, int *nodeCount, int minNodeSize, int nVarTry, int *splitVar,
                        int *levelCount, double *gainSum, int *varUsed, double *nodeSumSq,
                        double *splitGain) {
    const auto samples = static_cast<size_t>(nSample);
    const auto nodes = static_cast<size_t>(maxNodes);
    const GrowScratch scratch{
        SplitScratch{static_cast<double *>(R_chk_calloc(samples, sizeof(double))),
                     static_cast<int *>(R_chk_calloc(samples, sizeof(int))),
                     static_cast<unsigned char *>(R_chk_calloc(samples, 1)),
                     static_cast<int *>(R_chk_calloc(static_cast<size_t>(nVar), sizeof(int))),
                     static_cast<CandidateEval *>(
                         R_chk_calloc(static_cast<size_t>(nVar), sizeof(CandidateEval)))},
        static_cast<int *>(R_chk_calloc(samples, sizeof(int))),
        static_cast<double *>(R_chk_calloc(samples, sizeof(double))),
        static_cast<int *>(R_chk_calloc(nodes, sizeof(int))),
        static_cast<int *>(R_chk_calloc(nodes, sizeof(int))),
        static_cast<int *>(R_chk_calloc(samples, sizeof(int))),
        static_cast<int *>(R_chk_calloc(samples, sizeof(int)))};
    const TreeSlice tree{leftChild, rightChild, splitPoint, nodeValue,
                         nodeState, splitVar,   nodeSumSq,  splitGain};
    growTree(x, 1, nVar, y, nVar, nSample, tree, maxNodes, nodeCount, minNodeSize, nVarTry,
             levelCount, gainSum, varUsed, scratch, nullptr);
    R_chk_free(scratch.spare);
    R_chk_free(scratch.destination);
    R_chk_free(scratch.nodePop);
    R_chk_free(scratch.nodeStart);
    R_chk_free(scratch.response);
    R_chk_free(scratch.caseOrder);
    R_chk_free(scratch.split.candidates);
    R_chk_free(scratch.split.pool);
    R_chk_free(scratch.split.side);
    R_chk_free(scratch.split.companion);
    R_chk_free(scratch.split.sorted);
}
