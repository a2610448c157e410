// Group codes by a tree's conditioning splits: hand-built trees whose codes
// can be read off the splits.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "permutation/permutation.h"
#include "thornbeck.h"
#include "thornbeck_host.h"

namespace {

constexpr int kSplit = -3;
constexpr int kLeaf = -1;

// One tree slice: node k (0-based) in each array.
struct Tree {
    std::vector<int> nodeState;
    std::vector<double> splitPoint;
    std::vector<int> splitVar;
};

struct Grouping {
    std::vector<int> code;
    int nGroups;
};

Grouping group(const Tree &tree, std::vector<double> x, int nVar, std::vector<int> levelCount,
               int maxLevels, int permVar, int condMaxSplits, std::vector<int> mask) {
    const int nCase = static_cast<int>(x.size()) / nVar;
    Grouping g{std::vector<int>(nCase, -7), 0};
    auto t = tree;
    g.nGroups = groupRegTreeCross(x.data(), nCase, nVar, t.nodeState.data(), t.splitPoint.data(),
                                  t.splitVar.data(), static_cast<int>(t.nodeState.size()),
                                  levelCount.data(), maxLevels, permVar, g.code.data(),
                                  condMaxSplits, mask.data());
    return g;
}

// Node 1 splits variable a (row 0) at 0.5 into nodes 2 and 3; node 3 splits
// variable b (row 1) at 0.5 into nodes 4 and 5. Variable c (row 2) is the
// permuted one; its mask column marks a and b.
const Tree kTwoSplits{{kSplit, kLeaf, kSplit, kLeaf, kLeaf}, {0.5, 0, 0.5, 0, 0}, {1, 0, 2, 0, 0}};
const std::vector<int> kMaskAB{0, 0, 0, 0, 0, 0, 1, 1, 0};

TEST(GroupRegTreeCross, SingleNodeTreeGivesOneGroup) {
    const Tree single{{kLeaf}, {0}, {0}};
    auto g = group(single, {1, 2, 3, 4}, 2, {1, 1}, 1, 0, 5, {1, 1, 1, 1});
    EXPECT_EQ(g.code, (std::vector<int>{0, 0}));
    EXPECT_EQ(g.nGroups, 1);
}

TEST(GroupRegTreeCross, OneConditioningSplitAtTwoPointFive) {
    const Tree tree{{kSplit, kLeaf, kLeaf}, {2.5, 0, 0}, {2, 0, 0}};
    // nVar 2; permuted variable 0, conditioned on variable 1.
    const std::vector<int> mask{0, 1, 0, 0};
    auto g = group(tree, {0, 1.0, 0, 2.5, 0, 3.0, 0, NAN}, 2, {1, 1}, 1, 0, 4, mask);
    EXPECT_EQ(g.code, (std::vector<int>{0, 0, 1, 1}));  // equal goes left, NaN right
    EXPECT_EQ(g.nGroups, 2);
    auto low = group(tree, {0, 1.0, 0, 2.5}, 2, {1, 1}, 1, 0, 4, mask);
    EXPECT_EQ(low.code, (std::vector<int>{0, 0}));
    EXPECT_EQ(low.nGroups, 1);
}

TEST(GroupRegTreeCross, CodesCrossClassifyWhateverThePath) {
    // Cases (a, b, c): left/left, right/left, left/right, right/right.
    std::vector<double> x{0, 0, 9, 1, 0, 9, 0, 1, 9, 1, 1, 9};
    auto g = group(kTwoSplits, x, 3, {1, 1, 1}, 1, 2, 30, kMaskAB);
    EXPECT_EQ(g.code, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(g.nGroups, 4);
}

struct LimitCase {
    int condMaxSplits;
    std::vector<int> code;
    int nGroups;
};

class GroupRegTreeCrossLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(GroupRegTreeCrossLimit, OnlyTheFirstConditioningNodesCount) {
    std::vector<double> x{0, 0, 9, 1, 0, 9, 0, 1, 9, 1, 1, 9};
    auto g = group(kTwoSplits, x, 3, {1, 1, 1}, 1, 2, GetParam().condMaxSplits, kMaskAB);
    EXPECT_EQ(g.code, GetParam().code);
    EXPECT_EQ(g.nGroups, GetParam().nGroups);
}

// A negative limit is outside the callers' contract; it counts as 0.
INSTANTIATE_TEST_SUITE_P(Limits, GroupRegTreeCrossLimit,
                         ::testing::Values(LimitCase{2, {0, 1, 2, 3}, 4},
                                           LimitCase{1, {0, 1, 0, 1}, 2},
                                           LimitCase{0, {0, 0, 0, 0}, 1},
                                           LimitCase{-1, {0, 0, 0, 0}, 1}),
                         [](const auto &info) {
                             const int limit = info.param.condMaxSplits;
                             return (limit < 0 ? "Minus" : "Max") + std::to_string(limit < 0 ? -limit : limit);
                         });

TEST(GroupRegTreeCross, MaskSelectsTheConditioningVariables) {
    std::vector<double> x{0, 0, 9, 1, 0, 9, 0, 1, 9, 1, 1, 9};
    // Only b conditions c: node 3 becomes the first contributing node.
    auto g = group(kTwoSplits, x, 3, {1, 1, 1}, 1, 2, 30, {0, 0, 0, 0, 0, 0, 0, 1, 0});
    EXPECT_EQ(g.code, (std::vector<int>{0, 0, 1, 1}));
    EXPECT_EQ(g.nGroups, 2);
    // A column of zeros: one group.
    auto none = group(kTwoSplits, x, 3, {1, 1, 1}, 1, 2, 30, std::vector<int>(9, 0));
    EXPECT_EQ(none.code, (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(none.nGroups, 1);
}

TEST(GroupRegTreeCross, SplitsOnThePermutedVariableNeverCount) {
    std::vector<double> x{0, 0, 9, 1, 0, 9, 0, 1, 9, 1, 1, 9};
    // Permuting a (row 0), every mask entry set, the diagonal included:
    // node 1 (on a) is skipped, node 3 (on b) is the first bit.
    auto g = group(kTwoSplits, x, 3, {1, 1, 1}, 1, 0, 30, std::vector<int>(9, 1));
    EXPECT_EQ(g.code, (std::vector<int>{0, 0, 1, 1}));
    EXPECT_EQ(g.nGroups, 2);
}

TEST(GroupRegTreeCross, CategoricalSplitReadsTheSubsetCode) {
    // Row 1 is categorical with 32 levels; node 1 sends levels 1 and 32 left
    // (code -2147483647 as a double). Row 0 is permuted.
    const Tree tree{{kSplit, kLeaf, kLeaf}, {-2147483647.0, 0, 0}, {2, 0, 0}};
    std::vector<double> x{0, 1, 0, 2, 0, 31, 0, 32};
    auto g = group(tree, x, 2, {1, 32}, 32, 0, 3, {0, 1, 0, 0});
    EXPECT_EQ(g.code, (std::vector<int>{0, 1, 1, 0}));
    EXPECT_EQ(g.nGroups, 2);
}

TEST(GroupRegTreeCross, NoCasesReturnsOne) {
    const Tree tree{{kSplit, kLeaf, kLeaf}, {2.5, 0, 0}, {2, 0, 0}};
    std::vector<int> levelCount{1, 1};
    std::vector<int> mask{0, 1, 0, 0};
    auto t = tree;
    EXPECT_EQ(groupRegTreeCross(nullptr, 0, 2, t.nodeState.data(), t.splitPoint.data(),
                                t.splitVar.data(), 3, levelCount.data(), 1, 0, nullptr, 4,
                                mask.data()),
              1);
}

}  // namespace

// The trainers' per-tree form of the grouping (sides at the union of the
// contributing nodes, codes read off per variable) against
// groupRegTreeCross on grown trees and random masks.
namespace {

TEST(GroupCodesFromSides, MatchesGroupRegTreeCrossOnGrownTrees) {
    const int nVar = 5;
    const int nCase = 150;
    std::vector<int> levelCount{1, 6, 1, 32, 1};
    for (int seed = 1; seed <= 12; ++seed) {
        hostSetSeed(seed);
        std::vector<double> x(nVar * nCase);
        std::vector<double> y(nCase);
        for (int n = 0; n < nCase; ++n) {
            for (int m = 0; m < nVar; ++m) {
                const double u = unif_rand();
                x[m + n * nVar] = levelCount[m] > 1 ? 1 + static_cast<int>(u * levelCount[m]) : u;
            }
            y[n] = x[n * nVar] + 0.1 * x[1 + n * nVar] + unif_rand();
        }
        std::vector<int> mask(nVar * nVar);
        for (int &m : mask) m = unif_rand() < 0.6 ? 1 : 0;
        const int maxNodes = 2 * nCase + 1;
        std::vector<int> left(maxNodes), right(maxNodes), state(maxNodes), var(maxNodes), used(nVar);
        std::vector<double> point(maxNodes), value(maxNodes), ss(maxNodes), gain(maxNodes), gainSum(nVar);
        int nodeCount = 0;
        regTree(x.data(), y.data(), nVar, nCase, left.data(), right.data(), point.data(), value.data(),
                state.data(), maxNodes, &nodeCount, 3, 2, var.data(), levelCount.data(),
                gainSum.data(), used.data(), ss.data(), gain.data());
        const int condMaxSplits = 1 + seed % 30;

        // Union of the contributing nodes over all variables, in node order.
        std::vector<std::vector<int>> lists(nVar);
        std::vector<int> bitOf(nodeCount, -1);
        for (int v = 0; v < nVar; ++v) {
            lists[v].resize(nodeCount + 1);
            lists[v].resize(thornbeck::permutation::contributingNodes(
                state.data(), var.data(), nodeCount, nVar, v, condMaxSplits, mask.data(),
                lists[v].data()));
            for (int k : lists[v]) bitOf[k] = 0;
        }
        std::vector<int> unionNodes;
        for (int k = 0; k < nodeCount; ++k)
            if (bitOf[k] == 0) {
                bitOf[k] = static_cast<int>(unionNodes.size());
                unionNodes.push_back(k);
            }
        const int words = static_cast<int>(unionNodes.size() / 64 + 1);
        std::vector<unsigned long long> sides(static_cast<size_t>(nCase) * words);
        std::vector<int> cases(nCase);
        for (int n = 0; n < nCase; ++n) cases[n] = n;
        // The level table over reused memory, left dirty by an earlier tree:
        // building it must clear what it does not set.
        std::vector<int> tableMemory(static_cast<size_t>(32) * nodeCount, 1);
        thornbeck::model::LevelTable table;
        table.build(state.data(), point.data(), var.data(), nodeCount, levelCount.data(), 32, tableMemory.data());
        thornbeck::permutation::sideBits(x.data(), nVar, point.data(), var.data(), levelCount.data(), table,
                                         unionNodes.data(), static_cast<int>(unionNodes.size()), cases.data(),
                                         nCase, sides.data(), words);
        table.release();
        for (int v = 0; v < nVar; ++v) {
            std::vector<int> bitIndex;
            for (int k : lists[v]) bitIndex.push_back(bitOf[k]);
            std::vector<int> codes(nCase, -1);
            const int groups = thornbeck::permutation::groupCodesFromSides(
                sides.data(), words, cases.data(), nCase, bitIndex.data(),
                static_cast<int>(bitIndex.size()), codes.data());
            std::vector<int> expected(nCase, -1);
            const int expectedGroups = groupRegTreeCross(
                x.data(), nCase, nVar, state.data(), point.data(), var.data(), nodeCount,
                levelCount.data(), 32, v, expected.data(), condMaxSplits, mask.data());
            EXPECT_EQ(codes, expected) << "seed " << seed << " variable " << v;
            EXPECT_EQ(groups, expectedGroups) << "seed " << seed << " variable " << v;
        }
    }
}

}  // namespace
