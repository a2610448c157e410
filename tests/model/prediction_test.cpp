// Routing through the forest arrays and prediction with stored forests.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/recorded_stream.h"
#include "thornbeck.h"

namespace {

using thornbeck::testing::inCall;
using thornbeck::testing::RecordedStream;

// One regression tree of three nodes splitting variable `var` at `point`.
struct StumpForest {
    // Nodes and variables are numbered from 1: the root is node 1 and its children are 2 and 3.
    // Leaves have state -1 and children 0. The leaf values 10 and 20 differ, so a prediction
    // reveals the leaf reached.
    std::vector<int> left{2, 0, 0}, right{3, 0, 0}, state{-3, -1, -1}, var{1, 0, 0};
    std::vector<double> point{0, 0, 0}, value{0.0, 10.0, 20.0};
    std::vector<int> nodeCount{3};
};

// Returns the node each case ends in. x holds the cases one after the other, nVar values each, so
// its length must be a multiple of nVar.
std::vector<int> route(StumpForest &f, std::vector<double> x, int nVar, std::vector<int> levelCount,
                       int maxLevels) {
    const int nCase = static_cast<int>(x.size()) / nVar;
    std::vector<double> y(nCase);
    std::vector<int> nodes(nCase);
    inCall([&] {
        predictRegTree(x.data(), nCase, nVar, f.left.data(), f.right.data(), f.state.data(), y.data(),
                       f.point.data(), f.value.data(), f.var.data(), 3, levelCount.data(), maxLevels,
                       nodes.data());
    });
    // Ties each prediction to its node. A node other than 2 or 3 could still pass here with 20,
    // but the callers compare the nodes themselves.
    for (int n = 0; n < nCase; ++n) EXPECT_EQ(y[n], nodes[n] == 2 ? 10.0 : 20.0);
    return nodes;
}

TEST(Routing, NumericThresholdIsInclusiveAndNanGoesRight) {
    StumpForest f;
    f.point[0] = 2.5;
    // 2.5 equals the threshold and goes left. Every comparison with NaN is false, so NaN fails the
    // test for left and ends in node 3.
    EXPECT_EQ(route(f, {2.4, 2.5, 2.6, NAN, -INFINITY, INFINITY}, 1, {1}, 1),
              (std::vector<int>{2, 2, 3, 3, 2, 3}));
}

struct CodeCase {
    const char *name;
    // The set of left-going levels as a 32-bit pattern stored in a double: level l is bit l - 1.
    // For example, 6 is binary 110 and sends levels 2 and 3 left.
    double splitPoint;
    std::vector<int> leftLevels;  // levels 1..32 expected to go left
};

class CategoricalRouting : public ::testing::TestWithParam<CodeCase> {};

TEST_P(CategoricalRouting, LevelsInTheCodeGoLeft) {
    StumpForest f;
    f.point[0] = GetParam().splitPoint;
    std::vector<double> x(32);
    // One case per level, so a single call checks all 32 bits of the code.
    for (int l = 1; l <= 32; ++l) x[l - 1] = l;
    const std::vector<int> nodes = route(f, x, 1, {32}, 32);
    for (int l = 1; l <= 32; ++l) {
        bool left = false;
        for (int want : GetParam().leftLevels) left = left || want == l;
        EXPECT_EQ(nodes[l - 1], left ? 2 : 3) << "level " << l;
    }
}

// Level 32 is the sign bit, which is why its codes are negative: -2147483648 has that bit alone,
// and -2147483647 adds bit 0 for level 1. The name of each entry becomes part of the test name, so
// it must be unique.
INSTANTIATE_TEST_SUITE_P(Codes, CategoricalRouting,
                         ::testing::Values(CodeCase{"levels_1_and_32", -2147483647.0, {1, 32}},
                                           CodeCase{"empty_set", 0.0, {}},
                                           CodeCase{"levels_2_3", 6.0, {2, 3}},
                                           CodeCase{"only_32", -2147483648.0, {32}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Routing, CategoricalValuesAreTruncatedTowardZero) {
    StumpForest f;
    f.point[0] = 2.0;  // level 2 left
    // Truncation turns 2.9 into level 2 and 1.9 into level 1. Rounding would give 3 and 2 and swap
    // the first two results.
    EXPECT_EQ(route(f, {2.9, 1.9, 3.0}, 1, {3}, 3), (std::vector<int>{2, 3, 3}));
}

TEST(Routing, SecondVariableAndCaseStride) {
    StumpForest f;
    f.var[0] = 2;
    // The second values are -1, 1 and 0, giving nodes 2, 3 and 2. Reading x variable by variable
    // would take 1, -100 and 0 instead and give 3, 2 and 2, so a wrong stride shows.
    f.point[0] = 0.0;
    // Two variables per case: the first is large, the second decides.
    EXPECT_EQ(route(f, {100, -1, 100, 1, -100, 0}, 2, {1, 1}, 1), (std::vector<int>{2, 3, 2}));
}

// Regression forest of three trees: a stump on x1 at 0, a single node, and a
// stump on x1 at 10.
struct ThreeTrees {
    // Every tree occupies maxNodes slots whatever its size, so tree t starts at 3 * t. The second
    // tree uses one slot and leaves two as padding.
    static constexpr int maxNodes = 3;
    std::vector<int> left{2, 0, 0, 0, 0, 0, 2, 0, 0}, right{3, 0, 0, 0, 0, 0, 3, 0, 0};
    std::vector<int> state{-3, -1, -1, -1, 0, 0, -3, -1, -1}, var{1, 0, 0, 0, 0, 0, 1, 0, 0};
    std::vector<double> point{0, 0, 0, 0, 0, 0, 10, 0, 0};
    std::vector<double> value{0, 1, 2, 4, 0, 0, 0, 8, 16};
    std::vector<int> nodeCount{3, 1, 3};
};

struct ForestRun {
    std::vector<double> yPred, kept, prox;
    std::vector<int> nodes;
};

// regForest takes its scalars by address, hence the local variables for sizes and flags.
ForestRun runRegForest(ThreeTrees &f, std::vector<double> x, int keepPred, int doProx, int keepNodes) {
    int nVar = 1, nCase = static_cast<int>(x.size()), ntree = 3, maxNodes = ThreeTrees::maxNodes;
    int levelCount = 1, maxLevels = 1;
    ForestRun r;
    r.yPred.assign(nCase, 0.0);
    // -7 occurs in no result, so the tests can tell a cell the call wrote from one it left alone.
    r.kept.assign(static_cast<size_t>(nCase) * ntree, -7.0);
    r.prox.assign(static_cast<size_t>(nCase) * nCase, -7.0);
    r.nodes.assign(static_cast<size_t>(nCase) * ntree, -7);
    inCall([&] {
        regForest(x.data(), r.yPred.data(), &nVar, &nCase, &ntree, f.left.data(), f.right.data(),
                  f.state.data(), &maxNodes, f.point.data(), f.value.data(), f.var.data(),
                  f.nodeCount.data(), &levelCount, &maxLevels, &keepPred, r.kept.data(), &doProx,
                  r.prox.data(), &keepNodes, r.nodes.data());
    });
    return r;
}

TEST(RegressionForest, AveragesTreesAndKeepsPerTreeColumns) {
    ThreeTrees f;
    ForestRun r = runRegForest(f, {-1.0, 5.0, 20.0}, 1, 0, 1);
    // Case 1 (-1.0) goes left in both stumps and collects 1, 4 and 8. Case 2 (5.0) goes right at 0
    // but left at 10, and case 3 goes right twice.
    EXPECT_DOUBLE_EQ(r.yPred[0], (1 + 4 + 8) / 3.0);
    EXPECT_DOUBLE_EQ(r.yPred[1], (2 + 4 + 8) / 3.0);
    EXPECT_DOUBLE_EQ(r.yPred[2], (2 + 4 + 16) / 3.0);
    // One column of nCase values per tree: the first three entries are the first tree's
    // predictions for cases 1 to 3. The nodes below use the same layout.
    EXPECT_EQ(r.kept, (std::vector<double>{1, 2, 2, 4, 4, 4, 8, 8, 16}));
    EXPECT_EQ(r.nodes, (std::vector<int>{2, 3, 3, 1, 1, 1, 2, 2, 3}));
    EXPECT_EQ(r.prox[0], -7.0);  // untouched without proximities
}

TEST(RegressionForest, WithoutKeepNodesOnlyTheLastTreesNodesRemain) {
    ThreeTrees f;
    ForestRun r = runRegForest(f, {-1.0, 5.0, 20.0}, 0, 0, 0);
    // Each tree overwrites the same nCase cells. The last stump splits at 10, so -1.0 and 5.0 end
    // in node 2 and 20.0 in node 3.
    EXPECT_EQ(std::vector<int>(r.nodes.begin(), r.nodes.begin() + 3), (std::vector<int>{2, 2, 3}));
    // The first cell past those nCase still holds the fill value, so no second column was written.
    EXPECT_EQ(r.nodes[3], -7);
    EXPECT_EQ(r.kept[0], -7.0);
}

TEST(RegressionForest, ProximityIsTheSharedFractionSymmetricWithUnitDiagonal) {
    ThreeTrees f;
    ForestRun r = runRegForest(f, {-1.0, 5.0, 20.0}, 0, 1, 0);
    auto p = [&](int i, int j) { return r.prox[i + 3 * j]; };
    // Cases 1,2 share trees 2 and 3; 2,3 share tree 2 and 1; 1,3 share tree 2.
    EXPECT_DOUBLE_EQ(p(0, 1), 2.0 / 3);
    EXPECT_DOUBLE_EQ(p(1, 2), 2.0 / 3);
    EXPECT_DOUBLE_EQ(p(0, 2), 1.0 / 3);
    for (int i = 0; i < 3; ++i) {
        // Compared exactly, not within rounding: a case's proximity to itself must be precisely 1.
        EXPECT_EQ(p(i, i), 1.0);
        for (int j = 0; j < 3; ++j) EXPECT_EQ(p(i, j), p(j, i));
    }
}

TEST(RegressionForest, AddsIntoTheCallersPredictionAndZeroTreesGiveNan) {
    ThreeTrees f;
    int nVar = 1, nCase = 1, ntree = 0, maxNodes = 3, lc = 1, ml = 1, no = 0, prox = 1;
    // proximity starts at -1.0, so the 1.0 expected below has to come from the call even though no
    // tree runs.
    double x = 1.0, y = 0.0, proximity = -1.0;
    int nodes = -1;
    inCall([&] {
        regForest(&x, &y, &nVar, &nCase, &ntree, f.left.data(), f.right.data(), f.state.data(),
                  &maxNodes, f.point.data(), f.value.data(), f.var.data(), f.nodeCount.data(), &lc,
                  &ml, &no, nullptr, &prox, &proximity, &no, &nodes);
    });
    // The average over no trees is 0.0 / 0, which is NaN.
    EXPECT_TRUE(std::isnan(y));
    EXPECT_EQ(proximity, 1.0);  // one case: the diagonal only
}

// Classification forest arrays for the vote tests: `ntree` single-node trees
// with the given classes.
struct VoteForest {
    std::vector<int> childPair, state, nodeClass, var, nodeCount;
    std::vector<double> point;
    // Each tree is a single leaf (state -1), so any case stays at the root and the tree votes for
    // its given class. childPair needs two entries per node, hence twice the length.
    explicit VoteForest(const std::vector<int> &classes) {
        const size_t t = classes.size();
        childPair.assign(2 * t, 0);
        state.assign(t, -1);
        var.assign(t, 0);
        point.assign(t, 0.0);
        nodeClass = classes;
        nodeCount.assign(t, 1);
    }
};

// draws is how many uniforms the call took from the stream.
struct VoteResult {
    int predClass;
    long long draws;
    std::vector<double> votes;
};

// Runs one case through single-node trees, with the given uniforms taking the place of random
// numbers. Tie-breaking thus becomes predictable and the draws can be counted.
VoteResult vote(const std::vector<int> &treeClasses, int nClass, std::vector<double> cutoff,
                std::vector<double> uniforms) {
    VoteForest f(treeClasses);
    int nVar = 1, nCase = 1, maxLevels = 1, maxNodes = 1, no = 0;
    int ntree = static_cast<int>(treeClasses.size());
    double x = 0.0;
    // Starts at -1.0, so the exact counts expected later also show that the call sets the votes to
    // zero before counting.
    std::vector<double> votes(nClass, -1.0);
    int levelCount = 1, pred = -5, nodes = 0;
    // One slot is enough for the single case because the keep flags are off. With them on, there
    // must be room for every tree.
    std::vector<int> treeClass(1);
    RecordedStream stream(std::move(uniforms));
    inCall([&] {
        classForest(&nVar, &nCase, &nClass, &maxLevels, &maxNodes, &ntree, &x, f.point.data(), nullptr,
                    cutoff.data(), votes.data(), f.childPair.data(), f.state.data(), &levelCount,
                    f.nodeClass.data(), treeClass.data(), &pred, f.var.data(), &nodes,
                    f.nodeCount.data(), &no, &no, nullptr, &no);
    });
    return {pred, stream.used(), votes};
}

struct VoteCase {
    const char *name;
    std::vector<int> trees;
    int nClass;
    std::vector<double> cutoff, uniforms;
    int expectedClass;
    long long expectedDraws;
};

class VoteRule : public ::testing::TestWithParam<VoteCase> {};

// The draw count matters as much as the winner: one draw more or less would shift every later
// random number taken from the same stream.
TEST_P(VoteRule, WinnerAndDrawCount) {
    const VoteCase &c = GetParam();
    const VoteResult r = vote(c.trees, c.nClass, c.cutoff, c.uniforms);
    EXPECT_EQ(r.predClass, c.expectedClass);
    EXPECT_EQ(r.draws, c.expectedDraws);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VoteRule,
    ::testing::Values(
        // All votes for class 3: classes 1 and 2 tie the starting 0.0 and draw,
        // class 3 raises the best and draws once more; class 3 wins anyway.
        VoteCase{"one_class_all_votes", {3, 3}, 3, {1, 1, 1}, {0.9, 0.9, 0.9}, 3, 3},
        // Equal halves: class 2 wins only with a second draw above 1/3.
        VoteCase{"tie_second_draw_low", {1, 2}, 2, {1, 1}, {0.99, 0.3}, 1, 2},
        VoteCase{"tie_second_draw_high", {1, 2}, 2, {1, 1}, {0.0, 0.34}, 2, 2},
        // Cutoffs turn 6 and 4 of 10 into 0.6 and 0.8: class 2 wins.
        VoteCase{"cutoff_reweights", {1, 1, 1, 1, 1, 1, 2, 2, 2, 2}, 2, {1.0, 0.5}, {0.5, 0.5}, 2, 2},
        // A class after the winner with fewer votes draws nothing.
        VoteCase{"loser_after_winner", {1, 1, 2}, 2, {1, 1}, {0.5}, 1, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ClassificationForest, VotesCountEveryTreeAndTreeClassKeepsTheLast) {
    const VoteResult r = vote({2, 1, 2}, 2, {1, 1}, {0.5, 0.5});
    // Votes come back as raw counts, neither divided by the number of trees nor by the cutoff.
    EXPECT_EQ(r.votes, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(r.predClass, 2);
}

TEST(ClassificationForest, ATreeWithoutAClassCastsNoVote) {
    // Class 0 (a tree grown on a sample without weight) and a class beyond
    // nClass must not write outside the case's vote column.
    const VoteResult r = vote({0, 2, 3}, 2, {1, 1}, {0.5, 0.5, 0.5});
    // Only the middle tree counts. The votes sum to 1 although three trees ran.
    EXPECT_EQ(r.votes, (std::vector<double>{0.0, 1.0}));
    EXPECT_EQ(r.predClass, 2);
}

TEST(ClassificationForest, CategoricalSplitKeepNodesAndProximity) {
    // One tree: levels {1,3} left to class 1, level 2 right to class 2; a
    // second tree: single node of class 2.
    int nVar = 1, nCase = 3, nClass = 2, maxLevels = 3, maxNodes = 3, ntree = 2, yes = 1;
    double x[] = {1, 2, 3};
    // 5.0 is binary 101: bits 0 and 2, so levels 1 and 3.
    double point[] = {5.0, 0, 0, 0, 0, 0}, cutoff[] = {0.5, 0.5}, votes[6];
    // Two children per node and three node slots per tree, so the second tree starts at entry 6.
    // Its zeros match its single leaf.
    int childPair[] = {2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    int state[] = {1, -1, -1, -1, 0, 0}, levelCount[] = {3}, nodeClass[] = {0, 1, 2, 2, 0, 0};
    int var[] = {1, 0, 0, 0, 0, 0}, nodeCount[] = {3, 1};
    // With the keep flag on, treeClass and nodes hold nCase * ntree = 6 entries, one column per
    // tree.
    int treeClass[6], pred[3] = {0, 0, 0}, nodes[6];
    std::vector<double> prox(9, 0.0);
    // Cases 1 and 3 get one vote for each class, and random draws settle such ties. Only pred[1],
    // where both trees agree, is therefore checked.
    hostSetSeed(3);
    inCall([&] {
        classForest(&nVar, &nCase, &nClass, &maxLevels, &maxNodes, &ntree, x, point, nullptr, cutoff,
                    votes, childPair, state, levelCount, nodeClass, treeClass, pred, var, nodes,
                    nodeCount, &yes, &yes, prox.data(), &yes);
    });
    EXPECT_EQ(std::vector<int>(treeClass, treeClass + 6), (std::vector<int>{1, 2, 1, 2, 2, 2}));
    EXPECT_EQ(std::vector<int>(nodes, nodes + 6), (std::vector<int>{2, 3, 2, 1, 1, 1}));
    EXPECT_EQ(pred[1], 2);  // both trees say class 2
    EXPECT_DOUBLE_EQ(prox[0 + 3 * 2], 1.0);  // cases 1 and 3 share both trees
    // Cases 1 and 2 part in the first tree and meet in the second tree's only node: 1 of 2 trees.
    EXPECT_DOUBLE_EQ(prox[0 + 3 * 1], 0.5);
    EXPECT_DOUBLE_EQ(prox[1 + 3 * 0], 0.5);
    EXPECT_EQ(prox[4], 1.0);
}

TEST(Proximity, OutOfBagRuleCountsOnlyMixedPairs) {
    const int n = 3;
    std::vector<double> prox(n * n, 0.0);
    std::vector<int> pairs(n * n, 0);
    int nodes[] = {1, 1, 1};
    int inBag[] = {1, 2, 0};  // cases 1 and 2 in the bag, case 3 out
    // Adds one tree's raw counts without normalising. The bag count 2 acts like 1, so cases 1 and
    // 2 are both simply in the bag.
    computeProximity(prox.data(), 1, nodes, inBag, pairs.data(), n);
    EXPECT_EQ(prox[0 + 3 * 1], 0.0);  // both in the bag: nothing
    EXPECT_EQ(pairs[0 + 3 * 1], 0);
    EXPECT_EQ(prox[0 + 3 * 2], 1.0);
    EXPECT_EQ(prox[2 + 3 * 0], 1.0);
    EXPECT_EQ(pairs[1 + 3 * 2], 1);
    EXPECT_EQ(pairs[2 + 3 * 1], 1);
    EXPECT_EQ(prox[0], 0.0);  // diagonal untouched

    // A second tree added to the same arrays, with every case in its own node. For cases 1 and 3
    // the pair count rises to 2 while the proximity stays at 1, a fraction of 1/2 once divided.
    int apart[] = {1, 2, 3};
    computeProximity(prox.data(), 1, apart, inBag, pairs.data(), n);
    EXPECT_EQ(pairs[0 + 3 * 2], 2);  // counted whatever the nodes
    EXPECT_EQ(prox[0 + 3 * 2], 1.0);
}

TEST(Proximity, GroupedCountingMatchesThePlainPairVisitOnRandomNodes) {
    // Node numbers small enough for the grouping and, shifted, too large for
    // it: both paths must give the same counts.
    const int n = 40;
    unsigned s = 99;
    std::vector<int> nodes(n), far(n), inBag(n);
    for (int i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps by definition, so the sequence is repeatable. The values below
        // use shifted bits because the lowest bits of such a generator repeat after short cycles.
        s = s * 1664525U + 1013904223U;
        nodes[i] = 1 + static_cast<int>((s >> 10) % 7);
        // Adding the same offset to every node keeps equal nodes equal and different ones
        // different, so the expected counts do not change.
        far[i] = nodes[i] + 1000000;
        inBag[i] = static_cast<int>((s >> 20) % 3);
    }
    for (int oob = 0; oob <= 1; ++oob) {
        std::vector<double> a(n * n, 0.0), b(n * n, 0.0);
        std::vector<int> pa(n * n, 0), pb(n * n, 0);
        inCall([&] {
            computeProximity(a.data(), oob, nodes.data(), inBag.data(), pa.data(), n);
            computeProximity(b.data(), oob, far.data(), inBag.data(), pb.data(), n);
        });
        EXPECT_EQ(a, b);
        EXPECT_EQ(pa, pb);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                // Without the out-of-bag rule every pair is admitted. With it, exactly one of the
                // two cases must be in the bag, so bag counts 0 and 2 qualify but 1 and 2 do not.
                const bool admitted = oob == 0 || ((inBag[i] > 0) != (inBag[j] > 0));
                const double want = (i != j && admitted && nodes[i] == nodes[j]) ? 1.0 : 0.0;
                // Checking a alone is enough for the proximities, since b was compared with it
                // above. The assertion ends the test at the first wrong cell instead of reporting
                // up to 1600.
                ASSERT_EQ(a[i + n * j], want) << i << "," << j;
            }
    }
}

}  // namespace
