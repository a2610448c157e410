// Proximity counts from leaf membership: the dense matrix with pair counts,
// and the packed upper triangle written out later in 16 or 32 bits, give
// the same normalised matrix bit for bit; both equal the tree-by-tree
// accumulation of addTreeProximity.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "model/leaf_index.h"
#include "model/proximity.h"

namespace {

using thornbeck::model::LeafIndex;

// Both vectors run tree by tree: case n of tree t sits at t * nCase + n. One tree's values are
// therefore contiguous and can be copied or passed on as a single block.
struct Forest {
    int nCase, nTree, nodes;
    std::vector<int> node;  // nTree x nCase
    std::vector<int> inBag;  // nTree x nCase
};

// Reduces raw generator output by remainder instead of through a distribution, so a seed gives the
// same forest with every standard library. The two draws per case must keep their order, or every
// later value changes.
Forest randomForest(int nCase, int nTree, int nodes, unsigned seed) {
    std::mt19937 gen(seed);
    Forest f{nCase, nTree, nodes, {}, {}};
    for (int t = 0; t < nTree; ++t)
        for (int n = 0; n < nCase; ++n) {
            // Node numbers start at 1: with 4 nodes, a draw of 10 leaves remainder 2 and becomes
            // node 3. nodes must be positive, as it is the divisor.
            f.node.push_back(1 + static_cast<int>(gen() % static_cast<unsigned>(nodes)));
            f.inBag.push_back(static_cast<int>(gen() % 3));
        }
    return f;
}

// Each tree's node numbers are copied in before group(t), which sorts the cases into leaves from
// them.
LeafIndex indexOf(const Forest &f) {
    LeafIndex leaves;
    std::vector<int> nodeCount(static_cast<size_t>(f.nTree), f.nodes);
    leaves.reset(f.nCase, f.nTree, nodeCount.data(), true);
    for (int t = 0; t < f.nTree; ++t) {
        std::memcpy(leaves.nodesOf(t), f.node.data() + static_cast<size_t>(t) * f.nCase, sizeof(int) * f.nCase);
        leaves.group(t);
        // Only the sign of the count survives: a case drawn once and one drawn twice get the same
        // flag.
        for (int n = 0; n < f.nCase; ++n)
            if (f.inBag[static_cast<size_t>(t) * f.nCase + n] > 0) leaves.setInBag(t, n);
    }
    return leaves;
}

// Count sets the width of a packed cell. A cell holds at most nTree, so the 70 trees of the
// largest forest here fit easily into 16 bits.
template <typename Count>
std::vector<double> packedMatrix(const Forest &f, const LeafIndex &leaves, bool oob, int threads) {
    const size_t n = static_cast<size_t>(f.nCase);
    // One cell per unordered pair, without the diagonal: 37 cases give 37 * 36 / 2 = 666 cells.
    std::vector<Count> packed(n * (n - 1) / 2, 0);
    thornbeck::model::addLeafCounts(leaves, oob, packed.data(), threads);
    // The forest's in-bag flags over its trees, a case's words together.
    const int words = (f.nTree + 31) / 32;
    // Case c owns the words from c * words on. With 33 trees that is (33 + 31) / 32 = 2 words, and
    // tree 32 lands in the second word at bit 0.
    std::vector<std::uint32_t> bag(n * static_cast<size_t>(words), 0U);
    for (int t = 0; t < f.nTree; ++t)
        for (size_t c = 0; c < n; ++c)
            if (f.inBag[static_cast<size_t>(t) * n + c] > 0) bag[c * words + static_cast<size_t>(t >> 5)] |= 1U << (t & 31);
    // No proximity is negative, so a cell left unwritten keeps -1.0 and fails the comparison.
    std::vector<double> out(n * n, -1.0);
    thornbeck::model::writeNormalizedCounts(packed.data(), f.nCase, f.nTree, oob ? bag.data() : nullptr, words,
                                            out.data(), threads);
    return out;
}

// Compares bytes, so 0.0 and -0.0 differ while equal NaN patterns match. The size test comes first
// and keeps memcmp within both arrays.
bool sameBits(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

TEST(LeafProximity, DensePackedAndTreeByTreeCountsNormaliseAlike) {
    struct Case {
        int nCase, nTree, nodes;
        bool oob;
        int threads;
    };
    // The first row is the smallest forest with a pair. Forests of 33 and 70 trees need two and
    // three bag words, which exercises the word boundaries.
    const Case cases[] = {{2, 1, 1, false, 1},   {37, 5, 4, false, 3},  {37, 5, 4, true, 3},
                          {150, 70, 9, true, 15}, {150, 70, 30, false, 4}, {65, 33, 2, true, 2}};
    for (const Case &c : cases) {
        // The seed ignores nodes and oob. Both 37-case rows get 37 * 7 + 5 = 264 and so the same
        // forest, counted under each rule.
        const Forest f = randomForest(c.nCase, c.nTree, c.nodes, static_cast<unsigned>(c.nCase * 7 + c.nTree));
        const size_t n = static_cast<size_t>(c.nCase);
        // Tree by tree, as the trainers add them.
        std::vector<double> byTree(n * n, 0.0);
        std::vector<int> pairsByTree(n * n, 0);
        for (int t = 0; t < c.nTree; ++t)
            thornbeck::model::addTreeProximity(byTree.data(), c.oob, f.node.data() + static_cast<size_t>(t) * n,
                                               f.inBag.data() + static_cast<size_t>(t) * n, pairsByTree.data(),
                                               c.nCase);
        thornbeck::model::normalizeProximity(byTree.data(), c.nCase, c.nTree, c.oob ? pairsByTree.data() : nullptr);

        const LeafIndex leaves = indexOf(f);
        std::vector<double> dense(n * n, 0.0);
        std::vector<int> pairs(n * n, 0);
        thornbeck::model::addLeafProximity(leaves, c.oob, dense.data(), pairs.data(), c.threads);
        EXPECT_EQ(pairs, pairsByTree) << c.nCase << " cases";
        thornbeck::model::normalizeProximity(dense.data(), c.nCase, c.nTree, c.oob ? pairs.data() : nullptr);
        // Before normalising, the cells are sums of ones, exact in a double, so neither thread
        // count nor order of adding can excuse a differing bit.
        EXPECT_TRUE(sameBits(dense, byTree)) << c.nCase << " cases, " << c.nTree << " trees";
        EXPECT_TRUE(sameBits(packedMatrix<std::uint16_t>(f, leaves, c.oob, c.threads), byTree)) << c.nCase;
        EXPECT_TRUE(sameBits(packedMatrix<std::uint32_t>(f, leaves, c.oob, c.threads), byTree)) << c.nCase;
    }
}

TEST(LeafProximity, NodeNumbersOutsideTheTreeShareAGroupAndReachNothingElse) {
    // A damaged tree: numbers 0, -3 and 99 lie outside 1 .. 3.
    LeafIndex leaves;
    const int nodeCount[1] = {3};
    leaves.reset(6, 1, nodeCount, false);
    const int nodes[6] = {2, 0, 99, 2, -3, 1};
    std::memcpy(leaves.nodesOf(0), nodes, sizeof nodes);
    leaves.group(0);
    // Copies the half-open range first .. last of the leaf holding case n, so the checks below
    // also fix the order of cases within a group.
    const auto run = [&](int n) { return std::vector<int>(leaves.leafOf(0, n).first, leaves.leafOf(0, n).last); };
    EXPECT_EQ(run(0), (std::vector<int>{0, 3}));
    EXPECT_EQ(run(1), (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(run(5), (std::vector<int>{5}));
}

}  // namespace
