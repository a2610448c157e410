// The block runner (see block_runner.h): one trainer run per block in
// compact mode, on worker threads or, for the single-stream run, on the
// calling thread.
//
// A run's scratch and outputs come from the trainer's transient allocator
// (the block's context, or the host's for the single-stream run); the run
// then copies what it keeps into its BlockResult before that memory goes.
// The trainer may be abandoned (longjmp) at any of its interrupt checks and
// allocations: the frames it leaves hold no object with a destructor, and
// everything the run owns lives in its Job, outside those frames.
#include "blocks/block_runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <mutex>
#include <new>

#include "blocks/memory_budget.h"
#include "classification/forest_training.h"
#include "classification/importance.h"
#include "classification/classification.h"
#include "classification/out_of_bag.h"
#include "forest/tree_sink.h"
#include "context/context.h"
#include "model/proximity.h"
#include "parallel/helper_pool.h"
#include "parallel/thread_team.h"
#include "parallel/worker_context.h"
#include "rcompat/index_sort.h"
#include "regression/forest_training.h"
#include "regression/out_of_bag.h"
#include "regression/regression.h"

namespace thornbeck::blocks {
namespace {

template <typename T>
T *scratch(long count) {
    return reinterpret_cast<T *>(context::transientAlloc(count > 0 ? count : 1, static_cast<int>(sizeof(T))));
}

template <typename T>
void keep(std::vector<T> &to, const T *from, long count) {
    to.assign(from, from + (count > 0 ? count : 0));
}

// The sink's array, copied and given back at once: a block's trees are
// then held twice over only one array at a time.
template <typename T>
void keep(std::vector<T> &to, forest::GrowArray<T> &from) {
    to.assign(from.data, from.data + from.size);
    from.release();
}

// Everything one block's run owns. It lives outside the frames that an
// abandonment leaves, so its members stay valid after the jump.
struct Job {
    const Problem *problem = nullptr;
    int blockIndex = -1;
    int ntree = 0;
    bool singleStream = false;
    int traceEvery = 0;
    context::ThreadContext ctx;
    int treeThreads = 1;                    // threads the block's trees may use, its own among them
    parallel::HelperPool *helpers = nullptr;  // who lends it the others
    forest::TreeSink sink;
    BlockResult *out = nullptr;
    int status = kRunOk;
    double sinkBytes = 0;  // what the sink held when the trainer returned
    double peakBytes = 0;  // what the run held at its most, once grown (0: not grown)
    const forest::SharedPresort *presort = nullptr;  // the forest's, or null
    // A block of a forest of several: combination makes the out-of-bag and
    // test outputs again from the trees (see releaseRunningOutputs).
    bool outputsReplayed = false;
};

// Only the single-stream run accumulates proximities in its trainer, as the
// plain trainer call does. Blocks hold none: combination adds every block's
// counts into the forest's one matrix from its trees (combine/proximity_fold.h),
// so blocks in flight hold no case x case matrix each.
bool trainerProximity(const Job &job, bool doProximity) { return doProximity && job.singleStream; }

void keepTrees(BlockResult &r, forest::TreeSink &sink) {
    keep(r.nodeCount, sink.nodeCount);
    keep(r.nodeState, sink.nodeState);
    keep(r.splitVar, sink.splitVar);
    keep(r.splitPoint, sink.splitPoint);
    keep(r.splitGain, sink.splitGain);
    keep(r.leftChild, sink.leftChild);
    keep(r.rightChild, sink.rightChild);
    keep(r.nodeValue, sink.nodeValue);
    keep(r.nodeSumSq, sink.nodeSumSq);
    keep(r.childPair, sink.childPair);
    keep(r.nodeClass, sink.nodeClass);
    keep(r.inBag, sink.inBag);
    keep(r.levelSetWords, sink.levelSetWords);
    keep(r.levelSets, sink.levelSets);
    keep(r.nodeInBag, sink.nodeInBag);
    keep(r.leafCases, sink.leafCases);
}

// ---- regression

struct RegressionOutputs {
    double *x, *oobPred, *importance, *localImportance, *importanceSD, *proximity, *oobMse, *testPred,
        *proxTest, *testMse, *biasCoef, *lastPermutedX;
    int *oobCount, *lastGroupCode, *oobPairCount;
};

// Whether a regression block keeps its running out-of-bag and test
// outputs: only the single-stream run's are the forest's; a forest of
// blocks, also of one, replays them from the trees when it combines them.
// Importance reads the out-of-bag routing they come with.
bool runningOutputs(const Job &job) {
    return job.singleStream || job.problem->regression.importance.doImportance;
}

void collectRegression(Job &job, const RegressionOutputs &o) {
    const RegressionProblem &p = job.problem->regression;
    BlockResult &r = *job.out;
    const int nCase = p.nCase;
    const int nVar = p.nVar;
    const int nTest = p.hasTest ? p.nTest : 0;
    const bool doImportance = p.importance.doImportance;
    r.kind = ForestKind::regression;
    r.blockIndex = job.singleStream ? -1 : job.blockIndex;
    r.ntree = job.ntree;
    r.nCase = r.nRealCase = nCase;
    r.nVar = nVar;
    r.nClass = 0;
    r.nTest = nTest;
    keepTrees(r, job.sink);
    keep(r.gainSum, o.importance + (doImportance ? nVar : 0), nVar);
    if (doImportance) {
        keep(r.importanceSum, o.importance, nVar);
        keep(r.importanceSumSq, o.importanceSD, nVar);
        if (p.importance.doLocalImportance) keep(r.localImportanceSum, o.localImportance, static_cast<long>(nVar) * nCase);
        if (p.keepLastPermutation != 0) {
            keep(r.lastGroupCode, o.lastGroupCode, static_cast<long>(nCase) * nVar);
            keep(r.lastPermutedX, o.lastPermutedX, static_cast<long>(nCase) * nVar);
        }
    }
    if (trainerProximity(job, p.doProximity != 0)) {
        keep(r.proximitySum, o.proximity, static_cast<long>(nCase) * nCase);
        if (p.oobProx != 0) keep(r.oobPairCount, o.oobPairCount, static_cast<long>(nCase) * nCase);
        if (p.hasTest != 0) keep(r.proxTestSum, o.proxTest, static_cast<long>(nTest) * (nTest + nCase));
    }
    if (!runningOutputs(job)) return;
    keep(r.oobCount, o.oobCount, nCase);
    keep(r.oobPred, o.oobPred, nCase);
    keep(r.oobMse, o.oobMse, job.ntree);
    if (p.hasTest != 0) keep(r.testPred, o.testPred, nTest);
    if (p.testLabelled != 0) keep(r.testMse, o.testMse, job.ntree);
    if (p.biasCorr != 0) keep(r.biasCoef, o.biasCoef, 2);
}

void growRegression(Job &job) {
    const RegressionProblem &p = job.problem->regression;
    const int nCase = p.nCase;
    const int nVar = p.nVar;
    const int nTest = p.hasTest ? p.nTest : 0;
    const int ntree = job.ntree;
    const int maxNodes = p.maxNodes;
    const bool doImportance = p.importance.doImportance;
    const bool doLocal = doImportance && p.importance.doLocalImportance;
    const long cells = static_cast<long>(nVar) * nCase;
    const long pairs = static_cast<long>(nCase) * nCase;
    const bool doProximity = trainerProximity(job, p.doProximity != 0);

    RegressionOutputs o{};
    // Importance shuffles x in place: a block shuffles its own copy.
    o.x = const_cast<double *>(p.x);
    if (doImportance) {
        o.x = scratch<double>(cells);
        std::memcpy(o.x, p.x, sizeof(double) * static_cast<std::size_t>(cells));
    }
    const bool running = runningOutputs(job);
    o.oobPred = scratch<double>(running ? nCase : 1);
    o.importance = scratch<double>(doImportance ? 2L * nVar : nVar);
    o.localImportance = scratch<double>(doLocal ? cells : 1);
    o.importanceSD = scratch<double>(nVar);
    o.proximity = scratch<double>(doProximity ? pairs : 1);
    o.oobMse = scratch<double>(ntree);
    o.testPred = scratch<double>(running ? nTest : 1);
    o.proxTest = scratch<double>(doProximity && p.hasTest != 0 ? static_cast<long>(nTest) * (nTest + nCase) : 1);
    o.testMse = scratch<double>(ntree);
    o.biasCoef = scratch<double>(2);
    o.oobCount = scratch<int>(running ? nCase : 1);
    const bool keepLast = doImportance && p.keepLastPermutation != 0;
    o.lastGroupCode = scratch<int>(keepLast ? cells : 1);
    o.lastPermutedX = scratch<double>(keepLast ? cells : 1);
    o.oobPairCount = doProximity && p.oobProx != 0 ? scratch<int>(pairs) : nullptr;
    int *nodeCount = scratch<int>(ntree);
    int *keptInBag = scratch<int>(1);
    // One tree's slice: every tree is grown here, then appended compactly.
    // A block's trainer grows its trees in node arrays of its own, sized by
    // the nodes it grows.
    const int sliceNodes = job.singleStream ? maxNodes : 1;
    int *nodeState = scratch<int>(sliceNodes);
    int *leftChild = scratch<int>(sliceNodes);
    int *rightChild = scratch<int>(sliceNodes);
    int *splitVar = scratch<int>(sliceNodes);
    double *nodeValue = scratch<double>(sliceNodes);
    double *splitPoint = scratch<double>(sliceNodes);
    double *nodeSumSq = scratch<double>(sliceNodes);
    double *splitGain = scratch<double>(sliceNodes);

    job.sink.factors = job.problem->factors;
    const regression::ForestArgs args{
        .x = o.x, .y = p.y, .nCase = nCase, .nVar = nVar, .sampleSize = p.sampleSize,
        .minNodeSize = p.minNodeSize, .maxNodes = maxNodes, .ntree = ntree, .nVarTry = p.nVarTry,
        .doImportance = doImportance, .doLocalImportance = doLocal, .permRepeats = p.importance.permRepeats,
        .levelCount = p.levelCount, .maxLevels = p.maxLevels,
        .traceEvery = job.singleStream && job.traceEvery != 0 ? job.traceEvery : ntree + 1,
        .doProximity = doProximity, .oobProx = p.oobProx, .biasCorr = p.biasCorr != 0,
        .oobPred = o.oobPred, .importance = o.importance, .localImportance = o.localImportance,
        .importanceSD = o.importanceSD, .proximity = o.proximity, .nodeCount = nodeCount,
        .nodeState = nodeState, .leftChild = leftChild, .rightChild = rightChild, .nodeValue = nodeValue,
        .splitVar = splitVar, .splitPoint = splitPoint, .oobMse = o.oobMse, .keepForest = false,
        .keepInBag = false, .keepLastPermutation = p.keepLastPermutation != 0, .replace = p.replace != 0,
        .hasTest = p.hasTest != 0, .xTest = p.xTest, .nTest = p.nTest, .yTest = p.yTest,
        .testLabelled = p.testLabelled, .testPred = o.testPred, .proxTest = o.proxTest,
        .testMse = o.testMse, .biasCoef = o.biasCoef, .oobCount = o.oobCount, .keptInBag = keptInBag,
        .nodeSumSq = nodeSumSq, .splitGain = splitGain, .condMaxSplits = p.condMaxSplits,
        .lastGroupCode = o.lastGroupCode, .lastPermutedX = o.lastPermutedX,
        .condVarMask = p.condVarMask, .sink = &job.sink, .oobPairCountStore = o.oobPairCount,
        .sharedPresort = job.presort, .drawWeight = p.caseWeight, .runningOutputs = running};
    regression::trainForest(args);
    job.sinkBytes = sinkBytes(job.sink);  // the most it held: its arrays only grow
    try {
        collectRegression(job, o);
    } catch (const std::bad_alloc &) {
        job.status = kRunOutOfMemory;
    }
}

// ---- classification

struct ClassificationOutputs {
    double *x, *proximity, *importance, *importanceSD, *localImportance, *oobErrorRate, *testVotes,
        *proxTest, *testErrorRate, *lastPermutedX;
    int *oobClass, *oobVotes, *testClass, *lastGroupCode, *oobCount, *oobPairCount;
};

int classesOf(const ClassificationProblem &p) { return p.nClass == 1 ? 2 : p.nClass; }

void collectClassification(Job &job, const ClassificationOutputs &o) {
    const ClassificationProblem &p = job.problem->classification;
    BlockResult &r = *job.out;
    const bool synthetic = p.options.addSyntheticClass;
    const bool doImportance = p.options.doImportance;
    const bool doLocal = doImportance && p.options.doLocalImportance;
    const bool doProximity = trainerProximity(job, p.options.doProximity);
    const bool oobProx = p.options.oobProx;
    const int nReal = p.nRealCase;
    const int nCase = synthetic ? 2 * nReal : nReal;
    const int nVar = p.nVar;
    const int nClass = classesOf(p);
    const int nTest = p.hasTest != 0 ? p.nTest : 0;
    const int ntree = job.ntree;
    r.kind = ForestKind::classification;
    r.blockIndex = job.singleStream ? -1 : job.blockIndex;
    r.ntree = ntree;
    r.nCase = nCase;
    r.nRealCase = nReal;
    r.nVar = nVar;
    r.nClass = nClass;
    r.nTest = nTest;
    keepTrees(r, job.sink);
    keep(r.gainSum, o.importance + (doImportance ? static_cast<long>(nVar) * (nClass + 1) : 0), nVar);
    if (doImportance) {
        keep(r.importanceSum, o.importance, static_cast<long>(nVar) * (nClass + 1));
        keep(r.importanceSumSq, o.importanceSD, static_cast<long>(nVar) * (nClass + 1));
        if (doLocal) keep(r.localImportanceSum, o.localImportance, static_cast<long>(nVar) * nCase);
        if (p.options.keepLastPermutation) {
            keep(r.lastGroupCode, o.lastGroupCode, static_cast<long>(nCase) * nVar);
            keep(r.lastPermutedX, o.lastPermutedX, static_cast<long>(nCase) * nVar);
        }
    }
    if (doProximity) {
        keep(r.proximitySum, o.proximity, static_cast<long>(nReal) * nReal);
        if (oobProx) keep(r.oobPairCount, o.oobPairCount, static_cast<long>(nReal) * nReal);
        if (nTest > 0) keep(r.proxTestSum, o.proxTest, static_cast<long>(nTest) * (nTest + nReal));
    }
    if (synthetic) keep(r.syntheticX, o.x + static_cast<long>(nVar) * nReal, static_cast<long>(nVar) * nReal);
    // A supervised block whose outputs are replayed keeps none of its
    // running outputs: its last tree made none.
    if (job.outputsReplayed && !synthetic) return;
    keep(r.oobCount, o.oobCount, nCase);
    keep(r.oobVotes, o.oobVotes, static_cast<long>(nClass) * nCase);
    keep(r.oobClass, o.oobClass, nCase);
    keep(r.oobErrorRate, o.oobErrorRate, static_cast<long>(nClass + 1) * ntree);
    if (nTest > 0) {
        keep(r.testVotes, o.testVotes, static_cast<long>(nClass) * nTest);
        keep(r.testClass, o.testClass, nTest);
        if (p.testLabelled != 0) keep(r.testErrorRate, o.testErrorRate, static_cast<long>(nClass + 1) * ntree);
    }
}

void growClassification(Job &job) {
    const ClassificationProblem &p = job.problem->classification;
    const bool synthetic = p.options.addSyntheticClass;
    const bool doImportance = p.options.doImportance;
    const bool doProximity = trainerProximity(job, p.options.doProximity);
    const bool oobProx = p.options.oobProx;
    const int nReal = p.nRealCase;
    const int nCase = synthetic ? 2 * nReal : nReal;
    const int nVar = p.nVar;
    const int nClass = classesOf(p);
    const int nTest = p.hasTest != 0 ? p.nTest : 0;
    const int ntree = job.ntree;
    const int maxNodes = p.maxNodes;
    const long cells = static_cast<long>(nVar) * nCase;

    ClassificationOutputs o{};
    // The synthetic class rewrites the second half of x and importance
    // shuffles its rows: a run works on its own copy.
    o.x = const_cast<double *>(p.x);
    if (synthetic || doImportance) {
        o.x = scratch<double>(cells);
        std::memcpy(o.x, p.x, sizeof(double) * static_cast<std::size_t>(cells));
    }
    double *classWeight = scratch<double>(nClass);
    std::memcpy(classWeight, p.classWeight, sizeof(double) * static_cast<std::size_t>(p.nClass == 1 ? 1 : nClass));
    forest::ClassificationOptions options = p.options;
    options.traceEvery = job.singleStream ? job.traceEvery : 0;
    job.sink.factors = job.problem->factors;
    options.keepForest = false;  // the sink keeps the trees
    options.keepInBag = false;   // and their in-bag flags
    options.doProximity = doProximity;
    int dims[2] = {nVar, nReal};
    int nClassArg = p.nClass, maxLevels = p.maxLevels, ntreeArg = ntree, nVarTry = p.nVarTry;
    int useClassWeights = p.useClassWeights, minNodeSize = p.minNodeSize, maxNodesArg = maxNodes;
    int hasTest = p.hasTest, nTestArg = p.nTest, testLabelled = p.testLabelled;
    int condMaxSplits = p.condMaxSplits;

    // The vote arrays, unless no tree votes (a one-tree block whose outputs
    // are replayed).
    const bool replayed = job.outputsReplayed && !synthetic;
    const bool votes = classification::votingTrees(ntree, replayed, doImportance || doProximity) > 0;
    const long votedCases = votes ? nCase : 0;
    const long votedTests = votes ? nTest : 0;
    o.oobClass = scratch<int>(votedCases);
    o.oobVotes = scratch<int>(nClass * votedCases);
    o.proximity = scratch<double>(doProximity ? static_cast<long>(nReal) * nReal : 1);
    o.importance = scratch<double>(doImportance ? static_cast<long>(nVar) * (nClass + 2) : nVar);
    o.importanceSD = scratch<double>(doImportance ? static_cast<long>(nVar) * (nClass + 1) : 1);
    o.localImportance = scratch<double>(doImportance && p.options.doLocalImportance ? cells : 1);
    o.oobErrorRate = scratch<double>(static_cast<long>(nClass + 1) * ntree);
    o.testVotes = scratch<double>(nClass * votedTests);
    o.testClass = scratch<int>(votedTests);
    o.proxTest = scratch<double>(doProximity && nTest > 0 ? static_cast<long>(nTest) * (nTest + nReal) : 1);
    o.testErrorRate = scratch<double>(p.testLabelled != 0 ? static_cast<long>(nClass + 1) * ntree : 1);
    const bool keepLast = doImportance && p.options.keepLastPermutation;
    o.lastGroupCode = scratch<int>(keepLast ? cells : 1);
    o.lastPermutedX = scratch<double>(keepLast ? cells : 1);
    o.oobCount = scratch<int>(votedCases);
    o.oobPairCount = doProximity && oobProx ? scratch<int>(static_cast<long>(nReal) * nReal) : nullptr;
    int *nodeCount = scratch<int>(ntree);
    int *keptInBag = scratch<int>(1);
    // A block's trainer grows its trees in node arrays of its own, sized by
    // the nodes it grows.
    const int sliceNodes = job.singleStream ? maxNodes : 1;
    int *nodeState = scratch<int>(sliceNodes);
    int *splitVar = scratch<int>(sliceNodes);
    int *childPair = scratch<int>(2L * sliceNodes);
    int *nodeClass = scratch<int>(sliceNodes);
    double *splitPoint = scratch<double>(sliceNodes);
    double *splitGain = scratch<double>(sliceNodes);

    const classification::ForestArguments args{
        o.x, dims, const_cast<int *>(p.classLabel), &nClassArg, const_cast<int *>(p.levelCount), &maxLevels,
        const_cast<int *>(p.sampleSize), const_cast<int *>(p.stratum), options, &ntreeArg, &nVarTry,
        &useClassWeights, classWeight, const_cast<double *>(p.cutoff), &minNodeSize, o.oobClass, o.oobVotes,
        o.proximity, o.importance, o.importanceSD, o.localImportance, &maxNodesArg, nodeCount, nodeState,
        splitVar, childPair, nodeClass, splitPoint, o.oobErrorRate, &hasTest, const_cast<double *>(p.xTest),
        const_cast<int *>(p.testLabel), &nTestArg, o.testVotes, o.testClass, &testLabelled, o.proxTest,
        o.testErrorRate, keptInBag, splitGain, &condMaxSplits, o.lastGroupCode, o.lastPermutedX,
        const_cast<int *>(p.condVarMask), &job.sink, o.oobCount, o.oobPairCount, job.presort, p.caseWeight,
        replayed};
    classification::trainForest(args);
    job.sinkBytes = sinkBytes(job.sink);  // the most it held: its arrays only grow
    try {
        collectClassification(job, o);
    } catch (const std::bad_alloc &) {
        job.status = kRunOutOfMemory;
    }
}

void growJob(Job &job) {
    if (job.problem->kind == ForestKind::regression) growRegression(job);
    else growClassification(job);
}

// ---- a block on a worker thread


// Data of at least this many values (8 MB of them) gives blocks whose
// scratch is worth returning to the system as each ends.
constexpr long kTrimCells = 1L << 20;

// Runs the job under its own context; an abandonment jumps back here.
void growJobBody(void *job) { growJob(*static_cast<Job *>(job)); }

// A forest of several blocks recomputes its out-of-bag and test outputs
// from the trees, the in-bag flags and the data when its blocks are
// combined, so a finished block gives its own per-case running outputs back
// at once. An unsupervised block keeps them: combination adds its votes over
// the synthetic cases as the block left them.
void releaseRunningOutputs(BlockResult &b) {
    if (b.kind == ForestKind::classification && b.nCase != b.nRealCase) return;
    const auto release = [](auto &v) { std::remove_reference_t<decltype(v)>().swap(v); };
    release(b.oobCount);
    release(b.oobPred);
    release(b.testPred);
    release(b.oobVotes);
    release(b.oobClass);
    release(b.testVotes);
    release(b.testClass);
}

void runGuarded(Job &job) {
    // The trainer reads its threads from settings of the calling thread.
    const bool lent = job.treeThreads > 1 && job.helpers != nullptr;
    if (lent) parallel::setLentThreads({job.helpers, job.treeThreads});
    const int failure = context::runAbandonable(job.ctx, growJobBody, &job);
    if (lent) parallel::setLentThreads({});
    if (failure == context::kStopped) job.status = kRunInterrupted;
    else if (failure == context::kOutOfMemory) job.status = kRunOutOfMemory;
    if (job.status == kRunOk)
        job.peakBytes = measuredPeak(job.ctx.mostHeldBytes(), job.ctx.heldBytes(), job.sinkBytes, job.sink, *job.out);
    job.ctx.reclaim();
    job.sink.release();
#ifdef __GLIBC__
    // The block's scratch lay between the results of blocks before it: the
    // allocator keeps such holes mapped, and a run would hold its largest
    // blocks' scratch to the end. Give the free pages back now, where that
    // scratch runs to tens of megabytes; below, touching the pages again in
    // the next block would cost more than the pages are worth.
    const Problem &p = *job.problem;
    const long cells = p.kind == ForestKind::regression
                           ? static_cast<long>(p.regression.nVar) * p.regression.nCase
                           : static_cast<long>(p.classification.nVar) * p.classification.nRealCase;
    if (cells >= kTrimCells) malloc_trim(0);
#endif
}

// ---- the single-stream run on the calling thread

void singleStreamBody(void *data) { growJob(*static_cast<Job *>(data)); }

// The calling thread's interrupt poll: the host's check, inside
// R_ToplevelExec so that a pending interrupt is reported, not jumped through.
void interruptProbe(void *) {
    context::processEvents();
    context::checkInterrupt();
}

}  // namespace

int blockCountFor(int ntree, int blockTrees) {
    if (ntree <= 0 || blockTrees <= 0) return 0;
    return ntree / blockTrees + (ntree % blockTrees != 0 ? 1 : 0);
}

int treesInBlock(int ntree, int blockTrees, int block) {
    const long start = static_cast<long>(block) * blockTrees;
    const long left = ntree - start;
    return static_cast<int>(left < blockTrees ? left : blockTrees);
}

rcompat::LecuyerState importanceStreamOf(const rcompat::LecuyerState &blockStream) {
    return rcompat::lecuyerNextSubstream(blockStream);
}

rcompat::LecuyerState blockStream(std::int32_t seed, int block) {
    rcompat::LecuyerState s = rcompat::lecuyerSeeded(seed);
    for (int b = 0; b < block; ++b) s = rcompat::lecuyerNextStream(s);
    return s;
}

namespace {

// What every block of a run records for the combination checks.
int recordSchema(const Problem &problem, std::vector<BlockResult> &blocks) {
    try {
        const std::vector<int> settings = settingsOf(problem);
        const int nVar = problem.kind == ForestKind::regression ? problem.regression.nVar : problem.classification.nVar;
        const int *levels =
            problem.kind == ForestKind::regression ? problem.regression.levelCount : problem.classification.levelCount;
        const std::uint64_t fingerprint = forest::dataFingerprint(problem);
        for (BlockResult &b : blocks) {
            b.settings = settings;
            b.levelCount.assign(levels, levels + nVar);
            b.dataFingerprint = fingerprint;
        }
    } catch (const std::bad_alloc &) {
        blocks.clear();
        return kRunOutOfMemory;
    }
    return kRunOk;
}

int growAll(const Problem &problem, const GrowthPlan &plan, std::vector<BlockResult> &blocks, RunMemory &memory);

// ---- the forest's presort, shared by its blocks

// The runner's own memory for the presort every block of a run reads, so
// that a run holds one presort, not one per block in flight.
struct PresortStore {
    std::vector<unsigned char> presorted, caseRank;
    std::vector<int> binCount, casePresort, orderMatrix, rankMatrix;
    std::vector<double> binValue, xByVariable;
    // Per thread of the team that builds it: nCase keys and case numbers.
    std::vector<std::vector<double>> keys;
    std::vector<std::vector<int>> cases;
    forest::SharedPresort view;
};

// Classification rows are sorted in R's order of equal keys, which the
// presort of a block's own computes the same way.
void rcompatSort(double *v, int *index, int first, int last) { rcompat::sortWithIndex(v, index, first, last); }

// Builds the presort of the problem's x on the team, one variable a task.
// Returns false when memory runs out.
bool buildSharedPresort(const Problem &problem, parallel::Team &team, PresortStore &store) {
    const bool regression = problem.kind == ForestKind::regression;
    const ClassificationProblem &c = problem.classification;
    const int nVar = regression ? problem.regression.nVar : c.nVar;
    const int nCase = regression ? problem.regression.nCase
                                 : (c.options.addSyntheticClass ? 2 * c.nRealCase : c.nRealCase);
    const double *x = regression ? problem.regression.x : c.x;
    const int *levelCount = regression ? problem.regression.levelCount : c.levelCount;
    const auto cells = static_cast<std::size_t>(nVar) * static_cast<std::size_t>(nCase);
    try {
        store.keys.resize(static_cast<std::size_t>(team.size()));
        store.cases.resize(static_cast<std::size_t>(team.size()));
        if (regression) {
            store.presorted.assign(static_cast<std::size_t>(nVar), 0);
            store.binCount.assign(static_cast<std::size_t>(nVar), 0);
            store.binValue.assign(static_cast<std::size_t>(nVar) * regression::kMaxBins, 0.0);
            store.casePresort.assign(cells, 0);
            store.caseRank.assign(cells, 0);
            store.xByVariable.resize(cells);
        } else {
            store.orderMatrix.assign(cells, 0);
            store.rankMatrix.assign(cells, 0);
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    std::atomic<bool> failed{false};
    const classification::ContiguousRows layout{nVar, nCase};
    auto presortTask = [&](int v, int thread) {
        std::vector<double> &keys = store.keys[static_cast<std::size_t>(thread)];
        std::vector<int> &cases = store.cases[static_cast<std::size_t>(thread)];
        try {
            keys.resize(static_cast<std::size_t>(nCase > 0 ? nCase : 1));
            cases.resize(static_cast<std::size_t>(nCase > 0 ? nCase : 1));
        } catch (const std::bad_alloc &) {
            failed.store(true);
            return;
        }
        if (regression) {
            regression::presortVariable(x, nCase, nVar, levelCount, v, store.casePresort.data(),
                                        store.presorted.data(), store.binCount.data(), store.binValue.data(),
                                        store.caseRank.data(), keys.data(), cases.data());
            double *column = store.xByVariable.data() + static_cast<std::size_t>(v) * nCase;
            for (int n = 0; n < nCase; ++n) column[n] = x[v + static_cast<std::size_t>(n) * nVar];
        } else {
            classification::presortRow(x, levelCount, layout, v, store.orderMatrix.data(), store.rankMatrix.data(),
                                       keys.data(), cases.data(), rcompatSort);
        }
    };
    team.forEach(nVar, presortTask);
    store.keys.clear();
    store.cases.clear();
    if (failed.load()) return false;
    forest::SharedPresort &view = store.view;
    if (regression) {
        view.presorted = store.presorted.data();
        view.binCount = store.binCount.data();
        view.binValue = store.binValue.data();
        view.casePresort = store.casePresort.data();
        view.caseRank = store.caseRank.data();
        view.xByVariable = store.xByVariable.data();
    } else {
        view.orderMatrix = store.orderMatrix.data();
        view.rankMatrix = store.rankMatrix.data();
    }
    return true;
}

// ---- the memory budget of a run's blocks

// Which block a worker starts next, in block order, and whether the budget
// holds it now (blocks/memory_budget.h). A block's reservation is its
// estimate while it runs, its result's bytes once it is done. Once blocks
// have been grown, later ones are sized by what those held at their peak
// (laterBlockBytes) rather than by the trainers' bounds.
class BudgetGate {
public:
    static constexpr int kNoneLeft = -1;
    static constexpr int kWait = -2;
    // The next block cannot fit even alone beside the finished ones: the
    // forest would not fit the budget, and the run stops (need says how
    // much the whole forest would take, on the finished blocks' average).
    static constexpr int kOverBudget = -3;

    BudgetGate(const Problem &problem, const GrowthPlan &plan, double limit, double shared, int count)
        : problem_(problem), leafCases_(plan.keepLeafCases && problem.kind == ForestKind::regression),
          limit_(limit), shared_(shared), count_(count), reserved_(static_cast<std::size_t>(count), 0.0) {
        grown_.reserve(static_cast<std::size_t>(count));
        // The most blocks that fit at once, each with its share of the
        // threads (which sizes its per-thread scratch).
        const int threads = std::max(1, std::min(plan.threads, parallel::kMaxThreads));
        const int largest = treesInBlock(plan.ntree, plan.blockTrees, plan.firstBlock);
        inFlight = std::max(1, std::min(count, threads));
        while (limit_ > 0 && inFlight > 1 &&
               shared_ + inFlight * blockBytes(problem_, largest, (threads + inFlight - 1) / inFlight,
                                               leafCases_, 0, count_ == 1) >
                   limit_)
            --inFlight;
    }

    int inFlight = 1;      // the most blocks the budget plans for at once
    int mostInFlight = 0;  // the most that were
    double mostReserved = 0;
    double mostPeak = 0;  // the largest measured peak of a grown block
    double need = 0;  // with kOverBudget

    // The block to start (claimed), kWait when the budget holds none more
    // now (`seen` then has the helpers' wake count to wait on), kNoneLeft.
    // Once stopped, blocks are claimed without a reservation, to be skipped.
    // A block that does not fit even alone may be given scratch for fewer
    // threads than its share (its treeThreads lowered), with which it grows
    // the same trees, only more slowly.
    int next(bool stopped, std::vector<Job> &jobs, parallel::HelperPool &helpers, long &seen) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (nextBlock_ >= count_) return kNoneLeft;
        const int k = nextBlock_;
        Job &job = jobs[static_cast<std::size_t>(k)];
        const auto estimateOn = [&](int threads) {
            return laterBlockBytes(problem_, job.ntree, threads, leafCases_, grown_, nodesPerTree_,
                                   count_ == 1);
        };
        double estimate = stopped ? 0.0 : estimateOn(job.treeThreads);
        if (!stopped && limit_ > 0 && shared_ + finishedBytes_ + inFlightBytes_ + estimate > limit_) {
            if (running_ > 0) {
                seen = helpers.wakeCount();
                return kWait;
            }
            int threads = job.treeThreads;
            while (threads > 1 && shared_ + finishedBytes_ + estimate > limit_) estimate = estimateOn(--threads);
            if (shared_ + finishedBytes_ + estimate > limit_) {
                const int left = count_ - k - 1;
                need = shared_ + finishedBytes_ + estimate + (finished_ > 0 ? left * finishedBytes_ / finished_ : 0.0);
                return kOverBudget;
            }
            job.treeThreads = threads;
        }
        if (running_ > 0) mostReserved = std::max(mostReserved, shared_ + finishedBytes_ + inFlightBytes_ + estimate);
        ++nextBlock_;
        ++running_;
        inFlightBytes_ += estimate;
        reserved_[static_cast<std::size_t>(k)] = estimate;
        mostInFlight = std::max(mostInFlight, running_);
        return k;
    }

    // Block k has ended, leaving its result (and, when it was grown, its
    // measured peak).
    void finish(int k, const Job &job) {
        const BlockResult &result = *job.out;
        const double bytes = resultBytes(result);
        int most = 0;
        for (int c : result.nodeCount) most = std::max(most, c);
        const std::lock_guard<std::mutex> lock(mutex_);
        inFlightBytes_ -= reserved_[static_cast<std::size_t>(k)];
        --running_;
        ++finished_;
        finishedBytes_ += bytes;
        nodesPerTree_ = std::max(nodesPerTree_, static_cast<double>(most));
        if (job.peakBytes > 0) {
            // The vector was reserved for every block: no allocation here.
            grown_.push_back(GrownBlock{job.ntree, job.treeThreads, static_cast<double>(most), job.peakBytes});
            mostPeak = std::max(mostPeak, job.peakBytes);
        }
    }

private:
    const Problem &problem_;
    const bool leafCases_;
    const double limit_;
    const double shared_;
    const int count_;
    std::vector<double> reserved_;
    std::mutex mutex_;
    int nextBlock_ = 0;
    int running_ = 0;
    int finished_ = 0;
    double inFlightBytes_ = 0;
    double finishedBytes_ = 0;
    double nodesPerTree_ = 0;
    std::vector<GrownBlock> grown_;
};

}  // namespace

int growBlocks(const Problem &problem, const GrowthPlan &plan, std::vector<BlockResult> &blocks,
               RunMemory *memory) {
    RunMemory own;
    const int status = growAll(problem, plan, blocks, memory != nullptr ? *memory : own);
    if (status != kRunOk) return status;
    if (!plan.singleStream)
        for (BlockResult &b : blocks) b.seed = plan.seed;
    return recordSchema(problem, blocks);
}

namespace {

int growAll(const Problem &problem, const GrowthPlan &plan, std::vector<BlockResult> &blocks, RunMemory &memory) {
    blocks.clear();
    const double limit = plan.memoryLimit > 0 ? plan.memoryLimit : plan.memoryLimit < 0 ? 0 : defaultMemoryLimit();
    const double shared = plan.singleStream ? 0 : sharedBytes(problem);
    const int threads = std::max(1, std::min(plan.threads, parallel::kMaxThreads));
    const bool leafCases = plan.keepLeafCases && problem.kind == ForestKind::regression;
    memory = RunMemory{};
    memory.shared = shared;
    memory.limit = limit;
    {
        // The least the run needs: its presort with the build's scratch or
        // with one block on one thread (the single-stream run sorts inside
        // its trainer, as a block's own presort).
        const int largest = plan.singleStream ? plan.ntree : treesInBlock(plan.ntree, plan.blockTrees, plan.firstBlock);
        const double one =
            blockBytes(problem, largest, 1, leafCases, 0, plan.singleStream || plan.blockCount == 1) +
            (plan.singleStream ? sharedBytes(problem) : 0);
        memory.need = shared + std::max(plan.singleStream ? 0.0 : presortBuildBytes(problem, threads), one);
    }
    setLastMemoryRecord({memory.need, memory.limit});
    if (limit > 0 && memory.need > limit) return kRunOverBudget;
    if (plan.singleStream) {
        // Results go to a BlockResult outside R_ToplevelExec; the body's
        // frames hold nothing with a destructor when the host may jump.
        Job *job = new (std::nothrow) Job;
        if (job == nullptr) return kRunOutOfMemory;
        BlockResult result;
        job->problem = &problem;
        job->ntree = plan.ntree;
        job->singleStream = true;
        job->traceEvery = plan.traceEvery;
        job->out = &result;
        job->sink.keepLeafCases = plan.keepLeafCases && problem.kind == ForestKind::regression;
        const bool returned = context::toplevelExec(singleStreamBody, job);
        job->sink.release();
        int status = returned ? job->status : kRunInterrupted;
        delete job;
        if (status == kRunOk) {
            try {
                blocks.push_back(std::move(result));
            } catch (const std::bad_alloc &) {
                status = kRunOutOfMemory;
            }
        }
        return status;
    }

    const int count = plan.blockCount;
    std::vector<Job> jobs;
    try {
        blocks.resize(static_cast<std::size_t>(count));
        jobs.resize(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc &) {
        blocks.clear();
        return kRunOutOfMemory;
    }
    std::atomic<bool> stop{false};
    for (int k = 0; k < count; ++k) {
        Job &job = jobs[static_cast<std::size_t>(k)];
        job.problem = &problem;
        job.blockIndex = plan.firstBlock + k;
        job.ntree = treesInBlock(plan.ntree, plan.blockTrees, job.blockIndex);
        job.out = &blocks[static_cast<std::size_t>(k)];
        job.sink.keepLeafCases = plan.keepLeafCases && problem.kind == ForestKind::regression;
        job.outputsReplayed = count > 1;
        job.ctx.stop = &stop;
    }
    // Streams in block order; each is one matrix step from the last.
    rcompat::LecuyerState stream = blockStream(plan.seed, plan.firstBlock);
    const bool doImportance = problem.kind == ForestKind::regression ? problem.regression.importance.doImportance
                                                                     : problem.classification.options.doImportance;
    for (int k = 0; k < count; ++k) {
        context::ThreadContext &ctx = jobs[static_cast<std::size_t>(k)].ctx;
        ctx.stream = stream;
        ctx.ownImportanceStream = doImportance;
        ctx.importanceStream = importanceStreamOf(stream);
        stream = rcompat::lecuyerNextStream(stream);
    }

    // The blocks run on a team of worker threads; the calling thread stays
    // free for progress and interrupts. Once stopped, no block is started;
    // running ones end at their next interrupt check.
    //
    // Blocks start in order, each while the budget holds it beside the
    // shared data, the finished blocks' results and the blocks in flight
    // (the first of them always, so that the run goes on). A thread that
    // cannot start a block, for the budget or because none is left, lends
    // itself to the trees still growing until a block ends (or, with none
    // left, the last one). A tree's result does not depend on how many
    // threads grow it, nor a block's on which blocks grow beside it.
    //
    // Every block's trees may take every thread the run has free: a tree
    // keeps nothing per lent thread (regression) or a few scan records for
    // each (classification), so a block started early, while others still
    // run, is helped by the threads that finish later, and none of the last
    // blocks is held to the share it had when it started.
    BudgetGate gate(problem, plan, limit, shared, count);
    for (Job &job : jobs) job.treeThreads = threads;
    parallel::HelperPool helpers;
    std::atomic<int> finished{0};
    std::atomic<bool> overBudget{false};
    auto lend = [&](long untilWake) {
        struct Lent {
            parallel::HelperPool *pool;
            long untilWake;
        } lent{&helpers, untilWake};
        parallel::runInWorkerContext(
            [](void *data) {
                const Lent &l = *static_cast<Lent *>(data);
                l.pool->help(l.untilWake);
            },
            &lent);
    };
    auto grow = [&](int, int) {
        for (;;) {
            long seen = -1;
            int k = gate.next(stop.load(), jobs, helpers, seen);
            if (k == BudgetGate::kOverBudget) {
                overBudget.store(true);
                stop.store(true);
                k = gate.next(true, jobs, helpers, seen);
            }
            if (k == BudgetGate::kNoneLeft) break;
            if (k == BudgetGate::kWait) {
                if (threads > 1) lend(seen);
                continue;
            }
            Job &job = jobs[static_cast<std::size_t>(k)];
            if (!stop.load()) {
                job.helpers = &helpers;
                runGuarded(job);
                if (job.status != kRunOk) stop.store(true);
            }
            if (job.status == kRunOk && count > 1) releaseRunningOutputs(*job.out);
            gate.finish(k, job);
            helpers.wake();
            if (finished.fetch_add(1) + 1 == count) helpers.close();
        }
        if (threads > 1) lend(-1);
    };
    parallel::Team team(threads);  // fewer threads than asked: the blocks are the same
    if (team.workers() == 0) {
        blocks.clear();
        return kRunOutOfMemory;
    }
    // One presort for every block, built before any starts.
    PresortStore presort;
    if (!buildSharedPresort(problem, team, presort)) {
        blocks.clear();
        return kRunOutOfMemory;
    }
    for (Job &job : jobs) job.presort = &presort.view;
    // One task per worker: it starts blocks while the budget lets it, and
    // lends itself to the running ones between.
    team.startEach(team.workers(), grow);

    bool interrupted = false;
    int reported = 0;
    for (;;) {
        const bool allDone = team.waitFor(std::chrono::milliseconds(50));
        const int done = finished.load();
        if (plan.traceEvery != 0 && !stop.load()) {
            for (int k = reported + 1; k <= done; ++k)
                if (k % plan.traceEvery == 0 || k == count) context::print("block %d of %d grown\n", k, count);
            if (done > reported) context::flushConsole();
        }
        reported = done;
        if (allDone) break;
        if (!interrupted && !context::toplevelExec(interruptProbe, nullptr)) {
            interrupted = true;
            stop.store(true);
        }
    }

    memory.mostInFlight = gate.mostInFlight;
    memory.mostReserved = gate.mostReserved;
    memory.mostPeak = gate.mostPeak;
    if (overBudget.load() && !interrupted) {
        memory.need = gate.need;
        setLastMemoryRecord({memory.need, memory.limit});
        blocks.clear();
        return kRunOverBudget;
    }
    int status = interrupted ? kRunInterrupted : kRunOk;
    for (const Job &job : jobs)
        if (job.status == kRunOutOfMemory) status = kRunOutOfMemory;
    if (status == kRunOk)
        for (const Job &job : jobs)
            if (job.status != kRunOk) status = job.status;
    if (status != kRunOk) blocks.clear();
    return status;
}

}  // namespace

// ---- finishing a run's raw sums as the trainers do

void finishRegression(const Problem &problem, const BlockResult &b, FinishedRegression &out) {
    const RegressionProblem &p = problem.regression;
    const int nCase = b.nCase;
    const int nVar = b.nVar;
    const bool doImportance = p.importance.doImportance;
    out.oobPred = b.oobPred;
    out.testPred = b.testPred;
    out.biasCoef = b.biasCoef;
    std::vector<int> oobCount(b.oobCount);
    const regression::OutOfBagState state{.y = nullptr, .nCase = nCase, .biasCorr = p.biasCorr != 0,
                                          .yTest = nullptr, .nTest = b.nTest, .testLabelled = false,
                                          .oobPred = out.oobPred.data(), .oobCount = oobCount.data(),
                                          .testPred = out.testPred.data(), .biasCoef = out.biasCoef.data()};
    regression::correctBias(state);
    out.proximity = b.proximitySum;
    out.proxTest = b.proxTestSum;
    out.importance.assign(static_cast<std::size_t>(doImportance ? 2 * nVar : nVar), 0.0);
    out.importanceSD.assign(static_cast<std::size_t>(nVar), 0.0);
    if (doImportance) {
        std::copy(b.importanceSum.begin(), b.importanceSum.end(), out.importance.begin());
        out.importanceSD = b.importanceSumSq;
        out.localImportance = b.localImportanceSum;
    }
    std::copy(b.gainSum.begin(), b.gainSum.end(), out.importance.begin() + (doImportance ? nVar : 0));
    const bool doProximity = p.doProximity != 0;
    regression::finishSums(regression::ForestSums{
        .nCase = nCase, .nVar = nVar, .ntree = b.ntree, .doImportance = doImportance,
        .doLocalImportance = doImportance && p.importance.doLocalImportance, .importance = out.importance.data(),
        .importanceSD = out.importanceSD.data(), .localImportance = out.localImportance.data(),
        .oobCount = b.oobCount.data(), .proximity = doProximity ? out.proximity.data() : nullptr,
        .oobPairCount = doProximity && p.oobProx != 0 ? b.oobPairCount.data() : nullptr,
        .proxTest = doProximity ? out.proxTest.data() : nullptr,
        .proxTestCells = static_cast<long>(out.proxTest.size())});
}

void finishClassification(const Problem &problem, const BlockResult &b, FinishedClassification &out) {
    const ClassificationProblem &p = problem.classification;
    const int nVar = b.nVar;
    const int nClass = b.nClass;
    const bool doImportance = p.options.doImportance;
    const bool doProximity = p.options.doProximity;
    std::vector<double> gain(b.gainSum);
    if (doImportance) {
        out.importance.assign(static_cast<std::size_t>(nVar) * (nClass + 2), 0.0);
        std::copy(b.importanceSum.begin(), b.importanceSum.end(), out.importance.begin());
        out.importanceSD = b.importanceSumSq;
        out.localImportance = b.localImportanceSum;
    } else {
        out.importance.assign(static_cast<std::size_t>(nVar), 0.0);
    }
    out.proximity = b.proximitySum;
    out.proxTest = b.proxTestSum;
    classification::finishSums(classification::ForestSums{
        .nCase = b.nCase, .nRealCase = b.nRealCase, .nVar = nVar, .nClass = nClass, .ntree = b.ntree,
        .doImportance = doImportance, .doLocalImportance = doImportance && p.options.doLocalImportance,
        .gainSum = gain.data(), .importance = out.importance.data(), .importanceSD = out.importanceSD.data(),
        .localImportance = out.localImportance.data(), .oobCount = b.oobCount.data(),
        .proximity = doProximity ? out.proximity.data() : nullptr,
        .oobPairCount = doProximity && p.options.oobProx ? b.oobPairCount.data() : nullptr,
        .proxTest = doProximity ? out.proxTest.data() : nullptr,
        .proxTestCells = static_cast<long>(out.proxTest.size())});
}

}  // namespace thornbeck::blocks
