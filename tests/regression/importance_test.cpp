// Permutation importance of regRF: one tree's delta, local importance and
// kept permutation checked against the kept forest, conditional shuffles
// that stay within groups, one group equal to the plain shuffles, unused
// variables, NaN rules, and x restored bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "regression_fixture.h"
#include "thornbeck.h"
#include "thornbeck_host.h"

namespace {

using thornbeck::testing::fillRandom;
using thornbeck::testing::kUnwritten;
using thornbeck::testing::kUnwrittenInt;
using thornbeck::testing::RegRFCall;

// 60 cases, 4 variables (one categorical); variable 3 is constant, so no
// tree ever splits on it.
RegRFCall importanceForest(int ntree, int seed) {
    // Variable 1 is the categorical one, with four categories. x is stored case by case, so value
    // v of case n is at v + n * nVar; the constant of case 2 is therefore at 3 + 2 * 4 = 11.
    RegRFCall call;
    fillRandom(call, 60, 4, seed, {1, 4, 1, 1});
    for (int n = 0; n < call.nCase; ++n) call.x[3 + n * 4] = 0.25;
    call.ntree = ntree;
    call.nVarTry = 2;
    call.minNodeSize = 4;
    call.doImportance = 1;
    call.doLocalImportance = 1;
    call.keepLastPermutation = 1;
    return call;
}

// Does some tree of the kept forest split on v?
bool usedByForest(const RegRFCall &call, int v) {
    for (int j = 0; j < call.ntree; ++j)
        for (int k = 0; k < call.nodeCount[j]; ++k) {
            // Each tree has maxNodes slots of its own in the kept arrays: with maxNodes 100, node
            // 2 of tree 3 is at 302. State -3 marks a node that was split, and splitVar counts
            // variables from 1, hence v + 1.
            const long at = static_cast<long>(j) * call.maxNodes + k;
            if (call.nodeState[at] == -3 && call.splitVar[at] == v + 1) return true;
        }
    return false;
}

// A condMaxSplits of 0 asks for plain shuffles, and a positive value for shuffles within groups of
// cases.
struct OneTreeCase {
    const char *name;
    int condMaxSplits;
};

class RegRFOneTreeImportance : public ::testing::TestWithParam<OneTreeCase> {};

// With one tree and one shuffle, the kept permutation lets the test redo
// the importance step from the kept tree.
TEST_P(RegRFOneTreeImportance, DeltaAndLocalImportanceFromTheKeptPermutation) {
    auto call = importanceForest(1, 21);
    call.condMaxSplits = GetParam().condMaxSplits;
    call.condVarMask.assign(16, 1);
    hostSetSeed(8);
    call.run();

    const int nCase = call.nCase;
    const int nVar = call.nVar;
    std::vector<double> base;
    std::vector<int> nodes;
    // The run has put x back by now, so these are the predictions on the data as passed. With a
    // single tree the forest prediction is that tree's own, which is what allows exact comparisons
    // below.
    call.predictWithForest(call.x, nCase, base, nodes);
    std::vector<int> used(nVar, 0);
    for (int k = 0; k < call.nodeCount[0]; ++k)
        if (call.nodeState[k] == -3) used[call.splitVar[k] - 1] = 1;
    // Both branches of the loop below need a subject: variable 3 for the unused one, the other
    // three for the shuffled one. A seed or fixture change that leaves one of them unsplit stops
    // the test here.
    ASSERT_EQ(used[3], 0);
    ASSERT_EQ(used[0] + used[1] + used[2], 3) << "the fixture should use all three";

    for (int v = 0; v < nVar; ++v) {
        SCOPED_TRACE("variable " + std::to_string(v));
        // The kept permutation and the group codes are stored variable by variable, unlike x and
        // localImportance. For variable 2 and case 5 the permuted value is at 2 * 60 + 5 = 125,
        // the original at 2 + 5 * 4 = 22.
        const double *permuted = call.lastPermutedX.data() + v * nCase;
        const int *codes = call.lastGroupCode.data() + v * nCase;
        if (used[v] == 0) {
            EXPECT_EQ(call.importance[v], 0.0);
            EXPECT_EQ(call.importanceSD[v], 0.0);
            for (int n = 0; n < nCase; ++n) {
                // The fill value is still there, which shows that a variable the tree never splits
                // on is skipped and not shuffled without effect.
                EXPECT_EQ(permuted[n], kUnwritten);
                EXPECT_EQ(codes[n], kUnwrittenInt);
                const double li = call.localImportance[v + n * nVar];
                // Local importance is divided by the number of trees that left the case out. An
                // out-of-bag case gets 0 here, while one that was in the bag has 0/0.
                if (call.oobCount[n] > 0) EXPECT_EQ(li, 0.0);
                else EXPECT_TRUE(std::isnan(li));
            }
            continue;
        }
        // In-bag values stay; out-of-bag values only move among cases of
        // one group (all cases form one group without conditioning).
        std::map<int, std::vector<double>> before, after;
        for (int n = 0; n < nCase; ++n) {
            const double original = call.x[v + n * nVar];
            if (call.keptInBag[n] != 0) {
                EXPECT_EQ(permuted[n], original);
                continue;
            }
            // Plain shuffles write no codes, so the fill value must not be used as a group;
            // everything goes to group 0 instead.
            const int group = call.condMaxSplits > 0 ? codes[n] : 0;
            before[group].push_back(original);
            after[group].push_back(permuted[n]);
        }
        // Sorting both sides compares them as multisets: order is free, but a value lost,
        // duplicated or moved to another group shows. Both maps have the same keys because they
        // are filled together.
        for (auto &[g, values] : before) {
            std::sort(values.begin(), values.end());
            std::sort(after[g].begin(), after[g].end());
            EXPECT_EQ(values, after[g]) << "group " << g;
        }
        if (call.condMaxSplits > 0) {
            auto tree = call;  // groupRegTreeCross takes non-const arrays
            std::vector<int> expected(nCase);
            groupRegTreeCross(tree.x.data(), nCase, nVar, tree.nodeState.data(),
                              tree.splitPoint.data(), tree.splitVar.data(), call.nodeCount[0],
                              tree.levelCount.data(), call.maxLevels, v, expected.data(),
                              call.condMaxSplits, tree.condVarMask.data());
            // The codes cover all cases, in-bag ones included, although only out-of-bag values are
            // shuffled.
            EXPECT_EQ(std::vector<int>(codes, codes + nCase), expected);
        } else {
            EXPECT_EQ(codes[0], kUnwrittenInt);
        }

        // Only the column of v changes, so any difference between moved and base comes from this
        // one permutation.
        auto shuffled = call.x;
        for (int n = 0; n < nCase; ++n) shuffled[v + n * nVar] = permuted[n];
        std::vector<double> moved;
        call.predictWithForest(shuffled, nCase, moved, nodes);
        double treeErr = 0.0;
        double permErr = 0.0;
        int nOob = 0;
        for (int n = 0; n < nCase; ++n) {
            if (call.keptInBag[n] != 0) continue;
            const double r = base[n] - call.y[n];
            const double d = moved[n] - call.y[n];
            treeErr += r * r;
            permErr += d * d;
            ++nOob;
            // With one tree and one repeat the divisor is 1. For y = 2, base 2.5 and moved 4, r is
            // 0.5 and d is 2, giving 4 - 0.25 = 3.75. A negative value is possible when the
            // shuffle happens to help a case.
            EXPECT_EQ(call.localImportance[v + n * nVar], (d * d - r * r) / 1.0) << n;
        }
        // The comparison is exact, so the errors have to be summed in case order and divided in
        // this sequence; another order could round differently.
        EXPECT_EQ(call.importance[v], (permErr / 1.0 - treeErr) / nOob);
        EXPECT_EQ(call.importanceSD[v], 0.0);  // one tree: no spread
    }
}

INSTANTIATE_TEST_SUITE_P(Shuffles, RegRFOneTreeImportance,
                         ::testing::Values(OneTreeCase{"Plain", 0}, OneTreeCase{"Conditional", 3},
                                           OneTreeCase{"ThirtySplits", 30}),
                         [](const auto &info) { return std::string(info.param.name); });

// Equal bit patterns, so that NaNs compare equal too.
bool sameBits(const std::vector<double> &a, const std::vector<double> &b) {
    // The size test comes first so that memcmp never reads past the shorter vector. Comparing bits
    // also tells 0.0 from -0.0, which == would not.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// maskSet selects the mask with only its diagonal set, otherwise the fixture's own mask stays.
// writesCodes says whether the run goes through the grouping step and so leaves code 0 for the
// variables it shuffled.
struct SameAsPlainCase {
    const char *name;
    int condMaxSplits;
    bool maskSet;
    bool writesCodes;
};

class RegRFConditionalAsPlain : public ::testing::TestWithParam<SameAsPlainCase> {};

// One group holding every case (no conditioning split applies), or a
// negative limit (taken as 0): the draws and results of plain shuffles.
TEST_P(RegRFConditionalAsPlain, SameResultsAsPlainShuffles) {
    const auto &c = GetParam();
    auto plain = importanceForest(5, 23);
    plain.permRepeats = 2;
    auto other = plain;
    other.condMaxSplits = c.condMaxSplits;
    if (c.maskSet) {
        // Only the diagonal: splits on the permuted variable never count.
        other.condVarMask.assign(16, 0);
        // The mask is 4 by 4, so the diagonal is at 0, 5, 10 and 15.
        for (int v = 0; v < 4; ++v) other.condVarMask[v + 4 * v] = 1;
    }
    hostSetSeed(4);
    thornbeck::testing::DrawCounter plainDraws;
    plain.run();
    // The count is read before the generator is seeded again, so that it covers the plain run
    // alone.
    const long long plainUsed = plainDraws.used();
    hostSetSeed(4);
    thornbeck::testing::DrawCounter otherDraws;
    other.run();
    // Equal results could hide an extra draw at the very end of the run; the count would show it.
    EXPECT_EQ(otherDraws.used(), plainUsed);
    EXPECT_TRUE(sameBits(other.importance, plain.importance));
    EXPECT_TRUE(sameBits(other.importanceSD, plain.importanceSD));
    EXPECT_TRUE(sameBits(other.localImportance, plain.localImportance));  // NaN for never-out-of-bag cases
    EXPECT_TRUE(sameBits(other.lastPermutedX, plain.lastPermutedX));
    for (size_t i = 0; i < plain.lastGroupCode.size(); ++i) {
        EXPECT_EQ(plain.lastGroupCode[i], kUnwrittenInt);
        // Codes and permuted values share one layout, so the same index tells whether this
        // variable was shuffled.
        const bool written = other.lastPermutedX[i] != kUnwritten;  // a used variable
        EXPECT_EQ(other.lastGroupCode[i], c.writesCodes && written ? 0 : kUnwrittenInt) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RegRFConditionalAsPlain,
                         ::testing::Values(SameAsPlainCase{"MaskOfZeros", 5, false, true},
                                           SameAsPlainCase{"OnlyTheDiagonal", 5, true, true},
                                           SameAsPlainCase{"NegativeLimit", -2, false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// The counterpart of the equality cases above: with the same data and seed, a full mask has to
// change the outcome. Without this, conditioning that did nothing at all would still pass them.
TEST(RegRFImportance, ConditionalShufflesDifferFromPlainOnes) {
    auto plain = importanceForest(5, 23);
    auto conditional = plain;
    conditional.condMaxSplits = 4;
    conditional.condVarMask.assign(16, 1);
    hostSetSeed(4);
    plain.run();
    hostSetSeed(4);
    conditional.run();
    EXPECT_NE(conditional.importance, plain.importance);
    EXPECT_NE(conditional.lastPermutedX, plain.lastPermutedX);
}

struct RestoreCase {
    const char *name;
    int condMaxSplits;
    int permRepeats;
    int doLocalImportance;
};

class RegRFRestoresX : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(RegRFRestoresX, XIsBitForBitWhatTheCallerPassed) {
    const auto &c = GetParam();
    auto call = importanceForest(6, 25);
    call.condMaxSplits = c.condMaxSplits;
    call.condVarMask.assign(16, 1);
    call.permRepeats = c.permRepeats;
    call.doLocalImportance = c.doLocalImportance;
    call.x[4] = -0.0;  // a signed zero (numeric variable 0 of case 1) must survive too
    // The snapshot is taken after the signed zero is stored and before the run, which shuffles
    // columns of x in place and has to undo it.
    const auto before = call.x;
    hostSetSeed(6);
    call.run();
    ASSERT_EQ(call.x.size(), before.size());
    EXPECT_EQ(std::memcmp(call.x.data(), before.data(), before.size() * sizeof(double)), 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, RegRFRestoresX,
                         ::testing::Values(RestoreCase{"Plain", 0, 1, 0},
                                           RestoreCase{"PlainRepeated", 0, 3, 1},
                                           RestoreCase{"Conditional", 6, 2, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// Replays the whole stream of a call: per tree the sampling draws, nVarTry
// per node (minNodeSize 0 and ample room: every node is searched), then for
// each used variable in increasing order `permRepeats` shuffles of its
// out-of-bag values in case order. Each tree's delta then follows from the
// kept tree, and the mean, standard error and local importances from the
// deltas.
TEST(RegRFImportance, MeanStandardErrorAndLocalImportanceOverTrees) {
    auto call = importanceForest(4, 27);
    call.minNodeSize = 0;
    call.permRepeats = 2;
    call.keepLastPermutation = 0;
    hostSetSeed(12);
    call.run();

    const int nCase = call.nCase;
    const int nVar = call.nVar;
    std::vector<double> sum(nVar, 0.0), sumSq(nVar, 0.0), local(static_cast<size_t>(nVar) * nCase, 0.0);
    hostSetSeed(12);
    for (int j = 0; j < call.ntree; ++j) {
        const long slice = static_cast<long>(j) * call.maxNodes;
        // These draws are thrown away to bring the generator to the tree's first shuffle. With
        // sampleSize 60, nVarTry 2 and 15 nodes that is 60 + 30 = 90; one too many or too few
        // would shift every later shuffle.
        for (long d = 0; d < call.sampleSize + static_cast<long>(call.nVarTry) * call.nodeCount[j]; ++d)
            unif_rand();
        // Predicts with tree j alone, through its slice of the node arrays, and takes the data by
        // value so that the caller's copy stays as it is.
        auto predict = [&](std::vector<double> data) {
            std::vector<double> pred(nCase);
            std::vector<int> nodes(nCase);
            predictRegTree(data.data(), nCase, nVar, call.leftChild.data() + slice,
                           call.rightChild.data() + slice, call.nodeState.data() + slice,
                           pred.data(), call.splitPoint.data() + slice,
                           call.nodeValue.data() + slice, call.splitVar.data() + slice,
                           call.nodeCount[j], call.levelCount.data(), call.maxLevels, nodes.data());
            return pred;
        };
        const auto base = predict(call.x);
        std::vector<int> oob;
        double treeErr = 0.0;
        for (int n = 0; n < nCase; ++n)
            if (call.keptInBag[n + j * nCase] == 0) {
                oob.push_back(n);
                treeErr += (base[n] - call.y[n]) * (base[n] - call.y[n]);
            }
        std::vector<int> used(nVar, 0);
        for (int k = 0; k < call.nodeCount[j]; ++k)
            if (call.nodeState[slice + k] == -3) used[call.splitVar[slice + k] - 1] = 1;
        for (int v = 0; v < nVar; ++v) {
            // An unused variable takes no draws, so skipping it keeps the replay in step. It adds
            // nothing to the sums, yet the tree still counts in the mean below.
            if (used[v] == 0) continue;
            // The copy is made once per variable, outside the repeats: the second shuffle starts
            // from the result of the first. Copying afresh for each repeat would give other values
            // from the same draws.
            auto shuffled = call.x;
            double permErr = 0.0;
            for (int r = 0; r < call.permRepeats; ++r) {
                std::vector<double> values;
                for (int n : oob) values.push_back(shuffled[v + n * nVar]);
                // Goes from the last value down and swaps each with one at or before it: for i = 4
                // and a draw of 0.5, the partner is int(2.5) = 2. At i = 0 the swap changes
                // nothing, but its draw is part of the stream and must be taken.
                for (int i = static_cast<int>(values.size()) - 1; i >= 0; --i)
                    std::swap(values[i], values[static_cast<int>((i + 1) * unif_rand())]);
                for (size_t i = 0; i < oob.size(); ++i) shuffled[v + oob[i] * nVar] = values[i];
                const auto moved = predict(shuffled);
                for (int n : oob) {
                    const double d = moved[n] - call.y[n];
                    const double e = base[n] - call.y[n];
                    permErr += d * d;
                    local[v + n * nVar] += (d * d - e * e) / call.permRepeats;
                }
            }
            // For a permuted error of 30 over 2 repeats, a tree error of 9 and 20 out-of-bag
            // cases, the delta is (15 - 9) / 20 = 0.3.
            const double delta = (permErr / call.permRepeats - treeErr) / static_cast<double>(oob.size());
            sum[v] += delta;
            sumSq[v] += delta * delta;
        }
    }
    for (int v = 0; v < nVar; ++v) {
        // Divides by all trees, not just those using v. Deltas 0.2 and 0.6 in two of four trees
        // give a mean of 0.2, and a standard error of sqrt((0.4 / 4 - 0.04) / 4), about 0.122.
        const double mean = sum[v] / call.ntree;
        EXPECT_DOUBLE_EQ(call.importance[v], mean) << v;
        const double se = std::sqrt((sumSq[v] / call.ntree - mean * mean) / call.ntree);
        if (usedByForest(call, v)) { EXPECT_GT(se, 0.0) << v; }
        // The variance is a difference of two close numbers, where rounding grows, so a tolerance
        // replaces the tighter comparison used for the mean.
        EXPECT_NEAR(call.importanceSD[v], se, 1e-12 * (1 + se)) << v;
        for (int n = 0; n < nCase; ++n) {
            const double li = call.localImportance[v + n * nVar];
            if (call.oobCount[n] == 0) {
                EXPECT_TRUE(std::isnan(li)) << v << "," << n;
                continue;
            }
            // The divisor is the number of trees that left this case out, unlike the mean above,
            // which uses ntree.
            EXPECT_DOUBLE_EQ(li, local[v + n * nVar] / call.oobCount[n]) << v << "," << n;
        }
    }
    EXPECT_EQ(call.importance[3], 0.0);  // the constant variable
    EXPECT_EQ(call.importanceSD[3], 0.0);
}

TEST(RegRFImportance, ZeroRepeatsGiveNaNForUsedVariables) {
    auto call = importanceForest(2, 29);
    call.permRepeats = 0;
    call.doLocalImportance = 0;
    // The same call without importance draws only for sampling and growing, which gives the count
    // to compare with.
    auto without = call;
    without.doImportance = 0;
    hostSetSeed(2);
    thornbeck::testing::DrawCounter withoutDraws;
    without.run();
    const long long sampleAndGrowth = withoutDraws.used();
    hostSetSeed(2);
    thornbeck::testing::DrawCounter draws;
    call.run();
    EXPECT_EQ(draws.used(), sampleAndGrowth);  // no shuffle takes place
    for (int v = 0; v < 3; ++v) {
        EXPECT_TRUE(std::isnan(call.importance[v])) << v;  // 0/0
        // With importance on, the gain sums fill the second column, starting at nVar; with it off,
        // they are in the first. The growth part of the result is thus unaffected by the missing
        // shuffles.
        EXPECT_EQ(call.importance[call.nVar + v], without.importance[v]) << v;  // gainSum
    }
    // Variable 3 is skipped before any division by the repeats, so it stays 0 and does not turn
    // into NaN.
    EXPECT_EQ(call.importance[3], 0.0);
}

}  // namespace
