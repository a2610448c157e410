// Trees handed over block by block: the blocks taken one after another lay
// out exactly the trees that thornbeck_regTrees / thornbeck_classTrees copy;
// from the first block taken on, the result is hidden from every other
// routine, and the take routines write nothing past the last block.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "grown_forest.h"

namespace {

using namespace thornbeck::testing;

// Compares the raw bytes, so two doubles count as equal only with identical bit patterns: 0.0 and
// -0.0 differ, while a NaN matches the same NaN. The size test comes first because memcmp reads
// a.size() values from both vectors. T has to be a plain type without padding.
template <typename T>
bool sameBits(const std::vector<T> &a, const std::vector<T> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Room for `count` more values at the end of v.
template <typename T>
T *more(std::vector<T> &v, int count) {
    // The old size is read before the resize, as it is where the new values start. The resize may
    // move the storage, so a pointer from an earlier call on the same vector is dead after this
    // one. takeAll passes a different vector to each call in an argument list, which makes their
    // order of evaluation irrelevant.
    const std::size_t at = v.size();
    v.resize(at + static_cast<std::size_t>(count));
    return v.data() + at;
}

// Every block's trees, taken in turn; the block sizes as reported.
struct Taken {
    std::vector<int> blockTrees, blockNodes;
    std::vector<int> nodeCount, nodeState, leftChild, rightChild, splitVar, childPair, nodeClass;
    std::vector<double> splitPoint, nodeValue, nodeSumSq, splitGain;
};

// Asks for the next block's sizes, makes room for exactly that many values and takes the block,
// until a block of 0 trees is reported. The loop relies on each take moving the result on to its
// next block. With 17 trees in blocks of 5 it sees 5, 5, 5, 2 and then 0, and nodeCount ends with
// 17 entries.
Taken takeAll(int handle, bool regression) {
    Taken t;
    for (;;) {
        // Neither value is a possible answer: if the call wrote nothing, -7 would fail the range
        // check below instead of passing for the end of the blocks.
        int sizes[2] = {-7, -7};
        thornbeck_treeBlockSize(&handle, sizes);
        if (sizes[0] == 0) {
            EXPECT_EQ(sizes[1], 0);
            break;
        }
        // A block with trees must also have nodes. The limit on blocks ends the loop should a take
        // never move on; ADD_FAILURE only records the failure, so the break is needed as well.
        if (sizes[0] < 0 || sizes[1] <= 0 || t.blockTrees.size() > 100) {
            ADD_FAILURE() << "block sizes " << sizes[0] << ", " << sizes[1];
            break;
        }
        t.blockTrees.push_back(sizes[0]);
        t.blockNodes.push_back(sizes[1]);
        const int nodes = sizes[1];
        if (regression) {
            thornbeck_regTakeTrees(
                &handle, more(t.nodeCount, sizes[0]), more(t.nodeState, nodes), more(t.leftChild, nodes),
                more(t.rightChild, nodes), more(t.splitVar, nodes), more(t.splitPoint, nodes),
                more(t.nodeValue, nodes), more(t.nodeSumSq, nodes), more(t.splitGain, nodes));
        } else {
            // childPair holds two entries a node, hence twice the room of the other node arrays.
            thornbeck_classTakeTrees(&handle, more(t.nodeCount, sizes[0]), more(t.nodeState, nodes),
                                     more(t.childPair, 2 * nodes), more(t.splitVar, nodes),
                                     more(t.splitPoint, nodes), more(t.nodeClass, nodes),
                                     more(t.splitGain, nodes));
        }
    }
    return t;
}

// What a result whose trees are (partly) taken shows to the other routines.
void expectHidden(int handle) {
    // The two kinds of routine show a hidden result differently: forestInfo has to overwrite the
    // -1 entries with zeros, while regTrees below has to leave its arrays as they were.
    std::vector<int> info(10, -1);
    thornbeck_forestInfo(&handle, info.data());
    EXPECT_EQ(info, std::vector<int>(10, 0));
    std::vector<int> nodeCount(4, -3);
    std::vector<int> ints(8, -3);
    std::vector<double> doubles(8, -3.0);
    // One array can stand for several outputs here because nothing may be written to any of them.
    // The classification test comes through this call too, with a classification handle.
    thornbeck_regTrees(&handle, nodeCount.data(), ints.data(), ints.data(), ints.data(), ints.data(),
                       doubles.data(), doubles.data(), doubles.data(), doubles.data());
    EXPECT_EQ(nodeCount, std::vector<int>(4, -3));
    EXPECT_EQ(ints, std::vector<int>(8, -3));
    int sizes[2] = {-1, -1};
    int block = 0;
    thornbeck_packSize(&handle, &block, sizes);
    EXPECT_EQ(sizes[0], 0);
    EXPECT_EQ(sizes[1], 0);
}

struct TakeCase {
    int ntree;
    int blockTrees;
    int threads;
    // Trees in each block, in the order taken: full blocks first, then the remainder, so 17 trees
    // in blocks of 5 end with a block of 2.
    std::vector<int> expectedBlockTrees;
};

// Blocks of equal and of unequal size, a single block, several threads.
const TakeCase kTakeCases[] = {
    {17, 5, 3, {5, 5, 5, 2}},
    {6, 6, 1, {6}},
    {9, 1, 4, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
};

class TakeTrees : public ::testing::TestWithParam<TakeCase> {};

TEST_P(TakeTrees, RegressionBlocksTakenInTurnAreTheForestsTrees) {
    const TakeCase &k = GetParam();
    RegRFCall c;
    fillRandom(c, 80, 4, 11);
    c.ntree = k.ntree;
    c.nVarTry = 2;
    Growth growth;
    growth.ntree = k.ntree;
    growth.blockTrees = k.blockTrees;
    growth.threads = k.threads;
    growth.seed = 3;
    // g holds its own copies of the trees next to the live handle. They have to be copied before
    // takeAll, since regTrees writes nothing once a block is taken.
    GrownForest g = growRegression(c, growth, true);
    ASSERT_EQ(g.status, 0);
    const Taken t = takeAll(g.handle, true);
    expectHidden(g.handle);
    EXPECT_EQ(t.blockTrees, k.expectedBlockTrees);
    EXPECT_EQ(t.nodeCount, g.nodeCount);
    EXPECT_EQ(t.nodeState, g.nodeState);
    EXPECT_EQ(t.leftChild, g.leftChild);
    EXPECT_EQ(t.rightChild, g.rightChild);
    EXPECT_EQ(t.splitVar, g.splitVar);
    EXPECT_TRUE(sameBits(t.splitPoint, g.splitPoint));
    EXPECT_TRUE(sameBits(t.nodeValue, g.nodeValue));
    EXPECT_TRUE(sameBits(t.nodeSumSq, g.nodeSumSq));
    EXPECT_TRUE(sameBits(t.splitGain, g.splitGain));
    // Past the last block nothing more is written.
    std::vector<int> ints(4, -5);
    std::vector<double> doubles(4, -5.0);
    thornbeck_regTakeTrees(&g.handle, ints.data(), ints.data(), ints.data(), ints.data(), ints.data(),
                           doubles.data(), doubles.data(), doubles.data(), doubles.data());
    EXPECT_EQ(ints, std::vector<int>(4, -5));
    thornbeck_release(&g.handle);
    // The number in g.handle outlives the release, and asking for its block size must then write 0
    // over the -1.
    int sizes[2] = {-1, -1};
    thornbeck_treeBlockSize(&g.handle, sizes);
    EXPECT_EQ(sizes[0], 0);
}

TEST_P(TakeTrees, ClassificationBlocksTakenInTurnAreTheForestsTrees) {
    const TakeCase &k = GetParam();
    ClassRFCall c;
    fillRandomProblem(c, 23, 4, 90, 3, 12);
    c.ntree = k.ntree;
    c.nVarTry = 2;
    Growth growth;
    growth.ntree = k.ntree;
    growth.blockTrees = k.blockTrees;
    growth.threads = k.threads;
    growth.seed = 8;
    GrownForest g = growClassification(c, growth, true);
    ASSERT_EQ(g.status, 0);
    const Taken t = takeAll(g.handle, false);
    expectHidden(g.handle);
    EXPECT_EQ(t.blockTrees, k.expectedBlockTrees);
    EXPECT_EQ(t.nodeCount, g.nodeCount);
    EXPECT_EQ(t.nodeState, g.nodeState);
    EXPECT_EQ(t.childPair, g.childPair);
    EXPECT_EQ(t.splitVar, g.splitVar);
    EXPECT_EQ(t.nodeClass, g.nodeClass);
    EXPECT_TRUE(sameBits(t.splitPoint, g.splitPoint));
    EXPECT_TRUE(sameBits(t.splitGain, g.splitGain));
    thornbeck_release(&g.handle);
}

INSTANTIATE_TEST_SUITE_P(Blocks, TakeTrees, ::testing::ValuesIn(kTakeCases));

// A result with only some blocks taken is hidden as well, can no longer be
// combined, and is released whole.
TEST(TakeTrees, APartlyTakenResultIsHiddenAndCannotBeCombined) {
    RegRFCall c;
    fillRandom(c, 60, 3, 5);
    c.ntree = 6;
    c.nVarTry = 2;
    Growth growth;
    growth.ntree = 6;
    growth.blockTrees = 2;
    growth.seed = 4;
    GrownForest g = growRegression(c, growth, true);
    ASSERT_EQ(g.status, 0);
    int sizes[2] = {0, 0};
    thornbeck_treeBlockSize(&g.handle, sizes);
    // Stops here on a wrong answer, because the arrays below are sized from the same call.
    ASSERT_EQ(sizes[0], 2);
    std::vector<int> nodeCount(2), ints(static_cast<std::size_t>(sizes[1]));
    std::vector<double> doubles(static_cast<std::size_t>(sizes[1]));
    // The four int outputs share one array and so do the four double outputs, so their contents
    // overwrite each other; only nodeCount can be compared afterwards.
    thornbeck_regTakeTrees(&g.handle, nodeCount.data(), ints.data(), ints.data(), ints.data(), ints.data(),
                           doubles.data(), doubles.data(), doubles.data(), doubles.data());
    EXPECT_EQ(nodeCount[0], g.nodeCount[0]);
    EXPECT_EQ(nodeCount[1], g.nodeCount[1]);
    expectHidden(g.handle);
    // The failed combination hands out handle 0, so there is nothing more to release. It must also
    // leave the source where it was: the next block asked for below is still the second, made of
    // trees 2 and 3.
    const GrownForest combined = combineRegression(c, {g.handle}, 1);
    EXPECT_EQ(combined.status, 10);  // no block to combine
    EXPECT_EQ(combined.handle, 0);
    // The next block is the second one.
    thornbeck_treeBlockSize(&g.handle, sizes);
    EXPECT_EQ(sizes[0], 2);
    EXPECT_EQ(sizes[1], g.nodeCount[2] + g.nodeCount[3]);
    thornbeck_release(&g.handle);
    thornbeck_treeBlockSize(&g.handle, sizes);
    EXPECT_EQ(sizes[0], 0);
    EXPECT_EQ(sizes[1], 0);
}

}  // namespace
