// Reads a CSV file (RFC 4180: header row, quoted fields, doubled quotes,
// CRLF or LF, a chosen separator, a UTF-8 byte order mark) column by
// column. Every field of a kept column is classified as a finite number, a
// number that is not finite, or text, and is also recorded as a label, so
// that the caller can decide afterwards whether the column is numeric or
// categorical. Labels are kept only up to a per-column limit, so a numeric
// column with many distinct values costs a double a row.
//
// Numbers are plain decimals (optional sign, digits, point, exponent;
// spaces around them allowed). A decimal too large for a double, and the
// words inf, infinity and nan, are numbers that are not finite; one too
// small for the smallest subnormal double reads as 0 (as strtod and R read
// it), one in the subnormal range as the nearest subnormal.
#ifndef THORNBECK_CLI_CSV_READER_H
#define THORNBECK_CLI_CSV_READER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace thornbeck::cli {

struct CsvColumn {
    std::string name;
    int position = 0;                 // 0-based position in the header
    bool allNumeric = true;           // every field is a finite number
    std::int64_t firstTextRow = 0;    // first row (1-based) whose field is not a finite number
    std::string firstText;            // its field
    std::int64_t numberCount = 0;     // fields that are decimals, finite or too large
    std::int64_t firstNonFiniteRow = 0;  // first row holding a number that is not finite
    std::string firstNonFinite;
    std::vector<double> numbers;      // one per row; NaN for text fields
    std::vector<std::string> labels;  // distinct fields, in order of appearance
    std::vector<std::int64_t> labelFirstRow;
    std::vector<std::int32_t> codes;  // index into labels, one per row (-1: missing)
    std::int64_t missingCount = 0;    // missing fields (only where allowed)
    std::int64_t firstMissingRow = 0;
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
    // Columns whose missing fields are counted (NaN, code -1) rather than
    // refused; by default none.
    std::function<bool(const std::string &)> allowMissing;
};

struct CsvTable {
    std::string source;                 // file name for messages
    std::vector<std::string> header;    // every column name, kept or not
    std::vector<CsvColumn> columns;     // the kept columns, in header order
    std::int64_t rowCount = 0;          // rows read so far
    std::int64_t firstRow = 1;          // row number of the first row held (see CsvReader::clearRows)

    const CsvColumn *find(const std::string &name) const;
};

enum class NumberKind { Finite, NonFinite, NotNumber };

// Classifies a field by the rules above and gives its value (infinite or
// NaN for a number that is not finite).
NumberKind classifyNumber(std::string_view field, double &value);
// True for a finite number only.
bool parseNumber(std::string_view field, double &value);

// True for the fields that stand for a missing value: empty, or NA.
bool isMissing(std::string_view field);

// Incremental reader: feed() the bytes in pieces, then finish(). Errors
// (malformed quoting, ragged rows, missing values, duplicate or empty column
// names) throw InputError naming the file, row or line and column.
class CsvReader {
public:
    CsvReader(std::string source, CsvOptions options);

    void feed(const char *data, std::size_t length);
    CsvTable finish();

    // After a feed(): true once the header has been read.
    bool hasHeader() const { return !inHeader_; }
    // The rows read so far (and the header).
    const CsvTable &table() const { return table_; }
    // Drops the rows held so far (numbers and codes), keeping the labels and
    // the row count, so that a caller can take a file in blocks of rows.
    void clearRows();

private:
    void parse(bool atEnd);
    bool record(std::size_t &at, bool atEnd);
    void onRecord();
    void startHeader();
    void addValue(CsvColumn &column, std::string_view field);
    [[noreturn]] void malformed(const std::string &what) const;

    CsvOptions options_;
    CsvTable table_;
    std::string buffer_;          // bytes not yet parsed (the tail of a record)
    std::size_t bomMatched_ = 0;  // bytes of a byte order mark seen at the start
    bool bomDone_ = false;
    bool stops_[256] = {};        // the bytes that end an unquoted field
    std::vector<int> keptIndex_;  // header position -> index in columns, or -1
    std::vector<std::size_t> limits_;
    std::vector<char> missingAllowed_;
    std::vector<std::unordered_map<std::string, std::int32_t>> labelIndex_;
    std::vector<std::string_view> fields_;
    std::deque<std::string> unquoted_;  // fields with doubled quotes, undone
    bool inHeader_ = true;
    std::int64_t line_ = 1;  // line at the start of the record being parsed
};

// Reads a whole file (or "-" for standard input).
CsvTable readCsvFile(const std::string &path, const CsvOptions &options);
// Reads bytes held in memory; `source` names them in messages.
CsvTable readCsvBytes(std::string_view bytes, const std::string &source, const CsvOptions &options);

// Opens a file for reading ("-" is standard input); throws InputError naming
// it when it cannot be opened. readChunk returns 0 at the end.
int openInput(const std::string &path);
std::size_t readChunk(int fd, char *buffer, std::size_t size, const std::string &path);

}  // namespace thornbeck::cli

#endif
