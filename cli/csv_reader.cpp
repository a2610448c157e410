// RFC 4180 reading on top of libcsv (strict mode): libcsv splits records
// and fields and undoes the quoting; this file checks the shape of the
// table, finds missing values and keeps numbers and labels per column.
#include "csv_reader.h"

#include <csv.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "errors.h"

namespace thornbeck::cli {
namespace {

int noSpace(unsigned char) { return 0; }

void fieldCallback(void *text, std::size_t length, void *reader) {
    static_cast<CsvReader *>(reader)->onField(static_cast<const char *>(text), length);
}

void recordCallback(int, void *reader) { static_cast<CsvReader *>(reader)->onRecordEnd(); }

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

struct CsvReader::Parser {
    csv_parser state{};
};

bool isMissing(std::string_view field) {
    const std::string_view s = trimmed(field);
    return s.empty() || s == "NA";
}

bool parseNumber(std::string_view field, double &value) {
    const std::string_view s = trimmed(field);
    // The grammar is checked by hand: from_chars alone would also take
    // "inf", "nan" and forms that a statistician would not call a number.
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t expDigits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++expDigits;
        if (expDigits == 0) return false;
    }
    if (i != s.size()) return false;
    const char *first = s.data();
    if (*first == '+') ++first;  // from_chars takes no leading plus
    double parsed = 0.0;
    const auto result = std::from_chars(first, s.data() + s.size(), parsed);
    if (result.ec != std::errc() || result.ptr != s.data() + s.size() || !std::isfinite(parsed))
        return false;
    value = parsed;
    return true;
}

const CsvColumn *CsvTable::find(const std::string &name) const {
    for (const CsvColumn &c : columns)
        if (c.name == name) return &c;
    return nullptr;
}

CsvReader::CsvReader(std::string source, CsvOptions options)
    : parser_(new Parser), options_(std::move(options)) {
    table_.source = std::move(source);
    csv_init(&parser_->state, CSV_STRICT | CSV_STRICT_FINI | CSV_APPEND_NULL);
    csv_set_delim(&parser_->state, static_cast<unsigned char>(options_.separator));
    // Fields are taken as written: spaces are part of a label (RFC 4180);
    // numbers may still carry spaces around them (parseNumber trims).
    csv_set_space_func(&parser_->state, noSpace);
}

CsvReader::~CsvReader() {
    csv_free(&parser_->state);
    delete parser_;
}

void CsvReader::fail(std::string message) {
    if (failed_) return;
    failed_ = true;
    failure_ = std::move(message);
}

void CsvReader::checkFailure() {
    if (failed_) throw InputError(failure_);
}

void CsvReader::onField(const char *text, std::size_t length) {
    if (failed_) return;
    std::string_view field(text == nullptr ? "" : text, text == nullptr ? 0 : length);
    if (inHeader_ && record_.empty() && field.substr(0, 3) == "\xEF\xBB\xBF") field.remove_prefix(3);
    record_.emplace_back(field);
}

void CsvReader::startHeader() {
    table_.header = record_;
    std::unordered_map<std::string, int> seen;
    for (std::size_t i = 0; i < table_.header.size(); ++i) {
        const std::string &name = table_.header[i];
        if (name.empty()) {
            fail(table_.source + ": column " + std::to_string(i + 1) + " of the header has no name");
            return;
        }
        if (!seen.emplace(name, static_cast<int>(i)).second) {
            fail(table_.source + ": column name " + quoted(name) + " appears twice in the header");
            return;
        }
    }
    keptIndex_.assign(table_.header.size(), -1);
    for (std::size_t i = 0; i < table_.header.size(); ++i) {
        const std::string &name = table_.header[i];
        if (options_.keep && !options_.keep(name)) continue;
        keptIndex_[i] = static_cast<int>(table_.columns.size());
        CsvColumn column;
        column.name = name;
        column.position = static_cast<int>(i);
        table_.columns.push_back(std::move(column));
        limits_.push_back(options_.labelLimitFor ? options_.labelLimitFor(name) : options_.labelLimit);
    }
    labelIndex_.resize(table_.columns.size());
}

void CsvReader::addValue(CsvColumn &column, std::string_view field) {
    const std::int64_t row = table_.rowCount;
    if (isMissing(field)) {
        fail(table_.source + ": row " + std::to_string(row) + ", column " + quoted(column.name) +
             ": missing value" + (field.empty() ? "" : " (" + std::string(field) + ")"));
        return;
    }
    double value = std::nan("");
    if (!parseNumber(field, value) && column.allNumeric) {
        column.allNumeric = false;
        column.firstTextRow = row;
        column.firstText = std::string(field);
    }
    column.numbers.push_back(value);
    if (column.labelsOverflow) return;
    const std::size_t index = &column - table_.columns.data();
    auto &labelIndex = labelIndex_[index];
    std::string label(field);
    auto found = labelIndex.find(label);
    if (found == labelIndex.end()) {
        if (column.labels.size() >= limits_[index]) {
            // Too many labels for a categorical column: stop keeping them.
            // Whether that is an error depends on how the column is used.
            column.labelsOverflow = true;
            column.overflowLabel = std::move(label);
            column.overflowRow = row;
            column.codes.clear();
            column.codes.shrink_to_fit();
            labelIndex.clear();
            return;
        }
        found = labelIndex.emplace(label, static_cast<std::int32_t>(column.labels.size())).first;
        column.labels.push_back(std::move(label));
        column.labelFirstRow.push_back(row);
    }
    column.codes.push_back(found->second);
}

void CsvReader::onRecordEnd() {
    if (failed_) return;
    if (inHeader_) {
        inHeader_ = false;
        startHeader();
        record_.clear();
        return;
    }
    ++table_.rowCount;
    if (record_.size() != table_.header.size()) {
        fail(table_.source + ": row " + std::to_string(table_.rowCount) + " has " +
             std::to_string(record_.size()) + " fields; the header has " +
             std::to_string(table_.header.size()));
        return;
    }
    for (std::size_t i = 0; i < record_.size() && !failed_; ++i)
        if (keptIndex_[i] >= 0) addValue(table_.columns[keptIndex_[i]], record_[i]);
    record_.clear();
}

void CsvReader::feed(const char *data, std::size_t length) {
    checkFailure();
    started_ = started_ || length > 0;
    const std::size_t used = csv_parse(&parser_->state, data, length, fieldCallback, recordCallback, this);
    checkFailure();
    if (used != length) {
        std::int64_t line = line_;
        for (std::size_t i = 0; i < used; ++i) line += data[i] == '\n';
        throw InputError(table_.source + ": line " + std::to_string(line) +
                         ": malformed CSV (a quote inside an unquoted field, or text after a closing quote)");
    }
    for (std::size_t i = 0; i < length; ++i) line_ += data[i] == '\n';
}

CsvTable CsvReader::finish() {
    checkFailure();
    if (csv_fini(&parser_->state, fieldCallback, recordCallback, this) != 0)
        throw InputError(table_.source + (inHeader_ ? std::string(": header") : ": row " + std::to_string(table_.rowCount + 1)) +
                         ": malformed CSV (a quoted field is not closed)");
    checkFailure();
    if (inHeader_) throw InputError(table_.source + ": the file is empty (no header row)");
    return std::move(table_);
}

CsvTable readCsvBytes(std::string_view bytes, const std::string &source, const CsvOptions &options) {
    CsvReader reader(source, options);
    reader.feed(bytes.data(), bytes.size());
    return reader.finish();
}

CsvTable readCsvFile(const std::string &path, const CsvOptions &options) {
    std::FILE *file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (file == nullptr) throw InputError("cannot open " + path + ": " + std::strerror(errno));
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> closer(file == stdin ? nullptr : file, std::fclose);
    CsvReader reader(path, options);
    std::vector<char> buffer(1 << 16);
    while (true) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file);
        if (got > 0) reader.feed(buffer.data(), got);
        if (got < buffer.size()) {
            if (std::ferror(file)) throw InputError("cannot read " + path + ": " + std::strerror(errno));
            break;
        }
    }
    return reader.finish();
}

}  // namespace thornbeck::cli
