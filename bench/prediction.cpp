// Prediction throughput of stored forests: regForest and classForest over
// many cases and trees, on random complete trees of a fixed depth with a
// mix of numeric and categorical splits.
#include <benchmark/benchmark.h>

#include <vector>

#include "thornbeck.h"
#include "thornbeck_host.h"

namespace {

constexpr int kVars = 10;
constexpr int kDepth = 10;  // 2^11 - 1 nodes per tree

// Each property is one flat array for the whole forest: node k of tree t is at t * maxNodes + k,
// so 100 trees take 204,700 slots. Child links are kept twice, as left and right for regForest and
// as childPair for classForest, and both must describe the same tree.
struct Forest {
    int maxNodes = (1 << (kDepth + 1)) - 1;
    int ntree;
    std::vector<int> left, right, childPair, state, var, nodeClass, nodeCount, levelCount;
    std::vector<double> point, value;
};

// The unsigned overflow is the generator's modulus. The lowest bits of such a generator repeat
// after short cycles, so they are shifted out before callers take remainders.
unsigned nextRandom(unsigned &s) {
    s = s * 1664525U + 1013904223U;
    return s >> 8;
}

Forest makeForest(int ntree, bool categorical) {
    Forest f;
    f.ntree = ntree;
    const size_t slots = static_cast<size_t>(f.maxNodes) * ntree;
    f.left.assign(slots, 0);
    f.right.assign(slots, 0);
    f.childPair.assign(2 * slots, 0);
    f.state.assign(slots, -1);
    f.var.assign(slots, 0);
    f.nodeClass.assign(slots, 0);
    f.point.assign(slots, 0.0);
    f.value.assign(slots, 0.0);
    f.nodeCount.assign(ntree, f.maxNodes);
    f.levelCount.assign(kVars, 1);
    // The same two variables must get levels 1 to 8 in makeCases, and the callers' maxLevels must
    // be 8 as well.
    if (categorical) f.levelCount[0] = f.levelCount[1] = 8;
    unsigned s = 17;
    for (int t = 0; t < ntree; ++t) {
        const size_t base = static_cast<size_t>(t) * f.maxNodes;
        for (int k = 0; k < f.maxNodes; ++k) {
            const size_t i = base + k;
            // Node k, counted from 0, has children 2k + 1 and 2k + 2, stored one higher because
            // links count from 1: the root stores 2 and 3. Node 1022 is the last to split; nodes
            // 1023 to 2046 are the leaves.
            if (2 * k + 2 < f.maxNodes) {
                f.state[i] = -3;
                f.left[i] = 2 * k + 2;
                f.right[i] = 2 * k + 3;
                f.childPair[2 * i] = 2 * k + 2;
                f.childPair[2 * i + 1] = 2 * k + 3;
                const int v = static_cast<int>(nextRandom(s) % kVars);
                f.var[i] = v + 1;
                // Either branch takes exactly one random number, so forests with and without
                // categorical variables split on the same variables at the same nodes. A
                // categorical point is 1 to 255, never zero.
                f.point[i] = f.levelCount[v] > 1 ? static_cast<double>(nextRandom(s) % 255 + 1)
                                                 : (nextRandom(s) % 1000) / 1000.0;
            } else {
                f.value[i] = (nextRandom(s) % 1000) / 10.0;
                f.nodeClass[i] = static_cast<int>(nextRandom(s) % 3) + 1;
            }
        }
    }
    return f;
}

std::vector<double> makeCases(int nCase, bool categorical) {
    std::vector<double> x(static_cast<size_t>(nCase) * kVars);
    unsigned s = 5;
    // The values of one case are adjacent. One draw per value keeps the numeric variables
    // identical in both variants.
    for (int n = 0; n < nCase; ++n)
        for (int v = 0; v < kVars; ++v)
            x[static_cast<size_t>(n) * kVars + v] =
                categorical && v < 2 ? static_cast<double>(nextRandom(s) % 8 + 1) : (nextRandom(s) % 1000) / 1000.0;
    return x;
}

void RegressionForestPrediction(benchmark::State &state) {
    const int nCase = static_cast<int>(state.range(0));
    const bool categorical = state.range(2) != 0;
    Forest f = makeForest(static_cast<int>(state.range(1)), categorical);
    std::vector<double> x = makeCases(nCase, categorical), y(nCase);
    std::vector<int> nodes(nCase);
    int nVar = kVars, maxLevels = categorical ? 8 : 1, no = 0;
    for (auto _ : state) {
        // This reset runs inside the timed loop, so its cost is part of the result.
        std::fill(y.begin(), y.end(), 0.0);
        hostBeginCall();
        regForest(x.data(), y.data(), &nVar, const_cast<int *>(&nCase), &f.ntree, f.left.data(),
                  f.right.data(), f.state.data(), &f.maxNodes, f.point.data(), f.value.data(),
                  f.var.data(), f.nodeCount.data(), f.levelCount.data(), &maxLevels, &no, nullptr, &no,
                  nullptr, &no, nodes.data());
        hostEndCall();
        benchmark::DoNotOptimize(y.data());
    }
    // One item is one case run through one tree: 1,000,000 per iteration for 10,000 cases and 100
    // trees.
    state.SetItemsProcessed(state.iterations() * nCase * f.ntree);
}

void ClassificationForestPrediction(benchmark::State &state) {
    int nCase = static_cast<int>(state.range(0));
    const bool categorical = state.range(2) != 0;
    Forest f = makeForest(static_cast<int>(state.range(1)), categorical);
    std::vector<double> x = makeCases(nCase, categorical), votes(3 * static_cast<size_t>(nCase));
    std::vector<double> cutoff{1.0 / 3, 1.0 / 3, 1.0 / 3};
    std::vector<int> treeClass(nCase), pred(nCase), nodes(nCase);
    // nClass must agree with the leaf classes 1 to 3 from makeForest, the three cutoffs and the
    // three votes per case.
    int nVar = kVars, nClass = 3, maxLevels = categorical ? 8 : 1, no = 0;
    hostSetSeed(1);
    for (auto _ : state) {
        hostBeginCall();
        classForest(&nVar, &nCase, &nClass, &maxLevels, &f.maxNodes, &f.ntree, x.data(), f.point.data(),
                    nullptr, cutoff.data(), votes.data(), f.childPair.data(), f.state.data(),
                    f.levelCount.data(), f.nodeClass.data(), treeClass.data(), pred.data(), f.var.data(),
                    nodes.data(), f.nodeCount.data(), &no, &no, nullptr, &no);
        hostEndCall();
        benchmark::DoNotOptimize(pred.data());
    }
    state.SetItemsProcessed(state.iterations() * nCase * f.ntree);
}

}  // namespace

// The arguments are cases, trees and whether the first two variables are categorical.
BENCHMARK(RegressionForestPrediction)->Args({10000, 100, 0})->Args({10000, 100, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(ClassificationForestPrediction)->Args({10000, 100, 0})->Args({10000, 100, 1})->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
