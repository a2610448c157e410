// Reads a CSV file (RFC 4180: header row, quoted fields, doubled quotes,
// CRLF or LF, a chosen separator) column by column. Every field of a kept
// column is parsed as a number when it looks like one and is also recorded
// as a label, so that the caller can decide afterwards whether the column is
// numeric or categorical. Labels are kept only up to a per-column limit, so a
// numeric column with many distinct values costs a double and an int a row.
#ifndef THORNBECK_CLI_CSV_READER_H
#define THORNBECK_CLI_CSV_READER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace thornbeck::cli {

struct CsvColumn {
    std::string name;
    int position = 0;                 // 0-based position in the header
    bool allNumeric = true;           // every field parsed as a finite number
    std::int64_t firstTextRow = 0;    // first row (1-based) that is not a number
    std::string firstText;            // its field
    std::vector<double> numbers;      // one per row; NaN for text fields
    std::vector<std::string> labels;  // distinct fields, in order of appearance
    std::vector<std::int64_t> labelFirstRow;
    std::vector<std::int32_t> codes;  // index into labels, one per row
    bool labelsOverflow = false;      // more distinct fields than the limit
    std::string overflowLabel;        // the first field beyond the limit
    std::int64_t overflowRow = 0;
};

struct CsvOptions {
    char separator = ',';
    // Columns to read; an empty function keeps every column.
    std::function<bool(const std::string &)> keep;
    // Most distinct labels kept per column; labelLimitFor overrides it.
    std::size_t labelLimit = 32;
    std::function<std::size_t(const std::string &)> labelLimitFor;
};

struct CsvTable {
    std::string source;                 // file name for messages
    std::vector<std::string> header;    // every column name, kept or not
    std::vector<CsvColumn> columns;     // the kept columns, in header order
    std::int64_t rowCount = 0;

    const CsvColumn *find(const std::string &name) const;
};

// Parses a field as a plain decimal number (optional sign, digits, point,
// exponent; spaces around it allowed). Returns false for anything else,
// including inf, nan, hexadecimal and numbers out of the double range.
bool parseNumber(std::string_view field, double &value);

// True for the fields that stand for a missing value: empty, or NA.
bool isMissing(std::string_view field);

// Incremental reader: feed() the bytes in pieces, then finish(). Errors
// (malformed quoting, ragged rows, missing values, duplicate or empty column
// names) throw InputError naming the file, row or line and column.
class CsvReader {
public:
    CsvReader(std::string source, CsvOptions options);
    ~CsvReader();
    CsvReader(const CsvReader &) = delete;
    CsvReader &operator=(const CsvReader &) = delete;

    void feed(const char *data, std::size_t length);
    CsvTable finish();

    // Callback targets of the parser; public for the C callbacks only.
    void onField(const char *text, std::size_t length);
    void onRecordEnd();

private:
    void fail(std::string message);
    void checkFailure();
    void startHeader();
    void addValue(CsvColumn &column, std::string_view field);

    struct Parser;
    Parser *parser_;
    CsvOptions options_;
    CsvTable table_;
    std::vector<int> keptIndex_;  // header position -> index in columns, or -1
    std::vector<std::size_t> limits_;
    std::vector<std::unordered_map<std::string, std::int32_t>> labelIndex_;
    std::vector<std::string> record_;
    bool inHeader_ = true;
    bool started_ = false;
    bool failed_ = false;
    std::string failure_;
    std::int64_t line_ = 1;  // line at the start of the current piece
};

// Reads a whole file (or "-" for standard input).
CsvTable readCsvFile(const std::string &path, const CsvOptions &options);
// Reads bytes held in memory; `source` names them in messages.
CsvTable readCsvBytes(std::string_view bytes, const std::string &source, const CsvOptions &options);

}  // namespace thornbeck::cli

#endif
