// RFC 4180 reading: a record parser over a buffer that holds at most the
// unfinished tail of the previous piece, fields as views into that buffer
// (only fields with doubled quotes are copied), then per kept column the
// missing-value check, the number grammar and the labels.
#include "csv_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "errors.h"

namespace thornbeck::cli {
namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

inline bool isSpace(char c) { return c == ' ' || c == '\t'; }

inline std::string_view trimmed(std::string_view s) {
    if (!s.empty() && !isSpace(s.front()) && !isSpace(s.back())) return s;
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

bool equalsIgnoringCase(std::string_view a, const char *b) {
    const std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if ((a[i] | 0x20) != b[i]) return false;
    return true;
}

}  // namespace

bool isMissing(std::string_view field) {
    const std::string_view s = trimmed(field);
    return s.empty() || s == "NA";
}

NumberKind classifyNumber(std::string_view field, double &value) {
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const std::string_view s = trimmed(field);
    // The grammar is checked by hand: from_chars alone would also take
    // hexadecimal and other forms that a statistician would not call a
    // number. The same pass gathers the digits for the fast path below.
    const std::size_t n = s.size();
    std::size_t i = 0;
    const bool negative = n > 0 && s[0] == '-';
    if (n > 0 && (s[0] == '+' || s[0] == '-')) ++i;
    // Every digit goes into the mantissa while there are at most 15 of them
    // (leading zeros included); longer numbers take from_chars below.
    std::uint64_t mantissa = 0;
    int scale = 0;
    std::size_t digits = 0;
    for (unsigned d; i < n && (d = static_cast<unsigned>(s[i] - '0')) < 10; ++i, ++digits)
        mantissa = mantissa * 10 + d;
    if (i < n && s[i] == '.') {
        const std::size_t point = ++i;
        for (unsigned d; i < n && (d = static_cast<unsigned>(s[i] - '0')) < 10; ++i, ++digits)
            mantissa = mantissa * 10 + d;
        scale = -static_cast<int>(i - point);
    }
    if (digits == 0) {
        const std::string_view word = s.substr(n > 0 && (s[0] == '+' || s[0] == '-') ? 1 : 0);
        if (equalsIgnoringCase(word, "inf") || equalsIgnoringCase(word, "infinity")) {
            value = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
            return NumberKind::NonFinite;
        }
        if (equalsIgnoringCase(word, "nan")) {
            value = std::numeric_limits<double>::quiet_NaN();
            return NumberKind::NonFinite;
        }
        return NumberKind::NotNumber;
    }
    int exponent = 0;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        const bool down = i < n && s[i] == '-';
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t expDigits = 0;
        for (; i < n && static_cast<unsigned>(s[i] - '0') < 10; ++i, ++expDigits)
            if (exponent < 100000) exponent = exponent * 10 + (s[i] - '0');
        if (expDigits == 0) return NumberKind::NotNumber;
        if (down) exponent = -exponent;
    }
    if (i != n) return NumberKind::NotNumber;
    // The exact fast path: at most 15 digits and a power of ten up to 22 are
    // both exact doubles, and one multiplication or division of exact
    // doubles is correctly rounded, so the result is from_chars's.
    if (digits <= 15) {
        const int e = exponent + scale;
        if (mantissa == 0 || (e >= -22 && e <= 22)) {
            double v = static_cast<double>(mantissa);
            if (mantissa != 0) v = e < 0 ? v / kPowers[-e] : v * kPowers[e];
            value = negative ? -v : v;
            return NumberKind::Finite;
        }
    }
    const char *first = s.data();
    if (*first == '+') ++first;  // from_chars takes no leading plus
    double parsed = 0.0;
    const auto result = std::from_chars(first, s.data() + n, parsed);
    if (result.ec == std::errc() && result.ptr == s.data() + n) {
        value = parsed;
        return std::isfinite(parsed) ? NumberKind::Finite : NumberKind::NonFinite;
    }
    // Out of range: strtod tells overflow (infinite) from underflow (0 or a
    // subnormal, which is the value taken).
    const std::string copy(s);
    value = std::strtod(copy.c_str(), nullptr);
    return std::isfinite(value) ? NumberKind::Finite : NumberKind::NonFinite;
}

bool parseNumber(std::string_view field, double &value) {
    double v = 0.0;
    if (classifyNumber(field, v) != NumberKind::Finite) return false;
    value = v;
    return true;
}

const CsvColumn *CsvTable::find(const std::string &name) const {
    for (const CsvColumn &c : columns)
        if (c.name == name) return &c;
    return nullptr;
}

CsvReader::CsvReader(std::string source, CsvOptions options) : options_(std::move(options)) {
    table_.source = std::move(source);
    for (char c : {options_.separator, '\n', '\r', '"'}) stops_[static_cast<unsigned char>(c)] = true;
}

void CsvReader::malformed(const std::string &what) const {
    throw InputError(table_.source + ": line " + std::to_string(line_) + ": malformed CSV (" + what + ")");
}

void CsvReader::startHeader() {
    table_.header.assign(fields_.begin(), fields_.end());
    std::unordered_map<std::string, int> seen;
    for (std::size_t i = 0; i < table_.header.size(); ++i) {
        const std::string &name = table_.header[i];
        if (name.empty())
            throw InputError(table_.source + ": column " + std::to_string(i + 1) + " of the header has no name");
        if (!seen.emplace(name, static_cast<int>(i)).second)
            throw InputError(table_.source + ": column name " + quoted(name) + " appears twice in the header");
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
        missingAllowed_.push_back(options_.allowMissing && options_.allowMissing(name));
    }
    labelIndex_.resize(table_.columns.size());
}

void CsvReader::addValue(CsvColumn &column, std::string_view field) {
    const std::int64_t row = table_.rowCount;
    const std::size_t index = static_cast<std::size_t>(&column - table_.columns.data());
    if (missingAllowed_[index] && isMissing(field)) {
        if (column.missingCount++ == 0) column.firstMissingRow = row;
        column.numbers.push_back(std::numeric_limits<double>::quiet_NaN());
        if (!column.labelsOverflow) column.codes.push_back(-1);
        return;
    }
    if (isMissing(field))
        throw InputError(table_.source + ": row " + std::to_string(row) + ", column " + quoted(column.name) +
                         ": missing value" + (field.empty() ? "" : " (" + std::string(field) + ")"));
    double value = std::numeric_limits<double>::quiet_NaN();
    const NumberKind kind = classifyNumber(field, value);
    // The words inf and nan are not finite numbers, but they count as text
    // when deciding whether a column is mostly numbers; a decimal too large
    // for a double counts as a number.
    if (kind == NumberKind::Finite ||
        (kind == NumberKind::NonFinite && field.find_first_of("0123456789") != std::string_view::npos))
        ++column.numberCount;
    if (kind != NumberKind::Finite) {
        if (kind == NumberKind::NonFinite && column.firstNonFiniteRow == 0) {
            column.firstNonFiniteRow = row;
            column.firstNonFinite = std::string(field);
        }
        if (column.allNumeric) {
            column.allNumeric = false;
            column.firstTextRow = row;
            column.firstText = std::string(field);
        }
        value = std::numeric_limits<double>::quiet_NaN();
    }
    column.numbers.push_back(value);
    if (column.labelsOverflow) return;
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

void CsvReader::onRecord() {
    if (inHeader_) {
        startHeader();
        inHeader_ = false;
        return;
    }
    ++table_.rowCount;
    if (fields_.size() != table_.header.size())
        throw InputError(table_.source + ": row " + std::to_string(table_.rowCount) + " has " +
                         std::to_string(fields_.size()) + " fields; the header has " +
                         std::to_string(table_.header.size()));
    for (std::size_t i = 0; i < fields_.size(); ++i)
        if (keptIndex_[i] >= 0) addValue(table_.columns[keptIndex_[i]], fields_[i]);
}

// Parses one record starting at `at`. Returns false, leaving `at`, when the
// buffer ends inside the record and more bytes may follow. A line holding
// nothing at all is skipped.
bool CsvReader::record(std::size_t &at, bool atEnd) {
    const char *const data = buffer_.data();
    const std::size_t end = buffer_.size();
    const char sep = options_.separator;
    fields_.clear();
    if (!unquoted_.empty()) unquoted_.clear();
    std::int64_t lines = 0;  // line breaks inside quoted fields
    std::size_t i = at;
    if (i < end && (data[i] == '\n' || data[i] == '\r')) {
        i += (data[i] == '\r' && i + 1 < end && data[i + 1] == '\n') ? 2 : 1;
        if (data[at] == '\r' && i == end && !atEnd) return false;  // a CR whose LF may follow
        at = i;
        ++line_;
        return true;
    }
    while (true) {
        if (i < end && data[i] == '"') {
            // Quoted: up to the closing quote; a doubled quote is one quote.
            std::size_t from = i + 1;
            std::string *copy = nullptr;
            while (true) {
                const void *q = std::memchr(data + from, '"', end - from);
                if (q == nullptr) {
                    if (!atEnd) return false;
                    throw InputError(table_.source + (inHeader_ ? std::string(": header") : ": row " + std::to_string(table_.rowCount + 1)) +
                                     ": malformed CSV (a quoted field is not closed)");
                }
                const std::size_t quote = static_cast<std::size_t>(static_cast<const char *>(q) - data);
                for (std::size_t k = from; k < quote; ++k) lines += data[k] == '\n';
                if (quote + 1 < end && data[quote + 1] == '"') {
                    if (copy == nullptr) copy = &unquoted_.emplace_back();
                    copy->append(data + from, quote + 1 - from);
                    from = quote + 2;
                    continue;
                }
                if (quote + 1 == end && !atEnd) return false;
                if (copy != nullptr) {
                    copy->append(data + from, quote - from);
                    fields_.emplace_back(*copy);
                } else {
                    fields_.emplace_back(data + i + 1, quote - i - 1);
                }
                i = quote + 1;
                break;
            }
            if (i < end && data[i] != sep && data[i] != '\n' && data[i] != '\r') {
                line_ += lines;
                malformed("text after a closing quote");
            }
        } else {
            const std::size_t start = i;
            while (i < end && !stops_[static_cast<unsigned char>(data[i])]) ++i;
            if (i < end && data[i] == '"') {
                line_ += lines;
                malformed("a quote inside an unquoted field");
            }
            if (i == end && !atEnd) return false;
            fields_.emplace_back(data + start, i - start);
        }
        if (i == end) break;  // the last record, without a line break
        if (data[i] == sep) {
            ++i;
            continue;
        }
        // A line break: LF, CRLF or a lone CR.
        if (data[i] == '\r' && i + 1 == end && !atEnd) return false;
        i += (data[i] == '\r' && i + 1 < end && data[i + 1] == '\n') ? 2 : 1;
        break;
    }
    onRecord();
    line_ += lines + 1;
    at = i;
    return true;
}

void CsvReader::parse(bool atEnd) {
    std::size_t at = 0;
    while (at < buffer_.size() && record(at, atEnd)) {
    }
    buffer_.erase(0, at);
}

void CsvReader::feed(const char *data, std::size_t length) {
    if (!bomDone_) {
        // A byte order mark may arrive over several pieces.
        while (length > 0 && bomMatched_ < 3 && *data == kByteOrderMark[bomMatched_]) {
            ++bomMatched_;
            ++data;
            --length;
        }
        if (bomMatched_ < 3 && length == 0) return;
        if (bomMatched_ < 3) buffer_.assign(kByteOrderMark, bomMatched_);
        bomDone_ = true;
    }
    buffer_.append(data, length);
    parse(false);
}



CsvTable CsvReader::finish() {
    if (!bomDone_) {
        buffer_.assign(kByteOrderMark, bomMatched_);
        bomDone_ = true;
    }
    parse(true);
    if (inHeader_) throw InputError(table_.source + ": the file is empty (no header row)");
    return std::move(table_);
}

void CsvReader::clearRows() {
    for (CsvColumn &c : table_.columns) {
        c.numbers.clear();
        c.codes.clear();
    }
    table_.firstRow = table_.rowCount + 1;
}

CsvTable readCsvBytes(std::string_view bytes, const std::string &source, const CsvOptions &options) {
    CsvReader reader(source, options);
    reader.feed(bytes.data(), bytes.size());
    return reader.finish();
}

int openInput(const std::string &path) {
    if (path == "-") return STDIN_FILENO;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw InputError("cannot open " + path + ": " + std::strerror(errno));
    return fd;
}

std::size_t readChunk(int fd, char *buffer, std::size_t size, const std::string &path) {
    while (true) {
        const ssize_t got = ::read(fd, buffer, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw InputError("cannot read " + path + ": " + std::strerror(errno));
    }
}

CsvTable readCsvFile(const std::string &path, const CsvOptions &options) {
    const int fd = openInput(path);
    struct Closer {
        int fd;
        ~Closer() {
            if (fd != STDIN_FILENO) close(fd);
        }
    } closer{fd};
    CsvReader reader(path, options);
    std::vector<char> buffer(4 << 20);
    while (const std::size_t got = readChunk(fd, buffer.data(), buffer.size(), path)) reader.feed(buffer.data(), got);
    return reader.finish();
}

}  // namespace thornbeck::cli
