// Prediction with a stored forest on several threads: regForest and
// classForest split by cases. Every case is predicted by the same trees in
// the same order as by the specified routines, so a case's value, votes,
// per-tree predictions and terminal nodes do not depend on how the cases
// were split; the vote rule's tie draws are taken afterwards on the calling
// thread, case by case, exactly as classForest takes them. Proximities pair
// cases across chunks, so with proximities the specified routine runs whole.
//
// Worker threads run under a context of their own (no host service); a
// worker that runs out of memory abandons its chunk and the call reports it.
#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <new>
#include <thread>
#include <vector>

#include "context/context.h"
#include "model/prediction.h"
#include "model/vote_rule.h"
#include "thornbeck.h"
#include "util/array_view.h"

namespace thornbeck::blocks {
namespace {

struct RegressionForest {
    const double *x;
    double *yPred;
    int nVar, nCase, ntree, maxNodes, maxLevels;
    const int *leftChild, *rightChild, *nodeState, *splitVar, *nodeCount, *levelCount;
    const double *splitPoint, *nodeValue;
    double *keptTreePred;
    int *terminalNode;
    long predStride;  // nCase when every tree's predictions are kept, else 0 (the last tree's stay)
    long nodeStride;  // the same for the terminal nodes
};

struct ClassificationForest {
    const double *x;
    double *votes;  // nClass x nCase
    int nVar, nCase, nClass, ntree, maxNodes, maxLevels;
    const int *childPair, *nodeState, *splitVar, *nodeClass, *nodeCount, *levelCount;
    const double *splitPoint;
    int *treeClass;
    int *terminalNode;
    long classStride;  // nCase when every tree's classes are kept, else 0 (the last tree's stay)
    long nodeStride;
};

constexpr int kChunkCases = 2048;

template <typename T>
T *scratch(long count) {
    return reinterpret_cast<T *>(context::transientAlloc(count > 0 ? count : 1, static_cast<int>(sizeof(T))));
}

void predictRegressionChunk(const RegressionForest &f, int first, int count) {
    double *treePred = scratch<double>(count);
    int *nodes = scratch<int>(count);
    double *sum = f.yPred + first;
    const double *x = f.x + static_cast<long>(first) * f.nVar;
    long slice = 0;
    for (int t = 0; t < f.ntree; ++t, slice += f.maxNodes) {
        const model::RegressionTree tree{f.leftChild + slice,  f.rightChild + slice, f.nodeState + slice,
                                         f.splitPoint + slice, f.nodeValue + slice,  f.splitVar + slice,
                                         f.nodeCount[t]};
        for (int n = 0; n < count; ++n) treePred[n] = 0.0;
        model::predictRegressionTree(x, count, f.nVar, tree, f.levelCount, f.maxLevels, treePred, nodes);
        for (int n = 0; n < count; ++n) sum[n] += treePred[n];
        if (f.predStride != 0) {
            double *column = f.keptTreePred + t * f.predStride + first;
            for (int n = 0; n < count; ++n) column[n] = treePred[n];
        }
        int *nodeColumn = f.terminalNode + t * f.nodeStride + first;
        for (int n = 0; n < count; ++n) nodeColumn[n] = nodes[n];
    }
}

void predictClassificationChunk(const ClassificationForest &f, int first, int count) {
    int *classes = scratch<int>(count);
    int *nodes = scratch<int>(count);
    const double *x = f.x + static_cast<long>(first) * f.nVar;
    long slice = 0;
    for (int t = 0; t < f.ntree; ++t, slice += f.maxNodes) {
        const model::ClassificationTree tree{f.childPair + 2 * slice, f.nodeState + slice, f.splitPoint + slice,
                                             f.splitVar + slice,      f.nodeClass + slice, f.nodeCount[t]};
        model::predictClassificationTree(x, count, f.nVar, tree, f.levelCount, f.maxLevels, classes, nodes);
        for (int n = 0; n < count; ++n) {
            const int c = classes[n];
            if (c >= 1 && c <= f.nClass) f.votes[(c - 1) + static_cast<long>(first + n) * f.nClass] += 1.0;
        }
        int *classColumn = f.treeClass + t * f.classStride + first;
        for (int n = 0; n < count; ++n) classColumn[n] = classes[n];
        int *nodeColumn = f.terminalNode + t * f.nodeStride + first;
        for (int n = 0; n < count; ++n) nodeColumn[n] = nodes[n];
    }
}

struct ChunkJob {
    context::ThreadContext ctx;
};

// Runs chunk k under the worker's context; false when it was abandoned.
template <typename Forest>
bool runChunk(ChunkJob &job, const Forest &forest, void (*predict)(const Forest &, int, int), int k) {
    std::jmp_buf exit;
    job.ctx.exit = &exit;
    job.ctx.failure = context::kNone;
    context::currentContext = &job.ctx;
    const int first = k * kChunkCases;
    const int count = std::min(kChunkCases, forest.nCase - first);
    if (setjmp(exit) == 0) predict(forest, first, count);
    context::currentContext = nullptr;
    const bool done = job.ctx.failure == context::kNone;
    job.ctx.reclaim();
    return done;
}

// Predicts every chunk on up to `threads` threads; false when memory ran out.
template <typename Forest>
bool predictChunks(const Forest &forest, void (*predict)(const Forest &, int, int), int threads) {
    const int chunks = (forest.nCase + kChunkCases - 1) / kChunkCases;
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    auto worker = [&] {
        ChunkJob *job = new (std::nothrow) ChunkJob;
        if (job == nullptr) {
            failed = true;
            return;
        }
        for (int k = next.fetch_add(1); k < chunks && !failed.load(); k = next.fetch_add(1))
            if (!runChunk(*job, forest, predict, k)) failed = true;
        delete job;
    };
    const int wanted = std::max(1, std::min(threads, chunks));
    std::vector<std::thread> pool;
    try {
        pool.reserve(static_cast<std::size_t>(wanted));
        for (int t = 0; t < wanted; ++t) pool.emplace_back(worker);
    } catch (const std::exception &) {
        // fewer threads: the chunks are the same
    }
    for (std::thread &t : pool) t.join();
    if (pool.empty()) worker();  // no thread could start: this thread does the work under a context
    return !failed.load();
}

}  // namespace
}  // namespace thornbeck::blocks

using namespace thornbeck::blocks;

extern "C" {

void thornbeck_regPredict(double *x, double *yPred, int *nVar, int *nCase, int *ntree, int *leftChild,
                          int *rightChild, int *nodeState, int *maxNodes, double *splitPoint, double *nodeValue,
                          int *splitVar, int *nodeCount, int *levelCount, int *maxLevels, int *keepTreePred,
                          double *keptTreePred, int *doProximity, double *proximity, int *keepNodes,
                          int *terminalNode, int *threads, int *status) {
    *status = 0;
    if (*doProximity != 0 || *threads <= 1 || *nCase <= kChunkCases) {
        regForest(x, yPred, nVar, nCase, ntree, leftChild, rightChild, nodeState, maxNodes, splitPoint, nodeValue,
                  splitVar, nodeCount, levelCount, maxLevels, keepTreePred, keptTreePred, doProximity, proximity,
                  keepNodes, terminalNode);
        return;
    }
    const int cases = *nCase;
    // As regForest: the sums start from the caller's yPred; without
    // keepNodes the terminal nodes are the last tree's.
    const RegressionForest f{x,          yPred,        *nVar,        cases,      *ntree,
                             *maxNodes,  *maxLevels,   leftChild,    rightChild, nodeState,
                             splitVar,   nodeCount,    levelCount,   splitPoint, nodeValue,
                             keptTreePred, terminalNode, *keepTreePred != 0 ? cases : 0L, *keepNodes != 0 ? cases : 0L};
    if (!predictChunks(f, predictRegressionChunk, *threads)) {
        *status = 2;
        return;
    }
    const double divisor = static_cast<double>(*ntree);
    for (int n = 0; n < cases; ++n) yPred[n] /= divisor;
}

void thornbeck_classPredict(int *nVar, int *nCase, int *nClass, int *maxLevels, int *maxNodes, int *ntree,
                            double *x, double *splitPoint, double *cutoff, double *votes, int *childPair,
                            int *nodeState, int *levelCount, int *nodeClass, int *treeClass, int *predClass,
                            int *splitVar, int *terminalNode, int *nodeCount, int *keepTreePred, int *doProximity,
                            double *proximity, int *keepNodes, int *threads, int *status) {
    *status = 0;
    if (*doProximity != 0 || *threads <= 1 || *nCase <= kChunkCases) {
        classForest(nVar, nCase, nClass, maxLevels, maxNodes, ntree, x, splitPoint, nullptr, cutoff, votes,
                    childPair, nodeState, levelCount, nodeClass, treeClass, predClass, splitVar, terminalNode,
                    nodeCount, keepTreePred, doProximity, proximity, keepNodes);
        return;
    }
    const int cases = *nCase;
    const int classes = *nClass;
    thornbeck::clearArray(votes, static_cast<long>(classes) * cases);
    const ClassificationForest f{x,          votes,     *nVar,     cases,      classes,   *ntree,
                                 *maxNodes,  *maxLevels, childPair, nodeState, splitVar,  nodeClass,
                                 nodeCount,  levelCount, splitPoint, treeClass, terminalNode,
                                 *keepTreePred != 0 ? cases : 0L, *keepNodes != 0 ? cases : 0L};
    if (!predictChunks(f, predictClassificationChunk, *threads)) {
        *status = 2;
        return;
    }
    // The tie draws, in case order, from the host's stream as classForest
    // takes them.
    const double divisor = static_cast<double>(*ntree);
    if (classes > 0)
        for (int n = 0; n < cases; ++n)
            thornbeck::model::chooseClass(votes + static_cast<long>(n) * classes, classes, divisor, cutoff,
                                          predClass[n]);
}

}  // extern "C"
