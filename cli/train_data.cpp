// Data preparation for `thornbeck train`: reads the training CSV file,
// decides the kind of forest, encodes the predictors, the target and the
// strata, and matches a test file to the training columns.
#include <algorithm>
#include <limits>
#include <set>

#include "csv_reader.h"
#include "errors.h"
#include "train_parts.h"

namespace thornbeck::cli {
namespace {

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
    if (o.type == "regression" && forced)
        throw InputError("--categorical " + quoted(o.target) + " is the target, which --type regression reads as numbers");
    if (o.type == "classification" || forced) return ForestKind::Classification;
    if (o.type == "regression") {
        if (!target->allNumeric) {
            const bool nonFinite = target->notes().firstNonFiniteRow == target->notes().firstTextRow;
            throw InputError(o.data + ": row " + std::to_string(target->notes().firstTextRow) + ", target column " +
                             quoted(target->name) + ": " +
                             (nonFinite ? excerpt(target->notes().firstText) + " is not a finite number"
                                        : quoted(target->notes().firstText) + " is not a number") +
                             " (regression needs a numeric target)");
        }
        return ForestKind::Regression;
    }
    // Read like any column: a mostly numeric target with a stray field is
    // refused rather than taken for class labels.
    return schemaOf(*target, ColumnType::Auto, o.data, kManyLabels).categorical ? ForestKind::Classification
                                                                                : ForestKind::Regression;
}

// Writes one variable into row m of the case-contiguous predictor matrix.
void fillRow(RealVec &x, std::size_t nVar, std::size_t m, const std::vector<double> &values) {
    for (std::size_t n = 0; n < values.size(); ++n) x[m + n * nVar] = values[n];
}

// The weights of a --case-weights column: finite numbers, none negative,
// not all 0; each fault names the row (1-based, after the header). Weights
// all equal draw as no weights do and are dropped: the forest is then the
// one grown without them.
RealVec caseWeightsOf(const CsvColumn &c, const std::string &file) {
    const std::string what = "--case-weights column " + quoted(c.name) + " of " + file;
    if (!c.allNumeric) {
        const CsvColumnNotes &notes = c.notes();
        const bool text = notes.firstTextRow != 0 &&
                          (notes.firstNonFiniteRow == 0 || notes.firstTextRow < notes.firstNonFiniteRow);
        throw InputError(what + ": row " + std::to_string(text ? notes.firstTextRow : notes.firstNonFiniteRow) +
                         " holds " + quoted(text ? notes.firstText : notes.firstNonFinite) +
                         ", not a finite number");
    }
    bool anyPositive = false, allEqual = true;
    for (std::size_t n = 0; n < c.numbers.size(); ++n) {
        const double w = c.numbers[n];
        if (w < 0.0) throw InputError(what + ": row " + std::to_string(n + 1) + " has a negative weight");
        anyPositive = anyPositive || w > 0.0;
        allEqual = allEqual && w == c.numbers[0];
    }
    if (!anyPositive) throw InputError(what + ": every weight is 0, so no row could be drawn");
    return allEqual ? RealVec() : c.numbers;
}

}  // namespace

Prepared prepareData(const TrainOptions &o, char separator) {
    CsvOptions csv;
    csv.separator = separator;
    csv.decimal = o.decimal;
    const std::set<std::string> excluded(o.exclude.begin(), o.exclude.end());
    csv.keep = [&](const std::string &name) { return excluded.count(name) == 0; };
    const std::set<std::string> forcedCategorical(o.categorical.begin(), o.categorical.end());
    csv.labelLimitFor = [&](const std::string &name) {
        return name == o.target || name == o.strata ? kManyLabels
                                                    : static_cast<std::size_t>(kMaxFactorLevels);
    };
    // Columns of numbers keep few labels: only one with text, or one given
    // to --categorical, is read as levels.
    csv.numericLabelLimitFor = [&](const std::string &name) {
        return name == o.target || name == o.strata || forcedCategorical.count(name) != 0
                   ? std::numeric_limits<std::size_t>::max()
                   : static_cast<std::size_t>(kMaxLevels);
    };
    // The predictors are read straight into the rows of the predictor
    // matrix: a column given to --categorical as its labels' codes, one
    // given to --numeric as its numbers, any other as numbers until a field
    // is not one.
    const std::set<std::string> forcedNumeric(o.numeric.begin(), o.numeric.end());
    csv.direct = [&](const std::string &name) {
        return name != o.target && name != o.strata && name != o.caseWeights;
    };
    csv.directMode = [&](const std::string &name) {
        return forcedCategorical.count(name) != 0 ? DirectMode::Codes
               : forcedNumeric.count(name) != 0   ? DirectMode::Numbers
                                                  : DirectMode::Auto;
    };
    CsvTable table = readCsvFile(o.data, csv);
    auto requireColumn = [&](const std::string &name, const std::string &option) -> CsvColumn * {
        if (excluded.count(name) != 0) throw InputError(option + " " + quoted(name) + " is also given to --exclude");
        for (CsvColumn &c : table.columns)
            if (c.name == name) return &c;
        throw InputError(option + ": " + o.data + " has no column " + quoted(name));
    };
    for (const std::string &name : o.exclude)
        if (std::find(table.header.begin(), table.header.end(), name) == table.header.end())
            throw InputError("--exclude: " + o.data + " has no column " + quoted(name));
    const std::set<std::string> categorical(o.categorical.begin(), o.categorical.end());
    const std::set<std::string> numeric(o.numeric.begin(), o.numeric.end());
    for (const std::string &name : o.categorical) requireColumn(name, "--categorical");
    for (const std::string &name : o.numeric) {
        requireColumn(name, "--numeric");
        if (categorical.count(name) != 0) throw InputError("--numeric " + quoted(name) + " is also given to --categorical");
        if (name == o.target)
            throw InputError("--numeric " + quoted(name) + " is the target; --type regression reads it as numbers");
        if (name == o.strata) throw InputError("--numeric " + quoted(name) + " is the strata column");
    }
    for (const std::string &name : o.categorical)
        if (name == o.caseWeights) throw InputError("--categorical " + quoted(name) + " is the case weights column");
    if (table.rowCount == 0) throw InputError(o.data + ": no data rows");

    CsvColumn *target = o.target.empty() ? nullptr : requireColumn(o.target, "--target");
    CsvColumn *strata = o.strata.empty() ? nullptr : requireColumn(o.strata, "--strata");
    CsvColumn *weights = o.caseWeights.empty() ? nullptr : requireColumn(o.caseWeights, "--case-weights");
    if (weights != nullptr && (weights == target || weights == strata))
        throw InputError("--case-weights " + quoted(o.caseWeights) + " is also the " +
                         (weights == target ? "target" : "strata") + " column");

    Prepared p;
    p.kind = decideKind(o, target);
    p.nRealCase = table.rowCount;
    if (p.kind == ForestKind::Classification) {
        const ColumnSchema classes = schemaOf(*target, ColumnType::Categorical, o.data, kManyLabels);
        if (classes.levels.size() < 2)
            throw InputError("target column " + quoted(o.target) + " has a single class (" +
                             quoted(classes.levels[0]) + "); classification needs at least two");
        p.classLabels = classes.levels;
        p.classCode = encodeLevels(*target, classes);
    } else if (p.kind == ForestKind::Regression) {
        p.response = std::move(target->numbers);
    } else {
        p.classLabels = {"original", "synthetic"};
    }
    if (weights != nullptr) p.caseWeight = caseWeightsOf(*weights, o.data);
    if (strata != nullptr) {
        const ColumnSchema s = schemaOf(*strata, ColumnType::Categorical, o.data, kManyLabels);
        p.strataLabels = s.levels;
        p.stratum = encodeLevels(*strata, s);
    }

    // Every schema first (so that a bad column is refused before the matrix
    // is taken), then the matrix, taken over from the reader's rows a chunk
    // at a time (the data is held once, plus a chunk), and the categorical
    // columns' codes turned into level numbers in place. An unsupervised
    // matrix has room for the synthetic cases.
    std::vector<CsvColumn *> predictors;
    p.schema.reserve(table.columns.size());
    predictors.reserve(table.columns.size());
    for (CsvColumn &c : table.columns) {
        if (c.name == o.target || c.name == o.strata || c.name == o.caseWeights) continue;
        const ColumnType type = categorical.count(c.name) != 0 ? ColumnType::Categorical
                                : numeric.count(c.name) != 0   ? ColumnType::Numeric
                                                               : ColumnType::Auto;
        p.schema.push_back(schemaOf(c, type, o.data));
        predictors.push_back(&c);
    }
    if (p.schema.empty()) throw InputError(o.data + ": no predictor columns left");
    const std::size_t nVar = p.schema.size();
    const std::int64_t nCase = p.kind == ForestKind::Unsupervised ? 2 * p.nRealCase : p.nRealCase;
    entries(static_cast<std::int64_t>(nVar), nCase, "the data");
    std::vector<std::vector<std::int32_t>> levelOf(nVar);
    for (std::size_t m = 0; m < nVar; ++m) {
        if (p.schema[m].categorical) levelOf[m] = levelNumbersOf(*predictors[m], p.schema[m]);
        *predictors[m] = CsvColumn();
    }
    table.direct.moveInto(p.x, nCase);
    for (std::size_t m = 0; m < nVar; ++m) {
        if (levelOf[m].empty()) continue;
        const std::vector<std::int32_t> &level = levelOf[m];
        for (std::int64_t n = 0; n < p.nRealCase; ++n) {
            double &v = p.x[m + static_cast<std::size_t>(n) * nVar];
            v = level[static_cast<std::size_t>(v)];
        }
    }

    if (!o.testFile.empty()) {
        p.hasTest = true;
        CsvOptions testCsv;
        testCsv.separator = separator;
        testCsv.decimal = o.decimal;
        std::set<std::string> wanted;
        for (const ColumnSchema &s : p.schema) wanted.insert(s.name);
        if (!o.target.empty()) wanted.insert(o.target);
        testCsv.keep = [&](const std::string &name) { return wanted.count(name) != 0; };
        testCsv.labelLimitFor = [&](const std::string &name) {
            return name == o.target ? kManyLabels : static_cast<std::size_t>(2 * kMaxFactorLevels);
        };
        // A blank target leaves the test set unlabelled: predicted, not scored.
        testCsv.allowMissing = [&](const std::string &name) { return name == o.target; };
        CsvTable test = readCsvFile(o.testFile, testCsv);
        if (test.rowCount == 0) throw InputError(o.testFile + ": no data rows");
        p.nTest = test.rowCount;
        p.xTest.assign(entries(static_cast<std::int64_t>(nVar), p.nTest, "the test data"), 0.0);
        for (std::size_t m = 0; m < nVar; ++m) {
            const CsvColumn *c = test.find(p.schema[m].name);
            if (c == nullptr) throw InputError(o.testFile + ": column " + quoted(p.schema[m].name) + " is missing");
            fillRow(p.xTest, nVar, m,
                    encodeForSchema(*c, p.schema[m], o.testFile, o.unseenLevels == "right"));
        }
        const CsvColumn *testTarget = o.target.empty() ? nullptr : test.find(o.target);
        if (testTarget != nullptr && testTarget->missingCount > 0) {
            p.testNote = o.testFile + ": " + blankNote(*testTarget);
            testTarget = nullptr;
        }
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

}  // namespace thornbeck::cli
