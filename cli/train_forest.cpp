// Training for `thornbeck train`: lays out the arrays of classRF or regRF,
// runs the trainer under the standalone host and turns its results into the
// model file's contents.
//
// The trainers may be abandoned by the host (an interrupt or memory
// exhaustion): the hostCall bodies below therefore hold nothing
// with a destructor; every array lives in the caller's vectors.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "errors.h"
#include "interrupt.h"
#include "thornbeck.h"
#include "thornbeck_host.h"
#include "train_parts.h"

namespace thornbeck::cli {
namespace {

// ---- arguments of the two trainers, as raw pointers -------------------------

struct ClassArgs {
    double *x;
    int *dims, *classLabel, *nClass, *levelCount, *maxLevels, *sampleSize, *stratum, *options, *ntree,
        *nVarTry, *useClassWeights;
    double *classWeight, *cutoff;
    int *minNodeSize, *oobClass, *oobVotes;
    double *proximity, *importance, *importanceSD, *localImportance;
    int *maxNodes, *nodeCount, *nodeState, *splitVar, *childPair, *nodeClass;
    double *splitPoint, *oobErrorRate;
    int *hasTest;
    double *xTest;
    int *testLabel, *nTest;
    double *testVotes;
    int *testClass, *testLabelled;
    double *proxTest, *testErrorRate;
    int *keptInBag;
    double *splitGain;
    int *condMaxSplits, *lastGroupCode;
    double *lastPermutedX;
    int *condVarMask;
};

void classBody(void *context) {
    auto *a = static_cast<ClassArgs *>(context);
    classRF(a->x, a->dims, a->classLabel, a->nClass, a->levelCount, a->maxLevels, a->sampleSize, a->stratum,
            a->options, a->ntree, a->nVarTry, a->useClassWeights, a->classWeight, a->cutoff, a->minNodeSize,
            a->oobClass, a->oobVotes, a->proximity, a->importance, a->importanceSD, a->localImportance,
            a->maxNodes, a->nodeCount, a->nodeState, a->splitVar, a->childPair, a->nodeClass, a->splitPoint,
            a->oobErrorRate, a->hasTest, a->xTest, a->testLabel, a->nTest, a->testVotes, a->testClass,
            a->testLabelled, a->proxTest, a->testErrorRate, a->keptInBag, a->splitGain, a->condMaxSplits,
            a->lastGroupCode, a->lastPermutedX, a->condVarMask);
}

struct RegArgs {
    double *x, *y;
    int *dims, *sampleSize, *minNodeSize, *maxNodes, *ntree, *nVarTry, *impOptions, *levelCount, *maxLevels,
        *traceEvery, *doProximity, *oobProx, *biasCorr;
    double *oobPred, *importance, *localImportance, *importanceSD, *proximity;
    int *nodeCount, *nodeState, *leftChild, *rightChild;
    double *nodeValue;
    int *splitVar;
    double *splitPoint, *oobMse;
    int *keepOptions, *replace, *hasTest;
    double *xTest;
    int *nTest;
    double *yTest;
    int *testLabelled;
    double *testPred, *proxTest, *testMse, *biasCoef;
    int *oobCount, *keptInBag;
    double *nodeSumSq, *splitGain;
    int *condMaxSplits, *lastGroupCode;
    double *lastPermutedX;
    int *condVarMask;
};

void regBody(void *context) {
    auto *a = static_cast<RegArgs *>(context);
    regRF(a->x, a->y, a->dims, a->sampleSize, a->minNodeSize, a->maxNodes, a->ntree, a->nVarTry,
          a->impOptions, a->levelCount, a->maxLevels, a->traceEvery, a->doProximity, a->oobProx, a->biasCorr,
          a->oobPred, a->importance, a->localImportance, a->importanceSD, a->proximity, a->nodeCount,
          a->nodeState, a->leftChild, a->rightChild, a->nodeValue, a->splitVar, a->splitPoint, a->oobMse,
          a->keepOptions, a->replace, a->hasTest, a->xTest, a->nTest, a->yTest, a->testLabelled, a->testPred,
          a->proxTest, a->testMse, a->biasCoef, a->oobCount, a->keptInBag, a->nodeSumSq, a->splitGain,
          a->condMaxSplits, a->lastGroupCode, a->lastPermutedX, a->condVarMask);
}

void consoleToStdout(const char *text, std::size_t length, void *) {
    // Unbuffered, so the progress table shows as it grows and nothing is
    // lost when an interrupt ends the program.
    while (length > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, text, length);
        if (n <= 0) return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

// Runs a trainer body under the host and turns an abandoned call into the
// program's answer.
void runUnderHost(void (*body)(void *), void *args) {
    std::fflush(stdout);
    hostSetConsole(consoleToStdout, nullptr);
    int status = THORNBECK_HOST_OK;
    {
        HostInterruptScope scope;
        status = hostCall(body, args);
    }
    hostSetConsole(nullptr, nullptr);
    if (status == THORNBECK_HOST_INTERRUPTED) {
        std::fputs("thornbeck: interrupted; no model written\n", stderr);
        std::fflush(stderr);
        _exit(kInterruptedStatus);
    }
    if (status == THORNBECK_HOST_OUT_OF_MEMORY) throw std::bad_alloc();
}

void compactForest(ForestArrays &f, int capacity, bool regression) {
    int used = 1;
    for (int count : f.nodeCount) used = std::max(used, count);
    const std::size_t ntree = f.nodeCount.size();
    auto shrink = [&](auto &v, std::size_t width) {
        for (std::size_t t = 0; t < ntree; ++t)
            std::copy_n(v.begin() + t * capacity * width, used * width, v.begin() + t * used * width);
        v.resize(ntree * used * width);
        // Give back the unused capacity now, one array at a time, so that
        // what follows (the model file) never adds to the trainer's peak.
        v.shrink_to_fit();
    };
    shrink(f.nodeState, 1);
    shrink(f.splitVar, 1);
    shrink(f.splitPoint, 1);
    shrink(f.splitGain, 1);
    if (regression) {
        shrink(f.leftChild, 1);
        shrink(f.rightChild, 1);
        shrink(f.nodeValue, 1);
        shrink(f.nodeSumSq, 1);
    } else {
        shrink(f.childPair, 2);
        shrink(f.nodeClass, 1);
    }
    f.maxNodes = used;
}

// The synthetic half of an unsupervised x. classRF rewrites it before every
// tree, but its presort sees it as passed, so it must hold valid values:
// each synthetic case starts as a copy of its real twin, every numeric value
// moved up by about one unit in the last place, so that it sorts right
// after the twin and the presort has a single answer. This is the R
// package's start, value for value, so both hosts grow the same forest.
void fillSyntheticTwins(RealVec &x, const std::vector<int> &levelCount, std::int64_t nReal) {
    const std::size_t nVar = levelCount.size();
    const double ulp = std::ldexp(1.0, -52), tiniest = std::ldexp(1.0, -1074);
    for (std::int64_t n = 0; n < nReal; ++n) {
        const double *real = x.data() + static_cast<std::size_t>(n) * nVar;
        double *twin = x.data() + static_cast<std::size_t>(n + nReal) * nVar;
        for (std::size_t m = 0; m < nVar; ++m) {
            const double v = real[m];
            twin[m] = levelCount[m] == 1 ? (v + std::fabs(v) * ulp) + tiniest : v;
        }
    }
}

}  // namespace

Results trainClassification(Prepared &p, const Settings &s) {
    Results r;
    const bool unsupervised = p.kind == ForestKind::Unsupervised;
    const int nVar = static_cast<int>(p.schema.size());
    const std::int64_t nReal = p.nRealCase;
    const std::int64_t nCase = unsupervised ? 2 * nReal : nReal;
    r.nCase = nCase;
    int nClass = static_cast<int>(p.classLabels.size());
    const int nTest = static_cast<int>(p.nTest);

    std::vector<int> levelCount(p.schema.size());
    int maxLevels = 1;
    for (std::size_t m = 0; m < p.schema.size(); ++m) {
        levelCount[m] = p.schema[m].levelCount();
        maxLevels = std::max(maxLevels, levelCount[m]);
    }
    RealVec &x = p.x;
    if (unsupervised) fillSyntheticTwins(x, levelCount, nReal);
    IntVec classLabel(static_cast<std::size_t>(nCase), 1);
    if (unsupervised) std::fill(classLabel.begin() + nReal, classLabel.end(), 2);
    else classLabel = p.classCode;
    IntVec sampleSize = s.sampleSize;
    IntVec stratum = s.stratify ? p.stratum : IntVec(1, 1);
    IntVec options{unsupervised, s.importance, s.localImportance, s.proximity, s.oobProx, s.traceEvery,
                   1,            s.replace,    s.stratify,        s.keepInBag, s.keepLastPermutation};
    int ntree = s.ntree, nVarTry = s.nVarTry, minNodeSize = s.minNodeSize, maxNodes = s.maxNodes;
    int useClassWeights = s.classWeight.empty() ? 0 : 1;
    r.classWeight = s.classWeight.empty() ? RealVec(nClass, 1.0) : s.classWeight;
    RealVec cutoff = s.cutoff;
    r.oobClass.assign(static_cast<std::size_t>(nCase), 0);
    r.oobVotes.assign(entries(nClass, nCase, "the vote table"), 0);
    r.proximity.assign(s.proximity ? entries(nReal, nReal, "the proximity matrix") : 1, 0.0);
    r.importance.assign(s.importance ? entries(nVar, nClass + 2, "importance") : static_cast<std::size_t>(nVar), 0.0);
    r.importanceSD.assign(s.importance ? entries(nVar, nClass + 1, "importance") : 1, 0.0);
    r.localImportance.assign(s.localImportance ? entries(nVar, nCase, "local importance") : 1, 0.0);
    const std::size_t slots = static_cast<std::size_t>(maxNodes) * ntree;
    ForestArrays &f = r.forest;
    f.nodeCount.assign(ntree, 0);
    f.nodeState.assign(slots, 0);
    f.splitVar.assign(slots, 0);
    f.childPair.assign(2 * slots, 0);
    f.nodeClass.assign(slots, 0);
    f.splitPoint.assign(slots, 0.0);
    f.splitGain.assign(slots, 0.0);
    r.oobError.assign(entries(nClass + 1, ntree, "the error table"), 0.0);
    int hasTest = p.hasTest, testLabelled = p.testLabelled, nTestArg = nTest;
    if (!p.hasTest) p.xTest.assign(1, 0.0);
    RealVec &xTest = p.xTest;
    IntVec testLabel = p.testLabelled ? p.testClass : IntVec(std::max(nTest, 1), 1);
    r.testVotes.assign(p.hasTest ? entries(nClass, nTest, "the test vote table") : 1, 0.0);
    r.testClass.assign(std::max(nTest, 1), 0);
    r.proxTest.assign(s.proximity && p.hasTest ? entries(nTest, nTest + nReal, "the test proximity matrix") : 1, 0.0);
    r.testError.assign(p.testLabelled ? entries(nClass + 1, ntree, "the test error table") : 1, 0.0);
    r.keptInBag.assign(s.keepInBag ? entries(nReal, ntree, "the in-bag table") : 1, 0);
    int condMaxSplits = s.condMaxSplits;
    r.lastGroupCode.assign(s.keepLastPermutation ? entries(nCase, nVar, "the permutation table") : 1, -1);
    r.lastPermutedX.assign(s.keepLastPermutation ? entries(nCase, nVar, "the permutation table") : 1, std::nan(""));
    IntVec condVarMask = s.condVarMask.empty() ? IntVec(1, 0) : s.condVarMask;
    int dims[2] = {nVar, static_cast<int>(nReal)};

    ClassArgs a{x.data(), dims, classLabel.data(), &nClass, levelCount.data(), &maxLevels, sampleSize.data(),
                stratum.data(), options.data(), &ntree, &nVarTry, &useClassWeights, r.classWeight.data(),
                cutoff.data(), &minNodeSize, r.oobClass.data(), r.oobVotes.data(), r.proximity.data(),
                r.importance.data(), r.importanceSD.data(), r.localImportance.data(), &maxNodes,
                f.nodeCount.data(), f.nodeState.data(), f.splitVar.data(), f.childPair.data(), f.nodeClass.data(),
                f.splitPoint.data(), r.oobError.data(), &hasTest, xTest.data(), testLabel.data(), &nTestArg,
                r.testVotes.data(), r.testClass.data(), &testLabelled, r.proxTest.data(), r.testError.data(),
                r.keptInBag.data(), f.splitGain.data(), &condMaxSplits, r.lastGroupCode.data(),
                r.lastPermutedX.data(), condVarMask.data()};
    hostSetSeed(s.seed);
    runUnderHost(classBody, &a);
    if (!p.testLabelled) r.testError.clear();
    return r;
}

Results trainRegression(Prepared &p, const Settings &s) {
    Results r;
    const int nVar = static_cast<int>(p.schema.size());
    const std::int64_t nCase = p.nRealCase;
    r.nCase = nCase;
    const int nTest = static_cast<int>(p.nTest);
    RealVec &x = p.x;
    RealVec &y = p.response;
    int dims[2] = {static_cast<int>(nCase), nVar};
    int sampleSize = s.sampleSize[0], minNodeSize = s.minNodeSize, maxNodes = s.maxNodes, ntree = s.ntree;
    int nVarTry = s.nVarTry;
    int impOptions[3] = {s.importance, s.localImportance, s.permRepeats};
    std::vector<int> levelCount(p.schema.size());
    int maxLevels = 1;
    for (std::size_t m = 0; m < p.schema.size(); ++m) {
        levelCount[m] = p.schema[m].levelCount();
        maxLevels = std::max(maxLevels, levelCount[m]);
    }
    int traceEvery = s.traceEvery, doProximity = s.proximity, oobProx = s.oobProx, biasCorr = s.biasCorr;
    r.oobPred.assign(static_cast<std::size_t>(nCase), 0.0);
    r.importance.assign(s.importance ? entries(2, nVar, "importance") : static_cast<std::size_t>(nVar), 0.0);
    r.localImportance.assign(s.localImportance ? entries(nVar, nCase, "local importance") : 1, 0.0);
    r.importanceSD.assign(static_cast<std::size_t>(nVar), 0.0);
    r.proximity.assign(s.proximity ? entries(nCase, nCase, "the proximity matrix") : 1, 0.0);
    const std::size_t slots = static_cast<std::size_t>(maxNodes) * ntree;
    ForestArrays &f = r.forest;
    f.nodeCount.assign(ntree, 0);
    f.nodeState.assign(slots, 0);
    f.leftChild.assign(slots, 0);
    f.rightChild.assign(slots, 0);
    f.nodeValue.assign(slots, 0.0);
    f.splitVar.assign(slots, 0);
    f.splitPoint.assign(slots, 0.0);
    f.nodeSumSq.assign(slots, 0.0);
    f.splitGain.assign(slots, 0.0);
    r.oobError.assign(static_cast<std::size_t>(ntree), 0.0);
    int keepOptions[3] = {1, s.keepInBag, s.keepLastPermutation};
    int replace = s.replace, hasTest = p.hasTest, nTestArg = nTest, testLabelled = p.testLabelled;
    if (!p.hasTest) p.xTest.assign(1, 0.0);
    RealVec &xTest = p.xTest;
    RealVec yTest = p.testLabelled ? p.testResponse : RealVec(std::max(nTest, 1), 0.0);
    r.testPred.assign(std::max(nTest, 1), 0.0);
    r.proxTest.assign(s.proximity && p.hasTest ? entries(nTest, nTest + nCase, "the test proximity matrix") : 1, 0.0);
    r.testError.assign(static_cast<std::size_t>(ntree), 0.0);
    r.oobCount.assign(static_cast<std::size_t>(nCase), 0);
    r.keptInBag.assign(s.keepInBag ? entries(nCase, ntree, "the in-bag table") : 1, 0);
    int condMaxSplits = s.condMaxSplits;
    r.lastGroupCode.assign(s.keepLastPermutation ? entries(nCase, nVar, "the permutation table") : 1, -1);
    r.lastPermutedX.assign(s.keepLastPermutation ? entries(nCase, nVar, "the permutation table") : 1, std::nan(""));
    IntVec condVarMask = s.condVarMask.empty() ? IntVec(1, 0) : s.condVarMask;

    RegArgs a{x.data(), y.data(), dims, &sampleSize, &minNodeSize, &maxNodes, &ntree, &nVarTry, impOptions,
              levelCount.data(), &maxLevels, &traceEvery, &doProximity, &oobProx, &biasCorr, r.oobPred.data(),
              r.importance.data(), r.localImportance.data(), r.importanceSD.data(), r.proximity.data(),
              f.nodeCount.data(), f.nodeState.data(), f.leftChild.data(), f.rightChild.data(), f.nodeValue.data(),
              f.splitVar.data(), f.splitPoint.data(), r.oobError.data(), keepOptions, &replace, &hasTest,
              xTest.data(), &nTestArg, yTest.data(), &testLabelled, r.testPred.data(), r.proxTest.data(),
              r.testError.data(), r.biasCoef, r.oobCount.data(), r.keptInBag.data(), f.nodeSumSq.data(),
              f.splitGain.data(), &condMaxSplits, r.lastGroupCode.data(), r.lastPermutedX.data(),
              condVarMask.data()};
    hostSetSeed(s.seed);
    runUnderHost(regBody, &a);
    if (!p.testLabelled) r.testError.clear();
    return r;
}


double populationVariance(const RealVec &y) {
    // The running mean and sum of squares, as the trainer computes it.
    double mean = 0.0, ss = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double d = y[i];
        const double n = static_cast<double>(i);
        ss += (n * (mean - d) * (mean - d)) / (n + 1.0);
        mean = (mean * n + d) / (n + 1.0);
    }
    return ss / static_cast<double>(y.size());
}

Model buildModel(const TrainOptions &o, const Prepared &p, const Settings &s, Results &r) {
    Model m;
    m.kind = p.kind;
    m.target = p.kind == ForestKind::Unsupervised ? "" : o.target;
    m.classLabels = p.classLabels;
    m.columns = p.schema;
    TrainingSettings &t = m.settings;
    t.ntree = s.ntree;
    t.nVarTry = s.nVarTry;
    t.minNodeSize = s.minNodeSize;
    t.maxNodes = s.maxNodes;
    t.seed = s.seed;
    t.nCase = p.nRealCase;
    t.replace = s.replace;
    t.sampleSize = s.sampleSize;
    t.strataColumn = o.strata;
    t.importance = s.importance;
    t.localImportance = s.localImportance;
    t.permRepeats = s.permRepeats;
    t.condMaxSplits = s.condMaxSplits;
    t.conditioningVariables = s.conditioning;
    t.proximity = s.proximity;
    t.oobProximity = s.oobProx;
    t.biasCorrection = s.biasCorr;
    const bool regression = p.kind == ForestKind::Regression;
    if (!regression) t.classWeight = r.classWeight;
    compactForest(r.forest, s.maxNodes, regression);
    m.forest = std::move(r.forest);
    m.cutoff = s.cutoff;
    m.hasBiasCoef = s.biasCorr;
    m.biasCoef[0] = r.biasCoef[0];
    m.biasCoef[1] = r.biasCoef[1];
    m.oobError = r.oobError;
    m.testError = r.testError;
    const int nVar = static_cast<int>(p.schema.size());
    if (regression) {
        m.responseVariance = populationVariance(p.response);
        m.importanceColumns = s.importance ? 2 : 1;
        m.importance = r.importance;
        if (s.importance) m.importanceSD = r.importanceSD;
    } else {
        const int nClass = static_cast<int>(p.classLabels.size());
        m.confusion.assign(static_cast<std::size_t>(nClass) * nClass, 0);
        // oobClass stays 0 for a case that was never out of bag.
        for (std::int64_t n = 0; n < r.nCase; ++n) {
            const int truth = p.kind == ForestKind::Unsupervised ? (n < p.nRealCase ? 1 : 2) : p.classCode[n];
            const int voted = r.oobClass[n];
            if (voted >= 1) ++m.confusion[static_cast<std::size_t>(truth - 1) * nClass + (voted - 1)];
        }
        m.importanceColumns = s.importance ? nClass + 2 : 1;
        m.importance = r.importance;
        if (s.importance) m.importanceSD = r.importanceSD;
        m.importance.resize(static_cast<std::size_t>(nVar) * m.importanceColumns);
    }
    if (s.keepInBag) m.keptInBag = r.keptInBag;
    return m;
}

}  // namespace thornbeck::cli
