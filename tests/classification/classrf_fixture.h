// A classRF call with every argument held in a vector: set the inputs, call
// run(), read the outputs. Also a small random data generator for the
// invariant tests.
#ifndef THORNBECK_TEST_CLASSRF_FIXTURE_H
#define THORNBECK_TEST_CLASSRF_FIXTURE_H

#include <array>
#include <cstdint>
#include <vector>

#include "support/recorded_stream.h"
#include "thornbeck.h"

namespace thornbeck::testing {

enum Option {
    kAddSyntheticClass = 0,
    kDoImportance,
    kDoLocalImportance,
    kDoProximity,
    kOobProx,
    kTraceEvery,
    kKeepForest,
    kReplace,
    kStratify,
    kKeepInBag,
    kKeepLastPermutation
};

struct ClassRFCall {
    // inputs
    int nVar = 0;
    int nRealCase = 0;
    std::vector<double> x;        // nVar x nCase
    std::vector<int> classLabel;  // nCase
    int nClass = 2;
    std::vector<int> levelCount;  // nVar
    int maxLevels = 1;
    std::vector<int> sampleSize{0};
    std::vector<int> stratum;
    std::array<int, 11> options{};
    int ntree = 5;
    int nVarTry = 1;
    int useClassWeights = 0;
    std::vector<double> classWeight;
    std::vector<double> cutoff;
    int minNodeSize = 1;
    int maxNodes = 0;
    int hasTest = 0;
    std::vector<double> xTest;
    std::vector<int> testLabel;
    int nTest = 0;
    int testLabelled = 0;
    int condMaxSplits = 0;
    std::vector<int> condVarMask;
    std::vector<double> caseWeight;  // empty: none (read by the grow and combine routines only)

    // outputs
    std::vector<int> oobClass, oobVotes, nodeCount, nodeState, splitVar, childPair, nodeClass;
    std::vector<int> testClass, keptInBag, lastGroupCode;
    std::vector<double> proximity, importance, importanceSD, localImportance, splitPoint;
    std::vector<double> oobErrorRate, testVotes, proxTest, testErrorRate, splitGain, lastPermutedX;

    int nCase() const { return options[kAddSyntheticClass] != 0 ? 2 * nRealCase : nRealCase; }
    int classes() const { return nClass == 1 ? 2 : nClass; }

    // Sizes the outputs (filled with `fill` so that untouched entries show)
    // and the defaulted inputs.
    void prepare(int fillInt = -7, double fillDouble = -7.0) {
        const int n = nCase();
        const int c = classes();
        if (levelCount.empty()) levelCount.assign(nVar, 1);
        if (classWeight.empty()) classWeight.assign(c, 1.0);
        if (cutoff.empty()) cutoff.assign(c, 1.0 / c);
        if (maxNodes == 0) maxNodes = 2 * n + 1;
        if (sampleSize[0] == 0 && options[kStratify] == 0) sampleSize[0] = n;
        if (stratum.empty()) stratum.assign(nRealCase > 0 ? nRealCase : 1, 1);
        if (condVarMask.empty()) condVarMask.assign(static_cast<size_t>(nVar) * nVar, 1);
        const int slices = options[kKeepForest] != 0 ? ntree : 1;
        const size_t nodes = static_cast<size_t>(maxNodes) * slices;
        oobClass.assign(n, fillInt);
        oobVotes.assign(static_cast<size_t>(c) * n, fillInt);
        nodeCount.assign(ntree, fillInt);
        nodeState.assign(nodes, fillInt);
        splitVar.assign(nodes, fillInt);
        childPair.assign(2 * nodes, fillInt);
        nodeClass.assign(nodes, fillInt);
        splitPoint.assign(nodes, fillDouble);
        splitGain.assign(nodes, fillDouble);
        oobErrorRate.assign(static_cast<size_t>(c + 1) * ntree, fillDouble);
        // Cases squared only when asked for: large fixtures stay small.
        const bool proximities = options[kDoProximity] != 0;
        proximity.assign(proximities ? static_cast<size_t>(nRealCase) * nRealCase : 1, fillDouble);
        importance.assign(static_cast<size_t>(nVar) * (c + 2), fillDouble);
        importanceSD.assign(static_cast<size_t>(nVar) * (c + 1), fillDouble);
        localImportance.assign(static_cast<size_t>(nVar) * n, fillDouble);
        const int tests = nTest > 0 ? nTest : 1;
        if (xTest.empty()) xTest.assign(static_cast<size_t>(nVar) * tests, 0.0);
        if (testLabel.empty()) testLabel.assign(tests, 1);
        testVotes.assign(static_cast<size_t>(c) * tests, fillDouble);
        testClass.assign(tests, fillInt);
        proxTest.assign(proximities ? static_cast<size_t>(tests) * (tests + nRealCase) : 1, fillDouble);
        testErrorRate.assign(static_cast<size_t>(c + 1) * ntree, fillDouble);
        keptInBag.assign(static_cast<size_t>(nRealCase) * ntree, fillInt);
        lastGroupCode.assign(static_cast<size_t>(n) * nVar, fillInt);
        lastPermutedX.assign(static_cast<size_t>(n) * nVar, fillDouble);
    }

    // Calls classRF on the prepared arrays inside a host call bracket.
    void call() {
        inCall([&] { invoke(); });
    }

    // Calls classRF on the prepared arrays; the caller brackets the call.
    void invoke() {
        std::array<int, 2> dims{nVar, nRealCase};
        {
            classRF(x.data(), dims.data(), classLabel.data(), &nClass, levelCount.data(), &maxLevels,
                    sampleSize.data(), stratum.data(), options.data(), &ntree, &nVarTry, &useClassWeights,
                    classWeight.data(), cutoff.data(), &minNodeSize, oobClass.data(), oobVotes.data(),
                    proximity.data(), importance.data(), importanceSD.data(), localImportance.data(),
                    &maxNodes, nodeCount.data(), nodeState.data(), splitVar.data(), childPair.data(),
                    nodeClass.data(), splitPoint.data(), oobErrorRate.data(), &hasTest, xTest.data(),
                    testLabel.data(), &nTest, testVotes.data(), testClass.data(), &testLabelled,
                    proxTest.data(), testErrorRate.data(), keptInBag.data(), splitGain.data(), &condMaxSplits,
                    lastGroupCode.data(), lastPermutedX.data(), condVarMask.data());
        }
    }

    void run() {
        prepare();
        call();
    }
};

// Deterministic pseudo-random data for invariant tests (not the host stream).
class TestData {
public:
    explicit TestData(std::uint64_t seed) : state_(seed * 6364136223846793005ULL + 1442695040888963407ULL) {}
    double uniform() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state_ >> 11) * (1.0 / 9007199254740992.0);
    }
    int below(int m) { return static_cast<int>(uniform() * m); }

private:
    std::uint64_t state_;
};

// Cases whose class depends on the first two variables with some noise;
// numeric variables take `distinct` distinct values (ties on purpose), and
// the variables listed in `levels` are categorical with that many levels.
inline void fillRandomProblem(ClassRFCall &call, std::uint64_t seed, int nVar, int nCase, int nClass,
                              int distinct, const std::vector<int> &levels = {}) {
    TestData data(seed);
    call.nVar = nVar;
    call.nRealCase = nCase;
    call.nClass = nClass;
    call.levelCount.assign(nVar, 1);
    for (size_t i = 0; i < levels.size() && i < static_cast<size_t>(nVar); ++i)
        call.levelCount[nVar - 1 - i] = levels[i];
    call.maxLevels = 1;
    for (int l : call.levelCount) call.maxLevels = l > call.maxLevels ? l : call.maxLevels;
    const int n = call.nCase();
    call.x.assign(static_cast<size_t>(nVar) * n, 0.0);
    call.classLabel.assign(n, 1);
    for (int i = 0; i < n; ++i) {
        for (int v = 0; v < nVar; ++v) {
            const int l = call.levelCount[v];
            call.x[v + static_cast<size_t>(i) * nVar] =
                l > 1 ? 1 + data.below(l) : static_cast<double>(data.below(distinct)) / distinct;
        }
        const double score = call.x[0 + static_cast<size_t>(i) * nVar] +
                             (nVar > 1 ? call.x[1 + static_cast<size_t>(i) * nVar] : 0.0) +
                             0.3 * data.uniform();
        int c = 1 + static_cast<int>(score * nClass / 2.3);
        if (i >= nCase) c = 2;  // synthetic cases
        call.classLabel[i] = c < 1 ? 1 : (c > nClass ? nClass : c);
    }
}

}  // namespace thornbeck::testing

#endif
