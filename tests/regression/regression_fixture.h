// Fixtures of the regression tests: one regRF call with every argument
// named and sized, random data, and a single-tree view of a kept forest.
#ifndef THORNBECK_TEST_REGRESSION_FIXTURE_H
#define THORNBECK_TEST_REGRESSION_FIXTURE_H

#include <algorithm>
#include <string>
#include <vector>

#include "support/recorded_stream.h"
#include "thornbeck.h"
#include "thornbeck_host.h"

namespace thornbeck::testing {

constexpr double kUnwritten = -12345.5;  // sentinel of outputs that must stay untouched
constexpr int kUnwrittenInt = -777;

// One regRF call. Inputs have defaults; run() sizes every output (at least
// one entry, so no pointer is null), fills it with a sentinel (importanceSD
// with the zeros it must hold) and calls regRF inside a call bracket.
struct RegRFCall {
    std::vector<double> x;
    std::vector<double> y;
    int nCase = 0;
    int nVar = 0;
    int sampleSize = 0;  // 0: nCase
    int minNodeSize = 5;
    int maxNodes = 0;    // 0: 2 sampleSize + 1
    int ntree = 5;
    int nVarTry = 1;
    int doImportance = 0;
    int doLocalImportance = 0;
    int permRepeats = 1;
    std::vector<int> levelCount;  // empty: all numeric
    int maxLevels = 1;
    int traceEvery = 0;
    int doProximity = 0;
    int oobProx = 0;
    int biasCorr = 0;
    int keepForest = 1;
    int keepInBag = 1;
    int keepLastPermutation = 0;
    int replace = 1;
    int hasTest = 0;
    std::vector<double> xTest;
    std::vector<double> yTest;
    int nTest = 0;
    int testLabelled = 0;
    int condMaxSplits = 0;
    std::vector<int> condVarMask;  // empty: all zeros
    std::vector<double> caseWeight;  // empty: none (read by the grow and combine routines only)

    std::vector<double> oobPred, importance, localImportance, importanceSD, proximity, nodeValue,
        splitPoint, oobMse, testPred, proxTest, testMse, biasCoef, nodeSumSq, splitGain,
        lastPermutedX;
    std::vector<int> nodeCount, nodeState, leftChild, rightChild, splitVar, oobCount, keptInBag,
        lastGroupCode;

    int forestLength() const { return maxNodes * (keepForest != 0 ? ntree : 1); }

    void run() {
        if (sampleSize == 0) sampleSize = nCase;
        if (maxNodes == 0) maxNodes = 2 * sampleSize + 1;
        if (levelCount.empty()) levelCount.assign(nVar, 1);
        if (condVarMask.empty()) condVarMask.assign(static_cast<size_t>(nVar) * nVar, 0);
        auto sizeD = [](std::vector<double> &v, long n) { v.assign(std::max(n, 1L), kUnwritten); };
        auto sizeI = [](std::vector<int> &v, long n) { v.assign(std::max(n, 1L), kUnwrittenInt); };
        const long cases = nCase;
        sizeD(oobPred, cases);
        sizeD(importance, doImportance != 0 ? 2L * nVar : nVar);
        sizeD(localImportance, static_cast<long>(nVar) * cases);
        importanceSD.assign(std::max(nVar, 1), 0.0);
        sizeD(proximity, cases * cases);
        sizeD(nodeValue, forestLength());
        sizeD(splitPoint, forestLength());
        sizeD(oobMse, ntree);
        sizeD(testPred, nTest);
        sizeD(proxTest, static_cast<long>(nTest) * (nTest + nCase));
        sizeD(testMse, ntree);
        sizeD(biasCoef, 2);
        sizeD(nodeSumSq, forestLength());
        sizeD(splitGain, forestLength());
        sizeD(lastPermutedX, cases * nVar);
        sizeI(nodeCount, ntree);
        sizeI(nodeState, forestLength());
        sizeI(leftChild, forestLength());
        sizeI(rightChild, forestLength());
        sizeI(splitVar, forestLength());
        sizeI(oobCount, cases);
        sizeI(keptInBag, cases * ntree);
        sizeI(lastGroupCode, cases * nVar);
        if (xTest.empty()) xTest.assign(1, 0.0);
        if (yTest.empty()) yTest.assign(1, 0.0);

        int dims[2] = {nCase, nVar};
        int impOptions[3] = {doImportance, doLocalImportance, permRepeats};
        int keepOptions[3] = {keepForest, keepInBag, keepLastPermutation};
        inCall([&] {
            regRF(x.data(), y.data(), dims, &sampleSize, &minNodeSize, &maxNodes, &ntree, &nVarTry,
                  impOptions, levelCount.data(), &maxLevels, &traceEvery, &doProximity, &oobProx,
                  &biasCorr, oobPred.data(), importance.data(), localImportance.data(),
                  importanceSD.data(), proximity.data(), nodeCount.data(), nodeState.data(),
                  leftChild.data(), rightChild.data(), nodeValue.data(), splitVar.data(),
                  splitPoint.data(), oobMse.data(), keepOptions, &replace, &hasTest,
                  xTest.data(), &nTest, yTest.data(), &testLabelled, testPred.data(),
                  proxTest.data(), testMse.data(), biasCoef.data(), oobCount.data(),
                  keptInBag.data(), nodeSumSq.data(), splitGain.data(), &condMaxSplits,
                  lastGroupCode.data(), lastPermutedX.data(), condVarMask.data());
        });
    }

    // Per-tree predictions of `cases` x-columns (nCase x ntree) and
    // terminal nodes, from the kept forest through regForest.
    void predictWithForest(std::vector<double> data, int cases, std::vector<double> &perTree,
                           std::vector<int> &nodes) {
        std::vector<double> yPred(cases, 0.0);
        perTree.assign(static_cast<size_t>(cases) * ntree, 0.0);
        nodes.assign(static_cast<size_t>(cases) * ntree, 0);
        std::vector<double> prox(1);
        int keep = 1;
        int noProx = 0;
        int nv = nVar;
        inCall([&] {
            regForest(data.data(), yPred.data(), &nv, &cases, &ntree, leftChild.data(),
                      rightChild.data(), nodeState.data(), &maxNodes, splitPoint.data(),
                      nodeValue.data(), splitVar.data(), nodeCount.data(), levelCount.data(),
                      &maxLevels, &keep, perTree.data(), &noProx, prox.data(), &keep,
                      nodes.data());
        });
    }
};

// Uniform data from the seeded stream: nVar x nCase predictors, numeric
// unless a level count says otherwise, and a response that depends on the
// first variables plus noise.
inline void fillRandom(RegRFCall &call, int nCase, int nVar, int seed,
                       std::vector<int> levelCount = {}) {
    hostSetSeed(seed);
    call.nCase = nCase;
    call.nVar = nVar;
    if (levelCount.empty()) levelCount.assign(nVar, 1);
    call.levelCount = levelCount;
    call.maxLevels = *std::max_element(levelCount.begin(), levelCount.end());
    call.x.assign(static_cast<size_t>(nCase) * nVar, 0.0);
    call.y.assign(nCase, 0.0);
    for (int n = 0; n < nCase; ++n) {
        double response = 0.0;
        for (int m = 0; m < nVar; ++m) {
            const double u = unif_rand();
            double value = u;
            if (levelCount[m] > 1) value = 1.0 + static_cast<int>(u * levelCount[m]);
            call.x[m + static_cast<size_t>(n) * nVar] = value;
            if (m < 3) response += (m + 1) * (levelCount[m] > 1 ? (static_cast<int>(value) % 3) : value);
        }
        call.y[n] = response + 0.3 * unif_rand();
    }
}

}  // namespace thornbeck::testing

#endif
