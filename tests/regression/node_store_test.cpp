// A block's trees grow in the room past the sink's per-node arrays: the
// room comes back as zeros however often it is enlarged, what a tree wrote
// survives every move of the arrays, and a kept tree is counted in where
// it was grown.
#include <gtest/gtest.h>

#include "context/context.h"
#include "forest/tree_sink.h"
#include "regression/regression.h"

namespace thornbeck::testing {
namespace {

// Writes node n of the store's slice as tree `tag` would: every field set.
void writeNode(const regression::NodeStore &s, int n, int tag) {
    const regression::TreeSlice &t = s.tree;
    t.leftChild[n] = tag * 1000 + n;
    t.rightChild[n] = -(tag * 1000 + n);
    t.nodeState[n] = tag;
    t.splitVar[n] = n % 7;
    t.splitPoint[n] = 0.5 * n + tag;
    t.nodeValue[n] = 1.5 * n - tag;
    t.nodeSumSq[n] = 2.5 * n;
    t.splitGain[n] = 3.5 * n + tag;
    s.nodeStart[n] = n;
    s.nodePop[n] = tag;
}

bool slotIsZero(const regression::NodeStore &s, int n) {
    const regression::TreeSlice &t = s.tree;
    return t.leftChild[n] == 0 && t.rightChild[n] == 0 && t.nodeState[n] == 0 && t.splitVar[n] == 0 &&
           t.splitPoint[n] == 0.0 && t.nodeValue[n] == 0.0 && t.nodeSumSq[n] == 0.0 && t.splitGain[n] == 0.0 &&
           s.nodeStart[n] == 0 && s.nodePop[n] == 0;
}

TEST(NodeStore, TreesGrowInTheSinksRoomAndAreKeptWhereTheyGrew) {
    context::ThreadContext ctx;
    context::ThreadContext *previous = context::currentContext;
    context::currentContext = &ctx;
    forest::TreeSink sink;
    regression::NodeStore store = regression::emptyNodeStore(sink);
    const int maxNodes = 5000;
    // Two trees of different sizes, each growing its room node by node as
    // a grower does; the second starts in what the first left over.
    const int sizes[2] = {3001, 1700};
    for (int tag = 1; tag <= 2; ++tag) {
        const int nodes = sizes[tag - 1];
        for (int n = 0; n < nodes; ++n) {
            ASSERT_TRUE(regression::reserveNodes(store, n + 1, maxNodes));
            ASSERT_LE(store.capacity, maxNodes);
            // The room a tree has not written yet is zeros, also past the
            // nodes a previous enlargement kept.
            for (int m = n; m < store.capacity; m += 97) ASSERT_TRUE(slotIsZero(store, m)) << tag << " " << m;
            writeNode(store, n, tag);
        }
        regression::keepStoredTree(store, nodes);
        // The room left over, cleared as the trainer and grower clear it
        // before the next tree.
        for (int m = 0; m < store.capacity; ++m) {
            regression::TreeSlice &t = store.tree;
            t.leftChild[m] = t.rightChild[m] = t.nodeState[m] = t.splitVar[m] = 0;
            t.splitPoint[m] = t.nodeValue[m] = t.nodeSumSq[m] = t.splitGain[m] = 0.0;
            store.nodeStart[m] = store.nodePop[m] = 0;
        }
    }
    ASSERT_EQ(sink.nodeState.size, sizes[0] + sizes[1]);
    ASSERT_EQ(sink.splitGain.size, sizes[0] + sizes[1]);
    // Both trees, end to end, as written, after every move of the arrays.
    for (int tag = 1; tag <= 2; ++tag) {
        const long base = tag == 1 ? 0 : sizes[0];
        for (int n = 0; n < sizes[tag - 1]; ++n) {
            const long at = base + n;
            ASSERT_EQ(sink.leftChild.data[at], tag * 1000 + n);
            ASSERT_EQ(sink.rightChild.data[at], -(tag * 1000 + n));
            ASSERT_EQ(sink.nodeState.data[at], tag);
            ASSERT_EQ(sink.splitVar.data[at], n % 7);
            ASSERT_EQ(sink.splitPoint.data[at], 0.5 * n + tag);
            ASSERT_EQ(sink.nodeValue.data[at], 1.5 * n - tag);
            ASSERT_EQ(sink.nodeSumSq.data[at], 2.5 * n);
            ASSERT_EQ(sink.splitGain.data[at], 3.5 * n + tag);
        }
    }
    sink.release();
    ctx.reclaim();
    context::currentContext = previous;
}

#if !defined(__SANITIZE_ADDRESS__)
// Running out of memory leaves the array as it was, for the caller to end
// the block once nothing with a destructor is alive (the sanitizer's
// allocator stops the process on such a request instead).
TEST(NodeStore, ASinkArrayThatCannotGrowStaysWhole) {
    forest::GrowArray<double> a;
    const double values[3] = {1.0, 2.0, 3.0};
    a.append(values, 3);
    const long capacity = a.capacity;
    EXPECT_FALSE(a.reserve(1L << 60));
    EXPECT_EQ(a.capacity, capacity);
    ASSERT_EQ(a.size, 3);
    EXPECT_EQ(a.data[2], 3.0);
    EXPECT_TRUE(a.reserve(capacity + 10));
    EXPECT_EQ(a.data[1], 2.0);
    EXPECT_EQ(a.data[capacity + 9], 0.0);
    a.release();
}
#endif

}  // namespace
}  // namespace thornbeck::testing
