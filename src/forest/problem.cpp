// The recorded settings and the data fingerprint of a problem (see
// problem.h).
#include "forest/problem.h"

#include "forest/weighted_draw.h"

namespace thornbeck::forest {
namespace {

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

}  // namespace

namespace {

std::vector<int> problemSettings(const Problem &problem) {
    if (problem.kind == ForestKind::regression) {
        const RegressionProblem &p = problem.regression;
        const forest::ImportanceOptions &imp = p.importance;
        return {1,
                p.sampleSize,
                p.minNodeSize,
                p.maxNodes,
                p.nVarTry,
                imp.doImportance ? 1 : 0,
                imp.doLocalImportance ? 1 : 0,
                imp.permRepeats,
                p.maxLevels,
                p.doProximity,
                p.oobProx,
                p.biasCorr,
                p.keepLastPermutation,
                p.replace,
                p.hasTest,
                p.testLabelled,
                p.condMaxSplits};
    }
    const ClassificationProblem &p = problem.classification;
    std::vector<int> s{2,          p.nClass,    p.nVarTry, p.useClassWeights, p.minNodeSize,
                       p.maxNodes, p.maxLevels, p.hasTest, p.testLabelled,    p.condMaxSplits};
    // The options but the table, forest and in-bag keeping, in classRF's order.
    const forest::ClassificationOptions &o = p.options;
    for (bool on : {o.addSyntheticClass, o.doImportance, o.doLocalImportance, o.doProximity, o.oobProx,
                    o.replace, o.stratify, o.keepLastPermutation})
        s.push_back(on ? 1 : 0);
    s.push_back(p.sampleSizeCount);
    for (int i = 0; i < p.sampleSizeCount; ++i) s.push_back(p.sampleSize[i]);
    return s;
}

}  // namespace

std::vector<int> settingsOf(const Problem &problem) {
    std::vector<int> s = problemSettings(problem);
    // The factor splits follow the others only when they are not exact, so
    // that the settings of exact blocks, and of blocks recorded before the
    // entry existed, are the ones they always were.
    if (problem.factors.mode != FactorSplits::exact) s.push_back(static_cast<int>(problem.factors.mode));
    return s;
}

FactorSplits recordedFactorSplits(const Problem &problem, const std::vector<int> &settings) {
    const std::size_t base = problemSettings(problem).size();
    if (settings.size() == base + 1 && settings.back() == static_cast<int>(FactorSplits::byLevel))
        return FactorSplits::byLevel;
    if (settings.size() == base + 1 && settings.back() == static_cast<int>(FactorSplits::byTree))
        return FactorSplits::byTree;
    return FactorSplits::exact;
}

std::uint64_t dataFingerprint(const Problem &problem) {
    Fingerprint f;
    if (problem.kind == ForestKind::regression) {
        const RegressionProblem &p = problem.regression;
        f.add(p.x, static_cast<long>(sizeof(double)) * p.nVar * p.nCase);
        f.add(p.y, static_cast<long>(sizeof(double)) * p.nCase);
        if (p.hasTest != 0) {
            f.add(p.xTest, static_cast<long>(sizeof(double)) * p.nVar * p.nTest);
            if (p.testLabelled != 0) f.add(p.yTest, static_cast<long>(sizeof(double)) * p.nTest);
        }
        if (p.caseWeight != nullptr && !weightsAllEqual(p.caseWeight, p.nCase))
            f.add(p.caseWeight, static_cast<long>(sizeof(double)) * p.nCase);
    } else {
        const ClassificationProblem &p = problem.classification;
        // The real cases only: the synthetic half of x is rewritten per tree.
        f.add(p.x, static_cast<long>(sizeof(double)) * p.nVar * p.nRealCase);
        f.add(p.classLabel, static_cast<long>(sizeof(int)) * p.nRealCase);
        if (p.hasTest != 0) {
            f.add(p.xTest, static_cast<long>(sizeof(double)) * p.nVar * p.nTest);
            if (p.testLabelled != 0) f.add(p.testLabel, static_cast<long>(sizeof(int)) * p.nTest);
        }
        if (p.caseWeight != nullptr && !p.options.addSyntheticClass && !weightsAllEqual(p.caseWeight, p.nRealCase))
            f.add(p.caseWeight, static_cast<long>(sizeof(double)) * p.nRealCase);
    }
    return f.h;
}

}  // namespace thornbeck::forest
