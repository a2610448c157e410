// Shuffles among out-of-bag cases: draw counts, hand-worked shuffles from
// scripted uniforms, and the grouped shuffle against a direct reading of its
// rule (every code in increasing order, cases in case order).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/recorded_stream.h"
#include "thornbeck.h"
#include "thornbeck_host.h"

namespace {

using thornbeck::testing::DrawCounter;
using thornbeck::testing::RecordedStream;

// nVar x nCase matrix whose entry (m, n) is 100 m + n, so every value tells
// where it came from.
std::vector<double> labelledMatrix(int nVar, int nCase) {
    std::vector<double> x(static_cast<size_t>(nVar) * nCase);
    for (int n = 0; n < nCase; ++n)
        for (int m = 0; m < nVar; ++m) x[m + n * nVar] = 100.0 * m + n;
    return x;
}

std::vector<double> row(const std::vector<double> &x, int m, int nVar) {
    std::vector<double> r;
    for (size_t n = 0; n * nVar < x.size(); ++n) r.push_back(x[m + n * nVar]);
    return r;
}

TEST(PermuteOOB, NoOutOfBagCaseDrawsNothing) {
    auto x = labelledMatrix(2, 4);
    const auto before = x;
    std::vector<int> inBag{1, 1, 2, 1};
    RecordedStream stream({0.9, 0.9});
    permuteOOB(1, x.data(), inBag.data(), 4, 2);
    EXPECT_EQ(stream.used(), 0);
    EXPECT_EQ(x, before);
}

TEST(PermuteOOB, OneOutOfBagCaseTakesOneDrawAndKeepsItsValue) {
    auto x = labelledMatrix(2, 3);
    const auto before = x;
    std::vector<int> inBag{1, 0, 1};
    RecordedStream stream({0.99, 0.5});
    permuteOOB(0, x.data(), inBag.data(), 3, 2);
    EXPECT_EQ(stream.used(), 1);
    EXPECT_EQ(x, before);
}

struct TwoCaseShuffle {
    double firstDraw;
    bool swapped;
};

class PermuteTwoCases : public ::testing::TestWithParam<TwoCaseShuffle> {};

TEST_P(PermuteTwoCases, FirstDrawDecidesTheSwap) {
    // Cases 0 and 2 are out of bag; case 1 is in the bag.
    auto x = labelledMatrix(2, 3);
    std::vector<int> inBag{0, 1, 0};
    RecordedStream stream({GetParam().firstDraw, 0.999});
    permuteOOB(1, x.data(), inBag.data(), 3, 2);
    EXPECT_EQ(stream.used(), 2);
    const std::vector<double> expected =
        GetParam().swapped ? std::vector<double>{102, 101, 100} : std::vector<double>{100, 101, 102};
    EXPECT_EQ(row(x, 1, 2), expected);
    EXPECT_EQ(row(x, 0, 2), (std::vector<double>{0, 1, 2}));
}

INSTANTIATE_TEST_SUITE_P(Draws, PermuteTwoCases,
                         ::testing::Values(TwoCaseShuffle{0.0, true}, TwoCaseShuffle{0.4999, true},
                                           TwoCaseShuffle{0.5, false},
                                           TwoCaseShuffle{0.9999, false}),
                         [](const auto &info) { return "Draw" + std::to_string(info.index); });

TEST(PermuteOOB, FourValuesFollowTheScriptedShuffle) {
    // Out-of-bag cases 0, 2, 3, 5 hold a, b, c, d = 0, 2, 3, 5 in row 0.
    // j=3: i=trunc(4*.6)=2 -> a b d c; j=2: i=trunc(3*.1)=0 -> d b a c;
    // j=1: i=trunc(2*.7)=1 -> unchanged; j=0: i=0.
    auto x = labelledMatrix(1, 6);
    std::vector<int> inBag{0, 1, 0, 0, 3, 0};
    RecordedStream stream({0.6, 0.1, 0.7, 0.2, 0.5});
    permuteOOB(0, x.data(), inBag.data(), 6, 1);
    EXPECT_EQ(stream.used(), 4);
    EXPECT_EQ(x, (std::vector<double>{5, 1, 2, 0, 4, 3}));
}

TEST(PermuteOOB, NoCasesDoesNothing) {
    RecordedStream stream({0.5});
    permuteOOB(0, nullptr, nullptr, 0, 3);
    EXPECT_EQ(stream.used(), 0);
}

// The grouped shuffle as its rule reads: every code 0 .. nGroups-1 in turn,
// collecting its out-of-bag cases in case order. Usable for small nGroups.
void referenceGroupShuffle(int permVar, std::vector<double> &x, const std::vector<int> &inBag,
                           int nVar, const std::vector<int> &code, int nGroups) {
    const int nCase = static_cast<int>(inBag.size());
    for (int g = 0; g < nGroups; ++g) {
        std::vector<int> members;
        for (int n = 0; n < nCase; ++n)
            if (inBag[n] == 0 && code[n] == g) members.push_back(n);
        for (int j = static_cast<int>(members.size()) - 1; j >= 0; --j) {
            const int i = static_cast<int>((j + 1) * unif_rand());
            std::swap(x[permVar + members[j] * nVar], x[permVar + members[i] * nVar]);
        }
    }
}

// The same rule for sparse, large codes: the groups that occur, by code.
void referenceSparseGroupShuffle(int permVar, std::vector<double> &x,
                                 const std::vector<int> &inBag, int nVar,
                                 const std::vector<int> &code, int nGroups) {
    std::map<int, std::vector<int>> groups;
    for (size_t n = 0; n < inBag.size(); ++n)
        if (inBag[n] == 0 && code[n] >= 0 && code[n] < nGroups)
            groups[code[n]].push_back(static_cast<int>(n));
    for (auto &[g, members] : groups) {
        for (int j = static_cast<int>(members.size()) - 1; j >= 0; --j) {
            const int i = static_cast<int>((j + 1) * unif_rand());
            std::swap(x[permVar + members[j] * nVar], x[permVar + members[i] * nVar]);
        }
    }
}

TEST(PermuteOOBGroup, GroupsAreShuffledInCodeOrderWithScriptedDraws) {
    // Case:    0  1  2  3  4  5  6  7
    // inBag:   0  0  0  1  0  0  0  0
    // code:    2  0  2  0  1  0  3 -1   (nGroups 3: codes 3 and -1 stay)
    // Group 0 = cases 1, 5 (draw .2 swaps them, then one more draw);
    // group 1 = case 4 (one draw); group 2 = cases 0, 2 (draw .7 keeps).
    auto x = labelledMatrix(1, 8);
    std::vector<int> inBag{0, 0, 0, 1, 0, 0, 0, 0};
    std::vector<int> code{2, 0, 2, 0, 1, 0, 3, -1};
    RecordedStream stream({0.2, 0.5, 0.9, 0.7, 0.1, 0.3});
    permuteOOBGroup(0, x.data(), inBag.data(), 8, 1, code.data(), 3);
    EXPECT_EQ(stream.used(), 5);
    EXPECT_EQ(x, (std::vector<double>{0, 5, 2, 3, 4, 1, 6, 7}));
}

TEST(PermuteOOBGroup, OneGroupMatchesThePlainShuffle) {
    const int nVar = 3;
    const int nCase = 40;
    std::vector<int> inBag(nCase);
    for (int n = 0; n < nCase; ++n) inBag[n] = (n * 7) % 3 == 0 ? 1 : 0;
    std::vector<int> code(nCase, 0);

    auto plain = labelledMatrix(nVar, nCase);
    hostSetSeed(11);
    DrawCounter plainDraws;
    permuteOOB(2, plain.data(), inBag.data(), nCase, nVar);
    const long long plainUsed = plainDraws.used();

    auto grouped = labelledMatrix(nVar, nCase);
    hostSetSeed(11);
    DrawCounter groupedDraws;
    permuteOOBGroup(2, grouped.data(), inBag.data(), nCase, nVar, code.data(), 1);
    EXPECT_EQ(groupedDraws.used(), plainUsed);
    EXPECT_EQ(grouped, plain);
    EXPECT_NE(plain, labelledMatrix(nVar, nCase));
}

struct GroupCase {
    const char *name;
    int nGroups;
    int codeRange;   // codes drawn in -2 .. codeRange-1 (before scaling)
    int codeScale;   // code = drawn value * codeScale
};

class PermuteOOBGroupRandom : public ::testing::TestWithParam<GroupCase> {};

TEST_P(PermuteOOBGroupRandom, MatchesTheRuleOnRandomCodes) {
    const auto &p = GetParam();
    const int nVar = 2;
    const int nCase = 300;
    hostSetSeed(5);
    std::vector<int> inBag(nCase);
    std::vector<int> code(nCase);
    for (int n = 0; n < nCase; ++n) {
        inBag[n] = unif_rand() < 0.4 ? 1 : 0;
        code[n] = (static_cast<int>(unif_rand() * (p.codeRange + 2)) - 2) * p.codeScale;
    }
    int oobInRange = 0;
    for (int n = 0; n < nCase; ++n)
        oobInRange += inBag[n] == 0 && code[n] >= 0 && code[n] < p.nGroups ? 1 : 0;

    auto expected = labelledMatrix(nVar, nCase);
    hostSetSeed(21);
    if (p.nGroups <= 4096)
        referenceGroupShuffle(1, expected, inBag, nVar, code, p.nGroups);
    else
        referenceSparseGroupShuffle(1, expected, inBag, nVar, code, p.nGroups);

    auto actual = labelledMatrix(nVar, nCase);
    hostSetSeed(21);
    DrawCounter draws;
    permuteOOBGroup(1, actual.data(), inBag.data(), nCase, nVar, code.data(), p.nGroups);
    EXPECT_EQ(draws.used(), oobInRange);
    EXPECT_EQ(actual, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, PermuteOOBGroupRandom,
    ::testing::Values(GroupCase{"FewGroups", 4, 6, 1}, GroupCase{"ManySmallGroups", 300, 400, 1},
                      GroupCase{"CodesAboveOneByte", 4096, 4000, 1},
                      GroupCase{"LowByteAlwaysZero", 1 << 20, 50, 256},
                      GroupCase{"ThirtyBitCodes", 1 << 30, 64, (1 << 30) / 64}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PermuteOOBGroup, InBagCasesNeverChange) {
    auto x = labelledMatrix(1, 6);
    std::vector<int> inBag{1, 0, 1, 0, 1, 0};
    std::vector<int> code{0, 0, 0, 0, 0, 0};
    RecordedStream stream({0.0, 0.9, 0.0});
    permuteOOBGroup(0, x.data(), inBag.data(), 6, 1, code.data(), 1);
    // j=2: i=0 swaps out-of-bag values 1 and 5; j=1: i=1 keeps them.
    EXPECT_EQ(stream.used(), 3);
    EXPECT_EQ(x, (std::vector<double>{0, 5, 2, 3, 4, 1}));
}

}  // namespace
