// Test helpers for forests grown through the library's own entry points:
// one call of thornbeck_regGrow / thornbeck_classGrow with the inputs of a
// regRF / classRF fixture, and everything the result holds copied out.
#ifndef THORNBECK_TEST_GROWN_FOREST_H
#define THORNBECK_TEST_GROWN_FOREST_H

#include <utility>
#include <vector>

#include "classification/classrf_fixture.h"
#include "regression/regression_fixture.h"
#include "thornbeck.h"

namespace thornbeck::testing {

// Calls the library's grow and combine routines with a fixture's inputs and gathers each result
// into plain vectors that outlive the registered forest. A Growth becomes the integer plan,
// RegressionInputs or a few locals supply the remaining pointers, and the handle and status come
// back inside a GrownForest. On status 0 the copy-out functions first ask for the tree and node
// totals, then fill buffers allocated to match. The handle is then released, unless a grow call is
// told to keep it; in that case the caller has to release it.
struct Growth {
    int singleStream = 0;
    int ntree = 0;
    int blockTrees = 0;
    int firstBlock = 0;
    int blockCount = 0;
    int threads = 1;
    int traceEvery = 0;
    int seed = 1;
    int factorSplits = THORNBECK_FACTOR_SPLITS_EXACT;
    int keepLeafCases = 0;
    int memoryLimit = 0;  // MiB; 0: the system's

    // The grow routines receive this list as a bare pointer, so position alone gives an entry its
    // meaning, and reordering it would silently change the settings. A default Growth with ntree 9
    // starts {0, 9, 0, 0, 0, 1, 0, 1}: nine trees, one thread, seed 1.
    std::vector<int> vector() const {
        return {singleStream, ntree,      blockTrees, firstBlock,   blockCount,    threads,
                traceEvery,   seed,       factorSplits, keepLeafCases, memoryLimit};
    }
};

// Everything a registered result holds.
struct GrownForest {
    int handle = 0;
    // Success is 0, so starting at -1 keeps a call that never sets the status from passing as a
    // success.
    int status = -1;
    // ntree() and nodes() read from here and give 0 until thornbeck_forestInfo has filled it.
    std::vector<int> info = std::vector<int>(10, 0);
    std::vector<int> nodeCount, nodeState, leftChild, rightChild, splitVar, childPair, nodeClass, keptInBag;
    std::vector<double> splitPoint, nodeValue, nodeSumSq, splitGain;
    std::vector<double> oobPred, oobMse, importance, importanceSD, localImportance, proximity, testPred, testMse,
        proxTest, biasCoef, lastPermutedX, oobErrorRate, testVotes, testErrorRate;
    std::vector<int> oobCount, lastGroupCode, oobClass, oobVotes, testClass;
    std::vector<int> levelSetWords, levelSets, nodeInBag;  // see docs/factors.md

    int ntree() const { return info[2]; }
    int nodes() const { return info[3]; }
};

// The trainer's inputs as the grow and combine routines take them.
struct RegressionInputs {
    // Settings left at zero or empty are filled in on the caller's own call, so they stay there
    // for later calls with the same fixture. The object keeps a reference to that call and must
    // not outlive it.
    explicit RegressionInputs(RegRFCall &c)
        : call(c), dims{c.nCase, c.nVar}, impOptions{c.doImportance, c.doLocalImportance, c.permRepeats} {
        if (call.sampleSize == 0) call.sampleSize = call.nCase;
        // Uses the sample size settled on the line before, so the order matters. A sample of 61
        // gives room for 123 nodes, and a binary tree with 61 leaves has 121.
        if (call.maxNodes == 0) call.maxNodes = 2 * call.sampleSize + 1;
        if (call.levelCount.empty()) call.levelCount.assign(call.nVar, 1);
        // One entry per ordered pair of variables, so five variables take 25 zeros.
        if (call.condVarMask.empty()) call.condVarMask.assign(static_cast<size_t>(call.nVar) * call.nVar, 0);
        // A single dummy value gives data() real storage to point at when there is no test set;
        // hasTest and nTest are left as they were.
        if (call.xTest.empty()) call.xTest.assign(1, 0.0);
        if (call.yTest.empty()) call.yTest.assign(1, 0.0);
        useCaseWeights = call.caseWeight.empty() ? 0 : 1;
        // Without weights this points at a member of this same object, so a copy of a
        // RegressionInputs would still point into the one it was copied from.
        caseWeight = call.caseWeight.empty() ? &noWeight : call.caseWeight.data();
    }
    RegRFCall &call;
    int dims[2];
    int impOptions[3];
    int useCaseWeights = 0;
    double noWeight = 0.0;
    double *caseWeight = nullptr;
};

// The level sets and in-bag counts of the result.
inline void copyOutFactors(GrownForest &g) {
    // The buffer sizes come from ntree() and nodes(), so info must have been filled before this
    // runs.
    g.levelSetWords.assign(static_cast<size_t>(g.ntree() > 0 ? g.ntree() : 1), 0);
    thornbeck_levelSetWords(&g.handle, g.levelSetWords.data());
    long words = 0;
    for (int w : g.levelSetWords) words += w;
    // The per-tree word counts add up to the length of one shared buffer: counts of 2, 0 and 3
    // need 5 words. At least one element is allocated so that data() is usable when the total is
    // 0.
    g.levelSets.assign(static_cast<size_t>(words > 0 ? words : 1), 0);
    thornbeck_levelSets(&g.handle, g.levelSets.data());
    // Drops the placeholder again, so that an empty vector means the forest has no level sets; a
    // test relies on this.
    g.levelSets.resize(static_cast<size_t>(words));
    g.nodeInBag.assign(static_cast<size_t>(g.nodes() > 0 ? g.nodes() : 1), 0);
    thornbeck_nodeInBag(&g.handle, g.nodeInBag.data());
}

// The library gets raw pointers without lengths, so each buffer must be at least as large as what
// is written to it. The sizes follow the options in c, which therefore has to be the call the
// result was grown or combined with.
inline void copyOutRegression(GrownForest &g, const RegRFCall &c) {
    // Has to come first: the totals it stores size the buffers below and those in copyOutFactors.
    thornbeck_forestInfo(&g.handle, g.info.data());
    copyOutFactors(g);
    // Trees lie back to back in the node arrays, without gaps, and nodeCount tells where one ends
    // and the next begins.
    const size_t nodes = static_cast<size_t>(g.nodes() > 0 ? g.nodes() : 1);
    const size_t trees = static_cast<size_t>(g.ntree() > 0 ? g.ntree() : 1);
    g.nodeCount.assign(trees, 0);
    g.nodeState.assign(nodes, 0);
    g.leftChild.assign(nodes, 0);
    g.rightChild.assign(nodes, 0);
    g.splitVar.assign(nodes, 0);
    g.splitPoint.assign(nodes, 0.0);
    g.nodeValue.assign(nodes, 0.0);
    g.nodeSumSq.assign(nodes, 0.0);
    g.splitGain.assign(nodes, 0.0);
    thornbeck_regTrees(&g.handle, g.nodeCount.data(), g.nodeState.data(), g.leftChild.data(), g.rightChild.data(),
                       g.splitVar.data(), g.splitPoint.data(), g.nodeValue.data(), g.nodeSumSq.data(),
                       g.splitGain.data());
    const size_t n = static_cast<size_t>(c.nCase);
    const size_t p = static_cast<size_t>(c.nVar);
    const size_t nTest = static_cast<size_t>(c.hasTest != 0 ? c.nTest : 0);
    g.keptInBag.assign(n * trees, 0);
    thornbeck_inBag(&g.handle, g.keptInBag.data());
    g.oobPred.assign(n, 0.0);
    g.oobCount.assign(n, 0);
    g.oobMse.assign(trees, 0.0);
    // Two values per variable with importance on, otherwise one: 10 against 5 for five variables.
    g.importance.assign(c.doImportance != 0 ? 2 * p : p, 0.0);
    g.importanceSD.assign(p, 0.0);
    // Full size only when both options are on; otherwise one placeholder element.
    g.localImportance.assign(c.doLocalImportance != 0 && c.doImportance != 0 ? p * n : 1, 0.0);
    g.proximity.assign(c.doProximity != 0 ? n * n : 1, 0.0);
    g.testPred.assign(nTest > 0 ? nTest : 1, 0.0);
    g.testMse.assign(trees, 0.0);
    // Each test case is paired with the test cases and the training cases, so 17 test and 61
    // training cases take 17 * 78 = 1326 values.
    g.proxTest.assign(c.doProximity != 0 && nTest > 0 ? nTest * (nTest + n) : 1, 0.0);
    g.biasCoef.assign(2, 0.0);
    g.lastGroupCode.assign(n * p, 0);
    g.lastPermutedX.assign(n * p, 0.0);
    thornbeck_regOutputs(&g.handle, g.oobPred.data(), g.oobCount.data(), g.oobMse.data(), g.importance.data(),
                         g.importanceSD.data(), g.localImportance.data(), g.proximity.data(), g.testPred.data(),
                         g.testMse.data(), g.proxTest.data(), g.biasCoef.data(), g.lastGroupCode.data(),
                         g.lastPermutedX.data());
}

// With keep set, the returned handle stays registered for keeping or combining. On a nonzero
// status nothing is copied or released, and the vectors other than info stay empty.
inline GrownForest growRegression(RegRFCall &c, const Growth &growth, bool keep = false) {
    // Built before any pointer is taken from c, because it may assign to c's vectors and so move
    // their storage.
    RegressionInputs in(c);
    GrownForest g;
    std::vector<int> plan = growth.vector();
    thornbeck_regGrow(c.x.data(), c.y.data(), in.dims, &c.sampleSize, &c.minNodeSize, &c.maxNodes, &c.nVarTry,
                      in.impOptions, c.levelCount.data(), &c.maxLevels, &c.doProximity, &c.oobProx, &c.biasCorr,
                      &c.keepLastPermutation, &c.replace, &c.hasTest, c.xTest.data(), &c.nTest, c.yTest.data(),
                      &c.testLabelled, &c.condMaxSplits, c.condVarMask.data(), &in.useCaseWeights, in.caseWeight,
                      plan.data(), &g.handle, &g.status);
    if (g.status == 0) {
        copyOutRegression(g, c);
        if (!keep) thornbeck_release(&g.handle);
    }
    return g;
}

// Combined with the cases routed on `threads` threads.
inline GrownForest combineRegressionOn(RegRFCall &c, std::vector<int> handles, int tieSeed, int threads) {
    // The forests behind the input handles are not released here: they stay the caller's, who can
    // use them again after combining.
    RegressionInputs in(c);
    GrownForest g;
    int count = static_cast<int>(handles.size());
    thornbeck_regCombine(c.x.data(), c.y.data(), in.dims, &c.sampleSize, &c.minNodeSize, &c.maxNodes, &c.nVarTry,
                         in.impOptions, c.levelCount.data(), &c.maxLevels, &c.doProximity, &c.oobProx,
                         &c.biasCorr, &c.keepLastPermutation, &c.replace, &c.hasTest, c.xTest.data(), &c.nTest,
                         c.yTest.data(), &c.testLabelled, &c.condMaxSplits, c.condVarMask.data(),
                         &in.useCaseWeights, in.caseWeight, handles.data(), &count, &tieSeed, &threads, &g.handle,
                         &g.status);
    if (g.status == 0) {
        copyOutRegression(g, c);
        // There is no keep option here, so the handle in the returned value is already released
        // and must not be kept or combined.
        thornbeck_release(&g.handle);
    }
    return g;
}

inline void copyOutClassification(GrownForest &g, const ClassRFCall &c) {
    thornbeck_forestInfo(&g.handle, g.info.data());
    copyOutFactors(g);
    const size_t nodes = static_cast<size_t>(g.nodes() > 0 ? g.nodes() : 1);
    const size_t trees = static_cast<size_t>(g.ntree() > 0 ? g.ntree() : 1);
    g.nodeCount.assign(trees, 0);
    g.nodeState.assign(nodes, 0);
    // Both children of a node share one array, two entries per node, where regression uses
    // separate left and right arrays.
    g.childPair.assign(2 * nodes, 0);
    g.splitVar.assign(nodes, 0);
    g.splitPoint.assign(nodes, 0.0);
    g.nodeClass.assign(nodes, 0);
    g.splitGain.assign(nodes, 0.0);
    thornbeck_classTrees(&g.handle, g.nodeCount.data(), g.nodeState.data(), g.childPair.data(), g.splitVar.data(),
                         g.splitPoint.data(), g.nodeClass.data(), g.splitGain.data());
    // Two case counts are at work: in-bag marks and proximities are sized by the real cases, while
    // votes, predicted classes, local importance and the permutation data use nCase(). Swapping
    // them would give wrong sizes whenever the two differ.
    const size_t nReal = static_cast<size_t>(c.nRealCase);
    const size_t n = static_cast<size_t>(c.nCase());
    const size_t p = static_cast<size_t>(c.nVar);
    const size_t k = static_cast<size_t>(c.classes());
    const size_t nTest = static_cast<size_t>(c.hasTest != 0 ? c.nTest : 0);
    g.keptInBag.assign(nReal * trees, 0);
    thornbeck_inBag(&g.handle, g.keptInBag.data());
    g.oobClass.assign(n, 0);
    g.oobVotes.assign(k * n, 0);
    // Each tree has k + 1 rates, so three classes and 15 trees take 60 values.
    g.oobErrorRate.assign((k + 1) * trees, 0.0);
    // Wider by one column than the deviations on the next line: four variables and three classes
    // give 20 values here and 16 there.
    g.importance.assign(p * (k + 2), 0.0);
    g.importanceSD.assign(p * (k + 1), 0.0);
    g.localImportance.assign(p * n, 0.0);
    const bool proximities = c.options[kDoProximity] != 0;
    g.proximity.assign(proximities ? nReal * nReal : 1, 0.0);
    g.testVotes.assign(k * (nTest > 0 ? nTest : 1), 0.0);
    g.testClass.assign(nTest > 0 ? nTest : 1, 0);
    g.testErrorRate.assign((k + 1) * trees, 0.0);
    g.proxTest.assign(proximities && nTest > 0 ? nTest * (nTest + nReal) : 1, 0.0);
    g.lastGroupCode.assign(n * p, 0);
    g.lastPermutedX.assign(n * p, 0.0);
    thornbeck_classOutputs(&g.handle, g.oobClass.data(), g.oobVotes.data(), g.oobErrorRate.data(),
                           g.importance.data(), g.importanceSD.data(), g.localImportance.data(), g.proximity.data(),
                           g.testVotes.data(), g.testClass.data(), g.testErrorRate.data(), g.proxTest.data(),
                           g.lastGroupCode.data(), g.lastPermutedX.data());
}

inline GrownForest growClassification(ClassRFCall &c, const Growth &growth, bool keep = false) {
    // Runs before any size or pointer is read from c, so the library sees the call as prepare()
    // leaves it.
    c.prepare();
    GrownForest g;
    std::vector<int> plan = growth.vector();
    // Variables come first here and cases second, the reverse of the dims that the regression
    // routines take.
    int dims[2] = {c.nVar, c.nRealCase};
    int nSampleSize = static_cast<int>(c.sampleSize.size());
    // The library gets a pointer to this local copy, so nothing written through it could reach c
    // and the next call.
    std::vector<double> classWeight = c.classWeight;
    int useCaseWeights = c.caseWeight.empty() ? 0 : 1;
    double noWeight = 0.0;
    double *caseWeight = c.caseWeight.empty() ? &noWeight : c.caseWeight.data();
    thornbeck_classGrow(c.x.data(), dims, c.classLabel.data(), &c.nClass, c.levelCount.data(), &c.maxLevels,
                        c.sampleSize.data(), &nSampleSize, c.stratum.data(), c.options.data(), &c.nVarTry,
                        &c.useClassWeights, classWeight.data(), c.cutoff.data(), &c.minNodeSize, &c.maxNodes,
                        &c.hasTest, c.xTest.data(), c.testLabel.data(), &c.nTest, &c.testLabelled,
                        &c.condMaxSplits, c.condVarMask.data(), &useCaseWeights, caseWeight, plan.data(),
                        &g.handle, &g.status);
    if (g.status == 0) {
        copyOutClassification(g, c);
        if (!keep) thornbeck_release(&g.handle);
    }
    return g;
}

// Does not call prepare(), so c should already have been through growClassification, as it has in
// the tests. As with regression, the input handles stay registered and the combined result is
// released before returning.
inline GrownForest combineClassificationOn(ClassRFCall &c, std::vector<int> handles, int tieSeed, int threads) {
    GrownForest g;
    int dims[2] = {c.nVar, c.nRealCase};
    int nSampleSize = static_cast<int>(c.sampleSize.size());
    int count = static_cast<int>(handles.size());
    std::vector<double> classWeight = c.classWeight;
    int useCaseWeights = c.caseWeight.empty() ? 0 : 1;
    double noWeight = 0.0;
    double *caseWeight = c.caseWeight.empty() ? &noWeight : c.caseWeight.data();
    thornbeck_classCombine(c.x.data(), dims, c.classLabel.data(), &c.nClass, c.levelCount.data(), &c.maxLevels,
                           c.sampleSize.data(), &nSampleSize, c.stratum.data(), c.options.data(), &c.nVarTry,
                           &c.useClassWeights, classWeight.data(), c.cutoff.data(), &c.minNodeSize, &c.maxNodes,
                           &c.hasTest, c.xTest.data(), c.testLabel.data(), &c.nTest, &c.testLabelled,
                           &c.condMaxSplits, c.condVarMask.data(), &useCaseWeights, caseWeight, handles.data(),
                           &count, &tieSeed, &threads, &g.handle, &g.status);
    if (g.status == 0) {
        copyOutClassification(g, c);
        thornbeck_release(&g.handle);
    }
    return g;
}

// Combined on one thread.
inline GrownForest combineRegression(RegRFCall &c, std::vector<int> handles, int tieSeed) {
    return combineRegressionOn(c, std::move(handles), tieSeed, 1);
}
inline GrownForest combineClassification(ClassRFCall &c, std::vector<int> handles, int tieSeed) {
    return combineClassificationOn(c, std::move(handles), tieSeed, 1);
}

}  // namespace thornbeck::testing

#endif
