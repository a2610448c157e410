// The standalone host's services on the library's hot paths: the index sort
// (R_qsort_I) on node-sized ranges, with and without ties, and the uniform
// stream (unif_rand) under each generator kind.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "thornbeck_host.h"

namespace {

// Keys with `distinct` different values (0: all distinct), as a node of a
// split search sees them.
std::vector<double> sortKeys(int n, int distinct, std::uint64_t seed) {
    std::vector<double> keys(n);
    for (int i = 0; i < n; ++i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        const std::uint64_t r = seed >> 11;
        keys[i] = distinct > 0 ? static_cast<double>(r % static_cast<std::uint64_t>(distinct))
                               : static_cast<double>(r) * 0x1p-53;
    }
    return keys;
}

void BM_IndexSort(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const int distinct = static_cast<int>(state.range(1));
    // Enough different arrays (a million keys in all) that the branch
    // predictor cannot learn the comparisons of a few small ones by heart.
    const int kArrays = std::max(16, (1 << 20) / n);
    std::vector<std::vector<double>> inputs;
    for (int a = 0; a < kArrays; ++a) inputs.push_back(sortKeys(n, distinct, 1234 + a));
    std::vector<double> v(n);
    std::vector<int> idx(n);
    int a = 0;
    // The copy of the input is timed too; it is small next to the sort.
    for (auto _ : state) {
        v = inputs[a];
        for (int i = 0; i < n; ++i) idx[i] = i + 1;
        a = (a + 1) % kArrays;
        R_qsort_I(v.data(), idx.data(), 1, n);
        benchmark::DoNotOptimize(v.data());
        benchmark::DoNotOptimize(idx.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_IndexSort)
    ->ArgNames({"n", "distinct"})
    ->ArgsProduct({{16, 200, 2000, 10000}, {0, 10, 3}})
    ->Args({10000, 100});

void BM_UniformStream(benchmark::State &state, bool lecuyer) {
    if (lecuyer) hostSetSeedLecuyer(42);
    else hostSetSeed(42);
    // Into an array, so that the loop carries no dependency of its own.
    double drawn[1024];
    for (auto _ : state) {
        for (double &u : drawn) u = unif_rand();
        benchmark::DoNotOptimize(drawn);
    }
    state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK_CAPTURE(BM_UniformStream, mersenne_twister, false);
BENCHMARK_CAPTURE(BM_UniformStream, lecuyer_cmrg, true);

}  // namespace

BENCHMARK_MAIN();
