// oob and TestSetError: the vote rule's draws, cases never out of bag,
// error rates and NaN for classes without counted cases.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/recorded_stream.h"
#include "thornbeck.h"

namespace {

using thornbeck::testing::inCall;
using thornbeck::testing::RecordedStream;

// draws is what the stream hands out, and used is how many of them the vote must consume.
struct OobCase {
    const char *name;
    std::vector<int> votes;  // one case, three classes
    std::vector<double> draws;
    long long used;
    int chosen;
};

class OobVoteRule : public ::testing::TestWithParam<OobCase> {};

TEST_P(OobVoteRule, DrawsForEveryClassAtLeastTheBest) {
    const OobCase &p = GetParam();
    // An inBag of 0 makes the case out of bag for this tree, and wrong starts at 9 so that a 0 or
    // 1 afterwards was written by oob.
    std::vector<int> votes = p.votes, label{1}, inBag{0}, treeClass{1}, wrong{9}, count{4}, oobClass{-7};
    std::vector<double> cutoff{1.0, 1.0, 1.0}, rates(4, -1.0);
    RecordedStream stream(p.draws);
    inCall([&] {
        oob(1, 3, inBag.data(), label.data(), treeClass.data(), wrong.data(), votes.data(), count.data(),
            rates.data(), oobClass.data(), cutoff.data());
    });
    EXPECT_EQ(stream.used(), p.used);
    EXPECT_EQ(oobClass[0], p.chosen);
    EXPECT_EQ(wrong[0], p.chosen != 1 ? 1 : 0);
    EXPECT_EQ(rates[0], p.chosen != 1 ? 1.0 : 0.0);
    // rates[0] is the overall rate and rates[c] that of class c. The one case has label 1, so the
    // first two agree.
    EXPECT_EQ(rates[1], rates[0]);
    EXPECT_TRUE(std::isnan(rates[2]));  // no counted case of class 2
    EXPECT_TRUE(std::isnan(rates[3]));
}

// Scores start against a best of 0. With votes 2, 2, 0 class 1 raises the best and draws, then
// class 2 ties and draws: it takes over at 0.34 but not at 0.3333. With 0, 0, 4 both zeros tie the
// start, so three draws are used. A class below the best draws nothing.
INSTANTIATE_TEST_SUITE_P(
    Scores, OobVoteRule,
    ::testing::Values(OobCase{"tie_second_wins_above_third", {2, 2, 0}, {0.0, 0.34}, 2, 2},
                      OobCase{"tie_first_stays", {2, 2, 0}, {0.9, 0.3333}, 2, 1},
                      OobCase{"zeros_then_positive", {0, 0, 4}, {0.9, 0.9, 0.0}, 3, 3},
                      OobCase{"clear_winner_first", {3, 1, 0}, {0.0}, 1, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Oob, CasesNeverOutOfBagDrawNothingAndAreNotCounted) {
    // Case 1 is in the bag and has a count of 0; it is also the one case of class 2, which is why
    // that class has no rate. Case 2 has one vote, for class 1.
    std::vector<int> votes{0, 0, 1, 0}, label{2, 1}, inBag{1, 0}, treeClass{1, 1}, wrong{9, 9}, count{0, 1},
        oobClass{-7, -7};
    std::vector<double> cutoff{0.5, 0.5}, rates(3, -1.0);
    RecordedStream stream({0.9});
    inCall([&] {
        oob(2, 2, inBag.data(), label.data(), treeClass.data(), wrong.data(), votes.data(), count.data(),
            rates.data(), oobClass.data(), cutoff.data());
    });
    EXPECT_EQ(stream.used(), 1);  // case 2 only: class 1 raises the best
    EXPECT_EQ(oobClass, (std::vector<int>{-7, 1}));
    // The 9 of case 1 is cleared to 0 even though the case is not counted.
    EXPECT_EQ(wrong, (std::vector<int>{0, 0}));
    EXPECT_EQ(rates[0], 0.0);
    EXPECT_EQ(rates[1], 0.0);
    EXPECT_TRUE(std::isnan(rates[2]));
}

TEST(TestSetError, AddsTheTreeVotesAndRatesOnlyWhenLabelled) {
    std::vector<double> votes{1, 0, 0, 1, 1, 0}, cutoff{0.5, 0.5};
    std::vector<int> treeClass{2, 1, 1}, label{2, 2, 1}, testClass{-7, -7, -7}, classCount{1, 2};
    std::vector<double> rates(3, -1.0);
    hostSetSeed(1);
    inCall([&] {
        TestSetError(votes.data(), treeClass.data(), label.data(), testClass.data(), 3, 2, 2, rates.data(), 0,
                     classCount.data(), cutoff.data());
    });
    // Votes lie class by class within a case. The tree votes 2, 1, 1, so (1, 0), (0, 1), (1, 0)
    // become (1, 1), (1, 1), (2, 0). The first two cases are tied, hence only the third class is
    // checked.
    EXPECT_EQ(votes, (std::vector<double>{1, 1, 1, 1, 2, 0}));
    EXPECT_EQ(testClass[2], 1);
    EXPECT_EQ(rates, (std::vector<double>{-1.0, -1.0, -1.0}));
    // Labelled, a third tree voting class 1 everywhere: votes (3, 0), (1, 2),
    // (3, 0) out of 3.
    votes = {2, 0, 0, 2, 2, 0};
    // Five draws are supplied and four are used, so a surplus draw would show in the count.
    std::vector<int> ones{1, 1, 1};
    RecordedStream stream({0.0, 0.0, 0.0, 0.0, 0.0});
    inCall([&] {
        TestSetError(votes.data(), ones.data(), label.data(), testClass.data(), 3, 2, 3, rates.data(), 1,
                     classCount.data(), cutoff.data());
    });
    EXPECT_EQ(stream.used(), 4);  // one draw per new best: 1, then 1 and 2, then 1
    EXPECT_EQ(votes, (std::vector<double>{3, 0, 1, 2, 3, 0}));
    EXPECT_EQ(testClass, (std::vector<int>{1, 2, 1}));
    // Labels 2, 2, 1 against classes 1, 2, 1: one error in three cases, none in the one case of
    // class 1 and one in the two of class 2.
    EXPECT_EQ(rates[0], 1.0 / 3.0);
    EXPECT_EQ(rates[1], 0.0 / 1.0);
    EXPECT_EQ(rates[2], 1.0 / 2.0);
}

TEST(TestSetError, EmptyTestSetStillDividesWhenLabelled) {
    std::vector<double> rates(3, -1.0), cutoff{0.5, 0.5};
    std::vector<int> classCount{0, 0};
    // With no cases the arrays are not read, so null will do, and each rate is 0 / 0.
    TestSetError(nullptr, nullptr, nullptr, nullptr, 0, 2, 1, rates.data(), 1, classCount.data(),
                 cutoff.data());
    for (double r : rates) EXPECT_TRUE(std::isnan(r));
}

}  // namespace
