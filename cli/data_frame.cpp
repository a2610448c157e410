// Column kinds, level sorting and the matching of new data to a model.
#include "data_frame.h"

#include <algorithm>
#include <unordered_map>

#include "errors.h"

namespace thornbeck::cli {

// The order is numeric only when every label parses as a finite number; a single one that does not
// makes the whole list sort by bytes. So "9", "10" stay in that order, while "9", "10", "x" become
// "10", "9", "x". An empty list comes back empty.
std::vector<std::string> sortedLabels(std::vector<std::string> labels, char decimal) {
    std::vector<double> values(labels.size());
    bool numeric = true;
    for (std::size_t i = 0; i < labels.size() && numeric; ++i) numeric = parseNumber(labels[i], values[i], decimal);
    if (!numeric) {
        std::sort(labels.begin(), labels.end());
        return labels;
    }
    std::vector<std::size_t> order(labels.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Equal numbers written differently ("1", "1.0") keep a fixed order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return values[a] < values[b] || (values[a] == values[b] && labels[a] < labels[b]);
    });
    std::vector<std::string> sorted;
    sorted.reserve(labels.size());
    // The strings are moved out only after the sort, because its comparison still reads them. Each
    // index occurs once in the order, so no string is moved twice.
    for (std::size_t i : order) sorted.push_back(std::move(labels[i]));
    return sorted;
}

namespace {

// The first field of a column that is not a finite number, as a message.
std::string firstNonNumber(const CsvColumn &column, const std::string &source) {
    // Needs a column whose allNumeric is false; otherwise the notes hold no such field and the
    // message would name row 0.
    const std::string where = source + ": row " + std::to_string(column.notes().firstTextRow) + ", column " +
                              quoted(column.name) + ": ";
    // The first text row also counts numbers that are not finite, so equal rows mean that the
    // offending field is itself inf, nan or a decimal too large for a double.
    if (column.notes().firstNonFiniteRow == column.notes().firstTextRow)
        return where + excerpt(column.notes().firstText) + " is not a finite number";
    return where + quoted(column.notes().firstText) + " is not a number";
}

// Whether the column's fields look like numbers written with the other
// decimal mark: some would be numbers with it, none uses the mark read,
// and with them the numbers are the most of the fields.
bool otherDecimalMark(const CsvColumn &column) {
    // With 10 rows, 2 plain numbers and 4 fields such as "0,5", 2 * (2 + 4) = 12 exceeds 10 and
    // the answer is yes. With 3 such fields it is 10 against 10, and no: exactly half is not
    // enough.
    const auto rows = column.valueCount();
    return column.otherMarkCount > 0 && !column.usesDecimalMark &&
           2 * (column.numberCount + column.otherMarkCount) > rows;
}

std::string decimalHint(const CsvColumn &column) {
    return column.decimal == '.' ? "give --decimal , to read decimal commas" : "give --decimal . to read decimal points";
}

}  // namespace

// An empty string means that the other mark would not explain the column's text.
std::string decimalMarkHint(const CsvColumn &column) {
    return otherDecimalMark(column) ? decimalHint(column) : std::string();
}

// Decides between numeric and categorical. Numeric insists on finite numbers, Categorical takes
// the fields as they are, and Auto goes by the content: all numbers gives numeric, mostly numbers
// with some text is an error, and the rest becomes categorical. A column without rows counts as
// all numeric, so under Auto it is numeric.
ColumnSchema schemaOf(const CsvColumn &column, ColumnType type, const std::string &source,
                      std::size_t levelLimit) {
    ColumnSchema schema;
    schema.name = column.name;
    if (type == ColumnType::Numeric && !column.allNumeric)
        throw InputError(firstNonNumber(column, source) + " (the column is given to --numeric)");
    if (type == ColumnType::Auto && !column.allNumeric) {
        const auto rows = column.valueCount();
        const bool nonFinite = column.notes().firstNonFiniteRow == column.notes().firstTextRow;
        // Tested before the plain majority below, which such a column can miss: with 3 whole
        // numbers and 6 fields like "0,5" in 10 rows, numberCount is only 3, and the column would
        // silently become categorical.
        if (otherDecimalMark(column))
            throw InputError(firstNonNumber(column, source) + ", though " +
                             std::to_string(column.numberCount + column.otherMarkCount) + " of " +
                             std::to_string(rows) + " values would be with a decimal " +
                             (column.decimal == '.' ? "comma" : "point") + "; " + decimalHint(column) +
                             ", or --categorical " + column.name + " to read the column as categorical");
        // Text in a column that is more than half numbers is taken for a mistake in the data: 6
        // numbers in 10 rows throw, 5 in 10 go on as categorical.
        if (2 * column.numberCount > rows)
            throw InputError(firstNonNumber(column, source) +
                             (nonFinite ? std::string()
                                        : ", though " + std::to_string(column.numberCount) + " of " +
                                              std::to_string(rows) + " values are; correct it, or give --categorical " +
                                              column.name + " to read the column as categorical"));
    }
    schema.categorical = type == ColumnType::Categorical || (type == ColumnType::Auto && !column.allNumeric);
    if (!schema.categorical) return schema;
    // A column that held too many distinct numbers before its first text
    // field kept no labels (see CsvOptions::numericLabelLimitFor).
    if (column.labelsOverflow && type == ColumnType::Auto &&
        column.notes().overflowRow < column.notes().firstTextRow)
        throw InputError(source + ": column " + quoted(column.name) + " holds more than " +
                         std::to_string(column.labels.size()) + " distinct numbers and then text (row " +
                         std::to_string(column.notes().firstTextRow) + ": " +
                         quoted(column.notes().firstText) + "); give --categorical " + column.name +
                         " to read it as categorical");
    // The label count alone is not enough, since labels stop being kept at the column's own limit;
    // the flag tells that there were more.
    if (column.labelsOverflow || column.labels.size() > levelLimit)
        throw InputError(source + ": column " + quoted(column.name) + " has more than " +
                         std::to_string(levelLimit) + " levels");
    // The position in this list fixes the level's number (index + 1, see levelNumbers), so a
    // change in the sort order changes the encoding. The column's own decimal mark is passed so
    // that labels like "0,5" sort as numbers.
    schema.levels = sortedLabels(column.labels.strings(), column.decimal);
    return schema;
}

namespace {

// Maps each label index of the column to its 1-based level, or to -1 when the level list lacks it.
// With levels a, b, c and labels seen in the order c, x, a, the result is 3, -1, 1. Strings are
// looked up once per distinct label; rows then need only an array access.
std::vector<std::int32_t> levelNumbers(const CsvColumn &column, const std::vector<std::string> &levels) {
    std::unordered_map<std::string, std::int32_t> number;
    for (std::size_t i = 0; i < levels.size(); ++i) number.emplace(levels[i], static_cast<std::int32_t>(i + 1));
    std::vector<std::int32_t> byLabel(column.labels.size(), -1);
    for (std::size_t i = 0; i < column.labels.size(); ++i) {
        auto found = number.find(std::string(column.labels[i]));
        if (found != number.end()) byLabel[i] = found->second;
    }
    return byLabel;
}

}  // namespace

std::vector<std::int32_t> levelNumbersOf(const CsvColumn &column, const ColumnSchema &schema) {
    return levelNumbers(column, schema.levels);
}

// Every code must be a valid label index, so a column holding missing fields (code -1) must not
// come here. A column read into the row store keeps its codes elsewhere and gives an empty result.
std::vector<std::int32_t> encodeLevels(const CsvColumn &column, const ColumnSchema &schema) {
    const std::vector<std::int32_t> byLabel = levelNumbers(column, schema.levels);
    std::vector<std::int32_t> out(column.codes.size());
    for (std::size_t n = 0; n < out.size(); ++n) out[n] = byLabel[column.codes[n]];
    return out;
}

std::vector<double> encodeColumn(const CsvColumn &column, const ColumnSchema &schema) {
    if (!schema.categorical) return column.numbers;
    const std::vector<std::int32_t> levels = encodeLevels(column, schema);
    return std::vector<double>(levels.begin(), levels.end());
}

// Checks the distinct labels rather than the rows, and throws before encoding anything if one is
// unknown. The text in `what` names the kind of value in the message, and "level" also adds the
// hint about --unseen-levels.
std::vector<std::int32_t> levelsForSchema(const CsvColumn &column, const ColumnSchema &schema,
                                          const std::string &source, const std::string &what) {
    const std::vector<std::int32_t> byLabel = levelNumbers(column, schema.levels);
    // Report the unknown label that appears first in the file.
    std::int64_t badRow = 0;
    std::string badLabel;
    for (std::size_t i = 0; i < byLabel.size(); ++i)
        if (byLabel[i] < 0 && (badRow == 0 || column.labels.firstRow(i) < badRow)) {
            badRow = column.labels.firstRow(i);
            badLabel = std::string(column.labels[i]);
        }
    // Past the label limit some label must be unknown, since a model column
    // has at most as many levels as the limit.
    if (badRow == 0 && column.labelsOverflow) {
        badRow = column.notes().overflowRow;
        badLabel = column.notes().overflowLabel;
    }
    if (badRow != 0)
        throw InputError(source + ": row " + std::to_string(badRow) + ", column " + quoted(column.name) +
                         ": " + what + " " + quoted(badLabel) + " was not seen in training" +
                         (what == "level" ? " (--unseen-levels right or mode routes such levels)" : ""));
    // Past the check above, each kept label has a level, so no -1 from the mapping reaches the
    // result. The codes themselves must again be valid indices.
    std::vector<std::int32_t> out(column.codes.size());
    for (std::size_t n = 0; n < out.size(); ++n) out[n] = byLabel[column.codes[n]];
    return out;
}

// Encodes new data by the model's schema rather than by the column's own content: a column of
// numbers is matched as labels when the model has it as categorical, and text in a numeric one is
// refused.
std::vector<double> encodeForSchema(const CsvColumn &column, const ColumnSchema &schema,
                                    const std::string &source, bool unseenAllowed) {
    if (!schema.categorical) {
        if (!column.allNumeric)
            throw InputError(firstNonNumber(column, source) + " (the column is numeric in the model" +
                             (otherDecimalMark(column) ? "; " + decimalHint(column) : std::string()) + ")");
        return column.numbers;
    }
    if (unseenAllowed) {
        const std::vector<std::int32_t> byLabel = levelNumbers(column, schema.levels);
        std::vector<double> out(column.codes.size());
        for (std::size_t n = 0; n < out.size(); ++n) {
            const std::int32_t level = byLabel[column.codes[n]];
            // Levels start at 1, so a positive number means a known label, and -1 turns into the
            // code for unseen levels.
            out[n] = level > 0 ? static_cast<double>(level) : kUnseenLevelCode;
        }
        return out;
    }
    const std::vector<std::int32_t> levels = levelsForSchema(column, schema, source, "level");
    return std::vector<double>(levels.begin(), levels.end());
}

std::string blankNote(const CsvColumn &column) {
    // Meant for a column with at least one missing field; with none, the counts would agree only
    // for a column without rows.
    if (column.missingCount == column.valueCount())
        return "column " + quoted(column.name) + " is blank";
    return "column " + quoted(column.name) + " has " + std::to_string(column.missingCount) + " blank field" +
           (column.missingCount == 1 ? "" : "s") + " (the first in row " + std::to_string(column.notes().firstMissingRow) + ")";
}

// Lays the values out case by case: variable m of case n is at m + n * nVar, so with 3 variables,
// variable 1 of case 2 is element 7. Each variable must hold at least nCase values.
std::vector<double> predictorMatrix(const std::vector<std::vector<double>> &variables, std::int64_t nCase) {
    const std::size_t nVar = variables.size();
    std::vector<double> x(nVar * static_cast<std::size_t>(nCase));
    for (std::size_t m = 0; m < nVar; ++m)
        for (std::int64_t n = 0; n < nCase; ++n) x[m + static_cast<std::size_t>(n) * nVar] = variables[m][n];
    return x;
}

}  // namespace thornbeck::cli
