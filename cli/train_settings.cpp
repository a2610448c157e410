// The settings of `thornbeck train`: every option is checked here, those
// that need no data before any file is read, the others against the data.
#include <algorithm>
#include <string>
#include <limits>
#include <fstream>
#include <cstdio>
#include <cmath>
#include <functional>
#include <random>
#include <thread>

#include "csv_reader.h"
#include "errors.h"
#include "train_parts.h"

namespace thornbeck::cli {

void requireRange(std::int64_t value, std::int64_t low, std::int64_t high, const std::string &option) {
    if (value < low || value > high)
        throw InputError(option + " must be between " + std::to_string(low) + " and " + std::to_string(high) +
                         " (got " + std::to_string(value) + ")");
}

std::int32_t checkedSize(std::int64_t count, const std::string &what) {
    if (count > kIntLimit) throw InputError(what + " is too large (" + std::to_string(count) + " entries)");
    return static_cast<std::int32_t>(count);
}

std::size_t entries(std::int64_t a, std::int64_t b, const std::string &what) {
    if (a > 0 && b > kIntLimit / a) throw InputError(what + " is too large");
    return static_cast<std::size_t>(std::max<std::int64_t>(a * b, 1));
}

namespace {

// Per-class values: "v1,v2,..." in class order, or "label=v,label=v,...".
RealVec perClassValues(const std::string &text, const std::vector<std::string> &labels,
                       const std::string &option) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    RealVec values(labels.size(), std::nan(""));
    const bool named = text.find('=') != std::string::npos;
    if (!named && items.size() != labels.size())
        throw InputError(option + " needs " + std::to_string(labels.size()) + " values, one per class (got " +
                         std::to_string(items.size()) + ")");
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::string number = items[i];
        std::size_t index = i;
        if (named) {
            const std::size_t eq = items[i].rfind('=');
            if (eq == std::string::npos) throw InputError(option + ": " + quoted(items[i]) + " is not label=value");
            const std::string label = items[i].substr(0, eq);
            auto found = std::find(labels.begin(), labels.end(), label);
            if (found == labels.end()) throw InputError(option + ": " + quoted(label) + " is not a class");
            index = static_cast<std::size_t>(found - labels.begin());
            number = items[i].substr(eq + 1);
        }
        double v = 0.0;
        if (!parseNumber(number, v) || !(v > 0.0))
            throw InputError(option + ": " + quoted(number) + " is not a positive number");
        values[index] = v;
    }
    for (std::size_t c = 0; c < labels.size(); ++c)
        if (std::isnan(values[c])) throw InputError(option + ": no value for class " + quoted(labels[c]));
    return values;
}

// The trainer divides every weight by their sum and then by its class's
// share of the cases. A sum that overflows turns every weight into 0, and a
// weight too small leaves nodes without a class; both are refused, the
// second at the same bound as the R package.
void checkClassWeights(const RealVec &weights, const Prepared &p) {
    constexpr double kMinCaseWeight = 1e-5;
    double sum = 0.0;
    for (double w : weights) sum += w;
    if (!std::isfinite(sum))
        throw InputError("--class-weights: the weights are too large (their sum overflows); scale them down");
    std::vector<std::int64_t> count(weights.size(), 0);
    for (std::int32_t c : p.classCode) ++count[c - 1];
    const double nCase = static_cast<double>(p.nRealCase);
    for (std::size_t c = 0; c < weights.size(); ++c) {
        const double normalised = (nCase * (weights[c] / sum)) / static_cast<double>(count[c]);
        if (!(normalised >= kMinCaseWeight))
            throw InputError("--class-weights are too uneven: a case of class " + quoted(p.classLabels[c]) +
                             " would weigh less than 1e-05 of an average case");
    }
}

}  // namespace

void checkOptionValues(const TrainOptions &o) {
    requireRange(o.trees, 1, kIntLimit, "--trees");
    if (o.mtry) requireRange(*o.mtry, 1, kIntLimit, "--mtry");
    if (o.minNodeSize) requireRange(*o.minNodeSize, 1, kIntLimit, "--min-node-size");
    if (o.nodeCapacity) requireRange(*o.nodeCapacity, 1, kIntLimit, "--node-capacity");
    if (o.traceEvery) requireRange(*o.traceEvery, 1, kIntLimit, "--trace");
    requireRange(o.permRepeats, 1, 1000000, "--perm-repeats");
    requireRange(o.condMaxSplits, 1, 30, "--cond-max-splits");
    if (o.threads) requireRange(*o.threads, 1, kMaxThreads, "--threads");
    if (o.blockTrees) requireRange(*o.blockTrees, 1, 1000000, "--block-trees");
    if (o.singleStream && o.blockTrees) throw InputError("--block-trees does not apply with --single-stream");
    if (o.singleStream && o.threads) throw InputError("--threads does not apply with --single-stream (one thread)");
    if (o.type != "auto" && o.type != "classification" && o.type != "regression" && o.type != "unsupervised")
        throw InputError("--type must be classification, regression or unsupervised (got " + quoted(o.type) + ")");
    for (int v : o.sampleSize)
        if (v < 0) throw InputError("--sample-size must not be negative (got " + std::to_string(v) + ")");
}

int defaultBlockTrees(int ntree, bool proximity) {
    if (proximity) return ntree;
    const int perBlock = ntree / 64 + (ntree % 64 != 0 ? 1 : 0);
    return std::clamp(perBlock, 1, 10);
}

namespace {

// Memory the system can still give, in bytes; 0 where it cannot be read.
double availableMemory() {
    std::ifstream info("/proc/meminfo");
    std::string key;
    double kib = 0;
    while (info >> key >> kib) {
        if (key == "MemAvailable:") return kib * 1024.0;
        info.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

// Every block holds proximity matrices of its own until the blocks are
// combined; settings whose matrices could not fit would end the program at
// an allocation instead of with a message.
void checkBlockMemory(const Settings &s, const Prepared &p) {
    if (!s.proximity || s.singleStream) return;
    const int blocks = (s.ntree - 1) / s.blockTrees + 1;
    if (blocks <= 1) return;
    const double nReal = static_cast<double>(p.nRealCase), nTest = static_cast<double>(p.nTest);
    const double perBlock = nReal * nReal * (8.0 + (s.oobProx ? 4.0 : 0.0)) + nTest * (nTest + nReal) * 8.0;
    const double need = blocks * perBlock, free = availableMemory();
    if (free > 0 && need > free) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "the proximities of %d blocks would need about %.3g GB until they are combined, more than the "
                      "%.3g GB available: use fewer blocks (--block-trees) or --single-stream",
                      blocks, need / 1073741824.0, free / 1073741824.0);
        throw InputError(text);
    }
}

}  // namespace

int defaultThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(std::min<unsigned>(cores, kMaxThreads));
}

Settings decideSettings(const TrainOptions &o, const Prepared &p) {
    Settings s;
    const bool classes = isClassForest(p.kind);
    const int nVar = static_cast<int>(p.schema.size());
    const std::int64_t nCase = p.kind == ForestKind::Unsupervised ? 2 * p.nRealCase : p.nRealCase;
    checkedSize(nCase, "the data");
    s.ntree = o.trees;
    s.replace = !o.withoutReplacement;
    if (o.mtry) requireRange(*o.mtry, 1, nVar, "--mtry");
    s.nVarTry = o.mtry ? *o.mtry
                : classes ? std::max(1, static_cast<int>(std::floor(std::sqrt(static_cast<double>(nVar)))))
                          : std::max(1, nVar / 3);
    s.minNodeSize = o.minNodeSize ? *o.minNodeSize : classes ? 1 : 5;

    s.stratify = !o.strata.empty();
    if (s.stratify) {
        if (!classes) throw InputError("--strata applies to classification only");
        if (p.kind == ForestKind::Unsupervised)
            throw InputError("--strata cannot be used with unsupervised training (the synthetic class would never be sampled)");
        const std::size_t nStrata = p.strataLabels.size();
        std::vector<std::int64_t> sizes(nStrata, 0);
        for (std::int32_t g : p.stratum) ++sizes[g - 1];
        if (!o.sampleSize.empty() && o.sampleSize.size() != 1 && o.sampleSize.size() != nStrata)
            throw InputError("--sample-size needs one value, or one per stratum (" + std::to_string(nStrata) +
                             ": " + p.strataLabels.front() + " ... " + p.strataLabels.back() + ")");
        for (std::size_t g = 0; g < nStrata; ++g) {
            const std::int64_t size = sizes[g];
            const std::int64_t want =
                o.sampleSize.empty() ? (s.replace ? size : static_cast<std::int64_t>(std::ceil(0.632 * size)))
                                     : o.sampleSize[o.sampleSize.size() == 1 ? 0 : g];
            const std::string option = "--sample-size for stratum " + quoted(p.strataLabels[g]);
            // With replacement a small stratum may be drawn more often than
            // it has cases, but never more often than there are cases at all.
            requireRange(want, 0, s.replace ? nCase : size, option);
            s.sampleSize.push_back(static_cast<std::int32_t>(want));
        }
        std::int64_t total = 0;
        for (std::int32_t v : s.sampleSize) total += v;
        if (total == 0) throw InputError("--sample-size: every stratum has a sample size of 0");
        if (total > kIntLimit)
            throw InputError("--sample-size: the strata's sample sizes add up to " + std::to_string(total) +
                             ", more than " + std::to_string(kIntLimit));
    } else {
        if (o.sampleSize.size() > 1) throw InputError("--sample-size takes one value without --strata");
        const std::int64_t want = o.sampleSize.empty()
                                      ? (s.replace ? nCase : static_cast<std::int64_t>(std::ceil(0.632 * nCase)))
                                      : o.sampleSize[0];
        // Drawing more cases than the data holds only weighs them more and
        // takes its time: with replacement too, at most one draw a case.
        requireRange(want, 1, nCase, "--sample-size");
        s.sampleSize.push_back(static_cast<std::int32_t>(want));
    }
    std::int64_t drawn = 0;
    for (std::int32_t v : s.sampleSize) drawn += v;

    // A tree on d distinct cases has at most 2d - 1 nodes, and with two
    // slots to spare the growers examine every node they create; a larger
    // capacity would change nothing but the memory taken, so it is lowered.
    const std::int64_t distinct = std::min<std::int64_t>(drawn, nCase);
    const std::int64_t enough = 2 * distinct + 1;
    if (o.nodeCapacity) {
        if (classes && (*o.nodeCapacity < 3 || *o.nodeCapacity % 2 == 0))
            throw InputError("--node-capacity must be odd and at least 3 for a classification forest (got " +
                             std::to_string(*o.nodeCapacity) + ")");
        s.maxNodes = static_cast<int>(std::min<std::int64_t>(*o.nodeCapacity, std::max<std::int64_t>(enough, 3)));
    } else {
        // Enough slots for a tree whose every terminal node holds a few cases.
        const std::int64_t capacity = 2 * (drawn / std::max(1, s.minNodeSize - 4)) + 1;
        s.maxNodes = checkedSize(std::max<std::int64_t>(std::min(capacity, enough), 3), "the node capacity");
    }
    if (static_cast<std::int64_t>(s.maxNodes) * s.ntree * (classes ? 2 : 1) > kIntLimit)
        throw InputError("the forest is too large (node capacity " + std::to_string(s.maxNodes) + " x " +
                         std::to_string(s.ntree) + " trees); lower --trees or --node-capacity");

    if (!o.classWeights.empty()) {
        if (p.kind != ForestKind::Classification) throw InputError("--class-weights applies to classification only");
        s.classWeight = perClassValues(o.classWeights, p.classLabels, "--class-weights");
        checkClassWeights(s.classWeight, p);
    }
    if (!o.cutoffs.empty()) {
        if (!classes) throw InputError("--cutoff applies to classification only");
        s.cutoff = perClassValues(o.cutoffs, p.classLabels, "--cutoff");
    } else if (classes) {
        s.cutoff.assign(p.classLabels.size(), 1.0 / static_cast<double>(p.classLabels.size()));
    }

    s.localImportance = !o.localImportanceFile.empty();
    s.importance = o.importance || s.localImportance || !o.conditional.empty() || !o.lastPermutationFile.empty();
    if (o.permRepeats != 1 && classes) throw InputError("--perm-repeats applies to regression only");
    s.permRepeats = o.permRepeats;
    if (o.condMaxSplitsGiven && o.conditional.empty()) throw InputError("--cond-max-splits needs --conditional");
    if (!o.conditional.empty()) {
        s.condMaxSplits = o.condMaxSplits;
        s.condVarMask.assign(entries(nVar, nVar, "the conditioning mask"), 0);
        for (const std::string &name : o.conditional) {
            auto found = std::find_if(p.schema.begin(), p.schema.end(),
                                      [&](const ColumnSchema &c) { return c.name == name; });
            if (found == p.schema.end()) throw InputError("--conditional: " + quoted(name) + " is not a predictor");
            const std::size_t m = static_cast<std::size_t>(found - p.schema.begin());
            // Splits on m condition the permutation of every variable.
            for (int v = 0; v < nVar; ++v) s.condVarMask[m + static_cast<std::size_t>(v) * nVar] = 1;
            s.conditioning.push_back(name);
        }
    }
    s.keepLastPermutation = !o.lastPermutationFile.empty();
    s.proximity = !o.proximityFile.empty() || !o.testProximityFile.empty();
    if (!o.testProximityFile.empty() && o.testFile.empty()) throw InputError("--test-proximity needs --test");
    if (!o.testPredictionsFile.empty() && o.testFile.empty()) throw InputError("--test-predictions needs --test");
    s.oobProx = o.oobProximity;
    if (s.oobProx && !s.proximity) throw InputError("--oob-proximity needs --proximity");
    if (o.biasCorrection && p.kind != ForestKind::Regression)
        throw InputError("--bias-correction applies to regression only");
    // The correction fits the target on the out-of-bag predictions; a target
    // of one value leaves that line undefined (0/0) rather than merely flat.
    if (o.biasCorrection &&
        std::adjacent_find(p.response.begin(), p.response.end(), std::not_equal_to<>()) == p.response.end())
        throw InputError("--bias-correction needs a target that varies: every training row has the same value");
    s.biasCorr = o.biasCorrection;
    s.keepInBag = o.keepInBag;
    if (s.keepInBag) entries(p.nRealCase, s.ntree, "the in-bag table (rows x trees)");
    if (s.proximity) entries(p.nRealCase, p.nRealCase, "the proximity matrix (rows squared)");

    if (o.seed) {
        s.seed = *o.seed;
    } else {
        std::random_device device;
        s.seed = static_cast<int>(device() % static_cast<unsigned>(kIntLimit)) + 1;
    }
    s.singleStream = o.singleStream;
    s.blockTrees = o.blockTrees ? *o.blockTrees : defaultBlockTrees(s.ntree, s.proximity);
    checkBlockMemory(s, p);
    s.threads = o.threads ? *o.threads : defaultThreads();
    if (o.quiet) s.traceEvery = 0;
    else if (o.traceEvery) s.traceEvery = *o.traceEvery;
    else s.traceEvery = std::max(1, (s.ntree + 9) / 10);
    return s;
}

}  // namespace thornbeck::cli
