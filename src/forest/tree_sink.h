// Where a trainer run in compact mode puts each tree once it is done with
// it: the tree's own nodeCount entries of every per-node array, appended,
// and its in-bag flags as bits. The trainer grows each tree in one maxNodes
// slice and appends it, or (a regression block) grows it in the room past
// the arrays' ends and then counts it in, so memory follows the nodes
// actually grown.
//
// The arrays are plain heap memory of the sink's own (not the host's), so
// that they outlive a foreign call; whoever owns the sink releases it, also
// after an abandoned run. When memory runs out, a block's thread abandons
// its block; the host's thread asks the host's checked allocator, which
// reports the exhaustion the host's way (an R error, an abandoned call).
#ifndef THORNBECK_FOREST_TREE_SINK_H
#define THORNBECK_FOREST_TREE_SINK_H

#include <cstddef>
#include <cstdint>

#include "forest/options.h"

namespace thornbeck::forest {

// Heap memory for the sink: never null (see above).
void *sinkAllocate(std::size_t bytes);

template <typename T>
struct GrowArray {
    T *data = nullptr;
    long size = 0;
    long capacity = 0;

    void append(const T *values, long count);
    void appendZeros(long count);
    // Room for at least `wanted` entries, the new ones zero, keeping what
    // the array holds; false, with the array as it was, when memory runs
    // out (nothing is abandoned: the caller may hold what must end first).
    bool reserve(long wanted);
    // Room for `count` entries past size, to be filled in place and then
    // counted in by raising size. Enlarging keeps the entries below size
    // and the first `kept` past it (at most count); the others past size
    // are then not cleared. An empty array is given just the room asked
    // for (its caller's steps set how its first tree grows), others at
    // least half as much again. The pointer holds until the array next
    // grows.
    T *room(long count, long kept);
    void release();
};

struct TreeSink {
    GrowArray<int> nodeCount;
    GrowArray<int> nodeState;
    GrowArray<int> splitVar;
    GrowArray<double> splitPoint;
    GrowArray<double> splitGain;
    GrowArray<int> leftChild;
    GrowArray<int> rightChild;
    GrowArray<double> nodeValue;
    GrowArray<double> nodeSumSq;
    GrowArray<int> childPair;
    GrowArray<int> nodeClass;
    GrowArray<std::uint32_t> inBag;
    // Factors: every tree's count of level-set words (one entry per tree),
    // the trees' pools of level sets end to end, and per node the in-bag
    // cases that reached it while growing (docs/factors.md).
    GrowArray<int> levelSetWords;
    GrowArray<std::uint32_t> levelSets;
    GrowArray<int> nodeInBag;
    FactorSplitting factors;
    // Regression only, when keepLeafCases: every tree's leaf cases (the
    // layout of model/quantile_store.h), trees one after another.
    bool keepLeafCases = false;
    GrowArray<std::uint32_t> leafCases;

    // One tree's in-bag flags (nCase ints, 0 or 1) as inBagWords(nCase) words.
    void appendInBag(const int *inBag, int nCase);
    void release();
};

extern template struct GrowArray<int>;
extern template struct GrowArray<double>;
extern template struct GrowArray<std::uint32_t>;

}  // namespace thornbeck::forest

#endif
