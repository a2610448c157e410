// The settings of `thornbeck train`: every option is checked here, those
// that need no data before any file is read, the others against the data.
#include <algorithm>
#include <string>
#include <limits>
#include <fstream>
#include <cstdio>
#include <cctype>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "csv_reader.h"
#include "errors.h"
#include "thornbeck.h"
#include "train_parts.h"

namespace thornbeck::cli {

// Turns the options of a training run, with the prepared data, into one Settings value, and throws
// InputError at the first option that cannot be honoured. checkOptionValues looks at the options
// alone, while decideSettings adds the rules that depend on the rows, columns, classes and strata.
// decideSettings loads a CoreSettings with what was given, or THORNBECK_CHOOSE, has the library
// decide once, then reads the same object back and checks the decided values. Every input must
// therefore be in place before that one call, and sizes are tested in 64 bits before they are used
// as 32-bit counts.
void requireRange(std::int64_t value, std::int64_t low, std::int64_t high, const std::string &option) {
    if (value < low || value > high)
        throw InputError(option + " must be between " + std::to_string(low) + " and " + std::to_string(high) +
                         " (got " + std::to_string(value) + ")");
}

// Only the upper end is tested, so the cast keeps the value of a count that is zero or more; a
// negative count is not caught here.
std::int32_t checkedSize(std::int64_t count, const std::string &what) {
    if (count > kIntLimit) throw InputError(what + " is too large (" + std::to_string(count) + " entries)");
    return static_cast<std::int32_t>(count);
}

// The limit is divided by a rather than a multiplied by b, so the test itself cannot overflow:
// with a = 50000 the quotient is 42949, and b = 42950 is refused. The result is at least 1, which
// gives an array without entries one slot. Some callers want only the exception and drop the
// result.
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
    // The bound is inclusive so that an empty last item is kept: "1,2," gives three items and
    // fails the count for two classes, instead of passing as two.
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // NaN marks a class that has no value yet. It cannot be mistaken for a given value, because
    // the check on v below lets no NaN through.
    RealVec values(labels.size(), std::nan(""));
    // A single '=' anywhere makes the whole list a named one, and an item without '=' is then an
    // error. The count is compared only for the positional form; the named form is checked for
    // gaps at the end.
    const bool named = text.find('=') != std::string::npos;
    if (!named && items.size() != labels.size())
        throw InputError(option + " needs " + std::to_string(labels.size()) + " values, one per class (got " +
                         std::to_string(items.size()) + ")");
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::string number = items[i];
        std::size_t index = i;
        if (named) {
            // The last '=' separates label from value, so a label may contain one itself: "a=b=2"
            // gives class "a=b" the value 2.
            const std::size_t eq = items[i].rfind('=');
            if (eq == std::string::npos) throw InputError(option + ": " + quoted(items[i]) + " is not label=value");
            const std::string label = items[i].substr(0, eq);
            auto found = std::find(labels.begin(), labels.end(), label);
            if (found == labels.end()) throw InputError(option + ": " + quoted(label) + " is not a class");
            index = static_cast<std::size_t>(found - labels.begin());
            number = items[i].substr(eq + 1);
        }
        double v = 0.0;
        // Written as a negated comparison because NaN fails every comparison: v <= 0.0 would let
        // it pass.
        if (!parseNumber(number, v) || !(v > 0.0))
            throw InputError(option + ": " + quoted(number) + " is not a positive number");
        // Named items may come in any order, and a label given twice keeps its last value.
        values[index] = v;
    }
    // Only the named form can fail here, since the positional form has filled one value per class.
    for (std::size_t c = 0; c < labels.size(); ++c)
        if (std::isnan(values[c])) throw InputError(option + ": no value for class " + quoted(labels[c]));
    return values;
}

}  // namespace

// Needs nothing but the options, so a mistake shows up before any time goes into reading data.
// Some upper bounds are provisional: decideSettings tests --mtry again against the number of
// predictors and --proximity-top against the number of rows.
void checkOptionValues(const TrainOptions &o) {
    requireRange(o.trees, 1, kIntLimit, "--trees");
    if (o.mtry) requireRange(*o.mtry, 1, kIntLimit, "--mtry");
    if (o.minNodeSize) requireRange(*o.minNodeSize, 1, kIntLimit, "--min-node-size");
    if (o.nodeCapacity) requireRange(*o.nodeCapacity, 1, kIntLimit, "--node-capacity");
    if (o.traceEvery) requireRange(*o.traceEvery, 1, kIntLimit, "--trace");
    requireRange(o.permRepeats, 1, 1000000, "--perm-repeats");
    if (o.permutationTest) {
        requireRange(*o.permutationTest, 1, 100000, "--permutation-test");
        if (!o.importance) throw InputError("--permutation-test needs --importance");
        if (o.target.empty()) throw InputError("--permutation-test needs --target: it permutes the target");
    }
    requireRange(o.condMaxSplits, 1, 30, "--cond-max-splits");
    if (o.threads) requireRange(*o.threads, 1, kMaxThreads, "--threads");
    if (o.blockTrees) requireRange(*o.blockTrees, 1, 1000000, "--block-trees");
    if (o.proximityTop) {
        requireRange(*o.proximityTop, 1, kIntLimit, "--proximity-top");
        if (o.proximityFile.empty()) throw InputError("--proximity-top needs --proximity FILE, where they go");
        if (!o.testProximityFile.empty())
            throw InputError("--proximity-top gives the training rows' proximities only, not --test-proximity");
    }
    if (o.singleStream && o.blockTrees) throw InputError("--block-trees does not apply with --single-stream");
    if (o.type != "auto" && o.type != "classification" && o.type != "regression" && o.type != "unsupervised")
        throw InputError("--type must be classification, regression or unsupervised (got " + quoted(o.type) + ")");
    // Zero is let through because a stratum may be left out of the draws. Without strata
    // decideSettings asks for at least 1, and with them for a total above 0.
    for (int v : o.sampleSize)
        if (v < 0) throw InputError("--sample-size must not be negative (got " + std::to_string(v) + ")");
    // The results of these calls are dropped here. decideSettings converts the factor splits and
    // the memory limit again and keeps the values.
    factorSplitsFrom(o.factorSplits);
    unseenLevelsFrom(o.unseenLevels, "--unseen-levels");
    if (!o.memoryLimit.empty()) memorySizeFrom(o.memoryLimit, "--memory-limit");
}

// Splits the text into a number and a unit and multiplies them: "6G" gives 6 x 1024^3 = 6442450944
// bytes. Anything that is not wholly consumed as number and unit is refused.
double memorySizeFrom(const std::string &text, const std::string &option) {
    const auto bad = [&] {
        return InputError(option + " must be a size such as 6G, 500M or 2000000000 (got " + quoted(text) + ")");
    };
    // Only digits and dots count as the number, so signs, spaces and exponents are refused: "1e9"
    // stops after the 1 and leaves "E9", which is no unit.
    std::size_t end = 0;
    while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) != 0 || text[end] == '.')) ++end;
    double value = 0;
    if (end == 0 || !parseNumber(text.substr(0, end), value)) throw bad();
    std::string unit = text.substr(end);
    for (char &ch : unit) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // "IB" is tested before "B": the other way round "MIB" would shrink to "MI" and be refused. A
    // lone "B" is left as it is and means plain bytes further down.
    if (unit.size() > 1 && unit.compare(unit.size() - 2, 2, "IB") == 0) unit.resize(unit.size() - 2);
    else if (unit.size() > 1 && unit.back() == 'B') unit.pop_back();
    const std::string units = "KMGT";
    double scale = 1;
    // The position in the string gives the power: K is at 0 and scales by 1024, G is at 2 and
    // scales by 1024^3.
    if (unit.size() == 1 && units.find(unit[0]) != std::string::npos)
        scale = std::pow(1024.0, static_cast<double>(units.find(unit[0]) + 1));
    else if (!unit.empty() && unit != "B")
        throw bad();
    const double bytes = value * scale;
    // The library takes it in whole MiB, at most an int of them.
    if (!(bytes >= 1048576.0))
        throw InputError(option + " must be at least 1M (got " + quoted(text) + ")");
    if (bytes > 1048576.0 * kIntLimit) throw InputError(option + " is too large (got " + quoted(text) + ")");
    return bytes;
}

namespace {

// Memory the system can still give, in bytes; 0 where it cannot be read.
double availableMemory() {
    // Where the file does not open, the loop below never runs and the result is 0, which makes
    // decideSettings skip its memory check.
    std::ifstream info("/proc/meminfo");
    std::string key;
    double kib = 0;
    // Each round takes a name and a number, then drops the rest of the line with its unit. A line
    // whose second field is not a number ends the search.
    while (info >> key >> kib) {
        if (key == "MemAvailable:") return kib * 1024.0;
        info.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

// The settings the library decides for every host: the options given, and
// THORNBECK_CHOOSE for the others.
struct CoreSettings {
    // Entries that are never assigned stay 0, so a setting the library should choose has to be set
    // to THORNBECK_CHOOSE explicitly.
    std::vector<int> vector = std::vector<int>(THORNBECK_SETTING_COUNT, 0);
    IntVec sampleSize, strataSize, classCount;
    RealVec classWeight;
    double memory[THORNBECK_MEMORY_COUNT] = {0, 0, 0};
    int &operator[](int entry) { return vector[static_cast<std::size_t>(entry)]; }
    // The library works on these arrays in place: the entries and sample sizes put in as
    // THORNBECK_CHOOSE are read back from the same places. An empty vector may have a null data
    // pointer, so the optional arrays are replaced by the address of a local zero. sampleSize has
    // no such replacement and must be filled before the call.
    void decide() {
        int none = 0;
        double noWeight = 0;
        thornbeck_settings(vector.data(), sampleSize.data(), strataSize.empty() ? &none : strataSize.data(),
                           classWeight.empty() ? &noWeight : classWeight.data(),
                           classCount.empty() ? &none : classCount.data(), memory);
    }
};

int givenOr(const std::optional<int> &given) { return given ? *given : THORNBECK_CHOOSE; }

// Unequal case weights (the data keeps them only then): a draw takes only a
// row of positive weight, so without replacement there must be as many as
// draws, and with strata every stratum drawn from needs one.
void checkWeightedDraws(const Prepared &p, const Settings &s, const IntVec &strataSize) {
    // Reads stratify, replace, singleStream and sampleSize from the settings, so all four must be
    // final before this is called.
    if (p.caseWeight.empty()) return;
    if (p.kind == ForestKind::Unsupervised)
        throw InputError("--case-weights does not apply to unsupervised training (the synthetic rows have no weights)");
    if (s.singleStream)
        throw InputError("--case-weights needs the forest grown in blocks, not with --single-stream");
    // Without strata all rows count as group 0, which matches the single entry of sampleSize. With
    // strata the 1-based codes are shifted down by one.
    const std::size_t groups = s.stratify ? strataSize.size() : 1;
    std::vector<std::int64_t> positive(groups, 0);
    for (std::size_t n = 0; n < p.caseWeight.size(); ++n)
        if (p.caseWeight[n] > 0.0) ++positive[s.stratify ? static_cast<std::size_t>(p.stratum[n] - 1) : 0];
    // A group with no draws passes whatever its weights. Otherwise 10 draws from a group with 7
    // rows of positive weight are accepted with replacement and refused without.
    for (std::size_t g = 0; g < groups; ++g) {
        const std::int64_t draws = s.sampleSize[g];
        const std::string where = s.stratify ? "stratum " + quoted(p.strataLabels[g]) : std::string("the data");
        if (draws > 0 && positive[g] == 0)
            throw InputError("--case-weights: " + where + " has no row of positive weight to draw");
        if (!s.replace && draws > positive[g])
            throw InputError("--case-weights: " + where + " has " + std::to_string(positive[g]) +
                             " rows of positive weight, fewer than the " + std::to_string(draws) +
                             " drawn without replacement");
    }
}

}  // namespace

int defaultThreads() {
    // The standard library may return 0 when the number of cores is unknown, and one thread is
    // used then. The cap keeps the default within the range that --threads accepts.
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(std::min<unsigned>(cores, kMaxThreads));
}

Settings decideSettings(const TrainOptions &o, const Prepared &p) {
    Settings s;
    const bool classes = isClassForest(p.kind);
    const int nVar = static_cast<int>(p.schema.size());
    // Unsupervised training adds one synthetic case per row, so 1000 rows become 2000 cases.
    // Checking the doubled count also makes the later cast of nRealCase to int lossless.
    const std::int64_t nCase = p.kind == ForestKind::Unsupervised ? 2 * p.nRealCase : p.nRealCase;
    checkedSize(nCase, "the data");
    s.ntree = o.trees;
    s.replace = !o.withoutReplacement;
    if (o.mtry) requireRange(*o.mtry, 1, nVar, "--mtry");
    // With --proximity-top the trainer makes no matrix: the largest come
    // from the grown trees.
    s.proximityTop = o.proximityTop ? *o.proximityTop : 0;
    // A value of 0 means the option was not given, and it passes this test.
    if (s.proximityTop > p.nRealCase)
        throw InputError("--proximity-top must be between 1 and the rows, " + std::to_string(p.nRealCase) +
                         " (got " + std::to_string(s.proximityTop) + ")");
    // The full matrix and the largest-K lists exclude each other, and --oob-proximity goes to
    // whichever of the two is in use.
    s.proximity = s.proximityTop == 0 && (!o.proximityFile.empty() || !o.testProximityFile.empty());
    s.oobProx = o.oobProximity && s.proximity;
    s.topOobProx = o.oobProximity && s.proximityTop > 0;
    s.singleStream = o.singleStream;
    const FactorSplits splits = factorSplitsFrom(o.factorSplits);
    s.factorSplits = splits == FactorSplits::Order  ? THORNBECK_FACTOR_SPLITS_ORDER
                     : splits == FactorSplits::Tree ? THORNBECK_FACTOR_SPLITS_TREE
                                                    : THORNBECK_FACTOR_SPLITS_EXACT;
    if (s.singleStream) {
        // The single-stream trainers split by 32-bit subset codes only.
        for (const ColumnSchema &c : p.schema)
            if (c.levelCount() > kMaxLevels)
                throw InputError("column " + quoted(c.name) + " has " + std::to_string(c.levels.size()) +
                                 " levels; --single-stream splits at most " + std::to_string(kMaxLevels) +
                                 " (leave it out to grow the forest in blocks)");
        if (s.factorSplits != THORNBECK_FACTOR_SPLITS_EXACT)
            throw InputError("--factor-splits " + o.factorSplits +
                             " needs a forest grown in blocks (leave out --single-stream)");
    }

    CoreSettings c;
    c[THORNBECK_SETTING_KIND] = p.kind == ForestKind::Regression     ? THORNBECK_KIND_REGRESSION
                                 : p.kind == ForestKind::Unsupervised ? THORNBECK_KIND_UNSUPERVISED
                                                                      : THORNBECK_KIND_CLASSIFICATION;
    c[THORNBECK_SETTING_N_VAR] = nVar;
    c[THORNBECK_SETTING_N_REAL_CASE] = static_cast<int>(p.nRealCase);
    c[THORNBECK_SETTING_NTREE] = s.ntree;
    c[THORNBECK_SETTING_REPLACE] = s.replace ? 1 : 0;
    c[THORNBECK_SETTING_PROXIMITY] = s.proximity ? 1 : 0;
    c[THORNBECK_SETTING_OOB_PROX] = s.oobProx ? 1 : 0;
    c[THORNBECK_SETTING_SINGLE_STREAM] = s.singleStream ? 1 : 0;
    c[THORNBECK_SETTING_N_TEST] = static_cast<int>(p.nTest);
    c[THORNBECK_SETTING_N_TRY] = givenOr(o.mtry);
    c[THORNBECK_SETTING_MIN_NODE_SIZE] = givenOr(o.minNodeSize);
    // A capacity given is lowered to the default below, which holds every
    // tree already.
    c[THORNBECK_SETTING_MAX_NODES] = THORNBECK_CHOOSE;
    c[THORNBECK_SETTING_BLOCK_TREES] = givenOr(o.blockTrees);
    c[THORNBECK_SETTING_THREADS] = o.threads ? *o.threads : defaultThreads();

    s.stratify = !o.strata.empty();
    if (s.stratify) {
        if (!classes) throw InputError("--strata applies to classification only");
        if (p.kind == ForestKind::Unsupervised)
            throw InputError("--strata cannot be used with unsupervised training (the synthetic class would never be sampled)");
        const std::size_t nStrata = p.strataLabels.size();
        c.strataSize.assign(nStrata, 0);
        // Stratum codes start at 1. These counts go to the library and later bound the sample
        // sizes drawn without replacement.
        for (std::int32_t g : p.stratum) ++c.strataSize[static_cast<std::size_t>(g - 1)];
        if (!o.sampleSize.empty() && o.sampleSize.size() != 1 && o.sampleSize.size() != nStrata)
            throw InputError("--sample-size needs one value, or one per stratum (" + std::to_string(nStrata) +
                             ": " + p.strataLabels.front() + " ... " + p.strataLabels.back() + ")");
        // One value is repeated for every stratum: 50 with three strata becomes 50, 50, 50.
        for (std::size_t g = 0; g < nStrata; ++g)
            c.sampleSize.push_back(o.sampleSize.empty() ? THORNBECK_CHOOSE
                                                        : o.sampleSize[o.sampleSize.size() == 1 ? 0 : g]);
        c[THORNBECK_SETTING_N_STRATA] = static_cast<int>(nStrata);
    } else {
        if (o.sampleSize.size() > 1) throw InputError("--sample-size takes one value without --strata");
        c.sampleSize.push_back(o.sampleSize.empty() ? THORNBECK_CHOOSE : o.sampleSize[0]);
    }
    if (!o.classWeights.empty()) {
        if (p.kind != ForestKind::Classification) throw InputError("--class-weights applies to classification only");
        c.classWeight = perClassValues(o.classWeights, p.classLabels, "--class-weights");
        // Counts the training rows of each class, from 1-based codes. The library gets them beside
        // the weights, and its verdict comes back in the light-class entry read below.
        c.classCount.assign(c.classWeight.size(), 0);
        for (std::int32_t code : p.classCode) ++c.classCount[static_cast<std::size_t>(code - 1)];
        c[THORNBECK_SETTING_N_CLASS] = static_cast<int>(c.classWeight.size());
    }
    // Only the full matrix needs the figure, so the system is not asked otherwise.
    c.memory[THORNBECK_MEMORY_AVAILABLE] = s.proximity ? availableMemory() : 0;
    // From here on c holds decided values; an input set after this line would have no effect on
    // them.
    c.decide();

    s.nVarTry = c[THORNBECK_SETTING_N_TRY];
    s.minNodeSize = c[THORNBECK_SETTING_MIN_NODE_SIZE];
    if (s.stratify) {
        // Checked after the decision, so the library's own choices pass through the same bounds as
        // given ones. For a stratum of 20 cases in data of 100, the limit is 100 with replacement
        // and 20 without.
        for (std::size_t g = 0; g < c.strataSize.size(); ++g) {
            const std::string option = "--sample-size for stratum " + quoted(p.strataLabels[g]);
            // With replacement a small stratum may be drawn more often than
            // it has cases, but never more often than there are cases at all.
            requireRange(c.sampleSize[g], 0, s.replace ? nCase : c.strataSize[g], option);
        }
        // Summed in 64 bits because each size may fit an int while the total does not, as with two
        // strata of 2000000000 each.
        std::int64_t total = 0;
        for (std::int32_t v : c.sampleSize) total += v;
        if (total == 0) throw InputError("--sample-size: every stratum has a sample size of 0");
        if (total > kIntLimit)
            throw InputError("--sample-size: the strata's sample sizes add up to " + std::to_string(total) +
                             ", more than " + std::to_string(kIntLimit));
    } else {
        // Drawing more cases than the data holds only weighs them more and
        // takes its time: with replacement too, at most one draw a case.
        requireRange(c.sampleSize[0], 1, nCase, "--sample-size");
    }
    // Must come before checkWeightedDraws, which reads the sizes from s.
    s.sampleSize = c.sampleSize;
    checkWeightedDraws(p, s, c.strataSize);

    // The default capacity holds every tree the data allows; a larger one
    // would change nothing but the memory taken, so it is lowered.
    const int enough = c[THORNBECK_SETTING_MAX_NODES];
    if (o.nodeCapacity) {
        // A binary tree starts with one node and gains two with each split, so its node count is
        // odd, and 3 is the smallest tree that splits at all.
        if (classes && (*o.nodeCapacity < 3 || *o.nodeCapacity % 2 == 0))
            throw InputError("--node-capacity must be odd and at least 3 for a classification forest (got " +
                             std::to_string(*o.nodeCapacity) + ")");
        s.maxNodes = std::min(*o.nodeCapacity, enough);
    } else {
        s.maxNodes = checkedSize(enough, "the node capacity");
    }
    // The product is formed in 64 bits. A classification forest keeps both children of a node in
    // one array, hence the factor 2: 200001 nodes x 6000 trees gives 2400012000 entries and is
    // refused, while a regression forest of that size needs 1200006000 and fits.
    if (static_cast<std::int64_t>(s.maxNodes) * s.ntree * (classes ? 2 : 1) > kIntLimit)
        throw InputError("the forest is too large (node capacity " + std::to_string(s.maxNodes) + " x " +
                         std::to_string(s.ntree) + " trees); lower --trees or --node-capacity");

    if (!c.classWeight.empty()) {
        // The trainer divides every weight by their sum and then by its
        // class's share of the cases: a sum that overflows turns every
        // weight into 0, and a weight too small leaves nodes without a class.
        const int light = c[THORNBECK_SETTING_LIGHT_CLASS];
        // The entry is negative when the sum overflows, 0 when the weights are usable, and
        // otherwise the 1-based number of the class whose cases would weigh too little.
        if (light < 0)
            throw InputError("--class-weights: the weights are too large (their sum overflows); scale them down");
        if (light > 0) {
            char bound[32];
            std::snprintf(bound, sizeof bound, "%g", c.memory[THORNBECK_MEMORY_MIN_CASE_WEIGHT]);
            throw InputError("--class-weights are too uneven: a case of class " +
                             quoted(p.classLabels[static_cast<std::size_t>(light - 1)]) + " would weigh less than " +
                             bound + " of an average case");
        }
        s.classWeight = c.classWeight;
    }
    if (!o.cutoffs.empty()) {
        if (!classes) throw InputError("--cutoff applies to classification only");
        s.cutoff = perClassValues(o.cutoffs, p.classLabels, "--cutoff");
    } else if (classes) {
        // Without --cutoff every class gets the same share, for example 0.25 each with four
        // classes.
        s.cutoff.assign(p.classLabels.size(), 1.0 / static_cast<double>(p.classLabels.size()));
    }

    s.localImportance = !o.localImportanceFile.empty();
    // Local importance, conditional importance and the last permutation all come from the
    // importance computation, so asking for one of them turns it on.
    s.importance = o.importance || s.localImportance || !o.conditional.empty() || !o.lastPermutationFile.empty();
    if (o.permRepeats != 1 && classes) throw InputError("--perm-repeats applies to regression only");
    s.permRepeats = o.permRepeats;
    if (o.condMaxSplitsGiven && o.conditional.empty()) throw InputError("--cond-max-splits needs --conditional");
    if (!o.conditional.empty()) {
        s.condMaxSplits = o.condMaxSplits;
        // The mask is a square of nVar by nVar stored in one vector, with the conditioning
        // variable running fastest. For three predictors and m = 1 the entries 1, 4 and 7 are set,
        // one for each permuted variable.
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
    if (!o.testProximityFile.empty() && o.testFile.empty()) throw InputError("--test-proximity needs --test");
    if (!o.testPredictionsFile.empty() && o.testFile.empty()) throw InputError("--test-predictions needs --test");
    if (o.oobProximity && o.proximityFile.empty() && o.testProximityFile.empty())
        throw InputError("--oob-proximity needs --proximity");
    if (o.biasCorrection && p.kind != ForestKind::Regression)
        throw InputError("--bias-correction applies to regression only");
    // The correction fits the target on the out-of-bag predictions; a target
    // of one value leaves that line undefined (0/0) rather than merely flat.
    if (o.biasCorrection &&
        std::adjacent_find(p.response.begin(), p.response.end(), std::not_equal_to<>()) == p.response.end())
        throw InputError("--bias-correction needs a target that varies: every training row has the same value");
    s.biasCorr = o.biasCorrection;
    s.keepInBag = o.keepInBag;
    if (o.quantiles && p.kind != ForestKind::Regression) throw InputError("--quantiles applies to regression only");
    s.keepLeafCases = o.quantiles;
    // Both calls are made only for their exception, before the trainer starts. The square matrix
    // reaches its limit at 46340 rows, as 46341 squared no longer fits a 32-bit count.
    if (s.keepInBag) entries(p.nRealCase, s.ntree, "the in-bag table (rows x trees)");
    if (s.proximity) entries(p.nRealCase, p.nRealCase, "the proximity matrix (rows squared)");

    if (o.seed) {
        s.seed = *o.seed;
    } else {
        std::random_device device;
        // The remainder lies between 0 and kIntLimit - 1, so adding 1 gives a seed from 1 to
        // kIntLimit without overflowing an int. A seed given by the user is taken as it is, zero
        // included.
        s.seed = static_cast<int>(device() % static_cast<unsigned>(kIntLimit)) + 1;
    }
    s.blockTrees = c[THORNBECK_SETTING_BLOCK_TREES];
    // The forest's proximities are one matrix in the library, however many
    // blocks grow it, and the program's own copy that is written out: two
    // that could not fit would end the program at an allocation instead of
    // with a message.
    const double proximityNeed = 2.0 * c.memory[THORNBECK_MEMORY_PROXIMITY_NEED];
    const double available = c.memory[THORNBECK_MEMORY_AVAILABLE];
    // An available figure of 0 means it is unknown, and the run goes ahead. Otherwise a matrix of
    // 9 GB counts twice, as 18 GB, and is refused on a machine with 16 GB to give.
    if (s.proximity && available > 0 && proximityNeed > available) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "the proximities of %d rows would need about %.3g GB, more than the %.3g GB available: use "
                      "--proximity-top K for each row's K largest",
                      p.nRealCase, proximityNeed / 1073741824.0, available / 1073741824.0);
        throw InputError(text);
    }
    s.threads = c[THORNBECK_SETTING_THREADS];
    // Left at 0 when the option is absent, which stands for the library's default.
    if (!o.memoryLimit.empty()) s.memoryLimit = memorySizeFrom(o.memoryLimit, "--memory-limit");
    // --quiet wins over --trace. The default interval is a tenth of the trees, rounded up: 500
    // trees give 50, and 5 trees give 1.
    if (o.quiet) s.traceEvery = 0;
    else if (o.traceEvery) s.traceEvery = *o.traceEvery;
    else s.traceEvery = std::max(1, (s.ntree + 9) / 10);
    return s;
}

}  // namespace thornbeck::cli
