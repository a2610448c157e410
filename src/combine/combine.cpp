// Combining blocks into one forest (see combine.h and docs/combining.md).
//
// The replay of the out-of-bag and test aggregation runs under a context of
// its own on the calling thread: its tie draws come from the tie stream and
// its scratch is reclaimed with it. The replay's frames hold no object with
// a destructor; the outputs are sized before it starts.
#include "combine/combine.h"

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <new>

#include "classification/classification.h"
#include "classification/importance.h"
#include "context/context.h"
#include "model/prediction.h"
#include "model/proximity.h"
#include "model/routing.h"
#include "regression/regression.h"

namespace thornbeck::combine {
namespace {

using blocks::BlockResult;
using blocks::ForestKind;
using blocks::Problem;

// FNV-1a over bytes, 64 bits: a fingerprint, not a checksum against malice.
struct Fingerprint {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    void add(const void *data, long bytes) {
        const auto *p = static_cast<const unsigned char *>(data);
        for (long i = 0; i < bytes; ++i) {
            h ^= p[i];
            h *= 0x100000001b3ULL;
        }
    }
};

template <typename T>
T *scratch(long count) {
    return reinterpret_cast<T *>(context::transientAlloc(count > 0 ? count : 1, static_cast<int>(sizeof(T))));
}

// Sums `from` into `into` entry by entry (into grows to from's size first).
template <typename T>
void addInto(std::vector<T> &into, const std::vector<T> &from) {
    if (into.size() < from.size()) into.resize(from.size(), T{});
    for (std::size_t i = 0; i < from.size(); ++i) into[i] += from[i];
}

// ---- regression replay

struct RegressionReplay {
    const Problem *problem;
    const std::vector<const BlockResult *> *blocks;
    CombinedForest *out;
};

void replayRegression(RegressionReplay &r) {
    const blocks::RegressionProblem &p = r.problem->regression;
    CombinedForest &out = *r.out;
    const int nCase = p.nCase;
    const int nVar = p.nVar;
    const int nTest = p.hasTest != 0 ? p.nTest : 0;
    double *treePred = scratch<double>(nCase);
    int *oobCases = scratch<int>(nCase);
    double *testTreePred = scratch<double>(nTest);
    int *everyCase = scratch<int>(nTest);
    for (int i = 0; i < nTest; ++i) everyCase[i] = i;
    double *oobPred = out.oobPred.data();
    int *oobCount = out.oobCount.data();
    double *testPred = out.testPred.data();
    double *biasCoef = out.biasCoef.data();
    const int words = blocks::inBagWords(nCase);
    int j = 0;
    for (const BlockResult *b : *r.blocks) {
        long node = 0;
        for (int t = 0; t < b->ntree; ++t, ++j) {
            const int nodes = b->nodeCount[static_cast<std::size_t>(t)];
            const model::RegressionTree tree{b->leftChild.data() + node,  b->rightChild.data() + node,
                                             b->nodeState.data() + node,  b->splitPoint.data() + node,
                                             b->nodeValue.data() + node,  b->splitVar.data() + node, nodes};
            node += nodes;
            model::LevelTable table;
            table.build(tree.nodeState, tree.splitPoint, tree.splitVar, nodes, p.levelCount, p.maxLevels);
            const std::uint32_t *bag = b->inBag.data() + static_cast<long>(t) * words;
            int nOob = 0;
            for (int n = 0; n < nCase; ++n)
                if (!blocks::inBagBit(bag, n)) oobCases[nOob++] = n;
            regression::routeCases(p.x, nVar, tree, p.levelCount, table, oobCases, nOob, treePred, nullptr);
            // As the trainer: the running mean per case, then the error over
            // every case out of bag so far.
            double errSum = 0.0;
            int counted = 0;
            for (int n = 0; n < nCase; ++n) {
                if (!blocks::inBagBit(bag, n)) {
                    const double count = static_cast<double>(oobCount[n]);
                    oobPred[n] = (count * oobPred[n] + treePred[n]) / (count + 1.0);
                    oobCount[n] += 1;
                }
                if (oobCount[n] > 0) {
                    ++counted;
                    const double e = p.y[n] - oobPred[n];
                    errSum += e * e;
                }
            }
            double mse = errSum / static_cast<double>(counted);
            if (p.biasCorr != 0) regression::fitLine(nCase, oobPred, p.y, biasCoef, &mse, oobCount);
            double testErr = 0.0;
            if (nTest > 0) {
                regression::routeCases(p.xTest, nVar, tree, p.levelCount, table, everyCase, nTest, testTreePred,
                                       nullptr);
                const double done = static_cast<double>(j);
                for (int n = 0; n < nTest; ++n) testPred[n] = (testPred[n] * done + testTreePred[n]) / (done + 1.0);
                if (p.testLabelled != 0) {
                    double sum = 0.0;
                    for (int n = 0; n < nTest; ++n) {
                        const double pred = p.biasCorr != 0 ? testPred[n] * biasCoef[1] + biasCoef[0] : testPred[n];
                        const double e = p.yTest[n] - pred;
                        sum += e * e;
                    }
                    testErr = sum / static_cast<double>(nTest);
                }
            }
            out.oobMse[static_cast<std::size_t>(j)] = mse;
            if (p.testLabelled != 0) out.testMse[static_cast<std::size_t>(j)] = testErr;
            table.release();
        }
    }
    if (p.biasCorr != 0) {
        for (int n = 0; n < nCase; ++n)
            if (oobCount[n] > 0) oobPred[n] = biasCoef[1] * oobPred[n] + biasCoef[0];
        for (int n = 0; n < nTest; ++n) testPred[n] = biasCoef[1] * testPred[n] + biasCoef[0];
    }
}

// ---- classification replay

struct ClassificationReplay {
    const Problem *problem;
    const std::vector<const BlockResult *> *blocks;
    CombinedForest *out;
};

void replayClassification(ClassificationReplay &r) {
    const blocks::ClassificationProblem &p = r.problem->classification;
    CombinedForest &out = *r.out;
    const bool synthetic = p.options[0] != 0;
    const int nReal = p.nRealCase;
    const int nCase = synthetic ? 2 * nReal : nReal;
    const int nVar = p.nVar;
    const int nClass = p.nClass == 1 ? 2 : p.nClass;
    const int nTest = p.hasTest != 0 ? p.nTest : 0;
    const bool testLabelled = p.testLabelled != 0;
    int *treeClass = scratch<int>(nCase);
    int *terminalNode = scratch<int>(nCase);
    int *oobWrong = scratch<int>(nCase);
    int *classCaseCount = scratch<int>(nClass);
    int *testTreeClass = scratch<int>(nTest);
    int *testTerminalNode = scratch<int>(nTest);
    int *testClassCount = scratch<int>(nClass);
    if (testLabelled)
        for (int n = 0; n < nTest; ++n) testClassCount[p.testLabel[n] - 1] += 1;
    int *oobVotes = out.oobVotes.data();
    int *oobCount = out.oobCount.data();
    const int words = blocks::inBagWords(nCase);
    int j = 0;
    for (const BlockResult *b : *r.blocks) {
        long node = 0;
        for (int t = 0; t < b->ntree; ++t, ++j) {
            const int nodes = b->nodeCount[static_cast<std::size_t>(t)];
            const model::ClassificationTree tree{b->childPair.data() + 2 * node, b->nodeState.data() + node,
                                                 b->splitPoint.data() + node,    b->splitVar.data() + node,
                                                 b->nodeClass.data() + node,     nodes};
            node += nodes;
            double *testRates = testLabelled ? out.testErrorRate.data() + static_cast<long>(j) * (nClass + 1) : nullptr;
            if (nTest > 0) {
                model::predictClassificationTree(p.xTest, nTest, nVar, tree, p.levelCount, p.maxLevels, testTreeClass,
                                                 testTerminalNode);
                classification::testSetErrorRates(out.testVotes.data(), testTreeClass, p.testLabel,
                                                  out.testClass.data(), nTest, nClass, j + 1, testRates,
                                                  testLabelled, testClassCount, p.cutoff);
            }
            if (synthetic) continue;  // the votes of a tree's synthetic cases were not kept
            model::predictClassificationTree(p.x, nCase, nVar, tree, p.levelCount, p.maxLevels, treeClass,
                                             terminalNode);
            const std::uint32_t *bag = b->inBag.data() + static_cast<long>(t) * words;
            for (int n = 0; n < nCase; ++n) {
                if (blocks::inBagBit(bag, n)) continue;
                const int c = treeClass[n];
                if (c >= 1 && c <= nClass) oobVotes[(c - 1) + static_cast<long>(n) * nClass] += 1;
                oobCount[n] += 1;
            }
            double *oobRates = out.oobErrorRate.data() + static_cast<long>(j) * (nClass + 1);
            classification::oobErrorRates(nCase, nClass, p.classLabel, oobWrong, oobVotes, oobCount, oobRates,
                                          out.oobClass.data(), p.cutoff, classCaseCount);
        }
        if (synthetic) {
            // The block's own votes and counts, added; the rates of the forest
            // so far at the block's last tree.
            for (std::size_t i = 0; i < b->oobVotes.size(); ++i) oobVotes[i] += b->oobVotes[i];
            for (int n = 0; n < nCase; ++n) oobCount[n] += b->oobCount[static_cast<std::size_t>(n)];
            double *oobRates = out.oobErrorRate.data() + static_cast<long>(j - 1) * (nClass + 1);
            classification::oobErrorRates(nCase, nClass, p.classLabel, oobWrong, oobVotes, oobCount, oobRates,
                                          out.oobClass.data(), p.cutoff, classCaseCount);
        }
    }
}

template <typename Replay>
int runReplay(Replay &replay, void (*body)(Replay &), std::int32_t tieSeed) {
    // The replay's own context: tie draws from the tie stream, scratch of its
    // own, no host service. Heap-held so that it is valid after a jump.
    auto *ctx = new (std::nothrow) context::ThreadContext;
    if (ctx == nullptr) return kCombineOutOfMemory;
    ctx->stream = rcompat::lecuyerSeeded(tieSeedOf(tieSeed));
    std::jmp_buf exit;
    ctx->exit = &exit;
    context::ThreadContext *previous = context::currentContext;
    context::currentContext = ctx;
    if (setjmp(exit) == 0) body(replay);
    context::currentContext = previous;
    const int failure = ctx->failure;
    ctx->reclaim();
    delete ctx;
    return failure == context::kNone ? kCombineOk : kCombineOutOfMemory;
}

long totalTrees(const std::vector<const BlockResult *> &blocks) {
    long total = 0;
    for (const BlockResult *b : blocks) total += b->ntree;
    return total;
}

// The sums over trees that the blocks keep, added block after block: the
// same for both kinds of forest.
struct BlockSums {
    std::vector<double> gain, impSum, impSumSq, localSum, proximity, proxTest;
    std::vector<int> pairCount;
};

BlockSums sumBlocks(const std::vector<const BlockResult *> &blocks, int nVar) {
    BlockSums s;
    s.gain.assign(static_cast<std::size_t>(nVar), 0.0);
    for (const BlockResult *b : blocks) {
        addInto(s.gain, b->gainSum);
        addInto(s.impSum, b->importanceSum);
        addInto(s.impSumSq, b->importanceSumSq);
        addInto(s.localSum, b->localImportanceSum);
        addInto(s.proximity, b->proximitySum);
        addInto(s.pairCount, b->oobPairCount);
        addInto(s.proxTest, b->proxTestSum);
    }
    return s;
}

int combineRegression(const Problem &problem, const std::vector<const BlockResult *> &blocks, std::int32_t tieSeed,
                      CombinedForest &out) {
    const blocks::RegressionProblem &p = problem.regression;
    const int nCase = p.nCase;
    const int nVar = p.nVar;
    const int nTest = p.hasTest != 0 ? p.nTest : 0;
    const int ntree = static_cast<int>(totalTrees(blocks));
    const bool doImportance = p.impOptions[0] != 0;
    const bool doLocal = doImportance && p.impOptions[1] != 0;
    out.ntree = ntree;
    out.oobPred.assign(static_cast<std::size_t>(nCase), 0.0);
    out.oobCount.assign(static_cast<std::size_t>(nCase), 0);
    out.oobMse.assign(static_cast<std::size_t>(ntree), 0.0);
    out.testPred.assign(static_cast<std::size_t>(nTest), 0.0);
    out.testMse.assign(p.testLabelled != 0 ? static_cast<std::size_t>(ntree) : 0, 0.0);
    out.biasCoef.assign(2, 0.0);
    RegressionReplay replay{&problem, &blocks, &out};
    const int status = runReplay<RegressionReplay>(replay, replayRegression, tieSeed);
    if (status != kCombineOk) return status;

    // Sums over trees, block after block.
    BlockSums sums = sumBlocks(blocks, nVar);
    auto &[gain, impSum, impSumSq, localSum, proximity, proxTest, pairCount] = sums;
    out.importance.assign(static_cast<std::size_t>(doImportance ? 2 * nVar : nVar), 0.0);
    const double trees = static_cast<double>(ntree);
    double *gainOut = out.importance.data() + (doImportance ? nVar : 0);
    for (int v = 0; v < nVar; ++v) gainOut[v] = gain[static_cast<std::size_t>(v)] / trees;
    if (doImportance) {
        std::copy(impSum.begin(), impSum.end(), out.importance.begin());
        out.importanceSD = impSumSq;
        out.localImportance = localSum;
        regression::ImportanceSetup setup{};
        setup.nCase = nCase;
        setup.nVar = nVar;
        setup.doLocalImportance = doLocal;
        setup.importance = out.importance.data();
        setup.importanceSD = out.importanceSD.data();
        setup.localImportance = doLocal ? out.localImportance.data() : nullptr;
        regression::normaliseImportance(setup, ntree, out.oobCount.data());
    } else {
        out.importanceSD.assign(static_cast<std::size_t>(nVar), 0.0);
    }
    if (p.doProximity != 0) {
        out.proximity = proximity;
        model::normalizeProximity(out.proximity.data(), nCase, ntree, p.oobProx != 0 ? pairCount.data() : nullptr);
        out.proxTest = proxTest;
        for (double &v : out.proxTest) v /= trees;
    }
    const BlockResult *last = blocks.back();
    out.lastGroupCode = last->lastGroupCode;
    out.lastPermutedX = last->lastPermutedX;
    return kCombineOk;
}

int combineClassification(const Problem &problem, const std::vector<const BlockResult *> &blocks,
                          std::int32_t tieSeed, CombinedForest &out) {
    const blocks::ClassificationProblem &p = problem.classification;
    const bool synthetic = p.options[0] != 0;
    const bool doImportance = p.options[1] != 0;
    const bool doLocal = doImportance && p.options[2] != 0;
    const int nReal = p.nRealCase;
    const int nCase = synthetic ? 2 * nReal : nReal;
    const int nVar = p.nVar;
    const int nClass = p.nClass == 1 ? 2 : p.nClass;
    const int nTest = p.hasTest != 0 ? p.nTest : 0;
    const int ntree = static_cast<int>(totalTrees(blocks));
    out.ntree = ntree;
    out.oobVotes.assign(static_cast<std::size_t>(nClass) * nCase, 0);
    out.oobCount.assign(static_cast<std::size_t>(nCase), 0);
    out.oobClass.assign(static_cast<std::size_t>(nCase), 0);
    // Within a block of an unsupervised forest no rate is known: NaN.
    out.oobErrorRate.assign(static_cast<std::size_t>(nClass + 1) * ntree,
                            synthetic ? std::numeric_limits<double>::quiet_NaN() : 0.0);
    out.testVotes.assign(static_cast<std::size_t>(nClass) * nTest, 0.0);
    out.testClass.assign(static_cast<std::size_t>(nTest), 0);
    out.testErrorRate.assign(p.testLabelled != 0 ? static_cast<std::size_t>(nClass + 1) * ntree : 0, 0.0);
    ClassificationReplay replay{&problem, &blocks, &out};
    const int status = runReplay<ClassificationReplay>(replay, replayClassification, tieSeed);
    if (status != kCombineOk) return status;

    BlockSums sums = sumBlocks(blocks, nVar);
    auto &[gain, impSum, impSumSq, localSum, proximity, proxTest, pairCount] = sums;
    for (double &g : gain) g /= static_cast<double>(ntree);
    if (doImportance) {
        out.importance.assign(static_cast<std::size_t>(nVar) * (nClass + 2), 0.0);
        std::copy(impSum.begin(), impSum.end(), out.importance.begin());
        out.importanceSD = impSumSq;
        out.localImportance = localSum;
        classification::finishImportance(out.importance.data(), out.importanceSD.data(),
                                         doLocal ? out.localImportance.data() : nullptr, gain.data(),
                                         out.oobCount.data(), nVar, nCase, nClass, ntree, doLocal);
    } else {
        out.importance = gain;
    }
    if (p.options[3] != 0) {
        out.proximity = proximity;
        model::normalizeProximity(out.proximity.data(), nReal, ntree, p.options[4] != 0 ? pairCount.data() : nullptr);
        out.proxTest = proxTest;
        for (double &v : out.proxTest) v /= static_cast<double>(ntree);
    }
    const BlockResult *last = blocks.back();
    out.lastGroupCode = last->lastGroupCode;
    out.lastPermutedX = last->lastPermutedX;
    return kCombineOk;
}

}  // namespace

std::int32_t tieSeedOf(std::int32_t seed) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(seed) ^ 1592619317U);
}

std::uint64_t dataFingerprint(const Problem &problem) {
    Fingerprint f;
    if (problem.kind == ForestKind::regression) {
        const blocks::RegressionProblem &p = problem.regression;
        f.add(p.x, static_cast<long>(sizeof(double)) * p.nVar * p.nCase);
        f.add(p.y, static_cast<long>(sizeof(double)) * p.nCase);
        if (p.hasTest != 0) {
            f.add(p.xTest, static_cast<long>(sizeof(double)) * p.nVar * p.nTest);
            if (p.testLabelled != 0) f.add(p.yTest, static_cast<long>(sizeof(double)) * p.nTest);
        }
    } else {
        const blocks::ClassificationProblem &p = problem.classification;
        // The real cases only: the synthetic half of x is rewritten per tree.
        f.add(p.x, static_cast<long>(sizeof(double)) * p.nVar * p.nRealCase);
        f.add(p.classLabel, static_cast<long>(sizeof(int)) * p.nRealCase);
        if (p.hasTest != 0) {
            f.add(p.xTest, static_cast<long>(sizeof(double)) * p.nVar * p.nTest);
            if (p.testLabelled != 0) f.add(p.testLabel, static_cast<long>(sizeof(int)) * p.nTest);
        }
    }
    return f.h;
}

namespace {

// Every array the combination reads has the size the settings give it.
bool hasTheShapesItsSettingsGive(const Problem &problem, const BlockResult &b) {
    auto is = [](std::size_t size, long expected) { return static_cast<long>(size) == expected; };
    const long n = b.nCase, real = b.nRealCase, p = b.nVar, m = b.nTest, words = blocks::inBagWords(b.nCase);
    if (!is(b.nodeCount.size(), b.ntree) || !is(b.inBag.size(), words * b.ntree) || !is(b.gainSum.size(), p) ||
        !is(b.oobCount.size(), n))
        return false;
    bool importance, local, proximity, oobProx, keepLast;
    long impRows;
    if (problem.kind == ForestKind::regression) {
        const blocks::RegressionProblem &r = problem.regression;
        importance = r.impOptions[0] != 0;
        local = importance && r.impOptions[1] != 0;
        proximity = r.doProximity != 0;
        oobProx = proximity && r.oobProx != 0;
        keepLast = importance && r.keepLastPermutation != 0;
        impRows = p;
        if (!is(b.nodeValue.size(), static_cast<long>(b.nodeState.size()))) return false;
    } else {
        const blocks::ClassificationProblem &c = problem.classification;
        importance = c.options[1] != 0;
        local = importance && c.options[2] != 0;
        proximity = c.options[3] != 0;
        oobProx = proximity && c.options[4] != 0;
        keepLast = importance && c.options[10] != 0;
        impRows = p * (b.nClass + 1);
        if (!is(b.oobVotes.size(), static_cast<long>(b.nClass) * n)) return false;
    }
    return (!importance || (is(b.importanceSum.size(), impRows) && is(b.importanceSumSq.size(), impRows))) &&
           (!local || is(b.localImportanceSum.size(), p * n)) && (!proximity || is(b.proximitySum.size(), real * real)) &&
           (!oobProx || is(b.oobPairCount.size(), real * real)) &&
           (!proximity || m == 0 || is(b.proxTestSum.size(), m * (m + real))) &&
           (!keepLast || (is(b.lastGroupCode.size(), n * p) && is(b.lastPermutedX.size(), n * p)));
}

}  // namespace

int checkCombinable(const Problem &problem, const std::vector<const BlockResult *> &blocks) {
    if (blocks.empty()) return kCombineNothing;
    const bool regression = problem.kind == ForestKind::regression;
    const int nVar = regression ? problem.regression.nVar : problem.classification.nVar;
    const int nCase = regression ? problem.regression.nCase
                                 : (problem.classification.options[0] != 0 ? 2 : 1) * problem.classification.nRealCase;
    const int nClass = regression ? 0 : (problem.classification.nClass == 1 ? 2 : problem.classification.nClass);
    const int hasTest = regression ? problem.regression.hasTest : problem.classification.hasTest;
    const int nTest = hasTest != 0 ? (regression ? problem.regression.nTest : problem.classification.nTest) : 0;
    const std::uint64_t fingerprint = dataFingerprint(problem);
    const std::vector<int> settings = blocks::settingsOf(problem);
    for (const BlockResult *b : blocks) {
        if (b->kind != problem.kind) return kCombineKindDiffers;
        if (b->nCase != nCase) return kCombineCasesDiffer;
        if (b->nVar != nVar) return kCombineVariablesDiffer;
        if (b->nClass != nClass) return kCombineClassesDiffer;
        if (b->nTest != nTest) return kCombineTestDiffers;
        if (b->levelCount.size() != static_cast<std::size_t>(nVar)) return kCombineLevelsDiffer;
        const int *levels = regression ? problem.regression.levelCount : problem.classification.levelCount;
        for (int v = 0; v < nVar; ++v)
            if (b->levelCount[static_cast<std::size_t>(v)] != levels[v]) return kCombineLevelsDiffer;
        if (b->settings != settings) return kCombineSettingsDiffer;
        if (b->dataFingerprint != fingerprint) return kCombineDataDiffers;
        if (!hasTheShapesItsSettingsGive(problem, *b)) return kCombineDamaged;
    }
    return kCombineOk;
}

int combineBlocks(const Problem &problem, const std::vector<const BlockResult *> &blocks, std::int32_t tieSeed,
                  CombinedForest &out) {
    try {
        return problem.kind == ForestKind::regression ? combineRegression(problem, blocks, tieSeed, out)
                                                      : combineClassification(problem, blocks, tieSeed, out);
    } catch (const std::bad_alloc &) {
        out = CombinedForest{};
        return kCombineOutOfMemory;
    }
}

}  // namespace thornbeck::combine
