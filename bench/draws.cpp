// Cost of one uniform draw: the host's unif_rand called directly, the same
// through the core's context wrapper on the host's thread, and the wrapper
// on a block's thread (the block's own L'Ecuyer-CMRG stream).
#include <benchmark/benchmark.h>

#include "context/context.h"
#include "thornbeck_host.h"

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

BENCHMARK(BM_HostUniformDirect);
BENCHMARK(BM_WrapperOnHostThread);
BENCHMARK(BM_WrapperOnBlockThread);

}  // namespace

BENCHMARK_MAIN();
