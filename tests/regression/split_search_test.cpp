// The regression split search: hand-worked nodes (numeric, categorical with
// an absent level, negative thresholds, the 31/32-level boundary), its draw
// count and candidate order from scripted uniforms, and on random nodes the
// best split against a brute force over every variable and subset.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "regression_fixture.h"
#include "support/recorded_stream.h"
#include "thornbeck.h"

namespace {

using thornbeck::testing::kUnwritten;
using thornbeck::testing::kUnwrittenInt;
using thornbeck::testing::RecordedStream;

struct Search {
    int bestVar = kUnwrittenInt;
    double bestGain = kUnwritten;
    double bestSplit = kUnwritten;
    int leftEnd = kUnwrittenInt;
    int noSplit = 0;
    std::vector<int> caseOrder;
};

// Searches the node caseOrder[nodeStart .. nodeEnd] (all cases by default)
// with nodeSum = the plain sum of its responses.
Search runSearch(std::vector<double> x, std::vector<double> y, int nVar, std::vector<int> levelCount,
              int nVarTry, std::vector<int> caseOrder = {}, int nodeStart = 0, int nodeEnd = -1) {
    const int nSample = static_cast<int>(y.size());
    if (caseOrder.empty()) {
        caseOrder.resize(nSample);
        std::iota(caseOrder.begin(), caseOrder.end(), 1);
    }
    if (nodeEnd < 0) nodeEnd = nSample - 1;
    double nodeSum = 0.0;
    for (int p = nodeStart; p <= nodeEnd; ++p) nodeSum += y[caseOrder[p] - 1];
    Search s;
    s.caseOrder = caseOrder;
    findBestSplit(x.data(), s.caseOrder.data(), y.data(), nVar, nSample, nodeStart, nodeEnd,
                  &s.bestVar, &s.bestGain, &s.bestSplit, &s.leftEnd, &s.noSplit, nVarTry, nodeSum,
                  nodeEnd - nodeStart + 1, levelCount.data());
    return s;
}

TEST(FindBestSplit, NodeOfOneCaseUsesItsDrawsAndDoesNotSplit) {
    RecordedStream stream({0.3, 0.7, 0.1});
    auto s = runSearch({3.0, 1.0}, {2.0}, 2, {1, 1}, 2);
    EXPECT_EQ(stream.used(), 2);
    EXPECT_EQ(s.noSplit, 1);
    EXPECT_EQ(s.bestVar, -1);
    EXPECT_EQ(s.bestGain, 0.0);
    EXPECT_EQ(s.bestSplit, kUnwritten);
    EXPECT_EQ(s.leftEnd, kUnwrittenInt);
    EXPECT_EQ(s.caseOrder, (std::vector<int>{1}));
}

TEST(FindBestSplit, EqualResponsesGiveNoSplit) {
    RecordedStream stream({0.5});
    auto s = runSearch({1, 2, 3, 4}, {1, 1, 1, 1}, 1, {1}, 1);
    EXPECT_EQ(s.noSplit, 1);
    EXPECT_EQ(s.bestVar, -1);
    EXPECT_EQ(s.bestGain, 0.0);
    EXPECT_EQ(s.caseOrder, (std::vector<int>{1, 2, 3, 4}));
}

TEST(FindBestSplit, ConstantCandidatesAreNotReplaced) {
    // Variables 0 and 1 are constant, variable 2 would split. Draw 0.0 takes
    // pool[0] = 0 (pool becomes 2 1 0), draw 0.9 takes pool[1] = 1.
    std::vector<double> x{7, 5, 1, 7, 5, 2, 7, 5, 3, 7, 5, 4};
    RecordedStream stream({0.0, 0.9, 0.5});
    auto s = runSearch(x, {1, 1, 5, 5}, 3, {1, 1, 1}, 2);
    EXPECT_EQ(stream.used(), 2);
    EXPECT_EQ(s.noSplit, 1);
    EXPECT_EQ(s.bestVar, -1);
}

TEST(FindBestSplit, NumericSplitAtTheMidpointWithItsGain) {
    // Columns hold x = 4 1 3 2 and y = 5 1 5 1: the cut between 2 and 3 takes
    // columns 2 and 4 left. Node sum 12 over 4: 36; left 2^2/2 + right 10^2/2
    // = 52; gain 16.
    RecordedStream stream({0.5});
    auto s = runSearch({4, 1, 3, 2}, {5, 1, 5, 1}, 1, {1}, 1);
    EXPECT_EQ(s.noSplit, 0);
    EXPECT_EQ(s.bestVar, 1);
    EXPECT_EQ(s.bestGain, 16.0);
    EXPECT_EQ(s.bestSplit, 2.5);
    EXPECT_EQ(s.leftEnd, 1);
    EXPECT_EQ(s.caseOrder, (std::vector<int>{2, 4, 1, 3}));
}

TEST(FindBestSplit, NoThresholdBetweenEqualValues) {
    // x = 1 1 2 2 2, y = 0 10 0 0 0. A cut inside the run of 1s could isolate
    // the 10 (gain 80); the only gap is between 1 and 2: left sum 10 over 2
    // cases, 50 - 20 = 30.
    RecordedStream stream({0.5});
    auto s = runSearch({1, 1, 2, 2, 2}, {0, 10, 0, 0, 0}, 1, {1}, 1);
    EXPECT_EQ(s.bestSplit, 1.5);
    EXPECT_EQ(s.bestGain, 30.0);
    EXPECT_EQ(s.leftEnd, 1);
    EXPECT_EQ(s.caseOrder, (std::vector<int>{1, 2, 3, 4, 5}));
}

struct CategoricalCase {
    const char *name;
    std::vector<double> level;  // one categorical variable
    std::vector<double> y;
    int nLevels;
    double code;                 // expected subset code as stored
    std::vector<int> caseOrder;  // expected order after the split
};

class FindBestSplitCategorical : public ::testing::TestWithParam<CategoricalCase> {};

TEST_P(FindBestSplitCategorical, ThresholdOnLevelMeansBecomesASubsetCode) {
    const auto &c = GetParam();
    RecordedStream stream({0.5});
    auto s = runSearch(c.level, c.y, 1, {c.nLevels}, 1);
    EXPECT_EQ(s.bestVar, 1);
    EXPECT_EQ(s.bestSplit, c.code);
    EXPECT_EQ(s.caseOrder, c.caseOrder);
    const int nLeft = s.leftEnd + 1;
    // The code sends exactly the left daughter's levels left.
    for (int p = 0; p < static_cast<int>(c.y.size()); ++p) {
        const int level = static_cast<int>(c.level[s.caseOrder[p] - 1]);
        const auto bits = static_cast<std::uint32_t>(static_cast<std::int64_t>(s.bestSplit));
        EXPECT_EQ(((bits >> (level - 1)) & 1U) == 1U, p < nLeft) << "position " << p;
    }
}

std::vector<double> levels(int count) {
    std::vector<double> v(count);
    std::iota(v.begin(), v.end(), 1.0);
    return v;
}
std::vector<double> outlierAtLast(int count) {
    auto v = levels(count);
    v.back() = -100.0;
    return v;
}
std::vector<int> lastFirst(int count) {
    std::vector<int> order{count};
    for (int i = 1; i < count; ++i) order.push_back(i);
    return order;
}

// Level 3 (mean 2.5) and level 1 (mean 4.0) meet at threshold 3.25: level 2,
// absent, has mean 0 and goes left (0 < 3.25): code 110 = 6. With the signs
// reversed the threshold is -3.25 and the absent level goes right: code 1.
// A lone low level 32 gives the code with only bit 31 set (a negative int),
// a lone low level 31 only bit 30.
INSTANTIATE_TEST_SUITE_P(
    Levels, FindBestSplitCategorical,
    ::testing::Values(
        CategoricalCase{"AbsentLevelGoesLeft", {1, 3, 1, 3}, {4, 2.5, 4, 2.5}, 3, 6.0, {2, 4, 1, 3}},
        CategoricalCase{"NegativeThreshold", {1, 3, 1, 3}, {-4, -2.5, -4, -2.5}, 3, 1.0, {1, 3, 2, 4}},
        CategoricalCase{"Level32", levels(32), outlierAtLast(32), 32, -2147483648.0, lastFirst(32)},
        CategoricalCase{"Level31", levels(31), outlierAtLast(31), 31, 1073741824.0, lastFirst(31)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FindBestSplit, CategoricalGainIsTheReductionOfTheSumOfSquares) {
    // Node sum 13 over 4 cases: 42.25; left 5^2/2 + right 8^2/2 = 44.5.
    RecordedStream stream({0.5});
    auto s = runSearch({1, 3, 1, 3}, {4, 2.5, 4, 2.5}, 1, {3}, 1);
    EXPECT_EQ(s.bestGain, 2.25);
    EXPECT_EQ(s.leftEnd, 1);
}

struct DrawOrderCase {
    std::vector<double> draws;
    int winner;  // 1-based
};

class FindBestSplitDrawOrder : public ::testing::TestWithParam<DrawOrderCase> {};

TEST_P(FindBestSplitDrawOrder, EarliestDrawnOfEqualCandidatesWins) {
    // Variables 0 and 2 are copies and split best; variable 1 splits worse.
    // Draws 0.5, 0.5, 0.0 try 1, 2, 0; draws 0, 0, 0 try 0, 2, 1.
    std::vector<double> x{1, 1, 1, 2, 3, 2, 3, 2, 3, 4, 4, 4};
    RecordedStream stream(GetParam().draws);
    auto s = runSearch(x, {1, 1, 5, 6}, 3, {1, 1, 1}, 3);
    EXPECT_EQ(stream.used(), 3);
    EXPECT_EQ(s.bestVar, GetParam().winner);
    EXPECT_EQ(s.bestSplit, 2.5);
}

INSTANTIATE_TEST_SUITE_P(Draws, FindBestSplitDrawOrder,
                         ::testing::Values(DrawOrderCase{{0.5, 0.5, 0.0}, 3},
                                           DrawOrderCase{{0.0, 0.0, 0.0}, 1},
                                           DrawOrderCase{{0.9, 0.9, 0.0}, 3}),
                         [](const auto &info) { return "Draws" + std::to_string(info.index); });

// Sum of squared deviations of the listed columns' responses.
double sumSq(const std::vector<double> &y, const std::vector<int> &columns) {
    if (columns.empty()) return 0.0;
    double mean = 0.0;
    for (int c : columns) mean += y[c - 1];
    mean /= static_cast<double>(columns.size());
    double ss = 0.0;
    for (int c : columns) ss += (y[c - 1] - mean) * (y[c - 1] - mean);
    return ss;
}

TEST(FindBestSplit, RandomNodesMatchABruteForceOverAllSplits) {
    const int nVar = 4;  // variables 1 and 3 categorical with 5 and 2 levels
    const std::vector<int> levelCount{1, 5, 1, 2};
    for (int seed = 1; seed <= 40; ++seed) {
        hostSetSeed(seed);
        const int nSample = 30;
        std::vector<double> x(nVar * nSample);
        std::vector<double> y(nSample);
        for (int c = 0; c < nSample; ++c) {
            for (int m = 0; m < nVar; ++m) {
                const double u = unif_rand();
                x[m + c * nVar] = levelCount[m] > 1 ? 1 + static_cast<int>(u * levelCount[m])
                                                    : std::floor(u * 8.0) / 2.0;  // many ties
            }
            y[c] = x[0 + c * nVar] + (static_cast<int>(x[1 + c * nVar]) % 2) + unif_rand();
        }
        std::vector<int> caseOrder(nSample);
        std::iota(caseOrder.begin(), caseOrder.end(), 1);
        for (int i = nSample - 1; i > 0; --i)
            std::swap(caseOrder[i], caseOrder[static_cast<int>(unif_rand() * (i + 1))]);
        const int nodeStart = 4;
        const int nodeEnd = 25;
        std::vector<int> node(caseOrder.begin() + nodeStart, caseOrder.begin() + nodeEnd + 1);

        // Brute force: every gap of every numeric variable, every subset of
        // levels of every categorical one.
        const double parent = sumSq(y, node);
        double best = 0.0;
        for (int m = 0; m < nVar; ++m) {
            auto value = [&](int c) { return x[m + (c - 1) * nVar]; };
            if (levelCount[m] == 1) {
                for (int a : node) {
                    std::vector<int> left, right;
                    for (int c : node) (value(c) <= value(a) ? left : right).push_back(c);
                    if (left.empty() || right.empty()) continue;
                    best = std::max(best, parent - sumSq(y, left) - sumSq(y, right));
                }
            } else {
                for (int subset = 1; subset < (1 << levelCount[m]) - 1; ++subset) {
                    std::vector<int> left, right;
                    for (int c : node)
                        (((subset >> (static_cast<int>(value(c)) - 1)) & 1) ? left : right).push_back(c);
                    if (left.empty() || right.empty()) continue;
                    best = std::max(best, parent - sumSq(y, left) - sumSq(y, right));
                }
            }
        }

        hostSetSeed(100 + seed);
        auto s = runSearch(x, y, nVar, levelCount, nVar, caseOrder, nodeStart, nodeEnd);
        SCOPED_TRACE("seed " + std::to_string(seed));
        ASSERT_EQ(s.noSplit, 0);
        EXPECT_NEAR(s.bestGain, best, 1e-9 * parent);
        // Outside the node nothing moves; inside, a permutation.
        for (int p = 0; p < nSample; ++p)
            if (p < nodeStart || p > nodeEnd) { EXPECT_EQ(s.caseOrder[p], caseOrder[p]); }
        std::vector<int> after(s.caseOrder.begin() + nodeStart, s.caseOrder.begin() + nodeEnd + 1);
        std::vector<int> left(s.caseOrder.begin() + nodeStart, s.caseOrder.begin() + s.leftEnd + 1);
        std::vector<int> right(s.caseOrder.begin() + s.leftEnd + 1, s.caseOrder.begin() + nodeEnd + 1);
        auto sortedNode = node;
        std::sort(sortedNode.begin(), sortedNode.end());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, sortedNode);
        // The daughters follow the split as the predictors read it.
        const int m = s.bestVar - 1;
        for (int c : left) {
            const double v = x[m + (c - 1) * nVar];
            if (levelCount[m] == 1) EXPECT_LE(v, s.bestSplit);
            else EXPECT_TRUE((static_cast<std::int64_t>(s.bestSplit) >> (static_cast<int>(v) - 1)) & 1);
        }
        for (int c : right) {
            const double v = x[m + (c - 1) * nVar];
            if (levelCount[m] == 1) EXPECT_GT(v, s.bestSplit);
            else EXPECT_FALSE((static_cast<std::int64_t>(s.bestSplit) >> (static_cast<int>(v) - 1)) & 1);
        }
        EXPECT_NEAR(parent - sumSq(y, left) - sumSq(y, right), s.bestGain, 1e-9 * parent);
    }
}

}  // namespace
