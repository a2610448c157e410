// The C interface of grown forests (declared in include/thornbeck.h): growing
// in blocks or on the host's stream, combining, and copying out. Results stay
// in the library under a handle until released, because their sizes are
// known only once the trees are grown; every routine takes only vectors, as
// a pointer-only foreign-call interface passes them.
//
// None of these routines lets the host jump out of it: the single-stream
// trainer and the interrupt poll run inside R_ToplevelExec, the rest calls
// no host service that may not return. A result is therefore either
// registered whole or not at all.
#include <algorithm>
#include <cstring>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "forest/block_result.h"
#include "blocks/block_runner.h"
#include "blocks/block_transfer.h"
#include "blocks/memory_budget.h"
#include "combine/combine.h"
#include "combine/proximity_fold.h"
#include "parallel/thread_team.h"
#include "thornbeck.h"

namespace thornbeck::blocks {
namespace {

// A registered forest: its blocks in order and the outputs of the whole.
struct GrownForest {
    // Set when a forest is grown or combined, since only then is a Problem at hand. It keeps plain
    // values such as maxLevels, which are wanted after the host's arrays are out of reach.
    Problem settings{};  // the problem without its data pointers
    // Held by value, so a forest depends on no other forest. Pointers into this vector, as the
    // combining code collects them, hold only while no block is added or removed.
    std::vector<BlockResult> blocks;
    // Filled by growing and combining. A forest made by unpacking or restoring leaves it empty,
    // and the output routines then copy nothing from its empty vectors.
    combine::CombinedForest outputs;
    // Sums over the blocks, set by countTrees. They are long because the nodes of many trees can
    // pass the range of an int, which the host's integer vectors cannot show.
    long ntree = 0;
    long nodes = 0;
    // Blocks whose trees the host has taken (thornbeck_regTakeTrees,
    // thornbeck_classTakeTrees). Once the first is taken the forest is no
    // longer whole: only the take routines and thornbeck_release find it.
    std::size_t treesTaken = 0;
    int threads = 1;  // the threads it was grown or combined on, which copy its trees out
};

// Guards the map and lastHandle, not the forests themselves. The find functions return a plain
// pointer after the lock is gone, so a forest must not be released while another call still works
// on it.
std::mutex registryMutex;
// The map owns the forests through pointers, so a forest stays at the same address while others
// are registered or released.
std::map<int, std::unique_ptr<GrownForest>> registry;
// The last number handed out. 0 is never a handle: the routines that make a forest write it first
// and replace it only on success.
int lastHandle = 0;

// Takes over the forest and returns its new handle, a number from 1 up. Adding the map entry can
// throw std::bad_alloc, so each caller keeps this call inside its try block.
int registerForest(std::unique_ptr<GrownForest> forest) {
    const std::lock_guard<std::mutex> lock(registryMutex);
    // Handles count up and skip any still in use, so a released one is not
    // handed out again soon.
    do {
        // Goes back to 1 after the largest int instead of overflowing. With lastHandle at
        // 2147483647 and handle 1 still in use, the first pass gives 1, the test finds it taken,
        // and the second pass gives 2.
        lastHandle = lastHandle == 2147483647 ? 1 : lastHandle + 1;
    } while (registry.count(lastHandle) != 0);
    // Still under the same lock as the search for a free number, so two threads cannot settle on
    // the same handle.
    registry[lastHandle] = std::move(forest);
    return lastHandle;
}

// Gives null both for an unknown handle and for a forest with at least one block taken, so readers
// of whole forests need just one test.
GrownForest *findForest(int handle) {
    const std::lock_guard<std::mutex> lock(registryMutex);
    const auto it = registry.find(handle);
    return it == registry.end() || it->second->treesTaken != 0 ? nullptr : it->second.get();
}

// A forest whose trees are being handed over: found only by the take routines.
GrownForest *findForestToTake(int handle) {
    const std::lock_guard<std::mutex> lock(registryMutex);
    const auto it = registry.find(handle);
    return it == registry.end() ? nullptr : it->second.get();
}

// Nodes of a block whose tree arrays are worth giving back to the system at
// once: about 3 MB of trees. Below, the pages are left to the allocator.
constexpr long kTrimNodes = 1L << 16;

// Frees a block's tree arrays once the host holds them; the block's other
// parts stay until the forest is released.
void dropTrees(BlockResult &b) {
    // Asked before the arrays are emptied, nodeCount among them. The limit of 65536 nodes fits
    // regression trees: four ints and four doubles per node are 48 bytes, which makes 3 MB.
    const long nodes = b.totalNodes();
    // Swapping with an empty temporary gives the memory back when the temporary dies. clear()
    // would set the size to 0 but keep the capacity, and with it the memory.
    for (std::vector<int> *v :
         {&b.nodeCount, &b.nodeState, &b.splitVar, &b.leftChild, &b.rightChild, &b.childPair, &b.nodeClass})
        std::vector<int>().swap(*v);
    for (std::vector<double> *v : {&b.splitPoint, &b.splitGain, &b.nodeValue, &b.nodeSumSq})
        std::vector<double>().swap(*v);
    std::vector<int>().swap(b.levelSetWords);
    std::vector<std::uint32_t>().swap(b.levelSets);
    std::vector<int>().swap(b.nodeInBag);
#ifdef __GLIBC__
    // The arrays of a block lie between other blocks' results, where the
    // allocator keeps freed pages mapped: the host's copy would otherwise
    // grow beside them and the trees would be held twice after all.
    if (nodes >= kTrimNodes) malloc_trim(0);
#else
    (void)nodes;
#endif
}

// Copies the settings and nulls the pointers into the host's arrays, in both the regression and
// the classification half. The host's arrays are only borrowed for the call, while the forest
// lives on under its handle. A data pointer added to either problem type has to be nulled here as
// well.
Problem withoutData(const Problem &problem) {
    Problem p = problem;
    p.regression.x = p.regression.y = p.regression.xTest = p.regression.yTest = nullptr;
    p.regression.levelCount = p.regression.condVarMask = nullptr;
    p.classification.x = p.classification.xTest = nullptr;
    p.classification.classLabel = p.classification.levelCount = p.classification.sampleSize = nullptr;
    p.classification.stratum = p.classification.testLabel = p.classification.condVarMask = nullptr;
    p.classification.classWeight = p.classification.cutoff = nullptr;
    p.regression.caseWeight = p.classification.caseWeight = nullptr;
    return p;
}

// The single-stream run's outputs, finished as the trainer finishes them.
void outputsOfOneBlock(const Problem &problem, const BlockResult &b, combine::CombinedForest &out) {
    // The values up to lastPermutedX are the same for both kinds of forest. They are copied, not
    // moved, because the block stays registered with its own counts.
    out.ntree = b.ntree;
    out.oobCount = b.oobCount;
    out.lastGroupCode = b.lastGroupCode;
    out.lastPermutedX = b.lastPermutedX;
    if (b.kind == ForestKind::regression) {
        // The finished values live in a local and can be moved out. What needs no finishing, such
        // as oobMse and biasCoef, is copied from the block itself.
        FinishedRegression f;
        finishRegression(problem, b, f);
        out.oobPred = std::move(f.oobPred);
        out.oobMse = b.oobMse;
        out.testPred = std::move(f.testPred);
        out.testMse = b.testMse;
        out.biasCoef = b.biasCoef;
        out.importance = std::move(f.importance);
        out.importanceSD = std::move(f.importanceSD);
        out.localImportance = std::move(f.localImportance);
        out.proximity = std::move(f.proximity);
        out.proxTest = std::move(f.proxTest);
    } else {
        FinishedClassification f;
        finishClassification(problem, b, f);
        // Votes, classes and error rates are taken from the block as they are; only importances
        // and proximities come from the finishing step.
        out.oobVotes = b.oobVotes;
        out.oobClass = b.oobClass;
        out.oobErrorRate = b.oobErrorRate;
        out.testVotes = b.testVotes;
        out.testClass = b.testClass;
        out.testErrorRate = b.testErrorRate;
        out.importance = std::move(f.importance);
        out.importanceSD = std::move(f.importanceSD);
        out.localImportance = std::move(f.localImportance);
        out.proximity = std::move(f.proximity);
        out.proxTest = std::move(f.proxTest);
    }
}

// Starts from zero, so it may be run again. Call it once the list of blocks is final and before
// the forest is registered, since thornbeck_forestInfo reports these sums without counting again.
void countTrees(GrownForest &forest) {
    forest.ntree = 0;
    forest.nodes = 0;
    for (const BlockResult &b : forest.blocks) {
        forest.ntree += b.ntree;
        forest.nodes += b.totalNodes();
    }
}

// Grows, then finishes (single stream) or combines (blocks), then registers.
int growAndRegister(const Problem &problem, const int *growth, int *handle) {
    *handle = 0;
    // Unpacks the host's integer vector once; below, only the named options are used.
    const forest::GrowthOptions g = forest::decodeGrowth(growth);
    GrowthPlan plan;
    plan.singleStream = g.singleStream;
    plan.ntree = g.ntree;
    plan.blockTrees = g.blockTrees;
    plan.firstBlock = g.firstBlock;
    plan.threads = g.threads;
    plan.traceEvery = g.traceEvery;
    plan.seed = g.seed;
    plan.keepLeafCases = g.keepLeafCases;
    plan.memoryLimit = g.memoryLimit;
    // The factor mode comes with the growth options and not with the problem, so it is set on a
    // copy that only growBlocks receives.
    Problem withFactors = problem;
    withFactors.factors.mode = g.factorSplits;
    // A positive blockCount is used as given; otherwise the run goes on to the last block. With 10
    // blocks in all and firstBlock 4, a blockCount of 0 becomes 6. The single-stream run is not
    // divided, so its plan keeps the default count.
    if (!plan.singleStream) {
        const int total = blockCountFor(plan.ntree, plan.blockTrees);
        plan.blockCount = g.blockCount > 0 ? g.blockCount : total - plan.firstBlock;
    }
    try {
        // Owned locally until registration. Every early return and every exception therefore frees
        // the half-made forest and leaves the handle at 0.
        auto forest = std::make_unique<GrownForest>();
        // Fills the blocks in place. A run over the memory budget is turned into the public status
        // code; any other failure is passed on with its own number.
        const int status = growBlocks(withFactors, plan, forest->blocks);
        if (status == kRunOverBudget) return THORNBECK_STATUS_MEMORY_LIMIT;
        if (status != kRunOk) return status;
        forest->settings = withoutData(problem);
        // Kept for the later copying out of the trees. A request of 0 or fewer threads is stored
        // as 1.
        forest->threads = std::max(plan.threads, 1);
        countTrees(*forest);
        // The single-stream run is the trainer call, its outputs the
        // trainer's own. A forest grown in blocks is the combination of its
        // blocks, also of one, so that its outputs do not depend on whether
        // the blocks were grown here or elsewhere and combined afterwards.
        if (plan.singleStream) {
            // The single-stream run is finished from its first block. The full problem is passed,
            // not the stripped settings, because finishing may need the host's data.
            outputsOfOneBlock(problem, forest->blocks.front(), forest->outputs);
        } else {
            // combineBlocks takes pointers, so that blocks of several forests can be listed
            // without copying them. These point into forest->blocks, which must not change until
            // the call is over.
            std::vector<const BlockResult *> all;
            for (const BlockResult &b : forest->blocks) all.push_back(&b);
            // The growing seed takes the place that combineAndRegister gives to its tieSeed. For
            // equal outputs, blocks grown apart have to be combined with that same seed.
            const int combined = combine::combineBlocks(problem, all, plan.seed, forest->outputs, plan.threads);
            if (combined != combine::kCombineOk) return combined;
        }
        *handle = registerForest(std::move(forest));
    } catch (const std::bad_alloc &) {
        // Caught here because the callers are extern "C" routines, and an exception must not run
        // on into the host's C code. The forest has been freed by the time the status is returned.
        return kRunOutOfMemory;
    }
    return kRunOk;
}

// Gathers the blocks of all named forests, checks that they fit together, combines them and
// registers the result as a new forest. The sources stay registered and unchanged.
int combineAndRegister(const Problem &problem, const int *handles, int count, std::int32_t tieSeed, int threads,
                       int *handle) {
    *handle = 0;
    try {
        auto forest = std::make_unique<GrownForest>();
        std::vector<const BlockResult *> all;
        {
            // The lock covers only the gathering. The checking and combining that follow can take
            // long and run without it, so the source forests must not be released meanwhile.
            const std::lock_guard<std::mutex> lock(registryMutex);
            for (int i = 0; i < count; ++i) {
                const auto it = registry.find(handles[i]);
                // One handle that is unknown, or whose trees have begun to be taken, fails the
                // whole call; the others are not combined without it.
                if (it == registry.end() || it->second->treesTaken != 0) return combine::kCombineNothing;
                // The order is that of the handles, and within each forest that of its blocks. A
                // handle named twice lists its blocks twice, and checkCombinable is then given
                // both.
                for (const BlockResult &b : it->second->blocks) all.push_back(&b);
            }
        }
        // Done before the costly work and before anything is copied, so blocks that do not match
        // cost little.
        const int check = combine::checkCombinable(problem, all);
        if (check != combine::kCombineOk) return check;
        const int combined = combine::combineBlocks(problem, all, tieSeed, forest->outputs, threads);
        if (combined != combine::kCombineOk) return combined;
        // Room for all blocks at once, so that the vector does not move large blocks about while
        // it grows.
        forest->blocks.reserve(all.size());
        // Full copies, so the new forest stays valid after its sources are released. Until then
        // the trees are held twice, which matters for the memory of large forests.
        for (const BlockResult *b : all) forest->blocks.push_back(*b);
        forest->settings = withoutData(problem);
        forest->threads = std::max(threads, 1);
        countTrees(*forest);
        *handle = registerForest(std::move(forest));
    } catch (const std::bad_alloc &) {
        return kRunOutOfMemory;
    }
    return kRunOk;
}

// Gathers the host's one-element vectors into a Problem. Single values are read here; x, y and the
// other arrays are only pointed to and have to outlive the work done with the Problem.
Problem regressionProblem(double *x, double *y, int *dims, int *sampleSize, int *minNodeSize, int *maxNodes,
                          int *nVarTry, int *impOptions, int *levelCount, int *maxLevels, int *doProximity,
                          int *oobProx, int *biasCorr, int *keepLastPermutation, int *replace, int *hasTest,
                          double *xTest, int *nTest, double *yTest, int *testLabelled, int *condMaxSplits,
                          int *condVarMask, const int *useCaseWeights, const double *caseWeights) {
    // Value-initialised, so that members not set below, such as the whole classification half, do
    // not hold leftover memory.
    Problem p{};
    p.kind = ForestKind::regression;
    RegressionProblem &r = p.regression;
    r.x = x;
    r.y = y;
    // For regression dims holds the cases first and the variables second. Classification has them
    // the other way round, so the two builders cannot share this step.
    r.nCase = dims[0];
    r.nVar = dims[1];
    r.sampleSize = *sampleSize;
    r.minNodeSize = *minNodeSize;
    r.maxNodes = *maxNodes;
    r.nVarTry = *nVarTry;
    // The importance options come packed in one integer vector and are decoded to a struct, so no
    // later code needs to know the positions.
    r.importance = forest::decodeImportanceOptions(impOptions);
    r.levelCount = levelCount;
    r.maxLevels = *maxLevels;
    r.doProximity = *doProximity;
    r.oobProx = *oobProx;
    r.biasCorr = *biasCorr;
    r.keepLastPermutation = *keepLastPermutation;
    r.replace = *replace;
    r.hasTest = *hasTest;
    r.xTest = xTest;
    r.nTest = *nTest;
    r.yTest = yTest;
    r.testLabelled = *testLabelled;
    r.condMaxSplits = *condMaxSplits;
    r.condVarMask = condVarMask;
    // A separate flag tells whether there are weights, because the host passes some vector in any
    // case. From here on a null pointer means that no case weights are used.
    r.caseWeight = *useCaseWeights != 0 ? caseWeights : nullptr;
    return p;
}

// The counterpart of regressionProblem for classification. Here too the arrays are borrowed for
// the length of the call.
Problem classificationProblem(double *x, int *dims, int *classLabel, int *nClass, int *levelCount, int *maxLevels,
                              int *sampleSize, int *nSampleSize, int *stratum, int *options, int *nVarTry,
                              int *useClassWeights, double *classWeight, double *cutoff, int *minNodeSize,
                              int *maxNodes, int *hasTest, double *xTest, int *testLabel, int *nTest,
                              int *testLabelled, int *condMaxSplits, int *condVarMask,
                              const int *useCaseWeights, const double *caseWeights) {
    Problem p{};
    p.kind = ForestKind::classification;
    ClassificationProblem &c = p.classification;
    c.x = x;
    // Variables first, then cases. The case count is stored as the number of real cases, because a
    // run may add synthetic ones to them.
    c.nVar = dims[0];
    c.nRealCase = dims[1];
    c.classLabel = classLabel;
    c.nClass = *nClass;
    c.levelCount = levelCount;
    c.maxLevels = *maxLevels;
    // A vector with its length beside it, where regression has a single number.
    c.sampleSize = sampleSize;
    c.sampleSizeCount = *nSampleSize;
    c.stratum = stratum;
    c.options = forest::decodeClassificationOptions(options);
    c.nVarTry = *nVarTry;
    c.useClassWeights = *useClassWeights;
    c.classWeight = classWeight;
    c.cutoff = cutoff;
    c.minNodeSize = *minNodeSize;
    c.maxNodes = *maxNodes;
    c.hasTest = *hasTest;
    c.xTest = xTest;
    c.testLabel = testLabel;
    c.nTest = *nTest;
    c.testLabelled = *testLabelled;
    c.condMaxSplits = *condMaxSplits;
    c.condVarMask = condVarMask;
    // The same rule as for regression: without the flag the pointer is null, whatever vector the
    // host passed.
    c.caseWeight = *useCaseWeights != 0 ? caseWeights : nullptr;
    return p;
}

// Copies as many entries as the library holds, so the host's array must have room for them all. A
// null target means the host does not want this output. Empty vectors are skipped because their
// data() may be null, which memcpy does not allow even for 0 bytes.
template <typename T>
void copyOut(T *to, const std::vector<T> &from) {
    if (to != nullptr && !from.empty()) std::memcpy(to, from.data(), sizeof(T) * from.size());
}


// The outputs both kinds of forest have: importance, proximities (the
// folded matrix written out, its counts then given up, when the forest
// holds one) and the last permutation.
void copySharedOutputs(thornbeck::combine::CombinedForest &o, double *importance, double *importanceSD,
                       double *localImportance, double *proximity, double *proxTest, int *lastGroupCode,
                       double *lastPermutedX) {
    // Each output stands alone: the host may leave some out by a null pointer, and one the forest
    // never computed is empty and leaves the host's array as it was.
    copyOut(importance, o.importance);
    copyOut(importanceSD, o.importanceSD);
    copyOut(localImportance, o.localImportance);
    // Writing out the folded matrix gives up its counts, so it changes the forest, which is why
    // the output routines fetch it without const. If the host passes null, the counts are kept and
    // the other branch copies nothing.
    if (o.foldedProximity.held && proximity != nullptr) o.foldedProximity.writeAndRelease(proximity);
    else copyOut(proximity, o.proximity);
    copyOut(proxTest, o.proxTest);
    copyOut(lastGroupCode, o.lastGroupCode);
    copyOut(lastPermutedX, o.lastPermutedX);
}

// A block's arrays copied to the host's, on up to `threads` threads in
// pieces of about 4 MB: the host's pages are mapped as they are first
// written, which is much of a copy's time and shared that way.
class BlockCopy {
public:
    // Only notes down what to copy; nothing moves before run(). Until then the source vector must
    // not be resized and the target must stay valid.
    template <typename T>
    void add(T *to, const std::vector<T> &from) {
        if (to == nullptr || from.empty()) return;
        // Counted in elements: 524288 doubles or 1048576 ints. A vector of 1200000 doubles becomes
        // pieces starting at 0, 524288 and 1048576, the last with the remaining 151424.
        constexpr std::size_t kPiece = (std::size_t{4} << 20) / sizeof(T);
        for (std::size_t at = 0; at < from.size(); at += kPiece)
            pieces_.push_back(Piece{to + at, from.data() + at, sizeof(T) * std::min(kPiece, from.size() - at)});
    }
    // add(), then moves `to` past the `count` entries it stands for.
    template <typename T>
    void addAndAdvance(T *&to, const std::vector<T> &from, long count) {
        // Queued before the pointer moves, since the pieces hold the old address. The pointer
        // moves on even if the vector is empty, so that the next block still lands in its own
        // place. A null pointer stays null and keeps meaning "not wanted".
        add(to, from);
        if (to != nullptr) to += count;
    }
    // Carries out the queued copies. With one thread or a single piece it copies directly, as
    // there is nothing to share out.
    void run(int threads) {
        const int count = static_cast<int>(pieces_.size());
        if (threads <= 1 || count <= 1) {
            for (const Piece &p : pieces_) std::memcpy(p.to, p.from, p.bytes);
        } else {
            // The pieces cover separate stretches of memory, so the threads need no lock between
            // them.
            parallel::parallelFor(count, threads, [this](int i, int) {
                const Piece &p = pieces_[static_cast<std::size_t>(i)];
                std::memcpy(p.to, p.from, p.bytes);
            });
        }
        // Emptied so that a second run() does not repeat the copies.
        pieces_.clear();
    }

private:
    // Untyped pointers with a length in bytes let int and double arrays share one queue and one
    // round of threads.
    struct Piece {
        void *to;
        const void *from;
        std::size_t bytes;
    };
    std::vector<Piece> pieces_;
};

}  // namespace
}  // namespace thornbeck::blocks

using namespace thornbeck::blocks;

extern "C" {

// Grows a regression forest and leaves it in the library under *handle. If *status reports a
// failure, *handle is 0 and there is nothing to release. The host's arrays are needed only during
// this call.
void thornbeck_regGrow(double *x, double *y, int *dims, int *sampleSize, int *minNodeSize, int *maxNodes,
                       int *nVarTry, int *impOptions, int *levelCount, int *maxLevels, int *doProximity,
                       int *oobProx, int *biasCorr, int *keepLastPermutation, int *replace, int *hasTest,
                       double *xTest, int *nTest, double *yTest, int *testLabelled, int *condMaxSplits,
                       int *condVarMask, int *useCaseWeights, double *caseWeights, int *growth, int *handle,
                       int *status) {
    const Problem problem = regressionProblem(x, y, dims, sampleSize, minNodeSize, maxNodes, nVarTry, impOptions,
                                              levelCount, maxLevels, doProximity, oobProx, biasCorr,
                                              keepLastPermutation, replace, hasTest, xTest, nTest, yTest,
                                              testLabelled, condMaxSplits, condVarMask, useCaseWeights,
                                              caseWeights);
    *status = growAndRegister(problem, growth, handle);
}

// The classification counterpart of thornbeck_regGrow. Both end in growAndRegister, so the rules
// for handle and status are the same.
void thornbeck_classGrow(double *x, int *dims, int *classLabel, int *nClass, int *levelCount, int *maxLevels,
                         int *sampleSize, int *nSampleSize, int *stratum, int *options, int *nVarTry,
                         int *useClassWeights, double *classWeight, double *cutoff, int *minNodeSize,
                         int *maxNodes, int *hasTest, double *xTest, int *testLabel, int *nTest,
                         int *testLabelled, int *condMaxSplits, int *condVarMask, int *useCaseWeights,
                         double *caseWeights, int *growth, int *handle, int *status) {
    const Problem problem = classificationProblem(x, dims, classLabel, nClass, levelCount, maxLevels, sampleSize,
                                                  nSampleSize, stratum, options, nVarTry, useClassWeights,
                                                  classWeight, cutoff, minNodeSize, maxNodes, hasTest, xTest,
                                                  testLabel, nTest, testLabelled, condMaxSplits, condVarMask, useCaseWeights,
                                              caseWeights);
    *status = growAndRegister(problem, growth, handle);
}

// Lets the host say how much memory a refused run would have needed. It takes no handle, because a
// run over the limit registers none, and reports on the latest record, so it belongs directly
// after the growing call.
void thornbeck_growMemory(double *memory) {
    const MemoryRecord record = lastMemoryRecord();
    memory[0] = record.need;
    memory[1] = record.limit;
}

// Takes the full problem again, because the registered blocks keep only settings without the
// host's data, and combining works on that data. *nHandles gives the length of handles; the new
// forest gets a handle of its own.
void thornbeck_regCombine(double *x, double *y, int *dims, int *sampleSize, int *minNodeSize, int *maxNodes,
                          int *nVarTry, int *impOptions, int *levelCount, int *maxLevels, int *doProximity,
                          int *oobProx, int *biasCorr, int *keepLastPermutation, int *replace, int *hasTest,
                          double *xTest, int *nTest, double *yTest, int *testLabelled, int *condMaxSplits,
                          int *condVarMask, int *useCaseWeights, double *caseWeights, int *handles,
                          int *nHandles, int *tieSeed, int *threads, int *handle, int *status) {
    const Problem problem = regressionProblem(x, y, dims, sampleSize, minNodeSize, maxNodes, nVarTry, impOptions,
                                              levelCount, maxLevels, doProximity, oobProx, biasCorr,
                                              keepLastPermutation, replace, hasTest, xTest, nTest, yTest,
                                              testLabelled, condMaxSplits, condVarMask, useCaseWeights,
                                              caseWeights);
    *status = combineAndRegister(problem, handles, *nHandles, *tieSeed, *threads, handle);
}

// Differs from thornbeck_regCombine only in how the problem is built. The source forests remain
// and have to be released separately.
void thornbeck_classCombine(double *x, int *dims, int *classLabel, int *nClass, int *levelCount, int *maxLevels,
                            int *sampleSize, int *nSampleSize, int *stratum, int *options, int *nVarTry,
                            int *useClassWeights, double *classWeight, double *cutoff, int *minNodeSize,
                            int *maxNodes, int *hasTest, double *xTest, int *testLabel, int *nTest,
                            int *testLabelled, int *condMaxSplits, int *condVarMask, int *useCaseWeights,
                            double *caseWeights, int *handles, int *nHandles, int *tieSeed, int *threads,
                            int *handle, int *status) {
    const Problem problem = classificationProblem(x, dims, classLabel, nClass, levelCount, maxLevels, sampleSize,
                                                  nSampleSize, stratum, options, nVarTry, useClassWeights,
                                                  classWeight, cutoff, minNodeSize, maxNodes, hasTest, xTest,
                                                  testLabel, nTest, testLabelled, condMaxSplits, condVarMask, useCaseWeights,
                                              caseWeights);
    *status = combineAndRegister(problem, handles, *nHandles, *tieSeed, *threads, handle);
}

// Gives the sizes the host needs to allocate its arrays before copying out. info must have ten
// entries.
void thornbeck_forestInfo(int *handle, int *info) {
    // Zeroed first, so an unknown handle gives zeros throughout. The block count in info[1] is the
    // one to test: it is at least 1 for any forest found.
    for (int i = 0; i < 10; ++i) info[i] = 0;
    const GrownForest *f = findForest(*handle);
    if (f == nullptr || f->blocks.empty()) return;
    // The first block speaks for the whole forest in the kind and the data sizes; only the counts
    // of blocks, trees and nodes are totals.
    const BlockResult &b = f->blocks.front();
    info[0] = static_cast<int>(b.kind);
    info[1] = static_cast<int>(f->blocks.size());
    info[2] = static_cast<int>(f->ntree);
    // -1 says that the total does not fit the host's integers. Such a forest can still be fetched
    // one block at a time through the take routines.
    info[3] = f->nodes > 2147483647L ? -1 : static_cast<int>(f->nodes);
    info[4] = b.nCase;
    info[5] = b.nRealCase;
    info[6] = b.nVar;
    info[7] = b.nClass;
    info[8] = b.nTest;
    // The index of the first block held, which need not be 0 when growing began at a later block.
    info[9] = f->blocks.front().blockIndex;
}

namespace {

// One block's regression trees copied to the host's arrays, which then move
// past them; both the copy-out and the take-out use it.
void copyRegBlock(const BlockResult &b, int threads, int *&nodeCount, int *&nodeState, int *&leftChild,
                  int *&rightChild, int *&splitVar, double *&splitPoint, double *&nodeValue, double *&nodeSumSq,
                  double *&splitGain) {
    // The pointers come in by reference, so a caller looping over blocks goes on where the last
    // one ended. nodeCount moves by trees, the rest by nodes: after a block of 100 trees and 5000
    // nodes, the next writes at nodeCount + 100 and nodeState + 5000.
    const long nodes = b.totalNodes();
    BlockCopy copy;
    copy.addAndAdvance(nodeCount, b.nodeCount, b.ntree);
    copy.addAndAdvance(nodeState, b.nodeState, nodes);
    copy.addAndAdvance(leftChild, b.leftChild, nodes);
    copy.addAndAdvance(rightChild, b.rightChild, nodes);
    copy.addAndAdvance(splitVar, b.splitVar, nodes);
    copy.addAndAdvance(splitPoint, b.splitPoint, nodes);
    copy.addAndAdvance(nodeValue, b.nodeValue, nodes);
    copy.addAndAdvance(nodeSumSq, b.nodeSumSq, nodes);
    copy.addAndAdvance(splitGain, b.splitGain, nodes);
    copy.run(threads);
}

// The same for classification trees (two child numbers per node).
void copyClassBlock(const BlockResult &b, int threads, int *&nodeCount, int *&nodeState, int *&childPair,
                    int *&splitVar, double *&splitPoint, int *&nodeClass, double *&splitGain) {
    const long nodes = b.totalNodes();
    BlockCopy copy;
    copy.addAndAdvance(nodeCount, b.nodeCount, b.ntree);
    copy.addAndAdvance(nodeState, b.nodeState, nodes);
    // Twice the node count, for the copy's source and for the step to the next block. With the
    // plain count the next block would overwrite the second half of this one.
    copy.addAndAdvance(childPair, b.childPair, 2 * nodes);
    copy.addAndAdvance(splitVar, b.splitVar, nodes);
    copy.addAndAdvance(splitPoint, b.splitPoint, nodes);
    copy.addAndAdvance(nodeClass, b.nodeClass, nodes);
    copy.addAndAdvance(splitGain, b.splitGain, nodes);
    copy.run(threads);
}

// The block whose trees the host takes next, counted as taken; null when the
// handle names no forest that can be taken or every block is taken.
BlockResult *takeNextBlock(int handle, int &threads) {
    // Uses the lookup that still finds a partly taken forest. findForest would hide it after the
    // first block.
    GrownForest *f = findForestToTake(handle);
    if (f == nullptr || f->treesTaken >= f->blocks.size()) return nullptr;
    threads = f->threads;
    // The count goes up before the caller has copied anything, so every block is handed out once.
    // From the first step on, the routines for whole forests no longer find this handle.
    return &f->blocks[f->treesTaken++];
}

} // namespace

// Copies the trees of all blocks end to end and leaves the forest whole, so it can be called
// again. The host sizes its arrays by the tree and node totals of thornbeck_forestInfo. An unknown
// handle leaves them untouched.
void thornbeck_regTrees(int *handle, int *nodeCount, int *nodeState, int *leftChild, int *rightChild,
                        int *splitVar, double *splitPoint, double *nodeValue, double *nodeSumSq,
                        double *splitGain) {
    const GrownForest *f = findForest(*handle);
    if (f == nullptr) return;
    for (const BlockResult &b : f->blocks)
        copyRegBlock(b, f->threads, nodeCount, nodeState, leftChild, rightChild, splitVar, splitPoint, nodeValue,
                     nodeSumSq, splitGain);
}

// As for regression, but childPair needs room for two entries per node of the whole forest.
void thornbeck_classTrees(int *handle, int *nodeCount, int *nodeState, int *childPair, int *splitVar,
                          double *splitPoint, int *nodeClass, double *splitGain) {
    const GrownForest *f = findForest(*handle);
    if (f == nullptr) return;
    for (const BlockResult &b : f->blocks)
        copyClassBlock(b, f->threads, nodeCount, nodeState, childPair, splitVar, splitPoint, nodeClass, splitGain);
}

// Looks at the block the next take call will hand over, without taking it. The host can therefore
// alternate between this call and a take until sizes[0] is 0, which also is the answer for an
// unknown handle.
void thornbeck_treeBlockSize(int *handle, int *sizes) {
    sizes[0] = sizes[1] = 0;
    const GrownForest *f = findForestToTake(*handle);
    if (f == nullptr || f->treesTaken >= f->blocks.size()) return;
    const BlockResult &b = f->blocks[f->treesTaken];
    const long nodes = b.totalNodes();
    sizes[0] = b.ntree;
    // The limit applies to one block here, not to the whole forest as in thornbeck_forestInfo.
    sizes[1] = nodes > 2147483647L ? -1 : static_cast<int>(nodes);
}

// Hands over one block per call, in block order, written from the start of the arrays given.
// Anything needed from the whole forest, such as its outputs, has to be fetched before the first
// call.
void thornbeck_regTakeTrees(int *handle, int *nodeCount, int *nodeState, int *leftChild, int *rightChild,
                            int *splitVar, double *splitPoint, double *nodeValue, double *nodeSumSq,
                            double *splitGain) {
    int threads = 1;
    BlockResult *b = takeNextBlock(*handle, threads);
    if (b == nullptr) return;
    copyRegBlock(*b, threads, nodeCount, nodeState, leftChild, rightChild, splitVar, splitPoint, nodeValue,
                 nodeSumSq, splitGain);
    // Dropped straight after the copy, so that at most one block's trees are held by both sides at
    // once.
    dropTrees(*b);
}

// The classification form of thornbeck_regTakeTrees. When no block is left it returns without
// touching the arrays, so the host has to go by thornbeck_treeBlockSize.
void thornbeck_classTakeTrees(int *handle, int *nodeCount, int *nodeState, int *childPair, int *splitVar,
                              double *splitPoint, int *nodeClass, double *splitGain) {
    int threads = 1;
    BlockResult *b = takeNextBlock(*handle, threads);
    if (b == nullptr) return;
    copyClassBlock(*b, threads, nodeCount, nodeState, childPair, splitVar, splitPoint, nodeClass, splitGain);
    dropTrees(*b);
}

// Writes one number per tree over all blocks, so the array needs as many entries as the forest has
// trees.
void thornbeck_levelSetWords(int *handle, int *levelSetWords) {
    const GrownForest *f = findForest(*handle);
    if (f == nullptr) return;
    for (const BlockResult &b : f->blocks) {
        // A block without level sets (grown before they were kept) has none.
        for (int t = 0; t < b.ntree; ++t)
            levelSetWords[t] = static_cast<std::size_t>(t) < b.levelSetWords.size()
                                   ? b.levelSetWords[static_cast<std::size_t>(t)]
                                   : 0;
        // Moves by the number of trees and not by the size of the stored vector, which may be
        // shorter.
        levelSetWords += b.ntree;
    }
}

void thornbeck_levelSets(int *handle, int *levelSets) {
    const GrownForest *f = findForest(*handle);
    if (f == nullptr) return;
    for (const BlockResult &b : f->blocks) {
        // The 32-bit words are copied bit for bit into the host's signed integers. A word with its
        // top bit set shows there as a negative number, but its bits are unchanged.
        if (!b.levelSets.empty()) std::memcpy(levelSets, b.levelSets.data(), sizeof(int) * b.levelSets.size());
        levelSets += b.levelSets.size();
    }
}

// Writes one count per node, in the order in which thornbeck_regTrees and thornbeck_classTrees
// write the nodes.
void thornbeck_nodeInBag(int *handle, int *nodeInBag) {
    const GrownForest *f = findForest(*handle);
    if (f == nullptr) return;
    for (const BlockResult &b : f->blocks) {
        const long nodes = b.totalNodes();
        // A block whose counts do not match its nodes gets zeros, so that the blocks after it stay
        // in line with their trees.
        if (static_cast<long>(b.nodeInBag.size()) == nodes) copyOut(nodeInBag, b.nodeInBag);
        else std::fill(nodeInBag, nodeInBag + nodes, 0);
        nodeInBag += nodes;
    }
}

// Unpacks the in-bag bits to one int per case, a run of nRealCase values for each tree. A forest
// of 500 trees on 1000 real cases needs 500000 entries.
void thornbeck_inBag(int *handle, int *keptInBag) {
    const GrownForest *f = findForest(*handle);
    if (f == nullptr) return;
    for (const BlockResult &b : f->blocks) {
        // The words per tree follow from nCase, which may include synthetic cases, while only the
        // flags of the real cases are written out below.
        const int words = inBagWords(b.nCase);
        for (int t = 0; t < b.ntree; ++t) {
            // The product is taken as long, since trees times words can pass the range of an int
            // in a large block.
            const std::uint32_t *tree = b.inBag.data() + static_cast<long>(t) * words;
            for (int n = 0; n < b.nRealCase; ++n) keptInBag[n] = inBagBit(tree, n) ? 1 : 0;
            keptInBag += b.nRealCase;
        }
    }
}

// Gives the entries thornbeck_leafCases will write from *firstBlock on. It is 0 for an unknown
// handle, a negative block or one past the end, and -1 when the sum does not fit an int.
void thornbeck_leafCaseSize(int *handle, int *firstBlock, int *size) {
    *size = 0;
    const GrownForest *f = findForest(*handle);
    if (f == nullptr || *firstBlock < 0) return;
    // Summed locally, so if a later block turns out to have no leaf cases the result stays 0 and
    // not a partial sum.
    long total = 0;
    for (std::size_t b = static_cast<std::size_t>(*firstBlock); b < f->blocks.size(); ++b) {
        // A forest keeps leaf cases only when every block has them.
        if (f->blocks[b].leafCases.empty()) return;
        total += static_cast<long>(f->blocks[b].leafCases.size());
    }
    *size = total > 2147483647L ? -1 : static_cast<int>(total);
}

// Writes the entries of the blocks one after another. Call thornbeck_leafCaseSize first with the
// same firstBlock: this routine has no length to check against.
void thornbeck_leafCases(int *handle, int *firstBlock, int *leafCases) {
    const GrownForest *f = findForest(*handle);
    if (f == nullptr || *firstBlock < 0) return;
    for (std::size_t b = static_cast<std::size_t>(*firstBlock); b < f->blocks.size(); ++b) {
        const std::vector<std::uint32_t> &entries = f->blocks[b].leafCases;
        if (!entries.empty()) std::memcpy(leafCases, entries.data(), sizeof(std::uint32_t) * entries.size());
        leafCases += entries.size();
    }
}

// Copies out what growing or combining computed; nothing is worked out here. Call it before any
// trees are taken, because findForest no longer gives the forest after that.
void thornbeck_regOutputs(int *handle, double *oobPred, int *oobCount, double *oobMse, double *importance,
                          double *importanceSD, double *localImportance, double *proximity, double *testPred,
                          double *testMse, double *proxTest, double *biasCoef, int *lastGroupCode,
                          double *lastPermutedX) {
    GrownForest *f = findForest(*handle);
    if (f == nullptr) return;
    thornbeck::combine::CombinedForest &o = f->outputs;
    copyOut(oobPred, o.oobPred);
    copyOut(oobCount, o.oobCount);
    copyOut(oobMse, o.oobMse);
    copyOut(testPred, o.testPred);
    copyOut(testMse, o.testMse);
    copyOut(biasCoef, o.biasCoef);
    copySharedOutputs(o, importance, importanceSD, localImportance, proximity, proxTest, lastGroupCode,
                      lastPermutedX);
}

// The same for classification, under the same rules: null pointers and empty outputs are passed
// over.
void thornbeck_classOutputs(int *handle, int *oobClass, int *oobVotes, double *oobErrorRate, double *importance,
                            double *importanceSD, double *localImportance, double *proximity, double *testVotes,
                            int *testClass, double *testErrorRate, double *proxTest, int *lastGroupCode,
                            double *lastPermutedX) {
    GrownForest *f = findForest(*handle);
    if (f == nullptr) return;
    thornbeck::combine::CombinedForest &o = f->outputs;
    copyOut(oobClass, o.oobClass);
    copyOut(oobVotes, o.oobVotes);
    copyOut(oobErrorRate, o.oobErrorRate);
    copyOut(testVotes, o.testVotes);
    copyOut(testClass, o.testClass);
    copyOut(testErrorRate, o.testErrorRate);
    copySharedOutputs(o, importance, importanceSD, localImportance, proximity, proxTest, lastGroupCode,
                      lastPermutedX);
}

// Gives the lengths for thornbeck_pack. Zeros mean there is no such block, and -1 in both means
// that packedSize could give no size.
void thornbeck_packSize(int *handle, int *block, int *sizes) {
    sizes[0] = sizes[1] = 0;
    const GrownForest *f = findForest(*handle);
    if (f == nullptr || *block < 0 || *block >= static_cast<int>(f->blocks.size())) return;
    long nInts = 0, nDoubles = 0;
    if (!packedSize(f->blocks[static_cast<std::size_t>(*block)], nInts, nDoubles)) {
        sizes[0] = sizes[1] = -1;
        return;
    }
    sizes[0] = static_cast<int>(nInts);
    sizes[1] = static_cast<int>(nDoubles);
}

// Writes one block into the vectors sized by thornbeck_packSize. The forest is not changed, so a
// block can be packed more than once.
void thornbeck_pack(int *handle, int *block, int *ints, double *doubles) {
    const GrownForest *f = findForest(*handle);
    if (f == nullptr || *block < 0 || *block >= static_cast<int>(f->blocks.size())) return;
    pack(f->blocks[static_cast<std::size_t>(*block)], ints, doubles);
}

// Rebuilds one packed block as a forest of its own, with trees but without outputs of the whole.
// Those come from passing its handle, with others if need be, to a combine call.
void thornbeck_unpack(int *ints, int *nInts, double *doubles, int *nDoubles, int *handle, int *status) {
    *handle = 0;
    try {
        auto forest = std::make_unique<GrownForest>();
        forest->blocks.resize(1);
        // Damaged vectors end here: the local forest is freed, nothing is registered and the
        // handle stays 0.
        if (!unpack(ints, *nInts, doubles, *nDoubles, forest->blocks.front())) {
            *status = thornbeck::combine::kCombineDamaged;
            return;
        }
        countTrees(*forest);
        *handle = registerForest(std::move(forest));
        *status = 0;
    } catch (const std::bad_alloc &) {
        *status = kRunOutOfMemory;
    }
}

namespace {

// The out-of-bag pair counts of blocks `first` on, added (empty without them).
std::vector<int> pairTotalOf(const std::vector<BlockResult> &blocks, std::size_t first) {
    // Grows to the longest vector met, with missing entries counting as 0: {1, 2} and {3, 0, 4}
    // give {4, 2, 4}. If first is past the last block, the result is empty.
    std::vector<int> total;
    for (std::size_t b = first; b < blocks.size(); ++b) {
        const std::vector<int> &pairs = blocks[b].oobPairCount;
        if (total.size() < pairs.size()) total.resize(pairs.size(), 0);
        for (std::size_t i = 0; i < pairs.size(); ++i) total[i] += pairs[i];
    }
    return total;
}

}  // namespace

// Measures what thornbeck_keep will write for the blocks from *firstBlock on. The host calls it
// first, with the same firstBlock, to size its vectors.
void thornbeck_keptSize(int *handle, int *firstBlock, int *sizes) {
    sizes[0] = sizes[1] = 0;
    const GrownForest *f = findForest(*handle);
    if (f == nullptr || *firstBlock < 0) return;
    try {
        const std::size_t first = static_cast<std::size_t>(*firstBlock);
        const std::vector<int> pairTotal = pairTotalOf(f->blocks, first);
        long nInts = 0, nDoubles = 0;
        for (std::size_t b = first; b < f->blocks.size(); ++b) {
            long blockInts = 0, blockDoubles = 0;
            // The pair counts are summed over all these blocks and stored once, with the first of
            // them. The other blocks pass null, so the same counts are not stored again with each.
            if (!keptSize(f->blocks[b], b == first ? &pairTotal : nullptr, blockInts, blockDoubles)) {
                nInts = -1;
                break;
            }
            nInts += blockInts;
            nDoubles += blockDoubles;
        }
        // A block that cannot be sized has set nInts to -1 and so ends here as well. The sums are
        // long, so the test sees the true total before it is cut down to an int.
        if (nInts < 0 || nInts > 2147483647L || nDoubles > 2147483647L) {
            sizes[0] = sizes[1] = -1;
            return;
        }
        sizes[0] = static_cast<int>(nInts);
        sizes[1] = static_cast<int>(nDoubles);
    } catch (const std::bad_alloc &) {
        // -2 sets a lack of memory apart from -1, which means that the result has no valid size.
        sizes[0] = sizes[1] = -2;
    }
}

// Writes the blocks one after another into the host's vectors. A nonzero status can come after
// earlier blocks are already written, so the host must then discard both vectors.
void thornbeck_keep(int *handle, int *firstBlock, int *ints, double *doubles, int *status) {
    *status = 0;
    const GrownForest *f = findForest(*handle);
    if (f == nullptr || *firstBlock < 0) {
        *status = thornbeck::combine::kCombineNothing;
        return;
    }
    try {
        const std::size_t first = static_cast<std::size_t>(*firstBlock);
        // Must be the same total as in thornbeck_keptSize, with the same first block; otherwise
        // the lengths would differ from those the host allocated.
        const std::vector<int> pairTotal = pairTotalOf(f->blocks, first);
        // Each block is built here first and copied on only when its size is right. The test
        // compares with a single block's size, so keep() has to leave just that block in the
        // vectors.
        std::vector<std::int32_t> keptInts;
        std::vector<double> keptDoubles;
        for (std::size_t b = first; b < f->blocks.size(); ++b) {
            const std::vector<int> *pairs = b == first ? &pairTotal : nullptr;
            long nInts = 0, nDoubles = 0;
            keptSize(f->blocks[b], pairs, nInts, nDoubles);
            keep(f->blocks[b], pairs, keptInts, keptDoubles);
            // The host sized its vectors by thornbeck_keptSize: never more.
            if (static_cast<long>(keptInts.size()) != nInts || static_cast<long>(keptDoubles.size()) != nDoubles) {
                *status = thornbeck::combine::kCombineDamaged;
                return;
            }
            // std::copy returns the place after the last entry written, which is where the next
            // block starts.
            ints = std::copy(keptInts.begin(), keptInts.end(), ints);
            doubles = std::copy(keptDoubles.begin(), keptDoubles.end(), doubles);
        }
    } catch (const std::bad_alloc &) {
        *status = kRunOutOfMemory;
    }
}

}  // extern "C"

namespace {

// Registers the kept blocks of `ints`/`doubles` with their trees as one
// result; every block and every tree must be used.
int restoreAndRegister(const int *ints, int nInts, const double *doubles, int nDoubles, const PaddedTrees &trees,
                       const double *proximity, int nProximity, const double *proxTest, int nProxTest,
                       int *handle) {
    *handle = 0;
    try {
        auto forest = std::make_unique<GrownForest>();
        // The reading places in the two vectors and the number of the next tree. restore() gets
        // them by reference and moves them on, so each block starts where the one before ended.
        long at = 0, doubleAt = 0;
        int firstTree = 0;
        while (at < nInts) {
            // Added empty first, so that restore() fills the block where it will stay. If it
            // fails, the whole forest goes with it.
            forest->blocks.emplace_back();
            if (!restore(ints, nInts, doubles, nDoubles, at, doubleAt, trees, firstTree, forest->blocks.back()))
                return thornbeck::combine::kCombineDamaged;
        }
        // The loop uses up the integers, so the doubles and the trees are left to test: 500 trees
        // passed but only 400 claimed by blocks is refused. restoreCounts comes last and runs only
        // on a complete set of blocks.
        if (forest->blocks.empty() || doubleAt != nDoubles || firstTree != trees.nTree ||
            !restoreCounts(forest->blocks, proximity, nProximity, proxTest, nProxTest))
            return thornbeck::combine::kCombineDamaged;
        // Comes after all checks, when the list of blocks is final. The outputs of the whole stay
        // empty, as they do after unpacking.
        countTrees(*forest);
        *handle = registerForest(std::move(forest));
    } catch (const std::bad_alloc &) {
        return kRunOutOfMemory;
    }
    return kRunOk;
}

}  // namespace

extern "C" {

// Brings a saved regression forest back under a new handle. The trees come in the host's own
// arrays; the two vectors hold the rest of each block as thornbeck_keep wrote it.
void thornbeck_regRestore(int *ints, int *nInts, double *doubles, int *nDoubles, int *nTree, int *maxNodes,
                          int *nodeState, int *leftChild, int *rightChild, int *splitVar, double *splitPoint,
                          double *nodeValue, double *nodeSumSq, double *splitGain, double *proximity,
                          int *nProximity, double *proxTest, int *nProxTest, int *handle, int *status) {
    // Only the regression arrays are set; childPair and nodeClass keep their defaults.
    PaddedTrees trees;
    trees.nTree = *nTree;
    trees.maxNodes = *maxNodes;
    trees.nodeState = nodeState;
    trees.leftChild = leftChild;
    trees.rightChild = rightChild;
    trees.splitVar = splitVar;
    trees.splitPoint = splitPoint;
    trees.nodeValue = nodeValue;
    trees.nodeSumSq = nodeSumSq;
    trees.splitGain = splitGain;
    *status = restoreAndRegister(ints, *nInts, doubles, *nDoubles, trees, proximity, *nProximity, proxTest,
                                 *nProxTest, handle);
}

// The classification form: child numbers come as pairs and nodes carry a class, while the
// regression arrays of PaddedTrees keep their defaults.
void thornbeck_classRestore(int *ints, int *nInts, double *doubles, int *nDoubles, int *nTree, int *maxNodes,
                            int *nodeState, int *childPair, int *splitVar, double *splitPoint, int *nodeClass,
                            double *splitGain, double *proximity, int *nProximity, double *proxTest,
                            int *nProxTest, int *handle, int *status) {
    PaddedTrees trees;
    trees.nTree = *nTree;
    trees.maxNodes = *maxNodes;
    trees.nodeState = nodeState;
    trees.childPair = childPair;
    trees.splitVar = splitVar;
    trees.splitPoint = splitPoint;
    trees.nodeClass = nodeClass;
    trees.splitGain = splitGain;
    *status = restoreAndRegister(ints, *nInts, doubles, *nDoubles, trees, proximity, *nProximity, proxTest,
                                 *nProxTest, handle);
}

// Finds, for each case of x, the k cases nearest to it by the forest's trees. x may hold new
// cases, except when oobProx asks for out-of-bag proximities.
void thornbeck_topProximity(int *handle, double *x, int *dims, int *k, int *oobProx, int *threads, int *neighbour,
                            double *proximity, int *count, int *status) {
    const GrownForest *f = findForest(*handle);
    if (f == nullptr || f->blocks.empty()) {
        *status = thornbeck::combine::kCombineNothing;
        return;
    }
    const BlockResult &first = f->blocks.front();
    // Variables first, as for classification, also when the forest is a regression forest.
    const int nVar = dims[0], nCase = dims[1];
    // The level counts used below are the block's own, one per variable, so their number must
    // match too before they are read by variable.
    if (nVar != first.nVar || static_cast<long>(first.levelCount.size()) != nVar) {
        *status = thornbeck::combine::kCombineVariablesDiffer;
        return;
    }
    // The in-bag flags are those of the training cases.
    if (*oobProx != 0 && nCase != first.nRealCase) {
        *status = thornbeck::combine::kCombineCasesDiffer;
        return;
    }
    // With no neighbours or no cases asked for there is nothing to do: the call succeeds and
    // leaves the output arrays as they were.
    if (*k < 1 || nCase < 1) {
        *status = 0;
        return;
    }
    std::vector<const BlockResult *> all;
    try {
        for (const BlockResult &b : f->blocks) all.push_back(&b);
    } catch (const std::bad_alloc &) {
        *status = kRunOutOfMemory;
        return;
    }
    // Read from the half of the settings that belongs to the forest's kind; the other half was
    // never filled.
    const int maxLevels =
        first.kind == ForestKind::regression ? f->settings.regression.maxLevels : f->settings.classification.maxLevels;
    // Borrows x from the host and the level counts from the first block, so both must stay in
    // place until the search is over.
    const thornbeck::combine::RoutedData data{x, nCase, nVar, first.levelCount.data(), maxLevels};
    *status = thornbeck::combine::topProximitiesOf(all, data, *oobProx != 0, *k, std::max(*threads, 1), neighbour,
                                                   proximity, count);
}

// Frees a forest, whole or partly taken. An unknown handle is ignored, so releasing the same one
// twice does no harm.
void thornbeck_release(int *handle) {
    // Declared outside the locked part, so that the forest is destroyed after the lock is given up
    // and freeing a large one does not hold up other calls.
    std::unique_ptr<GrownForest> gone;
    {
        const std::lock_guard<std::mutex> lock(registryMutex);
        const auto it = registry.find(*handle);
        if (it == registry.end()) return;
        gone = std::move(it->second);
        registry.erase(it);
    }
}

void thornbeck_releaseAll(void) {
    // Declared before the lock and therefore destroyed after it, so here too the freeing happens
    // unlocked. lastHandle is not reset, so old handles do not soon point to new forests.
    std::map<int, std::unique_ptr<GrownForest>> gone;
    const std::lock_guard<std::mutex> lock(registryMutex);
    gone.swap(registry);
}

}  // extern "C"
