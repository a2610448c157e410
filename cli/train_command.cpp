// `thornbeck train`: reads a CSV file, checks every option against the data,
// lays out the arrays of classRF or regRF, runs the trainer under the
// standalone host and writes the model file and the requested tables.
//
// The trainers may be abandoned by the host (an interrupt in classRF, memory
// exhaustion in either): the hostCall bodies below therefore hold nothing
// with a destructor; every array lives in the caller's vectors.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "commands.h"
#include "csv_reader.h"
#include "data_frame.h"
#include "errors.h"
#include "interrupt.h"
#include "model_file.h"
#include "output_file.h"
#include "report.h"
#include "thornbeck.h"
#include "thornbeck_host.h"

namespace thornbeck::cli {
namespace {

constexpr std::size_t kManyLabels = 1u << 16;  // classes and strata
constexpr std::int64_t kIntLimit = std::numeric_limits<std::int32_t>::max();

using IntVec = std::vector<std::int32_t>;
using RealVec = std::vector<double>;

// ---- arguments of the two trainers, as raw pointers -------------------------

struct ClassArgs {
    double *x;
    int *dims, *classLabel, *nClass, *levelCount, *maxLevels, *sampleSize, *stratum, *options, *ntree,
        *nVarTry, *useClassWeights;
    double *classWeight, *cutoff;
    int *minNodeSize, *oobClass, *oobVotes;
    double *proximity, *importance, *importanceSD, *localImportance;
    int *maxNodes, *nodeCount, *nodeState, *splitVar, *childPair, *nodeClass;
    double *splitPoint, *oobErrorRate;
    int *hasTest;
    double *xTest;
    int *testLabel, *nTest;
    double *testVotes;
    int *testClass, *testLabelled;
    double *proxTest, *testErrorRate;
    int *keptInBag;
    double *splitGain;
    int *condMaxSplits, *lastGroupCode;
    double *lastPermutedX;
    int *condVarMask;
};

void classBody(void *context) {
    auto *a = static_cast<ClassArgs *>(context);
    classRF(a->x, a->dims, a->classLabel, a->nClass, a->levelCount, a->maxLevels, a->sampleSize, a->stratum,
            a->options, a->ntree, a->nVarTry, a->useClassWeights, a->classWeight, a->cutoff, a->minNodeSize,
            a->oobClass, a->oobVotes, a->proximity, a->importance, a->importanceSD, a->localImportance,
            a->maxNodes, a->nodeCount, a->nodeState, a->splitVar, a->childPair, a->nodeClass, a->splitPoint,
            a->oobErrorRate, a->hasTest, a->xTest, a->testLabel, a->nTest, a->testVotes, a->testClass,
            a->testLabelled, a->proxTest, a->testErrorRate, a->keptInBag, a->splitGain, a->condMaxSplits,
            a->lastGroupCode, a->lastPermutedX, a->condVarMask);
}

struct RegArgs {
    double *x, *y;
    int *dims, *sampleSize, *minNodeSize, *maxNodes, *ntree, *nVarTry, *impOptions, *levelCount, *maxLevels,
        *traceEvery, *doProximity, *oobProx, *biasCorr;
    double *oobPred, *importance, *localImportance, *importanceSD, *proximity;
    int *nodeCount, *nodeState, *leftChild, *rightChild;
    double *nodeValue;
    int *splitVar;
    double *splitPoint, *oobMse;
    int *keepOptions, *replace, *hasTest;
    double *xTest;
    int *nTest;
    double *yTest;
    int *testLabelled;
    double *testPred, *proxTest, *testMse, *biasCoef;
    int *oobCount, *keptInBag;
    double *nodeSumSq, *splitGain;
    int *condMaxSplits, *lastGroupCode;
    double *lastPermutedX;
    int *condVarMask;
};

void regBody(void *context) {
    auto *a = static_cast<RegArgs *>(context);
    regRF(a->x, a->y, a->dims, a->sampleSize, a->minNodeSize, a->maxNodes, a->ntree, a->nVarTry,
          a->impOptions, a->levelCount, a->maxLevels, a->traceEvery, a->doProximity, a->oobProx, a->biasCorr,
          a->oobPred, a->importance, a->localImportance, a->importanceSD, a->proximity, a->nodeCount,
          a->nodeState, a->leftChild, a->rightChild, a->nodeValue, a->splitVar, a->splitPoint, a->oobMse,
          a->keepOptions, a->replace, a->hasTest, a->xTest, a->nTest, a->yTest, a->testLabelled, a->testPred,
          a->proxTest, a->testMse, a->biasCoef, a->oobCount, a->keptInBag, a->nodeSumSq, a->splitGain,
          a->condMaxSplits, a->lastGroupCode, a->lastPermutedX, a->condVarMask);
}

void consoleToStdout(const char *text, std::size_t length, void *) {
    // Unbuffered, so the progress table shows as it grows and nothing is
    // lost when an interrupt ends the program.
    while (length > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, text, length);
        if (n <= 0) return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

// Runs a trainer body under the host and turns an abandoned call into the
// program's answer.
void runUnderHost(void (*body)(void *), void *args) {
    std::fflush(stdout);
    hostSetConsole(consoleToStdout, nullptr);
    int status = THORNBECK_HOST_OK;
    if (body == classBody) {
        HostInterruptScope scope;
        status = hostCall(body, args);
    } else {
        status = hostCall(body, args);
    }
    hostSetConsole(nullptr, nullptr);
    if (status == THORNBECK_HOST_INTERRUPTED) {
        std::fputs("thornbeck: interrupted; no model written\n", stderr);
        std::fflush(stderr);
        _exit(kInterruptedStatus);
    }
    if (status == THORNBECK_HOST_OUT_OF_MEMORY) throw std::bad_alloc();
}

// ---- option checks ----------------------------------------------------------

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

// ---- the data ---------------------------------------------------------------

struct Prepared {
    ForestKind kind = ForestKind::Regression;
    std::vector<ColumnSchema> schema;
    std::vector<std::string> classLabels;
    std::int64_t nRealCase = 0;
    std::vector<std::vector<double>> columns;  // predictor values
    IntVec classCode;                          // 1-based class per real case
    RealVec response;                          // regression response
    IntVec stratum;                            // 1-based stratum per case
    std::vector<std::string> strataLabels;
    // Test set.
    bool hasTest = false;
    bool testLabelled = false;
    std::int64_t nTest = 0;
    std::vector<std::vector<double>> testColumns;
    IntVec testClass;
    RealVec testResponse;
};

ForestKind decideKind(const TrainOptions &o, const CsvColumn *target) {
    if (o.type == "unsupervised") {
        if (!o.target.empty()) throw InputError("--target cannot be used with --type unsupervised");
        return ForestKind::Unsupervised;
    }
    if (target == nullptr) {
        if (o.type != "auto") throw InputError("--type " + o.type + " needs --target");
        return ForestKind::Unsupervised;
    }
    const bool forced = std::find(o.categorical.begin(), o.categorical.end(), o.target) != o.categorical.end();
    if (o.type == "classification") return ForestKind::Classification;
    if (o.type == "regression") {
        if (!target->allNumeric)
            throw InputError(o.data + ": row " + std::to_string(target->firstTextRow) + ", target column " +
                             quoted(target->name) + ": " + quoted(target->firstText) +
                             " is not a number (regression needs a numeric target)");
        return ForestKind::Regression;
    }
    return forced || !target->allNumeric ? ForestKind::Classification : ForestKind::Regression;
}

Prepared prepareData(const TrainOptions &o, char separator) {
    CsvOptions csv;
    csv.separator = separator;
    const std::set<std::string> excluded(o.exclude.begin(), o.exclude.end());
    csv.keep = [&](const std::string &name) { return excluded.count(name) == 0; };
    csv.labelLimitFor = [&](const std::string &name) {
        return name == o.target || name == o.strata ? kManyLabels : static_cast<std::size_t>(kMaxLevels);
    };
    CsvTable table = readCsvFile(o.data, csv);
    auto requireColumn = [&](const std::string &name, const std::string &option) -> const CsvColumn * {
        if (excluded.count(name) != 0) throw InputError(option + " " + quoted(name) + " is also given to --exclude");
        const CsvColumn *c = table.find(name);
        if (c == nullptr) throw InputError(option + ": " + o.data + " has no column " + quoted(name));
        return c;
    };
    for (const std::string &name : o.exclude)
        if (std::find(table.header.begin(), table.header.end(), name) == table.header.end())
            throw InputError("--exclude: " + o.data + " has no column " + quoted(name));
    for (const std::string &name : o.categorical) requireColumn(name, "--categorical");
    if (table.rowCount == 0) throw InputError(o.data + ": no data rows");

    const CsvColumn *target = o.target.empty() ? nullptr : requireColumn(o.target, "--target");
    const CsvColumn *strata = o.strata.empty() ? nullptr : requireColumn(o.strata, "--strata");

    Prepared p;
    p.kind = decideKind(o, target);
    p.nRealCase = table.rowCount;
    if (p.kind == ForestKind::Classification) {
        const ColumnSchema classes = schemaOf(*target, true, o.data, kManyLabels);
        if (classes.levels.size() < 2)
            throw InputError("target column " + quoted(o.target) + " has a single class (" +
                             quoted(classes.levels[0]) + "); classification needs at least two");
        p.classLabels = classes.levels;
        p.classCode = encodeLevels(*target, classes);
    } else if (p.kind == ForestKind::Regression) {
        p.response = target->numbers;
    } else {
        p.classLabels = {"original", "synthetic"};
    }
    if (strata != nullptr) {
        const ColumnSchema s = schemaOf(*strata, true, o.data, kManyLabels);
        p.strataLabels = s.levels;
        p.stratum = encodeLevels(*strata, s);
    }

    const std::set<std::string> forced(o.categorical.begin(), o.categorical.end());
    for (const CsvColumn &c : table.columns) {
        if (c.name == o.target || c.name == o.strata) continue;
        ColumnSchema schema = schemaOf(c, forced.count(c.name) != 0, o.data);
        p.columns.push_back(encodeColumn(c, schema));
        p.schema.push_back(std::move(schema));
    }
    if (p.schema.empty()) throw InputError(o.data + ": no predictor columns left");

    if (!o.testFile.empty()) {
        p.hasTest = true;
        CsvOptions testCsv;
        testCsv.separator = separator;
        std::set<std::string> wanted;
        for (const ColumnSchema &s : p.schema) wanted.insert(s.name);
        if (!o.target.empty()) wanted.insert(o.target);
        testCsv.keep = [&](const std::string &name) { return wanted.count(name) != 0; };
        testCsv.labelLimitFor = [&](const std::string &name) {
            return name == o.target ? kManyLabels : static_cast<std::size_t>(kMaxLevels);
        };
        CsvTable test = readCsvFile(o.testFile, testCsv);
        if (test.rowCount == 0) throw InputError(o.testFile + ": no data rows");
        p.nTest = test.rowCount;
        for (const ColumnSchema &s : p.schema) {
            const CsvColumn *c = test.find(s.name);
            if (c == nullptr) throw InputError(o.testFile + ": column " + quoted(s.name) + " is missing");
            p.testColumns.push_back(encodeForSchema(*c, s, o.testFile));
        }
        const CsvColumn *testTarget = o.target.empty() ? nullptr : test.find(o.target);
        if (testTarget != nullptr && p.kind == ForestKind::Classification) {
            ColumnSchema classes;
            classes.name = o.target;
            classes.categorical = true;
            classes.levels = p.classLabels;
            p.testClass = levelsForSchema(*testTarget, classes, o.testFile, "class");
            p.testLabelled = true;
        } else if (testTarget != nullptr && p.kind == ForestKind::Regression) {
            ColumnSchema numeric;
            numeric.name = o.target;
            p.testResponse = encodeForSchema(*testTarget, numeric, o.testFile);
            p.testLabelled = true;
        }
    }
    return p;
}

// ---- settings ---------------------------------------------------------------

struct Settings {
    int ntree = 0, nVarTry = 0, minNodeSize = 0, maxNodes = 0, traceEvery = 0, seed = 0;
    IntVec sampleSize;
    bool replace = true;
    bool stratify = false;
    RealVec classWeight;  // empty: no user weights
    RealVec cutoff;
    bool importance = false, localImportance = false, proximity = false, oobProx = false;
    bool biasCorr = false, keepInBag = false, keepLastPermutation = false;
    int permRepeats = 1, condMaxSplits = 0;
    IntVec condVarMask;
    std::vector<std::string> conditioning;
};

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
            requireRange(want, s.replace ? 0 : 0, s.replace ? kIntLimit : size, option);
            s.sampleSize.push_back(static_cast<std::int32_t>(want));
        }
        std::int64_t total = 0;
        for (std::int32_t v : s.sampleSize) total += v;
        if (total == 0) throw InputError("--sample-size: every stratum has a sample size of 0");
    } else {
        if (o.sampleSize.size() > 1) throw InputError("--sample-size takes one value without --strata");
        const std::int64_t want = o.sampleSize.empty()
                                      ? (s.replace ? nCase : static_cast<std::int64_t>(std::ceil(0.632 * nCase)))
                                      : o.sampleSize[0];
        requireRange(want, 1, s.replace ? kIntLimit : nCase, "--sample-size");
        s.sampleSize.push_back(static_cast<std::int32_t>(want));
    }
    std::int64_t drawn = 0;
    for (std::int32_t v : s.sampleSize) drawn += v;

    if (o.nodeCapacity) {
        if (classes && (*o.nodeCapacity < 3 || *o.nodeCapacity % 2 == 0))
            throw InputError("--node-capacity must be odd and at least 3 for a classification forest (got " +
                             std::to_string(*o.nodeCapacity) + ")");
        s.maxNodes = *o.nodeCapacity;
    } else {
        // Enough slots for a tree whose every terminal node holds a few cases.
        const std::int64_t capacity = 2 * (drawn / std::max(1, s.minNodeSize - 4)) + 1;
        s.maxNodes = checkedSize(std::max<std::int64_t>(capacity, 3), "the node capacity");
    }
    if (static_cast<std::int64_t>(s.maxNodes) * s.ntree * (classes ? 2 : 1) > kIntLimit)
        throw InputError("the forest is too large (node capacity " + std::to_string(s.maxNodes) + " x " +
                         std::to_string(s.ntree) + " trees); lower --trees or --node-capacity");

    if (!o.classWeights.empty()) {
        if (p.kind != ForestKind::Classification) throw InputError("--class-weights applies to classification only");
        s.classWeight = perClassValues(o.classWeights, p.classLabels, "--class-weights");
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
    if (o.quiet) s.traceEvery = 0;
    else if (o.traceEvery) s.traceEvery = *o.traceEvery;
    else s.traceEvery = std::max(1, (s.ntree + 9) / 10);
    return s;
}

// ---- results ----------------------------------------------------------------

struct Results {
    ForestArrays forest;
    RealVec oobError, testError;
    RealVec importance, importanceSD, localImportance, proximity, proxTest;
    RealVec lastPermutedX;
    IntVec lastGroupCode;
    IntVec keptInBag;
    // Classification.
    IntVec oobClass, oobVotes, testClass;
    RealVec testVotes, classWeight;
    // Regression.
    RealVec oobPred, testPred;
    IntVec oobCount;
    double biasCoef[2] = {0.0, 0.0};
    std::int64_t nCase = 0;  // cases the trainer saw (twice the rows when unsupervised)
};

Results trainClassification(const Prepared &p, const Settings &s) {
    Results r;
    const bool unsupervised = p.kind == ForestKind::Unsupervised;
    const int nVar = static_cast<int>(p.schema.size());
    const std::int64_t nReal = p.nRealCase;
    const std::int64_t nCase = unsupervised ? 2 * nReal : nReal;
    r.nCase = nCase;
    int nClass = static_cast<int>(p.classLabels.size());
    const int nTest = static_cast<int>(p.nTest);

    RealVec x = predictorMatrix(p.columns, nReal);
    if (unsupervised) x.resize(entries(nVar, nCase, "the data"));
    IntVec classLabel(static_cast<std::size_t>(nCase), 1);
    if (unsupervised) std::fill(classLabel.begin() + nReal, classLabel.end(), 2);
    else classLabel = p.classCode;
    std::vector<int> levelCount(p.schema.size());
    int maxLevels = 1;
    for (std::size_t m = 0; m < p.schema.size(); ++m) {
        levelCount[m] = p.schema[m].levelCount();
        maxLevels = std::max(maxLevels, levelCount[m]);
    }
    IntVec sampleSize = s.sampleSize;
    IntVec stratum = s.stratify ? p.stratum : IntVec(1, 1);
    IntVec options{unsupervised, s.importance, s.localImportance, s.proximity, s.oobProx, s.traceEvery,
                   1,            s.replace,    s.stratify,        s.keepInBag, s.keepLastPermutation};
    int ntree = s.ntree, nVarTry = s.nVarTry, minNodeSize = s.minNodeSize, maxNodes = s.maxNodes;
    int useClassWeights = s.classWeight.empty() ? 0 : 1;
    r.classWeight = s.classWeight.empty() ? RealVec(nClass, 1.0) : s.classWeight;
    RealVec cutoff = s.cutoff;
    r.oobClass.assign(static_cast<std::size_t>(nCase), 0);
    r.oobVotes.assign(entries(nClass, nCase, "the vote table"), 0);
    r.proximity.assign(s.proximity ? entries(nReal, nReal, "the proximity matrix") : 1, 0.0);
    r.importance.assign(s.importance ? entries(nVar, nClass + 2, "importance") : static_cast<std::size_t>(nVar), 0.0);
    r.importanceSD.assign(s.importance ? entries(nVar, nClass + 1, "importance") : 1, 0.0);
    r.localImportance.assign(s.localImportance ? entries(nVar, nCase, "local importance") : 1, 0.0);
    const std::size_t slots = static_cast<std::size_t>(maxNodes) * ntree;
    ForestArrays &f = r.forest;
    f.nodeCount.assign(ntree, 0);
    f.nodeState.assign(slots, 0);
    f.splitVar.assign(slots, 0);
    f.childPair.assign(2 * slots, 0);
    f.nodeClass.assign(slots, 0);
    f.splitPoint.assign(slots, 0.0);
    f.splitGain.assign(slots, 0.0);
    r.oobError.assign(entries(nClass + 1, ntree, "the error table"), 0.0);
    int hasTest = p.hasTest, testLabelled = p.testLabelled, nTestArg = nTest;
    RealVec xTest = p.hasTest ? predictorMatrix(p.testColumns, p.nTest) : RealVec(1, 0.0);
    IntVec testLabel = p.testLabelled ? p.testClass : IntVec(std::max(nTest, 1), 1);
    r.testVotes.assign(p.hasTest ? entries(nClass, nTest, "the test vote table") : 1, 0.0);
    r.testClass.assign(std::max(nTest, 1), 0);
    r.proxTest.assign(s.proximity && p.hasTest ? entries(nTest, nTest + nReal, "the test proximity matrix") : 1, 0.0);
    r.testError.assign(p.testLabelled ? entries(nClass + 1, ntree, "the test error table") : 1, 0.0);
    r.keptInBag.assign(s.keepInBag ? entries(nReal, ntree, "the in-bag table") : 1, 0);
    int condMaxSplits = s.condMaxSplits;
    r.lastGroupCode.assign(s.keepLastPermutation ? entries(nCase, nVar, "the permutation table") : 1, -1);
    r.lastPermutedX.assign(s.keepLastPermutation ? entries(nCase, nVar, "the permutation table") : 1, std::nan(""));
    IntVec condVarMask = s.condVarMask.empty() ? IntVec(1, 0) : s.condVarMask;
    int dims[2] = {nVar, static_cast<int>(nReal)};

    ClassArgs a{x.data(), dims, classLabel.data(), &nClass, levelCount.data(), &maxLevels, sampleSize.data(),
                stratum.data(), options.data(), &ntree, &nVarTry, &useClassWeights, r.classWeight.data(),
                cutoff.data(), &minNodeSize, r.oobClass.data(), r.oobVotes.data(), r.proximity.data(),
                r.importance.data(), r.importanceSD.data(), r.localImportance.data(), &maxNodes,
                f.nodeCount.data(), f.nodeState.data(), f.splitVar.data(), f.childPair.data(), f.nodeClass.data(),
                f.splitPoint.data(), r.oobError.data(), &hasTest, xTest.data(), testLabel.data(), &nTestArg,
                r.testVotes.data(), r.testClass.data(), &testLabelled, r.proxTest.data(), r.testError.data(),
                r.keptInBag.data(), f.splitGain.data(), &condMaxSplits, r.lastGroupCode.data(),
                r.lastPermutedX.data(), condVarMask.data()};
    hostSetSeed(s.seed);
    runUnderHost(classBody, &a);
    if (!p.testLabelled) r.testError.clear();
    return r;
}

Results trainRegression(const Prepared &p, const Settings &s) {
    Results r;
    const int nVar = static_cast<int>(p.schema.size());
    const std::int64_t nCase = p.nRealCase;
    r.nCase = nCase;
    const int nTest = static_cast<int>(p.nTest);
    RealVec x = predictorMatrix(p.columns, nCase);
    RealVec y = p.response;
    int dims[2] = {static_cast<int>(nCase), nVar};
    int sampleSize = s.sampleSize[0], minNodeSize = s.minNodeSize, maxNodes = s.maxNodes, ntree = s.ntree;
    int nVarTry = s.nVarTry;
    int impOptions[3] = {s.importance, s.localImportance, s.permRepeats};
    std::vector<int> levelCount(p.schema.size());
    int maxLevels = 1;
    for (std::size_t m = 0; m < p.schema.size(); ++m) {
        levelCount[m] = p.schema[m].levelCount();
        maxLevels = std::max(maxLevels, levelCount[m]);
    }
    int traceEvery = s.traceEvery, doProximity = s.proximity, oobProx = s.oobProx, biasCorr = s.biasCorr;
    r.oobPred.assign(static_cast<std::size_t>(nCase), 0.0);
    r.importance.assign(s.importance ? entries(2, nVar, "importance") : static_cast<std::size_t>(nVar), 0.0);
    r.localImportance.assign(s.localImportance ? entries(nVar, nCase, "local importance") : 1, 0.0);
    r.importanceSD.assign(static_cast<std::size_t>(nVar), 0.0);
    r.proximity.assign(s.proximity ? entries(nCase, nCase, "the proximity matrix") : 1, 0.0);
    const std::size_t slots = static_cast<std::size_t>(maxNodes) * ntree;
    ForestArrays &f = r.forest;
    f.nodeCount.assign(ntree, 0);
    f.nodeState.assign(slots, 0);
    f.leftChild.assign(slots, 0);
    f.rightChild.assign(slots, 0);
    f.nodeValue.assign(slots, 0.0);
    f.splitVar.assign(slots, 0);
    f.splitPoint.assign(slots, 0.0);
    f.nodeSumSq.assign(slots, 0.0);
    f.splitGain.assign(slots, 0.0);
    r.oobError.assign(static_cast<std::size_t>(ntree), 0.0);
    int keepOptions[3] = {1, s.keepInBag, s.keepLastPermutation};
    int replace = s.replace, hasTest = p.hasTest, nTestArg = nTest, testLabelled = p.testLabelled;
    RealVec xTest = p.hasTest ? predictorMatrix(p.testColumns, p.nTest) : RealVec(1, 0.0);
    RealVec yTest = p.testLabelled ? p.testResponse : RealVec(std::max(nTest, 1), 0.0);
    r.testPred.assign(std::max(nTest, 1), 0.0);
    r.proxTest.assign(s.proximity && p.hasTest ? entries(nTest, nTest + nCase, "the test proximity matrix") : 1, 0.0);
    r.testError.assign(static_cast<std::size_t>(ntree), 0.0);
    r.oobCount.assign(static_cast<std::size_t>(nCase), 0);
    r.keptInBag.assign(s.keepInBag ? entries(nCase, ntree, "the in-bag table") : 1, 0);
    int condMaxSplits = s.condMaxSplits;
    r.lastGroupCode.assign(s.keepLastPermutation ? entries(nCase, nVar, "the permutation table") : 1, -1);
    r.lastPermutedX.assign(s.keepLastPermutation ? entries(nCase, nVar, "the permutation table") : 1, std::nan(""));
    IntVec condVarMask = s.condVarMask.empty() ? IntVec(1, 0) : s.condVarMask;

    RegArgs a{x.data(), y.data(), dims, &sampleSize, &minNodeSize, &maxNodes, &ntree, &nVarTry, impOptions,
              levelCount.data(), &maxLevels, &traceEvery, &doProximity, &oobProx, &biasCorr, r.oobPred.data(),
              r.importance.data(), r.localImportance.data(), r.importanceSD.data(), r.proximity.data(),
              f.nodeCount.data(), f.nodeState.data(), f.leftChild.data(), f.rightChild.data(), f.nodeValue.data(),
              f.splitVar.data(), f.splitPoint.data(), r.oobError.data(), keepOptions, &replace, &hasTest,
              xTest.data(), &nTestArg, yTest.data(), &testLabelled, r.testPred.data(), r.proxTest.data(),
              r.testError.data(), r.biasCoef, r.oobCount.data(), r.keptInBag.data(), f.nodeSumSq.data(),
              f.splitGain.data(), &condMaxSplits, r.lastGroupCode.data(), r.lastPermutedX.data(),
              condVarMask.data()};
    hostSetSeed(s.seed);
    runUnderHost(regBody, &a);
    if (!p.testLabelled) r.testError.clear();
    return r;
}

// Keeps only as many slots per tree as the largest tree uses.
void compactForest(ForestArrays &f, int capacity, bool regression) {
    int used = 1;
    for (int count : f.nodeCount) used = std::max(used, count);
    const std::size_t ntree = f.nodeCount.size();
    auto shrink = [&](auto &v, std::size_t width) {
        for (std::size_t t = 0; t < ntree; ++t)
            std::copy_n(v.begin() + t * capacity * width, used * width, v.begin() + t * used * width);
        v.resize(ntree * used * width);
    };
    shrink(f.nodeState, 1);
    shrink(f.splitVar, 1);
    shrink(f.splitPoint, 1);
    shrink(f.splitGain, 1);
    if (regression) {
        shrink(f.leftChild, 1);
        shrink(f.rightChild, 1);
        shrink(f.nodeValue, 1);
        shrink(f.nodeSumSq, 1);
    } else {
        shrink(f.childPair, 2);
        shrink(f.nodeClass, 1);
    }
    f.maxNodes = used;
}

double populationVariance(const RealVec &y) {
    // The running mean and sum of squares, as the trainer computes it.
    double mean = 0.0, ss = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double d = y[i];
        const double n = static_cast<double>(i);
        ss += (n * (mean - d) * (mean - d)) / (n + 1.0);
        mean = (mean * n + d) / (n + 1.0);
    }
    return ss / static_cast<double>(y.size());
}

Model buildModel(const TrainOptions &o, const Prepared &p, const Settings &s, Results &r) {
    Model m;
    m.kind = p.kind;
    m.target = p.kind == ForestKind::Unsupervised ? "" : o.target;
    m.classLabels = p.classLabels;
    m.columns = p.schema;
    TrainingSettings &t = m.settings;
    t.ntree = s.ntree;
    t.nVarTry = s.nVarTry;
    t.minNodeSize = s.minNodeSize;
    t.maxNodes = s.maxNodes;
    t.seed = s.seed;
    t.nCase = p.nRealCase;
    t.replace = s.replace;
    t.sampleSize = s.sampleSize;
    t.strataColumn = o.strata;
    t.importance = s.importance;
    t.localImportance = s.localImportance;
    t.permRepeats = s.permRepeats;
    t.condMaxSplits = s.condMaxSplits;
    t.conditioningVariables = s.conditioning;
    t.proximity = s.proximity;
    t.oobProximity = s.oobProx;
    t.biasCorrection = s.biasCorr;
    const bool regression = p.kind == ForestKind::Regression;
    if (!regression) t.classWeight = r.classWeight;
    compactForest(r.forest, s.maxNodes, regression);
    m.forest = std::move(r.forest);
    m.cutoff = s.cutoff;
    m.hasBiasCoef = s.biasCorr;
    m.biasCoef[0] = r.biasCoef[0];
    m.biasCoef[1] = r.biasCoef[1];
    m.oobError = r.oobError;
    m.testError = r.testError;
    const int nVar = static_cast<int>(p.schema.size());
    if (regression) {
        m.responseVariance = populationVariance(p.response);
        m.importanceColumns = s.importance ? 2 : 1;
        m.importance = r.importance;
        if (s.importance) m.importanceSD = r.importanceSD;
    } else {
        const int nClass = static_cast<int>(p.classLabels.size());
        m.confusion.assign(static_cast<std::size_t>(nClass) * nClass, 0);
        // oobClass stays 0 for a case that was never out of bag.
        for (std::int64_t n = 0; n < r.nCase; ++n) {
            const int truth = p.kind == ForestKind::Unsupervised ? (n < p.nRealCase ? 1 : 2) : p.classCode[n];
            const int voted = r.oobClass[n];
            if (voted >= 1) ++m.confusion[static_cast<std::size_t>(truth - 1) * nClass + (voted - 1)];
        }
        m.importanceColumns = s.importance ? nClass + 2 : 1;
        m.importance = r.importance;
        if (s.importance) m.importanceSD = r.importanceSD;
        m.importance.resize(static_cast<std::size_t>(nVar) * m.importanceColumns);
    }
    if (s.keepInBag) m.keptInBag = r.keptInBag;
    return m;
}

// ---- tables written next to the model ---------------------------------------

std::string header(const std::string &first, const std::vector<std::string> &names) {
    std::string line = csvField(first);
    for (const std::string &n : names) line += "," + csvField(n);
    return line + "\n";
}

void writeSquare(OutputFile &out, const RealVec &matrix, std::int64_t n, std::int64_t rows,
                 const std::vector<std::string> &rowNames, const std::vector<std::string> &colNames) {
    out.write(header("row", colNames));
    const std::int64_t cols = static_cast<std::int64_t>(colNames.size());
    for (std::int64_t i = 0; i < rows; ++i) {
        std::string line = csvField(rowNames[i]);
        for (std::int64_t j = 0; j < cols; ++j) line += "," + formatDouble(matrix[i + j * n]);
        out.write(line + "\n");
    }
}

std::vector<std::string> numbered(const std::string &prefix, std::int64_t count) {
    std::vector<std::string> names;
    for (std::int64_t i = 1; i <= count; ++i) names.push_back(prefix + std::to_string(i));
    return names;
}

std::string classOrNA(const std::vector<std::string> &labels, int code) {
    return code >= 1 && code <= static_cast<int>(labels.size()) ? csvField(labels[code - 1]) : "NA";
}

void writeOobPredictions(OutputFile &out, const Prepared &p, const Results &r) {
    const bool regression = p.kind == ForestKind::Regression;
    std::vector<std::string> cols{"observed", "predicted", "oob.trees"};
    if (!regression)
        for (const std::string &c : p.classLabels) cols.push_back("votes." + c);
    out.write(header("row", cols));
    const std::size_t k = p.classLabels.size();
    for (std::int64_t n = 0; n < p.nRealCase; ++n) {
        std::string line = std::to_string(n + 1);
        if (regression) {
            const bool seen = r.oobCount[n] > 0;
            line += "," + formatDouble(p.response[n]) + "," + (seen ? formatDouble(r.oobPred[n]) : "NA") + "," +
                    std::to_string(r.oobCount[n]);
        } else {
            std::int64_t total = 0;
            for (std::size_t c = 0; c < k; ++c) total += r.oobVotes[c + n * k];
            const int truth = p.kind == ForestKind::Unsupervised ? 1 : p.classCode[n];
            line += "," + classOrNA(p.classLabels, truth) + "," + classOrNA(p.classLabels, r.oobClass[n]) + "," +
                    std::to_string(total);
            for (std::size_t c = 0; c < k; ++c)
                line += "," + (total > 0 ? formatDouble(static_cast<double>(r.oobVotes[c + n * k]) /
                                                        static_cast<double>(total))
                                         : std::string("NA"));
        }
        out.write(line + "\n");
    }
}

void writeTestPredictions(OutputFile &out, const Prepared &p, const Results &r, int ntree) {
    const bool regression = p.kind == ForestKind::Regression;
    std::vector<std::string> cols;
    if (p.testLabelled) cols.push_back("observed");
    cols.push_back("predicted");
    if (!regression)
        for (const std::string &c : p.classLabels) cols.push_back("votes." + c);
    out.write(header("row", cols));
    const std::size_t k = p.classLabels.size();
    for (std::int64_t n = 0; n < p.nTest; ++n) {
        std::string line = std::to_string(n + 1);
        if (regression) {
            if (p.testLabelled) line += "," + formatDouble(p.testResponse[n]);
            line += "," + formatDouble(r.testPred[n]);
        } else {
            if (p.testLabelled) line += "," + classOrNA(p.classLabels, p.testClass[n]);
            line += "," + classOrNA(p.classLabels, r.testClass[n]);
            for (std::size_t c = 0; c < k; ++c) line += "," + formatDouble(r.testVotes[c + n * k] / ntree);
        }
        out.write(line + "\n");
    }
}

void writeLocalImportance(OutputFile &out, const Prepared &p, const Results &r) {
    std::vector<std::string> names;
    for (const ColumnSchema &c : p.schema) names.push_back(c.name);
    out.write(header("row", names));
    const std::size_t nVar = names.size();
    for (std::int64_t n = 0; n < p.nRealCase; ++n) {
        std::string line = std::to_string(n + 1);
        for (std::size_t v = 0; v < nVar; ++v) line += "," + formatDouble(r.localImportance[v + n * nVar]);
        out.write(line + "\n");
    }
}

void writeLastPermutation(OutputFile &out, const Prepared &p, const Settings &s, const Results &r) {
    std::vector<std::string> names;
    for (const ColumnSchema &c : p.schema) {
        names.push_back(c.name);
        if (s.condMaxSplits > 0) names.push_back(c.name + ".group");
    }
    out.write(header("row", names));
    const std::size_t nVar = p.schema.size();
    for (std::int64_t n = 0; n < r.nCase; ++n) {
        std::string line = std::to_string(n + 1);
        for (std::size_t v = 0; v < nVar; ++v) {
            const double value = r.lastPermutedX[n + v * r.nCase];
            line += "," + (std::isnan(value) ? std::string("NA") : formatDouble(value));
            if (s.condMaxSplits > 0) {
                const int g = r.lastGroupCode[n + v * r.nCase];
                line += "," + (g < 0 ? std::string("NA") : std::to_string(g));
            }
        }
        out.write(line + "\n");
    }
}

void printTestSummary(const Prepared &p, const Results &r, const Model &m) {
    if (!p.testLabelled) {
        if (p.hasTest) std::printf("Test set: %lld rows predicted (no target column to score them)\n",
                                   static_cast<long long>(p.nTest));
        return;
    }
    const int ntree = m.settings.ntree;
    if (p.kind == ForestKind::Regression) {
        const double mse = r.testError[ntree - 1];
        std::printf("Test set mean squared error: %s, variance explained: %s%%\n", fixed(mse, 6).c_str(),
                    fixed(100.0 * (1.0 - mse / populationVariance(p.testResponse)), 2).c_str());
        return;
    }
    const std::size_t k = p.classLabels.size();
    std::printf("Test set error rate: %s%%\n", fixed(100.0 * r.testError[(k + 1) * (ntree - 1)], 2).c_str());
    std::vector<std::int64_t> counts(k * k, 0);
    for (std::int64_t n = 0; n < p.nTest; ++n)
        if (r.testClass[n] >= 1) ++counts[(p.testClass[n] - 1) * k + (r.testClass[n] - 1)];
    std::printf("Test set confusion matrix:\n");
    printConfusion(stdout, p.classLabels, counts);
}

}  // namespace

int runTrain(const TrainOptions &o) {
    const char separator = separatorFrom(o.separator, "--sep");
    requireRange(o.trees, 1, kIntLimit, "--trees");
    if (o.minNodeSize) requireRange(*o.minNodeSize, 1, kIntLimit, "--min-node-size");
    if (o.traceEvery) requireRange(*o.traceEvery, 1, kIntLimit, "--trace");
    requireRange(o.permRepeats, 1, 1000000, "--perm-repeats");
    requireRange(o.condMaxSplits, 1, 30, "--cond-max-splits");
    if (o.type != "auto" && o.type != "classification" && o.type != "regression" && o.type != "unsupervised")
        throw InputError("--type must be classification, regression or unsupervised (got " + quoted(o.type) + ")");
    for (int v : o.sampleSize)
        if (v < 0) throw InputError("--sample-size must not be negative (got " + std::to_string(v) + ")");
    const std::vector<std::pair<std::string, std::string>> outputs{
        {o.model, "--model"},
        {o.proximityFile, "--proximity"},
        {o.testProximityFile, "--test-proximity"},
        {o.localImportanceFile, "--local-importance"},
        {o.lastPermutationFile, "--last-permutation"},
        {o.oobPredictionsFile, "--oob-predictions"},
        {o.testPredictionsFile, "--test-predictions"}};
    std::set<std::string> seen;
    for (const auto &[path, option] : outputs) {
        if (path.empty()) continue;
        if (path == "-") throw InputError(option + " needs a file name");
        checkOutputPath(path, option);
        if (!seen.insert(path).second) throw InputError(option + ": " + path + " is named for two outputs");
        if (path == o.data || path == o.testFile) throw InputError(option + ": " + path + " is an input file");
    }

    const Prepared p = prepareData(o, separator);
    const Settings s = decideSettings(o, p);

    std::printf("Training a %s forest of %d trees on %lld rows and %zu variables\n", kindName(p.kind), s.ntree,
                static_cast<long long>(p.nRealCase), p.schema.size());
    if (isClassForest(p.kind) && s.traceEvery > 0 && s.traceEvery <= s.ntree) {
        std::printf("Error rates in %% by class number:");
        for (std::size_t c = 0; c < p.classLabels.size(); ++c)
            std::printf(" %zu = %s%s", c + 1, p.classLabels[c].c_str(), c + 1 < p.classLabels.size() ? "," : "\n");
    }
    Results r = p.kind == ForestKind::Regression ? trainRegression(p, s) : trainClassification(p, s);
    Model model = buildModel(o, p, s, r);
    // The trainer's output must be a model this program can read back.
    validateModel(model, "the trained forest");

    std::vector<std::unique_ptr<OutputFile>> files;
    auto open = [&](const std::string &path) -> OutputFile & {
        files.push_back(std::make_unique<OutputFile>(path));
        return *files.back();
    };
    open(o.model).write(serializeModel(model));
    const std::vector<std::string> trainNames = numbered("", p.nRealCase);
    std::vector<std::string> rowNames = trainNames;
    if (!o.proximityFile.empty()) writeSquare(open(o.proximityFile), r.proximity, p.nRealCase, p.nRealCase, rowNames, trainNames);
    if (!o.testProximityFile.empty()) {
        std::vector<std::string> cols = numbered("test.", p.nTest);
        const std::vector<std::string> train = numbered("train.", p.nRealCase);
        cols.insert(cols.end(), train.begin(), train.end());
        writeSquare(open(o.testProximityFile), r.proxTest, p.nTest, p.nTest, numbered("", p.nTest), cols);
    }
    if (!o.localImportanceFile.empty()) writeLocalImportance(open(o.localImportanceFile), p, r);
    if (!o.lastPermutationFile.empty()) writeLastPermutation(open(o.lastPermutationFile), p, s, r);
    if (!o.oobPredictionsFile.empty()) writeOobPredictions(open(o.oobPredictionsFile), p, r);
    if (!o.testPredictionsFile.empty()) writeTestPredictions(open(o.testPredictionsFile), p, r, s.ntree);
    std::vector<OutputFile *> all;
    for (auto &f : files) all.push_back(f.get());
    commitAll(all);

    std::printf("\n");
    printForestLine(stdout, model);
    printErrorSummary(stdout, model, false);
    printTestSummary(p, r, model);
    if (o.importance || s.localImportance) printImportance(stdout, model);
    std::printf("Model written to %s\n", o.model.c_str());
    return 0;
}

}  // namespace thornbeck::cli
