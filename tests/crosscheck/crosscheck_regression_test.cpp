// Randomised comparison of the regression trainer and its building blocks
// with the reference implementation: identical inputs and host stream, then
// every output array bit for bit, the draw count and the console text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "crosscheck_support.h"
#include "reference_regression.h"
#include "support/recorded_stream.h"
#include "thornbeck.h"
#include "thornbeck_host.h"

namespace oracle {
namespace {

// The value is exact in binary, so it can be compared with ==. Outputs are filled with it before a
// call, so an entry that only one side writes shows up as a difference.
constexpr double kSentinel = -4321.25;
constexpr int kSentinelInt = -919;

// One variable's values for nCase cases, in one of a few styles: spread
// values, few distinct values (ties), a constant, or levels of a
// categorical variable.
std::vector<double> makeColumn(InputRng &rng, int nCase, int levels, int style) {
    // The caller's generator advances with each case, so the values depend on everything drawn
    // before this call. With nCase 0 the column is empty and nothing is drawn.
    std::vector<double> col(nCase);
    for (int n = 0; n < nCase; ++n) {
        // More than one level overrides the style and gives codes from 1 up to levels. Otherwise
        // style 0 gives whole multiples of 1/64, which a double holds exactly: a draw of 0.75
        // becomes 1500 - 1000 = 500, then 500 / 64 = 7.8125. Style 1 gives at most four values
        // half a unit apart, and any other style gives the constant.
        if (levels > 1)
            col[n] = rng.range(1, levels);
        else if (style == 0)
            col[n] = std::floor(rng.unit() * 2000.0 - 1000.0) / 64.0;
        else if (style == 1)
            col[n] = rng.range(0, 3) * 0.5;
        else
            col[n] = 1.25;
    }
    return col;
}

// One complete training problem, held without guards so that both sides can copy it. x and xTest
// are stored case by case: variable m of case n sits at m + n * nVar. A level count of 1 marks a
// numeric variable, a larger one a categorical variable.
struct RegInput {
    int nCase = 0, nVar = 0;
    std::vector<double> x, y, xTest, yTest;
    std::vector<int> levelCount, condVarMask;
    int maxLevels = 1, sampleSize = 1, minNodeSize = 1, maxNodes = 1, ntree = 1, nVarTry = 1;
    int impOptions[3] = {0, 0, 1};
    int traceEvery = 0, doProximity = 0, oobProx = 0, biasCorr = 0;
    int keepOptions[3] = {1, 1, 0};
    int replace = 1, hasTest = 0, nTest = 0, testLabelled = 0, condMaxSplits = 0;
};

// Builds the whole problem from one generator, so a seed always gives the same input. The order of
// the draws is part of that: adding, removing or moving one changes every later value, and with it
// the problem behind each seed.
RegInput makeRegInput(std::uint64_t seed) {
    InputRng rng(seed);
    RegInput in;
    // The first branch gives extra weight to samples of one to three cases, where nodes cannot be
    // split much and out-of-bag sets are often empty.
    in.nCase = rng.chance(10) ? rng.range(1, 3) : rng.range(1, 60);
    in.nVar = rng.range(1, 6);
    in.levelCount.assign(in.nVar, 1);
    const std::vector<int> levelChoices = {2, 3, 4, 5, 11, 12, 32};
    std::vector<int> style(in.nVar);
    for (int m = 0; m < in.nVar; ++m) {
        if (rng.chance(35)) in.levelCount[m] = rng.pick(levelChoices);
        style[m] = rng.chance(15) ? 2 : rng.range(0, 1);
    }
    // Taken only after all level counts are chosen. The counts start at 1, so the maximum is 1
    // when every variable is numeric.
    in.maxLevels = *std::max_element(in.levelCount.begin(), in.levelCount.end());
    in.x.assign(static_cast<size_t>(in.nVar) * in.nCase, 0.0);
    for (int m = 0; m < in.nVar; ++m) {
        const auto col = makeColumn(rng, in.nCase, in.levelCount[m], style[m]);
        // Spreads the column over the cases. With nVar 3, variable 1 of case 2 goes to 1 + 2 * 3 =
        // 7.
        for (int n = 0; n < in.nCase; ++n) in.x[m + n * in.nVar] = col[n];
    }
    const int yStyle = rng.chance(5) ? 2 : rng.range(0, 1);
    in.y = makeColumn(rng, in.nCase, 1, yStyle);
    in.replace = rng.chance(60) ? 1 : 0;
    // Drawing with replacement may ask for up to three more cases than exist. Without replacement
    // the sample cannot exceed nCase, or the draw would run out of cases.
    in.sampleSize = in.replace ? rng.range(1, in.nCase + 3) : rng.range(1, in.nCase);
    const std::vector<int> smallNodes = {1, 2, 3, 4, 7};
    // A binary tree with s cases has at most 2 * s - 1 nodes, so the wide range goes past the
    // largest possible tree: for 10 cases that is 19 nodes, against a limit of up to 21. The small
    // sizes cut growth short instead, and 1 or 2 leave no room for a root with two children.
    in.maxNodes = rng.chance(40) ? rng.pick(smallNodes) : rng.range(1, 2 * in.sampleSize + 1);
    in.minNodeSize = rng.range(1, 10);
    in.ntree = rng.range(1, 8);
    in.nVarTry = rng.range(1, in.nVar);
    in.impOptions[0] = rng.chance(60) ? 1 : 0;
    in.impOptions[1] = rng.chance(50) ? 1 : 0;
    in.impOptions[2] = rng.range(1, 3);
    in.traceEvery = rng.chance(50) ? rng.range(0, 3) : 0;
    in.doProximity = rng.chance(40) ? 1 : 0;
    in.oobProx = rng.chance(50) ? 1 : 0;
    in.biasCorr = rng.chance(30) ? 1 : 0;
    in.keepOptions[0] = rng.chance(70) ? 1 : 0;
    in.keepOptions[1] = rng.chance(70) ? 1 : 0;
    in.keepOptions[2] = rng.chance(50) ? 1 : 0;
    in.hasTest = rng.chance(40) ? 1 : 0;
    // Without a test set, xTest and yTest stay empty and nTest stays 0. A test set with no cases
    // is also possible, so hasTest of 1 does not imply that nTest is positive.
    if (in.hasTest) {
        in.nTest = rng.chance(5) ? 0 : rng.range(1, 10);
        // The value 2 is mixed in so that a check for nonzero and a check for exactly 1 would
        // behave differently.
        in.testLabelled = rng.chance(60) ? (rng.chance(10) ? 2 : 1) : 0;
        in.xTest.assign(static_cast<size_t>(in.nVar) * in.nTest, 0.0);
        for (int m = 0; m < in.nVar; ++m) {
            // A numeric variable that is constant in training gets style 1 here, so the test cases
            // can still differ in it. The training level count is reused, which keeps categorical
            // test values among the variable's own codes.
            const auto col = makeColumn(rng, in.nTest, in.levelCount[m], style[m] == 2 ? 1 : style[m]);
            for (int n = 0; n < in.nTest; ++n) in.xTest[m + n * in.nVar] = col[n];
        }
        in.yTest = makeColumn(rng, in.nTest, 1, rng.range(0, 1));
    }
    // 0 is listed twice to give it a larger share of the picks than the other limits.
    const std::vector<int> condChoices = {0, 0, 1, 3, 30};
    in.condMaxSplits = rng.pick(condChoices);
    // One flag for each ordered pair of variables, hence nVar * nVar entries. The flags are drawn
    // even when condMaxSplits is 0, so the mask is always full size.
    in.condVarMask.assign(static_cast<size_t>(in.nVar) * in.nVar, 0);
    for (auto &flag : in.condVarMask) flag = rng.chance(60) ? 1 : 0;
    return in;
}

// Every array carries kGuard sentinel entries on both sides; the library
// must never write into them.
constexpr size_t kGuard = 8;

// Lays out guard, body, guard. An empty body gets one filler entry, so the result has 8 + 1 + 8 =
// 17 entries; that middle entry belongs to neither guard, and guardsIntact does not look at it.
template <typename T>
std::vector<T> guarded(const std::vector<T> &body, T fill) {
    std::vector<T> v(kGuard, fill);
    v.insert(v.end(), body.begin(), body.end());
    if (body.empty()) v.push_back(fill);
    v.insert(v.end(), kGuard, fill);
    return v;
}

// Points at the first body entry, so callees index from 0 and never see the guards. The pointer
// holds only while the vector is not resized; RegRun sizes its arrays in the constructor and
// leaves them that way.
template <typename T>
T *at(std::vector<T> &v) { return v.data() + kGuard; }

// Walks inwards from both ends at once and needs at least 2 * kGuard entries, which guarded()
// provides. A NaN in a guard counts as a write because it compares unequal to the fill; a write
// that stores the fill value itself goes unnoticed.
template <typename T>
bool guardsIntact(const std::vector<T> &v, T fill) {
    for (size_t i = 0; i < kGuard; ++i)
        if (!(v[i] == fill) || !(v[v.size() - 1 - i] == fill)) return false;
    return true;
}

// Every array of one regRF call, inputs copied so that each side works on
// its own, outputs sized in full and filled with a sentinel.
struct RegRun {
    // A private copy, because run() passes the addresses of its scalar fields. A change made
    // through one of those pointers stays on the side that made it.
    RegInput in;
    std::vector<double> x, y, oobPred, importance, localImportance, importanceSD, proximity, nodeValue, splitPoint,
        oobMse, xTest, yTest, testPred, proxTest, testMse, biasCoef, nodeSumSq, splitGain, lastPermutedX;
    std::vector<int> dims, nodeCount, nodeState, leftChild, rightChild, splitVar, oobCount, keptInBag,
        lastGroupCode, levelCount, condVarMask;
    // Kept apart from the input so that its value after the call can be compared between the two
    // sides.
    int traceEvery = 0;
    std::string console;
    long long draws = 0;
    long long scriptedLeft = 0;

    explicit RegRun(const RegInput &input) : in(input) {
        const int nCase = in.nCase, nVar = in.nVar, ntree = in.ntree, nTest = in.nTest;
        // Room for ntree trees of maxNodes each when the forest is kept, otherwise for a single
        // tree. With maxNodes 7 and ntree 4 that is 28 or 7 entries in each per-node array.
        const size_t forest = static_cast<size_t>(in.maxNodes) * (in.keepOptions[0] ? ntree : 1);
        // These two helpers fill body and guards alike with the sentinel, so an output the call
        // leaves alone stays recognisable.
        auto d = [](size_t n) { return guarded(std::vector<double>(n, kSentinel), kSentinel); };
        auto i = [](size_t n) { return guarded(std::vector<int>(n, kSentinelInt), kSentinelInt); };
        x = guarded(in.x, kSentinel);
        y = guarded(in.y, kSentinel);
        xTest = guarded(in.xTest, kSentinel);
        yTest = guarded(in.yTest, kSentinel);
        levelCount = guarded(in.levelCount, kSentinelInt);
        condVarMask = guarded(in.condVarMask, kSentinelInt);
        dims = guarded(std::vector<int>{nCase, nVar}, kSentinelInt);
        oobPred = d(nCase);
        importance = d(2 * nVar);
        localImportance = d(static_cast<size_t>(nVar) * nCase);
        // The body starts at 0, unlike the other outputs, while its guards still hold the
        // sentinel. An entry the call does not touch therefore reads 0 on both sides.
        importanceSD = guarded(std::vector<double>(nVar, 0.0), kSentinel);
        proximity = d(static_cast<size_t>(nCase) * nCase);
        nodeValue = d(forest);
        splitPoint = d(forest);
        nodeSumSq = d(forest);
        splitGain = d(forest);
        oobMse = d(ntree);
        testPred = d(nTest);
        // Each test case has room for its proximity to all test cases and all training cases: 3
        // test and 10 training cases give 3 * 13 = 39 entries.
        proxTest = d(static_cast<size_t>(nTest) * (nTest + nCase));
        testMse = d(ntree);
        biasCoef = d(2);
        lastPermutedX = d(static_cast<size_t>(nCase) * nVar);
        nodeCount = i(ntree);
        nodeState = i(forest);
        leftChild = i(forest);
        rightChild = i(forest);
        splitVar = i(forest);
        oobCount = i(nCase);
        keptInBag = i(static_cast<size_t>(nCase) * ntree);
        lastGroupCode = i(static_cast<size_t>(nCase) * nVar);
        traceEvery = in.traceEvery;
    }

    // Performs one call and collects its side effects. Both implementations must accept the same
    // argument list, since it is spelled out once here and matched by position. Without a script
    // the draws come from the seeded stream alone. The arrays are changed in place, so a RegRun is
    // meant for a single run.
    template <typename F>
    void run(F regRFImpl, int seed, const std::vector<double> *script = nullptr) {
        // Created before the call so that the text printed during it ends up in console.
        ConsoleCapture capture;
        hostSetSeed(seed);
        if (script != nullptr) hostScriptUniforms(script->data(), static_cast<long long>(script->size()));
        hostBeginCall();
        regRFImpl(at(x), at(y), at(dims), &in.sampleSize, &in.minNodeSize, &in.maxNodes, &in.ntree, &in.nVarTry,
                  in.impOptions, at(levelCount), &in.maxLevels, &traceEvery, &in.doProximity, &in.oobProx,
                  &in.biasCorr, at(oobPred), at(importance), at(localImportance), at(importanceSD), at(proximity),
                  at(nodeCount), at(nodeState), at(leftChild), at(rightChild), at(nodeValue), at(splitVar),
                  at(splitPoint), at(oobMse), in.keepOptions, &in.replace, &in.hasTest, at(xTest), &in.nTest,
                  at(yTest), &in.testLabelled, at(testPred), at(proxTest), at(testMse), at(biasCoef), at(oobCount),
                  at(keptInBag), at(nodeSumSq), at(splitGain), &in.condMaxSplits, at(lastGroupCode),
                  at(lastPermutedX), at(condVarMask));
        hostEndCall();
        draws = hostDrawCount();
        // Read before the script is removed on the next line, since the number refers to the
        // script still installed. Removing it keeps a later run from starting on leftover values.
        scriptedLeft = hostScriptedRemaining();
        hostScriptUniforms(nullptr, 0);
        console = capture.take();
    }

    // Names of the arrays whose guard entries were written.
    std::string brokenGuards() const {
        // Each broken array adds a space and its name, as in " x oobPred", and the string stays
        // empty when all the listed guards are intact. The lists hold pointers, so no array is
        // copied.
        std::string broken;
        for (const auto &[name, v] : std::vector<std::pair<const char *, const std::vector<double> *>>{
                 {"x", &x}, {"y", &y}, {"oobPred", &oobPred}, {"importance", &importance},
                 {"localImportance", &localImportance}, {"importanceSD", &importanceSD}, {"proximity", &proximity},
                 {"nodeValue", &nodeValue}, {"splitPoint", &splitPoint}, {"oobMse", &oobMse}, {"xTest", &xTest},
                 {"testPred", &testPred}, {"proxTest", &proxTest}, {"testMse", &testMse}, {"biasCoef", &biasCoef},
                 {"nodeSumSq", &nodeSumSq}, {"splitGain", &splitGain}, {"lastPermutedX", &lastPermutedX}})
            if (!guardsIntact(*v, kSentinel)) broken += std::string(" ") + name;
        for (const auto &[name, v] : std::vector<std::pair<const char *, const std::vector<int> *>>{
                 {"nodeCount", &nodeCount}, {"nodeState", &nodeState}, {"leftChild", &leftChild},
                 {"rightChild", &rightChild}, {"splitVar", &splitVar}, {"oobCount", &oobCount},
                 {"keptInBag", &keptInBag}, {"lastGroupCode", &lastGroupCode}})
            if (!guardsIntact(*v, kSentinelInt)) broken += std::string(" ") + name;
        return broken;
    }
};

// Text for the failure trace. Option groups are printed without separators: importance options 1,
// 0 and 3 appear as "imp 103", and "test 1/5/2" means a test set of 5 cases with testLabelled 2.
std::string describe(const RegInput &in) {
    std::ostringstream os;
    os << "nCase " << in.nCase << " nVar " << in.nVar << " sampleSize " << in.sampleSize << " replace "
       << in.replace << " maxNodes " << in.maxNodes << " minNodeSize " << in.minNodeSize << " ntree " << in.ntree
       << " nVarTry " << in.nVarTry << " imp " << in.impOptions[0] << in.impOptions[1] << in.impOptions[2]
       << " prox " << in.doProximity << in.oobProx << " bias " << in.biasCorr << " keep " << in.keepOptions[0]
       << in.keepOptions[1] << in.keepOptions[2] << " test " << in.hasTest << "/" << in.nTest << "/"
       << in.testLabelled << " cond " << in.condMaxSplits << " levels";
    for (int l : in.levelCount) os << " " << l;
    return os.str();
}

// Takes the library's run first and the reference's second. The vectors are passed whole, guards
// included. x is compared as well, although it is an input, because the call receives a writable
// pointer to it and must leave the same contents as the reference.
void compareRuns(const RegRun &lib, const RegRun &ref) {
    CROSSCHECK_DOUBLES("x", lib.x, ref.x);
    CROSSCHECK_DOUBLES("oobPred", lib.oobPred, ref.oobPred);
    CROSSCHECK_DOUBLES("importance", lib.importance, ref.importance);
    CROSSCHECK_DOUBLES("localImportance", lib.localImportance, ref.localImportance);
    CROSSCHECK_DOUBLES("importanceSD", lib.importanceSD, ref.importanceSD);
    CROSSCHECK_DOUBLES("proximity", lib.proximity, ref.proximity);
    CROSSCHECK_INTS("nodeCount", lib.nodeCount, ref.nodeCount);
    CROSSCHECK_INTS("nodeState", lib.nodeState, ref.nodeState);
    CROSSCHECK_INTS("leftChild", lib.leftChild, ref.leftChild);
    CROSSCHECK_INTS("rightChild", lib.rightChild, ref.rightChild);
    CROSSCHECK_DOUBLES("nodeValue", lib.nodeValue, ref.nodeValue);
    CROSSCHECK_INTS("splitVar", lib.splitVar, ref.splitVar);
    CROSSCHECK_DOUBLES("splitPoint", lib.splitPoint, ref.splitPoint);
    CROSSCHECK_DOUBLES("oobMse", lib.oobMse, ref.oobMse);
    CROSSCHECK_DOUBLES("testPred", lib.testPred, ref.testPred);
    CROSSCHECK_DOUBLES("proxTest", lib.proxTest, ref.proxTest);
    CROSSCHECK_DOUBLES("testMse", lib.testMse, ref.testMse);
    CROSSCHECK_DOUBLES("biasCoef", lib.biasCoef, ref.biasCoef);
    CROSSCHECK_INTS("oobCount", lib.oobCount, ref.oobCount);
    CROSSCHECK_INTS("keptInBag", lib.keptInBag, ref.keptInBag);
    CROSSCHECK_DOUBLES("nodeSumSq", lib.nodeSumSq, ref.nodeSumSq);
    CROSSCHECK_DOUBLES("splitGain", lib.splitGain, ref.splitGain);
    CROSSCHECK_INTS("lastGroupCode", lib.lastGroupCode, ref.lastGroupCode);
    CROSSCHECK_DOUBLES("lastPermutedX", lib.lastPermutedX, ref.lastPermutedX);
    EXPECT_EQ(lib.traceEvery, ref.traceEvery) << "traceEvery";
    EXPECT_EQ(lib.console, ref.console) << "progress table";
    EXPECT_EQ(lib.draws, ref.draws) << "draw count";
    // Checked for the library only. If both sides wrote the same value into a guard, the array
    // comparisons above would agree and this line would still fail.
    EXPECT_EQ(lib.brokenGuards(), "") << "writes outside the arrays";
}

class RegRFCrossCheck : public ::testing::TestWithParam<int> {};

TEST_P(RegRFCrossCheck, MatchesReferenceArrayByArray) {
    const int seed = GetParam();
    const RegInput in = makeRegInput(static_cast<std::uint64_t>(seed));
    SCOPED_TRACE(describe(in));
    // Both runs copy the same input and set the same seed, so neither sees what the other did to
    // its arrays or to the stream.
    RegRun lib(in), ref(in);
    lib.run([](auto... a) { ::regRF(a...); }, seed);
    ref.run([](auto... a) { ::oracle::regRF(a...); }, seed);
    compareRuns(lib, ref);
}

// The upper end is exclusive, so the seeds run from 0 to 1499, each as a test of its own.
INSTANTIATE_TEST_SUITE_P(Seeds, RegRFCrossCheck, ::testing::Range(0, 1500));

// The same comparison on a scripted stream full of the values where ties
// and thresholds are decided.
class RegRFBoundaryStream : public ::testing::TestWithParam<int> {};

TEST_P(RegRFBoundaryStream, MatchesReferenceArrayByArray) {
    const int seed = GetParam();
    // The offset keeps these problems apart from those of the other suites, which use lower input
    // seeds.
    const RegInput in = makeRegInput(static_cast<std::uint64_t>(seed) + 3000000);
    SCOPED_TRACE(describe(in));
    const std::vector<double> stream = boundaryUniforms(static_cast<std::uint64_t>(seed), 20000);
    RegRun lib(in), ref(in);
    lib.run([](auto... a) { ::regRF(a...); }, seed, &stream);
    ref.run([](auto... a) { ::oracle::regRF(a...); }, seed, &stream);
    // Both sides must use up equally many scripted values. The next check guards against an empty
    // comparison: a remainder equal to the full 20000 would mean that the script was never
    // touched.
    EXPECT_EQ(lib.scriptedLeft, ref.scriptedLeft) << "scripted draws used";
    EXPECT_LT(ref.scriptedLeft, static_cast<long long>(stream.size())) << "the stream was read";
    compareRuns(lib, ref);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RegRFBoundaryStream, ::testing::Range(0, 300));

// Test cases with categorical values outside the variable's levels: how the
// decoding treats them is open, but the call must finish within bounds, and
// everything that does not depend on the test set must still match.
class RegRFUnknownTestLevels : public ::testing::TestWithParam<int> {};

TEST_P(RegRFUnknownTestLevels, FinishesInBoundsAndTrainsTheSameForest) {
    const int seed = GetParam();
    RegInput in = makeRegInput(static_cast<std::uint64_t>(seed) + 80000);
    // A second generator for the overrides, so that they do not depend on how many values
    // makeRegInput drew.
    InputRng rng(static_cast<std::uint64_t>(seed) + 90000);
    // Variable 0 becomes categorical with five levels whatever was drawn for it. Its training
    // column is therefore rewritten with codes 1 to 5, as the old values could be fractions or
    // higher codes.
    in.levelCount[0] = 5;
    for (int n = 0; n < in.nCase; ++n) in.x[n * in.nVar] = rng.range(1, 5);
    // Recomputed because the override can move the maximum either way: if variable 0 alone had 32
    // levels and the others are numeric, it drops to 5.
    in.maxLevels = *std::max_element(in.levelCount.begin(), in.levelCount.end());
    in.hasTest = 1;
    in.testLabelled = 0;
    in.doProximity = 0;
    in.nTest = rng.range(1, 6);
    // The other variables are set to 1, a valid code for any categorical variable, so only
    // variable 0 carries values outside its levels.
    in.xTest.assign(static_cast<size_t>(in.nVar) * in.nTest, 1.0);
    in.yTest.assign(in.nTest, 0.0);
    // None of these is a code from 1 to 5. They cover zero, one past the last level, values above
    // the generator's largest level count of 32, a negative and a very large number.
    const std::vector<double> outside = {0.0, 6.0, 33.0, 40.0, -2.0, 1e6};
    for (int n = 0; n < in.nTest; ++n) in.xTest[n * in.nVar] = rng.pick(outside);
    SCOPED_TRACE(describe(in));
    RegRun lib(in), ref(in);
    lib.run([](auto... a) { ::regRF(a...); }, seed);
    ref.run([](auto... a) { ::oracle::regRF(a...); }, seed);
    // testPred is left out of the comparisons below, since the two sides may send an unknown level
    // to different branches. Equal draw counts show that both consumed the stream to the same
    // extent.
    EXPECT_EQ(lib.brokenGuards(), "");
    CROSSCHECK_DOUBLES("oobPred", lib.oobPred, ref.oobPred);
    CROSSCHECK_DOUBLES("splitPoint", lib.splitPoint, ref.splitPoint);
    CROSSCHECK_DOUBLES("importance", lib.importance, ref.importance);
    EXPECT_EQ(lib.draws, ref.draws);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RegRFUnknownTestLevels, ::testing::Range(0, 30));

// The split search on one node range of a random sample.
class FindBestSplitCrossCheck : public ::testing::TestWithParam<int> {};

TEST_P(FindBestSplitCrossCheck, MatchesReference) {
    const int seed = GetParam();
    InputRng rng(static_cast<std::uint64_t>(seed) + 100000);
    const RegInput in = makeRegInput(static_cast<std::uint64_t>(seed) + 100000);
    const int nSample = in.nCase;
    // Both ends are 0-based positions in order and both belong to the node, hence the + 1 in
    // nodePop: positions 3 to 7 hold 5 cases. Start and end may coincide, which gives a node with
    // a single case.
    const int nodeStart = rng.range(0, nSample - 1);
    const int nodeEnd = rng.range(nodeStart, nSample - 1);
    const int nodePop = nodeEnd - nodeStart + 1;
    std::vector<int> order(nSample);
    // order holds case numbers counted from 1, which is why the sum below subtracts 1 before
    // indexing y. The loop after this one shuffles them by swapping each position with one at or
    // before it.
    for (int i = 0; i < nSample; ++i) order[i] = i + 1;
    for (int i = nSample - 1; i > 0; --i) std::swap(order[i], order[rng.range(0, i)]);
    // Summed once and handed to both sides, so rounding that depends on the order of addition
    // cannot cause a difference.
    double nodeSum = 0.0;
    for (int p = nodeStart; p <= nodeEnd; ++p) nodeSum += in.y[order[p] - 1];
    // Each side gets its own order, because the search may rearrange it and the resulting
    // arrangement is compared too.
    std::vector<int> libOrder = order, refOrder = order;
    int libVar = kSentinelInt, refVar = kSentinelInt, libLeft = kSentinelInt, refLeft = kSentinelInt;
    int libNo = 0, refNo = 0;
    double libGain = kSentinel, refGain = kSentinel, libSplit = kSentinel, refSplit = kSentinel;
    std::vector<double> x = in.x, y = in.y;
    std::vector<int> levels = in.levelCount;
    hostSetSeed(seed);
    thornbeck::testing::inCall([&] {
        ::findBestSplit(x.data(), libOrder.data(), y.data(), in.nVar, nSample, nodeStart, nodeEnd, &libVar,
                        &libGain, &libSplit, &libLeft, &libNo, in.nVarTry, nodeSum, nodePop, levels.data());
    });
    // Saved before the stream is seeded again. The comparison below relies on the count starting
    // afresh with each hostSetSeed.
    const long long libDraws = hostDrawCount();
    hostSetSeed(seed);
    oracle::findBestSplit(x.data(), refOrder.data(), y.data(), in.nVar, nSample, nodeStart, nodeEnd, &refVar,
                          &refGain, &refSplit, &refLeft, &refNo, in.nVarTry, nodeSum, nodePop, levels.data());
    EXPECT_EQ(libDraws, hostDrawCount());
    CROSSCHECK_INTS("caseOrder", libOrder, refOrder);
    EXPECT_EQ(libVar, refVar);
    EXPECT_TRUE(sameDouble(libGain, refGain)) << libGain << " " << refGain;
    EXPECT_TRUE(sameDouble(libSplit, refSplit)) << libSplit << " " << refSplit;
    EXPECT_EQ(libLeft, refLeft);
    EXPECT_EQ(libNo, refNo);
}

INSTANTIATE_TEST_SUITE_P(Seeds, FindBestSplitCrossCheck, ::testing::Range(0, 1000));

// One tree grown on a random sample (the sample's columns as given).
class RegTreeCrossCheck : public ::testing::TestWithParam<int> {};

TEST_P(RegTreeCrossCheck, MatchesReference) {
    const int seed = GetParam();
    const RegInput in = makeRegInput(static_cast<std::uint64_t>(seed) + 200000);
    const int maxNodes = in.maxNodes;
    // The outputs of one grown tree plus the number of draws it took, so that the two sides cannot
    // share an array.
    struct Tree {
        std::vector<int> leftChild, rightChild, nodeState, splitVar, varUsed;
        std::vector<double> splitPoint, nodeValue, gainSum, nodeSumSq, splitGain;
        int nodeCount = kSentinelInt;
        long long draws = 0;
    };
    // Builds identical starting contents for both sides. Per-node arrays hold sentinels, so slots
    // beyond the grown nodes are compared as well.
    auto fresh = [&] {
        Tree t;
        t.leftChild.assign(maxNodes, kSentinelInt);
        t.rightChild.assign(maxNodes, kSentinelInt);
        t.nodeState.assign(maxNodes, kSentinelInt);
        t.splitVar.assign(maxNodes, kSentinelInt);
        t.varUsed.assign(in.nVar, 0);
        t.splitPoint.assign(maxNodes, kSentinel);
        t.nodeValue.assign(maxNodes, kSentinel);
        // Starts at 0.5 rather than 0 so that adding to the array and overwriting it give
        // different results: a gain of 2 ends as 2.5 in one case and 2 in the other.
        t.gainSum.assign(in.nVar, 0.5);
        t.nodeSumSq.assign(maxNodes, kSentinel);
        t.splitGain.assign(maxNodes, kSentinel);
        return t;
    };
    Tree lib = fresh(), ref = fresh();
    std::vector<double> x = in.x, y = in.y;
    std::vector<int> levels = in.levelCount;
    hostSetSeed(seed);
    thornbeck::testing::inCall([&] {
        ::regTree(x.data(), y.data(), in.nVar, in.nCase, lib.leftChild.data(), lib.rightChild.data(),
                  lib.splitPoint.data(), lib.nodeValue.data(), lib.nodeState.data(), maxNodes, &lib.nodeCount,
                  in.minNodeSize, in.nVarTry, lib.splitVar.data(), levels.data(), lib.gainSum.data(),
                  lib.varUsed.data(), lib.nodeSumSq.data(), lib.splitGain.data());
    });
    lib.draws = hostDrawCount();
    hostSetSeed(seed);
    oracle::regTree(x.data(), y.data(), in.nVar, in.nCase, ref.leftChild.data(), ref.rightChild.data(),
                    ref.splitPoint.data(), ref.nodeValue.data(), ref.nodeState.data(), maxNodes, &ref.nodeCount,
                    in.minNodeSize, in.nVarTry, ref.splitVar.data(), levels.data(), ref.gainSum.data(),
                    ref.varUsed.data(), ref.nodeSumSq.data(), ref.splitGain.data());
    ref.draws = hostDrawCount();
    EXPECT_EQ(lib.nodeCount, ref.nodeCount);
    EXPECT_EQ(lib.draws, ref.draws);
    CROSSCHECK_INTS("leftChild", lib.leftChild, ref.leftChild);
    CROSSCHECK_INTS("rightChild", lib.rightChild, ref.rightChild);
    CROSSCHECK_INTS("nodeState", lib.nodeState, ref.nodeState);
    CROSSCHECK_INTS("splitVar", lib.splitVar, ref.splitVar);
    CROSSCHECK_INTS("varUsed", lib.varUsed, ref.varUsed);
    CROSSCHECK_DOUBLES("splitPoint", lib.splitPoint, ref.splitPoint);
    CROSSCHECK_DOUBLES("nodeValue", lib.nodeValue, ref.nodeValue);
    CROSSCHECK_DOUBLES("gainSum", lib.gainSum, ref.gainSum);
    CROSSCHECK_DOUBLES("nodeSumSq", lib.nodeSumSq, ref.nodeSumSq);
    CROSSCHECK_DOUBLES("splitGain", lib.splitGain, ref.splitGain);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RegTreeCrossCheck, ::testing::Range(0, 1000));

// The permutation routines and the grouping, on random trees grown by the
// reference grower.
class PermutationCrossCheck : public ::testing::TestWithParam<int> {};

TEST_P(PermutationCrossCheck, MatchesReference) {
    const int seed = GetParam();
    const RegInput in = makeRegInput(static_cast<std::uint64_t>(seed) + 300000);
    InputRng rng(static_cast<std::uint64_t>(seed) + 400000);
    const int maxNodes = std::max(in.maxNodes, 1);
    std::vector<int> leftChild(maxNodes, 0), rightChild(maxNodes, 0), nodeState(maxNodes, 0), splitVar(maxNodes, 0),
        varUsed(in.nVar, 0);
    std::vector<double> splitPoint(maxNodes, 0.0), nodeValue(maxNodes), gainSum(in.nVar, 0.0), nodeSumSq(maxNodes),
        splitGain(maxNodes);
    int nodeCount = 0;
    std::vector<int> levels = in.levelCount, mask = in.condVarMask;
    hostSetSeed(seed);
    // The tree is grown once, by the reference, and used by both sides. A difference in the
    // library's own grower therefore cannot show up as a failure here.
    oracle::regTree(in.x.data(), in.y.data(), in.nVar, in.nCase, leftChild.data(), rightChild.data(),
                    splitPoint.data(), nodeValue.data(), nodeState.data(), maxNodes, &nodeCount, in.minNodeSize,
                    in.nVarTry, splitVar.data(), levels.data(), gainSum.data(), varUsed.data(), nodeSumSq.data(),
                    splitGain.data());
    std::vector<int> inBag(in.nCase);
    // 0 marks a case as out of bag, and 1 or 2 as drawn that often. The flags are random and
    // unrelated to the tree, so all cases or none may be out of bag.
    for (int &b : inBag) b = rng.chance(40) ? rng.range(1, 2) : 0;
    const int permVar = rng.range(0, in.nVar - 1);
    const std::vector<int> condChoices = {0, 1, 2, 3, 30};
    const int condMaxSplits = rng.pick(condChoices);

    std::vector<int> libCode(in.nCase, kSentinelInt), refCode(in.nCase, kSentinelInt);
    std::vector<double> x = in.x;
    int libGroups = 0;
    thornbeck::testing::inCall([&] {
        // The library's version also takes maxLevels, which the reference's argument list does not
        // have; the other arguments correspond.
        libGroups = ::groupRegTreeCross(x.data(), in.nCase, in.nVar, nodeState.data(), splitPoint.data(),
                                        splitVar.data(), nodeCount, levels.data(), in.maxLevels, permVar,
                                        libCode.data(), condMaxSplits, mask.data());
    });
    const int refGroups =
        oracle::groupRegTreeCross(x.data(), in.nCase, in.nVar, nodeState.data(), splitPoint.data(), splitVar.data(),
                                  nodeCount, levels.data(), permVar, refCode.data(), condMaxSplits, mask.data());
    EXPECT_EQ(libGroups, refGroups);
    // The codes start as sentinels, so a case that only one side assigns to a group is caught.
    CROSSCHECK_INTS("groupCode", libCode, refCode);

    // The permutation works in place, so each side starts from its own untouched copy. Seeding
    // again with the same value before each call gives both the same stream.
    std::vector<double> libX = in.x, refX = in.x;
    hostSetSeed(seed + 7);
    thornbeck::testing::inCall([&] { ::permuteOOB(permVar, libX.data(), inBag.data(), in.nCase, in.nVar); });
    const long long libDraws = hostDrawCount();
    hostSetSeed(seed + 7);
    oracle::permuteOOB(permVar, refX.data(), inBag.data(), in.nCase, in.nVar);
    EXPECT_EQ(libDraws, hostDrawCount());
    CROSSCHECK_DOUBLES("permuteOOB", libX, refX);

    // Codes beyond the group count and a group count beyond the codes.
    std::vector<int> codes = refCode;
    // With 4 groups, a replaced code is 4, 5 or 6 while the valid ones end at 3. nGroups is then
    // chosen from 3 to 6, so some codes may have no group and some groups no cases. Its lower
    // limit is 1.
    for (int &c : codes)
        if (rng.chance(10)) c = refGroups + rng.range(0, 2);
    const int nGroups = std::max(1, refGroups + rng.range(-1, 2));
    // Restored from the input because the ungrouped permutation above has already changed both
    // copies.
    libX = in.x;
    refX = in.x;
    hostSetSeed(seed + 11);
    thornbeck::testing::inCall([&] {
        ::permuteOOBGroup(permVar, libX.data(), inBag.data(), in.nCase, in.nVar, codes.data(), nGroups);
    });
    const long long libGroupDraws = hostDrawCount();
    hostSetSeed(seed + 11);
    oracle::permuteOOBGroup(permVar, refX.data(), inBag.data(), in.nCase, in.nVar, codes.data(), nGroups);
    EXPECT_EQ(libGroupDraws, hostDrawCount());
    CROSSCHECK_DOUBLES("permuteOOBGroup", libX, refX);
}

INSTANTIATE_TEST_SUITE_P(Seeds, PermutationCrossCheck, ::testing::Range(0, 200));

TEST(SimpleLinRegCrossCheck, MatchesReferenceOnRandomPoints) {
    for (int seed = 0; seed < 200; ++seed) {
        InputRng rng(static_cast<std::uint64_t>(seed) + 500000);
        const int nPoint = rng.range(0, 12);
        // At least one element even for nPoint 0, so that data() points to real storage while the
        // count passed on is still 0.
        std::vector<double> xv(std::max(nPoint, 1)), yv(std::max(nPoint, 1));
        std::vector<int> use(std::max(nPoint, 1));
        for (int i = 0; i < nPoint; ++i) {
            // The repeated 2.0 produces ties in x, and a sample made up only of such points has no
            // spread in x at all.
            xv[i] = rng.chance(20) ? 2.0 : rng.unit() * 10.0;
            yv[i] = rng.unit() * 3.0 - 1.0;
            // Values from 1 to 3 rather than a plain flag, so that using them as weights would
            // give other results than testing them for nonzero. It can happen that every point has
            // 0.
            use[i] = rng.chance(70) ? rng.range(1, 3) : 0;
        }
        // The outputs start as sentinels, so the comparison also covers inputs for which a result
        // is left unwritten: both sides must then leave the same ones alone.
        double libCoef[2] = {kSentinel, kSentinel}, refCoef[2] = {kSentinel, kSentinel};
        double libMsr = kSentinel, refMsr = kSentinel;
        ::simpleLinReg(nPoint, xv.data(), yv.data(), libCoef, &libMsr, use.data());
        oracle::simpleLinReg(nPoint, xv.data(), yv.data(), refCoef, &refMsr, use.data());
        // The loop runs all seeds inside one test, so the message has to name the seed. EXPECT
        // lets the remaining seeds run after a mismatch.
        EXPECT_TRUE(sameDouble(libCoef[0], refCoef[0])) << "seed " << seed;
        EXPECT_TRUE(sameDouble(libCoef[1], refCoef[1])) << "seed " << seed;
        EXPECT_TRUE(sameDouble(libMsr, refMsr)) << "seed " << seed;
    }
}

}  // namespace
}  // namespace oracle
