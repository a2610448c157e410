// Test helpers for forests with factors: random data with factors of
// chosen sizes and tied responses, forests grown through the block runner
// (where a test may lower the level count above which a factor is split on
// its levels ordered inside each node), and the in-bag cases of every node,
// found by routing each tree's in-bag cases with the level sets read here.
#ifndef THORNBECK_TEST_FACTOR_FOREST_H
#define THORNBECK_TEST_FACTOR_FOREST_H

#include <cstdint>
#include <random>
#include <vector>

#include "blocks/block_runner.h"
#include "forest/block_result.h"

namespace thornbeck::testing {

struct FactorData {
    int nCase = 0;
    int nVar = 0;
    std::vector<int> levelCount;
    int maxLevels = 1;
    std::vector<double> x;  // nVar x nCase
    std::vector<double> y;  // regression response
    std::vector<int> label;  // classes 1 .. nClass
    int nClass = 0;
};

// Factors of the given level counts (1: numeric), each case's level drawn
// with uneven frequencies; the response takes few distinct values
// (`distinct` > 0) so that level means and shares tie, or is continuous.
// A class is the largest of per-class scores that every level of every
// factor adds to at random, plus noise: classes unordered along the levels.
inline FactorData factorData(int nCase, const std::vector<int> &levels, int distinct, int nClass,
                             unsigned seed) {
    FactorData d;
    d.nCase = nCase;
    d.nVar = static_cast<int>(levels.size());
    d.levelCount = levels;
    for (int l : levels) d.maxLevels = l > d.maxLevels ? l : d.maxLevels;
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    d.x.resize(static_cast<size_t>(d.nVar) * nCase);
    std::vector<double> effect(static_cast<size_t>(d.maxLevels) + 1);
    for (double &e : effect) e = unit(gen);
    d.y.resize(static_cast<size_t>(nCase));
    d.label.resize(static_cast<size_t>(nCase));
    d.nClass = nClass;
    std::vector<double> classEffect(static_cast<size_t>(d.nVar) * (d.maxLevels + 1) * (nClass > 0 ? nClass : 1));
    for (double &e : classEffect) e = unit(gen);
    for (int n = 0; n < nCase; ++n) {
        double signal = 0.0;
        std::vector<double> score(static_cast<size_t>(nClass > 0 ? nClass : 1), 0.0);
        for (int v = 0; v < d.nVar; ++v) {
            double value;
            if (levels[static_cast<size_t>(v)] == 1) {
                value = unit(gen);
            } else {
                // Squaring skews the levels' frequencies.
                const double u = unit(gen);
                value = 1.0 + static_cast<int>(u * u * levels[static_cast<size_t>(v)]);
                signal += effect[static_cast<size_t>(value)];
                for (int c = 0; c < nClass; ++c)
                    score[static_cast<size_t>(c)] +=
                        classEffect[(static_cast<size_t>(v) * (d.maxLevels + 1) + static_cast<size_t>(value)) * nClass +
                                    static_cast<size_t>(c)];
            }
            d.x[static_cast<size_t>(v) + static_cast<size_t>(n) * d.nVar] = value;
        }
        const double noisy = signal + unit(gen);
        d.y[static_cast<size_t>(n)] = distinct > 0 ? static_cast<int>(noisy * distinct / (d.nVar + 1.0)) : noisy;
        if (nClass > 0) {
            int best = 0;
            for (int c = 0; c < nClass; ++c) {
                score[static_cast<size_t>(c)] += 0.5 * unit(gen);
                if (score[static_cast<size_t>(c)] > score[static_cast<size_t>(best)]) best = c;
            }
            d.label[static_cast<size_t>(n)] = best + 1;
        }
    }
    return d;
}

struct FactorForest {
    FactorData data;
    forest::FactorSplitting factors;
    int ntree = 10;
    int blockTrees = 5;
    int threads = 2;
    int nVarTry = 0;  // 0: every variable
    int minNodeSize = 0;  // 0: the trainer's default (5 regression, 1 classification)
    int replace = 0;
    int seed = 17;
    std::vector<double> classWeights;  // empty: unweighted classes
    double memoryLimit = 0;  // bytes; 0: the system's
    std::vector<blocks::BlockResult> blocks;
    blocks::RunMemory memory;
    int status = -1;

    // Problem arrays that must outlive the run.
    std::vector<int> sampleSize, stratum, condVarMask, labels;
    std::vector<double> classWeight, cutoff, xTest, yTest;
    std::vector<int> options;

    void growRegression() { run(regressionProblem()); }

    // The problem growRegression grows (it points into this fixture).
    forest::Problem regressionProblem() {
        forest::Problem p{};
        p.kind = forest::ForestKind::regression;
        forest::RegressionProblem &r = p.regression;
        r.x = data.x.data();
        r.y = data.y.data();
        r.nCase = data.nCase;
        r.nVar = data.nVar;
        r.sampleSize = replace != 0 ? data.nCase : (data.nCase * 632 + 999) / 1000;
        r.minNodeSize = minNodeSize > 0 ? minNodeSize : 5;
        r.maxNodes = 2 * r.sampleSize + 1;
        r.nVarTry = nVarTry > 0 ? nVarTry : data.nVar;
        r.levelCount = data.levelCount.data();
        r.maxLevels = data.maxLevels;
        r.replace = replace;
        xTest.assign(1, 0.0);
        yTest.assign(1, 0.0);
        r.xTest = xTest.data();
        r.yTest = yTest.data();
        condVarMask.assign(static_cast<size_t>(data.nVar) * data.nVar, 0);
        r.condVarMask = condVarMask.data();
        p.factors = factors;
        return p;
    }

    void growClassification() {
        forest::Problem p{};
        p.kind = forest::ForestKind::classification;
        forest::ClassificationProblem &c = p.classification;
        c.x = data.x.data();
        c.nVar = data.nVar;
        c.nRealCase = data.nCase;
        labels = data.label;
        c.classLabel = labels.data();
        c.nClass = data.nClass;
        c.levelCount = data.levelCount.data();
        c.maxLevels = data.maxLevels;
        sampleSize.assign(1, replace != 0 ? data.nCase : (data.nCase * 632 + 999) / 1000);
        c.sampleSize = sampleSize.data();
        c.sampleSizeCount = 1;
        stratum.assign(static_cast<size_t>(data.nCase), 1);
        c.stratum = stratum.data();
        c.options.replace = replace != 0;
        c.nVarTry = nVarTry > 0 ? nVarTry : data.nVar;
        classWeight.assign(static_cast<size_t>(data.nClass), 1.0);
        if (!classWeights.empty()) {
            classWeight = classWeights;
            c.useClassWeights = 1;
        }
        c.classWeight = classWeight.data();
        cutoff.assign(static_cast<size_t>(data.nClass), 1.0 / data.nClass);
        c.cutoff = cutoff.data();
        c.minNodeSize = minNodeSize > 0 ? minNodeSize : 1;
        c.maxNodes = 2 * data.nCase + 1;
        xTest.assign(1, 0.0);
        c.xTest = xTest.data();
        condVarMask.assign(static_cast<size_t>(data.nVar) * data.nVar, 0);
        c.condVarMask = condVarMask.data();
        p.factors = factors;
        run(p);
    }

    // The weight the trainer gives a case of each class: the class weights
    // made to sum to 1, times nCase over the class's count.
    std::vector<double> caseWeightOfClass() const {
        std::vector<double> w(static_cast<size_t>(data.nClass), 1.0);
        if (classWeights.empty()) return w;
        std::vector<int> count(static_cast<size_t>(data.nClass), 0);
        for (int label : data.label) ++count[static_cast<size_t>(label - 1)];
        double sum = 0.0;
        for (double cw : classWeights) sum += cw;
        for (int c = 0; c < data.nClass; ++c)
            w[static_cast<size_t>(c)] = count[static_cast<size_t>(c)] == 0 ? 0.0
                : static_cast<double>(data.nCase) * (classWeights[static_cast<size_t>(c)] / sum) /
                  count[static_cast<size_t>(c)];
        return w;
    }

    void run(const forest::Problem &p) {
        blocks::GrowthPlan plan;
        plan.ntree = ntree;
        plan.blockTrees = blockTrees;
        plan.blockCount = blocks::blockCountFor(ntree, blockTrees);
        plan.threads = threads;
        plan.seed = seed;
        plan.memoryLimit = memoryLimit;
        blocks.clear();
        status = blocks::growBlocks(p, plan, blocks, &memory);
    }
};

// Level l of a split's left set, read from the tree's arrays here, apart
// from the core's routing: a subset code (L <= 32) or a level set.
inline bool leftHas(const blocks::BlockResult &b, long node, const std::uint32_t *pool, int nLevels, int level) {
    const double point = b.splitPoint[static_cast<size_t>(node)];
    if (nLevels <= 32) {
        const auto code = static_cast<std::uint32_t>(static_cast<std::int64_t>(point));
        return (code >> (level - 1)) & 1U;
    }
    const long offset = static_cast<long>(point);
    return (pool[offset + (level - 1) / 32] >> ((level - 1) % 32)) & 1U;
}

// Per node of tree t of block b (node numbers 0-based within the tree),
// the cases that reach it among `cases`.
inline std::vector<std::vector<int>> casesPerNode(const FactorData &d, const blocks::BlockResult &b, int t,
                                                 long treeStart, const std::uint32_t *pool,
                                                 const std::vector<int> &cases) {
    const int nodes = b.nodeCount[static_cast<size_t>(t)];
    std::vector<std::vector<int>> at(static_cast<size_t>(nodes));
    const bool regression = b.kind == forest::ForestKind::regression;
    for (int n : cases) {
        long k = 0;
        while (true) {
            at[static_cast<size_t>(k)].push_back(n);
            const long i = treeStart + k;
            if (b.nodeState[static_cast<size_t>(i)] == -1) break;
            const int v = b.splitVar[static_cast<size_t>(i)] - 1;
            const double value = d.x[static_cast<size_t>(v) + static_cast<size_t>(n) * d.nVar];
            const int levels = d.levelCount[static_cast<size_t>(v)];
            const bool left = levels == 1 ? value <= b.splitPoint[static_cast<size_t>(i)]
                                          : leftHas(b, i, pool, levels, static_cast<int>(value));
            const int daughter = regression ? (left ? b.leftChild[static_cast<size_t>(i)] : b.rightChild[static_cast<size_t>(i)])
                                            : b.childPair[static_cast<size_t>(2 * i + (left ? 0 : 1))];
            k = daughter - 1;
        }
    }
    return at;
}

}  // namespace thornbeck::testing

#endif
