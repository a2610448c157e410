// The settings the hosts leave to the library (settings.h): the decision of
// every default and the start of the synthetic cases.
#include "settings/settings.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace thornbeck::settings {

namespace {

constexpr std::int64_t kIntMax = std::numeric_limits<std::int32_t>::max();

std::int32_t narrowed(std::int64_t v) { return static_cast<std::int32_t>(std::min(v, kIntMax)); }

std::int64_t defaultSampleSize(std::int64_t pool, bool replace) {
    return replace ? pool : static_cast<std::int64_t>(std::ceil(kDrawFraction * static_cast<double>(pool)));
}

// At most 64 blocks of at most 10 trees: a function of the forest's size
// alone, never of the machine, so that a seed gives the same forest
// everywhere. Proximities change nothing: the blocks add their counts into
// the forest's one matrix.
std::int32_t defaultBlockTrees(std::int32_t ntree) {
    const std::int32_t perBlock = ntree / 64 + (ntree % 64 != 0 ? 1 : 0);
    return std::clamp(perBlock, 1, 10);
}

// The first class whose cases would weigh less than kMinCaseWeight of an
// average case, as the trainer normalises the weights (each over their sum,
// summed in class order, times the cases, over the class's cases); -1 when
// the sum overflows, 0 when every class is heavy enough.
std::int32_t lightClass(std::span<const double> weight, std::span<const std::int32_t> count,
                        std::int64_t nCase) {
    double sum = 0.0;
    for (double w : weight) sum += w;
    if (!std::isfinite(sum)) return -1;
    for (std::size_t c = 0; c < weight.size(); ++c) {
        const double normalised =
            (static_cast<double>(nCase) * (weight[c] / sum)) / static_cast<double>(count[c]);
        if (!(normalised >= kMinCaseWeight)) return static_cast<std::int32_t>(c) + 1;
    }
    return 0;
}

}  // namespace

double proximityBytes(std::int64_t nRealCase, std::int64_t nTest, bool oobProx) {
    const double nReal = static_cast<double>(nRealCase), test = static_cast<double>(nTest);
    return nReal * nReal * (8.0 + (oobProx ? 4.0 : 0.0)) + test * (test + nReal) * 8.0;
}

Decision decide(Request &r) {
    Decision d;
    const bool classes = r.kind != Kind::regression;
    const std::int64_t nCase =
        r.kind == Kind::unsupervised ? 2 * static_cast<std::int64_t>(r.nRealCase) : r.nRealCase;

    d.nTry = r.nTry != kChoose ? r.nTry
             : classes
                 ? std::max(1, static_cast<std::int32_t>(std::floor(std::sqrt(static_cast<double>(r.nVar)))))
                 : std::max(1, r.nVar / 3);
    d.minNodeSize = r.minNodeSize != kChoose ? r.minNodeSize : classes ? 1 : 5;

    // Cases a tree can draw from: every case, or those of the strata that
    // are drawn from at all.
    std::int64_t drawn = 0, drawable = 0;
    if (r.strataSize.empty()) {
        if (r.sampleSize[0] == kChoose) r.sampleSize[0] = narrowed(defaultSampleSize(nCase, r.replace));
        drawn = r.sampleSize[0];
        drawable = nCase;
    } else {
        for (std::size_t g = 0; g < r.strataSize.size(); ++g) {
            if (r.sampleSize[g] == kChoose)
                r.sampleSize[g] = narrowed(defaultSampleSize(r.strataSize[g], r.replace));
            drawn += r.sampleSize[g];
            if (r.sampleSize[g] > 0) drawable += r.strataSize[g];
        }
    }
    d.casesDrawn = narrowed(drawn);
    d.casesPerTree = narrowed(std::min(drawn, drawable));
    // A tree on m distinct cases has at most 2m - 1 nodes; with two slots to
    // spare the growers examine every node they create, so this capacity
    // never cuts a tree short, whatever the node size.
    d.maxNodes = r.maxNodes != kChoose
                     ? r.maxNodes
                     : narrowed(std::max<std::int64_t>(2 * std::int64_t{d.casesPerTree} + 1, 3));

    if (r.singleStream) {
        d.blockTrees = r.blockTrees != kChoose ? r.blockTrees : std::max(r.ntree, 1);
        d.blocks = 1;
        // The single-stream classification trainer runs on the calling
        // thread; the regression trainer shares each tree among threads.
        d.threads = classes ? 1 : std::max(r.threads, 1);
    } else {
        d.blockTrees = r.blockTrees != kChoose ? r.blockTrees : defaultBlockTrees(r.ntree);
        d.blocks = r.ntree / d.blockTrees + (r.ntree % d.blockTrees != 0 ? 1 : 0);
        d.threads = std::max(r.threads, 1);
    }

    if (r.proximity) {
        d.proximityNeed = proximityBytes(r.nRealCase, r.nTest, r.oobProx);
        d.proximityFits = !(r.availableMemory > 0 && d.proximityNeed > r.availableMemory);
    }
    if (!r.classWeight.empty()) d.lightClass = lightClass(r.classWeight, r.classCount, nCase);
    return d;
}

void startSyntheticCases(double *x, std::int64_t nVar, std::int64_t nRealCase,
                         const std::int32_t *levelCount) {
    const double ulp = std::ldexp(1.0, -52), tiniest = std::ldexp(1.0, -1074);
    for (std::int64_t n = 0; n < nRealCase; ++n) {
        const double *real = x + n * nVar;
        double *twin = x + (n + nRealCase) * nVar;
        for (std::int64_t m = 0; m < nVar; ++m) {
            const double v = real[m];
            twin[m] = levelCount[m] == 1 ? (v + std::fabs(v) * ulp) + tiniest : v;
        }
    }
}

}  // namespace thornbeck::settings
