// Column schemas and the encoding of CSV columns into the core's predictor
// matrix: a numeric column as its numbers, a categorical one as 1-based
// level numbers. Training decides the schema; prediction matches new data to
// a stored schema by column name and level label.
#ifndef THORNBECK_CLI_DATA_FRAME_H
#define THORNBECK_CLI_DATA_FRAME_H

#include <cstdint>
#include <string>
#include <vector>

#include "csv_reader.h"

namespace thornbeck::cli {

// Levels a split holds as a 32-bit code: the most a categorical predictor
// of a single-stream forest (or of a model file before version 3) may have.
inline constexpr int kMaxLevels = 32;
// The most levels of a categorical predictor: beyond 32 a split holds its
// left levels as a level set in its tree's pool.
inline constexpr int kMaxFactorLevels = 1 << 20;

struct ColumnSchema {
    std::string name;
    bool categorical = false;
    std::vector<std::string> levels;  // sorted labels; empty for numeric

    // What the core is told: 1 for numeric, the level count for categorical.
    // A categorical column with a single level is constant and is passed as
    // numeric (the value 1), which the core cannot split on anyway.
    int levelCount() const { return categorical && levels.size() >= 2 ? static_cast<int>(levels.size()) : 1; }
};

// Sorts labels: numerically when every label is a number (with that decimal
// mark), else by bytes.
std::vector<std::string> sortedLabels(std::vector<std::string> labels, char decimal = '.');

// How a training column is to be read: decided by its fields, or forced.
enum class ColumnType { Auto, Categorical, Numeric };

// Schema of a training column. Left to its fields, a column of finite
// numbers is numeric and a column that is mostly text is categorical; a
// column that is mostly numbers but holds a number that is not finite or a
// few fields that are not numbers is refused, naming the first such row and
// field (a stray "1,000" must not turn a numeric column into levels). Forced
// numeric, every field must be a finite number. More than `levelLimit`
// levels is an error.
ColumnSchema schemaOf(const CsvColumn &column, ColumnType type, const std::string &source,
                      std::size_t levelLimit = kMaxFactorLevels);

// The values of a column under its own training schema: numbers, or 1-based
// level numbers.
std::vector<double> encodeColumn(const CsvColumn &column, const ColumnSchema &schema);
// The 1-based level number of each of the column's labels (label codes in
// order of appearance) under its schema; -1 where a label is not a level.
std::vector<std::int32_t> levelNumbersOf(const CsvColumn &column, const ColumnSchema &schema);
std::vector<std::int32_t> encodeLevels(const CsvColumn &column, const ColumnSchema &schema);

// The values of a column of new data under a stored schema; non-numbers in a
// numeric column are errors naming row and column, and so are unknown
// levels unless `unseenAllowed`: then an unknown level becomes
// kUnseenLevelCode, outside every column's levels, which the library routes
// by the model's policy.
inline constexpr double kUnseenLevelCode = 0.0;
std::vector<double> encodeForSchema(const CsvColumn &column, const ColumnSchema &schema,
                                    const std::string &source, bool unseenAllowed = false);
std::vector<std::int32_t> levelsForSchema(const CsvColumn &column, const ColumnSchema &schema,
                                          const std::string &source, const std::string &what);

// "give --decimal , to read decimal commas" when the column's fields look
// like numbers written with the other decimal mark; else empty.
std::string decimalMarkHint(const CsvColumn &column);

// For a target column with missing fields (read with allowMissing): 'column
// "y" is blank', or 'column "y" has 3 blank fields (the first in row 7)'.
std::string blankNote(const CsvColumn &column);

// Predictor matrix, nVar rows and one column per case (case-contiguous), from
// one value vector per variable.
std::vector<double> predictorMatrix(const std::vector<std::vector<double>> &variables, std::int64_t nCase);

}  // namespace thornbeck::cli

#endif
