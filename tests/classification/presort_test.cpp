// makeA and modA: order and dense rank rows, categorical rows, and the
// restriction of a copy of the order to a tree's in-bag cases.
#include <gtest/gtest.h>

#include <vector>

#include "support/recorded_stream.h"
#include "thornbeck.h"

namespace {

using thornbeck::testing::inCall;

struct Presort {
    // Both are laid out like x, nVar values per case, so entry k of row m sits at m + k * nVar. On
    // a numeric row order holds 1-based case numbers by ascending value, while rank is indexed by
    // case.
    std::vector<int> order, rank;
};

Presort presort(std::vector<double> x, int nVar, std::vector<int> levelCount) {
    const int nCase = static_cast<int>(x.size()) / nVar;
    // The fill of -7 is no case number, level or rank, so an entry that still reads -7 was not
    // written.
    Presort p{std::vector<int>(x.size(), -7), std::vector<int>(x.size(), -7)};
    inCall([&] { makeA(x.data(), nVar, nCase, levelCount.data(), p.order.data(), p.rank.data()); });
    return p;
}

TEST(MakeA, DenseRanksAndAscendingOrder) {
    const Presort p = presort({2.0, 1.0, 2.0, 3.0}, 1, {1});
    EXPECT_EQ(p.rank, (std::vector<int>{2, 1, 2, 3}));
    EXPECT_EQ(p.order[0], 2);
    EXPECT_EQ(p.order[3], 4);
    // Cases 1 and 3 both hold 2.0, and the order among equal values is left open, so either
    // arrangement passes.
    EXPECT_TRUE((p.order[1] == 1 && p.order[2] == 3) || (p.order[1] == 3 && p.order[2] == 1));
}

TEST(MakeA, EqualValuesShareRankOne) {
    const Presort p = presort({0.5, 0.5, 0.5}, 1, {1});
    EXPECT_EQ(p.rank, (std::vector<int>{1, 1, 1}));
}

TEST(MakeA, SingleCaseLeavesTheRankUnwritten) {
    const Presort p = presort({4.2}, 1, {1});
    EXPECT_EQ(p.order, (std::vector<int>{1}));
    EXPECT_EQ(p.rank, (std::vector<int>{-7}));
}

// Two variables interleaved per case: row 0 numeric, row 1 categorical.
TEST(MakeA, CategoricalRowsHoldLevelsByCaseAndNoRanks) {
    const Presort p = presort({0.9, 3.0, 0.1, 1.0, 0.5, 2.0}, 2, {1, 3});
    EXPECT_EQ(p.order[0], 2);  // numeric row: cases 2, 3, 1
    EXPECT_EQ(p.order[2], 3);
    EXPECT_EQ(p.order[4], 1);
    EXPECT_EQ(p.order[1], 3);  // categorical row: levels of cases 1, 2, 3
    EXPECT_EQ(p.order[3], 1);
    EXPECT_EQ(p.order[5], 2);
    EXPECT_EQ(p.rank[0], 3);
    EXPECT_EQ(p.rank[2], 1);
    EXPECT_EQ(p.rank[4], 2);
    EXPECT_EQ(p.rank[1], -7);
    EXPECT_EQ(p.rank[3], -7);
}

TEST(ModA, CompactsNumericRowsInOrderAndCountsEachCaseOnce) {
    // Cases 1..8, variable values chosen so the sorted order is 5,2,7,... .
    std::vector<double> x{0.8, 0.2, 0.7, 0.6, 0.1, 0.9, 0.3, 0.5};
    Presort p = presort(x, 1, {1});
    // Asserted first, because the compacted row expected below is this row with the cases outside
    // the bag dropped.
    ASSERT_EQ(p.order, (std::vector<int>{5, 2, 7, 8, 4, 3, 1, 6}));
    // Case 2 is drawn twice but counts once: cases 2, 5 and 7 are in the bag, so nInBag is 3.
    std::vector<int> inBag{0, 2, 0, 0, 1, 0, 1, 0};
    std::vector<int> caseList(8, -7);
    // Starting from -1 shows that modA sets the count and does not add to it.
    int nInBag = -1;
    modA(p.order.data(), &nInBag, 8, 1, std::vector<int>{1}.data(), 1, caseList.data(), inBag.data());
    EXPECT_EQ(nInBag, 3);
    EXPECT_EQ(std::vector<int>(p.order.begin(), p.order.begin() + 3), (std::vector<int>{5, 2, 7}));
    EXPECT_EQ(caseList, std::vector<int>(8, -7));  // maxLevels = 1: untouched
}

TEST(ModA, BuildsTheCaseListAndSkipsCategoricalRows) {
    std::vector<double> x{0.8, 2.0, 0.2, 1.0, 0.7, 2.0};
    Presort p = presort(x, 2, {1, 2});
    const std::vector<int> categorical{p.order[1], p.order[3], p.order[5]};
    std::vector<int> inBag{1, 0, 1}, caseList(3, -7), levelCount{1, 2};
    int nInBag = 0;
    // With maxLevels above 1 modA also lists the in-bag cases in ascending order; the third slot
    // keeps its -7.
    modA(p.order.data(), &nInBag, 3, 2, levelCount.data(), 2, caseList.data(), inBag.data());
    EXPECT_EQ(nInBag, 2);
    EXPECT_EQ(caseList, (std::vector<int>{1, 3, -7}));
    // The numeric row was 2, 3, 1; dropping case 2 leaves 3, 1 at indices 0 and 2.
    EXPECT_EQ(p.order[0], 3);
    EXPECT_EQ(p.order[2], 1);
    EXPECT_EQ((std::vector<int>{p.order[1], p.order[3], p.order[5]}), categorical);
}

}  // namespace
