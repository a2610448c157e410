// classRF: training of a classification forest. One presort per call, then
// per tree a sample, a tree grown over the presorted in-bag cases, its
// predictions for the out-of-bag and test votes, the progress row, the
// permutation importance and the proximities.
//
// The host may abandon the call at R_CheckUserInterrupt (and when memory
// runs out): nothing here holds an object with a destructor, and every
// scratch array comes once per call from the host's transient allocator.
#include "classification/classification.h"
#include "classification/importance.h"
#include "classification/forest_training.h"
#include "classification/out_of_bag.h"
#include "context/context.h"
#include "forest/tree_sink.h"
#include "model/prediction.h"
#include "model/proximity.h"
#include "thornbeck.h"
#include "util/array_view.h"

namespace thornbeck::classification {
namespace {

// A tree whose root cannot be split is grown again on a new sample. Input
// on which no sample can be split (every variable constant, or a sample of
// zero weight) would regrow forever, so the trainer grows a tree at most
// this many times and then keeps the last, single-node tree. With fewer
// than three node slots no tree can ever split, so there is no regrowth.
constexpr int kMaxTreeGrowths = 100;

// Zero-filled transient memory for `count` elements (at least one, so that
// empty arrays still get a valid pointer).
template <typename T>
T *transient(long count) {
    return reinterpret_cast<T *>(context::transientAlloc(count > 0 ? count : 1, static_cast<int>(sizeof(T))));
}

void printHeader(int nClass, bool testLabelled) {
    context::print("ntree      OOB");
    for (int c = 1; c <= nClass; ++c) context::print("%7i", c);
    if (testLabelled) {
        context::print("|    Test");
        for (int c = 1; c <= nClass; ++c) context::print("%7i", c);
    }
    context::print("\n");
}

void printRow(int treesDone, int nClass, const double *oobRates, const double *testRates) {
    context::print("%5i: %6.2f%%", treesDone, 100.0 * oobRates[0]);
    for (int c = 1; c <= nClass; ++c) context::print("%6.2f%%", 100.0 * oobRates[c]);
    if (testRates != nullptr) {
        context::print("| ");
        for (int c = 0; c <= nClass; ++c) context::print("%6.2f%%", 100.0 * testRates[c]);
    }
    context::print("\n");
}

// The tree's own nodes, appended to the compact store, with its in-bag flags.
void appendTree(forest::TreeSink &sink, const model::ClassificationTree &tree, const double *splitGain,
                const int *inBag, int nCase) {
    const int nodes = tree.nodeCount;
    sink.nodeCount.append(&nodes, 1);
    sink.nodeState.append(tree.nodeState, nodes);
    sink.childPair.append(tree.childPair, 2L * nodes);
    sink.splitVar.append(tree.splitVar, nodes);
    sink.splitPoint.append(tree.splitPoint, nodes);
    sink.nodeClass.append(tree.nodeClass, nodes);
    sink.splitGain.append(splitGain, nodes);
    sink.appendInBag(inBag, nCase);
}

}  // namespace

void trainForest(const ForestArguments &a) {
    // ---- counts and options
    const int nVar = a.dims[0];
    const int nRealCase = a.dims[1];
    const forest::ClassificationOptions &options = a.options;
    const bool addSyntheticClass = options.addSyntheticClass;
    const bool doImportance = options.doImportance;
    const bool doLocalImportance = doImportance && options.doLocalImportance;
    const bool doProximity = options.doProximity;
    const bool oobProx = options.oobProx;
    const int ntree = *a.ntree;
    const int traceEvery = options.traceEvery != 0 ? options.traceEvery : ntree + 1;
    const bool keepForest = options.keepForest;
    const bool replace = options.replace;
    const bool stratify = options.stratify;
    const bool keepInBag = options.keepInBag;
    const bool keepLastPermutation = options.keepLastPermutation;
    const int nCase = addSyntheticClass ? 2 * nRealCase : nRealCase;
    const int nClass = *a.nClass == 1 ? 2 : *a.nClass;
    const int maxNodes = *a.maxNodes;
    const int maxLevels = *a.maxLevels;
    const bool hasTest = *a.hasTest != 0;
    const bool testLabelled = *a.testLabelled != 0;
    const int nTest = hasTest ? *a.nTest : 0;
    const long matrixSize = static_cast<long>(nVar) * nCase;

    // ---- scratch, once per call
    double *gainSum = transient<double>(nVar);
    double *leftTotals = transient<double>(nClass);
    double *rightTotals = transient<double>(nClass);
    double *nodeClassTotals = transient<double>(static_cast<long>(nClass) * maxNodes);
    double *levelClassTotals = transient<double>(static_cast<long>(nClass) * kLevelSlots);
    double *classTotals = transient<double>(nClass);
    double *savedColumn = transient<double>(nCase);
    double *caseWeight = transient<double>(nCase);
    int *oobCount = a.oobCountStore != nullptr ? a.oobCountStore : transient<int>(nCase);
    int *splitCase = transient<int>(maxNodes);
    int *splitCaseNext = transient<int>(maxNodes);
    int *nodePop = transient<int>(maxNodes);
    int *nodeStart = transient<int>(maxNodes);
    int *inBag = transient<int>(nCase);
    int *groupCode = transient<int>(nCase);
    int *terminalNode = transient<int>(nCase);
    int *testTerminalNode = transient<int>(nTest);
    int *scratchCases = transient<int>(nCase);
    int *caseList = transient<int>(nCase);
    int *goesLeft = transient<int>(nCase);
    int *oobWrong = transient<int>(nCase);
    int *varUsed = transient<int>(nVar);
    int *treeClass = transient<int>(nCase);
    int *permClass = transient<int>(nCase);
    int *permTerminalNode = transient<int>(nCase);
    double *subsetX = transient<double>(doImportance ? matrixSize : 1);
    int *subsetCases = transient<int>(doImportance ? nCase : 1);
    int *subsetClass = transient<int>(doImportance ? nCase : 1);
    int *nodeAffected = transient<int>(doImportance ? maxNodes : 1);
    const permutation::GroupScratch shuffle{transient<double>(doImportance ? nCase : 1),
                                            transient<int>(doImportance ? nCase : 1),
                                            transient<int>(doImportance ? nCase : 1)};
    int *conditioningNodes = transient<int>(doImportance ? maxNodes : 1);
    int *classCount = transient<int>(nClass);
    int *testTreeClass = transient<int>(nTest);
    int *masterOrder = transient<int>(matrixSize);
    int *workingOrder = transient<int>(matrixSize);
    int *rankMatrix = transient<int>(matrixSize);
    int *varPool = transient<int>(nVar);
    int *correctByClass = transient<int>(nClass);
    int *correctPermByClass = transient<int>(nClass);
    int *oobByClass = transient<int>(nClass);
    int *oobClassCases = transient<int>(nClass);  // the per-class counts of every oob update
    int *oobPairCount = doProximity && oobProx && a.oobPairCountStore != nullptr
                            ? a.oobPairCountStore
                            : transient<int>(doProximity && oobProx ? static_cast<long>(nRealCase) * nRealCase : 1);
    int *testClassCount = transient<int>(testLabelled ? nClass : 1);

    // ---- class weights, strata
    for (int n = 0; n < nCase; ++n) classCount[a.classLabel[n] - 1] += 1;
    normaliseClassWeights(nCase, nClass, *a.useClassWeights != 0, a.classWeight, classCount);

    SampleSpec sample{.nCase = nCase,
                      .nRealCase = nRealCase,
                      .nClass = nClass,
                      .classLabel = a.classLabel,
                      .classWeight = a.classWeight,
                      .sampleSize = a.sampleSize,
                      .stratum = a.stratum,
                      .replace = replace,
                      .stratify = stratify,
                      .strata = {},
                      .pickList = nullptr};
    // With the synthetic class, the stratum lists hold only the real cases:
    // the call runs as asked, and no synthetic case enters a sample.
    if (stratify) {
        StrataLists &strata = sample.strata;
        strata.nStrata = countStrata(a.stratum, nRealCase);
        strata.strataSize = transient<int>(strata.nStrata);
        strata.strataStart = transient<int>(strata.nStrata);
        strata.strataCases = transient<int>(nRealCase);
        layoutStrata(a.stratum, nRealCase, strata);
        fillStrata(a.stratum, nRealCase, strata);
    } else if (!replace) {
        sample.pickList = transient<int>(nCase);
    }

    // ---- outputs that accumulate
    if (hasTest) clearArray(a.testVotes, static_cast<long>(nClass) * nTest);
    clearArray(a.oobVotes, static_cast<long>(nClass) * nCase);
    clearArray(a.oobErrorRate, static_cast<long>(nClass + 1) * ntree);
    if (testLabelled) {
        for (int n = 0; n < nTest; ++n) testClassCount[a.testLabel[n] - 1] += 1;
        clearArray(a.testErrorRate, static_cast<long>(nClass + 1) * ntree);
    }
    if (doImportance) {
        clearArray(a.importance, static_cast<long>(nVar) * (nClass + 2));
        clearArray(a.importanceSD, static_cast<long>(nVar) * (nClass + 1));
        if (doLocalImportance) clearArray(a.localImportance, matrixSize);
    }
    if (doProximity) {
        clearArray(a.proximity, static_cast<long>(nRealCase) * nRealCase);
        if (hasTest) clearArray(a.proxTest, static_cast<long>(nTest) * (nTest + nRealCase));
    }

    // ---- presort, once; categorical rows never change, so the working
    // matrix gets them once here
    const ContiguousRows layout{nVar, nCase};
    buildPresort(a.x, a.levelCount, layout, masterOrder, rankMatrix);
    for (int v = 0; v < nVar; ++v) {
        if (a.levelCount[v] == 1) continue;
        const long start = layout.rowStart(v);
        for (int n = 0; n < nCase; ++n) workingOrder[start + n] = masterOrder[start + n];
    }

    context::checkInterrupt();
    context::getRNGstate();
    if (traceEvery <= ntree) printHeader(nClass, testLabelled);

    const VoteState votes{.nCase = nCase, .nClass = nClass, .classLabel = a.classLabel, .cutoff = a.cutoff,
                          .oobVotes = a.oobVotes, .oobCount = oobCount, .oobClass = a.oobClass,
                          .oobWrong = oobWrong, .classCaseCount = oobClassCases, .nTest = nTest,
                          .testLabelled = testLabelled, .testLabel = a.testLabel,
                          .testClassCount = testClassCount, .testVotes = a.testVotes, .testClass = a.testClass};
    const TreeInputs in{.orderMatrix = workingOrder,
                        .rankMatrix = rankMatrix,
                        .classLabel = a.classLabel,
                        .levelCount = a.levelCount,
                        .caseWeight = caseWeight,
                        .caseList = caseList,
                        .nVar = nVar,
                        .nClass = nClass,
                        .maxLevels = maxLevels};
    const SearchScratch search{.levelClassTotals = levelClassTotals,
                               .leftTotals = leftTotals,
                               .rightTotals = rightTotals,
                               .varPool = varPool,
                               .poolSize = nVar,
                               .nVarTry = *a.nVarTry};

    long slice = 0;
    long inBagColumn = 0;
    for (int t = 0; t < ntree; ++t) {
        if (addSyntheticClass) makeSyntheticCases(a.x, nRealCase, nCase, nVar);
        int *treeNodeState = a.nodeState + slice;
        int *treeSplitVar = a.splitVar + slice;
        int *treeChildPair = a.childPair + 2 * slice;
        int *treeNodeClass = a.nodeClass + slice;
        double *treeSplitPoint = a.splitPoint + slice;
        double *treeSplitGain = a.splitGain + slice;
        const TreeArrays tree{.childPair = treeChildPair,
                              .splitVar = treeSplitVar,
                              .splitCase = splitCase,
                              .splitCaseNext = splitCaseNext,
                              .nodeState = treeNodeState,
                              .nodePop = nodePop,
                              .nodeStart = nodeStart,
                              .nodeClassTotals = nodeClassTotals,
                              .nodeClass = treeNodeClass,
                              .splitGain = treeSplitGain,
                              .maxNodes = maxNodes};

        // A compact run grows every tree in the same slice; clearing it
        // gives each tree the zeroed slice it has in the trainer's arrays
        // (state and daughters are cleared for every growth below).
        if (a.sink != nullptr) {
            clearArray(treeSplitVar, maxNodes);
            clearArray(treeNodeClass, maxNodes);
            clearArray(treeSplitPoint, maxNodes);
            clearArray(treeSplitGain, maxNodes);
        }
        int growths = 0;
        do {
            clearArray(treeNodeState, maxNodes);
            clearArray(treeChildPair, 2L * maxNodes);
            clearArray(treeSplitPoint, maxNodes);
            clearArray(treeSplitGain, maxNodes);
            clearArray(treeNodeClass, maxNodes);
            clearArray(varUsed, nVar);
            drawSample(sample, inBag, caseWeight, classTotals);
            if (keepInBag)
                for (int n = 0; n < nRealCase; ++n) a.keptInBag[inBagColumn + n] = inBag[n];
            const int nInBag =
                restrictToSample(masterOrder, workingOrder, a.levelCount, maxLevels, caseList, inBag, layout);
            a.nodeCount[t] = growTree(in, layout, search, tree, classTotals, scratchCases, goesLeft,
                                      *a.minNodeSize, nInBag, gainSum, varUsed);
            ++growths;
        } while (a.nodeCount[t] == 1 && maxNodes >= 3 && growths < kMaxTreeGrowths);
        const int treeNodes = a.nodeCount[t];
        setSplitPoints(a.x, nVar, treeSplitVar, splitCase, splitCaseNext, treeSplitPoint, treeNodeState,
                       a.levelCount, treeNodes);
        const model::ClassificationTree grown{treeChildPair, treeNodeState, treeSplitPoint,
                                              treeSplitVar,  treeNodeClass, treeNodes};

        double *testRates = testLabelled ? a.testErrorRate + static_cast<long>(t) * (nClass + 1) : nullptr;
        if (hasTest) {
            model::predictClassificationTree(a.xTest, nTest, nVar, grown, a.levelCount, maxLevels,
                                             testTreeClass, testTerminalNode);
            addTestVotes(votes, testTreeClass, t + 1, testRates);
        }

        model::predictClassificationTree(a.x, nCase, nVar, grown, a.levelCount, maxLevels, treeClass,
                                         terminalNode);
        const int nOob = addOutOfBagVotes(votes, [inBag](int n) { return inBag[n] != 0; }, treeClass, oobByClass);
        double *oobRates = a.oobErrorRate + static_cast<long>(t) * (nClass + 1);
        outOfBagRates(votes, oobRates);

        if ((t + 1) % traceEvery == 0) {
            printRow(t + 1, nClass, oobRates, testRates);
            context::flushConsole();
            context::processEvents();
            context::checkInterrupt();
        }

        if (doImportance) {
            const ImportanceStep step{.x = a.x,
                                      .nCase = nCase,
                                      .nVar = nVar,
                                      .nClass = nClass,
                                      .classLabel = a.classLabel,
                                      .inBag = inBag,
                                      .treeClass = treeClass,
                                      .terminalNode = terminalNode,
                                      .oobByClass = oobByClass,
                                      .nOob = nOob,
                                      .varUsed = varUsed,
                                      .childPair = treeChildPair,
                                      .nodeState = treeNodeState,
                                      .splitPoint = treeSplitPoint,
                                      .splitVar = treeSplitVar,
                                      .nodeClass = treeNodeClass,
                                      .nodeCount = treeNodes,
                                      .levelCount = a.levelCount,
                                      .maxLevels = maxLevels,
                                      .condMaxSplits = *a.condMaxSplits,
                                      .condVarMask = a.condVarMask,
                                      .doLocalImportance = doLocalImportance,
                                      .recordPermutation = keepLastPermutation && t == ntree - 1,
                                      .correctByClass = correctByClass,
                                      .correctPermByClass = correctPermByClass,
                                      .savedColumn = savedColumn,
                                      .permClass = permClass,
                                      .groupCode = groupCode,
                                      .permTerminalNode = permTerminalNode,
                                      .subsetX = subsetX,
                                      .subsetCases = subsetCases,
                                      .subsetClass = subsetClass,
                                      .nodeAffected = nodeAffected,
                                      .shuffle = shuffle,
                                      .conditioningNodes = conditioningNodes,
                                      .importance = a.importance,
                                      .importanceSD = a.importanceSD,
                                      .localImportance = a.localImportance,
                                      .lastGroupCode = a.lastGroupCode,
                                      .lastPermutedX = a.lastPermutedX};
            context::beginImportanceDraws();
            accumulateImportance(step);
            context::endImportanceDraws();
        }

        if (doProximity) {
            computeProximity(a.proximity, oobProx ? 1 : 0, terminalNode, inBag, oobPairCount, nRealCase);
            if (hasTest) {
                computeProximity(a.proxTest, 0, testTerminalNode, inBag, oobPairCount, nTest);
                for (int i = 0; i < nTest; ++i)
                    for (int k = 0; k < nRealCase; ++k)
                        if (testTerminalNode[i] == terminalNode[k])
                            a.proxTest[i + static_cast<long>(nTest + k) * nTest] += 1.0;
            }
        }

        if (a.sink != nullptr) appendTree(*a.sink, grown, treeSplitGain, inBag, nCase);
        context::checkInterrupt();
        context::processEvents();
        if (keepForest) slice += maxNodes;
        if (keepInBag) inBagColumn += nRealCase;
    }

    context::putRNGstate();
    if (a.sink != nullptr) {
        // A compact run leaves the raw sums, gainSum where the finished
        // importance keeps it; its caller finishes them.
        double *gainColumn = doImportance ? a.importance + static_cast<long>(nVar) * (nClass + 1) : a.importance;
        for (int v = 0; v < nVar; ++v) gainColumn[v] = gainSum[v];
        return;
    }
    finishSums(ForestSums{.nCase = nCase, .nRealCase = nRealCase, .nVar = nVar, .nClass = nClass, .ntree = ntree,
                          .doImportance = doImportance, .doLocalImportance = doLocalImportance,
                          .gainSum = gainSum, .importance = a.importance, .importanceSD = a.importanceSD,
                          .localImportance = a.localImportance, .oobCount = oobCount,
                          .proximity = doProximity ? a.proximity : nullptr,
                          .oobPairCount = doProximity && oobProx ? oobPairCount : nullptr,
                          .proxTest = doProximity && hasTest ? a.proxTest : nullptr,
                          .proxTestCells = static_cast<long>(nTest) * (nTest + nRealCase)});
}

}  // namespace thornbeck::classification
