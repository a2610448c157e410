// RFC 4180 reading: a record parser over a buffer that holds at most the
// unfinished tail of the previous piece, fields as views into that buffer
// (only quoted fields with doubled quotes or CRs are copied), then per kept
// column the missing-value check, the number grammar and the labels.
#include "csv_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>

#include "errors.h"

namespace thornbeck::cli {
namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

inline bool isSpace(char c) { return c == ' ' || c == '\t'; }

// Appends the bytes of a quoted field with every CRLF and lone CR as LF. (A
// CR at the end of the bytes is followed by a quote, so it is a lone one.)
void appendWithLineFeeds(std::string &to, const char *bytes, std::size_t length) {
    for (std::size_t k = 0; k < length; ++k) {
        if (bytes[k] != '\r') to += bytes[k];
        else if (k + 1 == length || bytes[k + 1] != '\n') to += '\n';
    }
}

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

NumberKind classifyNumber(std::string_view field, double &value, char decimal) {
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
    if (i < n && s[i] == decimal) {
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
    std::string pointed;  // the number with a decimal point, for the library's readers
    std::string_view text = s;
    if (decimal != '.') {
        pointed.assign(s);
        std::replace(pointed.begin(), pointed.end(), decimal, '.');
        text = pointed;
    }
    const char *first = text.data();
    if (*first == '+') ++first;  // from_chars takes no leading plus
    double parsed = 0.0;
    const auto result = std::from_chars(first, text.data() + n, parsed);
    if (result.ec == std::errc() && result.ptr == text.data() + n) {
        value = parsed;
        return std::isfinite(parsed) ? NumberKind::Finite : NumberKind::NonFinite;
    }
    // Out of range: strtod tells overflow (infinite) from underflow (0 or a
    // subnormal, which is the value taken).
    const std::string copy(text);
    value = std::strtod(copy.c_str(), nullptr);
    return std::isfinite(value) ? NumberKind::Finite : NumberKind::NonFinite;
}

bool parseNumber(std::string_view field, double &value, char decimal) {
    double v = 0.0;
    if (classifyNumber(field, v, decimal) != NumberKind::Finite) return false;
    value = v;
    return true;
}

const CsvColumn *CsvTable::find(const std::string &name) const {
    const std::size_t n = columns.size();
    for (std::size_t k = 0, i = findFrom_; k < n; ++k, i = i + 1 == n ? 0 : i + 1) {
        if (i >= n) i = 0;
        if (columns[i].name == name) {
            findFrom_ = i + 1;
            return &columns[i];
        }
    }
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
    const std::vector<std::string> &header = table_.header;
    // The first fault in header order: a name that is empty, starts with a
    // byte order mark, or repeats an earlier one. Repeats are found by
    // sorting positions, which costs far less than a table of the names.
    std::size_t fault = header.size();
    for (std::size_t i = 0; i < header.size() && fault == header.size(); ++i)
        if (header[i].empty() || header[i].compare(0, 3, kByteOrderMark) == 0) fault = i;
    std::vector<std::uint32_t> order(header.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return header[a] < header[b]; });
    std::size_t repeat = header.size();
    for (std::size_t k = 1; k < order.size(); ++k)
        if (header[order[k]] == header[order[k - 1]] && (k < 2 || header[order[k - 2]] != header[order[k]]))
            repeat = std::min<std::size_t>(repeat, order[k]);
    std::vector<std::uint32_t>().swap(order);
    if (repeat < fault && !header[repeat].empty())
        throw InputError(table_.source + ": column name " + quoted(header[repeat]) + " appears twice in the header");
    if (fault < header.size()) {
        if (header[fault].empty())
            throw InputError(table_.source + ": column " + std::to_string(fault + 1) + " of the header has no name");
        throw InputError(table_.source +
                         (fault == 0 ? std::string(": the header starts with a second byte order mark")
                                     : ": column " + std::to_string(fault + 1) +
                                           " of the header starts with a byte order mark") +
                         " (U+FEFF), which would become part of the column name; remove it");
    }
    keptIndex_.assign(table_.header.size(), -1);
    // The columns are reserved at their number: growing by doubling would
    // hold up to twice the room, and both copies while moving.
    std::vector<char> kept(table_.header.size(), 1);
    if (options_.keep)
        for (std::size_t i = 0; i < table_.header.size(); ++i) kept[i] = options_.keep(table_.header[i]) ? 1 : 0;
    const auto keptCount = static_cast<std::size_t>(std::count(kept.begin(), kept.end(), 1));
    table_.columns.reserve(keptCount);
    limits_.reserve(keptCount);
    missingAllowed_.reserve(keptCount);
    for (std::size_t i = 0; i < table_.header.size(); ++i) {
        const std::string &name = table_.header[i];
        if (kept[i] == 0) continue;
        keptIndex_[i] = static_cast<int>(table_.columns.size());
        CsvColumn column;
        column.name = name;
        column.position = static_cast<int>(i);
        column.decimal = options_.decimal;
        if (options_.direct && options_.direct(name)) {
            column.slot = table_.direct.width_++;
            column.mode = options_.directMode ? options_.directMode(name) : DirectMode::Auto;
        }
        table_.columns.push_back(std::move(column));
        limits_.push_back(options_.labelLimitFor ? options_.labelLimitFor(name) : options_.labelLimit);
        numericLimits_.push_back(options_.numericLabelLimitFor ? options_.numericLabelLimitFor(name)
                                                               : limits_.back());
        missingAllowed_.push_back(options_.allowMissing && options_.allowMissing(name));
    }
    labelIndex_.resize(table_.columns.size());
}

// Labels up to this many are found by a scan; more, through a table.
constexpr std::size_t kScannedLabels = 8;

// The number of the field's label, added when new; -1 when it is new and
// the column already holds as many labels as its limit.
std::int32_t CsvReader::labelCode(CsvColumn &column, std::size_t index, std::string_view field) {
    LabelList &labels = column.labels;
    const std::size_t count = labels.size();
    std::vector<std::int32_t> &table = labelIndex_[index];
    std::size_t slot = 0;
    if (table.empty()) {
        for (std::size_t i = 0; i < count; ++i)
            if (labels[i] == field) return static_cast<std::int32_t>(i);
    } else {
        const std::size_t mask = table.size() - 1;
        for (slot = std::hash<std::string_view>{}(field) & mask; table[slot] >= 0; slot = (slot + 1) & mask)
            if (labels[static_cast<std::size_t>(table[slot])] == field) return table[slot];
    }
    if (count >= (column.allNumeric ? std::min(limits_[index], numericLimits_[index]) : limits_[index]))
        return -1;
    labels.add(field, table_.rowCount);
    const std::size_t held = count + 1;
    if (!table.empty() && 2 * held <= table.size()) {
        table[slot] = static_cast<std::int32_t>(count);
    } else if (held > kScannedLabels) {
        // At most half full, so that a search ends soon at a free slot.
        std::size_t size = 32;
        while (size < 4 * held) size *= 2;
        table.assign(size, -1);
        const std::size_t mask = size - 1;
        for (std::size_t i = 0; i < held; ++i) {
            std::size_t at = std::hash<std::string_view>{}(labels[i]) & mask;
            while (table[at] >= 0) at = (at + 1) & mask;
            table[at] = static_cast<std::int32_t>(i);
        }
    }
    return static_cast<std::int32_t>(count);
}

void CsvReader::addValue(CsvColumn &column, std::string_view field) {
    const std::int64_t row = table_.rowCount;
    const std::size_t index = static_cast<std::size_t>(&column - table_.columns.data());
    if (missingAllowed_[index] && isMissing(field)) {
        if (column.missingCount++ == 0) column.editNotes().firstMissingRow = row;
        column.numbers.push_back(std::numeric_limits<double>::quiet_NaN());
        if (!column.labelsOverflow) column.codes.push_back(-1);
        return;
    }
    const double value = classifyField(column, field);
    column.numbers.push_back(value);
    if (column.labelsOverflow) return;
    const std::int32_t code = labelCode(column, index, field);
    if (code < 0) {
        overflowLabels(column, index, field);
        return;
    }
    column.codes.push_back(code);
}

// Too many labels for a categorical column: stop keeping them. Whether that
// is an error depends on how the column is used.
void CsvReader::overflowLabels(CsvColumn &column, std::size_t index, std::string_view field) {
    column.labelsOverflow = true;
    column.editNotes().overflowLabel = std::string(field);
    column.editNotes().overflowRow = table_.rowCount;
    std::vector<std::int32_t>().swap(column.codes);
    std::vector<std::uint8_t>().swap(column.earlyCodes);
    std::vector<std::int32_t>().swap(labelIndex_[index]);
}

void CsvReader::addDirect(CsvColumn &column, std::string_view field, double *slots) {
    ++column.directRows;
    const std::size_t index = static_cast<std::size_t>(&column - table_.columns.data());
    const double value = classifyField(column, field);
    double &slot = slots[column.slot];
    if (column.mode == DirectMode::Numbers || column.labelsOverflow) {
        slot = value;
        return;
    }
    const std::int32_t code = labelCode(column, index, field);
    if (code < 0) {
        overflowLabels(column, index, field);
        slot = value;
        return;
    }
    if (column.mode == DirectMode::Codes) {
        slot = code;
        return;
    }
    if (column.allNumeric) {
        // A column of numbers keeps few labels (numericLabelLimitFor), so
        // the codes of its rows fit a byte until it turns out to hold text.
        column.earlyCodes.push_back(static_cast<std::uint8_t>(code));
        slot = value;
        return;
    }
    if (!column.slotsHoldCodes) {
        // The first field that is no number: the rows before it take their
        // codes, from here on the column is read as labels.
        const std::vector<std::uint8_t> &early = column.earlyCodes;
        const int at = column.slot;
        table_.direct.forEachRow([&](std::int64_t row, double *rowSlots) {
            if (row < static_cast<std::int64_t>(early.size())) rowSlots[at] = early[static_cast<std::size_t>(row)];
        });
        std::vector<std::uint8_t>().swap(column.earlyCodes);
        column.slotsHoldCodes = true;
    }
    slot = code;
}

// The field's missing-value check, number grammar and the column's counts
// and notes; its value when it is a finite number, else NaN.
double CsvReader::classifyField(CsvColumn &column, std::string_view field) {
    const std::int64_t row = table_.rowCount;
    if (isMissing(field))
        throw InputError(table_.source + ": row " + std::to_string(row) + ", column " + quoted(column.name) +
                         ": missing value" + (field.empty() ? "" : " (" + excerpt(field) + ")"));
    double value = std::numeric_limits<double>::quiet_NaN();
    const char mark = options_.decimal, otherMark = mark == '.' ? ',' : '.';
    const NumberKind kind = classifyNumber(field, value, mark);
    // The words inf and nan are not finite numbers, but they count as text
    // when deciding whether a column is mostly numbers; a decimal too large
    // for a double counts as a number.
    if (kind == NumberKind::Finite ||
        (kind == NumberKind::NonFinite && field.find_first_of("0123456789") != std::string_view::npos))
        ++column.numberCount;
    if (kind == NumberKind::Finite && !column.usesDecimalMark && field.find(mark) != std::string_view::npos)
        column.usesDecimalMark = true;
    if (kind == NumberKind::NotNumber && field.find(otherMark) != std::string_view::npos) {
        double ignored = 0.0;
        if (classifyNumber(field, ignored, otherMark) == NumberKind::Finite) ++column.otherMarkCount;
    }
    if (kind != NumberKind::Finite) {
        if (kind == NumberKind::NonFinite && column.notes().firstNonFiniteRow == 0) {
            column.editNotes().firstNonFiniteRow = row;
            column.editNotes().firstNonFinite = std::string(field);
        }
        if (column.allNumeric) {
            column.allNumeric = false;
            column.editNotes().firstTextRow = row;
            column.editNotes().firstText = std::string(field);
        }
        value = std::numeric_limits<double>::quiet_NaN();
    }
    return value;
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
    double *slots = table_.direct.width_ > 0 ? table_.direct.append() : nullptr;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (keptIndex_[i] < 0) continue;
        CsvColumn &column = table_.columns[keptIndex_[i]];
        if (column.slot >= 0) addDirect(column, fields_[i], slots);
        else addValue(column, fields_[i]);
    }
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
            // A line break inside is LF, CRLF or a lone CR; each is counted
            // as one line and read as LF.
            std::size_t from = i + 1;
            std::string *copy = nullptr;
            bool carriageReturn = false;
            while (true) {
                const void *q = std::memchr(data + from, '"', end - from);
                if (q == nullptr) {
                    if (!atEnd) return false;
                    throw InputError(table_.source + (inHeader_ ? std::string(": header") : ": row " + std::to_string(table_.rowCount + 1)) +
                                     ": malformed CSV (a quoted field is not closed)");
                }
                const std::size_t quote = static_cast<std::size_t>(static_cast<const char *>(q) - data);
                for (std::size_t k = from; k < quote; ++k) {
                    // data[k + 1] is at most the quote.
                    lines += data[k] == '\n' || (data[k] == '\r' && data[k + 1] != '\n');
                    carriageReturn |= data[k] == '\r';
                }
                if (quote + 1 < end && data[quote + 1] == '"') {
                    if (copy == nullptr) copy = &unquoted_.emplace_back();
                    appendWithLineFeeds(*copy, data + from, quote + 1 - from);
                    from = quote + 2;
                    continue;
                }
                if (quote + 1 == end && !atEnd) return false;
                if (copy == nullptr && carriageReturn) copy = &unquoted_.emplace_back();
                if (copy != nullptr) {
                    appendWithLineFeeds(*copy, data + from, quote - from);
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

double *RowStore::append() {
    if (chunks_.empty() || chunks_.back().used == chunks_.back().capacity) {
        // Chunks double from a few thousand rows up to 64 MiB, past the size
        // from which the allocator maps each on its own and so gives it back
        // to the system when it is freed.
        const std::int64_t most = std::max<std::int64_t>(1, (std::int64_t{64} << 20) / 8 / std::max(width_, 1));
        const std::int64_t rows = chunks_.empty() ? std::min<std::int64_t>(4096, most)
                                                  : std::min(2 * chunks_.back().capacity, most);
        Chunk c;
        c.values.reset(new double[static_cast<std::size_t>(rows * width_)]);
        c.capacity = rows;
        chunks_.push_back(std::move(c));
    }
    Chunk &c = chunks_.back();
    ++rows_;
    return c.values.get() + c.used++ * width_;
}

void RowStore::moveInto(std::vector<double> &to, std::int64_t capacityRows) {
    to.clear();
    to.reserve(static_cast<std::size_t>(std::max(capacityRows, rows_) * width_));
    for (Chunk &c : chunks_) {
        to.insert(to.end(), c.values.get(), c.values.get() + c.used * width_);
        c.values.reset();
    }
    to.resize(static_cast<std::size_t>(std::max(capacityRows, rows_) * width_), 0.0);
    std::vector<Chunk>().swap(chunks_);
    rows_ = 0;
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
