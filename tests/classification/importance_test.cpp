// Permutation importance of classRF, checked against the kept last tree
// routed again over the recorded permuted values, plus the restored x,
// unused variables, the gain column and the conditional variant.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "classrf_fixture.h"
#include "support/recorded_stream.h"
#include "thornbeck.h"
#include "thornbeck_host.h"

namespace {

using namespace thornbeck::testing;

// One problem shape for the parameterised test. A condMaxSplits above 0 selects the conditional
// permutation and with it the group code check; 0 selects the plain one, for which the recorded
// codes must stay untouched.
struct ImportanceCase {
    const char *name;
    int nVar;
    int nCase;
    int nClass;
    std::vector<int> levels;
    int condMaxSplits;
};

class SingleTreeImportance : public ::testing::TestWithParam<ImportanceCase> {};

// With one tree, importance is the loss of correct out-of-bag votes when a
// variable takes its permuted values: route the kept tree over x with that
// row replaced by the recorded permutation.
TEST_P(SingleTreeImportance, MatchesTheKeptTreeRoutedOverThePermutedValues) {
    const ImportanceCase &p = GetParam();
    ClassRFCall call;
    fillRandomProblem(call, 300 + p.nVar, p.nVar, p.nCase, p.nClass, 9, p.levels);
    // A single tree makes each reported average that tree's own value, so every expectation below
    // can be computed from one routing with the original values and one with the permuted values.
    call.ntree = 1;
    call.nVarTry = 2;
    call.options[kReplace] = 1;
    call.options[kKeepInBag] = 1;
    call.options[kDoImportance] = 1;
    call.options[kDoLocalImportance] = 1;
    call.options[kKeepLastPermutation] = 1;
    call.condMaxSplits = p.condMaxSplits;
    // Copied before the run so that the comparison after it shows x was put back exactly, and so
    // that the later routing starts from the original values.
    const std::vector<double> passed = call.x;
    hostSetSeed(17);
    call.run();
    EXPECT_EQ(call.x, passed);

    const int n = call.nCase(), nVar = call.nVar, c = call.classes();
    std::vector<int> treeClass(n), nodes(n), permClass(n);
    // Fills out with the class, from 1 to c, that the kept tree votes for each case in x. Here x
    // holds variable v of case i at v + i * nVar, and only the first tree's nodeCount is used.
    auto route = [&](std::vector<double> &x, std::vector<int> &out) {
        inCall([&] {
            predictClassTree(x.data(), n, nVar, call.childPair.data(), call.nodeState.data(),
                             call.splitPoint.data(), call.splitVar.data(), call.nodeClass.data(),
                             call.nodeCount[0], call.levelCount.data(), c, out.data(), nodes.data(),
                             call.maxLevels);
        });
    };
    std::vector<double> x = passed;
    route(x, treeClass);
    // Rebuilds the expected gain column from the tree itself: nodes in state 1 carry a split, and
    // splitVar counts variables from 1, hence the shift to a zero-based index.
    std::vector<int> used(nVar, 0);
    std::vector<double> gain(nVar, 0.0);
    for (int k = 0; k < call.nodeCount[0]; ++k)
        if (call.nodeState[k] == 1) {
            used[call.splitVar[k] - 1] = 1;
            gain[call.splitVar[k] - 1] += call.splitGain[k];
        }
    int usedCount = 0;
    for (int v = 0; v < nVar; ++v) {
        usedCount += used[v];
        // Importance holds c + 2 columns of nVar values: one per class, then overall, then gain.
        // With c = 2 and nVar = 4, the gain of variable 1 sits at 1 + 3 * 4 = 13.
        EXPECT_EQ(call.importance[v + (c + 1) * nVar], gain[v]) << "gain column, variable " << v;
        if (!used[v]) {
            for (int col = 0; col <= c; ++col) {
                EXPECT_EQ(call.importance[v + col * nVar], 0.0);
                EXPECT_EQ(call.importanceSD[v + col * nVar], 0.0);
            }
            // The fill value -7 must survive here, which shows that a variable the tree never
            // splits on is not permuted at all.
            for (int i = 0; i < n; ++i) EXPECT_EQ(call.lastPermutedX[i + v * n], -7.0);
            continue;
        }
        std::vector<double> permuted = passed;
        for (int i = 0; i < n; ++i) {
            // The record is laid out by case first, i + v * n, while x is laid out by variable
            // first, so copying the value across also changes the index order.
            const double value = call.lastPermutedX[i + v * n];
            if (call.keptInBag[i] != 0) { EXPECT_EQ(value, passed[v + i * nVar]) << "in-bag case moved"; }
            permuted[v + i * nVar] = value;
        }
        route(permuted, permClass);
        // Slot 0 counts all out-of-bag cases and slots 1 to c count them by true class, which lets
        // the labels index the counters directly.
        std::vector<int> oobBy(c + 1, 0), correct(c + 1, 0), correctPerm(c + 1, 0);
        for (int i = 0; i < n; ++i) {
            double expectedLocal = 0.0;
            if (call.keptInBag[i] == 0) {
                const int label = call.classLabel[i];
                oobBy[0] += 1;
                oobBy[label] += 1;
                if (treeClass[i] == label) correct[0] += 1, correct[label] += 1;
                if (permClass[i] == label) correctPerm[0] += 1, correctPerm[label] += 1;
                // A case scores only when its vote changes: -1 if the new vote is right, otherwise
                // 1. With three classes, moving from one wrong class to another therefore also
                // scores 1.
                if (permClass[i] != treeClass[i]) expectedLocal = permClass[i] == label ? -1.0 : 1.0;
                EXPECT_EQ(call.localImportance[v + i * nVar], expectedLocal / 1.0);
            } else {
                EXPECT_TRUE(std::isnan(call.localImportance[v + i * nVar])) << "never out of bag";
            }
        }
        for (int col = 0; col <= c; ++col) {
            const int k = col < c ? col + 1 : 0;  // class columns, then overall
            double a = 0.0, sq = 0.0;
            // A class with no out-of-bag case keeps 0 for both sums, which avoids dividing by
            // zero.
            if (oobBy[k] > 0) {
                // For example, 10 cases with 8 correct before and 5 after give d = 3, a = 0.3 and
                // sq = 0.9, so sd is the root of 0.9 - 0.09, or 0.9. Comparisons are exact, so the
                // order of the floating-point operations matters.
                const double d = static_cast<double>(correct[k] - correctPerm[k]);
                a = d / oobBy[k];
                sq = (d * d) / oobBy[k];
            }
            EXPECT_EQ(call.importance[v + col * nVar], a) << "variable " << v << " column " << col;
            const double sd = std::sqrt((sq - a * a) / 1.0);
            const double got = call.importanceSD[v + col * nVar];
            // NaN never equals itself, so a matching pair of NaNs has to be accepted separately.
            EXPECT_TRUE(got == sd || (std::isnan(got) && std::isnan(sd)));
        }
        // Group codes are recorded only for the conditional permutation.
        if (p.condMaxSplits > 0) {
            std::vector<int> codes(n);
            // Groups are formed from the original x, not the permuted copy, and v is passed
            // zero-based although splitVar counts from 1.
            inCall([&] {
                groupRegTreeCross(x.data(), n, nVar, call.nodeState.data(), call.splitPoint.data(),
                                  call.splitVar.data(), call.nodeCount[0], call.levelCount.data(),
                                  call.maxLevels, v, codes.data(), p.condMaxSplits, call.condVarMask.data());
            });
            for (int i = 0; i < n; ++i) EXPECT_EQ(call.lastGroupCode[i + v * n], codes[i]);
        } else {
            for (int i = 0; i < n; ++i) EXPECT_EQ(call.lastGroupCode[i + v * n], -7);
        }
    }
    // Guards against an empty pass: a tree without splits would send every variable through the
    // unused branch and never test a permutation.
    EXPECT_GT(usedCount, 0);
}

INSTANTIATE_TEST_SUITE_P(Problems, SingleTreeImportance,
                         ::testing::Values(ImportanceCase{"numeric", 4, 80, 2, {}, 0},
                                           ImportanceCase{"three_classes_categorical", 5, 90, 3, {5, 13}, 0},
                                           ImportanceCase{"conditional", 4, 70, 2, {}, 2},
                                           ImportanceCase{"conditional_categorical", 4, 70, 3, {6}, 3}),
                         [](const auto &info) { return std::string(info.param.name); });

// Problem seed and run seed are fixed, so two results with the same ntree can differ only through
// condMaxSplits and the mask. The mask has nVar * nVar entries, 16 for the four variables used
// here.
ClassRFCall importanceRun(int condMaxSplits, std::vector<int> mask, int ntree) {
    ClassRFCall call;
    fillRandomProblem(call, 404, 4, 60, 2, 12);
    call.ntree = ntree;
    call.nVarTry = 2;
    call.options[kReplace] = 1;
    call.options[kDoImportance] = 1;
    call.condMaxSplits = condMaxSplits;
    call.condVarMask = std::move(mask);
    hostSetSeed(23);
    call.run();
    return call;
}

// A mask of zeros gives every case group 0 of one group, whose shuffle takes
// the same draws as the plain one; a negative condMaxSplits is taken as 0.
TEST(Importance, ConditionalWithoutConditioningVariablesEqualsPlain) {
    const ClassRFCall plain = importanceRun(0, {}, 4);
    const ClassRFCall masked = importanceRun(3, std::vector<int>(16, 0), 4);
    const ClassRFCall negative = importanceRun(-2, {}, 4);
    EXPECT_EQ(masked.importance, plain.importance);
    EXPECT_EQ(masked.importanceSD, plain.importanceSD);
    EXPECT_EQ(negative.importance, plain.importance);
    const ClassRFCall conditioned = importanceRun(3, std::vector<int>(16, 1), 4);
    EXPECT_NE(conditioned.importance, plain.importance);
    // The forest itself does not depend on the importance draws of the
    // last tree; the first tree's are before every later tree's growth.
    EXPECT_EQ(conditioned.nodeCount[0], plain.nodeCount[0]);
}

// Requesting local importance alone must have no effect: without kDoImportance, the local and SD
// arrays keep their fill of -7.
TEST(Importance, LocalImportanceIsLeftAsPassedWithoutImportance) {
    ClassRFCall call;
    fillRandomProblem(call, 405, 3, 40, 2, 12);
    call.ntree = 2;
    call.nVarTry = 2;
    call.options[kReplace] = 1;
    call.options[kDoLocalImportance] = 1;
    hostSetSeed(1);
    call.run();
    for (double v : call.localImportance) EXPECT_EQ(v, -7.0);
    for (double v : call.importanceSD) EXPECT_EQ(v, -7.0);
    // Starts at 3, the number of variables, because the first value per variable is not required
    // to keep its fill.
    for (size_t i = 3; i < call.importance.size(); ++i) EXPECT_EQ(call.importance[i], -7.0);
}

}  // namespace
