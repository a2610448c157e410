// Randomised comparison of the classification trainer and its building
// blocks with the reference implementation: identical inputs and host
// stream, then every output array bit for bit, the draw count and the
// console text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "crosscheck_support.h"
#include "reference_classification.h"
#include "support/recorded_stream.h"
#include "thornbeck.h"
#include "thornbeck_host.h"

namespace oracle {
namespace {

using thornbeck::testing::inCall;

// Each seed yields one ClassInput, and every ClassRun copies it into arrays of its own, so the
// library and the reference never see each other's results. A run seeds the host stream, calls the
// trainer and stores the draw count and console text next to the arrays; compareRuns then sets the
// two runs against each other. The host stream, its script and the captured console are shared by
// both, so the runs go one after the other and each collects its results before the next begins.
// Two further suites run the library alone and check that it returns, leaves the guards intact and
// reports plausible node counts.
constexpr double kSentinel = -4321.25;
constexpr int kSentinelInt = -919;

// One complete set of arguments. x and xTest are stored case by case, so variable m of case n is
// at m + n * nVar; with nVar 3, variable 1 of case 2 is at index 7. nClassArg goes to the trainer,
// while nClass sizes the arrays, and the two differ when nClassArg is 1.
struct ClassInput {
    int nVar = 1, nRealCase = 2, nCase = 2, nClassArg = 2, nClass = 2, maxLevels = 1;
    std::vector<double> x, xTest, classWeight, cutoff;
    std::vector<int> classLabel, levelCount, sampleSize, stratum, testLabel, condVarMask;
    int options[11] = {};
    int ntree = 1, nVarTry = 1, useClassWeights = 0, minNodeSize = 1, maxNodes = 3;
    int hasTest = 0, nTest = 0, testLabelled = 0, condMaxSplits = 0;
};

// More than one level gives a category code from 1 to levels and ignores the style. Style 0 gives
// multiples of 1/64, which a double holds exactly: a draw of 0.75 becomes 500 / 64 = 7.8125. Style
// 1 has just four values, 0 to 1.5, so ties are frequent, and any other style is constant.
double makeValue(InputRng &rng, int levels, int style) {
    if (levels > 1) return rng.range(1, levels);
    if (style == 0) return std::floor(rng.unit() * 2000.0 - 1000.0) / 64.0;
    if (style == 1) return rng.range(0, 3) * 0.5;
    return 1.25;
}

// The same seed gives the same input because all choices come from one generator in a fixed order.
// Adding, removing or moving a draw changes everything drawn after it, and so the input behind
// each seed.
ClassInput makeClassInput(std::uint64_t seed) {
    InputRng rng(seed);
    ClassInput in;
    in.nRealCase = rng.chance(10) ? rng.range(2, 4) : rng.range(2, 60);
    in.nVar = rng.range(1, 6);
    const bool unsupervised = rng.chance(15);
    in.options[0] = unsupervised ? 1 : 0;
    // Unsupervised input has twice the cases: with nRealCase 5, cases 0 to 4 get class 1 and cases
    // 5 to 9 get class 2 further down.
    in.nCase = unsupervised ? 2 * in.nRealCase : in.nRealCase;
    in.nClassArg = unsupervised ? rng.range(1, 2) : rng.range(1, 5);
    // A class argument of 1 still needs room for two classes, since unsupervised labels reach 2
    // whatever nClassArg is.
    in.nClass = in.nClassArg == 1 ? 2 : in.nClassArg;
    in.levelCount.assign(in.nVar, 1);
    // The choices 10, 11 and 12 lie around the ten-level limit that canSplit tests for two
    // classes.
    const std::vector<int> levelChoices = {2, 3, 4, 5, 10, 11, 12, 32};
    std::vector<int> style(in.nVar);
    for (int m = 0; m < in.nVar; ++m) {
        if (rng.chance(35)) in.levelCount[m] = rng.pick(levelChoices);
        // Style 2 makes a numeric variable constant. It has no effect on a categorical one,
        // because makeValue looks at the level count first.
        style[m] = rng.chance(10) ? 2 : rng.range(0, 1);
    }
    in.maxLevels = *std::max_element(in.levelCount.begin(), in.levelCount.end());
    in.x.assign(static_cast<size_t>(in.nVar) * in.nCase, 0.0);
    for (int n = 0; n < in.nCase; ++n)
        for (int m = 0; m < in.nVar; ++m) in.x[m + n * in.nVar] = makeValue(rng, in.levelCount[m], style[m]);
    // Some sample must be splittable, or the single-node regrowth would not end.
    bool allSame = true;
    // Comparing with case 0 is enough: if every real case equals it, all are equal to each other.
    for (int n = 1; n < in.nRealCase && allSame; ++n)
        for (int m = 0; m < in.nVar; ++m)
            if (in.x[m + n * in.nVar] != in.x[m]) allSame = false;
    // These are the values of variable 0 in cases 0 and 1, which both exist because nRealCase is
    // at least 2. Codes 1 and 2 are valid for any categorical variable here, as it has at least
    // two levels.
    if (allSame) {
        in.x[0] = in.levelCount[0] > 1 ? 1.0 : 0.0;
        in.x[in.nVar] = in.levelCount[0] > 1 ? 2.0 : 1.0;
    }
    // With two classes a variable of more than ten levels is searched by class
    // shares, which cannot split a pure sample; keep one variable that can.
    auto canSplit = [&](int m) {
        const int levels = in.levelCount[m];
        if (levels > 10 && in.nClass == 2) return false;
        // Only the real cases count; a difference found solely in the second half of an
        // unsupervised input does not make the variable splittable.
        for (int n = 1; n < in.nRealCase; ++n)
            if (in.x[m + n * in.nVar] != in.x[m]) return true;
        return false;
    };
    bool splittable = false;
    for (int m = 0; m < in.nVar; ++m) splittable = splittable || canSplit(m);
    // Variable 0 becomes numeric and gets a different value in every case: -0.5, 0.75, -2.5, 2.25
    // and so on. Any two distinct cases can then be separated.
    if (!splittable) {
        in.levelCount[0] = 1;
        style[0] = 0;
        for (int n = 0; n < in.nCase; ++n) in.x[n * in.nVar] = n % 2 == 0 ? -0.5 - n : 0.75 * n;
        // Variable 0 may have been the one with the most levels, so the maximum is taken again:
        // level counts {12, 1} become {1, 1} and the maximum falls from 12 to 1.
        in.maxLevels = *std::max_element(in.levelCount.begin(), in.levelCount.end());
    }
    in.classLabel.resize(in.nCase);
    for (int n = 0; n < in.nCase; ++n)
        in.classLabel[n] = unsupervised ? (n < in.nRealCase ? 1 : 2) : rng.range(1, in.nClassArg);
    in.useClassWeights = rng.chance(30) ? 1 : 0;
    in.classWeight.resize(in.nClass);
    // Weights run from 0.5 to 3 in steps of 0.25 and are never zero; a zero weight is one of the
    // kLimitCases.
    for (double &w : in.classWeight) w = 0.25 * rng.range(2, 12);
    in.cutoff.resize(in.nClass);
    const bool equalCutoff = rng.chance(40);
    // Unequal cutoffs are drawn independently between 0.2 and 1.0, so they need not add up to 1.
    for (double &c : in.cutoff) c = equalCutoff ? 1.0 / in.nClass : 0.1 * rng.range(2, 10);

    in.options[1] = rng.chance(60) ? 1 : 0;                  // doImportance
    in.options[2] = rng.chance(50) ? 1 : 0;                  // doLocalImportance
    in.options[3] = rng.chance(40) ? 1 : 0;                  // doProximity
    in.options[4] = rng.chance(50) ? 1 : 0;                  // oobProx
    in.options[5] = rng.chance(50) ? rng.range(0, 3) : 0;    // traceEvery
    in.options[6] = rng.chance(70) ? 1 : 0;                  // keepForest
    in.options[7] = rng.chance(60) ? 1 : 0;                  // replace
    // The condition stops early for unsupervised input, which therefore takes no draw here. That
    // combination is built separately in SyntheticWithStrata.
    in.options[8] = !unsupervised && rng.chance(25) ? 1 : 0; // stratify
    in.options[9] = rng.chance(70) ? 1 : 0;                  // keepInBag
    in.options[10] = rng.chance(50) ? 1 : 0;                 // keepLastPermutation
    const bool replace = in.options[7] != 0;

    int sampleTotal = 0;
    if (in.options[8]) {
        const int nStrata = rng.range(1, 4);
        in.stratum.resize(in.nRealCase);
        for (int &s : in.stratum) s = rng.range(1, nStrata);
        // This is the highest stratum number drawn, not the number of strata present. With strata
        // {1, 3} it is 3, and the empty stratum 2 keeps a sample size of 0.
        const int used = *std::max_element(in.stratum.begin(), in.stratum.end());
        in.sampleSize.assign(used, 0);
        for (int s = 1; s <= used; ++s) {
            const int size = static_cast<int>(std::count(in.stratum.begin(), in.stratum.end(), s));
            // Without replacement a stratum cannot give more cases than it holds. With replacement
            // the size may exceed it by up to two.
            if (size > 0) in.sampleSize[s - 1] = replace ? rng.range(1, size + 2) : rng.range(1, size);
            sampleTotal += in.sampleSize[s - 1];
        }
        // A sample of one case can never be split: draw at least two.
        if (sampleTotal < 2) {
            // Each stratum that has cases gave at least one, so a total below 2 means a single
            // stratum holds all of them. There are at least two cases, so the second pass reaches
            // a total of 2.
            sampleTotal = 0;
            for (int s = 1; s <= used; ++s) {
                const int size = static_cast<int>(std::count(in.stratum.begin(), in.stratum.end(), s));
                if (size >= 2) in.sampleSize[s - 1] = 2;
                else if (size == 1) in.sampleSize[s - 1] = 1;
                sampleTotal += in.sampleSize[s - 1];
            }
        }
    } else {
        // Unstratified input puts every real case in stratum 1 and has one sample size, which with
        // replacement may be up to three more than nCase.
        in.stratum.assign(in.nRealCase, 1);
        in.sampleSize = {replace ? rng.range(2, in.nCase + 3) : rng.range(2, in.nCase)};
        sampleTotal = in.sampleSize[0];
    }
    const std::vector<int> smallNodes = {3, 3, 5, 7};
    // Each split adds two nodes to the root, so a binary tree has an odd node count: 2 * 4 + 1 = 9
    // leaves room for four splits. Even limits and limits below 3 are left to kLimitCases.
    in.maxNodes = rng.chance(40) ? rng.pick(smallNodes) : 2 * rng.range(1, std::max(1, sampleTotal)) + 1;
    in.minNodeSize = rng.range(1, 10);
    in.ntree = rng.range(1, 8);
    in.nVarTry = rng.range(1, in.nVar);
    in.hasTest = rng.chance(40) ? 1 : 0;
    // The test set may be empty while hasTest is on, and may have cases or the labelled flag while
    // it is off, so both implementations must also agree when the settings do not fit together.
    in.nTest = in.hasTest ? (rng.chance(5) ? 0 : rng.range(1, 10)) : rng.range(0, 3);
    in.testLabelled = in.hasTest ? (rng.chance(60) ? 1 : 0) : (rng.chance(5) ? 1 : 0);
    in.xTest.resize(static_cast<size_t>(in.nVar) * in.nTest);
    // A variable that is constant in the training data takes style 1 here, so its test values can
    // still differ.
    for (int n = 0; n < in.nTest; ++n)
        for (int m = 0; m < in.nVar; ++m)
            in.xTest[m + n * in.nVar] = makeValue(rng, in.levelCount[m], style[m] == 2 ? 1 : style[m]);
    in.testLabel.resize(in.nTest);
    for (int &c : in.testLabel) c = rng.range(1, in.nClass);
    // Zero is listed twice to make it come up more often than the other choices.
    const std::vector<int> condChoices = {0, 0, 1, 3, 30};
    in.condMaxSplits = rng.pick(condChoices);
    in.condVarMask.assign(static_cast<size_t>(in.nVar) * in.nVar, 0);
    for (int &flag : in.condVarMask) flag = rng.chance(60) ? 1 : 0;
    return in;
}

// The text goes into the failure trace. It holds sizes and settings but no data values, which have
// to be rebuilt from the seed.
std::string describe(const ClassInput &in) {
    std::ostringstream os;
    os << "nRealCase " << in.nRealCase << " nCase " << in.nCase << " nVar " << in.nVar << " nClass "
       << in.nClassArg << " maxNodes " << in.maxNodes << " minNodeSize " << in.minNodeSize << " ntree "
       << in.ntree << " nVarTry " << in.nVarTry << " weights " << in.useClassWeights << " test " << in.hasTest
       << "/" << in.nTest << "/" << in.testLabelled << " cond " << in.condMaxSplits << " options";
    for (int o : in.options) os << " " << o;
    os << " sampleSize";
    for (int s : in.sampleSize) os << " " << s;
    os << " levels";
    for (int l : in.levelCount) os << " " << l;
    return os.str();
}

// Every array carries kGuard sentinel entries on both sides; the library
// must never write into them.
constexpr size_t kGuard = 8;

// The body starts at index kGuard, where at() points. Three values give 8 + 3 + 8 = 19 entries.
template <typename T>
std::vector<T> guarded(const std::vector<T> &body, T fill) {
    std::vector<T> v(kGuard, fill);
    v.insert(v.end(), body.begin(), body.end());
    // An empty body gets one filler entry between the guards, 17 entries in all. The filler at
    // index 8 belongs to neither guard, so guardsIntact does not look at it.
    if (body.empty()) v.push_back(fill);
    v.insert(v.end(), kGuard, fill);
    return v;
}

// The pointer holds only while the vector keeps its storage; ClassRun never resizes a vector after
// its constructor.
template <typename T>
T *at(std::vector<T> &v) { return v.data() + kGuard; }

// Checks both ends in step, moving inwards. The vector must come from guarded() with the same
// fill, which also ensures it is long enough.
template <typename T>
bool guardsIntact(const std::vector<T> &v, T fill) {
    for (size_t i = 0; i < kGuard; ++i)
        if (!(v[i] == fill) || !(v[v.size() - 1 - i] == fill)) return false;
    return true;
}

// Holds the arguments and results of one training call. Scalars are passed by address from the
// run's own copy of the input, so a call that changes one cannot affect the other run.
struct ClassRun {
    ClassInput in;
    std::vector<double> x, classWeight, cutoff, proximity, importance, importanceSD, localImportance, splitPoint,
        oobErrorRate, xTest, testVotes, proxTest, testErrorRate, splitGain, lastPermutedX;
    std::vector<int> dims, classLabel, levelCount, sampleSize, stratum, options, oobClass, oobVotes, nodeCount,
        nodeState, splitVar, childPair, nodeClass, testLabel, testClass, keptInBag, lastGroupCode, condVarMask;
    std::string console;
    long long draws = 0;
    long long scriptedLeft = 0;

    explicit ClassRun(const ClassInput &input) : in(input) {
        const int nCase = in.nCase, nReal = in.nRealCase, nVar = in.nVar, nClass = in.nClass, ntree = in.ntree;
        const int nTest = in.nTest;
        // Room for every tree is needed only when the forest is kept; otherwise there is space for
        // one. With maxNodes 7 and ntree 4 that is 28 entries or 7.
        const size_t forest = static_cast<size_t>(in.maxNodes) * (in.options[6] ? ntree : 1);
        // Output arrays hold the sentinel in their bodies too. An entry that neither run writes
        // compares equal, while one written by a single run shows up as a difference.
        auto d = [](size_t n) { return guarded(std::vector<double>(n, kSentinel), kSentinel); };
        auto i = [](size_t n) { return guarded(std::vector<int>(n, kSentinelInt), kSentinelInt); };
        auto gd = [](const std::vector<double> &v) { return guarded(v, kSentinel); };
        auto gi = [](const std::vector<int> &v) { return guarded(v, kSentinelInt); };
        x = gd(in.x);
        // The second entry is the number of real cases, even when x holds twice as many.
        dims = gi({nVar, nReal});
        classLabel = gi(in.classLabel);
        levelCount = gi(in.levelCount);
        sampleSize = gi(in.sampleSize);
        stratum = gi(in.stratum);
        options = gi(std::vector<int>(in.options, in.options + 11));
        classWeight = gd(in.classWeight);
        cutoff = gd(in.cutoff);
        xTest = gd(in.xTest);
        testLabel = gi(in.testLabel);
        condVarMask = gi(in.condVarMask);
        oobClass = i(nCase);
        oobVotes = i(static_cast<size_t>(nClass) * nCase);
        proximity = d(static_cast<size_t>(nReal) * nReal);
        importance = d(static_cast<size_t>(nVar) * (nClass + 2));
        importanceSD = d(static_cast<size_t>(nVar) * (nClass + 1));
        localImportance = d(static_cast<size_t>(nVar) * nCase);
        nodeCount = i(ntree);
        nodeState = i(forest);
        splitVar = i(forest);
        childPair = i(2 * forest);
        nodeClass = i(forest);
        splitPoint = d(forest);
        splitGain = d(forest);
        oobErrorRate = d(static_cast<size_t>(nClass + 1) * ntree);
        testVotes = d(static_cast<size_t>(nClass) * nTest);
        testClass = i(nTest);
        // Each test case has one entry per test case and one per real case: nTest 3 and nReal 10
        // give 3 * 13 = 39.
        proxTest = d(static_cast<size_t>(nTest) * (nTest + nReal));
        testErrorRate = d(static_cast<size_t>(nClass + 1) * ntree);
        keptInBag = i(static_cast<size_t>(nReal) * ntree);
        lastGroupCode = i(static_cast<size_t>(nCase) * nVar);
        lastPermutedX = d(static_cast<size_t>(nCase) * nVar);
    }

    // The trainer comes in as a callable, so library and reference pass through exactly the same
    // steps. The capture is created first so that it covers the whole call, and the stream is
    // seeded anew each time so that nothing carries over from an earlier run.
    template <typename F>
    void run(F classRFImpl, int seed, const std::vector<double> *script = nullptr) {
        ConsoleCapture capture;
        hostSetSeed(seed);
        if (script != nullptr) hostScriptUniforms(script->data(), static_cast<long long>(script->size()));
        hostBeginCall();
        classRFImpl(at(x), at(dims), at(classLabel), &in.nClassArg, at(levelCount), &in.maxLevels, at(sampleSize),
                    at(stratum), at(options), &in.ntree, &in.nVarTry, &in.useClassWeights, at(classWeight),
                    at(cutoff), &in.minNodeSize, at(oobClass), at(oobVotes), at(proximity), at(importance),
                    at(importanceSD), at(localImportance), &in.maxNodes, at(nodeCount), at(nodeState),
                    at(splitVar), at(childPair), at(nodeClass), at(splitPoint), at(oobErrorRate), &in.hasTest,
                    at(xTest), at(testLabel), &in.nTest, at(testVotes), at(testClass), &in.testLabelled,
                    at(proxTest), at(testErrorRate), at(keptInBag), at(splitGain), &in.condMaxSplits,
                    at(lastGroupCode), at(lastPermutedX), at(condVarMask));
        hostEndCall();
        // Both counters are read before the script is removed, since scriptedLeft refers to the
        // script still in place.
        draws = hostDrawCount();
        scriptedLeft = hostScriptedRemaining();
        // Takes away any unread script, so that a later run without one does not draw from it.
        hostScriptUniforms(nullptr, 0);
        console = capture.take();
    }

    // Names of the arrays whose guard entries were written.
    std::string brokenGuards() const {
        std::string broken;
        auto checkD = [&](const char *name, const std::vector<double> &v) {
            if (!guardsIntact(v, kSentinel)) broken += std::string(" ") + name;
        };
        auto checkI = [&](const char *name, const std::vector<int> &v) {
            if (!guardsIntact(v, kSentinelInt)) broken += std::string(" ") + name;
        };
        checkD("x", x);
        checkD("classWeight", classWeight);
        checkD("cutoff", cutoff);
        checkD("proximity", proximity);
        checkD("importance", importance);
        checkD("importanceSD", importanceSD);
        checkD("localImportance", localImportance);
        checkD("splitPoint", splitPoint);
        checkD("oobErrorRate", oobErrorRate);
        checkD("xTest", xTest);
        checkD("testVotes", testVotes);
        checkD("proxTest", proxTest);
        checkD("testErrorRate", testErrorRate);
        checkD("splitGain", splitGain);
        checkD("lastPermutedX", lastPermutedX);
        checkI("oobClass", oobClass);
        checkI("oobVotes", oobVotes);
        checkI("nodeCount", nodeCount);
        checkI("nodeState", nodeState);
        checkI("splitVar", splitVar);
        checkI("childPair", childPair);
        checkI("nodeClass", nodeClass);
        checkI("testClass", testClass);
        checkI("keptInBag", keptInBag);
        checkI("lastGroupCode", lastGroupCode);
        return broken;
    }
};

// x, classWeight and classLabel are inputs, but they are compared as well, so whatever a call
// leaves in them must match. The vectors are passed with their guards.
void compareRuns(const ClassRun &lib, const ClassRun &ref) {
    CROSSCHECK_DOUBLES("x", lib.x, ref.x);
    CROSSCHECK_DOUBLES("classWeight", lib.classWeight, ref.classWeight);
    CROSSCHECK_INTS("classLabel", lib.classLabel, ref.classLabel);
    CROSSCHECK_INTS("oobClass", lib.oobClass, ref.oobClass);
    CROSSCHECK_INTS("oobVotes", lib.oobVotes, ref.oobVotes);
    CROSSCHECK_DOUBLES("proximity", lib.proximity, ref.proximity);
    CROSSCHECK_DOUBLES("importance", lib.importance, ref.importance);
    CROSSCHECK_DOUBLES("importanceSD", lib.importanceSD, ref.importanceSD);
    CROSSCHECK_DOUBLES("localImportance", lib.localImportance, ref.localImportance);
    CROSSCHECK_INTS("nodeCount", lib.nodeCount, ref.nodeCount);
    CROSSCHECK_INTS("nodeState", lib.nodeState, ref.nodeState);
    CROSSCHECK_INTS("splitVar", lib.splitVar, ref.splitVar);
    CROSSCHECK_INTS("childPair", lib.childPair, ref.childPair);
    CROSSCHECK_INTS("nodeClass", lib.nodeClass, ref.nodeClass);
    CROSSCHECK_DOUBLES("splitPoint", lib.splitPoint, ref.splitPoint);
    CROSSCHECK_DOUBLES("oobErrorRate", lib.oobErrorRate, ref.oobErrorRate);
    CROSSCHECK_DOUBLES("testVotes", lib.testVotes, ref.testVotes);
    CROSSCHECK_INTS("testClass", lib.testClass, ref.testClass);
    CROSSCHECK_DOUBLES("proxTest", lib.proxTest, ref.proxTest);
    CROSSCHECK_DOUBLES("testErrorRate", lib.testErrorRate, ref.testErrorRate);
    CROSSCHECK_INTS("keptInBag", lib.keptInBag, ref.keptInBag);
    CROSSCHECK_DOUBLES("splitGain", lib.splitGain, ref.splitGain);
    CROSSCHECK_INTS("lastGroupCode", lib.lastGroupCode, ref.lastGroupCode);
    CROSSCHECK_DOUBLES("lastPermutedX", lib.lastPermutedX, ref.lastPermutedX);
    EXPECT_EQ(lib.console, ref.console) << "progress table";
    EXPECT_EQ(lib.draws, ref.draws) << "draw count";
    // The names of the damaged arrays appear in the failure message, because the expected value is
    // an empty string.
    EXPECT_EQ(lib.brokenGuards(), "") << "writes outside the arrays";
}

class ClassRFCrossCheck : public ::testing::TestWithParam<int> {};

TEST_P(ClassRFCrossCheck, MatchesReferenceArrayByArray) {
    const int seed = GetParam();
    const ClassInput in = makeClassInput(static_cast<std::uint64_t>(seed));
    SCOPED_TRACE(describe(in));
    // Printed before either run starts, so the last line on the error stream identifies the input
    // if a call crashes or never returns.
    if (std::getenv("CROSSCHECK_VERBOSE") != nullptr) std::fprintf(stderr, "%s\n", describe(in).c_str());
    ClassRun lib(in), ref(in);
    // The leading :: is needed: inside namespace oracle a plain classRF would find the reference.
    // The lambda also turns the function into an object that run can take as a parameter.
    lib.run([](auto... a) { ::classRF(a...); }, seed);
    ref.run([](auto... a) { ::oracle::classRF(a...); }, seed);
    compareRuns(lib, ref);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ClassRFCrossCheck, ::testing::Range(0, 1000));

// The same comparison on a scripted stream full of the values where ties
// and thresholds are decided.
class ClassRFBoundaryStream : public ::testing::TestWithParam<int> {};

// The offset gives this suite other inputs than ClassRFCrossCheck has for the same seed. Both runs
// read the same script from its beginning.
TEST_P(ClassRFBoundaryStream, MatchesReferenceArrayByArray) {
    const int seed = GetParam();
    const ClassInput in = makeClassInput(static_cast<std::uint64_t>(seed) + 3000000);
    SCOPED_TRACE(describe(in));
    const std::vector<double> stream = boundaryUniforms(static_cast<std::uint64_t>(seed), 20000);
    ClassRun lib(in), ref(in);
    lib.run([](auto... a) { ::classRF(a...); }, seed, &stream);
    ref.run([](auto... a) { ::oracle::classRF(a...); }, seed, &stream);
    EXPECT_EQ(lib.scriptedLeft, ref.scriptedLeft) << "scripted draws used";
    // Equal remainders would also result if neither run touched the script, so this check requires
    // that at least one scripted value was used.
    EXPECT_LT(ref.scriptedLeft, static_cast<long long>(stream.size())) << "the stream was read";
    compareRuns(lib, ref);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ClassRFBoundaryStream, ::testing::Range(0, 300));

// Inputs whose treatment is the implementer's choice are not compared with
// the reference; the library must finish and keep to its arrays.
struct LimitCase {
    // The adjustment is a plain function pointer, so the lambdas in the table cannot capture
    // anything and get their random choices from the generator passed in.
    const char *name;
    void (*adjust)(ClassInput &in, InputRng &rng);
};

// Tries seeds in turn until one gives an unsupervised input; seed 3 starts at 3000, then 3001. The
// loop has no upper limit and relies on makeClassInput producing such inputs regularly.
ClassInput unsupervisedInput(std::uint64_t seed) {
    for (std::uint64_t k = 0;; ++k) {
        ClassInput in = makeClassInput(seed * 1000 + k);
        if (in.options[0] != 0) return in;
    }
}

// ClassRFLimits selects entries by index and takes the count from the array, so a new entry is run
// without further changes. An adjustment that changes a size must resize the arrays that depend on
// it, as ClassRun copies them as they are.
const LimitCase kLimitCases[] = {
    {"constant predictors",
     [](ClassInput &in, InputRng &) {
         // This undoes the splittable case that makeClassInput ensures. The value 1.0 is also a
         // valid category code, so the level counts still fit.
         for (int n = 0; n < in.nCase; ++n)
             for (int m = 0; m < in.nVar; ++m) in.x[m + n * in.nVar] = 1.0;
         in.ntree = std::min(in.ntree, 2);
     }},
    {"maxNodes 1", [](ClassInput &in, InputRng &) { in.maxNodes = 1; }},
    {"maxNodes 2", [](ClassInput &in, InputRng &) { in.maxNodes = 2; }},
    {"maxNodes 4", [](ClassInput &in, InputRng &) { in.maxNodes = 4; }},
    {"even maxNodes", [](ClassInput &in, InputRng &rng) { in.maxNodes = 2 * rng.range(1, in.nCase); }},
    {"negative condMaxSplits",
     [](ClassInput &in, InputRng &rng) {
         in.options[1] = 1;
         in.condMaxSplits = -rng.range(1, 5);
     }},
    {"zero class weight",
     [](ClassInput &in, InputRng &rng) {
         in.useClassWeights = 1;
         in.classWeight[rng.range(0, in.nClass - 1)] = 0.0;
     }},
    {"test levels outside the data",
     [](ClassInput &in, InputRng &rng) {
         // Each of these lies outside the codes of every variable, since the largest level count
         // is 32. The other choice is one above the variable's own count, such as 6 for five
         // levels.
         const std::vector<double> outside = {0.0, 33.0, 40.0, -3.0, 1e6};
         // Without test cases there would be nothing to alter, so four are made, all starting with
         // the valid code 1.
         if (in.nTest == 0) {
             in.nTest = 4;
             in.xTest.assign(static_cast<size_t>(in.nVar) * in.nTest, 1.0);
             in.testLabel.assign(in.nTest, 1);
         }
         in.hasTest = 1;
         for (int n = 0; n < in.nTest; ++n)
             for (int m = 0; m < in.nVar; ++m)
                 if (in.levelCount[m] > 1 && rng.chance(50))
                     in.xTest[m + n * in.nVar] = rng.chance(50) ? in.levelCount[m] + 1.0 : rng.pick(outside);
     }},
};

class ClassRFLimits : public ::testing::TestWithParam<std::tuple<int, int>> {};

// There is no reference run here; returning at all is part of the check, as a call that does not
// end hangs the test.
void expectFinishesInBounds(const ClassInput &in, int seed) {
    ClassRun lib(in);
    lib.run([](auto... a) { ::classRF(a...); }, seed);
    EXPECT_EQ(lib.brokenGuards(), "");
    for (int t = 0; t < in.ntree; ++t) {
        // A tree whose count was never written still holds the sentinel -919 and fails the lower
        // bound.
        const int count = lib.nodeCount[kGuard + t];
        EXPECT_GE(count, 1) << "tree " << t;
        EXPECT_LE(count, std::max(in.maxNodes, 1)) << "tree " << t;
    }
}

TEST_P(ClassRFLimits, FinishesAndStaysInBounds) {
    const auto [caseIndex, seed] = GetParam();
    const LimitCase &limit = kLimitCases[caseIndex];
    ClassInput in = makeClassInput(static_cast<std::uint64_t>(seed) + 50000);
    // The adjustment has a generator of its own, so its choices do not depend on how many draws
    // the input took.
    InputRng rng(static_cast<std::uint64_t>(seed) + 60000);
    limit.adjust(in, rng);
    // Described after the adjustment, so the trace shows the values actually passed.
    SCOPED_TRACE(std::string(limit.name) + ": " + describe(in));
    expectFinishesInBounds(in, seed);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClassRFLimits,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(kLimitCases))),
                                            ::testing::Range(0, 12)));

class SyntheticWithStrata : public ::testing::TestWithParam<int> {};

TEST_P(SyntheticWithStrata, FinishesAndStaysInBounds) {
    const int seed = GetParam();
    ClassInput in = unsupervisedInput(static_cast<std::uint64_t>(seed));
    InputRng rng(static_cast<std::uint64_t>(seed) + 70000);
    in.options[8] = 1;
    const int nStrata = rng.range(1, 3);
    // The strata cover the real cases only; the second half of the input has no entry in this
    // array.
    for (int &s : in.stratum) s = rng.range(1, nStrata);
    const int used = *std::max_element(in.stratum.begin(), in.stratum.end());
    in.sampleSize.assign(used, 0);
    for (int s = 1; s <= used; ++s) {
        const int size = static_cast<int>(std::count(in.stratum.begin(), in.stratum.end(), s));
        // Taking the smaller number keeps an empty stratum at 0 and never asks for more than the
        // stratum holds. With at least two real cases the total is still 2 or more: one stratum of
        // five gives 3 with replacement and 2 without.
        in.sampleSize[s - 1] = in.options[7] ? std::min(size, 3) : std::min(size, 2);
    }
    in.ntree = std::min(in.ntree, 3);
    SCOPED_TRACE(describe(in));
    expectFinishesInBounds(in, seed);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SyntheticWithStrata, ::testing::Range(0, 12));

}  // namespace
}  // namespace oracle
