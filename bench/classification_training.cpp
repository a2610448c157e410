// classRF on synthetic data: 10,000 cases, 20 variables (all numeric, or 18
// numeric and two categorical of 8 and 12 levels), 2 or 5 classes, 100
// trees, nVarTry = 4, minNodeSize = 1, sampling with replacement, without
// and with permutation importance.
//
//   bench_classification_training [benchmark flags]
//   bench_classification_training --write-data <file> <classes> <categorical>
//     writes the same data as CSV (header, one case per line, class last),
//     for the peer programs in bench/peers/.
//   bench_classification_training --digest
//     prints a checksum of every output of every configuration (seed 1), so
//     that a change made for speed can be shown to keep the results.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "thornbeck.h"
#include "thornbeck_host.h"

namespace {

constexpr int kCases = 10000;
constexpr int kVars = 20;
constexpr int kTrees = 100;

struct Problem {
    // Row by row: the 20 values of case n start at n * kVars, so one case lies contiguous in
    // memory.
    std::vector<double> x;  // kVars x kCases
    std::vector<int> label;
    // 1 marks a numeric variable; a larger count marks a categorical one whose values run from 1
    // to that count.
    std::vector<int> levelCount;
    int nClass;
    int maxLevels;
};

// Fixed generator so that every program sees the same data.
struct Lcg {
    std::uint64_t s;
    double next() {
        // The state wraps modulo 2^64 by the rules of unsigned arithmetic, so the sequence is the
        // same on every platform.
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        // Dropping 11 bits leaves 53, as many as a double holds exactly; scaled by 2^-53 they give
        // a value from 0 up to but not including 1.
        return static_cast<double>(s >> 11) * (1.0 / 9007199254740992.0);
    }
};

Problem makeProblem(int nClass, bool categorical) {
    Problem p;
    p.nClass = nClass;
    p.levelCount.assign(kVars, 1);
    if (categorical) {
        p.levelCount[kVars - 2] = 8;
        p.levelCount[kVars - 1] = 12;
    }
    p.maxLevels = categorical ? 12 : 1;
    p.x.resize(static_cast<size_t>(kVars) * kCases);
    p.label.resize(kCases);
    // Each pair of class count and categorical flag has its own seed (56 and 57 for two classes,
    // 77 and 78 for five). Importance plays no part, so runs with and without it train on
    // identical data.
    Lcg g{42u + static_cast<unsigned>(nClass) * 7u + (categorical ? 1u : 0u)};
    for (int n = 0; n < kCases; ++n) {
        double *row = p.x.data() + static_cast<size_t>(n) * kVars;
        for (int v = 0; v < kVars; ++v) {
            const int levels = p.levelCount[v];
            // next() stays below 1, so 8 levels give codes 1 to 8 and no 9. Both branches take one
            // draw, which keeps the generator in step whatever the type of the variable.
            row[v] = levels > 1 ? 1.0 + static_cast<int>(g.next() * levels) : g.next();
        }
        double score = row[0] + 0.8 * row[1] - 0.6 * row[2] + 0.4 * row[3] * row[4] + 0.5 * g.next();
        if (categorical) score += 0.05 * row[kVars - 2] - 0.03 * row[kVars - 1];
        // The numeric score runs from -0.6 to 2.7, so the scaled value can pass the last class:
        // with 5 classes a score of 2.5 gives 3.1 / 2.9 * 5 = 5.3, hence class 6, which the next
        // line brings back to 5.
        int c = 1 + static_cast<int>((score + 0.6) / 2.9 * nClass);
        p.label[n] = c < 1 ? 1 : (c > nClass ? nClass : c);
    }
    return p;
}

// FNV-1a over the bytes of an array.
template <typename T>
void digestInto(std::uint64_t &h, const std::vector<T> &v) {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(v.data());
    for (size_t i = 0; i < v.size() * sizeof(T); ++i) h = (h ^ bytes[i]) * 1099511628211ULL;
}

// Trains one forest and returns the digest of its outputs. The caller must set the seed first,
// since nothing here does.
std::uint64_t runForest(const Problem &p, bool importance) {
    // The call gets copies, so p stays as it was for the next run.
    std::vector<double> x = p.x;
    std::vector<int> label = p.label, levelCount = p.levelCount;
    int dims[2] = {kVars, kCases};
    int nClass = p.nClass, maxLevels = p.maxLevels, ntree = kTrees, nVarTry = 4;
    int sampleSize = kCases, stratum = 1, useWeights = 0, minNodeSize = 1;
    // A tree over 10,000 cases has at most 10,000 non-empty leaves and so 19,999 nodes; 20,001
    // slots hold it. The node arrays below have room for one tree only, unlike those of
    // bench/cli_reference.cpp, which needs its whole forest for prediction.
    int maxNodes = 2 * kCases + 1;
    // The braces zero every entry, so only the options set below are on.
    std::array<int, 11> options{};
    options[1] = importance ? 1 : 0;
    options[7] = 1;  // replace
    std::vector<double> classWeight(nClass, 1.0), cutoff(nClass, 1.0 / nClass);
    std::vector<int> oobClass(kCases), oobVotes(static_cast<size_t>(nClass) * kCases), nodeCount(ntree);
    std::vector<int> nodeState(maxNodes), splitVar(maxNodes), childPair(2 * maxNodes), nodeClass(maxNodes);
    std::vector<double> splitPoint(maxNodes), splitGain(maxNodes);
    // Sized for the run with importance and used for both: with 5 classes, 7 columns of 20 here
    // and 6 in impSD.
    std::vector<double> imp(static_cast<size_t>(kVars) * (nClass + 2)),
        impSD(static_cast<size_t>(kVars) * (nClass + 1));
    std::vector<double> oobErr(static_cast<size_t>(nClass + 1) * ntree);
    // Single values give the arguments of unused features a valid address. Turning on proximity,
    // local importance or a test set would need arrays of full size in their place.
    double proximity = 0, localImp = 0, xTest = 0, testVotes = 0, proxTest = 0, testErr = 0, lastX = 0;
    int hasTest = 0, testLabel = 1, nTest = 0, testClass = 0, testLabelled = 0, keptInBag = 0;
    int condMaxSplits = 0, lastGroup = 0, condMask = 0;
    hostBeginCall();
    classRF(x.data(), dims, label.data(), &nClass, levelCount.data(), &maxLevels, &sampleSize, &stratum,
            options.data(), &ntree, &nVarTry, &useWeights, classWeight.data(), cutoff.data(), &minNodeSize,
            oobClass.data(), oobVotes.data(), &proximity, imp.data(), impSD.data(), &localImp, &maxNodes,
            nodeCount.data(), nodeState.data(), splitVar.data(), childPair.data(), nodeClass.data(),
            splitPoint.data(), oobErr.data(), &hasTest, &xTest, &testLabel, &nTest, &testVotes, &testClass,
            &testLabelled, &proxTest, &testErr, &keptInBag, splitGain.data(), &condMaxSplits, &lastGroup,
            &lastX, &condMask);
    hostEndCall();
    benchmark::DoNotOptimize(oobErr.data());
    std::uint64_t h = 1469598103934665603ULL;
    // The order of these calls is part of the digest: moving, adding or dropping one changes every
    // printed checksum, and digests from before and after can no longer be compared.
    digestInto(h, oobClass);
    digestInto(h, oobVotes);
    digestInto(h, nodeCount);
    digestInto(h, nodeState);
    digestInto(h, splitVar);
    digestInto(h, childPair);
    digestInto(h, nodeClass);
    digestInto(h, splitPoint);
    digestInto(h, splitGain);
    digestInto(h, imp);
    digestInto(h, impSD);
    digestInto(h, oobErr);
    // The training data goes in as well, so a run that leaves x altered shows in the digest.
    digestInto(h, x);
    return h;
}

// Arguments: classes, categorical (0/1), importance (0/1).
void BM_ClassRF(benchmark::State &state) {
    const Problem p = makeProblem(static_cast<int>(state.range(0)), state.range(1) != 0);
    // Seeded outside the timed loop. With the single iteration set below, each benchmark trains
    // the same forest that --digest hashes for that configuration.
    hostSetSeed(1);
    for (auto _ : state) runForest(p, state.range(2) != 0);
}

// The product of the three lists gives 8 configurations, each trained once.
BENCHMARK(BM_ClassRF)
    ->ArgNames({"classes", "categorical", "importance"})
    ->ArgsProduct({{2, 5}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

int writeData(const char *path, int nClass, bool categorical) {
    const Problem p = makeProblem(nClass, categorical);
    std::FILE *out = std::fopen(path, "w");
    if (out == nullptr) return 1;
    for (int v = 0; v < kVars; ++v) std::fprintf(out, "x%d,", v + 1);
    std::fprintf(out, "y\n");
    for (int n = 0; n < kCases; ++n) {
        const double *row = p.x.data() + static_cast<size_t>(n) * kVars;
        for (int v = 0; v < kVars; ++v) {
            // Levels are written as text such as L3, so that a reader takes the column for
            // categorical; 17 significant digits let a numeric value read back as the identical
            // double.
            if (p.levelCount[v] > 1)
                std::fprintf(out, "L%d,", static_cast<int>(row[v]));
            else
                std::fprintf(out, "%.17g,", row[v]);
        }
        std::fprintf(out, "%d\n", p.label[n]);
    }
    // Buffered output may reach the disk only at closing, so a full disk can show up here first.
    // The result becomes the exit status.
    return std::fclose(out) == 0 ? 0 : 1;
}

}  // namespace

int digestAll() {
    for (int classes : {2, 5})
        for (int categorical : {0, 1})
            for (int importance : {0, 1}) {
                const Problem p = makeProblem(classes, categorical != 0);
                // Seeding again for each configuration makes every line independent of the ones
                // before it.
                hostSetSeed(1);
                std::printf("classes %d categorical %d importance %d digest %016llx\n", classes, categorical,
                            importance, static_cast<unsigned long long>(runForest(p, importance != 0)));
            }
    return 0;
}

int main(int argc, char **argv) {
    // The program's own modes are tested before the benchmark library parses the arguments. The
    // argument count must match exactly, otherwise the call falls through to the benchmarks.
    if (argc == 2 && std::strcmp(argv[1], "--digest") == 0) return digestAll();
    if (argc == 5 && std::strcmp(argv[1], "--write-data") == 0)
        return writeData(argv[2], std::atoi(argv[3]), std::atoi(argv[4]) != 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
