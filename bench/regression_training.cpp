// Benchmark of regRF on synthetic data: 10,000 cases, 20 numeric variables
// (a variant in which two of them are categorical with 8 levels, and a
// tie-heavy variant whose predictors are rounded to one decimal, so each
// takes 11 values), 100 trees, nVarTry 7, minNodeSize 5, bootstrap samples;
// without importance, with plain permutation importance and with
// conditional importance (condMaxSplits 10 and 30, every other variable
// conditioning).
//
// `bench_regression_training --write-data DIR` writes the three data sets
// as DIR/regression_numeric.csv, DIR/regression_categorical.csv and
// DIR/regression_ties.csv (header x1..x20,y; categorical columns hold level
// numbers) for the peer scripts, then exits.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "thornbeck.h"
#include "thornbeck_host.h"

namespace {

constexpr int kCases = 10000;
constexpr int kVars = 20;
constexpr int kTrees = 100;
constexpr int kVarTry = 7;
constexpr int kMinNodeSize = 5;
constexpr int kLevels = 8;

struct DataSet {
    std::vector<double> x;  // kVars x kCases, one column per case
    std::vector<double> y;
    std::vector<int> levelCount;
    int maxLevels = 1;
};

// A smooth nonlinear response in the first five variables plus noise; in
// the categorical variant variables 19 and 20 hold levels 1..8 with their
// own effects. With `ties` every numeric predictor is rounded to one decimal
// before the response is computed from it.
DataSet makeData(bool categorical, bool ties = false) {
    DataSet d;
    d.x.resize(static_cast<size_t>(kVars) * kCases);
    d.y.resize(kCases);
    d.levelCount.assign(kVars, 1);
    if (categorical) {
        d.levelCount[18] = kLevels;
        d.levelCount[19] = kLevels;
        d.maxLevels = kLevels;
    }
    hostSetSeed(20240601);
    for (int n = 0; n < kCases; ++n) {
        double *c = d.x.data() + static_cast<size_t>(n) * kVars;
        for (int m = 0; m < kVars; ++m) {
            const double u = unif_rand();
            c[m] = d.levelCount[m] > 1 ? 1.0 + std::floor(u * kLevels)
                   : ties             ? std::round(u * 10.0) / 10.0
                                      : u;
        }
        double response = 10.0 * std::sin(3.141592653589793 * c[0] * c[1]) +
                          20.0 * (c[2] - 0.5) * (c[2] - 0.5) + 10.0 * c[3] + 5.0 * c[4];
        if (categorical) {
            static const double effect[kLevels] = {0.0, 3.0, -2.0, 5.0, 1.0, -4.0, 2.5, -1.0};
            response += effect[static_cast<int>(c[18]) - 1] + 0.5 * effect[static_cast<int>(c[19]) - 1];
        }
        d.y[n] = response + (unif_rand() - 0.5) * 2.0;
    }
    return d;
}

void writeCsv(const DataSet &d, const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        std::perror(path.c_str());
        std::exit(1);
    }
    for (int m = 0; m < kVars; ++m) std::fprintf(f, "x%d,", m + 1);
    std::fprintf(f, "y\n");
    for (int n = 0; n < kCases; ++n) {
        for (int m = 0; m < kVars; ++m) std::fprintf(f, "%.17g,", d.x[m + static_cast<size_t>(n) * kVars]);
        std::fprintf(f, "%.17g\n", d.y[n]);
    }
    std::fclose(f);
}

// One regRF call's arguments and outputs, allocated once per benchmark.
struct Training {
    DataSet data;
    int dims[2] = {kCases, kVars};
    int sampleSize = kCases;
    int minNodeSize = kMinNodeSize;
    int maxNodes = 2 * kCases + 1;
    int ntree = kTrees;
    int nVarTry = kVarTry;
    int impOptions[3] = {0, 0, 1};
    int traceEvery = 0;
    int zero = 0;
    int one = 1;
    int keepOptions[3] = {1, 0, 0};
    int condMaxSplits = 0;
    std::vector<double> oobPred, importance, localImportance, importanceSD, proximity, nodeValue,
        splitPoint, oobMse, testPred, proxTest, testMse, biasCoef, nodeSumSq, splitGain,
        lastPermutedX, xTest, yTest;
    std::vector<int> nodeCount, nodeState, leftChild, rightChild, splitVar, oobCount, keptInBag,
        lastGroupCode, condVarMask;

    Training(bool categorical, bool doImportance, int conditional, bool ties)
        : data(makeData(categorical, ties)) {
        impOptions[0] = doImportance ? 1 : 0;
        condMaxSplits = conditional;
        const size_t forest = static_cast<size_t>(maxNodes) * ntree;
        oobPred.resize(kCases);
        importance.resize(2 * kVars);
        localImportance.resize(1);
        importanceSD.resize(kVars);
        proximity.resize(1);
        nodeValue.resize(forest);
        splitPoint.resize(forest);
        nodeSumSq.resize(forest);
        splitGain.resize(forest);
        nodeState.resize(forest);
        leftChild.resize(forest);
        rightChild.resize(forest);
        splitVar.resize(forest);
        oobMse.resize(ntree);
        testMse.resize(ntree);
        nodeCount.resize(ntree);
        testPred.resize(1);
        proxTest.resize(1);
        biasCoef.resize(2);
        oobCount.resize(kCases);
        keptInBag.resize(1);
        lastGroupCode.resize(1);
        lastPermutedX.resize(1);
        xTest.resize(1);
        yTest.resize(1);
        condVarMask.assign(static_cast<size_t>(kVars) * kVars, 1);
    }

    void run() {
        std::fill(importanceSD.begin(), importanceSD.end(), 0.0);
        traceEvery = 0;
        hostBeginCall();
        regRF(data.x.data(), data.y.data(), dims, &sampleSize, &minNodeSize, &maxNodes, &ntree,
              &nVarTry, impOptions, data.levelCount.data(), &data.maxLevels, &traceEvery, &zero,
              &zero, &zero, oobPred.data(), importance.data(), localImportance.data(),
              importanceSD.data(), proximity.data(), nodeCount.data(), nodeState.data(),
              leftChild.data(), rightChild.data(), nodeValue.data(), splitVar.data(),
              splitPoint.data(), oobMse.data(), keepOptions, &one, &zero, xTest.data(), &zero,
              yTest.data(), &zero, testPred.data(), proxTest.data(), testMse.data(),
              biasCoef.data(), oobCount.data(), keptInBag.data(), nodeSumSq.data(),
              splitGain.data(), &condMaxSplits, lastGroupCode.data(), lastPermutedX.data(),
              condVarMask.data());
        hostEndCall();
    }
};

// Arguments: categorical (0/1), importance (0/1), condMaxSplits, ties (0/1).
void BM_regRF(benchmark::State &state) {
    Training t(state.range(0) != 0, state.range(1) != 0, static_cast<int>(state.range(2)),
               state.range(3) != 0);
    hostSetSeed(1);
    for (auto _ : state) {
        t.run();
        benchmark::DoNotOptimize(t.oobPred.data());
    }
    double nodes = 0;
    for (int c : t.nodeCount) nodes += c;
    state.counters["meanNodes"] = nodes / kTrees;
    state.counters["oobMse"] = t.oobMse[kTrees - 1];
}

void arguments(benchmark::internal::Benchmark *b) {
    b->ArgNames({"categorical", "importance", "condMaxSplits", "ties"});
    b->Args({0, 0, 0, 0})->Args({0, 1, 0, 0})->Args({0, 1, 10, 0})->Args({0, 1, 30, 0});
    b->Args({1, 0, 0, 0})->Args({1, 1, 0, 0});
    b->Args({0, 0, 0, 1});
    b->Unit(benchmark::kMillisecond)->Iterations(3);
}

BENCHMARK(BM_regRF)->Apply(arguments);

// The single-stream call on several threads (thornbeck_setThreads): plain
// forests on the numeric and the tie-heavy data. Arguments: threads, ties.
void BM_regRFThreads(benchmark::State &state) {
    Training t(false, false, 0, state.range(1) != 0);
    int threads = static_cast<int>(state.range(0));
    thornbeck_setThreads(&threads);
    hostSetSeed(1);
    for (auto _ : state) {
        t.run();
        benchmark::DoNotOptimize(t.oobPred.data());
    }
    int one = 1;
    thornbeck_setThreads(&one);
    state.counters["oobMse"] = t.oobMse[kTrees - 1];
}

BENCHMARK(BM_regRFThreads)
    ->ArgNames({"threads", "ties"})
    ->Args({1, 0})->Args({4, 0})->Args({15, 0})
    ->Args({1, 1})->Args({4, 1})->Args({15, 1})
    ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--write-data") == 0) {
            const std::string dir = argv[i + 1];
            writeCsv(makeData(false), dir + "/regression_numeric.csv");
            writeCsv(makeData(true), dir + "/regression_categorical.csv");
            writeCsv(makeData(false, true), dir + "/regression_ties.csv");
            return 0;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
