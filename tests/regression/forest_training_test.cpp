// regRF: the sample draws and out-of-bag bookkeeping on forests of root-only
// trees (maxNodes 1, so the grower draws nothing and every tree predicts
// its sample's mean), the progress table as text, draw counts, keepForest,
// the no-out-of-bag case, reproducibility, and the kept forest against the
// trainer's out-of-bag results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "regression_fixture.h"
#include "support/recorded_stream.h"
#include "thornbeck.h"
#include "thornbeck_host.h"

namespace {

using thornbeck::testing::DrawCounter;
using thornbeck::testing::fillRandom;
using thornbeck::testing::kUnwritten;
using thornbeck::testing::kUnwrittenInt;
using thornbeck::testing::RecordedStream;
using thornbeck::testing::RegRFCall;

// Four cases with responses 1 2 3 4 (variance 1.25), root-only trees.
RegRFCall rootOnlyForest(int ntree) {
    RegRFCall call;
    call.nCase = 4;
    call.nVar = 1;
    call.x = {10, 20, 30, 40};
    call.y = {1, 2, 3, 4};
    call.maxNodes = 1;
    call.ntree = ntree;
    return call;
}

TEST(RegRF, SamplingWithReplacementFlagsAndCopiesTheDrawnCases) {
    // Draws 0 0 .3 .6 take cases 0 0 1 2: the root mean is 7/4 and case 3 is
    // the only one out of bag.
    auto call = rootOnlyForest(1);
    RecordedStream stream({0.0, 0.0, 0.3, 0.6, 0.9});
    call.run();
    EXPECT_EQ(stream.used(), 4);
    EXPECT_EQ(call.keptInBag, (std::vector<int>{1, 1, 1, 0}));
    EXPECT_EQ(call.nodeValue[0], 1.75);
    EXPECT_EQ(call.nodeCount[0], 1);
    EXPECT_EQ(call.oobCount, (std::vector<int>{0, 0, 0, 1}));
    // First tree: the out-of-bag prediction is the tree's prediction.
    EXPECT_EQ(call.oobPred, (std::vector<double>{0, 0, 0, 1.75}));
    EXPECT_EQ(call.oobMse[0], (4 - 1.75) * (4 - 1.75));
}

TEST(RegRF, SamplingWithoutReplacementTakesFromThePool) {
    // Pool 0 1 2 3: .9 takes 3 (last 3); 0 takes pool[0] = 0, swapped with
    // pool[2] = 2; pool is now 2 1 | 0 3.
    auto call = rootOnlyForest(2);
    call.replace = 0;
    call.sampleSize = 2;
    RecordedStream stream({0.9, 0.0, 0.6, 0.4});
    call.run();
    EXPECT_EQ(stream.used(), 4);
    // Tree 0: cases 3, 0. Tree 1 starts from a fresh pool: .6 takes 2, then
    // .4 of 3 remaining takes pool[1] = 1.
    EXPECT_EQ(call.keptInBag, (std::vector<int>{1, 0, 0, 1, 0, 1, 1, 0}));
    EXPECT_EQ(call.nodeValue[0], 2.5);
    EXPECT_EQ(call.nodeValue[1], 2.5);
}

// Trees on cases 1 1 1 1 (mean 2) and 2 2 2 2 (mean 3). After tree 1 the
// out-of-bag cases 0, 2, 3 predict 2: mse (1 + 1 + 4) / 3 = 2. After tree 2:
// predictions 2.5, 3, 2, 2.5; mse (2.25 + 1 + 1 + 2.25) / 4 = 1.625.
// Test cases, yTest 2 and 4 (variance 1): errors 2, then 1.25.
RegRFCall tracedForest(int hasTest, int testLabelled) {
    auto call = rootOnlyForest(2);
    call.traceEvery = 1;
    call.hasTest = hasTest;
    call.testLabelled = testLabelled;
    call.nTest = hasTest != 0 ? 2 : 0;
    if (hasTest != 0) {
        call.xTest = {15, 35};
        call.yTest = {2, 4};
    }
    return call;
}

std::string console;
void captureConsole(const char *text, size_t length, void *) { console.append(text, length); }

struct TraceCase {
    const char *name;
    int hasTest;
    int testLabelled;
    int traceEvery;
    std::string text;
};

class RegRFTrace : public ::testing::TestWithParam<TraceCase> {};

TEST_P(RegRFTrace, ProgressTableText) {
    const auto &c = GetParam();
    auto call = tracedForest(c.hasTest, c.testLabelled);
    call.traceEvery = c.traceEvery;
    console.clear();
    hostSetConsole(captureConsole, nullptr);
    {
        RecordedStream stream({0.3, 0.3, 0.3, 0.3, 0.6, 0.6, 0.6, 0.6});
        call.run();
    }
    hostSetConsole(nullptr, nullptr);
    EXPECT_EQ(console, c.text);
    EXPECT_EQ(call.oobMse, (std::vector<double>{2.0, 1.625}));
    if (c.testLabelled != 0) EXPECT_EQ(call.testMse, (std::vector<double>{2.0, 1.25}));
    else EXPECT_EQ(call.testMse, (std::vector<double>{kUnwritten, kUnwritten}));
    if (c.hasTest != 0) { EXPECT_EQ(call.testPred, (std::vector<double>{2.5, 2.5})); }
    if (c.traceEvery == 0) { EXPECT_EQ(call.traceEvery, 3); }  // ntree + 1, in the caller's array
}

const std::string kHeader = "     |      Out-of-bag   |\nTree |      MSE  %Var(y) |\n";
const std::string kTestHeader =
    "     |      Out-of-bag   |       Test set    |\n"
    "Tree |      MSE  %Var(y) |      MSE  %Var(y) |\n";

INSTANTIATE_TEST_SUITE_P(
    Tables, RegRFTrace,
    ::testing::Values(
        TraceCase{"NoTestSet", 0, 0, 1,
                  kHeader + "   1 |        2   160.00 |\n   2 |    1.625   130.00 |\n"},
        TraceCase{"LabelledTestSet", 1, 1, 1,
                  kTestHeader + "   1 |        2   160.00 |        2   200.00 |\n"
                                "   2 |    1.625   130.00 |     1.25   125.00 |\n"},
        TraceCase{"UnlabelledTestSet", 1, 0, 1,
                  kTestHeader + "   1 |        2   160.00 |\n   2 |    1.625   130.00 |\n"},
        TraceCase{"EverySecondTree", 0, 0, 2, kHeader + "   2 |    1.625   130.00 |\n"},
        TraceCase{"TraceEveryZero", 1, 1, 0, ""},
        TraceCase{"BeyondTheLastTree", 0, 0, 3, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RegRF, NoOutOfBagCaseGivesNaNErrors) {
    RegRFCall call;
    fillRandom(call, 30, 3, 4);
    call.replace = 0;  // sampleSize = nCase: every case in every bag
    call.nVarTry = 2;
    call.doImportance = 1;
    call.doLocalImportance = 1;
    call.run();
    for (int n = 0; n < call.nCase; ++n) {
        EXPECT_EQ(call.oobCount[n], 0);
        EXPECT_EQ(call.oobPred[n], 0.0);
    }
    for (double mse : call.oobMse) EXPECT_TRUE(std::isnan(mse));
    // A tree without out-of-bag cases makes delta 0/0 for every variable it
    // uses; the local importances of never-out-of-bag cases are 0/0 too.
    for (int v = 0; v < call.nVar; ++v) {
        EXPECT_TRUE(std::isnan(call.importance[v])) << v;
        EXPECT_TRUE(std::isnan(call.importanceSD[v])) << v;
    }
    for (double li : call.localImportance) EXPECT_TRUE(std::isnan(li));
}

// Every draw of a call, counted from the kept forest: the sample, nVarTry
// per searched node (with minNodeSize 0 and ample room every node is
// searched), permRepeats per out-of-bag case for every variable a tree uses.
long long expectedDraws(const RegRFCall &call) {
    long long draws = 0;
    for (int j = 0; j < call.ntree; ++j) {
        draws += call.sampleSize + static_cast<long long>(call.nVarTry) * call.nodeCount[j];
        if (call.doImportance == 0) continue;
        int nOob = 0;
        for (int n = 0; n < call.nCase; ++n) nOob += call.keptInBag[n + j * call.nCase] == 0;
        std::vector<int> used(call.nVar, 0);
        for (int k = 0; k < call.nodeCount[j]; ++k) {
            const long at = static_cast<long>(j) * call.maxNodes + k;
            if (call.nodeState[at] == -3) used[call.splitVar[at] - 1] = 1;
        }
        for (int u : used) draws += static_cast<long long>(u) * call.permRepeats * nOob;
    }
    return draws;
}

struct DrawCase {
    const char *name;
    int replace;
    int sampleSize;
    int doImportance;
    int permRepeats;
    int condMaxSplits;
};

class RegRFDraws : public ::testing::TestWithParam<DrawCase> {};

TEST_P(RegRFDraws, EveryDrawIsAccountedFor) {
    const auto &c = GetParam();
    RegRFCall call;
    fillRandom(call, 60, 4, 8, {1, 3, 1, 1});
    call.ntree = 4;
    call.nVarTry = 2;
    call.minNodeSize = 0;
    call.replace = c.replace;
    call.sampleSize = c.sampleSize;
    call.doImportance = c.doImportance;
    call.permRepeats = c.permRepeats;
    call.condMaxSplits = c.condMaxSplits;
    call.condVarMask.assign(16, 1);
    hostSetSeed(17);
    DrawCounter draws;
    call.run();
    EXPECT_EQ(draws.used(), expectedDraws(call));
}

INSTANTIATE_TEST_SUITE_P(Calls, RegRFDraws,
                         ::testing::Values(DrawCase{"Bootstrap", 1, 60, 0, 1, 0},
                                           DrawCase{"Subsample", 0, 40, 0, 1, 0},
                                           DrawCase{"PlainImportance", 1, 60, 1, 2, 0},
                                           DrawCase{"ConditionalImportance", 1, 50, 1, 3, 4}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RegRF, KeepForestZeroLeavesTheLastTree) {
    RegRFCall kept;
    fillRandom(kept, 50, 3, 9);
    kept.ntree = 3;
    kept.nVarTry = 2;
    RegRFCall last = kept;
    last.keepForest = 0;
    hostSetSeed(5);
    kept.run();
    hostSetSeed(5);
    last.run();
    EXPECT_EQ(last.nodeCount, kept.nodeCount);
    EXPECT_EQ(last.oobPred, kept.oobPred);
    EXPECT_EQ(last.oobMse, kept.oobMse);
    const long start = 2L * kept.maxNodes;
    for (int k = 0; k < kept.maxNodes; ++k) {
        EXPECT_EQ(last.nodeState[k], kept.nodeState[start + k]) << k;
        EXPECT_EQ(last.nodeValue[k], kept.nodeValue[start + k]) << k;
        EXPECT_EQ(last.nodeSumSq[k], kept.nodeSumSq[start + k]) << k;
        EXPECT_EQ(last.splitGain[k], kept.splitGain[start + k]) << k;
        if (kept.nodeState[start + k] != -3) continue;
        EXPECT_EQ(last.leftChild[k], kept.leftChild[start + k]) << k;
        EXPECT_EQ(last.rightChild[k], kept.rightChild[start + k]) << k;
        EXPECT_EQ(last.splitVar[k], kept.splitVar[start + k]) << k;
        EXPECT_EQ(last.splitPoint[k], kept.splitPoint[start + k]) << k;
    }
}

TEST(RegRF, SameSeedSameForest) {
    RegRFCall a;
    fillRandom(a, 80, 4, 10, {1, 1, 6, 1});
    a.ntree = 4;
    a.nVarTry = 3;
    a.doImportance = 1;
    RegRFCall b = a;
    hostSetSeed(99);
    a.run();
    hostSetSeed(99);
    b.run();
    EXPECT_EQ(a.splitPoint, b.splitPoint);
    EXPECT_EQ(a.nodeValue, b.nodeValue);
    EXPECT_EQ(a.oobPred, b.oobPred);
    EXPECT_EQ(a.importance, b.importance);
    EXPECT_EQ(a.importanceSD, b.importanceSD);
}

// The kept forest, run through regForest, gives each tree's predictions;
// with the kept in-bag flags they rebuild the trainer's out-of-bag
// predictions and errors bit for bit.
TEST(RegRF, KeptForestReproducesTheOutOfBagResults) {
    for (int replace : {1, 0}) {
        RegRFCall call;
        fillRandom(call, 70, 4, 12 + replace, {1, 5, 1, 32});
        call.ntree = 6;
        call.nVarTry = 2;
        call.minNodeSize = 3;
        call.replace = replace;
        call.sampleSize = replace != 0 ? 70 : 45;
        hostSetSeed(31);
        call.run();

        std::vector<double> perTree;
        std::vector<int> nodes;
        call.predictWithForest(call.x, call.nCase, perTree, nodes);
        std::vector<double> oobPred(call.nCase, 0.0);
        std::vector<int> oobCount(call.nCase, 0);
        for (int j = 0; j < call.ntree; ++j) {
            double errSum = 0.0;
            int counted = 0;
            for (int n = 0; n < call.nCase; ++n) {
                if (call.keptInBag[n + j * call.nCase] == 0) {
                    oobPred[n] = (oobCount[n] * oobPred[n] + perTree[n + j * call.nCase]) / (oobCount[n] + 1);
                    ++oobCount[n];
                }
                if (oobCount[n] > 0) {
                    ++counted;
                    errSum += (call.y[n] - oobPred[n]) * (call.y[n] - oobPred[n]);
                }
            }
            EXPECT_EQ(call.oobMse[j], errSum / counted) << j;
        }
        EXPECT_EQ(call.oobPred, oobPred);
        EXPECT_EQ(call.oobCount, oobCount);
    }
}

TEST(RegRF, GainSumIsTheMeanOfTheTreesSplitGains) {
    for (int doImportance : {0, 1}) {
        RegRFCall call;
        fillRandom(call, 60, 3, 14, {1, 4, 1});
        call.ntree = 4;
        call.nVarTry = 2;
        call.doImportance = doImportance;
        hostSetSeed(3);
        call.run();
        std::vector<double> sums(call.nVar, 0.0);
        for (int j = 0; j < call.ntree; ++j)
            for (int k = 0; k < call.nodeCount[j]; ++k) {
                const long at = static_cast<long>(j) * call.maxNodes + k;
                if (call.nodeState[at] == -3) sums[call.splitVar[at] - 1] += call.splitGain[at];
            }
        const double *gainSum = call.importance.data() + (doImportance != 0 ? call.nVar : 0);
        for (int v = 0; v < call.nVar; ++v) EXPECT_EQ(gainSum[v], sums[v] / call.ntree) << v;
    }
}

// An interrupt raised while the first progress row is printed ends the call
// at the first check that follows: after the first tree, or, with
// permutation importance on numeric data, after the first variable's
// shuffles, with x restored exactly. The second tree never starts.
struct InterruptAfterLines {
    int newlines = 0;
    int after;
};

void interruptAtLine(const char *text, size_t length, void *context) {
    auto *state = static_cast<InterruptAfterLines *>(context);
    for (size_t i = 0; i < length; ++i)
        if (text[i] == '\n' && ++state->newlines == state->after) hostRequestInterrupt();
}

TEST(RegRF, InterruptIsCheckedAfterEveryTreeAndBetweenShuffledVariables) {
    for (int importance : {0, 1}) {
        RegRFCall call;
        fillRandom(call, 60, 3, 21);
        call.ntree = 3;
        call.nVarTry = 2;
        call.traceEvery = 1;
        call.doImportance = importance;
        const std::vector<double> x = call.x;
        InterruptAfterLines state{0, 3};  // two header lines, then the first row
        hostSetConsole(interruptAtLine, &state);
        hostSetSeed(4);
        const int rc = hostCall([](void *p) { static_cast<RegRFCall *>(p)->run(); }, &call);
        hostSetConsole(nullptr, nullptr);
        EXPECT_EQ(rc, THORNBECK_HOST_INTERRUPTED) << importance;
        EXPECT_GE(call.nodeCount[0], 3) << importance;
        EXPECT_EQ(call.nodeCount[1], kUnwrittenInt) << importance;
        EXPECT_EQ(call.oobMse[1], kUnwritten) << importance;
        EXPECT_EQ(call.x, x) << importance;
        if (importance != 0) {
            // Only the first variable the tree splits on was accumulated.
            int accumulated = 0;
            for (int v = 0; v < call.nVar; ++v) accumulated += call.importanceSD[v] != 0.0 ? 1 : 0;
            EXPECT_EQ(accumulated, 1);
        }
    }
    // Without an interrupt the same call runs to the end.
    RegRFCall call;
    fillRandom(call, 60, 3, 21);
    call.ntree = 3;
    hostSetSeed(4);
    EXPECT_EQ(hostCall([](void *p) { static_cast<RegRFCall *>(p)->run(); }, &call), THORNBECK_HOST_OK);
    EXPECT_GE(call.nodeCount[2], 1);
}

}  // namespace

// The single-stream call on several threads: the same forest, every output
// and every draw, for 1, 2 and 7 threads. The data is large enough that the
// grower shares its work (nodes of 1024 cases and more split their
// candidates and rows into tasks), with numeric variables kept in order,
// one of few values counted by rank, and a categorical one.
TEST(RegRF, ThreadCountsGiveIdenticalForests) {
    auto grow = [](int threads) {
        int n = threads;
        thornbeck_setThreads(&n);
        EXPECT_EQ(n, threads);
        RegRFCall call;
        fillRandom(call, 6000, 8, 31, {1, 1, 1, 6, 1, 1, 1, 1});
        for (int c = 0; c < call.nCase; ++c) {
            double &value = call.x[4 + static_cast<size_t>(c) * call.nVar];
            value = std::round(value * 10.0) / 10.0;
        }
        call.ntree = 3;
        call.nVarTry = 6;
        call.minNodeSize = 3;
        call.doImportance = 1;
        call.doLocalImportance = 1;
        hostSetSeed(8);
        call.run();
        const long long draws = hostDrawCount();
        int one = 1;
        thornbeck_setThreads(&one);
        return std::make_pair(call, draws);
    };
    const auto [single, singleDraws] = grow(1);
    for (int threads : {2, 7}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const auto [shared, sharedDraws] = grow(threads);
        EXPECT_EQ(sharedDraws, singleDraws);
        EXPECT_EQ(shared.nodeCount, single.nodeCount);
        EXPECT_EQ(shared.nodeState, single.nodeState);
        EXPECT_EQ(shared.leftChild, single.leftChild);
        EXPECT_EQ(shared.rightChild, single.rightChild);
        EXPECT_EQ(shared.splitVar, single.splitVar);
        EXPECT_EQ(std::memcmp(shared.splitPoint.data(), single.splitPoint.data(),
                              single.splitPoint.size() * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(shared.splitGain.data(), single.splitGain.data(),
                              single.splitGain.size() * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(shared.nodeValue.data(), single.nodeValue.data(),
                              single.nodeValue.size() * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(shared.nodeSumSq.data(), single.nodeSumSq.data(),
                              single.nodeSumSq.size() * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(shared.oobPred.data(), single.oobPred.data(),
                              single.oobPred.size() * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(shared.importance.data(), single.importance.data(),
                              single.importance.size() * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(shared.localImportance.data(), single.localImportance.data(),
                              single.localImportance.size() * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(shared.oobMse.data(), single.oobMse.data(),
                              single.oobMse.size() * sizeof(double)), 0);
    }
}

TEST(RegRF, ThreadSettingIsClampedAndReadable) {
    int ask = 0;
    thornbeck_setThreads(&ask);
    EXPECT_EQ(ask, 1);  // the default, unchanged by asking
    int many = 100000;
    thornbeck_setThreads(&many);
    EXPECT_EQ(many, 256);
    int negative = -3;
    thornbeck_setThreads(&negative);
    EXPECT_EQ(negative, 256);  // not a count: only asks
    int one = 1;
    thornbeck_setThreads(&one);
    EXPECT_EQ(one, 1);
}
