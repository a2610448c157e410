// Quantile regression forest prediction (see quantile_prediction.h).
//
// Worker threads run under a context of their own (no host service); the
// per-thread accumulators are taken before the team starts, and a chunk
// that runs out of transient memory is abandoned and reported.
#include "model/quantile_prediction.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <limits>
#include <new>
#include <vector>

#include "context/context.h"
#include "model/prediction.h"
#include "model/quantile_store.h"
#include "parallel/thread_team.h"

namespace thornbeck::model {
namespace {

// Cases routed through the trees at a time: many, so that building each
// tree's router is shared by many cases, and few enough that their leaves
// (chunk x ntree doubles) stay in cache while the cases are merged.
constexpr int kQuantileChunk = 1024;

struct Shared {
    const ForestTrees &trees;
    const CaseData &data;
    const LeafCaseStore &store;
    const QuantileOutputs &out;
    // Per node, where its leaf's entries start, as a double: routed as the
    // trees' values are, it gives each case its leaf with no lookup of its own.
    const double *leafStart;
    const int *rankOf;       // training case -> position in response order
    const int *caseAt;       // position -> training case
    const double *ySorted;   // position -> response
    int largestTree;
};

// One thread's accumulators, zero between cases.
struct ThreadScratch {
    std::vector<double> sum;            // by rank: u, then the running sum S
    std::vector<std::uint64_t> touchedBits;
    std::vector<int> touched;           // ranks with weight, then in ascending order
    std::vector<double> leaves;         // kQuantileChunk x ntree leaf starts
    std::vector<int> nodes;             // kQuantileChunk terminal nodes
    context::ThreadContext ctx;
};

// Whether training case n is among the leaf's entries (ascending).
bool leafHolds(const std::uint32_t *first, const std::uint32_t *end, int n) {
    const std::uint32_t *at = std::lower_bound(first, end, n, [](std::uint32_t e, int value) {
        return leafCaseOf(e) < value;
    });
    return at != end && leafCaseOf(*at) == n;
}

// The ranks in `touched` into ascending order, clearing their bits: a scan
// of the bit words when they are few against the sort's cost.
void orderTouched(ThreadScratch &s, int count, int nTrain) {
    const long words = (static_cast<long>(nTrain) + 63) / 64;
    int log2 = 1;
    while ((1L << log2) < count) ++log2;
    if (words <= static_cast<long>(count) * log2) {
        int at = 0;
        for (long w = 0; w < words; ++w) {
            std::uint64_t bits = s.touchedBits[static_cast<std::size_t>(w)];
            if (bits == 0) continue;
            s.touchedBits[static_cast<std::size_t>(w)] = 0;
            while (bits != 0) {
                const int bit = __builtin_ctzll(bits);
                s.touched[static_cast<std::size_t>(at++)] = static_cast<int>(w * 64 + bit);
                bits &= bits - 1;
            }
        }
    } else {
        std::sort(s.touched.begin(), s.touched.begin() + count);
        for (int i = 0; i < count; ++i) {
            const int r = s.touched[static_cast<std::size_t>(i)];
            s.touchedBits[static_cast<std::size_t>(r >> 6)] = 0;
        }
    }
}

// The distribution of case `n` (0-based in the data) from the starts of
// its leaves, leaves[t * stride].
void predictCase(const Shared &sh, ThreadScratch &s, int n, const double *leaves, long stride) {
    const ForestTrees &f = sh.trees;
    const LeafCaseStore &store = sh.store;
    const QuantileOutputs &o = sh.out;
    const long cases = sh.data.nCase;
    const std::uint32_t *entries = store.entries;
    double *sum = s.sum.data();
    std::uint64_t *bits = s.touchedBits.data();
    int *touched = s.touched.data();
    int count = 0;
    int used = 0;
    const long nEntries = store.nEntries;
    for (int t = 0; t < f.ntree; ++t) {
        const long first = static_cast<long>(leaves[t * stride]);
        if (entries[first] == kEmptyLeaf) continue;
        long end = first + 1;
        while (end < nEntries && (entries[end] & kLeafStart) == 0) ++end;
        if (o.outOfBag && leafHolds(entries + first, entries + end, n)) continue;
        ++used;
        const double drawn = static_cast<double>(end - first);
        for (long e = first; e < end;) {
            const int i = leafCaseOf(entries[e]);
            long c = 1;
            while (e + c < end && leafCaseOf(entries[e + c]) == i) ++c;
            const int r = sh.rankOf[i];
            std::uint64_t &word = bits[r >> 6];
            const std::uint64_t bit = std::uint64_t{1} << (r & 63);
            if ((word & bit) == 0) {
                word |= bit;
                touched[count++] = r;
            }
            sum[r] += static_cast<double>(c) / drawn;
            e += c;
        }
    }
    if (o.trees != nullptr) o.trees[n] = used;
    if (o.support != nullptr) o.support[n] = count;
    if (used == 0) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (int j = 0; j < o.nProbs && o.quantiles != nullptr; ++j) o.quantiles[n + j * cases] = nan;
        for (int j = 0; j < o.nValues && o.cdf != nullptr; ++j) o.cdf[n + j * cases] = nan;
        if (o.mean != nullptr) o.mean[n] = nan;
        return;
    }
    orderTouched(s, count, store.nTrain);

    // One pass in response order: the weights and the mean from u, and u
    // turned into the running sum S in place.
    const double trees = static_cast<double>(used);
    double running = 0.0;
    double weighted = 0.0;
    int *weightCase = o.weightCase != nullptr ? o.weightCase + o.weightStart[n] : nullptr;
    double *weight = o.weightCase != nullptr ? o.weight + o.weightStart[n] : nullptr;
    for (int i = 0; i < count; ++i) {
        const int r = touched[i];
        const double u = sum[r];
        if (weightCase != nullptr) {
            weightCase[i] = sh.caseAt[r] + 1;
            weight[i] = u / trees;
        }
        weighted += u * sh.ySorted[r];
        running += u;
        sum[r] = running;
    }
    const double total = running;
    if (o.mean != nullptr) o.mean[n] = weighted / trees;
    for (int j = 0; j < o.nProbs && o.quantiles != nullptr; ++j) {
        const double target = o.probs[j] * total;
        // The first position whose running sum reaches the target; S is
        // nondecreasing, and S(last) = total reaches any p <= 1.
        int lo = 0, hi = count;
        while (lo < hi) {
            const int mid = lo + (hi - lo) / 2;
            if (sum[touched[mid]] >= target) hi = mid;
            else lo = mid + 1;
        }
        o.quantiles[n + j * cases] =
            lo < count ? sh.ySorted[touched[lo]] : std::numeric_limits<double>::quiet_NaN();
    }
    for (int j = 0; j < o.nValues && o.cdf != nullptr; ++j) {
        const double v = o.values[j];
        // The number of positions whose response is <= v.
        int lo = 0, hi = count;
        while (lo < hi) {
            const int mid = lo + (hi - lo) / 2;
            if (sh.ySorted[touched[mid]] <= v) lo = mid + 1;
            else hi = mid;
        }
        o.cdf[n + j * cases] = std::isnan(v) ? std::numeric_limits<double>::quiet_NaN()
                               : lo == 0     ? 0.0
                                             : sum[touched[lo - 1]] / total;
    }
    for (int i = 0; i < count; ++i) sum[touched[i]] = 0.0;
}

// Cases first .. first + count - 1: route them through every tree, then
// each case's distribution.
void predictChunk(const Shared &sh, ThreadScratch &s, int first, int count) {
    const ForestTrees &f = sh.trees;
    const CaseData &d = sh.data;
    const RouterMemory routers = routerMemory(sh.largestTree);
    const double *x = d.x + static_cast<long>(first) * d.nVar;
    for (int t = 0; t < f.ntree; ++t) {
        const long st = f.start(t);
        const RegressionTree tree{f.leftChild + st,    f.rightChild + st, f.nodeState + st, f.splitPoint + st,
                                  sh.leafStart + st,   f.splitVar + st,   f.nodeCount[t], f.factorsOf(t)};
        predictRegressionTree(x, count, d.nVar, tree, d.levelCount, d.maxLevels,
                              s.leaves.data() + static_cast<long>(t) * count, s.nodes.data(), routers);
    }
    for (int i = 0; i < count; ++i) predictCase(sh, s, first + i, s.leaves.data() + i, count);
}

bool runChunk(const Shared &sh, ThreadScratch &s, int k) {
    context::ThreadContext &ctx = s.ctx;
    std::jmp_buf exit;
    ctx.exit = &exit;
    ctx.failure = context::kNone;
    context::ThreadContext *const previous = context::currentContext;
    context::currentContext = &ctx;
    const int first = k * kQuantileChunk;
    const int count = std::min(kQuantileChunk, sh.data.nCase - first);
    if (setjmp(exit) == 0) predictChunk(sh, s, first, count);
    context::currentContext = previous;
    const bool done = ctx.failure == context::kNone;
    ctx.reclaim();
    return done;
}

}  // namespace

int predictQuantiles(const ForestTrees &trees, const CaseData &data, const LeafCaseStore &store,
                     const QuantileOutputs &out, int threads) {
    const int nTrain = store.nTrain;
    try {
        long nodes = 0;
        int largest = 1;
        for (int t = 0; t < trees.ntree; ++t) {
            nodes += trees.nodeCount[t];
            largest = std::max(largest, trees.nodeCount[t]);
        }
        std::vector<long> leafFirst(static_cast<std::size_t>(nodes) + 1);
        if (nTrain < 1 || !locateLeafCases(trees.ntree, trees.nodeCount, trees.starts, trees.nodeState,
                                           store.entries, store.nEntries, nTrain, leafFirst.data()))
            return kQuantileUnsound;
        if (data.nCase <= 0) return kQuantileOk;

        // The training cases in response order, ties by case number (a NaN
        // response, which no host lets through, last).
        std::vector<int> caseAt(static_cast<std::size_t>(nTrain));
        for (int i = 0; i < nTrain; ++i) caseAt[static_cast<std::size_t>(i)] = i;
        const double *y = store.yTrain;
        std::sort(caseAt.begin(), caseAt.end(), [y](int a, int b) {
            const bool nanA = std::isnan(y[a]), nanB = std::isnan(y[b]);
            if (nanA != nanB) return nanB;
            if (!nanA && y[a] != y[b]) return y[a] < y[b];
            return a < b;
        });
        std::vector<int> rankOf(static_cast<std::size_t>(nTrain));
        std::vector<double> ySorted(static_cast<std::size_t>(nTrain));
        for (int r = 0; r < nTrain; ++r) {
            rankOf[static_cast<std::size_t>(caseAt[static_cast<std::size_t>(r)])] = r;
            ySorted[static_cast<std::size_t>(r)] = y[caseAt[static_cast<std::size_t>(r)]];
        }

        const int chunks = (data.nCase + kQuantileChunk - 1) / kQuantileChunk;
        const int wanted = std::max(1, std::min(threads, chunks));
        std::vector<ThreadScratch> scratch(static_cast<std::size_t>(wanted));
        for (ThreadScratch &s : scratch) {
            s.sum.assign(static_cast<std::size_t>(nTrain), 0.0);
            s.touchedBits.assign((static_cast<std::size_t>(nTrain) + 63) / 64, 0);
            s.touched.assign(static_cast<std::size_t>(nTrain), 0);
            s.leaves.assign(static_cast<std::size_t>(kQuantileChunk) * static_cast<std::size_t>(trees.ntree), 0.0);
            s.nodes.assign(kQuantileChunk, 0);
        }
        // Every leaf's start (exact in a double); a split node's is never read.
        std::vector<double> leafStart(static_cast<std::size_t>(nodes));
        for (long g = 0; g < nodes; ++g) leafStart[static_cast<std::size_t>(g)] = static_cast<double>(leafFirst[static_cast<std::size_t>(g)]);
        std::vector<long>().swap(leafFirst);
        const Shared shared{trees,         data,           store,          out, leafStart.data(),
                            rankOf.data(), caseAt.data(), ySorted.data(), largest};
        std::atomic<bool> failed{false};
        parallel::Team team(wanted - 1);
        auto task = [&](int k, int thread) {
            if (failed.load(std::memory_order_relaxed)) return;
            if (!runChunk(shared, scratch[static_cast<std::size_t>(thread)], k)) failed = true;
        };
        team.forEach(chunks, task);
        return failed.load() ? kQuantileOutOfMemory : kQuantileOk;
    } catch (const std::bad_alloc &) {
        return kQuantileOutOfMemory;
    }
}

}  // namespace thornbeck::model
