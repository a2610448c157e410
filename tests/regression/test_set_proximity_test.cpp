// regRF's optional steps: the test set's running prediction and error,
// training and test proximities (also over out-of-bag pairs), and the
// bias correction with its line; plus simpleLinReg itself. Expected values
// come from the kept forest run through regForest.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "regression_fixture.h"
#include "thornbeck.h"
#include "thornbeck_host.h"

namespace {

using thornbeck::testing::fillRandom;
using thornbeck::testing::kUnwritten;
using thornbeck::testing::RegRFCall;

// 40 training cases, 12 test cases from the same model.
RegRFCall forestWithTestSet(int seed) {
    // Only the data of this second call are used, so it is never run. fillRandom reseeds the
    // stream from its own seed, so the 40 training cases depend on seed alone and the 12 test
    // cases, seeded 1000 higher, come from another stream.
    RegRFCall test;
    fillRandom(test, 12, 3, seed + 1000, {1, 3, 1});
    RegRFCall call;
    fillRandom(call, 40, 3, seed, {1, 3, 1});
    call.ntree = 5;
    call.nVarTry = 2;
    call.minNodeSize = 3;
    call.hasTest = 1;
    call.testLabelled = 1;
    call.nTest = 12;
    call.xTest = test.x;
    call.yTest = test.y;
    return call;
}

// Unlabelled and bias-corrected runs differ in which outputs can be checked: the first has no test
// error, the second has an error that needs a line per tree.
struct TestSetCase {
    const char *name;
    int testLabelled;
    int biasCorr;
};

class RegRFTestSet : public ::testing::TestWithParam<TestSetCase> {};

TEST_P(RegRFTestSet, RunningMeanOfTreePredictionsAndItsError) {
    auto call = forestWithTestSet(3);
    call.testLabelled = GetParam().testLabelled;
    call.biasCorr = GetParam().biasCorr;
    // Reseeding after the data are made ties the forest's draws to this seed and not to how many
    // uniforms fillRandom consumed.
    hostSetSeed(7);
    call.run();
    std::vector<double> perTree;
    std::vector<int> nodes;
    call.predictWithForest(call.xTest, call.nTest, perTree, nodes);
    if (call.biasCorr != 0) {
        // The coefficients of the last fit, needed below only for the
        // final correction.
        ASSERT_FALSE(std::isnan(call.biasCoef[1]));
    }
    // The mean is rebuilt by recurrence and compared exactly, so the form of the update matters:
    // summing first and dividing by ntree could round differently. Tree values 2 and 4 give (0 * 0
    // + 2) / 1 = 2, then (2 * 1 + 4) / 2 = 3.
    std::vector<double> mean(call.nTest, 0.0);
    for (int j = 0; j < call.ntree; ++j) {
        for (int n = 0; n < call.nTest; ++n)
            mean[n] = (mean[n] * j + perTree[n + j * call.nTest]) / (j + 1);
        // The skip comes after the update, so the mean still advances through every tree. With
        // bias correction each tree's error uses the line fitted after that tree, while biasCoef
        // holds only the last one; RegRFBiasCorrection refits the lines and checks those errors.
        if (call.testLabelled == 0 || call.biasCorr != 0) continue;
        double sum = 0.0;
        for (int n = 0; n < call.nTest; ++n) sum += (call.yTest[n] - mean[n]) * (call.yTest[n] - mean[n]);
        EXPECT_EQ(call.testMse[j], sum / call.nTest) << j;
    }
    // The running mean stays raw throughout and the line is applied once, after the last tree.
    for (int n = 0; n < call.nTest; ++n) {
        const double expected =
            call.biasCorr != 0 ? call.biasCoef[1] * mean[n] + call.biasCoef[0] : mean[n];
        EXPECT_EQ(call.testPred[n], expected) << n;
    }
    // run() filled testMse with the sentinel, so any write to it without test labels shows up
    // here.
    if (call.testLabelled == 0) {
        for (double mse : call.testMse) EXPECT_EQ(mse, kUnwritten);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RegRFTestSet,
                         ::testing::Values(TestSetCase{"Labelled", 1, 0},
                                           TestSetCase{"Unlabelled", 0, 0},
                                           TestSetCase{"BiasCorrected", 1, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

struct ProximityCase {
    const char *name;
    int oobProx;
    int hasTest;
};

class RegRFProximity : public ::testing::TestWithParam<ProximityCase> {};

TEST_P(RegRFProximity, SharedTerminalNodesOverTreesOrOverOutOfBagPairs) {
    auto call = forestWithTestSet(5);
    call.doProximity = 1;
    call.oobProx = GetParam().oobProx;
    call.hasTest = GetParam().hasTest;
    // run() sizes testPred and proxTest from nTest, so zero leaves each with its one-entry
    // minimum.
    if (call.hasTest == 0) call.nTest = 0;
    hostSetSeed(9);
    call.run();
    const int nCase = call.nCase;
    std::vector<double> perTree;
    std::vector<int> nodes;
    call.predictWithForest(call.x, nCase, perTree, nodes);

    int admittedPairs = 0;
    for (int i = 0; i < nCase; ++i) {
        // The diagonal is 1 even under the out-of-bag rule, where a case paired with itself would
        // never be admitted.
        EXPECT_EQ(call.proximity[i + i * nCase], 1.0);
        for (int k = 0; k < nCase; ++k) {
            if (k == i) continue;
            double shared = 0.0;
            int pairs = 0;
            for (int j = 0; j < call.ntree; ++j) {
                const bool iIn = call.keptInBag[i + j * nCase] > 0;
                const bool kIn = call.keptInBag[k + j * nCase] > 0;
                // A pair counts in a tree only when exactly one of its cases is in the bag; both
                // in and both out are skipped. The divisor is then the number of admitting trees:
                // a pair admitted in 2 of 5 trees and sharing a node in one of them gets 1 / 2,
                // not 1 / 5.
                if (call.oobProx != 0 && iIn == kIn) continue;  // the out-of-bag rule
                ++pairs;
                if (nodes[i + j * nCase] == nodes[k + j * nCase]) shared += 1.0;
            }
            admittedPairs += pairs > 0 ? 1 : 0;
            double expected = shared / call.ntree;
            if (call.oobProx != 0) expected = pairs > 0 ? shared / pairs : 0.0;
            EXPECT_EQ(call.proximity[i + k * nCase], expected) << i << "," << k;
        }
    }
    // Guards against a vacuous pass: if no pair were ever admitted, every expected value off the
    // diagonal would be 0.
    EXPECT_GT(admittedPairs, 0);

    if (call.hasTest == 0) return;
    const int nTest = call.nTest;
    std::vector<double> testPerTree;
    std::vector<int> testNodes;
    call.predictWithForest(call.xTest, nTest, testPerTree, testNodes);
    for (int n = 0; n < nTest; ++n) {
        for (int c = 0; c < nTest + nCase; ++c) {
            double shared = 0.0;
            // oobProx plays no part here: all trees count and the divisor stays ntree, also in the
            // case that combines both options.
            for (int j = 0; j < call.ntree; ++j) {
                // Columns of proxTest hold the test cases first, then the training cases. With 12
                // test cases, c = 15 is training case 3.
                const int other = c < nTest ? testNodes[c + j * nTest] : nodes[(c - nTest) + j * nCase];
                if (testNodes[n + j * nTest] == other) shared += 1.0;
            }
            // The test-to-test diagonal is never counted.
            const double expected = c == n ? 0.0 : shared / call.ntree;
            EXPECT_EQ(call.proxTest[n + c * nTest], expected) << n << "," << c;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RegRFProximity,
                         ::testing::Values(ProximityCase{"AllPairs", 0, 0},
                                           ProximityCase{"OutOfBagPairs", 1, 0},
                                           ProximityCase{"WithTestSet", 0, 1},
                                           ProximityCase{"OutOfBagPairsWithTestSet", 1, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RegRFProximity, PairNeverAdmittedKeepsZero) {
    // Without replacement and sampleSize = nCase - 1, exactly one case is
    // out of bag per tree: only its pairs are admitted.
    RegRFCall call;
    fillRandom(call, 6, 2, 13);
    call.ntree = 2;
    call.replace = 0;
    call.sampleSize = 5;
    call.minNodeSize = 1;
    call.nVarTry = 1;
    call.doProximity = 1;
    call.oobProx = 1;
    hostSetSeed(1);
    call.run();
    std::vector<int> outOfBag;
    for (int j = 0; j < 2; ++j)
        for (int n = 0; n < 6; ++n)
            if (call.keptInBag[n + j * 6] == 0) outOfBag.push_back(n);
    // One entry per tree; both may name the same case, which the check below allows.
    ASSERT_EQ(outOfBag.size(), 2u);
    for (int i = 0; i < 6; ++i)
        for (int k = 0; k < 6; ++k) {
            // A pair containing neither left-out case was in the bag together in both trees, so no
            // tree admits it. If cases 1 and 4 were left out, pair (0, 2) must be 0, while (0, 1)
            // may hold any proximity and is not checked.
            const bool admitted = i != k && (i == outOfBag[0] || k == outOfBag[0] ||
                                             i == outOfBag[1] || k == outOfBag[1]);
            if (!admitted && i != k) { EXPECT_EQ(call.proximity[i + k * 6], 0.0) << i << "," << k; }
        }
}

// The line of y on the raw out-of-bag predictions over the cases that have
// one, by the textbook formulas.
struct Line {
    double intercept, slope, meanSqResid;
};
// Needs at least one used point and some spread in the used x; otherwise the slope is 0 / 0. The
// residual sum is divided by n, not by n - 2.
Line fit(const std::vector<double> &x, const std::vector<double> &y, const std::vector<int> &use) {
    double n = 0, sx = 0, sy = 0;
    for (size_t i = 0; i < x.size(); ++i)
        if (use[i] != 0) {
            n += 1;
            sx += x[i];
            sy += y[i];
        }
    const double xbar = sx / n, ybar = sy / n;
    double sxx = 0, sxy = 0;
    for (size_t i = 0; i < x.size(); ++i)
        if (use[i] != 0) {
            sxx += (x[i] - xbar) * (x[i] - xbar);
            sxy += (x[i] - xbar) * (y[i] - ybar);
        }
    Line line{0, sxy / sxx, 0};
    line.intercept = ybar - line.slope * xbar;
    double rss = 0;
    for (size_t i = 0; i < x.size(); ++i)
        if (use[i] != 0) {
            const double r = y[i] - (line.slope * x[i] + line.intercept);
            rss += r * r;
        }
    line.meanSqResid = rss / n;
    return line;
}

TEST(RegRFBiasCorrection, ErrorsAndPredictionsFollowTheLineFittedAfterEachTree) {
    auto corrected = forestWithTestSet(17);
    corrected.biasCorr = 1;
    // Both runs share data and seed. The raw run is needed because the corrected one overwrites
    // its predictions with corrected values.
    auto raw = corrected;
    raw.biasCorr = 0;
    hostSetSeed(21);
    raw.run();
    hostSetSeed(21);
    corrected.run();
    // Equal node values let the raw run's forest and bags stand in for the corrected run's below.
    ASSERT_EQ(corrected.nodeValue, raw.nodeValue);  // correction draws nothing

    const int nCase = raw.nCase;
    std::vector<double> perTree, testPerTree;
    std::vector<int> nodes, testNodes;
    raw.predictWithForest(raw.x, nCase, perTree, nodes);
    raw.predictWithForest(raw.xTest, raw.nTest, testPerTree, testNodes);
    std::vector<double> oobPred(nCase, 0.0), testPred(raw.nTest, 0.0);
    std::vector<int> oobCount(nCase, 0);
    Line line{};
    for (int j = 0; j < raw.ntree; ++j) {
        for (int n = 0; n < nCase; ++n)
            if (raw.keptInBag[n + j * nCase] == 0) {
                // Averages only the trees that left the case out. A case not yet left out keeps
                // count 0, and fit ignores it.
                oobPred[n] = (oobCount[n] * oobPred[n] + perTree[n + j * nCase]) / (oobCount[n] + 1);
                ++oobCount[n];
            }
        for (int n = 0; n < raw.nTest; ++n)
            testPred[n] = (testPred[n] * j + testPerTree[n + j * raw.nTest]) / (j + 1);
        // Refitted from the raw means after each tree; corrected values never feed into the next
        // fit.
        line = fit(oobPred, raw.y, oobCount);
        EXPECT_NEAR(corrected.oobMse[j], line.meanSqResid, 1e-12 * line.meanSqResid) << j;
        double sum = 0.0;
        for (int n = 0; n < raw.nTest; ++n) {
            // Test predictions are corrected with the line from the training cases' out-of-bag
            // predictions, not with a fit to the test labels.
            const double p = testPred[n] * line.slope + line.intercept;
            sum += (raw.yTest[n] - p) * (raw.yTest[n] - p);
        }
        EXPECT_NEAR(corrected.testMse[j], sum / raw.nTest, 1e-9 * sum / raw.nTest) << j;
    }
    // line still holds the fit of the last tree. The tolerance of the intercept has 1 added so
    // that it does not shrink to nothing when the intercept is near zero.
    EXPECT_NEAR(corrected.biasCoef[1], line.slope, 1e-12 * std::fabs(line.slope));
    EXPECT_NEAR(corrected.biasCoef[0], line.intercept, 1e-9 * (1 + std::fabs(line.intercept)));
    for (int n = 0; n < nCase; ++n) {
        // A case that was never out of bag keeps 0 and does not receive the intercept.
        const double expected =
            raw.oobCount[n] > 0 ? corrected.biasCoef[1] * raw.oobPred[n] + corrected.biasCoef[0] : 0.0;
        EXPECT_EQ(corrected.oobPred[n], expected) << n;
    }
    for (int n = 0; n < raw.nTest; ++n)
        EXPECT_EQ(corrected.testPred[n], corrected.biasCoef[1] * raw.testPred[n] + corrected.biasCoef[0]);
}

struct LinRegCase {
    const char *name;
    std::vector<double> x, y;
    std::vector<int> use;
    double intercept, slope, meanSqResid;  // NaN: expect NaN
};

class SimpleLinReg : public ::testing::TestWithParam<LinRegCase> {};

TEST_P(SimpleLinReg, LineOverTheUsedPoints) {
    auto c = GetParam();
    // Sentinels make an output that is left unwritten fail, also where NaN is expected.
    double coef[2] = {kUnwritten, kUnwritten};
    double msr = kUnwritten;
    simpleLinReg(static_cast<int>(c.x.size()), c.x.data(), c.y.data(), coef, &msr, c.use.data());
    // NaN compares unequal to itself, so it needs its own test.
    auto expectValue = [](double actual, double expected) {
        if (std::isnan(expected)) EXPECT_TRUE(std::isnan(actual)) << actual;
        else EXPECT_EQ(actual, expected);
    };
    expectValue(coef[0], c.intercept);
    expectValue(coef[1], c.slope);
    expectValue(msr, c.meanSqResid);
}

const double kNaN = std::nan("");

// Residuals by hand: both means are 1, sxx = 2 and sxy = 1, so slope and intercept are 0.5; the
// residuals -0.5, 1, -0.5 have squares summing to 1.5, over 3 points 0.5. A single used point has
// no spread, so its slope is 0 / 0 and the NaN carries into the intercept and the error. With no
// point the means are already 0 / 0.
INSTANTIATE_TEST_SUITE_P(
    Points, SimpleLinReg,
    ::testing::Values(
        LinRegCase{"ExactLine", {1, 2, 3}, {2, 4, 6}, {1, 1, 1}, 0, 2, 0},
        LinRegCase{"UnusedPointIgnored", {1, 2, 3, 10}, {2, 4, 6, -50}, {1, 1, 1, 0}, 0, 2, 0},
        LinRegCase{"Residuals", {0, 1, 2}, {0, 2, 1}, {1, 1, 1}, 0.5, 0.5, 0.5},
        LinRegCase{"OnePointSlopeNaN", {1, 2}, {3, 5}, {0, 1}, kNaN, kNaN, kNaN},
        LinRegCase{"NoPoint", {}, {}, {}, kNaN, kNaN, kNaN}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
