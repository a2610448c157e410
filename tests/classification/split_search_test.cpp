// findbestsplit_: the numeric scan with its tie-break draws (single-
// precision quotients), weight guards, no-split results, and which
// categorical search runs with how many draws.
#include <gtest/gtest.h>

#include <vector>

#include "support/recorded_stream.h"
#include "thornbeck.h"

namespace {

using thornbeck::testing::DrawCounter;
using thornbeck::testing::inCall;
using thornbeck::testing::RecordedStream;

constexpr double kWorst = -9.999999562023526e24;

// One node holding every case of x (nVar x nCase), all in the bag.
struct Node {
    int nVar, nCase, nClass, maxLevels = 1;
    std::vector<double> x;
    std::vector<int> label, levelCount;
    std::vector<double> weight;
    std::vector<int> order, rank, caseList, varPool;
    std::vector<double> classTotals, levelClass, left, right;
    int bestVar = 0, bestCut = -1, splitStatus = 9, nVarTry = 1;
    double bestDecrease = 0.0;

    Node(std::vector<double> values, int vars, std::vector<int> labels, int classes,
         std::vector<int> levels = {})
        : nVar(vars),
          nCase(static_cast<int>(values.size()) / vars),
          nClass(classes),
          x(std::move(values)),
          label(std::move(labels)),
          levelCount(levels.empty() ? std::vector<int>(vars, 1) : levels) {
        for (int l : levelCount) maxLevels = l > maxLevels ? l : maxLevels;
        weight.assign(nCase, 1.0);
    }

    void search() {
        order.assign(x.size(), 0);
        rank.assign(x.size(), 0);
        caseList.resize(nCase);
        varPool.resize(nVar);
        classTotals.assign(nClass, 0.0);
        levelClass.assign(static_cast<size_t>(nClass) * 32, 0.0);
        left.resize(nClass);
        right.resize(nClass);
        for (int n = 0; n < nCase; ++n) {
            caseList[n] = n + 1;
            classTotals[label[n] - 1] += weight[n];
        }
        int start = 1, end = nCase;
        inCall([&] {
            makeA(x.data(), nVar, nCase, levelCount.data(), order.data(), rank.data());
            findbestsplit_(order.data(), rank.data(), label.data(), &nVar, &nCase, &nClass, levelCount.data(),
                           &maxLevels, &start, &end, classTotals.data(), levelClass.data(), &bestVar,
                           &bestDecrease, &bestCut, caseList.data(), &splitStatus, &nVarTry, weight.data(),
                           right.data(), left.data(), &nVar, varPool.data());
        });
    }
};

struct TieCase {
    const char *name;
    double thirdDraw;
    int bestCut;
};

class NumericTie : public ::testing::TestWithParam<TieCase> {};

// Classes 1, 2, 2, 1: the cuts after positions 1 and 3 tie exactly
// (1/1 + 5/3 and 5/3 + 1/1). The first sets the best and draws with t = 2;
// the third ties and takes over when its draw is below 1/3 in single
// precision, 0.3333333432674408, which is above the double 1/3.
TEST_P(NumericTie, LaterEqualCutWinsBelowTheSinglePrecisionQuotient) {
    Node node({1.0, 2.0, 3.0, 4.0}, 1, {1, 2, 2, 1}, 2);
    RecordedStream stream({0.0, 0.9, GetParam().thirdDraw});
    node.search();
    EXPECT_EQ(stream.used(), 3);
    EXPECT_EQ(node.splitStatus, 0);
    EXPECT_EQ(node.bestVar, 1);
    EXPECT_EQ(node.bestCut, GetParam().bestCut);
    EXPECT_EQ(node.bestDecrease, (1.0 / 1.0 + 5.0 / 3.0) - 2.0);
}

INSTANTIATE_TEST_SUITE_P(Draws, NumericTie,
                         ::testing::Values(TieCase{"just_below_single_third", 0.3333333432674407, 3},
                                           TieCase{"at_single_third", 0.3333333432674408, 1},
                                           TieCase{"above_double_third", 0.33333334, 3},
                                           TieCase{"high", 0.9, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// Two identical variables: the second candidate's equal cut is decided by
// its own tie count, reset to 1 (t = 2, quotient 0.5).
TEST(FindBestSplit, TieWithAnEarlierCandidateUsesTheLaterCandidatesCount) {
    for (double draw : {0.4, 0.6}) {
        Node node({1, 1, 2, 2, 3, 3, 4, 4}, 2, {1, 1, 2, 2}, 2);
        node.nVarTry = 2;
        // first candidate: improvements at cuts 1 and 2; second: tie at cut 2
        RecordedStream stream({0.0, 0.9, 0.9, 0.0, draw});
        node.search();
        EXPECT_EQ(stream.used(), 5);
        EXPECT_EQ(node.bestCut, 2);
        EXPECT_EQ(node.bestVar, draw < 0.5 ? 2 : 1);
        EXPECT_EQ(node.bestDecrease, 4.0 - 2.0);
    }
}

// Each improvement within a candidate draws again with a growing count.
TEST(FindBestSplit, EveryImprovementDraws) {
    // Classes 1, 1, 2, 2, 2: cut 1 gives 1 + 10/4, cut 2 improves to 2 + 3,
    // cuts 3 and 4 stay below.
    Node node({1, 2, 3, 4, 5}, 1, {1, 1, 2, 2, 2}, 2);
    RecordedStream stream({0.0, 0.9, 0.9});
    node.search();
    EXPECT_EQ(stream.used(), 3);  // candidate, cut 1 (t = 2), cut 2 (t = 3)
    EXPECT_EQ(node.bestCut, 2);
}

struct GuardCase {
    const char *name;
    double firstWeight;
    int bestCut;
};

class SideWeightGuard : public ::testing::TestWithParam<GuardCase> {};

// Classes 1, 2, 2; the cut after case 1 is best unless its left weight is
// at most 1e-5 in single precision (9.999999747378752e-06).
TEST_P(SideWeightGuard, ALightSideIsSkipped) {
    Node node({1.0, 2.0, 3.0}, 1, {1, 2, 2}, 2);
    node.weight[0] = GetParam().firstWeight;
    RecordedStream stream({0.0, 0.9, 0.9, 0.9});
    node.search();
    EXPECT_EQ(node.bestCut, GetParam().bestCut);
}

INSTANTIATE_TEST_SUITE_P(Weights, SideWeightGuard,
                         ::testing::Values(GuardCase{"zero", 0.0, 2},
                                           GuardCase{"single_precision_limit", 9.999999747378752e-06, 2},
                                           GuardCase{"double_1e5", 1e-5, 1}, GuardCase{"one", 1.0, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FindBestSplit, NoSplitResults) {
    {
        Node node({1.0}, 1, {2}, 2);  // one case: no cut
        RecordedStream stream({0.0});
        node.search();
        EXPECT_EQ(node.splitStatus, -1);
        EXPECT_EQ(node.bestDecrease, kWorst - 1.0);
        EXPECT_EQ(node.bestVar, 0);
    }
    {
        Node node({3.0, 3.0, 3.0}, 1, {1, 2, 1}, 2);  // constant: no cut, only the candidate draw
        RecordedStream stream({0.0, 0.5});
        node.search();
        EXPECT_EQ(stream.used(), 1);
        EXPECT_EQ(node.splitStatus, -1);
    }
    {
        Node node({1.0, 2.0}, 1, {1, 2}, 2);
        node.nVarTry = 0;
        DrawCounter draws;
        node.search();
        EXPECT_EQ(draws.used(), 0);
        EXPECT_EQ(node.splitStatus, -1);
    }
}

TEST(FindBestSplit, PureNodeStillSplitsWithDecreaseAboutZero) {
    Node node({1.0, 2.0, 3.0}, 1, {2, 2, 2}, 2);
    RecordedStream stream({0.0, 0.9, 0.9});
    node.search();
    EXPECT_EQ(node.splitStatus, 0);
    EXPECT_NEAR(node.bestDecrease, 0.0, 1e-12);
}

struct CategoricalCase {
    const char *name;
    int levels;
    int classes;
    long long draws;  // beyond the candidate draw
};

class CategoricalSearchChoice : public ::testing::TestWithParam<CategoricalCase> {};

TEST_P(CategoricalSearchChoice, DrawsOnlyInTheRandomSubsetSearch) {
    const CategoricalCase &p = GetParam();
    std::vector<double> x;
    std::vector<int> labels;
    for (int n = 0; n < 3 * p.levels; ++n) {
        x.push_back(1 + n % p.levels);
        labels.push_back(1 + (n / 2 + n % 3) % p.classes);
    }
    Node node(x, 1, labels, p.classes, {p.levels});
    hostSetSeed(3);
    DrawCounter draws;
    node.search();
    EXPECT_EQ(draws.used(), 1 + p.draws);
    EXPECT_EQ(node.splitStatus, 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, CategoricalSearchChoice,
                         ::testing::Values(CategoricalCase{"ten_levels_exhaustive", 10, 3, 0},
                                           CategoricalCase{"twelve_levels_three_classes_random", 12, 3,
                                                           512 * 12},
                                           CategoricalCase{"twelve_levels_two_classes_ordered", 12, 2, 0},
                                           CategoricalCase{"thirty_two_levels_random", 32, 4, 512 * 32}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FindBestSplit, CategoricalWithOneLevelPresentYieldsNothing) {
    Node node({2.0, 2.0, 2.0}, 1, {1, 2, 3}, 3, {12});
    DrawCounter draws;
    node.search();
    EXPECT_EQ(draws.used(), 1);
    EXPECT_EQ(node.splitStatus, -1);
}

}  // namespace
