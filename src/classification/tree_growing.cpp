// Growing of one classification tree over the presorted in-bag cases
// (buildtree_) and the translation of its recorded split cases into split
// points (Xtranslate). Open nodes are processed in increasing node number:
// the node arrays themselves are the queue.
#include <cstring>
#include <type_traits>

#include "classification/classification.h"
#include "context/context.h"
#include "forest/tree_sink.h"
#include "thornbeck.h"
#include "util/array_view.h"

namespace thornbeck::classification {
namespace {

constexpr int kOpen = 2;
constexpr int kSplit = 1;
constexpr int kTerminal = -1;

// Weighted class counts of positions first .. last (1-based) of caseList.
void addClassWeights(const TreeInputs &in, int first, int last, double *totals) {
    for (int p = first; p <= last; ++p) {
        const int c = in.caseList[p - 1];
        totals[in.classLabel[c - 1] - 1] += in.caseWeight[c - 1];
    }
}

bool isPure(const double *totals, int nClass) {
    double total = 0.0;
    for (int j = 0; j < nClass; ++j) total += totals[j];
    for (int j = 0; j < nClass; ++j)
        if (totals[j] == total) return true;
    return false;
}

}  // namespace

namespace {

// The store's arrays that the sink keeps, each with its sink array and its
// entries per node.
template <typename F>
void forSinkArrays(NodeStore &store, F &&f) {
    forest::TreeSink &k = *store.sink;
    TreeArrays &t = store.arrays;
    f(k.nodeState, t.nodeState, 1);
    f(k.childPair, t.childPair, 2);
    f(k.splitVar, t.splitVar, 1);
    f(k.nodeClass, t.nodeClass, 1);
    f(k.splitGain, t.splitGain, 1);
    f(k.splitPoint, store.splitPoint, 1);
}

// The sink's room for `capacity` nodes past its trees, keeping the first
// `used` nodes there; the store's arrays point at it.
void placeInSink(NodeStore &store, long capacity, long used) {
    forSinkArrays(store, [&](auto &kept, auto *&at, long perNode) {
        at = kept.room(perNode * capacity, perNode * used);
    });
}

}  // namespace

bool reserveNodes(NodeStore &store, int needed, int nClass) {
    if (needed <= store.capacity) return true;
    const int maxNodes = store.arrays.maxNodes;
    long wanted = static_cast<long>(store.capacity) + store.capacity / 2;
    if (wanted < 64) wanted = 64;
    if (wanted < needed) wanted = needed;
    if (wanted > maxNodes) wanted = maxNodes;
    const auto capacity = static_cast<std::size_t>(wanted);
    const auto used = static_cast<std::size_t>(store.capacity);
    context::MemoryList &memory = context::currentContext->transient;
    TreeArrays &t = store.arrays;
    // Class weights per node it has none (see growTree), only those of
    // three nodes.
    if (store.classScratch == nullptr) {
        store.classScratch =
            static_cast<double *>(memory.take(3 * sizeof(double) * static_cast<std::size_t>(nClass)));
        if (store.classScratch == nullptr) return false;
    }
    // Every array of the store's own with its entries per node: the growing
    // scratch, and without a sink the arrays it would keep.
    struct Array {
        void **where;
        std::size_t bytesPerNode;
    };
    const bool own = store.sink == nullptr;
    const Array arrays[] = {{reinterpret_cast<void **>(&t.splitCase), sizeof(int)},
                            {reinterpret_cast<void **>(&t.splitCaseNext), sizeof(int)},
                            {reinterpret_cast<void **>(&t.nodePop), sizeof(int)},
                            {reinterpret_cast<void **>(&t.nodeStart), sizeof(int)},
                            {reinterpret_cast<void **>(&t.childPair), 2 * sizeof(int)},
                            {reinterpret_cast<void **>(&t.splitVar), sizeof(int)},
                            {reinterpret_cast<void **>(&t.nodeState), sizeof(int)},
                            {reinterpret_cast<void **>(&t.nodeClass), sizeof(int)},
                            {reinterpret_cast<void **>(&t.splitGain), sizeof(double)},
                            {reinterpret_cast<void **>(&store.splitPoint), sizeof(double)}};
    const int kArrays = own ? static_cast<int>(sizeof(arrays) / sizeof(arrays[0])) : 4;
    // Every new array first, so that running out leaves the store whole.
    void *taken[sizeof(arrays) / sizeof(arrays[0])];
    for (int i = 0; i < kArrays; ++i) {
        taken[i] = memory.take(arrays[i].bytesPerNode * capacity);
        if (taken[i] == nullptr) {
            for (int j = 0; j < i; ++j) memory.release(taken[j]);
            return false;
        }
    }
    // The sink's room, with zeros past the nodes in use as the store's own
    // arrays come; running out of it ends the block.
    if (!own) {
        placeInSink(store, wanted, store.capacity);
        forSinkArrays(store, [&](auto &, auto *at, long perNode) {
            std::memset(at + perNode * store.capacity, 0,
                        sizeof(*at) * static_cast<std::size_t>(perNode * (wanted - store.capacity)));
        });
    }
    for (int i = 0; i < kArrays; ++i) {
        void *&from = *arrays[i].where;
        if (from != nullptr) {
            std::memcpy(taken[i], from, arrays[i].bytesPerNode * used);
            memory.release(from);
        }
        from = taken[i];
    }
    store.capacity = static_cast<int>(capacity);
    return true;
}

bool startStoreTree(NodeStore &store, int nClass) {
    if (store.capacity == 0) return reserveNodes(store, 1, nClass);
    if (store.sink != nullptr) placeInSink(store, store.capacity, 0);
    return true;
}

void keepStoreTree(NodeStore &store, int nodes) {
    if (store.sink == nullptr) return;
    forSinkArrays(store, [&](auto &kept, auto *, long perNode) { kept.size += perNode * nodes; });
}

template <class Layout>
int growTree(const TreeInputs &in, const Layout &layout, const SearchScratch &scratch,
             const TreeArrays &slice, double *classTotals, int *scratchCases, SideFlag<Layout> *goesLeft,
             int minNodeSize, int nInBag, double *gainSum, int *varUsed, NodeStore *store) {
    const int nClass = in.nClass;
    const int maxNodes = slice.maxNodes;
    // The node arrays: the slice, or a store that grows.
    if (store != nullptr) {
        store->exhausted = !reserveNodes(*store, 1, nClass);
        if (store->exhausted) return 0;
    }
    TreeArrays tree = store != nullptr ? store->arrays : slice;
    int capacity = store != nullptr ? store->capacity : maxNodes;
    clearArray(tree.nodeState, capacity);
    clearArray(tree.nodeStart, capacity);
    clearArray(tree.nodePop, capacity);
    // A store keeps no class weights per node: a node's are made again from
    // its positions of the case list when it is read. Those positions hold
    // the same cases in the same order from its parent's split on, so the
    // sums are the same numbers. The root's, summed as the sample was
    // drawn, are kept aside.
    double *rootTotals = store != nullptr ? store->classScratch : nullptr;
    double *daughterTotals = store != nullptr ? store->classScratch + nClass : nullptr;
    if (store != nullptr) {
        for (int j = 0; j < nClass; ++j) rootTotals[j] = classTotals[j];
    } else {
        clearArray(tree.nodeClassTotals, static_cast<long>(nClass) * capacity);
        for (int j = 0; j < nClass; ++j) tree.nodeClassTotals[j] = classTotals[j];
    }
    // Node k's class weights: into `into` (nClass) when they are made again.
    const auto nodeTotals = [&](int k, double *into) -> const double * {
        if (store == nullptr) return tree.nodeClassTotals + static_cast<long>(k - 1) * nClass;
        if (k == 1) return rootTotals;
        clearArray(into, nClass);
        addClassWeights(in, tree.nodeStart[k - 1], tree.nodeStart[k - 1] + tree.nodePop[k - 1] - 1, into);
        return into;
    };
    tree.nodeState[0] = kOpen;
    tree.nodeStart[0] = 1;
    tree.nodePop[0] = nInBag;
    // A tree grown again drops the level sets of its earlier growth.
    if (in.factors != nullptr && in.factors->pool != nullptr) in.factors->pool->size = in.factors->treeStart;
    if (in.factors != nullptr) shiftTreeLevels(in, layout, nInBag);

    SplitResult result;  // bestVar starts at 0 and is carried through the tree
    const long step = layout.step();
    int n = 1;
    for (int k = 1; k <= n && k <= maxNodes; ++k) {
        // A split needs two free slots. With an odd maxNodes this stops
        // exactly when n reaches maxNodes; an even maxNodes or maxNodes = 1
        // can then never write past the arrays.
        if (n + 2 > maxNodes) break;
        if (tree.nodeState[k - 1] != kOpen) continue;
        const int first = tree.nodeStart[k - 1];
        const int last = first + tree.nodePop[k - 1] - 1;
        const double *totals = nodeTotals(k, daughterTotals);
        for (int j = 0; j < nClass; ++j) classTotals[j] = totals[j];

        findBestSplit(in, layout, scratch, first, last, classTotals, result);
        if (result.splitStatus == -1) {
            tree.nodeState[k - 1] = kTerminal;
            continue;
        }
        // Room for the daughters, n + 1 and n + 2; slots from capacity on
        // are unused (0).
        if (n + 2 > capacity) {
            if (!reserveNodes(*store, n + 2, nClass)) {
                store->exhausted = true;
                return 0;
            }
            tree = store->arrays;
            capacity = store->capacity;
        }
        const int v = result.bestVar;
        if (in.factors != nullptr && in.factors->orders(in.levelCount[v - 1]))
            result.bestCut = keepOrderedSet(in, layout, v, first, last);
        tree.splitVar[k - 1] = v;
        varUsed[v - 1] = 1;
        const double gain = result.bestDecrease < 0.0 ? 0.0 : result.bestDecrease;
        gainSum[v - 1] += gain;
        if (in.levelCount[v - 1] == 1) {
            const int *order = numericOrderRow(in, layout, v - 1);
            tree.splitCase[k - 1] = order[(result.bestCut - 1) * step];
            tree.splitCaseNext[k - 1] = order[result.bestCut * step];
        } else {
            tree.splitCase[k - 1] = result.bestCut;
            tree.splitCaseNext[k - 1] = 0;
        }
        tree.splitGain[k - 1] = gain;

        const int leftEnd =
            splitNodeCases(in, layout, scratchCases, goesLeft, first, last, v, result.bestCut);
        const int leftNode = n + 1;
        const int rightNode = n + 2;
        tree.nodePop[leftNode - 1] = leftEnd - first + 1;
        tree.nodePop[rightNode - 1] = last - leftEnd;
        tree.nodeStart[leftNode - 1] = first;
        tree.nodeStart[rightNode - 1] = leftEnd + 1;
        double *leftTotals = daughterTotals;
        double *rightTotals = daughterTotals + nClass;
        if (store == nullptr) {
            leftTotals = tree.nodeClassTotals + static_cast<long>(leftNode - 1) * nClass;
            rightTotals = tree.nodeClassTotals + static_cast<long>(rightNode - 1) * nClass;
        } else {
            clearArray(daughterTotals, 2L * nClass);
        }
        addClassWeights(in, first, leftEnd, leftTotals);
        addClassWeights(in, leftEnd + 1, last, rightTotals);
        tree.nodeState[leftNode - 1] = kOpen;
        tree.nodeState[rightNode - 1] = kOpen;
        if (tree.nodePop[leftNode - 1] <= minNodeSize || isPure(leftTotals, nClass))
            tree.nodeState[leftNode - 1] = kTerminal;
        if (tree.nodePop[rightNode - 1] <= minNodeSize || isPure(rightTotals, nClass))
            tree.nodeState[rightNode - 1] = kTerminal;
        // The numeric rows matter only for daughters that may still be split.
        // The trainer's own layout moves just those parts; the exported
        // layout moves everything, so that buildtree_ leaves the working
        // matrix partitioned as a caller of movedata_ would expect.
        if constexpr (std::is_same_v<Layout, ContiguousRows>) {
            const bool growing = n + 4 <= maxNodes;
            partitionRows(in, layout, scratchCases, goesLeft, first, last, v,
                          growing && tree.nodeState[leftNode - 1] == kOpen,
                          growing && tree.nodeState[rightNode - 1] == kOpen);
        } else {
            partitionRows(in, layout, scratchCases, goesLeft, first, last, v, true, true);
        }

        tree.nodeState[k - 1] = kSplit;
        tree.childPair[2 * (k - 1)] = leftNode;
        tree.childPair[2 * (k - 1) + 1] = rightNode;
        n += 2;
        if (n >= maxNodes) break;
    }

    int unused = 0;
    for (int k = capacity; k >= 1; --k) {
        if (tree.nodeState[k - 1] == 0) ++unused;
        if (tree.nodeState[k - 1] == kOpen) tree.nodeState[k - 1] = kTerminal;
    }
    const int nodeCount = capacity - unused;

    // Heaviest class of every terminal node, ties broken by draws; classes
    // of weight 0 tie while the best is still 0. The tie count is never
    // reset within a node.
    for (int k = 1; k <= nodeCount; ++k) {
        if (tree.nodeState[k - 1] != kTerminal) continue;
        const double *totals = nodeTotals(k, daughterTotals);
        double best = 0.0;
        int ties = 1;
        for (int j = 1; j <= nClass; ++j) {
            const double w = totals[j - 1];
            if (w > best) {
                best = w;
                tree.nodeClass[k - 1] = j;
            }
            if (w == best) {
                ++ties;
                if (context::unifRand() < tieQuotient(ties)) {
                    best = w;
                    tree.nodeClass[k - 1] = j;
                }
            }
        }
    }
    return nodeCount;
}

template int growTree<InterleavedRows>(const TreeInputs &, const InterleavedRows &, const SearchScratch &,
                                       const TreeArrays &, double *, int *, int *, int, int, double *, int *,
                                       NodeStore *);
template int growTree<ContiguousRows>(const TreeInputs &, const ContiguousRows &, const SearchScratch &,
                                      const TreeArrays &, double *, int *, std::uint8_t *, int, int, double *,
                                      int *, NodeStore *);

void setSplitPoints(const double *x, int nVar, const int *splitVar, const int *splitCase,
                    const int *splitCaseNext, double *splitPoint, const int *nodeState, const int *levelCount,
                    int nodeCount) {
    for (int k = 0; k < nodeCount; ++k) {
        if (nodeState[k] != kSplit) continue;
        const int m = splitVar[k] - 1;
        if (levelCount[m] == 1) {
            const double below = x[m + static_cast<long>(splitCase[k] - 1) * nVar];
            const double above = x[m + static_cast<long>(splitCaseNext[k] - 1) * nVar];
            splitPoint[k] = (above + below) * 0.5;
        } else {
            splitPoint[k] = static_cast<double>(splitCase[k]);
        }
    }
}

}  // namespace thornbeck::classification
