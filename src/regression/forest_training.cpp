// regRF: training a regression forest. Per tree: the sample, the grower, the
// out-of-bag update and error, optional bias correction, test set, progress
// row, proximities and permutation importance; after the last tree the
// normalisations. Scratch comes from S_alloc once per call. Proximities
// cost nCase squared doubles (and with out-of-bag pairs as many ints), the
// test proximities nTest x (nTest + nCase) doubles; nothing else grows
// faster than the data. The presort of the numeric variables costs
// nVar x (nCase + sampleSize) ints.
//
// The host may abandon the call at R_CheckUserInterrupt: it is asked after
// every tree, once the tree's level table is freed, so no checked memory is
// held there and nothing here has a destructor. The check draws nothing.
#include "context/context.h"
#include "forest/tree_sink.h"
#include "model/prediction.h"
#include "model/proximity.h"
#include "model/routing.h"
#include "regression/forest_training.h"
#include "regression/out_of_bag.h"
#include "regression/regression.h"
#include "regression/worker_team.h"
#include "thornbeck.h"
#include "util/array_view.h"

namespace thornbeck::regression {
namespace {

template <typename T>
T *scratchOf(long count) {
    return reinterpret_cast<T *>(context::transientAlloc(count > 0 ? count : 0, static_cast<int>(sizeof(T))));
}

double varianceOf(const double *v, int count) {
    RunningMoments moments;
    for (int i = 0; i < count; ++i) moments.add(v[i]);
    return moments.sumSq / static_cast<double>(count);
}

void printHeader(bool hasTest) {
    context::print("     |      Out-of-bag   ");
    if (hasTest) context::print("|       Test set    ");
    context::print("|\n");
    context::print("Tree |      MSE  %%Var(y) ");
    if (hasTest) context::print("|      MSE  %%Var(y) ");
    context::print("|\n");
}

void printRow(int tree, double mse, double varY, int testLabelled, double testErr,
              double varYTest) {
    context::print("%4d |", tree);
    context::print(" %8.4g %8.2f ", mse, 100.0 * mse / varY);
    if (testLabelled == 1) context::print("| %8.4g %8.2f ", testErr, 100.0 * testErr / varYTest);
    context::print("|\n");
}

// The tree's own nodes, appended to the compact store, with its in-bag flags.
void appendTree(forest::TreeSink &sink, const TreeSlice &tree, int nodes, const int *inBag, int nCase) {
    sink.nodeCount.append(&nodes, 1);
    sink.nodeState.append(tree.nodeState, nodes);
    sink.leftChild.append(tree.leftChild, nodes);
    sink.rightChild.append(tree.rightChild, nodes);
    sink.splitVar.append(tree.splitVar, nodes);
    sink.splitPoint.append(tree.splitPoint, nodes);
    sink.nodeValue.append(tree.nodeValue, nodes);
    sink.nodeSumSq.append(tree.nodeSumSq, nodes);
    sink.splitGain.append(tree.splitGain, nodes);
    sink.appendInBag(inBag, nCase);
}

}  // namespace

void trainForest(const ForestArgs &a) {
    const int nCase = a.nCase;
    const int nVar = a.nVar;
    const int nTest = a.hasTest ? a.nTest : 0;
    const long sampleCells = static_cast<long>(nVar) * a.sampleSize;

    // Scratch. The sample is kept variable-major (sampleSize x nVar), so
    // the split search reads a candidate from one contiguous column.
    double *sampleY = scratchOf<double>(a.sampleSize);
    double *sampleX = scratchOf<double>(sampleCells);
    double *treePred = scratchOf<double>(nCase);
    int *terminalNode = scratchOf<int>(nCase);
    double *oobResidual = scratchOf<double>(nCase);
    int *inBag = scratchOf<int>(nCase);
    int *varUsed = scratchOf<int>(nVar);
    int *oobCases = scratchOf<int>(nCase);
    // 0, 1, 2, ...: the case list that routes every training or test case.
    int *everyCase = scratchOf<int>(nCase > nTest ? nCase : nTest);
    int *pickList = a.replace ? nullptr : scratchOf<int>(nCase);
    double *testTreePred = a.hasTest ? scratchOf<double>(nTest) : nullptr;
    int *testTerminalNode = a.hasTest ? scratchOf<int>(nTest) : nullptr;
    int *oobPairCount = a.doProximity && a.oobProx != 0
                            ? (a.oobPairCountStore != nullptr
                                   ? a.oobPairCountStore
                                   : scratchOf<int>(static_cast<long>(nCase) * nCase))
                            : nullptr;
    // The grower's scratch, with a spare row for each thread it may use. A
    // block's thread grows its trees alone: the blocks are what run in
    // parallel, and its context may end the block at an allocation, which
    // no team may outlive.
    const int threads = context::currentContext != nullptr ? 1 : regressionThreads();
    const int batchNodes = batchCapacity(a.nVarTry);
    const long taskSlots = static_cast<long>(batchNodes) * (a.nVarTry > nVar ? a.nVarTry : nVar);
    const GrowScratch grow{
        SplitScratch{scratchOf<double>(a.sampleSize), scratchOf<int>(a.sampleSize),
                     scratchOf<unsigned char>(a.sampleSize), scratchOf<int>(nVar),
                     scratchOf<CandidateEval>(nVar)},
        scratchOf<int>(a.sampleSize), scratchOf<double>(a.sampleSize),
        scratchOf<int>(a.maxNodes),   scratchOf<int>(a.maxNodes),
        scratchOf<int>(a.sampleSize), scratchOf<int>(a.sampleSize),
        BatchScratch{batchNodes, threads, scratchOf<int>(batchNodes),
                     scratchOf<CandidateEval>(static_cast<long>(batchNodes) * a.nVarTry),
                     scratchOf<int>(taskSlots), scratchOf<int>(taskSlots),
                     scratchOf<int>(batchNodes), scratchOf<int>(batchNodes),
                     scratchOf<double>(batchNodes), scratchOf<int>(batchNodes),
                     scratchOf<int>(static_cast<long>(threads) * a.sampleSize)}};
    // The presort: numeric variables sorted once over all cases; each tree
    // reads its sample's order or ranks off it.
    unsigned char *presorted = scratchOf<unsigned char>(nVar);
    int *binCount = scratchOf<int>(nVar);
    int numeric = 0;
    for (int v = 0; v < nVar; ++v) numeric += a.levelCount[v] == 1 ? 1 : 0;
    int *casePresort = nullptr;
    unsigned char *caseRank = nullptr;
    int *sampleCase = nullptr;
    int *caseStart = nullptr;
    int *byCase = nullptr;
    SampleOrder sampleOrder{nullptr, presorted, nullptr, nullptr, binCount, nullptr};
    bool anyOrdered = false;
    bool anyBinned = false;
    if (numeric > 0) {
        casePresort = scratchOf<int>(static_cast<long>(nVar) * nCase);
        caseRank = scratchOf<unsigned char>(static_cast<long>(nVar) * nCase);
        double *binValue = scratchOf<double>(static_cast<long>(nVar) * kMaxBins);
        presortCases(a.x, nCase, nVar, a.levelCount, casePresort, presorted, binCount, binValue,
                     caseRank, scratchOf<double>(nCase), scratchOf<int>(nCase));
        for (int v = 0; v < nVar; ++v) {
            anyOrdered |= presorted[v] != 0;
            anyBinned |= binCount[v] > 0;
        }
        sampleCase = scratchOf<int>(a.sampleSize);
        if (anyOrdered) {
            caseStart = scratchOf<int>(static_cast<long>(nCase) + 1);
            byCase = scratchOf<int>(static_cast<long>(a.sampleSize) + 4);
            sampleOrder.sortedColumns = scratchOf<int>(sampleCells);
            sampleOrder.inLeft = scratchOf<unsigned char>(a.sampleSize);
        }
        if (anyBinned) {
            sampleOrder.columnRank = scratchOf<unsigned char>(sampleCells);
            sampleOrder.binValue = binValue;
        }
    }
    const bool conditional = a.condMaxSplits > 0;
    ImportanceSetup importance{};
    if (a.doImportance) {
        const int listCap = conditional ? (a.condMaxSplits < a.maxNodes ? a.condMaxSplits : a.maxNodes) : 0;
        const long unionCap = conditional ? (static_cast<long>(nVar) * listCap < a.maxNodes
                                                 ? static_cast<long>(nVar) * listCap
                                                 : a.maxNodes)
                                          : 0;
        const int pathWords = (nVar + 63) / 64;
        const int sideWords = static_cast<int>((unionCap + 63) / 64);
        importance = ImportanceSetup{
            .x = a.x, .y = a.y, .nCase = nCase, .nVar = nVar, .levelCount = a.levelCount,
            .maxLevels = a.maxLevels, .permRepeats = a.permRepeats,
            .doLocalImportance = a.doLocalImportance, .condMaxSplits = a.condMaxSplits,
            .condVarMask = a.condVarMask, .keepLastPermutation = a.keepLastPermutation,
            .importance = a.importance, .importanceSD = a.importanceSD,
            .localImportance = a.localImportance, .lastGroupCode = a.lastGroupCode,
            .lastPermutedX = a.lastPermutedX, .savedColumn = scratchOf<double>(nCase),
            .groupCode = conditional ? scratchOf<int>(nCase) : nullptr,
            .permPred = scratchOf<double>(nCase), .movedCases = scratchOf<int>(nCase),
            .everyCase = everyCase,
            .pathBits = scratchOf<unsigned long long>(static_cast<long>(nCase) * pathWords),
            .pathWords = pathWords,
            .shuffle = permutation::GroupScratch{scratchOf<double>(nCase),
                                                 conditional ? scratchOf<int>(nCase) : nullptr,
                                                 conditional ? scratchOf<int>(nCase) : nullptr},
            .listCap = listCap,
            .nodeLists = conditional ? scratchOf<int>(static_cast<long>(nVar) * listCap) : nullptr,
            .listLength = conditional ? scratchOf<int>(nVar) : nullptr,
            .nodeBit = conditional ? scratchOf<int>(a.maxNodes) : nullptr,
            .unionNodes = conditional ? scratchOf<int>(a.maxNodes) : nullptr,
            .bitIndex = conditional ? scratchOf<int>(listCap) : nullptr,
            .sides = conditional ? scratchOf<unsigned long long>(static_cast<long>(nCase) * sideWords)
                                 : nullptr,
            .sideWords = sideWords};
    }

    for (int i = 0; i < nCase || i < nTest; ++i) everyCase[i] = i;
    clearArray(a.oobPred, nCase);
    clearArray(a.oobCount, nCase);
    const double varY = varianceOf(a.y, nCase);
    const double varYTest = a.hasTest ? varianceOf(a.yTest, nTest) : 0.0;
    if (a.doProximity) {
        clearArray(a.proximity, static_cast<long>(nCase) * nCase);
        if (a.hasTest) clearArray(a.proxTest, static_cast<long>(nTest) * (nTest + nCase));
    }
    double *gainSum = a.doImportance ? a.importance + nVar : a.importance;
    if (a.doImportance) {
        clearArray(a.importance, 2L * nVar);
        if (a.doLocalImportance) clearArray(a.localImportance, static_cast<long>(nVar) * nCase);
    } else {
        clearArray(a.importance, nVar);
    }
    // testPred is cleared only for a labelled test set (the first tree
    // weights its old value by 0). Without a test set nothing is cleared,
    // whatever testLabelled says: nTest then describes no array.
    if (a.testLabelled != 0) clearArray(a.testPred, nTest);
    if (a.traceEvery <= a.ntree) printHeader(a.hasTest);
    const OutOfBagState outOfBag{.y = a.y, .nCase = nCase, .biasCorr = a.biasCorr,
                                 .yTest = a.testLabelled != 0 ? a.yTest : nullptr, .nTest = nTest,
                                 .testLabelled = a.testLabelled != 0, .oobPred = a.oobPred,
                                 .oobCount = a.oobCount, .testPred = a.testPred, .biasCoef = a.biasCoef};

    context::getRNGstate();
    for (int j = 0; j < a.ntree; ++j) {
        const long slice = a.keepForest ? static_cast<long>(j) * a.maxNodes : 0L;
        const TreeSlice grown{a.leftChild + slice, a.rightChild + slice, a.splitPoint + slice,
                              a.nodeValue + slice, a.nodeState + slice,  a.splitVar + slice,
                              a.nodeSumSq + slice, a.splitGain + slice};
        // A compact run grows every tree in the same slice; clearing it
        // gives each tree the zeroed slice it has in the trainer's arrays,
        // so no field the grower leaves alone carries the previous tree.
        if (a.sink != nullptr) {
            const long m = a.maxNodes;
            clearArray(grown.leftChild, m);
            clearArray(grown.rightChild, m);
            clearArray(grown.splitPoint, m);
            clearArray(grown.nodeValue, m);
            clearArray(grown.nodeState, m);
            clearArray(grown.splitVar, m);
            clearArray(grown.nodeSumSq, m);
            clearArray(grown.splitGain, m);
        }
        clearArray(inBag, nCase);
        clearArray(varUsed, nVar);

        // The sample: one draw per sampled case.
        int last = nCase - 1;
        if (!a.replace)
            for (int i = 0; i < nCase; ++i) pickList[i] = i;
        for (int n = 0; n < a.sampleSize; ++n) {
            int k;
            if (a.replace) {
                k = indexFromUniform(context::unifRand(), nCase);
            } else {
                const int t = indexFromUniform(context::unifRand(), last + 1);
                k = pickList[t];
                pickList[t] = pickList[last];
                pickList[last] = k;
                --last;
            }
            inBag[k] = 1;
            if (sampleCase != nullptr) sampleCase[n] = k;
            sampleY[n] = a.y[k];
            const double *column = a.x + static_cast<long>(k) * nVar;
            for (int m = 0; m < nVar; ++m) sampleX[n + static_cast<long>(m) * a.sampleSize] = column[m];
        }
        if (a.keepInBag) {
            int *kept = a.keptInBag + static_cast<long>(j) * nCase;
            for (int n = 0; n < nCase; ++n) kept[n] = inBag[n];
        }

        {
            // The team lives for this tree's order and growth only: no host
            // service that may not return is called while it exists.
            WorkerTeam team(a.sampleSize >= kParallelNodeSize ? threads : 1);  // abandon-safe: see above
            if (anyOrdered)
                deriveSampleOrder(casePresort, presorted, nCase, nVar, sampleCase, a.sampleSize,
                                  sampleOrder.sortedColumns, caseStart, byCase, &team);
            if (anyBinned)
                deriveSampleRanks(caseRank, binCount, nCase, nVar, sampleCase, a.sampleSize,
                                  sampleOrder.columnRank);
            growTree(sampleX, a.sampleSize, 1, sampleY, nVar, a.sampleSize, grown, a.maxNodes,
                     &a.nodeCount[j], a.minNodeSize, a.nVarTry, a.levelCount, gainSum, varUsed,
                     grow, anyOrdered || anyBinned ? &sampleOrder : nullptr, &team);
        }

        const model::RegressionTree tree{grown.leftChild, grown.rightChild, grown.nodeState,
                                         grown.splitPoint, grown.nodeValue, grown.splitVar,
                                         a.nodeCount[j]};
        model::LevelTable table;
        table.build(tree.nodeState, tree.splitPoint, tree.splitVar, tree.nodeCount, a.levelCount,
                    a.maxLevels);

        // Predictions of the training cases. Only the out-of-bag ones are
        // read, except by the proximities, which need every terminal node.
        int nOob = 0;
        for (int n = 0; n < nCase; ++n)
            if (inBag[n] == 0) oobCases[nOob++] = n;
        if (a.doProximity) {
            routeCases(a.x, nVar, tree, a.levelCount, table, everyCase, nCase, treePred,
                       terminalNode);
        } else {
            routeCases(a.x, nVar, tree, a.levelCount, table, oobCases, nOob, treePred, nullptr);
        }

        // Out-of-bag update and the cumulative error.
        double treeErr = 0.0;
        const double mse = addOutOfBagTree(
            outOfBag, [inBag](int n) { return inBag[n] != 0; }, treePred, oobResidual, treeErr);

        double testErr = 0.0;
        if (a.hasTest) {
            routeCases(a.xTest, nVar, tree, a.levelCount, table, everyCase, nTest,
                       testTreePred, testTerminalNode);
            testErr = addTestTree(outOfBag, j, testTreePred);
        }

        if ((j + 1) % a.traceEvery == 0)
            printRow(j + 1, mse, varY, a.testLabelled, testErr, varYTest);
        a.oobMse[j] = mse;
        if (a.testLabelled != 0) a.testMse[j] = testErr;

        if (a.doProximity) {
            computeProximity(a.proximity, a.oobProx, terminalNode, inBag, oobPairCount, nCase);
            if (a.hasTest) {
                computeProximity(a.proxTest, 0, testTerminalNode, inBag, oobPairCount, nTest);
                // Test case n and training case k (in the bag or not) sharing a node.
                for (int k = 0; k < nCase; ++k) {
                    double *column = a.proxTest + static_cast<long>(nTest + k) * nTest;
                    const int node = terminalNode[k];
                    for (int n = 0; n < nTest; ++n)
                        if (testTerminalNode[n] == node) column[n] += 1.0;
                }
            }
        }

        if (a.doImportance) {
            const TreeOutOfBag oob{inBag, oobCases, nOob, treeErr, oobResidual, treePred};
            context::beginImportanceDraws();
            addTreeImportance(importance, tree, table, varUsed, oob, j == a.ntree - 1);
            context::endImportanceDraws();
        }
        table.release();
        if (a.sink != nullptr) appendTree(*a.sink, grown, a.nodeCount[j], inBag, nCase);
        context::checkInterrupt();
    }
    context::putRNGstate();

    // A compact run leaves the raw sums: its caller finishes them (or adds
    // them to other blocks' first).
    if (a.sink != nullptr) return;

    correctBias(outOfBag);
    finishSums(ForestSums{.nCase = nCase, .nVar = nVar, .ntree = a.ntree, .doImportance = a.doImportance,
                          .doLocalImportance = a.doLocalImportance, .importance = a.importance,
                          .importanceSD = a.importanceSD, .localImportance = a.localImportance,
                          .oobCount = a.oobCount, .proximity = a.doProximity ? a.proximity : nullptr,
                          .oobPairCount = a.oobProx != 0 ? oobPairCount : nullptr,
                          .proxTest = a.doProximity && a.hasTest ? a.proxTest : nullptr,
                          .proxTestCells = static_cast<long>(nTest) * (nTest + nCase)});
}

}  // namespace thornbeck::regression
