// The classification trainer (classRF's work; its C entry is in
// api/trainers.cpp). One presort per call, then per tree a sample, a tree
// grown over the presorted in-bag cases, its predictions for the out-of-bag
// and test votes (out_of_bag.h), the progress row, the permutation
// importance and the proximities.
//
// The host may abandon the call at R_CheckUserInterrupt (and when memory
// runs out): nothing here holds an object with a destructor, and every
// scratch array comes once per call from the host's transient allocator.
#include <algorithm>

#include "classification/classification.h"
#include "classification/importance.h"
#include "classification/forest_training.h"
#include "classification/out_of_bag.h"
#include "classification/worker_team.h"
#include "context/context.h"
#include "forest/problem.h"
#include "forest/tree_sink.h"
#include "forest/weighted_draw.h"
#include "model/prediction.h"
#include "model/proximity.h"
#include "model/tree_router.h"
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

// The tree's own nodes, appended to the compact store (or, grown in the
// store's room already, counted in), with its in-bag flags. With factors,
// also its nodes' in-bag counts and the words of level sets it added to
// the store since `setStart`.
void appendTree(forest::TreeSink &sink, NodeStore *store, const model::ClassificationTree &tree,
                const double *splitGain, const int *inBag, int nCase, const int *nodePop, bool factors,
                long setStart) {
    const int nodes = tree.nodeCount;
    sink.nodeCount.append(&nodes, 1);
    if (store != nullptr) {
        keepStoreTree(*store, nodes);
    } else {
        sink.nodeState.append(tree.nodeState, nodes);
        sink.childPair.append(tree.childPair, 2L * nodes);
        sink.splitVar.append(tree.splitVar, nodes);
        sink.splitPoint.append(tree.splitPoint, nodes);
        sink.nodeClass.append(tree.nodeClass, nodes);
        sink.splitGain.append(splitGain, nodes);
    }
    sink.appendInBag(inBag, nCase);
    const int words = static_cast<int>(sink.levelSets.size - setStart);
    sink.levelSetWords.append(&words, 1);
    if (factors) sink.nodeInBag.append(nodePop, nodes);
}

// The call's counts and options, decoded once.
struct Shape {
    int nVar;
    int nRealCase;
    bool addSyntheticClass;
    bool doImportance;
    bool doLocalImportance;
    bool doProximity;
    bool oobProx;
    int ntree;
    int traceEvery;
    bool keepForest;
    bool replace;
    bool stratify;
    bool keepInBag;
    bool keepLastPermutation;
    int nCase;
    int nClass;
    int maxNodes;
    int maxLevels;
    bool hasTest;
    bool testLabelled;
    int nTest;
    long matrixSize;
};

Shape shapeOf(const ForestArguments &a) {
    const forest::ClassificationOptions &o = a.options;
    Shape c{};
    c.nVar = a.dims[0];
    c.nRealCase = a.dims[1];
    c.addSyntheticClass = o.addSyntheticClass;
    c.doImportance = o.doImportance;
    c.doLocalImportance = c.doImportance && o.doLocalImportance;
    c.doProximity = o.doProximity;
    c.oobProx = o.oobProx;
    c.ntree = *a.ntree;
    c.traceEvery = o.traceEvery != 0 ? o.traceEvery : c.ntree + 1;
    c.keepForest = o.keepForest;
    c.replace = o.replace;
    c.stratify = o.stratify;
    c.keepInBag = o.keepInBag;
    c.keepLastPermutation = o.keepLastPermutation;
    c.nCase = c.addSyntheticClass ? 2 * c.nRealCase : c.nRealCase;
    c.nClass = *a.nClass == 1 ? 2 : *a.nClass;
    c.maxNodes = *a.maxNodes;
    c.maxLevels = *a.maxLevels;
    c.hasTest = *a.hasTest != 0;
    c.testLabelled = *a.testLabelled != 0;
    c.nTest = c.hasTest ? *a.nTest : 0;
    c.matrixSize = static_cast<long>(c.nVar) * c.nCase;
    return c;
}

// Everything one call's trees reuse, taken once per call.
struct CallScratch {
    double *gainSum;
    double *leftTotals;
    double *rightTotals;
    double *nodeClassTotals;
    double *levelClassTotals;
    double *classTotals;
    double *savedColumn;
    double *caseWeight;
    int *oobCount;
    int *splitCase;
    int *splitCaseNext;
    int *nodePop;
    int *nodeStart;
    int *inBag;
    int *groupCode;
    int *terminalNode;
    int *testTerminalNode;
    int *scratchCases;
    int *caseList;
    std::uint8_t *goesLeft;
    int *oobWrong;
    int *varUsed;
    int *treeClass;
    int *permClass;
    int *permTerminalNode;
    double *subsetX;
    int *subsetCases;
    int *subsetClass;
    int *nodeAffected;
    permutation::GroupScratch shuffle;
    int *conditioningNodes;
    int *classCount;
    int *testTreeClass;
    const int *masterOrder;
    const int *rankMatrix;
    // The tree's sample: the numeric rows of its in-bag cases (numericRow
    // names a variable's row), the case list and the partition's scratch,
    // `sampleStride` entries each. A block's call sizes them by the largest
    // sample it has drawn, enlarging them as a tree needs; a plain call by
    // nCase, once.
    int *sampleOrder;
    int *numericRow;
    int nNumeric;
    long sampleStride;
    bool growSample;
    int *varPool;
    int *correctByClass;
    int *correctPermByClass;
    int *oobByClass;
    int *oobClassCases;  // the per-class counts of every oob update
    model::ProximityScratch proximity;
    // A block's trees grow in node arrays sized by the nodes grown; null:
    // in the slices the forest arrays point to.
    NodeStore *nodes;
    // Every tree's router, training and test cases and importance; a
    // block's call sizes it by the largest tree it has grown.
    model::RouterMemory routers;
    // Whether the tree's class and terminal node of every case are kept
    // (importance and proximities read them); else only the out-of-bag
    // cases are routed, and vote as they are.
    bool routeAll;
    int *levelTable;              // the conditional grouping's level tables, or null
    int *oobPairCount;
    int *testClassCount;
    OrderedLevels *factors;  // null unless some factor is split on its ordered levels
};

// Factors split on their ordered levels need a pool to keep their sets in:
// only a compact run has one.
OrderedLevels *orderedLevelsFor(const ForestArguments &a, const Shape &c) {
    if (a.sink == nullptr || c.maxLevels <= 1) return nullptr;
    OrderedLevels probe;
    probe.splitting = a.sink->factors;
    probe.pool = &a.sink->levelSets;
    bool any = false;
    for (int v = 0; v < c.nVar; ++v) any = any || probe.orders(a.levelCount[v]);
    if (!any) return nullptr;
    OrderedLevels *f = transient<OrderedLevels>(1);
    *f = probe;
    f->slot = transient<int>(static_cast<long>(c.maxLevels) + 1);
    for (int l = 0; l <= c.maxLevels; ++l) f->slot[l] = -1;
    f->level = transient<int>(c.nCase);
    f->total = transient<double>(c.nCase);
    f->klass = transient<double>(static_cast<long>(c.nClass) * c.nCase);
    f->key = transient<double>(c.nCase);
    f->order = transient<int>(c.nCase);
    f->component = transient<double>(c.nClass);
    f->product = transient<double>(c.nClass);
    f->covariance = transient<double>(static_cast<long>(c.nClass) * c.nClass);
    if (f->splitting.mode != forest::FactorSplits::byLevel) {
        long *shiftAt = transient<long>(c.nVar);
        long shifts = 0;
        for (int v = 0; v < c.nVar; ++v) {
            shiftAt[v] = f->orders(a.levelCount[v]) ? shifts : -1;
            if (shiftAt[v] >= 0) shifts += static_cast<long>(a.levelCount[v]) * c.nClass;
        }
        f->shiftAt = shiftAt;
        f->levelShift = transient<double>(shifts);
        f->levelWeight = transient<double>(c.maxLevels);
    }
    return f;
}

CallScratch takeScratch(const ForestArguments &a, const Shape &c) {
    CallScratch s{};
    s.gainSum = transient<double>(c.nVar);
    s.leftTotals = transient<double>(c.nClass);
    s.rightTotals = transient<double>(c.nClass);
    s.nodes = nullptr;
    if (a.sink != nullptr && context::currentContext != nullptr) {
        s.nodes = transient<NodeStore>(1);
        *s.nodes = NodeStore{TreeArrays{}, nullptr, 0, false, a.sink, nullptr};
        s.nodes->arrays.maxNodes = c.maxNodes;
    }
    const int nodeSlots = s.nodes != nullptr ? 1 : c.maxNodes;
    s.nodeClassTotals = transient<double>(static_cast<long>(c.nClass) * nodeSlots);
    s.levelClassTotals = transient<double>(static_cast<long>(c.nClass) * kLevelSlots);
    s.classTotals = transient<double>(c.nClass);
    s.savedColumn = transient<double>(c.doImportance ? c.nCase : 1);  // importance only
    s.caseWeight = transient<double>(c.nCase);
    s.oobCount = a.oobCountStore != nullptr ? a.oobCountStore : transient<int>(c.nCase);
    s.splitCase = transient<int>(nodeSlots);
    s.splitCaseNext = transient<int>(nodeSlots);
    s.nodePop = transient<int>(nodeSlots);
    s.nodeStart = transient<int>(nodeSlots);
    s.inBag = transient<int>(c.nCase);
    s.groupCode = transient<int>(c.doImportance ? c.nCase : 1);  // importance only
    s.routeAll = c.doImportance || c.doProximity;
    s.terminalNode = transient<int>(s.routeAll ? c.nCase : 1);
    s.testTerminalNode = transient<int>(c.nTest);
    s.goesLeft = transient<std::uint8_t>(c.nCase);
    s.oobWrong = nullptr;  // the trainer reads no case's mark
    s.varUsed = transient<int>(c.nVar);
    s.treeClass = transient<int>(s.routeAll ? c.nCase : 1);
    s.permClass = transient<int>(c.doImportance ? c.nCase : 1);  // importance only
    s.permTerminalNode = transient<int>(c.doImportance ? c.nCase : 1);  // importance only
    s.subsetX = transient<double>(c.doImportance ? c.matrixSize : 1);
    s.subsetCases = transient<int>(c.doImportance ? c.nCase : 1);
    s.subsetClass = transient<int>(c.doImportance ? c.nCase : 1);
    s.nodeAffected = transient<int>(c.doImportance ? c.maxNodes : 1);
    s.shuffle = permutation::GroupScratch{transient<double>(c.doImportance ? c.nCase : 1),
                                          transient<int>(c.doImportance ? c.nCase : 1),
                                          transient<int>(c.doImportance ? c.nCase : 1)};
    s.conditioningNodes = transient<int>(c.doImportance ? c.maxNodes : 1);
    s.classCount = transient<int>(c.nClass);
    s.testTreeClass = transient<int>(c.nTest);
    // The presort, once: the forest's when its blocks share one.
    if (a.sharedPresort == nullptr) {
        int *master = transient<int>(c.matrixSize);
        int *rank = transient<int>(c.matrixSize);
        buildPresort(a.x, a.levelCount, ContiguousRows{c.nVar, c.nCase}, master, rank);
        s.masterOrder = master;
        s.rankMatrix = rank;
    } else {
        s.masterOrder = a.sharedPresort->orderMatrix;
        s.rankMatrix = a.sharedPresort->rankMatrix;
    }
    s.numericRow = transient<int>(c.nVar);
    s.nNumeric = 0;
    for (int v = 0; v < c.nVar; ++v) s.numericRow[v] = a.levelCount[v] == 1 ? s.nNumeric++ : -1;
    s.growSample = s.nodes != nullptr;
    s.sampleStride = 0;
    s.sampleOrder = s.caseList = s.scratchCases = nullptr;
    if (!s.growSample) {
        s.sampleStride = c.nCase;
        s.sampleOrder = transient<int>(static_cast<long>(s.nNumeric) * c.nCase);
        s.caseList = transient<int>(c.nCase);
        s.scratchCases = transient<int>(c.nCase);
    }
    s.varPool = transient<int>(c.nVar);
    s.correctByClass = transient<int>(c.nClass);
    s.correctPermByClass = transient<int>(c.nClass);
    s.oobByClass = transient<int>(c.nClass);
    s.oobClassCases = transient<int>(c.nClass);
    s.oobPairCount =
        c.doProximity && c.oobProx && a.oobPairCountStore != nullptr
            ? a.oobPairCountStore
            : transient<int>(c.doProximity && c.oobProx ? static_cast<long>(c.nRealCase) * c.nRealCase : 1);
    s.testClassCount = transient<int>(c.testLabelled ? c.nClass : 1);
    s.routers = s.nodes != nullptr ? model::RouterMemory{} : model::routerMemory(c.maxNodes);
    s.levelTable = c.doImportance ? model::levelTableMemory(c.maxLevels, c.maxNodes) : nullptr;
    // Terminal nodes are numbered within the tree's capacity.
    if (c.doProximity) s.proximity = model::proximityScratch(std::max(c.nRealCase, c.nTest), c.maxNodes);
    s.factors = orderedLevelsFor(a, c);
    return s;
}

// Class weights normalised, strata laid out: what drawing a sample needs.
SampleSpec prepareSampling(const ForestArguments &a, const Shape &c, const CallScratch &s) {
    for (int n = 0; n < c.nCase; ++n) s.classCount[a.classLabel[n] - 1] += 1;
    normaliseClassWeights(c.nCase, c.nClass, *a.useClassWeights != 0, a.classWeight, s.classCount);

    SampleSpec sample{.nCase = c.nCase,
                      .nRealCase = c.nRealCase,
                      .nClass = c.nClass,
                      .classLabel = a.classLabel,
                      .classWeight = a.classWeight,
                      .sampleSize = a.sampleSize,
                      .stratum = a.stratum,
                      .replace = c.replace,
                      .stratify = c.stratify,
                      .strata = {},
                      .pickList = nullptr};
    // With the synthetic class, the stratum lists hold only the real cases:
    // the call runs as asked, and no synthetic case enters a sample.
    if (c.stratify) {
        StrataLists &strata = sample.strata;
        strata.nStrata = countStrata(a.stratum, c.nRealCase);
        strata.strataSize = transient<int>(strata.nStrata);
        strata.strataStart = transient<int>(strata.nStrata);
        strata.strataCases = transient<int>(c.nRealCase);
        layoutStrata(a.stratum, c.nRealCase, strata);
        fillStrata(a.stratum, c.nRealCase, strata);
    } else if (!c.replace) {
        sample.pickList = transient<int>(c.nCase);
    }
    // The weights are the real cases': with the synthetic class the draws
    // stay unweighted.
    if (a.drawWeight != nullptr && c.nCase == c.nRealCase && !forest::weightsAllEqual(a.drawWeight, c.nCase)) {
        int largest = c.nCase;
        if (c.stratify) {
            largest = 0;
            for (int k = 0; k < sample.strata.nStrata; ++k) largest = std::max(largest, sample.strata.strataSize[k]);
        }
        sample.drawWeight = a.drawWeight;
        sample.weightSum = transient<double>(2L * forest::poolWidth(largest));
    }
    return sample;
}

// Clears the outputs that accumulate over trees (the votes only when some
// tree votes: else they may be empty).
void clearOutputs(const ForestArguments &a, const Shape &c, const CallScratch &s, bool anyVotes) {
    if (anyVotes) {
        if (c.hasTest) clearArray(a.testVotes, static_cast<long>(c.nClass) * c.nTest);
        clearArray(a.oobVotes, static_cast<long>(c.nClass) * c.nCase);
    }
    clearArray(a.oobErrorRate, static_cast<long>(c.nClass + 1) * c.ntree);
    if (c.testLabelled) {
        for (int n = 0; n < c.nTest; ++n) s.testClassCount[a.testLabel[n] - 1] += 1;
        clearArray(a.testErrorRate, static_cast<long>(c.nClass + 1) * c.ntree);
    }
    if (c.doImportance) {
        clearArray(a.importance, static_cast<long>(c.nVar) * (c.nClass + 2));
        clearArray(a.importanceSD, static_cast<long>(c.nVar) * (c.nClass + 1));
        if (c.doLocalImportance) clearArray(a.localImportance, c.matrixSize);
    }
    if (c.doProximity) {
        clearArray(a.proximity, static_cast<long>(c.nRealCase) * c.nRealCase);
        if (c.hasTest) clearArray(a.proxTest, static_cast<long>(c.nTest) * (c.nTest + c.nRealCase));
    }
}

// Room for a sample of nInBag cases in a block's sample arrays: they are
// enlarged (with a little to spare, since samples differ by a few cases)
// when a sample outgrows them, and the arrays of the tree inputs follow.
void reserveSample(CallScratch &s, TreeInputs &in, int nInBag, int nCase) {
    if (s.growSample && nInBag > s.sampleStride) {
        context::MemoryList &memory = context::currentContext->transient;
        if (s.sampleOrder != nullptr) memory.release(s.sampleOrder);
        if (s.caseList != nullptr) memory.release(s.caseList);
        if (s.scratchCases != nullptr) memory.release(s.scratchCases);
        s.sampleOrder = s.caseList = s.scratchCases = nullptr;
        const long stride = std::min<long>(nCase, static_cast<long>(nInBag) + nInBag / 64 + 64);
        s.sampleOrder = transient<int>(s.nNumeric * stride);
        s.caseList = transient<int>(stride);
        s.scratchCases = transient<int>(stride);
        s.sampleStride = stride;
    }
    in.sampleOrder = s.sampleOrder;
    in.sampleStride = s.sampleStride;
    in.caseList = s.caseList;
}

// Router records for a tree of `nodes` nodes: a block's call enlarges its
// routers, doubling, as its trees grow (a plain call has maxNodes of them).
void reserveRouters(CallScratch &s, int nodes, int maxNodes) {
    if (s.nodes == nullptr || nodes <= s.routers.capacity) return;
    const int records = std::max(nodes, std::min(maxNodes, 2 * s.routers.capacity));
    context::MemoryList &memory = context::currentContext->transient;
    if (s.routers.nodes != nullptr) memory.release(s.routers.nodes);
    if (s.routers.categorical != nullptr) memory.release(s.routers.categorical);
    s.routers = model::RouterMemory{};
    s.routers = model::routerMemory(records);
}

// Grows tree t on a fresh sample; a tree whose root cannot be split is
// grown again on a new sample (see kMaxTreeGrowths). With the call's node
// store the tree grows there, and `tree` and `treeSplitPoint` name its
// arrays afterwards.
void growOnSample(const ForestArguments &a, const Shape &c, CallScratch &s, SampleSpec &sample,
                  TreeInputs &in, const ContiguousRows &layout, const SearchScratch &search,
                  TreeArrays &tree, double *&treeSplitPoint, int t, long inBagColumn) {
    NodeStore *store = s.nodes;
    int growths = 0;
    do {
        if (store != nullptr) {
            tree = store->arrays;
            treeSplitPoint = store->splitPoint;
        }
        const long slots = store != nullptr ? store->capacity : c.maxNodes;
        clearArray(tree.nodeState, slots);
        clearArray(tree.childPair, 2L * slots);
        clearArray(treeSplitPoint, slots);
        clearArray(tree.splitGain, slots);
        clearArray(tree.nodeClass, slots);
        clearArray(s.varUsed, c.nVar);
        drawSample(sample, s.inBag, s.caseWeight, s.classTotals);
        if (c.keepInBag)
            for (int n = 0; n < c.nRealCase; ++n) a.keptInBag[inBagColumn + n] = s.inBag[n];
        int nInBag = 0;
        for (int n = 0; n < c.nCase; ++n) nInBag += s.inBag[n] != 0 ? 1 : 0;
        reserveSample(s, in, nInBag, c.nCase);
        restrictToSampleRows(s.masterOrder, in, layout, s.inBag, nInBag);
        a.nodeCount[t] = growTree(in, layout, search, tree, s.classTotals, s.scratchCases, s.goesLeft,
                                  *a.minNodeSize, nInBag, s.gainSum, s.varUsed, store);
        // Nothing with a destructor is alive: the block may end here.
        if (store != nullptr && store->exhausted) context::abandon(context::currentContext, context::kOutOfMemory);
        ++growths;
    } while (a.nodeCount[t] == 1 && c.maxNodes >= 3 && growths < kMaxTreeGrowths);
    if (store != nullptr) {
        tree = store->arrays;
        treeSplitPoint = store->splitPoint;
    }
}

// Tree t's permutation importance, drawing from the importance stream.
void addImportance(const ForestArguments &a, const Shape &c, const CallScratch &s, const TreeArrays &tree,
                   double *treeSplitPoint, int treeNodes, int t, int nOob) {
    const ImportanceStep step{.x = a.x,
                              .nCase = c.nCase,
                              .nVar = c.nVar,
                              .nClass = c.nClass,
                              .classLabel = a.classLabel,
                              .inBag = s.inBag,
                              .treeClass = s.treeClass,
                              .terminalNode = s.terminalNode,
                              .oobByClass = s.oobByClass,
                              .nOob = nOob,
                              .varUsed = s.varUsed,
                              .childPair = tree.childPair,
                              .nodeState = tree.nodeState,
                              .splitPoint = treeSplitPoint,
                              .splitVar = tree.splitVar,
                              .nodeClass = tree.nodeClass,
                              .nodeCount = treeNodes,
                              .levelCount = a.levelCount,
                              .maxLevels = c.maxLevels,
                              .condMaxSplits = *a.condMaxSplits,
                              .condVarMask = a.condVarMask,
                              .doLocalImportance = c.doLocalImportance,
                              .recordPermutation = c.keepLastPermutation && t == c.ntree - 1,
                              .correctByClass = s.correctByClass,
                              .correctPermByClass = s.correctPermByClass,
                              .savedColumn = s.savedColumn,
                              .permClass = s.permClass,
                              .groupCode = s.groupCode,
                              .permTerminalNode = s.permTerminalNode,
                              .subsetX = s.subsetX,
                              .subsetCases = s.subsetCases,
                              .subsetClass = s.subsetClass,
                              .nodeAffected = s.nodeAffected,
                              .shuffle = s.shuffle,
                              .conditioningNodes = s.conditioningNodes,
                              .routers = s.routers,
                              .levelTable = s.levelTable,
                              .importance = a.importance,
                              .importanceSD = a.importanceSD,
                              .localImportance = a.localImportance,
                              .lastGroupCode = a.lastGroupCode,
                              .lastPermutedX = a.lastPermutedX,
                              .levelSets = s.factors != nullptr ? s.factors->treeSets() : nullptr};
    context::beginImportanceDraws();
    accumulateImportance(step);
    context::endImportanceDraws();
}

// The tree's co-occurrences: training pairs (real cases), test pairs, and
// test case i with training case k sharing a node.
void addProximities(const ForestArguments &a, const Shape &c, const CallScratch &s) {
    model::addTreeProximity(a.proximity, c.oobProx, s.terminalNode, s.inBag, s.oobPairCount, c.nRealCase,
                            s.proximity);
    if (c.hasTest) {
        model::addTreeProximity(a.proxTest, false, s.testTerminalNode, s.inBag, s.oobPairCount, c.nTest,
                                s.proximity);
        for (int i = 0; i < c.nTest; ++i)
            for (int k = 0; k < c.nRealCase; ++k)
                if (s.testTerminalNode[i] == s.terminalNode[k])
                    a.proxTest[i + static_cast<long>(c.nTest + k) * c.nTest] += 1.0;
    }
}

}  // namespace

int votingTrees(int ntree, bool outputsReplayed, bool routesEveryCase) {
    return outputsReplayed && !routesEveryCase && ntree > 0 ? ntree - 1 : ntree;
}

void trainForest(const ForestArguments &a) {
    const Shape c = shapeOf(a);
    CallScratch s = takeScratch(a, c);
    SampleSpec sample = prepareSampling(a, c, s);
    const int voting = votingTrees(c.ntree, a.outputsReplayed, s.routeAll);
    clearOutputs(a, c, s, voting > 0);
    const ContiguousRows layout{c.nVar, c.nCase};

    context::checkInterrupt();
    context::getRNGstate();
    if (c.traceEvery <= c.ntree) printHeader(c.nClass, c.testLabelled);

    const VoteState voteState{.nCase = c.nCase,
                              .nClass = c.nClass,
                              .classLabel = a.classLabel,
                              .cutoff = a.cutoff,
                              .oobVotes = a.oobVotes,
                              .oobCount = s.oobCount,
                              .oobClass = a.oobClass,
                              .oobWrong = s.oobWrong,
                              .classCaseCount = s.oobClassCases,
                              .nTest = c.nTest,
                              .testLabelled = c.testLabelled,
                              .testLabel = a.testLabel,
                              .testClassCount = s.testClassCount,
                              .testVotes = a.testVotes,
                              .testClass = a.testClass};
    // The presort's categorical rows are only read.
    TreeInputs in{.orderMatrix = const_cast<int *>(s.masterOrder),
                  .rankMatrix = s.rankMatrix,
                  .classLabel = a.classLabel,
                  .levelCount = a.levelCount,
                  .caseWeight = s.caseWeight,
                  .caseList = s.caseList,
                  .nVar = c.nVar,
                  .nClass = c.nClass,
                  .maxLevels = c.maxLevels,
                  .factors = s.factors,
                  .sampleOrder = s.sampleOrder,
                  .sampleStride = s.sampleStride,
                  .numericRow = s.numericRow};
    // A block's thread scans large nodes' candidates with the threads its
    // run lends it.
    const CandidateTeam team = candidateTeamFor(c.nVar, c.nClass, *a.nVarTry);
    const SearchScratch search{.levelClassTotals = s.levelClassTotals,
                               .leftTotals = s.leftTotals,
                               .rightTotals = s.rightTotals,
                               .varPool = s.varPool,
                               .poolSize = c.nVar,
                               .nVarTry = *a.nVarTry,
                               .team = team.pool != nullptr ? &team : nullptr};

    long slice = 0;
    long inBagColumn = 0;
    for (int t = 0; t < c.ntree; ++t) {
        if (c.addSyntheticClass) makeSyntheticCases(a.x, c.nRealCase, c.nCase, c.nVar);
        double *treeSplitPoint = a.splitPoint + slice;
        TreeArrays tree{.childPair = a.childPair + 2 * slice,
                              .splitVar = a.splitVar + slice,
                              .splitCase = s.splitCase,
                              .splitCaseNext = s.splitCaseNext,
                              .nodeState = a.nodeState + slice,
                              .nodePop = s.nodePop,
                              .nodeStart = s.nodeStart,
                              .nodeClassTotals = s.nodeClassTotals,
                              .nodeClass = a.nodeClass + slice,
                              .splitGain = a.splitGain + slice,
                              .maxNodes = c.maxNodes};

        // A compact run grows every tree in the same slice; clearing it
        // gives each tree the zeroed slice it has in the trainer's arrays
        // (state and daughters are cleared for every growth).
        const long setStart = a.sink != nullptr ? a.sink->levelSets.size : 0;
        if (s.factors != nullptr) s.factors->treeStart = setStart;
        // Nothing with a destructor is alive: the block may end here.
        if (s.nodes != nullptr && !startStoreTree(*s.nodes, c.nClass))
            context::abandon(context::currentContext, context::kOutOfMemory);
        if (s.nodes != nullptr) {
            const long slots = s.nodes->capacity;
            clearArray(s.nodes->arrays.splitVar, slots);
            clearArray(s.nodes->arrays.nodeClass, slots);
            clearArray(s.nodes->splitPoint, slots);
            clearArray(s.nodes->arrays.splitGain, slots);
        } else if (a.sink != nullptr) {
            clearArray(tree.splitVar, c.maxNodes);
            clearArray(tree.nodeClass, c.maxNodes);
            clearArray(treeSplitPoint, c.maxNodes);
            clearArray(tree.splitGain, c.maxNodes);
        }
        growOnSample(a, c, s, sample, in, layout, search, tree, treeSplitPoint, t, inBagColumn);
        const int treeNodes = a.nodeCount[t];
        setSplitPoints(a.x, c.nVar, tree.splitVar, tree.splitCase, tree.splitCaseNext, treeSplitPoint, tree.nodeState,
                       a.levelCount, treeNodes);
        // This tree's level sets, as the grower left them in the pool.
        const std::uint32_t *treeSets = a.sink != nullptr ? a.sink->levelSets.data + setStart : nullptr;
        const model::ClassificationTree grown{tree.childPair, tree.nodeState, treeSplitPoint,
                                              tree.splitVar,  tree.nodeClass, treeNodes,
                                              model::FactorRouting{treeSets, nullptr, false}};

        double *testRates = c.testLabelled ? a.testErrorRate + static_cast<long>(t) * (c.nClass + 1) : nullptr;
        const bool votes = t < voting;
        if (votes) reserveRouters(s, treeNodes, c.maxNodes);
        if (votes && c.hasTest) {
            model::predictClassificationTree(a.xTest, c.nTest, c.nVar, grown, a.levelCount, c.maxLevels,
                                             s.testTreeClass, s.testTerminalNode, s.routers);
            addTestVotes(voteState, s.testTreeClass, t + 1, testRates);
        }
        const auto outOfBag = [bag = s.inBag](int n) { return bag[n] != 0; };
        int nOob = 0;
        if (!votes) {
            // Nothing after this tree draws on its votes, and its caller
            // makes them again from the trees.
        } else if (s.routeAll) {
            model::predictClassificationTree(a.x, c.nCase, c.nVar, grown, a.levelCount, c.maxLevels, s.treeClass,
                                             s.terminalNode, s.routers);
            nOob = addOutOfBagVotes(voteState, outOfBag, s.treeClass, s.oobByClass);
        } else {
            // Only the out-of-bag cases' classes are read: they alone are
            // routed, each as it votes.
            model::TreeRouter router;
            router.build(grown.nodeState, grown.splitPoint, grown.splitVar, grown.childPair, grown.childPair + 1, 2,
                         grown.nodeCount, a.levelCount, c.maxLevels, s.routers, grown.factors);
            const auto classOf = [&router, &grown, x = a.x, nVar = c.nVar](int n) {
                return grown.nodeClass[router.route(x + static_cast<long>(n) * nVar)];
            };
            nOob = addOutOfBagVotesOf(voteState, outOfBag, classOf, s.oobByClass);
            router.release();
        }
        double *oobRates = a.oobErrorRate + static_cast<long>(t) * (c.nClass + 1);
        if (votes) outOfBagRates(voteState, oobRates);

        if ((t + 1) % c.traceEvery == 0) {
            printRow(t + 1, c.nClass, oobRates, testRates);
            context::flushConsole();
            context::processEvents();
            context::checkInterrupt();
        }
        if (c.doImportance) addImportance(a, c, s, tree, treeSplitPoint, treeNodes, t, nOob);
        if (c.doProximity) addProximities(a, c, s);
        if (a.sink != nullptr)
            appendTree(*a.sink, s.nodes, grown, tree.splitGain, s.inBag, c.nCase, tree.nodePop,
                       c.maxLevels > 1, setStart);
        context::checkInterrupt();
        context::processEvents();
        if (c.keepForest) slice += c.maxNodes;
        if (c.keepInBag) inBagColumn += c.nRealCase;
    }

    context::putRNGstate();
    if (a.sink != nullptr) {
        // A compact run leaves the raw sums, gainSum where the finished
        // importance keeps it; its caller finishes them.
        double *gainColumn =
            c.doImportance ? a.importance + static_cast<long>(c.nVar) * (c.nClass + 1) : a.importance;
        for (int v = 0; v < c.nVar; ++v) gainColumn[v] = s.gainSum[v];
        return;
    }
    finishSums(ForestSums{.nCase = c.nCase, .nRealCase = c.nRealCase, .nVar = c.nVar, .nClass = c.nClass,
                          .ntree = c.ntree, .doImportance = c.doImportance,
                          .doLocalImportance = c.doLocalImportance, .gainSum = s.gainSum,
                          .importance = a.importance, .importanceSD = a.importanceSD,
                          .localImportance = a.localImportance, .oobCount = s.oobCount,
                          .proximity = c.doProximity ? a.proximity : nullptr,
                          .oobPairCount = c.doProximity && c.oobProx ? s.oobPairCount : nullptr,
                          .proxTest = c.doProximity && c.hasTest ? a.proxTest : nullptr,
                          .proxTestCells = static_cast<long>(c.nTest) * (c.nTest + c.nRealCase)});
}

}  // namespace thornbeck::classification
