// The regression trainer (regRF's work; its C entry is in api/trainers.cpp).
// Per tree: the sample, the grower, the out-of-bag update and error
// (out_of_bag.h), optional bias correction, test set, progress row,
// proximities and permutation importance; after the last tree the
// normalisations. Scratch, the level tables and proximity run table
// included, comes from the transient allocator once per call. Proximities
// cost nCase squared doubles (and with out-of-bag pairs as many ints), the
// test proximities nTest x (nTest + nCase) doubles; nothing else grows
// faster than the data. The presort of the numeric variables costs
// nVar x (nCase + sampleSize) ints.
//
// The host may abandon the call at R_CheckUserInterrupt (asked after every
// tree) or at an allocation: no checked memory is held by this code and
// nothing here has a destructor. The check draws nothing.
#include <cstdint>

#include "context/context.h"
#include "forest/problem.h"
#include "forest/tree_sink.h"
#include "forest/weighted_draw.h"
#include "model/prediction.h"
#include "model/proximity.h"
#include "model/quantile_store.h"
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

// The tree's own nodes, appended to the compact store (or, grown in the
// store's room past the sink's arrays, counted in), with its in-bag flags;
// with factors, also its nodes' in-bag counts and the words of level sets
// it added to the store since `setStart`.
void appendTree(forest::TreeSink &sink, const TreeSlice &tree, NodeStore *store, int nodes, const int *inBag,
                int nCase, const int *nodePop, bool factors, long setStart) {
    sink.nodeCount.append(&nodes, 1);
    if (store != nullptr) {
        keepStoredTree(*store, nodes);
    } else {
        sink.nodeState.append(tree.nodeState, nodes);
        sink.leftChild.append(tree.leftChild, nodes);
        sink.rightChild.append(tree.rightChild, nodes);
        sink.splitVar.append(tree.splitVar, nodes);
        sink.splitPoint.append(tree.splitPoint, nodes);
        sink.nodeValue.append(tree.nodeValue, nodes);
        sink.nodeSumSq.append(tree.nodeSumSq, nodes);
        sink.splitGain.append(tree.splitGain, nodes);
    }
    sink.appendInBag(inBag, nCase);
    const int words = static_cast<int>(sink.levelSets.size - setStart);
    sink.levelSetWords.append(&words, 1);
    if (factors) sink.nodeInBag.append(nodePop, nodes);
}

// The presort: numeric variables sorted once over all cases (by this call,
// or once for every block of a forest); each tree reads its sample's order
// or ranks off it.
struct Presort {
    const unsigned char *presorted;
    const int *binCount;
    const int *casePresort = nullptr;
    const unsigned char *caseRank = nullptr;
    // The sample's cases in draw order (where its columns lie in
    // xByVariable): the grower's caseOrder, which starts from them.
    int *sampleCase = nullptr;
    int *drawCount = nullptr;   // each case's draws in the current tree
    // x laid variable-major (nCase values a variable): the forest's, or
    // this call's own.
    const double *xByVariable = nullptr;
    SampleOrder sampleOrder;
    bool anyOrdered = false;
    bool anyBinned = false;
};

// The leaf-case store's scratch (all null unless the sink keeps leaf cases):
// each case's draws in the current tree, the in-bag cases' terminal nodes,
// and one tree's entries.
struct LeafCaseScratch {
    int *drawCount = nullptr;
    int *inBagCases = nullptr;
    double *pred = nullptr;
    int *node = nullptr;
    int *nodeFill = nullptr;
    std::uint32_t *entries = nullptr;
};

// Everything one call's trees reuse, taken once per call.
struct CallScratch {
    // The sample is read among all cases, its predictors in
    // Presort::xByVariable and its responses in y, by the case of each
    // draw (Presort::sampleCase): nothing of it is copied.
    double *treePred;
    int *terminalNode;
    double *oobResidual;  // null without importance: only its squared sum is wanted then
    // A case is in the tree's bag when drawn: Presort::drawCount stands
    // for the in-bag flags.
    const int *inBag;
    int *varUsed;
    int *oobCases;
    int *everyCase;  // 0, 1, 2, ...: the case list that routes every training or test case (null: none does)
    int *pickList;
    double *weightSum;  // the weighted draw's pool, or null: unweighted (weights absent or all equal)
    double *testTreePred;
    int *testTerminalNode;
    int *oobPairCount;
    model::ProximityScratch proximity;
    int *levelTable;  // the trees' level tables, maxLevels x maxNodes (null without categorical variables)
    int threads;
    // A block's trees grow in node arrays sized by the nodes grown; null:
    // in the slices the forest arrays point to.
    NodeStore *nodes;
    GrowScratch grow;
    Presort presort;
    ImportanceSetup importance;
    LeafCaseScratch leafCases;
};

// The grower's scratch; none of it is per thread.
GrowScratch growScratchFor(const ForestArgs &a, bool storeNodes) {
    const int nodeSlots = storeNodes ? 1 : a.maxNodes;
    // The partitions go through the sort arrays; the destination and
    // spare the exported grower's callers pass are not taken.
    const int nVar = a.nVar;
    const int batchNodes = batchCapacity(a.nVarTry);
    const long taskSlots = static_cast<long>(batchNodes) * (a.nVarTry > nVar ? a.nVarTry : nVar);
    return GrowScratch{
        SplitScratch{scratchOf<double>(a.sampleSize), scratchOf<int>(a.sampleSize),
                     scratchOf<unsigned char>(a.sampleSize), scratchOf<int>(nVar),
                     scratchOf<CandidateEval>(nVar)},
        scratchOf<int>(a.sampleSize), scratchOf<double>(a.sampleSize),
        scratchOf<int>(nodeSlots),    scratchOf<int>(nodeSlots),
        nullptr,                      nullptr,
        BatchScratch{batchNodes, scratchOf<int>(batchNodes),
                     scratchOf<CandidateEval>(static_cast<long>(batchNodes) * a.nVarTry),
                     scratchOf<int>(taskSlots), scratchOf<int>(taskSlots),
                     scratchOf<int>(batchNodes), scratchOf<int>(batchNodes),
                     scratchOf<double>(batchNodes), scratchOf<int>(4L * batchNodes)},
        FactorScratch{},
        storeNodes ? nullptr : scratchOf<int>(a.maxNodes), storeNodes ? nullptr : scratchOf<int>(a.maxNodes)};
}

// Factors split on their ordered levels need a pool to keep their sets in:
// only a compact run has one.
FactorScratch factorScratchFor(const ForestArgs &a) {
    FactorScratch f;
    if (a.sink == nullptr || a.maxLevels <= 1) return f;
    f.splitting = a.sink->factors;
    bool any = false;
    for (int v = 0; v < a.nVar; ++v) {
        const int levels = a.levelCount[v];
        any = any || (levels > 1 && (f.splitting.mode == forest::FactorSplits::byLevel ||
                                     levels > f.splitting.orderedAbove));
    }
    if (!any) return f;
    f.pool = &a.sink->levelSets;
    f.slot = scratchOf<int>(static_cast<long>(a.maxLevels) + 1);
    for (int l = 0; l <= a.maxLevels; ++l) f.slot[l] = -1;
    f.level = scratchOf<int>(a.sampleSize);
    f.count = scratchOf<int>(a.sampleSize);
    f.sum = scratchOf<double>(a.sampleSize);
    f.key = scratchOf<double>(a.sampleSize);
    f.order = scratchOf<int>(a.sampleSize);
    if (f.splitting.mode != forest::FactorSplits::byLevel) {
        long *shiftAt = scratchOf<long>(a.nVar);
        long shifts = 0;
        for (int v = 0; v < a.nVar; ++v) {
            shiftAt[v] = f.orders(a.levelCount[v]) ? shifts : -1;
            if (shiftAt[v] >= 0) shifts += a.levelCount[v];
        }
        f.shiftAt = shiftAt;
        f.levelShift = scratchOf<double>(shifts);
        f.levelCases = scratchOf<int>(a.maxLevels);
        f.levelCount = a.levelCount;
        f.nVar = a.nVar;
    }
    return f;
}

Presort presortOnce(const ForestArgs &a, int *sampleCase) {
    const int nCase = a.nCase;
    const int nVar = a.nVar;
    const long distinctCells = static_cast<long>(nVar) * (a.sampleSize < nCase ? a.sampleSize : nCase);
    const forest::SharedPresort *shared = a.sharedPresort;
    Presort p{};
    unsigned char *presorted = nullptr;
    int *binCount = nullptr;
    if (shared != nullptr) {
        p.presorted = shared->presorted;
        p.binCount = shared->binCount;
    } else {
        p.presorted = presorted = scratchOf<unsigned char>(nVar);
        p.binCount = binCount = scratchOf<int>(nVar);
    }
    p.sampleCase = sampleCase;
    p.drawCount = scratchOf<int>(nCase);
    if (shared != nullptr && shared->xByVariable != nullptr) {
        p.xByVariable = shared->xByVariable;
    } else {
        double *own = scratchOf<double>(static_cast<long>(nVar) * nCase);
        for (int v = 0; v < nVar; ++v)
            for (int n = 0; n < nCase; ++n) own[static_cast<long>(v) * nCase + n] = a.x[v + static_cast<long>(n) * nVar];
        p.xByVariable = own;
    }
    p.sampleOrder = SampleOrder{nullptr, p.presorted, nullptr, nullptr, p.binCount, nullptr, p.sampleCase,
                                p.drawCount, 0, nCase};
    int numeric = 0;
    for (int v = 0; v < nVar; ++v) numeric += a.levelCount[v] == 1 ? 1 : 0;
    if (numeric == 0) return p;
    const double *binValue;
    if (shared != nullptr) {
        p.casePresort = shared->casePresort;
        p.caseRank = shared->caseRank;
        binValue = shared->binValue;
    } else {
        int *casePresort = scratchOf<int>(static_cast<long>(nVar) * nCase);
        unsigned char *caseRank = scratchOf<unsigned char>(static_cast<long>(nVar) * nCase);
        double *values = scratchOf<double>(static_cast<long>(nVar) * kMaxBins);
        presortCases(a.x, nCase, nVar, a.levelCount, casePresort, presorted, binCount, values, caseRank,
                     scratchOf<double>(nCase), scratchOf<int>(nCase));
        p.casePresort = casePresort;
        p.caseRank = caseRank;
        binValue = values;
    }
    for (int v = 0; v < nVar; ++v) {
        p.anyOrdered |= p.presorted[v] != 0;
        p.anyBinned |= p.binCount[v] > 0;
    }
    // A tree's rows hold its distinct cases, at most min(nCase,
    // sampleSize) a row; the pages past those a tree fills are never
    // touched.
    if (p.anyOrdered) {
        p.sampleOrder.sortedColumns = scratchOf<int>(distinctCells);
        p.sampleOrder.inLeft = scratchOf<unsigned char>(nCase);
    }
    if (p.anyBinned) {
        p.sampleOrder.caseRank = p.caseRank;
        p.sampleOrder.binValue = binValue;
    }
    return p;
}

ImportanceSetup importanceSetupFor(const ForestArgs &a, const int *everyCase) {
    const int nCase = a.nCase;
    const int nVar = a.nVar;
    const bool conditional = a.condMaxSplits > 0;
    const int listCap = conditional ? (a.condMaxSplits < a.maxNodes ? a.condMaxSplits : a.maxNodes) : 0;
    const long unionCap =
        conditional ? (static_cast<long>(nVar) * listCap < a.maxNodes ? static_cast<long>(nVar) * listCap : a.maxNodes)
                    : 0;
    const int pathWords = (nVar + 63) / 64;
    const int sideWords = static_cast<int>((unionCap + 63) / 64);
    return ImportanceSetup{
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
        .sides = conditional ? scratchOf<unsigned long long>(static_cast<long>(nCase) * sideWords) : nullptr,
        .sideWords = sideWords};
}

CallScratch takeScratch(const ForestArgs &a) {
    const int nCase = a.nCase;
    const int nVar = a.nVar;
    // The test set is routed for the running test outputs and proximities.
    const bool testRouted = a.hasTest && a.runningOutputs;
    const int nTest = testRouted ? a.nTest : 0;
    CallScratch s{};
    s.terminalNode = scratchOf<int>(a.doProximity ? nCase : 0);  // proximities only
    s.oobResidual = a.doImportance ? scratchOf<double>(nCase) : nullptr;
    s.varUsed = scratchOf<int>(nVar);
    const bool routesEveryCase = testRouted || a.doProximity || a.doImportance;
    s.everyCase = routesEveryCase ? scratchOf<int>(nCase > nTest ? nCase : nTest) : nullptr;
    s.pickList = a.replace ? nullptr : scratchOf<int>(nCase);
    s.weightSum = a.drawWeight != nullptr && !forest::weightsAllEqual(a.drawWeight, nCase)
                      ? scratchOf<double>(2L * forest::poolWidth(nCase))
                      : nullptr;
    s.testTreePred = testRouted ? scratchOf<double>(nTest) : nullptr;
    s.testTerminalNode = testRouted ? scratchOf<int>(nTest) : nullptr;
    s.oobPairCount = a.doProximity && a.oobProx != 0
                         ? (a.oobPairCountStore != nullptr ? a.oobPairCountStore
                                                           : scratchOf<int>(static_cast<long>(nCase) * nCase))
                         : nullptr;
    s.levelTable = model::levelTableMemory(a.maxLevels, a.maxNodes);
    // Terminal nodes are numbered within the tree's capacity.
    if (a.doProximity) s.proximity = model::proximityScratch(nCase > nTest ? nCase : nTest, a.maxNodes);
    // A block's thread grows its trees with the threads its run lends it;
    // a context grows them alone otherwise, since it may end the block at
    // an allocation, which no team of its own may outlive.
    s.threads = context::currentContext == nullptr ? regressionThreads() : parallel::lentThreads().threads;
    s.nodes = nullptr;
    if (a.sink != nullptr && context::currentContext != nullptr) {
        s.nodes = scratchOf<NodeStore>(1);
        *s.nodes = emptyNodeStore(*a.sink);
    }
    s.grow = growScratchFor(a, s.nodes != nullptr);
    s.grow.factors = factorScratchFor(a);
    // The tree's predictions and out-of-bag list are made once it is grown
    // (for the running outputs only): they take the grower's responses and
    // case order, which it no longer reads, when a sample is as large as
    // the data.
    const bool reuse = a.sampleSize >= nCase;
    s.treePred = reuse ? s.grow.response : a.runningOutputs ? scratchOf<double>(nCase) : nullptr;
    s.oobCases = reuse ? s.grow.caseOrder : a.runningOutputs ? scratchOf<int>(nCase) : nullptr;
    s.presort = presortOnce(a, s.grow.caseOrder);
    s.inBag = s.presort.drawCount;
    if (a.doImportance) s.importance = importanceSetupFor(a, s.everyCase);
    if (a.sink != nullptr && a.sink->keepLeafCases) {
        s.leafCases.drawCount = s.presort.drawCount;
        s.leafCases.inBagCases = scratchOf<int>(nCase);
        s.leafCases.pred = scratchOf<double>(nCase);
        s.leafCases.node = scratchOf<int>(nCase);
        s.leafCases.nodeFill = scratchOf<int>(static_cast<long>(a.maxNodes) + 1);
        s.leafCases.entries = scratchOf<std::uint32_t>(static_cast<long>(a.sampleSize) + a.maxNodes);
    }
    if (routesEveryCase)
        for (int i = 0; i < nCase || i < nTest; ++i) s.everyCase[i] = i;
    return s;
}

// Clears the outputs that accumulate over trees; returns where the gain
// sums go.
double *clearOutputs(const ForestArgs &a) {
    const int nCase = a.nCase;
    const int nVar = a.nVar;
    const int nTest = a.hasTest ? a.nTest : 0;
    if (a.runningOutputs) {
        clearArray(a.oobPred, nCase);
        clearArray(a.oobCount, nCase);
    }
    if (a.doProximity) {
        clearArray(a.proximity, static_cast<long>(nCase) * nCase);
        if (a.hasTest) clearArray(a.proxTest, static_cast<long>(nTest) * (nTest + nCase));
    }
    if (a.doImportance) {
        clearArray(a.importance, 2L * nVar);
        if (a.doLocalImportance) clearArray(a.localImportance, static_cast<long>(nVar) * nCase);
    } else {
        clearArray(a.importance, nVar);
    }
    // testPred is cleared only for a labelled test set (the first tree
    // weights its old value by 0). Without a test set nothing is cleared,
    // whatever testLabelled says: nTest then describes no array.
    if (a.testLabelled != 0 && a.runningOutputs) clearArray(a.testPred, nTest);
    return a.doImportance ? a.importance + nVar : a.importance;
}

// A compact run grows every tree in the same slice; clearing it gives each
// tree the zeroed slice it has in the trainer's arrays, so no field the
// grower leaves alone carries the previous tree.
void clearSlice(const TreeSlice &grown, long m) {
    clearArray(grown.leftChild, m);
    clearArray(grown.rightChild, m);
    clearArray(grown.splitPoint, m);
    clearArray(grown.nodeValue, m);
    clearArray(grown.nodeState, m);
    clearArray(grown.splitVar, m);
    clearArray(grown.nodeSumSq, m);
    clearArray(grown.splitGain, m);
}

// Tree j's sample: one draw per sampled case, with or without replacement;
// with unequal case weights each draw is proportional to the weights (of
// the cases not yet drawn, without replacement).
void drawSample(const ForestArgs &a, CallScratch &s, int j) {
    const int nCase = a.nCase;
    int last = nCase - 1;
    int distinct = 0;
    forest::WeightedPool pool;
    if (s.weightSum != nullptr) forest::fillPool(pool, s.weightSum, a.drawWeight, nullptr, nCase);
    else if (!a.replace)
        for (int i = 0; i < nCase; ++i) s.pickList[i] = i;
    for (int n = 0; n < a.sampleSize; ++n) {
        int k;
        if (s.weightSum != nullptr) {
            // One uniform per draw, as unweighted; the pool's leaves are the cases.
            k = forest::drawLeaf(pool, context::unifRand());
            if (!a.replace) forest::removeLeaf(pool, k);
        } else if (a.replace) {
            k = indexFromUniform(context::unifRand(), nCase);
        } else {
            const int t = indexFromUniform(context::unifRand(), last + 1);
            k = s.pickList[t];
            s.pickList[t] = s.pickList[last];
            s.pickList[last] = k;
            --last;
        }
        distinct += s.presort.drawCount[k] == 0 ? 1 : 0;
        ++s.presort.drawCount[k];
        s.presort.sampleCase[n] = k;
    }
    s.presort.sampleOrder.distinct = distinct;
    if (a.keepInBag) {
        int *kept = a.keptInBag + static_cast<long>(j) * nCase;
        for (int n = 0; n < nCase; ++n) kept[n] = s.inBag[n] != 0 ? 1 : 0;
    }
}

// Grows tree j on its sample into `grown`.
void growSampleTree(const ForestArgs &a, const CallScratch &s, const TreeSlice &grown, int j, double *gainSum) {
    const Presort &p = s.presort;
    // The team lives for this tree's order and growth only: no host service
    // that may not return is called while it exists.
    WorkerTeam team(a.sampleSize >= kParallelNodeSize ? s.threads : 1);  // abandon-safe: see above
    if (p.anyOrdered)
        deriveSampleOrder(p.casePresort, p.presorted, a.nCase, a.nVar, p.drawCount, p.sampleOrder.distinct,
                          p.sampleOrder.sortedColumns, &team);
    growTree(p.xByVariable, a.nCase, 1, a.y, a.nVar, a.sampleSize, grown, a.maxNodes, &a.nodeCount[j], a.minNodeSize,
             a.nVarTry, a.levelCount, gainSum, s.varUsed, s.grow, &p.sampleOrder, &team, s.nodes);
}

// The grown tree as the trainer routes cases through it: packed, when it
// fits, into scratch the grower no longer reads (the presorted rows, else
// the sort array); null packed: through the tree's own arrays.
struct GrownTree {
    const model::RegressionTree &tree;
    const model::LevelTable &table;
    const PackedNode *packed;
};

const PackedNode *packGrownTree(const ForestArgs &a, const CallScratch &s, const model::RegressionTree &tree) {
    const long distinctCells = static_cast<long>(a.nVar) * (a.sampleSize < a.nCase ? a.sampleSize : a.nCase);
    int *rows = s.presort.sampleOrder.sortedColumns;
    const long rowRoom = rows != nullptr ? distinctCells * static_cast<long>(sizeof(int)) / sizeof(PackedNode) : 0;
    const long sortRoom = static_cast<long>(a.sampleSize) * static_cast<long>(sizeof(double)) / sizeof(PackedNode);
    auto *into = reinterpret_cast<PackedNode *>(rowRoom >= sortRoom ? static_cast<void *>(rows)
                                                                     : static_cast<void *>(s.grow.split.sorted));
    return packTree(tree, a.levelCount, into, rowRoom >= sortRoom ? rowRoom : sortRoom) ? into : nullptr;
}

// Cases a routing task takes; a routing shares threads from twice that.
constexpr int kRouteChunk = 16384;

// Routes the listed cases of x (case-major) through the grown tree, on
// the call's threads when they are many: every case's prediction is its
// own, so the split changes nothing.
void routeGrown(const ForestArgs &a, const CallScratch &s, const GrownTree &g, const double *x, const int *cases,
                int count, double *prediction, int *terminalNode) {
    auto part = [&](int chunk, int) {
        const int begin = chunk * kRouteChunk;
        const int n = count - begin < kRouteChunk ? count - begin : kRouteChunk;
        if (g.packed != nullptr)
            routePacked(x, a.nVar, g.packed, g.tree, a.levelCount, g.table, cases + begin, n, prediction, terminalNode);
        else
            routeCases(x, a.nVar, g.tree, a.levelCount, g.table, cases + begin, n, prediction, terminalNode);
    };
    const int chunks = static_cast<int>((static_cast<long>(count) + kRouteChunk - 1) / kRouteChunk);
    if (s.threads > 1 && chunks >= 2) {
        // Routing calls no host service: the team cannot outlive a call.
        WorkerTeam team(s.threads);  // abandon-safe: see above
        if (team.size() > 1) {
            team.forEach(chunks, part);
            return;
        }
    }
    for (int c = 0; c < chunks; ++c) part(c, 0);
}

// Predictions of the training cases by the tree; returns the number of
// out-of-bag cases, listed in oobCases. Only their predictions are read,
// except by the proximities, which need every case's terminal node.
int routeTrainingCases(const ForestArgs &a, const CallScratch &s, const GrownTree &g) {
    int nOob = 0;
    for (int n = 0; n < a.nCase; ++n) {
        // Branch-free: whether a case is in the bag is a coin toss.
        s.oobCases[nOob] = n;
        nOob += s.inBag[n] == 0 ? 1 : 0;
    }
    if (a.doProximity) {
        routeGrown(a, s, g, a.x, s.everyCase, a.nCase, s.treePred, s.terminalNode);
    } else {
        routeGrown(a, s, g, a.x, s.oobCases, nOob, s.treePred, nullptr);
    }
    return nOob;
}

// The tree's leaf cases, appended to the sink: the in-bag cases routed
// through the tree as every other case is, so a case's leaf in the store is
// the one prediction sends it to.
void appendLeafCases(const ForestArgs &a, const CallScratch &s, const GrownTree &g) {
    const LeafCaseScratch &l = s.leafCases;
    const model::RegressionTree &tree = g.tree;
    int inBag = 0;
    for (int n = 0; n < a.nCase; ++n)
        if (l.drawCount[n] > 0) l.inBagCases[inBag++] = n;
    routeGrown(a, s, g, a.x, l.inBagCases, inBag, l.pred, l.node);
    const long entries =
        model::encodeTreeLeafCases(tree.nodeState, tree.nodeCount, l.node, l.drawCount, a.nCase, l.nodeFill, l.entries);
    a.sink->leafCases.append(l.entries, entries);
}

// The tree's co-occurrences: training pairs, test pairs, and test case n
// with training case k (in the bag or not) sharing a node.
void addProximities(const ForestArgs &a, const CallScratch &s) {
    const int nCase = a.nCase;
    model::addTreeProximity(a.proximity, a.oobProx != 0, s.terminalNode, s.inBag, s.oobPairCount, nCase,
                            s.proximity);
    if (!a.hasTest) return;
    const int nTest = a.nTest;
    model::addTreeProximity(a.proxTest, false, s.testTerminalNode, s.inBag, s.oobPairCount, nTest, s.proximity);
    for (int k = 0; k < nCase; ++k) {
        double *column = a.proxTest + static_cast<long>(nTest + k) * nTest;
        const int node = s.terminalNode[k];
        for (int n = 0; n < nTest; ++n)
            if (s.testTerminalNode[n] == node) column[n] += 1.0;
    }
}

}  // namespace

long regressionBlockBytes(long nCase, int nVar, long sampleSize, long nodes, int trees, int /*threads*/) {
    const long distinct = sampleSize < nCase ? sampleSize : nCase;
    // Draw counts and side flags.
    const long perCase = 4 + 1;
    const long perDraw = 4 + 8 + 8 + 4 + 1;
    const long rows = 4L * nVar * distinct;
    // The trees in the sink's arrays with a quarter of room, one array
    // twice while it is enlarged or copied out; the grower's nodeStart and
    // nodePop for one tree; in-bag bits, twice while copied out.
    const long total = static_cast<long>(trees) * nodes;
    const long kept = 48 * total * 5 / 4 + 8 * total + 8 * nodes * 5 / 4 +
                      2L * trees * ((nCase + 31) / 32 * 4);
    return perCase * nCase + perDraw * sampleSize + rows + kept;
}

void trainForest(const ForestArgs &a) {
    const int nCase = a.nCase;
    const int nVar = a.nVar;
    const int nTest = a.hasTest && a.runningOutputs ? a.nTest : 0;
    CallScratch s = takeScratch(a);
    double *gainSum = clearOutputs(a);
    const double varY = varianceOf(a.y, nCase);
    const double varYTest = a.hasTest ? varianceOf(a.yTest, nTest) : 0.0;
    if (a.traceEvery <= a.ntree) printHeader(a.hasTest);
    const OutOfBagState outOfBag{.y = a.y, .nCase = nCase, .biasCorr = a.biasCorr,
                                 .yTest = a.testLabelled != 0 ? a.yTest : nullptr, .nTest = nTest,
                                 .testLabelled = a.testLabelled != 0, .oobPred = a.oobPred,
                                 .oobCount = a.oobCount, .testPred = a.testPred, .biasCoef = a.biasCoef};
    const int *inBag = s.inBag;

    context::getRNGstate();
    for (int j = 0; j < a.ntree; ++j) {
        const long slice = a.keepForest ? static_cast<long>(j) * a.maxNodes : 0L;
        TreeSlice grown{a.leftChild + slice, a.rightChild + slice, a.splitPoint + slice,
                        a.nodeValue + slice, a.nodeState + slice,  a.splitVar + slice,
                        a.nodeSumSq + slice, a.splitGain + slice};
        if (s.nodes != nullptr) clearSlice(s.nodes->tree, s.nodes->capacity);
        else if (a.sink != nullptr) clearSlice(grown, a.maxNodes);
        const long setStart = a.sink != nullptr ? a.sink->levelSets.size : 0;
        clearArray(s.presort.drawCount, nCase);
        clearArray(s.varUsed, nVar);
        drawSample(a, s, j);
        growSampleTree(a, s, grown, j, gainSum);
        if (s.nodes != nullptr) {
            // The grower's team is gone: the block may end here.
            if (s.nodes->exhausted) context::abandon(context::currentContext, context::kOutOfMemory);
            grown = s.nodes->tree;
        }

        const model::RegressionTree tree{grown.leftChild, grown.rightChild, grown.nodeState,
                                         grown.splitPoint, grown.nodeValue, grown.splitVar,
                                         a.nodeCount[j]};
        model::LevelTable table;
        const std::uint32_t *treeSets = a.sink != nullptr ? a.sink->levelSets.data + setStart : nullptr;
        table.build(tree.nodeState, tree.splitPoint, tree.splitVar, tree.nodeCount, a.levelCount,
                    a.maxLevels, s.levelTable, treeSets);
        const bool routes = a.runningOutputs || s.leafCases.drawCount != nullptr;
        const GrownTree routed{tree, table, routes ? packGrownTree(a, s, tree) : nullptr};
        const int nOob = a.runningOutputs ? routeTrainingCases(a, s, routed) : 0;
        if (s.leafCases.drawCount != nullptr) appendLeafCases(a, s, routed);

        // Out-of-bag update and the cumulative error.
        double treeErr = 0.0;
        if (a.runningOutputs) {
            const double mse = addOutOfBagTree(
                outOfBag, [inBag](int n) { return inBag[n] != 0; }, s.treePred, s.oobResidual, treeErr);
            double testErr = 0.0;
            if (a.hasTest) {
                routeGrown(a, s, routed, a.xTest, s.everyCase, nTest, s.testTreePred, s.testTerminalNode);
                testErr = addTestTree(outOfBag, j, s.testTreePred);
            }
            if ((j + 1) % a.traceEvery == 0) printRow(j + 1, mse, varY, a.testLabelled, testErr, varYTest);
            a.oobMse[j] = mse;
            if (a.testLabelled != 0) a.testMse[j] = testErr;
        }

        if (a.doProximity) addProximities(a, s);
        if (a.doImportance) {
            const TreeOutOfBag oob{s.inBag, s.oobCases, nOob, treeErr, s.oobResidual, s.treePred};
            context::beginImportanceDraws();
            addTreeImportance(s.importance, tree, table, s.varUsed, oob, j == a.ntree - 1);
            context::endImportanceDraws();
        }
        table.release();
        if (a.sink != nullptr)
            appendTree(*a.sink, grown, s.nodes, a.nodeCount[j], s.inBag, nCase,
                       s.nodes != nullptr ? s.nodes->nodePop : s.grow.nodePop, a.maxLevels > 1, setStart);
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
                          .oobPairCount = a.oobProx != 0 ? s.oobPairCount : nullptr,
                          .proxTest = a.doProximity && a.hasTest ? a.proxTest : nullptr,
                          .proxTestCells = static_cast<long>(nTest) * (nTest + nCase)});
}

}  // namespace thornbeck::regression
