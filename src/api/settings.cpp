// extern "C" adapters of the settings a host leaves to the library: the
// defaults of a forest (thornbeck_settings), the synthetic cases of an
// unsupervised forest and the calling thread's tree threads. Each names its
// positional arguments and calls the internal function that decides.
#include "settings/settings.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "regression/worker_team.h"
#include "settings/layouts.h"
#include "thornbeck.h"

using namespace thornbeck::settings;

// Values travel in and out through the same arrays. The request is read from fixed positions of
// vector and memoryVector, decide works on that copy, and its decision is written back over some
// of those positions and into others that are not read here. sampleSize differs: decide receives
// it as a writable span over the caller's own array. The two entries below pass their arguments
// straight on, and thornbeck_setThreads overwrites the requested count with the returned one.
extern "C" void thornbeck_settings(int *vector, int *sampleSize, int *strataSize, double *classWeight,
                                   int *classCount, double *memoryVector) {
    Request r;
    r.kind = static_cast<Kind>(vector[setting::KIND]);
    r.nVar = vector[setting::N_VAR];
    r.nRealCase = vector[setting::N_REAL_CASE];
    r.ntree = vector[setting::NTREE];
    r.replace = vector[setting::REPLACE] != 0;
    r.proximity = vector[setting::PROXIMITY] != 0;
    r.oobProx = vector[setting::OOB_PROX] != 0;
    r.singleStream = vector[setting::SINGLE_STREAM] != 0;
    r.nTest = vector[setting::N_TEST];
    r.nTry = vector[setting::N_TRY];
    r.minNodeSize = vector[setting::MIN_NODE_SIZE];
    r.maxNodes = vector[setting::MAX_NODES];
    r.blockTrees = vector[setting::BLOCK_TREES];
    r.threads = vector[setting::THREADS];
    // A negative count becomes 0 before the cast, since -1 as std::size_t would be an enormous
    // span length.
    const std::size_t nStrata = static_cast<std::size_t>(std::max(vector[setting::N_STRATA], 0));
    // Without strata one sample size is still passed, hence the minimum length: N_STRATA 0 gives a
    // span of 1, N_STRATA 3 a span of 3.
    r.sampleSize = std::span<std::int32_t>(sampleSize, std::max<std::size_t>(nStrata, 1));
    if (nStrata > 0) r.strataSize = std::span<const std::int32_t>(strataSize, nStrata);
    const std::size_t nClass = static_cast<std::size_t>(std::max(vector[setting::N_CLASS], 0));
    if (nClass > 0) {
        r.classWeight = std::span<const double>(classWeight, nClass);
        r.classCount = std::span<const std::int32_t>(classCount, nClass);
    }
    r.availableMemory = memoryVector[memory::AVAILABLE];

    const Decision d = decide(r);
    // These first five positions held the request, so a caller that needs its original values must
    // copy them beforehand.
    vector[setting::N_TRY] = d.nTry;
    vector[setting::MIN_NODE_SIZE] = d.minNodeSize;
    vector[setting::MAX_NODES] = d.maxNodes;
    vector[setting::BLOCK_TREES] = d.blockTrees;
    vector[setting::THREADS] = d.threads;
    vector[setting::CASES_PER_TREE] = d.casesPerTree;
    vector[setting::CASES_DRAWN] = d.casesDrawn;
    vector[setting::BLOCKS] = d.blocks;
    vector[setting::PROXIMITY_FITS] = d.proximityFits ? 1 : 0;
    vector[setting::LIGHT_CLASS] = d.lightClass;
    memoryVector[memory::PROXIMITY_NEED] = d.proximityNeed;
    memoryVector[memory::MIN_CASE_WEIGHT] = kMinCaseWeight;
}

extern "C" void thornbeck_syntheticCases(double *x, int *nVar, int *nRealCase, int *levelCount) {
    startSyntheticCases(x, *nVar, *nRealCase, levelCount);
}

extern "C" void thornbeck_setThreads(int *n) { *n = thornbeck::regression::setRegressionThreads(*n); }
