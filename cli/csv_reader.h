// Reads a CSV file (RFC 4180: header row, quoted fields, doubled quotes,
// CRLF, LF or CR line ends, a chosen separator, a UTF-8 byte order mark)
// column by column. Every field of a kept column is classified as a finite
// number, a number that is not finite, or text, and is also recorded as a
// label, so that the caller can decide afterwards whether the column is
// numeric or categorical. Labels are kept only up to a per-column limit, so
// a numeric column with many distinct values costs a double and a code a
// row, and a column's fixed cost is small: a file of many short columns
// takes memory in proportion to its size.
//
// Numbers are plain decimals (optional sign, digits, decimal mark, exponent;
// spaces around them allowed), the mark being a point or, when chosen, a
// comma. A decimal too large for a double, and the words inf, infinity and
// nan, are numbers that are not finite; one too small for the smallest
// subnormal double reads as 0 (as strtod and R read it), one in the
// subnormal range as the nearest subnormal.
//
// A line break inside a quoted field (CRLF, LF or a lone CR) is read as LF,
// so that the same data saved with either line end gives the same labels.
// A column name that starts with a byte order mark (a file that carries a
// second one) is refused rather than taken as part of the name.
#ifndef THORNBECK_CLI_CSV_READER_H
#define THORNBECK_CLI_CSV_READER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace thornbeck::cli {

// The distinct fields of a column in order of appearance, their bytes in
// one buffer, each with the row where it first appears.
class LabelList {
public:
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::string_view operator[](std::size_t i) const {
        const std::size_t start = i == 0 ? 0 : entries_[i - 1].end;
        return std::string_view(bytes_).substr(start, entries_[i].end - start);
    }
    std::int64_t firstRow(std::size_t i) const { return entries_[i].firstRow; }
    void add(std::string_view label, std::int64_t row) {
        bytes_.append(label);
        entries_.push_back({bytes_.size(), row});
    }
    // Gives the memory back.
    void release() {
        std::string().swap(bytes_);
        std::vector<Entry>().swap(entries_);
    }
    std::vector<std::string> strings() const {
        std::vector<std::string> all;
        all.reserve(size());
        for (std::size_t i = 0; i < size(); ++i) all.emplace_back((*this)[i]);
        return all;
    }

private:
    struct Entry {
        std::size_t end;
        std::int64_t firstRow;
    };
    std::string bytes_;
    std::vector<Entry> entries_;
};

// What a column's messages name: the first field that is not a finite
// number, and so on. Held apart, and only once there is something to hold,
// so that a plain numeric column costs little.
struct CsvColumnNotes {
    std::int64_t firstTextRow = 0;       // first row (1-based) whose field is not a finite number
    std::string firstText;               // its field
    std::int64_t firstNonFiniteRow = 0;  // first row holding a number that is not finite
    std::string firstNonFinite;
    std::int64_t firstMissingRow = 0;    // first missing field (only where allowed)
    std::string overflowLabel;           // the first field beyond the label limit
    std::int64_t overflowRow = 0;
};

// How a column read into the row store (CsvOptions::direct) keeps its
// fields in its slot of each row: as numbers (NaN for text), as label codes
// (order of appearance), or as numbers while every field is one and as
// codes from the first that is not (the codes of the rows before are kept
// aside meanwhile, a byte a row, while the column has few labels).
enum class DirectMode { Numbers, Codes, Auto };

struct CsvColumn {
    std::string name;
    int position = 0;                 // 0-based position in the header
    bool allNumeric = true;           // every field is a finite number
    bool labelsOverflow = false;      // more distinct fields than the limit
    bool usesDecimalMark = false;     // some number is written with the decimal mark
    char decimal = '.';               // the decimal mark the column was read with
    std::int64_t numberCount = 0;     // fields that are decimals, finite or too large
    // Fields that are no number as read, but would be with the other decimal
    // mark ("0,5" read with a point).
    std::int64_t otherMarkCount = 0;
    std::int64_t missingCount = 0;    // missing fields (only where allowed)
    std::vector<double> numbers;      // one per row; NaN for text fields
    LabelList labels;                 // distinct fields, in order of appearance
    std::vector<std::int32_t> codes;  // index into labels, one per row (-1: missing)
    // Read into the row store: its slot in each row, its mode, and whether
    // the slots hold codes by now (numbers and codes above stay empty).
    int slot = -1;
    DirectMode mode = DirectMode::Numbers;
    bool slotsHoldCodes = false;
    std::vector<std::uint8_t> earlyCodes;  // Auto, while every field is a number
    std::int64_t directRows = 0;

    // Rows read into the column.
    std::int64_t valueCount() const {
        return slot >= 0 ? directRows : static_cast<std::int64_t>(numbers.size());
    }

    const CsvColumnNotes &notes() const {
        static const CsvColumnNotes none;
        return notes_ ? *notes_ : none;
    }
    CsvColumnNotes &editNotes() {
        if (!notes_) notes_ = std::make_unique<CsvColumnNotes>();
        return *notes_;
    }

private:
    std::unique_ptr<CsvColumnNotes> notes_;
};

// The rows of the columns read straight into one matrix, each row its
// columns' slots one after another: the case-contiguous layout of the
// predictor matrix. Rows go into chunks (the later ones of 64 MiB each), so
// that growing never holds two copies, and moveInto hands them over a chunk
// at a time, freeing each: the data is held once, plus a chunk.
class RowStore {
public:
    int width() const { return width_; }
    std::int64_t rows() const { return rows_; }
    // The next row's slots, unset.
    double *append();
    // f(row, slots) for every row, in order.
    template <typename F>
    void forEachRow(F &&f) {
        std::int64_t row = 0;
        for (Chunk &c : chunks_)
            for (std::int64_t r = 0; r < c.used; ++r, ++row) f(row, c.values.get() + r * width_);
    }
    // Appends the rows to `to` (reserved for `capacityRows` rows, the
    // rows beyond rows() left 0) and empties the store.
    void moveInto(std::vector<double> &to, std::int64_t capacityRows);

private:
    friend class CsvReader;
    struct Chunk {
        std::unique_ptr<double[]> values;
        std::int64_t capacity = 0;
        std::int64_t used = 0;
    };
    int width_ = 0;
    std::int64_t rows_ = 0;
    std::vector<Chunk> chunks_;
};

struct CsvOptions {
    char separator = ',';
    char decimal = '.';  // the decimal mark of numbers: '.' or ','

    // Columns to read; an empty function keeps every column.
    std::function<bool(const std::string &)> keep;
    // Most distinct labels kept per column; labelLimitFor overrides it.
    std::size_t labelLimit = 32;
    std::function<std::size_t(const std::string &)> labelLimitFor;
    // Most labels kept for a column while every field of it is a number,
    // when lower than its label limit (empty: no such limit): a numeric
    // column needs no labels, and a column with text gets its full limit.
    std::function<std::size_t(const std::string &)> numericLabelLimitFor;
    // Columns whose missing fields are counted (NaN, code -1) rather than
    // refused; by default none.
    std::function<bool(const std::string &)> allowMissing;
    // Kept columns read into the table's row store, and how; empty: none.
    std::function<bool(const std::string &)> direct;
    std::function<DirectMode(const std::string &)> directMode;
};

struct CsvTable {
    std::string source;                 // file name for messages
    std::vector<std::string> header;    // every column name, kept or not
    std::vector<CsvColumn> columns;     // the kept columns, in header order
    RowStore direct;                    // the rows of the columns read into it, slots in header order
    std::int64_t rowCount = 0;          // rows read so far
    std::int64_t firstRow = 1;          // row number of the first row held (see CsvReader::clearRows)

    // The kept column of that name, or null. Finding the columns in header
    // order costs a step each (the search starts after the last found).
    const CsvColumn *find(const std::string &name) const;

private:
    mutable std::size_t findFrom_ = 0;
};

enum class NumberKind { Finite, NonFinite, NotNumber };

// Classifies a field by the rules above and gives its value (infinite or
// NaN for a number that is not finite); `decimal` is the decimal mark.
NumberKind classifyNumber(std::string_view field, double &value, char decimal = '.');
// True for a finite number only.
bool parseNumber(std::string_view field, double &value, char decimal = '.');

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
    void addDirect(CsvColumn &column, std::string_view field, double *slots);
    double classifyField(CsvColumn &column, std::string_view field);
    void overflowLabels(CsvColumn &column, std::size_t index, std::string_view field);
    std::int32_t labelCode(CsvColumn &column, std::size_t index, std::string_view field);
    [[noreturn]] void malformed(const std::string &what) const;

    CsvOptions options_;
    CsvTable table_;
    std::string buffer_;          // bytes not yet parsed (the tail of a record)
    std::size_t bomMatched_ = 0;  // bytes of a byte order mark seen at the start
    bool bomDone_ = false;
    bool stops_[256] = {};        // the bytes that end an unquoted field
    std::vector<int> keptIndex_;  // header position -> index in columns, or -1
    std::vector<std::size_t> limits_;
    std::vector<std::size_t> numericLimits_;  // while every field is a number
    std::vector<char> missingAllowed_;
    // Per kept column, for more than a few labels, an open-addressing table
    // of label numbers (-1: free); fewer are found by a scan.
    std::vector<std::vector<std::int32_t>> labelIndex_;
    std::vector<std::string_view> fields_;
    std::deque<std::string> unquoted_;  // quoted fields with doubled quotes or CRs, rewritten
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
