// extern "C" adapters of the regression routines: each names its positional
// arguments and calls the internal function that does the work.
#include "context/context.h"
#include "regression/regression.h"
#include "thornbeck.h"

using namespace thornbeck::regression;

// ---- split search (split_search)

extern "C" void findBestSplit(double *x, int *caseOrder, double *y, int nVar, int nSample,
                              int nodeStart, int nodeEnd, int *bestVar, double *bestGain,
                              double *bestSplit, int *leftEnd, int *noSplit, int nVarTry,
                              double nodeSum, int nodePop, int *levelCount) {
    // Buffers span all nSample positions, not just the node's, because they are indexed by
    // absolute position: a node covering 40 to 59 uses response[40] to response[59].
    const auto samples = static_cast<size_t>(nSample);
    double *response = static_cast<double *>(thornbeck::context::checkedCalloc(samples, sizeof(double)));
    int *destination = static_cast<int *>(thornbeck::context::checkedCalloc(samples, sizeof(int)));
    int *spare = static_cast<int *>(thornbeck::context::checkedCalloc(samples, sizeof(int)));
    // Positional, in field order. The first three arrays have an entry per sample, the last two an
    // entry per variable.
    const SplitScratch scratch{static_cast<double *>(thornbeck::context::checkedCalloc(samples, sizeof(double))),
                               static_cast<int *>(thornbeck::context::checkedCalloc(samples, sizeof(int))),
                               static_cast<unsigned char *>(thornbeck::context::checkedCalloc(samples, 1)),
                               static_cast<int *>(thornbeck::context::checkedCalloc(static_cast<size_t>(nVar), sizeof(int))),
                               static_cast<CandidateEval *>(
                                   thornbeck::context::checkedCalloc(static_cast<size_t>(nVar), sizeof(CandidateEval)))};
    // caseOrder holds case numbers counted from 1, so case 7 reads y[6]. nodeEnd is inclusive.
    // Afterwards response[p] belongs to the case at position p, the alignment the search works
    // from.
    for (int p = nodeStart; p <= nodeEnd; ++p) response[p] = y[caseOrder[p] - 1];
    const NodeData data{x, 1, nVar, caseOrder, response};
    // Value-initialised so that bestVar and bestGain, which are copied out even when no split is
    // found, have defined values.
    SplitResult result{};
    searchBestSplit(data, nVar, nodeStart, nodeEnd, nVarTry, nodeSum, nodePop, levelCount, scratch,
                    result);
    *bestVar = result.bestVar;
    *bestGain = result.bestGain;
    // The outputs depend on the outcome: bestSplit and leftEnd are written only on success,
    // noSplit only on failure. The caller must therefore set noSplit beforehand to tell the two
    // apart, and caseOrder is left as it was when there is no split.
    if (result.found) {
        // Uses the side marks in the search's scratch, so it must run after the search and before
        // that scratch is reused. It works out where each position goes; the move itself comes
        // next.
        partitionDestinations(scratch.side, nodeStart, nodeEnd, result.nLeft, destination);
        // Only caseOrder is rearranged. response keeps the old order and no longer matches it,
        // which does no harm because it is freed below without being read again.
        partitionRange(caseOrder, destination, nodeStart, nodeEnd, spare);
        *bestSplit = result.bestSplit;
        *leftEnd = result.leftEnd;
    } else {
        *noSplit = 1;
    }
    thornbeck::context::checkedFree(scratch.candidates);
    thornbeck::context::checkedFree(scratch.pool);
    thornbeck::context::checkedFree(scratch.side);
    thornbeck::context::checkedFree(scratch.companion);
    thornbeck::context::checkedFree(scratch.sorted);
    thornbeck::context::checkedFree(spare);
    thornbeck::context::checkedFree(destination);
    thornbeck::context::checkedFree(response);
}

// ---- bias correction line (linear_bias)

extern "C" void simpleLinReg(int nPoint, double *xValue, double *yValue, double *coef,
                             double *meanSqResid, int *useCase) {
    // Needs no workspace, so the arguments pass straight through and the results land in coef and
    // meanSqResid.
    thornbeck::regression::fitLine(nPoint, xValue, yValue, coef, meanSqResid, useCase);
}

// ---- tree growing (tree_growing)

namespace {

// The batch scratch of the exported grower, which runs on the calling
// thread alone.
BatchScratch allocateBatch(int nVar, int nVarTry) {
    // The capacity is stored in the struct and also sizes its arrays, so the two must stay in
    // step: a larger stored value would let the grower run past the buffers.
    const int capacity = batchCapacity(nVarTry);
    const auto nodes = static_cast<size_t>(capacity);
    // Uses the larger of the two variable counts for each node. With capacity 4, nVar 10 and
    // nVarTry 3 there are 40 slots, while candidates below gets 4 times 3, or 12. The factors are
    // widened first so the product is not formed in int.
    const size_t taskSlots = nodes * static_cast<size_t>(nVarTry > nVar ? nVarTry : nVar);
    return BatchScratch{capacity,
                        static_cast<int *>(thornbeck::context::checkedCalloc(nodes, sizeof(int))),
                        static_cast<CandidateEval *>(thornbeck::context::checkedCalloc(
                            nodes * static_cast<size_t>(nVarTry), sizeof(CandidateEval))),
                        static_cast<int *>(thornbeck::context::checkedCalloc(taskSlots, sizeof(int))),
                        static_cast<int *>(thornbeck::context::checkedCalloc(taskSlots, sizeof(int))),
                        static_cast<int *>(thornbeck::context::checkedCalloc(nodes, sizeof(int))),
                        static_cast<int *>(thornbeck::context::checkedCalloc(nodes, sizeof(int))),
                        static_cast<double *>(thornbeck::context::checkedCalloc(nodes, sizeof(double)))};
}

// Releases the seven arrays of allocateBatch; capacity is a plain number. The struct is const, so
// its pointers are not cleared and must not be used or freed again.
void freeBatch(const BatchScratch &b) {
    thornbeck::context::checkedFree(b.splitCrit);
    thornbeck::context::checkedFree(b.splitWinner);
    thornbeck::context::checkedFree(b.splitBatch);
    thornbeck::context::checkedFree(b.taskPart);
    thornbeck::context::checkedFree(b.taskNode);
    thornbeck::context::checkedFree(b.candidates);
    thornbeck::context::checkedFree(b.nodes);
}

}  // namespace

extern "C" void regTree(double *x, double *y, int nVar, int nSample, int *leftChild,
                        int *rightChild, double *splitPoint, double *nodeValue, int *nodeState,
                        int maxNodes, int *nodeCount, int minNodeSize, int nVarTry, int *splitVar,
                        int *levelCount, double *gainSum, int *varUsed, double *nodeSumSq,
                        double *splitGain) {
    const auto samples = static_cast<size_t>(nSample);
    // Node arrays are sized by maxNodes, the limit passed to growTree, since the final node count
    // is not known until the tree has grown.
    const auto nodes = static_cast<size_t>(maxNodes);
    // Fields are filled by position: the split scratch, then the case order and response per
    // sample, start and population per node, two more int arrays per sample, and the batch.
    // Neighbouring int arrays differ in length, so exchanging them would compile but give wrong
    // sizes.
    const GrowScratch scratch{
        SplitScratch{static_cast<double *>(thornbeck::context::checkedCalloc(samples, sizeof(double))),
                     static_cast<int *>(thornbeck::context::checkedCalloc(samples, sizeof(int))),
                     static_cast<unsigned char *>(thornbeck::context::checkedCalloc(samples, 1)),
                     static_cast<int *>(thornbeck::context::checkedCalloc(static_cast<size_t>(nVar), sizeof(int))),
                     static_cast<CandidateEval *>(
                         thornbeck::context::checkedCalloc(static_cast<size_t>(nVar), sizeof(CandidateEval)))},
        static_cast<int *>(thornbeck::context::checkedCalloc(samples, sizeof(int))),
        static_cast<double *>(thornbeck::context::checkedCalloc(samples, sizeof(double))),
        static_cast<int *>(thornbeck::context::checkedCalloc(nodes, sizeof(int))),
        static_cast<int *>(thornbeck::context::checkedCalloc(nodes, sizeof(int))),
        static_cast<int *>(thornbeck::context::checkedCalloc(samples, sizeof(int))),
        static_cast<int *>(thornbeck::context::checkedCalloc(samples, sizeof(int))),
        allocateBatch(nVar, nVarTry)};
    // Groups the caller's own arrays, so the grown tree is written directly into them and nothing
    // needs copying back. splitVar comes before nodeSumSq and splitGain, as in the argument list,
    // but next to nodeState.
    const TreeSlice tree{leftChild, rightChild, splitPoint, nodeValue,
                         nodeState, splitVar,   nodeSumSq,  splitGain};
    // nVar appears twice: first beside the 1 that describes x, as in the NodeData of
    // findBestSplit, then as the number of variables.
    growTree(x, 1, nVar, y, nVar, nSample, tree, maxNodes, nodeCount, minNodeSize, nVarTry,
             levelCount, gainSum, varUsed, scratch, nullptr, nullptr);
    // The batch has its own release function, while the other arrays are freed one by one. A
    // buffer added to the scratch above needs a matching free here.
    freeBatch(scratch.batch);
    thornbeck::context::checkedFree(scratch.spare);
    thornbeck::context::checkedFree(scratch.destination);
    thornbeck::context::checkedFree(scratch.nodePop);
    thornbeck::context::checkedFree(scratch.nodeStart);
    thornbeck::context::checkedFree(scratch.response);
    thornbeck::context::checkedFree(scratch.caseOrder);
    thornbeck::context::checkedFree(scratch.split.candidates);
    thornbeck::context::checkedFree(scratch.split.pool);
    thornbeck::context::checkedFree(scratch.split.side);
    thornbeck::context::checkedFree(scratch.split.companion);
    thornbeck::context::checkedFree(scratch.split.sorted);
}
