// Data preparation for `thornbeck train`: reads the training CSV file,
// decides the kind of forest, encodes the predictors, the target and the
// strata, and matches a test file to the training columns.
#include <algorithm>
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


}  // namespace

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

}  // namespace thornbeck::cli
