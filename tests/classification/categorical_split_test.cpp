// catmax_ and catmaxb_: the order of exhaustive codes, the weight guards,
// random subsets from their draws (strict 0.5), codes with level 32, and
// the ordered two-class search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/recorded_stream.h"
#include "thornbeck.h"
#include "thornbeck_host.h"

namespace {

using thornbeck::testing::DrawCounter;
using thornbeck::testing::inCall;
using thornbeck::testing::RecordedStream;

// Class weights per level (class fastest, 32 levels).
struct Levels {
    int nClass;
    std::vector<double> table;
    std::vector<double> classTotals;
    double nodeTotal = 0.0;

    Levels(int classes, const std::vector<std::vector<double>> &perLevel)
        : nClass(classes), table(static_cast<size_t>(classes) * 32, 0.0), classTotals(classes, 0.0) {
        for (size_t k = 0; k < perLevel.size(); ++k)
            for (int j = 0; j < classes; ++j) {
                table[j + k * classes] = perLevel[k][j];
                classTotals[j] += perLevel[k][j];
            }
        for (double w : classTotals) nodeTotal += w;
    }

    int subsets(int nLevels, double &bestCrit, int &improved) {
        int bestCut = -1, maxLevels = 32, exhaustiveMax = 10, randomSubsets = 512;
        inCall([&] {
            catmax_(&nodeTotal, table.data(), classTotals.data(), &nClass, &nLevels, &bestCut, &bestCrit,
                    &improved, &maxLevels, &exhaustiveMax, &randomSubsets);
        });
        return bestCut;
    }

    int ordered(int nLevels, double &bestCrit, int &improved) {
        int bestCut = -1;
        std::vector<double> levelTotals(32, 0.0);
        for (int k = 0; k < 32; ++k)
            for (int j = 0; j < nClass; ++j) levelTotals[k] += table[j + k * nClass];
        inCall([&] {
            catmaxb_(&nodeTotal, table.data(), classTotals.data(), &nClass, &nLevels, &bestCut, &bestCrit,
                     &improved, levelTotals.data());
        });
        return bestCut;
    }
};

TEST(Catmax, TwoLevelsTryExactlyCodeOne) {
    Levels l(2, {{3, 0}, {0, 2}});
    double best = -1e300;
    int improved = 0;
    EXPECT_EQ(l.subsets(2, best, improved), 1);
    EXPECT_EQ(improved, 1);
    EXPECT_EQ(best, 9.0 / 3.0 + 4.0 / 2.0);
}

// Three levels: codes 1 ({1}), 2 ({2}), 3 ({1, 2}) in this order; level 3
// always goes right.
TEST(Catmax, ThreeLevelsInCodeOrderAndTheFirstOfEqualsStays) {
    {
        Levels l(2, {{1, 1}, {4, 0}, {0, 4}});  // {2} alone left is best
        double best = -1e300;
        int improved = 0;
        EXPECT_EQ(l.subsets(3, best, improved), 2);
    }
    {
        Levels l(2, {{0, 0}, {4, 0}, {0, 4}});  // level 1 absent: codes 2 and 3 tie, 2 stays
        double best = -1e300;
        int improved = 0;
        EXPECT_EQ(l.subsets(3, best, improved), 2);
    }
}

TEST(Catmax, WeightGuardsAndTheRunningBest) {
    Levels l(2, {{0, 0}, {0, 0}, {3, 2}});  // every left set is empty of weight
    double best = -5.0;
    int improved = 7;
    const int cut = l.subsets(3, best, improved);
    EXPECT_EQ(improved, 0);
    EXPECT_EQ(best, -5.0);
    EXPECT_EQ(cut, -1);
    Levels m(2, {{3, 0}, {0, 2}});
    double high = 100.0;
    m.subsets(2, high, improved);  // a better running best is kept
    EXPECT_EQ(improved, 0);
    EXPECT_EQ(high, 100.0);
}

// Eleven levels: 512 subsets of 11 draws; a level goes left when its draw
// is strictly above 0.5. Only the first subset here has weight on both
// sides.
TEST(Catmax, RandomSubsetsComeFromTheirDraws) {
    std::vector<std::vector<double>> perLevel(11, {1, 1});
    perLevel[0] = {5, 0};
    perLevel[2] = {4, 1};
    Levels l(2, perLevel);
    std::vector<double> draws(512 * 11, 0.0);
    draws[0] = 0.7;   // level 1 left
    draws[1] = 0.5;   // level 2: not above 0.5
    draws[2] = 0.51;  // level 3 left
    RecordedStream stream(draws);
    double best = -1e300;
    int improved = 0;
    EXPECT_EQ(l.subsets(11, best, improved), 1 + 4);
    EXPECT_EQ(stream.used(), 512 * 11);
}

TEST(Catmax, ThirtyTwoLevelCodeIsNegative) {
    std::vector<std::vector<double>> perLevel(32, {0, 0});
    perLevel[31] = {6, 0};
    perLevel[0] = {0, 6};
    Levels l(2, perLevel);
    std::vector<double> draws(512 * 32, 0.0);
    draws[31] = 0.9;  // first subset: only level 32 left, a pure division
    RecordedStream stream(draws);
    double best = -1e300;
    int improved = 0;
    const int code = l.subsets(32, best, improved);
    EXPECT_EQ(code, static_cast<int>(0x80000000u));
    EXPECT_LT(code, 0);
    EXPECT_EQ(best, 36.0 / 6.0 + 36.0 / 6.0);
}

TEST(Catmaxb, OrderedCutsSendLowShareLevelsLeft) {
    // Shares of class 1: level 1 0.0, level 2 1.0, level 3 absent (0), levels 4..11 0.5.
    std::vector<std::vector<double>> perLevel(11, {1, 1});
    perLevel[0] = {0, 4};
    perLevel[1] = {4, 0};
    perLevel[2] = {0, 0};
    Levels l(2, perLevel);
    double best = -1e300;
    int improved = 0;
    DrawCounter draws;
    const int code = l.ordered(11, best, improved);
    EXPECT_EQ(draws.used(), 0);
    EXPECT_EQ(improved, 1);
    // The two candidate cuts tie exactly; the first (after the share-0
    // levels) stays, with threshold 0.25: levels 1 and 3 go left.
    EXPECT_EQ(code, 1 + 4);
    // Left: the shares below the best midpoint. Levels 1 and 3 (share 0) go
    // together; the 0.5 levels are never separated.
    const unsigned bits = static_cast<unsigned>(code);
    EXPECT_EQ(bits & 1u, (bits >> 2) & 1u);
    for (int k = 4; k < 11; ++k) EXPECT_EQ((bits >> k) & 1u, (bits >> 3) & 1u);
    EXPECT_EQ((bits >> 1) & 1u, 0u);  // highest share never left
    EXPECT_EQ(bits & 1u, 1u);
    // Every possible cut of the order, computed here: the best is after the
    // share-0 levels ({1, 3} left) or after the 0.5 levels.
    const double leftLow = 16.0 / 4.0;  // {1,3}: class 2 weight 4
    const double rightLow = (12.0 * 12.0 + 8.0 * 8.0) / 20.0;
    const double leftMid = (8.0 * 8.0 + 12.0 * 12.0) / 20.0;
    const double rightMid = 16.0 / 4.0;
    EXPECT_EQ(best, std::max(leftLow + rightLow, leftMid + rightMid));
}

TEST(Catmaxb, EqualSharesOnlyGiveNoCut) {
    std::vector<std::vector<double>> perLevel(11, {1, 1});
    Levels l(2, perLevel);
    double best = -1e300;
    int improved = 0;
    EXPECT_EQ(l.ordered(11, best, improved), -1);
    EXPECT_EQ(improved, 0);
}

}  // namespace

// The literal subset search: left sums level by level, in level order.
void literalCatmax(const Levels &l, int nLevels, int &bestCut, double &bestCrit, int &improved) {
    improved = 0;
    const bool random = nLevels > 10;
    const int nSubsets = random ? 512 : (1 << (nLevels - 1)) - 1;
    std::vector<double> left(l.nClass);
    for (int i = 1; i <= nSubsets; ++i) {
        int flags[32] = {};
        for (int k = 0; k < nLevels; ++k) flags[k] = random ? (unif_rand() > 0.5 ? 1 : 0) : (i >> k) & 1;
        std::fill(left.begin(), left.end(), 0.0);
        for (int k = 0; k < nLevels; ++k)
            if (flags[k] == 1)
                for (int j = 0; j < l.nClass; ++j) left[j] += l.table[j + k * l.nClass];
        double total = 0.0, leftSq = 0.0, rightSq = 0.0;
        for (int j = 0; j < l.nClass; ++j) {
            total += left[j];
            leftSq += left[j] * left[j];
        }
        if (!(total > 1e-8 && l.nodeTotal - total > 1e-5)) continue;
        for (int j = 0; j < l.nClass; ++j) rightSq += (l.classTotals[j] - left[j]) * (l.classTotals[j] - left[j]);
        const double crit = leftSq / total + rightSq / (l.nodeTotal - total);
        if (crit > bestCrit) {
            bestCrit = crit;
            improved = 1;
            std::uint32_t code = 0;
            for (int k = 0; k < nLevels; ++k) code |= static_cast<std::uint32_t>(flags[k]) << k;
            bestCut = static_cast<int>(code);
        }
    }
}

// Weights whose sums depend on the order of addition, so that any change
// of that order shows in the criterion's bits; many levels absent, and
// enough classes to shrink the search's table of partial sums.
TEST(Catmax, SumsInLevelOrderBitForBitOnUnevenWeights) {
    unsigned s = 2024;
    auto next = [&s] {
        s = s * 1103515245U + 12345U;
        return (s >> 8) & 0xffffU;
    };
    for (int trial = 0; trial < 300; ++trial) {
        const int classChoices[] = {1, 2, 3, 5, 8, 9, 17, 40};
        const int levelChoices[] = {2, 3, 8, 10, 11, 12, 16, 20, 32};
        const int nClass = classChoices[next() % 8];
        const int nLevels = levelChoices[next() % 9];
        std::vector<std::vector<double>> perLevel(nLevels, std::vector<double>(nClass, 0.0));
        for (auto &level : perLevel) {
            if (next() % 3 == 0) continue;  // absent from the node
            for (double &w : level) w = next() % 4 == 0 ? 0.0 : 0.7 * (next() % 9) + 1e-3 * next() / 7.0;
        }
        Levels l(nClass, perLevel);
        double libCrit = trial % 2 == 0 ? -1e300 : l.nodeTotal * 0.4, refCrit = libCrit;
        int libImproved = -1, refImproved = -1, refCut = -1;
        hostSetSeed(trial);
        const int libCut = l.subsets(nLevels, libCrit, libImproved);
        const long long libDraws = hostDrawCount();
        hostSetSeed(trial);
        literalCatmax(l, nLevels, refCut, refCrit, refImproved);
        ASSERT_EQ(libDraws, hostDrawCount()) << "trial " << trial;
        ASSERT_EQ(libImproved, refImproved) << "trial " << trial;
        ASSERT_EQ(std::memcmp(&libCrit, &refCrit, sizeof(double)), 0) << "trial " << trial;
        if (refImproved != 1) continue;
        ASSERT_EQ(libCut, refCut) << "trial " << trial;
    }
}
