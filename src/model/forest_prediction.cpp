// The forest predictors behind every prediction entry point: one loop over
// trees for a range of cases, run whole on the calling thread or in chunks
// on worker threads.
//
// Worker threads run under a context of their own (no host service); a
// worker that runs out of memory abandons its chunk and the call reports it.
#include "model/forest_prediction.h"

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <exception>
#include <new>
#include <vector>

#include "context/context.h"
#include "model/prediction.h"
#include "model/proximity.h"
#include "model/vote_rule.h"
#include "parallel/thread_team.h"
#include "thornbeck.h"
#include "util/array_view.h"

namespace thornbeck::model {
namespace {

template <typename T>
T *scratch(long count) {
    return reinterpret_cast<T *>(context::transientAlloc(count > 0 ? count : 1, static_cast<int>(sizeof(T))));
}

int largestTree(const ForestTrees &f) {
    int highest = 1;
    for (int t = 0; t < f.ntree; ++t) highest = std::max(highest, f.nodeCount[t]);
    return highest;
}

// Proximity scratch for the whole forest (terminal nodes up to the largest
// tree's count), or none.
ProximityScratch proximityScratchFor(const ForestTrees &f, const CaseData &d, const double *proximity) {
    if (proximity == nullptr) return ProximityScratch{nullptr, nullptr, 0, 0};
    return proximityScratch(d.nCase, largestTree(f));
}

struct RegressionJob {
    const ForestTrees &trees;
    const CaseData &data;
    const RegressionOutputs &out;
};

struct ClassificationJob {
    const ForestTrees &trees;
    const CaseData &data;
    int nClass;
    const ClassificationOutputs &out;
};

// Cases first .. first+count-1 through every tree in order. Proximities are
// added only when the range is every case.
void predictRegressionCases(const RegressionJob &job, int first, int count) {
    const ForestTrees &f = job.trees;
    const CaseData &d = job.data;
    const RegressionOutputs &o = job.out;
    const long cases = d.nCase;
    double *own = o.keepTreePred ? nullptr : scratch<double>(count);
    const ProximityScratch prox = proximityScratchFor(f, d, o.proximity);
    const RouterMemory routers = routerMemory(largestTree(f));
    double *sum = o.yPred + first;
    const double *x = d.x + static_cast<long>(first) * d.nVar;
    for (int t = 0; t < f.ntree; ++t) {
        const long s = f.start(t);
        const RegressionTree tree{f.leftChild + s,  f.rightChild + s, f.nodeState + s, f.splitPoint + s,
                                  f.nodeValue + s,  f.splitVar + s,   f.nodeCount[t], f.factorsOf(t)};
        double *treePred = o.keepTreePred ? o.keptTreePred + t * cases + first : own;
        int *nodes = o.terminalNode + (o.keepNodes ? t * cases : 0L) + first;
        predictRegressionTree(x, count, d.nVar, tree, d.levelCount, d.maxLevels, treePred, nodes, routers);
        for (int n = 0; n < count; ++n) sum[n] += treePred[n];
        if (o.proximity != nullptr) addTreeProximity(o.proximity, false, nodes, nullptr, nullptr, d.nCase, prox);
    }
}

void predictClassificationCases(const ClassificationJob &job, int first, int count) {
    const ForestTrees &f = job.trees;
    const CaseData &d = job.data;
    const ClassificationOutputs &o = job.out;
    const long cases = d.nCase;
    const int classes = job.nClass;
    const double *x = d.x + static_cast<long>(first) * d.nVar;
    const ProximityScratch prox = proximityScratchFor(f, d, o.proximity);
    const RouterMemory routers = routerMemory(largestTree(f));
    for (int t = 0; t < f.ntree; ++t) {
        const long s = f.start(t);
        const ClassificationTree tree{f.childPair + 2 * s, f.nodeState + s, f.splitPoint + s,
                                      f.splitVar + s,      f.nodeClass + s, f.nodeCount[t], f.factorsOf(t)};
        int *treeClass = o.treeClass + (o.keepTreePred ? t * cases : 0L) + first;
        int *nodes = o.terminalNode + (o.keepNodes ? t * cases : 0L) + first;
        predictClassificationTree(x, count, d.nVar, tree, d.levelCount, d.maxLevels, treeClass, nodes, routers);
        // A tree class outside 1 .. nClass (0 from a tree grown on a sample
        // without weight, or a damaged forest) casts no vote rather than
        // writing outside the case's column.
        for (int n = 0; n < count; ++n) {
            const int c = treeClass[n];
            if (c >= 1 && c <= classes) o.votes[(c - 1) + static_cast<long>(first + n) * classes] += 1.0;
        }
        if (o.proximity != nullptr) addTreeProximity(o.proximity, false, nodes, nullptr, nullptr, d.nCase, prox);
    }
}

// Runs chunk k under the thread's context for chunks; false when it was
// abandoned. The context in place before (none on the host's thread) is put
// back afterwards.
template <typename Job>
bool runChunk(context::ThreadContext &ctx, const Job &job, void (*predict)(const Job &, int, int), int k) {
    std::jmp_buf exit;
    ctx.exit = &exit;
    ctx.failure = context::kNone;
    context::ThreadContext *const previous = context::currentContext;
    context::currentContext = &ctx;
    const int first = k * kChunkCases;
    const int count = std::min(kChunkCases, job.data.nCase - first);
    if (setjmp(exit) == 0) predict(job, first, count);
    context::currentContext = previous;
    const bool done = ctx.failure == context::kNone;
    ctx.reclaim();
    return done;
}

// Predicts every chunk on up to `threads` threads of a team, the calling
// thread among them; false when memory ran out. Each thread runs its chunks
// under a context of its own, so none calls a host service.
template <typename Job>
bool predictChunks(const Job &job, void (*predict)(const Job &, int, int), int threads) {
    const int chunks = (job.data.nCase + kChunkCases - 1) / kChunkCases;
    const int wanted = std::max(1, std::min(threads, chunks));
    std::atomic<bool> failed{false};
    std::vector<context::ThreadContext> contexts;
    try {
        contexts.resize(static_cast<std::size_t>(wanted));
    } catch (const std::bad_alloc &) {
        return false;
    }
    parallel::Team team(wanted - 1);
    auto task = [&](int k, int thread) {
        if (failed.load(std::memory_order_relaxed)) return;
        if (!runChunk(contexts[static_cast<std::size_t>(thread)], job, predict, k)) failed = true;
    };
    team.forEach(chunks, task);
    return !failed.load();
}

bool onCallingThread(const CaseData &d, const double *proximity, int threads) {
    return proximity != nullptr || threads <= 1 || d.nCase <= kChunkCases;
}

}  // namespace

const long *compactStarts(const int *nodeCount, int ntree) {
    long *starts = scratch<long>(ntree);
    long at = 0;
    for (int t = 0; t < ntree; ++t) {
        starts[t] = at;
        at += nodeCount[t];
    }
    return starts;
}

void attachLevelSets(ForestTrees &trees, const int *levelSetWords, const int *levelSets, const int *nodeInBag,
                     int unseenLevels) {
    if (levelSetWords != nullptr && levelSets != nullptr) {
        long *starts = scratch<long>(trees.ntree);
        long at = 0;
        for (int t = 0; t < trees.ntree; ++t) {
            starts[t] = at;
            at += levelSetWords[t];
        }
        trees.setStarts = starts;
        trees.levelSets = reinterpret_cast<const std::uint32_t *>(levelSets);
    }
    trees.unseenToMode = unseenLevels == THORNBECK_UNSEEN_MODE && nodeInBag != nullptr;
    trees.nodeInBag = trees.unseenToMode ? nodeInBag : nullptr;
}

bool predictRegressionForest(const ForestTrees &trees, const CaseData &data, const RegressionOutputs &out,
                             int threads) {
    const long cases = data.nCase;
    const long caseTrees = cases * trees.ntree;
    clearArray(out.terminalNode, out.keepNodes ? caseTrees : cases);
    if (out.proximity != nullptr) clearArray(out.proximity, cases * cases);
    if (out.keepTreePred) clearArray(out.keptTreePred, caseTrees);
    const RegressionJob job{trees, data, out};
    if (onCallingThread(data, out.proximity, threads)) {
        predictRegressionCases(job, 0, data.nCase);
    } else if (!predictChunks(job, predictRegressionCases, threads)) {
        return false;
    }
    if (cases >= 1) {
        const double divisor = static_cast<double>(trees.ntree);
        for (long n = 0; n < cases; ++n) out.yPred[n] /= divisor;
        if (out.proximity != nullptr) normalizeProximityByTrees(out.proximity, data.nCase, trees.ntree);
    }
    return true;
}

bool predictClassificationForest(const ForestTrees &trees, const CaseData &data, int nClass,
                                 const double *cutoff, const ClassificationOutputs &out, int threads) {
    const long cases = data.nCase;
    clearArray(out.votes, nClass * cases);
    const ClassificationJob job{trees, data, nClass, out};
    if (onCallingThread(data, out.proximity, threads)) {
        predictClassificationCases(job, 0, data.nCase);
    } else if (!predictChunks(job, predictClassificationCases, threads)) {
        return false;
    }
    if (cases <= 0) return true;
    // The tie draws, in case order, from the calling thread's stream.
    const double divisor = static_cast<double>(trees.ntree);
    if (nClass > 0)
        for (long n = 0; n < cases; ++n) chooseClass(out.votes + n * nClass, nClass, divisor, cutoff, out.predClass[n]);
    if (out.proximity != nullptr) normalizeProximityByTrees(out.proximity, data.nCase, trees.ntree);
    return true;
}

}  // namespace thornbeck::model
