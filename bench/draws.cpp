// Cost of one uniform draw: the host's unif_rand called directly, the same
// through the core's context wrapper on the host's thread, and the wrapper
// on a block's thread (the block's own L'Ecuyer-CMRG stream). And one
// tree's sample of n cases from n: unweighted, and through the weighted
// draws' sum tree (filled once per sample), with and without replacement.
#include <benchmark/benchmark.h>

#include <vector>

#include "context/context.h"
#include "forest/weighted_draw.h"
#include "thornbeck_host.h"
#include "util/array_view.h"

namespace {

using thornbeck::context::Installed;
using thornbeck::context::ThreadContext;
using thornbeck::context::unifRand;

void BM_HostUniformDirect(benchmark::State &state) {
    hostSetSeed(1);
    double sum = 0.0;
    for (auto _ : state) sum += unif_rand();
    benchmark::DoNotOptimize(sum);
}

void BM_WrapperOnHostThread(benchmark::State &state) {
    hostSetSeed(1);
    double sum = 0.0;
    for (auto _ : state) sum += unifRand();
    benchmark::DoNotOptimize(sum);
}

void BM_WrapperOnBlockThread(benchmark::State &state) {
    ThreadContext ctx;
    ctx.stream = thornbeck::rcompat::lecuyerSeeded(1);
    const Installed installed(&ctx);
    double sum = 0.0;
    for (auto _ : state) sum += unifRand();
    benchmark::DoNotOptimize(sum);
}

void BM_SampleUnweighted(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    hostSetSeed(1);
    std::vector<int> inBag(n);
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) inBag[thornbeck::indexFromUniform(unif_rand(), n)] = 1;
        benchmark::DoNotOptimize(inBag.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_SampleWeighted(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const bool replace = state.range(1) != 0;
    hostSetSeed(1);
    std::vector<double> weight(n), sum(2 * static_cast<size_t>(thornbeck::forest::poolWidth(n)));
    for (int i = 0; i < n; ++i) weight[i] = 1.0 + i % 7;
    std::vector<int> inBag(n);
    thornbeck::forest::WeightedPool pool;
    for (auto _ : state) {
        thornbeck::forest::fillPool(pool, sum.data(), weight.data(), nullptr, n);
        for (int i = 0; i < n; ++i) {
            const int k = thornbeck::forest::drawLeaf(pool, unif_rand());
            if (!replace) thornbeck::forest::removeLeaf(pool, k);
            inBag[k] = 1;
        }
        benchmark::DoNotOptimize(inBag.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_SampleUnweighted)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleWeighted)->Args({10000, 1})->Args({10000, 0})->Args({1000000, 1})->Args({1000000, 0})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HostUniformDirect);
BENCHMARK(BM_WrapperOnHostThread);
BENCHMARK(BM_WrapperOnBlockThread);

}  // namespace

BENCHMARK_MAIN();
