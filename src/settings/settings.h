// The settings of a forest that the hosts leave to the library: the
// defaults of n_try, node size, sample size, node capacity and block size,
// the threads a run can use, the memory the forest's proximities need, the
// bound on class weights, and the start of the synthetic cases of an
// unsupervised forest. Both hosts (the command line and the R package) ask
// here, through thornbeck_settings, so that they cannot decide differently.
#ifndef THORNBECK_SETTINGS_SETTINGS_H
#define THORNBECK_SETTINGS_SETTINGS_H

#include <cstdint>
#include <span>

#include "settings/layouts.h"

namespace thornbeck::settings {

enum class Kind : int {
    regression = forestKind::REGRESSION,
    classification = forestKind::CLASSIFICATION,
    unsupervised = forestKind::UNSUPERVISED
};

// The smallest weight a case may carry once the class weights are
// normalised (the average case weighing 1): the classification split search
// refuses a side lighter than 1e-5, so a lighter class could leave a sample
// that cannot be split, which the trainer would redraw without end.
inline constexpr double kMinCaseWeight = 1e-5;

// Draws per tree by default, without replacement, as a fraction of the pool.
inline constexpr double kDrawFraction = 0.632;

struct Request {
    Kind kind = Kind::regression;
    std::int32_t nVar = 0, nRealCase = 0, ntree = 0, nTest = 0;
    bool replace = true, proximity = false, oobProx = false, singleStream = false;
    // kChoose where the library is to decide.
    std::int32_t nTry = kChoose, minNodeSize = kChoose, maxNodes = kChoose, blockTrees = kChoose;
    std::int32_t threads = 1;
    // One entry, or one per stratum (strataSize then holds each stratum's
    // cases); an entry of kChoose is decided.
    std::span<std::int32_t> sampleSize;
    std::span<const std::int32_t> strataSize;
    // Class weights to check against their bound (empty: none).
    std::span<const double> classWeight;
    std::span<const std::int32_t> classCount;
    double availableMemory = 0;  // bytes; 0 unknown
};

struct Decision {
    std::int32_t nTry = 0, minNodeSize = 0, maxNodes = 0, blockTrees = 0, threads = 1;
    std::int32_t casesPerTree = 0, casesDrawn = 0, blocks = 1;
    bool proximityFits = true;
    double proximityNeed = 0;
    std::int32_t lightClass = 0;  // 1-based; -1 when the weights' sum overflows
};

// Decides every setting the request leaves open (writing the sample sizes
// it decides back into request.sampleSize).
Decision decide(Request &request);

// Bytes of a forest's proximities: the one case x case matrix (and its
// out-of-bag pair counts) and the test proximities, however many blocks
// the forest is grown in.
double proximityBytes(std::int64_t nRealCase, std::int64_t nTest, bool oobProx);

// The synthetic cases as they are passed to the trainer: columns nRealCase
// and on of x (nVar x 2 nRealCase) start as copies of the real cases with
// every numeric value moved up by about one unit in the last place, so that
// each synthetic case sorts right after its real twin and the presort has
// one answer whichever host sorts. (The trainer rewrites them before every
// tree.)
void startSyntheticCases(double *x, std::int64_t nVar, std::int64_t nRealCase,
                         const std::int32_t *levelCount);

}  // namespace thornbeck::settings

#endif
