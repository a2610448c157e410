// Proximities from grown trees (see proximity_fold.h).
//
// Routing runs a tree per task on threads, each task under a context of its
// own (its router and prediction scratch come from that context and go with
// it), so that nothing on a worker reaches a host service. The in-bag flags
// are copied into the index on the calling thread, since trees share the
// words that hold them.
#include "combine/proximity_fold.h"

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <limits>
#include <new>
#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <unistd.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "combine/combine.h"
#include "context/context.h"
#include "model/leaf_index.h"
#include "model/prediction.h"
#include "model/proximity.h"
#include "model/proximity_top.h"
#include "parallel/thread_team.h"
#include "parallel/worker_context.h"

namespace thornbeck::combine {
namespace {

using forest::BlockResult;
using forest::ForestKind;

// Tree t of a block, its nodes from `node` on, its level sets from word
// `setAt` of the block's pool on (docs/factors.md).
struct TreeRef {
    const BlockResult *block;
    int tree;
    long node;
    long setAt;

    const std::uint32_t *levelSets() const {
        return block->levelSetWords.empty() ? nullptr : block->levelSets.data() + setAt;
    }
};

std::vector<TreeRef> treesOf(const std::vector<const BlockResult *> &blocks, bool onlyWithoutCounts) {
    std::vector<TreeRef> trees;
    for (const BlockResult *b : blocks) {
        if (onlyWithoutCounts && !b->proximitySum.empty()) continue;
        long node = 0;
        long setAt = 0;
        for (int t = 0; t < b->ntree; ++t) {
            trees.push_back(TreeRef{b, t, node, setAt});
            node += b->nodeCount[static_cast<std::size_t>(t)];
            if (!b->levelSetWords.empty()) setAt += b->levelSetWords[static_cast<std::size_t>(t)];
        }
    }
    return trees;
}

struct RouteTask {
    const TreeRef *tree;
    const RoutedData *data;
    int *terminalNode;
};

void routeBody(void *task) {
    const RouteTask &r = *static_cast<RouteTask *>(task);
    const BlockResult &b = *r.tree->block;
    const long node = r.tree->node;
    const int nodes = b.nodeCount[static_cast<std::size_t>(r.tree->tree)];
    const RoutedData &d = *r.data;
    const model::RouterMemory routers = model::routerMemory(nodes);
    if (b.kind == ForestKind::regression) {
        const model::RegressionTree tree{b.leftChild.data() + node,  b.rightChild.data() + node,
                                         b.nodeState.data() + node,  b.splitPoint.data() + node,
                                         b.nodeValue.data() + node,  b.splitVar.data() + node, nodes,
                                         model::FactorRouting{r.tree->levelSets(), nullptr, false}};
        auto *prediction = reinterpret_cast<double *>(context::transientAlloc(std::max(d.nCase, 1), sizeof(double)));
        model::predictRegressionTree(d.x, d.nCase, d.nVar, tree, d.levelCount, d.maxLevels, prediction,
                                     r.terminalNode, routers);
    } else {
        const model::ClassificationTree tree{b.childPair.data() + 2 * node, b.nodeState.data() + node,
                                             b.splitPoint.data() + node,    b.splitVar.data() + node,
                                             b.nodeClass.data() + node,     nodes,
                                             model::FactorRouting{r.tree->levelSets(), nullptr, false}};
        auto *treeClass = reinterpret_cast<int *>(context::transientAlloc(std::max(d.nCase, 1), sizeof(int)));
        model::predictClassificationTree(d.x, d.nCase, d.nVar, tree, d.levelCount, d.maxLevels, treeClass,
                                         r.terminalNode, routers);
    }
}

// Indexes trees[first .. first + count) over the data; with withBag also
// their in-bag flags of the data's cases. False when memory ran out.
bool indexTrees(const std::vector<TreeRef> &trees, std::size_t first, int count, const RoutedData &data,
                bool withBag, int threads, model::LeafIndex &leaves) {
    std::vector<int> nodeCount(static_cast<std::size_t>(count));
    for (int t = 0; t < count; ++t) {
        const TreeRef &ref = trees[first + static_cast<std::size_t>(t)];
        nodeCount[static_cast<std::size_t>(t)] = ref.block->nodeCount[static_cast<std::size_t>(ref.tree)];
    }
    leaves.reset(data.nCase, count, nodeCount.data(), withBag);
    const int wanted = std::max(1, std::min(threads, count));
    std::vector<context::ThreadContext> contexts(static_cast<std::size_t>(wanted));
    std::atomic<bool> failed{false};
    parallel::parallelFor(
        count, wanted,
        [&](int t, int thread) {
            if (failed.load(std::memory_order_relaxed)) return;
            RouteTask task{&trees[first + static_cast<std::size_t>(t)], &data, leaves.nodesOf(t)};
            context::ThreadContext &ctx = contexts[static_cast<std::size_t>(thread)];
            const int failure = context::runAbandonable(ctx, routeBody, &task);
            ctx.reclaim();
            if (failure != context::kNone) {
                failed = true;
                return;
            }
            leaves.group(t);
        },
        parallel::runInWorkerContext);
    if (failed.load()) return false;
    if (withBag) {
        const int words = forest::inBagWords(trees[first].block->nCase);
        for (int t = 0; t < count; ++t) {
            const TreeRef &ref = trees[first + static_cast<std::size_t>(t)];
            const std::uint32_t *bag = ref.block->inBag.data() + static_cast<long>(ref.tree) * words;
            for (int n = 0; n < data.nCase; ++n)
                if (forest::inBagBit(bag, n)) leaves.setInBag(t, n);
        }
    }
    return true;
}

}  // namespace

void FoldedProximity::write(double *proximity) const {
    const std::uint32_t *flags = bagWords > 0 ? bag.data() : nullptr;
    if (!count16.empty() || nCase < 2)
        model::writeNormalizedCounts(count16.data(), nCase, ntree, flags, bagWords, proximity, threads);
    else
        model::writeNormalizedCounts(count32.data(), nCase, ntree, flags, bagWords, proximity, threads);
}

namespace {

// Hands back to the system the whole pages of [first, last): their
// contents are gone afterwards. Nothing where that cannot be done.
void returnPages(const void *first, const void *last) {
#if defined(__unix__) || defined(__APPLE__)
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return;
    const auto size = static_cast<std::uintptr_t>(page);
    const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(first) + size - 1) / size * size;
    const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(last) / size * size;
    if (from < to) madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
#else
    (void)first;
    (void)last;
#endif
}

// The bands of columns, from the last, with the pages of each band's
// counts returned once it is written.
template <typename Count>
void writeReleasing(std::vector<Count> &counts, int nCase, int ntree, const std::uint32_t *bag, int bagWords,
                    double *proximity, int threads) {
    // Bands of a few tiles per thread (64 columns a tile), so that every
    // thread has work in each band.
    const long band = 64L * 2 * std::max(threads, 1);
    const Count *first = counts.data();
    const Count *done = first + counts.size();
    for (long last = nCase; last > 0; last -= band) {
        const long from = std::max(0L, last - band);
        model::writeNormalizedCounts(first, nCase, ntree, bag, bagWords, proximity, threads, from, last);
        // Columns from .. nCase - 1 are written: their counts start at
        // column from's.
        const Count *start = first + from * (from - 1) / 2;
        returnPages(start, done);
        done = std::min(done, start);
    }
    std::vector<Count>().swap(counts);
}

}  // namespace

void FoldedProximity::writeAndRelease(double *proximity) {
    if (released) {
        std::fill_n(proximity, static_cast<std::size_t>(nCase) * static_cast<std::size_t>(nCase),
                    std::numeric_limits<double>::quiet_NaN());
        return;
    }
#ifdef __GLIBC__
    // What the growth freed but the allocator still holds (the threads'
    // arenas) goes back before the matrix's pages are touched.
    malloc_trim(0);
#endif
    const std::uint32_t *flags = bagWords > 0 ? bag.data() : nullptr;
    if (!count16.empty() || nCase < 2)
        writeReleasing(count16, nCase, ntree, flags, bagWords, proximity, threads);
    else
        writeReleasing(count32, nCase, ntree, flags, bagWords, proximity, threads);
    std::vector<std::uint32_t>().swap(bag);
    released = true;
}

int foldTreeProximities(const forest::Problem &problem, const std::vector<const BlockResult *> &blocks, int threads,
                        std::vector<double> &proximity, std::vector<int> &pairCount, std::vector<double> &proxTest,
                        FoldedProximity *folded) {
    const bool regression = problem.kind == ForestKind::regression;
    const forest::RegressionProblem &r = problem.regression;
    const forest::ClassificationProblem &c = problem.classification;
    const bool oobProx = regression ? r.oobProx != 0 : c.options.oobProx;
    const int nReal = regression ? r.nCase : c.nRealCase;
    const int nVar = regression ? r.nVar : c.nVar;
    const int nTest = (regression ? r.hasTest : c.hasTest) != 0 ? (regression ? r.nTest : c.nTest) : 0;
    const RoutedData train{regression ? r.x : c.x, nReal, nVar, regression ? r.levelCount : c.levelCount,
                           regression ? r.maxLevels : c.maxLevels};
    const RoutedData test{regression ? r.xTest : c.xTest, nTest, nVar, train.levelCount, train.maxLevels};

    const std::vector<TreeRef> trees = treesOf(blocks, true);
    if (trees.empty()) return kCombineOk;
    // Counts kept packed only when every tree's come from here.
    const bool packed = folded != nullptr && trees.size() == treesOf(blocks, false).size();
    const std::size_t cells = static_cast<std::size_t>(nReal) * static_cast<std::size_t>(nReal);
    const std::size_t pairs = static_cast<std::size_t>(nReal) * static_cast<std::size_t>(std::max(nReal - 1, 0)) / 2;
    const bool narrow = trees.size() <= 65535;
    if (packed) {
        folded->nCase = nReal;
        folded->ntree = static_cast<int>(trees.size());
        folded->threads = std::max(threads, 1);
        folded->held = true;
        if (narrow) folded->count16.assign(pairs, 0);
        else folded->count32.assign(pairs, 0);
        if (oobProx) {
            // Every case's in-bag flags over the whole forest, for the pair
            // counts of the out-of-bag rule.
            folded->bagWords = static_cast<int>((trees.size() + 31) / 32);
            folded->bag.assign(static_cast<std::size_t>(nReal) * folded->bagWords, 0U);
            for (std::size_t t = 0; t < trees.size(); ++t) {
                const BlockResult &b = *trees[t].block;
                const std::uint32_t *bag = b.inBag.data() + static_cast<long>(trees[t].tree) * forest::inBagWords(b.nCase);
                for (int n = 0; n < nReal; ++n)
                    if (forest::inBagBit(bag, n))
                        folded->bag[static_cast<std::size_t>(n) * folded->bagWords + (t >> 5)] |= 1U << (t & 31);
            }
        }
    } else {
        if (proximity.size() < cells) proximity.resize(cells, 0.0);
        if (oobProx && pairCount.size() < cells) pairCount.resize(cells, 0);
    }
    const std::size_t testCells = static_cast<std::size_t>(nTest) * static_cast<std::size_t>(nTest + nReal);
    if (nTest > 0 && proxTest.size() < testCells) proxTest.resize(testCells, 0.0);

    // 64 trees at a time: the index stays small beside the matrix, and the
    // in-bag flags of a case over the batch are two words.
    constexpr int kBatch = 64;
    model::LeafIndex leaves, testLeaves;
    for (std::size_t first = 0; first < trees.size(); first += kBatch) {
        const int count = static_cast<int>(std::min<std::size_t>(kBatch, trees.size() - first));
        if (!indexTrees(trees, first, count, train, oobProx, threads, leaves)) return kCombineOutOfMemory;
        if (!packed)
            model::addLeafProximity(leaves, oobProx, proximity.data(), oobProx ? pairCount.data() : nullptr, threads);
        else if (narrow)
            model::addLeafCounts(leaves, oobProx, folded->count16.data(), threads);
        else
            model::addLeafCounts(leaves, oobProx, folded->count32.data(), threads);
        if (nTest > 0) {
            if (!indexTrees(trees, first, count, test, false, threads, testLeaves)) return kCombineOutOfMemory;
            model::addTestLeafProximity(testLeaves, leaves, proxTest.data(), threads);
        }
    }
    return kCombineOk;
}

int topProximitiesOf(const std::vector<const BlockResult *> &blocks, const RoutedData &data, bool oobProx, int k,
                     int threads, int *neighbour, double *proximity, int *count) {
    try {
        const std::vector<TreeRef> trees = treesOf(blocks, false);
        if (trees.empty()) return kCombineNothing;
        model::LeafIndex leaves;
        if (!indexTrees(trees, 0, static_cast<int>(trees.size()), data, oobProx, threads, leaves))
            return kCombineOutOfMemory;
        model::topProximities(leaves, oobProx, k, threads, neighbour, proximity, count);
    } catch (const std::bad_alloc &) {
        return kCombineOutOfMemory;
    }
    return kCombineOk;
}

}  // namespace thornbeck::combine
