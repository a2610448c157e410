// movedata_: stable partition of every numeric row and of the case list,
// numeric and categorical splits, level 32, untouched categorical rows.
#include <gtest/gtest.h>

#include <vector>

#include "thornbeck.h"

namespace {

struct Partition {
    int nVar, nCase;
    std::vector<int> order, caseList, levelCount, goesLeft, scratch;
    int leftEnd = -1;

    int move(int nodeStart, int nodeEnd, int bestVar, int bestCut) {
        goesLeft.assign(nCase, -7);
        scratch.assign(nCase, 0);
        movedata_(order.data(), scratch.data(), &nVar, &nCase, &nodeStart, &nodeEnd, goesLeft.data(),
                  caseList.data(), &bestVar, levelCount.data(), &bestCut, &leftEnd);
        return leftEnd;
    }
    std::vector<int> row(int v) const {
        std::vector<int> r;
        for (int p = 0; p < nCase; ++p) r.push_back(order[v + p * nVar]);
        return r;
    }
};

// Row 0 is the split variable (cases sorted as 1, 3, 2, 4: the cut after
// position 2 sends cases 1 and 3 left); row 1 is another numeric variable
// sorted as 4, 2, 1, 3.
TEST(Movedata, NumericSplitPartitionsOtherRowsStably) {
    Partition p{2, 4, {1, 4, 3, 2, 2, 1, 4, 3}, {1, 2, 3, 4}, {1, 1}};
    EXPECT_EQ(p.move(1, 4, 1, 2), 2);
    EXPECT_EQ(p.goesLeft, (std::vector<int>{1, 0, 1, 0}));
    EXPECT_EQ(p.row(0), (std::vector<int>{1, 3, 2, 4}));  // own row unchanged
    EXPECT_EQ(p.row(1), (std::vector<int>{1, 3, 4, 2}));
    EXPECT_EQ(p.caseList, (std::vector<int>{1, 3, 2, 4}));  // follows the split variable
}

TEST(Movedata, ExampleSegmentBecomesLeftThenRight) {
    // Another variable's segment (c1, c2, c3, c4) = (5, 6, 7, 8) with
    // goesLeft (0, 1, 0, 1) becomes (6, 8, 5, 7). The split variable's
    // segment sorts 6, 8 | 5, 7.
    Partition p{2, 8, std::vector<int>(16, 0), {0, 0, 0, 0, 5, 6, 7, 8}, {1, 1}};
    const int split[8] = {1, 2, 3, 4, 6, 8, 5, 7};
    const int other[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int q = 0; q < 8; ++q) {
        p.order[0 + q * 2] = split[q];
        p.order[1 + q * 2] = other[q];
    }
    EXPECT_EQ(p.move(5, 8, 1, 6), 6);
    EXPECT_EQ(p.row(1), (std::vector<int>{1, 2, 3, 4, 6, 8, 5, 7}));
    EXPECT_EQ(p.row(0), (std::vector<int>{1, 2, 3, 4, 6, 8, 5, 7}));
    EXPECT_EQ(std::vector<int>(p.caseList.begin() + 4, p.caseList.end()), (std::vector<int>{6, 8, 5, 7}));
    EXPECT_EQ(std::vector<int>(p.caseList.begin(), p.caseList.begin() + 4), (std::vector<int>{0, 0, 0, 0}));
}

TEST(Movedata, CutAtTheNodeStartLeavesOneCaseLeft) {
    Partition p{1, 3, {2, 3, 1}, {2, 3, 1}, {1}};
    EXPECT_EQ(p.move(1, 3, 1, 1), 1);
    EXPECT_EQ(p.goesLeft, (std::vector<int>{0, 1, 0}));
}

// Variable 1 categorical with 32 levels, indexed by case: levels of cases
// 1..4 are 32, 5, 1, 2. Code {1, 32} sends cases 1 and 3 left; the
// categorical row and the case list order of each side are kept.
TEST(Movedata, CategoricalCodeWithLevel32) {
    Partition p{2, 4, {32, 1, 5, 2, 1, 3, 2, 4}, {4, 3, 2, 1}, {32, 1}};
    const std::vector<int> before = p.row(0);
    const int code = static_cast<int>(0x80000001u);
    EXPECT_EQ(p.move(1, 4, 1, code), 2);
    EXPECT_EQ(p.goesLeft, (std::vector<int>{1, 0, 1, 0}));
    EXPECT_EQ(p.caseList, (std::vector<int>{3, 1, 4, 2}));
    EXPECT_EQ(p.row(0), before);
    EXPECT_EQ(p.row(1), (std::vector<int>{1, 3, 2, 4}));
}

TEST(Movedata, LevelsOutsideTheCodeGoRight) {
    Partition p{1, 3, {3, 1, 2}, {1, 2, 3}, {3}};
    EXPECT_EQ(p.move(1, 3, 1, 0b010), 1);  // only level 2 left: case 3
    EXPECT_EQ(p.caseList, (std::vector<int>{3, 1, 2}));
}

}  // namespace
