// Growing one regression tree: capacity and node-size limits, draw counts,
// a tree worked by hand, and invariants over random samples (node sums of
// squares against split gains, gains against gainSum, node means against
// the cases that reach each node).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "regression_fixture.h"
#include "support/recorded_stream.h"
#include "thornbeck.h"

namespace {

using thornbeck::testing::DrawCounter;
using thornbeck::testing::kUnwritten;
using thornbeck::testing::kUnwrittenInt;
using thornbeck::testing::RecordedStream;

struct Grown {
    std::vector<int> leftChild, rightChild, nodeState, splitVar, varUsed;
    std::vector<double> splitPoint, nodeValue, nodeSumSq, splitGain, gainSum;
    int nodeCount = kUnwrittenInt;
};

Grown grow(std::vector<double> x, std::vector<double> y, int nVar, int maxNodes, int minNodeSize,
           int nVarTry, std::vector<int> levelCount = {}) {
    if (levelCount.empty()) levelCount.assign(nVar, 1);
    const int nSample = static_cast<int>(y.size());
    Grown g;
    // Sentinels everywhere: the grower must clear what it clears and leave
    // the rest.
    g.leftChild.assign(maxNodes, kUnwrittenInt);
    g.rightChild.assign(maxNodes, kUnwrittenInt);
    g.nodeState.assign(maxNodes, kUnwrittenInt);
    g.splitVar.assign(maxNodes, kUnwrittenInt);
    g.splitPoint.assign(maxNodes, kUnwritten);
    g.nodeValue.assign(maxNodes, kUnwritten);
    g.nodeSumSq.assign(maxNodes, kUnwritten);
    g.splitGain.assign(maxNodes, kUnwritten);
    g.gainSum.assign(nVar, 0.5);  // accumulated into, never cleared
    g.varUsed.assign(nVar, 0);
    regTree(x.data(), y.data(), nVar, nSample, g.leftChild.data(), g.rightChild.data(),
            g.splitPoint.data(), g.nodeValue.data(), g.nodeState.data(), maxNodes, &g.nodeCount,
            minNodeSize, nVarTry, g.splitVar.data(), levelCount.data(), g.gainSum.data(),
            g.varUsed.data(), g.nodeSumSq.data(), g.splitGain.data());
    return g;
}

// x = 1 2 3 4, y = 1 1 5 5: the root splits at 2.5 with gain 16; each
// daughter holds two equal responses and does not split.
TEST(RegTree, HandWorkedTree) {
    RecordedStream stream({0.5, 0.5, 0.5, 0.5});
    auto g = grow({1, 2, 3, 4}, {1, 1, 5, 5}, 1, 7, 1, 1);
    EXPECT_EQ(stream.used(), 3);  // root and both daughters searched
    EXPECT_EQ(g.nodeCount, 3);
    EXPECT_EQ(g.nodeState, (std::vector<int>{-3, -1, -1, 0, 0, 0, 0}));
    EXPECT_EQ(g.nodeValue, (std::vector<double>{3, 1, 5, 0, 0, 0, 0}));
    EXPECT_EQ(g.nodeSumSq, (std::vector<double>{16, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(g.splitGain, (std::vector<double>{16, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(g.leftChild[0], 2);
    EXPECT_EQ(g.rightChild[0], 3);
    EXPECT_EQ(g.splitVar[0], 1);
    EXPECT_EQ(g.splitPoint[0], 2.5);
    EXPECT_EQ(g.gainSum[0], 16.5);
    EXPECT_EQ(g.varUsed[0], 1);
    // Entries of nodes that did not split keep what they held.
    EXPECT_EQ(g.leftChild[1], kUnwrittenInt);
    EXPECT_EQ(g.splitVar[2], kUnwrittenInt);
    EXPECT_EQ(g.splitPoint[1], kUnwritten);
}

struct CapacityCase {
    const char *name;
    int maxNodes;
    int minNodeSize;
    long long draws;
    int nodeCount;
};

class RegTreeLimits : public ::testing::TestWithParam<CapacityCase> {};

// Eight cases, x = 1 .. 8 and y = x^2: every node with two or more cases
// splits.
TEST_P(RegTreeLimits, CapacityAndNodeSizeStopTheGrowth) {
    const auto &c = GetParam();
    std::vector<double> x{1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<double> y;
    for (double v : x) y.push_back(v * v);
    hostSetSeed(3);
    DrawCounter draws;
    auto g = grow(x, y, 1, c.maxNodes, c.minNodeSize, 1);
    EXPECT_EQ(draws.used(), c.draws);
    EXPECT_EQ(g.nodeCount, c.nodeCount);
    for (int k = 0; k < c.maxNodes; ++k) {
        if (k < g.nodeCount) EXPECT_TRUE(g.nodeState[k] == -1 || g.nodeState[k] == -3) << k;
        else EXPECT_EQ(g.nodeState[k], 0) << k;
    }
}

// maxNodes 1 or 2: the root is never examined. 3: only the root splits.
// minNodeSize >= nSample: the root still splits, its daughters are terminal.
// minNodeSize 0 with room: all 15 nodes of the full tree are searched (the
// 8 leaves find no split).
INSTANTIATE_TEST_SUITE_P(
    Limits, RegTreeLimits,
    ::testing::Values(CapacityCase{"OneSlot", 1, 0, 0, 1}, CapacityCase{"TwoSlots", 2, 0, 0, 1},
                      CapacityCase{"ThreeSlots", 3, 0, 1, 3},
                      CapacityCase{"MinNodeSizeAtLeastSample", 50, 8, 1, 3},
                      CapacityCase{"FullTree", 50, 0, 15, 15}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RegTree, DaughterOfExactlyMinNodeSizeIsTerminalAtOnce) {
    // x = 1 .. 5, y = 0 0 0 9 9: the root cuts 3 | 2. With minNodeSize 2 the
    // right daughter (2 cases) is terminal unsearched and the left (3 cases)
    // is searched: 2 draws. With minNodeSize 3 neither is searched: 1 draw.
    for (int minNodeSize : {2, 3}) {
        hostSetSeed(1);
        DrawCounter draws;
        auto g = grow({1, 2, 3, 4, 5}, {0, 0, 0, 9, 9}, 1, 20, minNodeSize, 1);
        EXPECT_EQ(draws.used(), minNodeSize == 2 ? 2 : 1) << minNodeSize;
        EXPECT_EQ(g.nodeCount, 3);
        EXPECT_EQ(g.nodeState[1], -1);
        EXPECT_EQ(g.nodeState[2], -1);
    }
}

TEST(RegTree, AllResponsesEqualGiveTheRootAlone) {
    hostSetSeed(2);
    DrawCounter draws;
    auto g = grow({1, 2, 3, 4, 5, 6}, std::vector<double>(6, 1.0), 1, 13, 1, 1);
    EXPECT_EQ(draws.used(), 1);
    EXPECT_EQ(g.nodeCount, 1);
    EXPECT_EQ(g.nodeState[0], -1);
    EXPECT_EQ(g.nodeValue[0], 1.0);
    for (double gain : g.splitGain) EXPECT_EQ(gain, 0.0);
    EXPECT_EQ(g.varUsed[0], 0);
}

// Follows every sample column down the grown tree; returns the node
// (0-based) each one reaches at every depth through `visit`.
template <typename Visit>
void walk(const Grown &g, const std::vector<double> &x, int nVar,
          const std::vector<int> &levelCount, int column, Visit visit) {
    int k = 0;
    for (;;) {
        visit(k);
        if (g.nodeState[k] == -1) return;
        const int m = g.splitVar[k] - 1;
        const double v = x[m + column * nVar];
        bool left;
        if (levelCount[m] == 1) left = v <= g.splitPoint[k];
        else left = (static_cast<long long>(g.splitPoint[k]) >> (static_cast<int>(v) - 1)) & 1;
        k = (left ? g.leftChild[k] : g.rightChild[k]) - 1;
    }
}

TEST(RegTree, RandomTreesKeepTheirInvariants) {
    const int nVar = 5;
    const std::vector<int> levelCount{1, 4, 1, 1, 7};
    for (int seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        thornbeck::testing::RegRFCall data;
        thornbeck::testing::fillRandom(data, 120, nVar, seed, levelCount);
        const int minNodeSize = seed % 4;
        const int maxNodes = 2 * 120 + 1;
        hostSetSeed(seed + 50);
        DrawCounter draws;
        auto g = grow(data.x, data.y, nVar, maxNodes, minNodeSize, 2, levelCount);

        // Cases and moments of every node, from the routed sample.
        std::vector<std::vector<double>> members(maxNodes);
        for (int c = 0; c < 120; ++c)
            walk(g, data.x, nVar, levelCount, c, [&](int k) { members[k].push_back(data.y[c]); });
        long long searched = 0;
        std::vector<double> gains(nVar, 0.5);
        for (int k = 0; k < g.nodeCount; ++k) {
            const auto &m = members[k];
            ASSERT_FALSE(m.empty()) << k;
            double mean = 0.0;
            for (double v : m) mean += v;
            mean /= static_cast<double>(m.size());
            double ss = 0.0;
            for (double v : m) ss += (v - mean) * (v - mean);
            EXPECT_NEAR(g.nodeValue[k], mean, 1e-12 * (1 + std::fabs(mean))) << k;
            EXPECT_NEAR(g.nodeSumSq[k], ss, 1e-9 * (1 + ss)) << k;
            if (k == 0 || static_cast<int>(m.size()) > minNodeSize) ++searched;
            if (g.nodeState[k] == -3) {
                const int l = g.leftChild[k] - 1;
                EXPECT_EQ(g.rightChild[k], g.leftChild[k] + 1);
                EXPECT_GT(l, k);
                EXPECT_NEAR(g.nodeSumSq[k] - g.nodeSumSq[l] - g.nodeSumSq[l + 1], g.splitGain[k],
                            1e-9 * (1 + g.nodeSumSq[k]))
                    << k;
                EXPECT_GT(g.splitGain[k], 0.0);
                gains[g.splitVar[k] - 1] += g.splitGain[k];
                EXPECT_EQ(g.varUsed[g.splitVar[k] - 1], 1);
            } else {
                ASSERT_EQ(g.nodeState[k], -1);
                EXPECT_EQ(g.splitGain[k], 0.0);
            }
        }
        // The per-variable gains, summed in node order, are what gainSum got.
        EXPECT_EQ(gains, g.gainSum);
        for (int v = 0; v < nVar; ++v) EXPECT_EQ(g.varUsed[v], gains[v] != 0.5 ? 1 : 0);
        // The capacity is ample, so every node bigger than minNodeSize was
        // searched, with nVarTry draws each.
        EXPECT_EQ(draws.used(), 2 * searched);
    }
}

}  // namespace
