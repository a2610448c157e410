// What the versions of the model file share: the little-endian field
// writer and the bounds-checked field reader, a walk over a file's sizes
// that does not hold the file, and the threads a load or a write runs on.
// Each version keeps its own list of fields. Internal to the model file
// (model_file.cpp, model_version1.cpp, model_version2.cpp).
#ifndef THORNBECK_CLI_MODEL_CODEC_H
#define THORNBECK_CLI_MODEL_CODEC_H

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.h"
#include "model_file.h"

namespace thornbeck::cli::modelcodec {

// Every value is little-endian; the machines this runs on are, so the
// bytes are copied as they lie in memory.
static_assert(std::endian::native == std::endian::little, "the model file assumes a little-endian machine");

class Writer {
public:
    void raw(const void *p, std::size_t n) {
        if (n > 0) out_.append(static_cast<const char *>(p), n);
    }
    void u8(bool v) {
        const unsigned char b = v ? 1 : 0;
        raw(&b, 1);
    }
    void u32(std::uint32_t v) { raw(&v, 4); }
    void i32(std::int32_t v) { raw(&v, 4); }
    void i64(std::int64_t v) { raw(&v, 8); }
    void u64(std::uint64_t v) { raw(&v, 8); }
    void f64(double v) { raw(&v, 8); }
    void str(const std::string &s) {
        u32(static_cast<std::uint32_t>(s.size()));
        raw(s.data(), s.size());
    }
    void strings(const std::vector<std::string> &v) {
        u32(static_cast<std::uint32_t>(v.size()));
        for (const std::string &s : v) str(s);
    }
    void ints(const std::vector<std::int32_t> &v) {
        u64(v.size());
        raw(v.data(), v.size() * 4);
    }
    void doubles(const std::vector<double> &v) {
        u64(v.size());
        raw(v.data(), v.size() * 8);
    }
    std::string &bytes() { return out_; }

private:
    std::string out_;
};

class Reader {
public:
    Reader(std::string_view bytes, const std::string &source) : bytes_(bytes), source_(source) {}

    [[noreturn]] void corrupt(const std::string &what) const {
        throw InputError(source_ + ": not a valid model file (" + what + ")");
    }
    const std::string &source() const { return source_; }
    void need(std::uint64_t n, const char *what) const {
        if (n > bytes_.size() - pos_) corrupt(std::string("truncated in ") + what);
    }
    void raw(void *p, std::size_t n, const char *what) {
        need(n, what);
        if (n == 0) return;  // an empty vector's data() may be null
        std::memcpy(p, bytes_.data() + pos_, n);
        pos_ += n;
    }
    bool u8(const char *what) {
        unsigned char b = 0;
        raw(&b, 1, what);
        if (b > 1) corrupt(std::string("flag ") + what + " is neither 0 nor 1");
        return b == 1;
    }
    std::uint32_t u32(const char *what) {
        std::uint32_t v = 0;
        raw(&v, 4, what);
        return v;
    }
    std::int32_t i32(const char *what) {
        std::int32_t v = 0;
        raw(&v, 4, what);
        return v;
    }
    std::int64_t i64(const char *what) {
        std::int64_t v = 0;
        raw(&v, 8, what);
        return v;
    }
    std::uint64_t u64(const char *what) {
        std::uint64_t v = 0;
        raw(&v, 8, what);
        return v;
    }
    double f64(const char *what) {
        double v = 0;
        raw(&v, 8, what);
        return v;
    }
    std::string str(const char *what) {
        const std::uint32_t n = u32(what);
        need(n, what);
        std::string s(bytes_.data() + pos_, n);
        pos_ += n;
        return s;
    }
    std::vector<std::string> strings(const char *what) {
        const std::uint32_t n = u32(what);
        need(static_cast<std::uint64_t>(n) * 4, what);  // each string takes at least its length word
        std::vector<std::string> v;
        v.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) v.push_back(str(what));
        return v;
    }
    std::vector<std::int32_t> ints(const char *what) {
        const std::uint64_t n = u64(what);
        if (n > (bytes_.size() - pos_) / 4) corrupt(std::string("truncated in ") + what);
        std::vector<std::int32_t> v(n);
        raw(v.data(), n * 4, what);
        return v;
    }
    std::vector<double> doubles(const char *what) {
        const std::uint64_t n = u64(what);
        if (n > (bytes_.size() - pos_) / 8) corrupt(std::string("truncated in ") + what);
        std::vector<double> v(n);
        raw(v.data(), n * 8, what);
        return v;
    }
    // The next n bytes, in place.
    std::string_view view(std::uint64_t n, const char *what) {
        need(n, what);
        const std::string_view v = bytes_.substr(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return v;
    }
    bool atEnd() const { return pos_ == bytes_.size(); }

private:
    std::string_view bytes_;
    const std::string &source_;
    std::size_t pos_ = 0;
};

// The most nodes a tree grown with these settings can hold (0 when the
// settings give none): what a file's trees are held to before they are
// decoded, so that no file decodes to more than its header says it holds.
std::int64_t largestTreeAllowed(const TrainingSettings &s);

// The threads a load or a write uses: the caller's number, or by default
// one per core (at most 16). No result depends on it.
int threadsFor(int threads);

// Runs task(i) for every i in [0, n) on up to `threads` threads. The
// exception of the lowest failing i is the one rethrown, so that a damaged
// file is reported the same whatever the number of threads.
void parallelFor(std::size_t n, int threads, const std::function<void(std::size_t)> &task);

// Splits [0, n) into contiguous ranges, a few per thread.
std::vector<std::pair<std::size_t, std::size_t>> ranges(std::size_t n, int threads);

// Asks for huge pages behind a large block that is about to be filled,
// where the system offers them on request: fewer page faults.
void adviseHugePages(const void *data, std::size_t bytes);

// Reads a file through a small buffer, for walking its layout without
// holding it.
class FileWalk {
public:
    FileWalk(int fd, std::uint64_t size, const std::string &path) : fd_(fd), size_(size), path_(path) {}

    [[noreturn]] void corrupt(const std::string &what) const {
        throw InputError(path_ + ": not a valid model file (" + what + ")");
    }
    void read(void *into, std::size_t n, const char *what) {
        auto *out = static_cast<char *>(into);
        while (n > 0) {
            if (next_ == end_) fill(what);
            const std::size_t take = std::min(n, end_ - next_);
            std::memcpy(out, buffer_.data() + next_, take);
            next_ += take;
            out += take;
            n -= take;
        }
    }
    std::uint32_t u32(const char *what) {
        std::uint32_t v = 0;
        read(&v, 4, what);
        return v;
    }
    std::uint64_t u64(const char *what) {
        std::uint64_t v = 0;
        read(&v, 8, what);
        return v;
    }
    void skip(std::uint64_t n, const char *what) {
        const std::uint64_t buffered = end_ - next_;
        if (n <= buffered) {
            next_ += n;
            return;
        }
        n -= buffered;
        if (n > size_ - offset_) corrupt(std::string("truncated in ") + what);
        offset_ += n;
        next_ = end_ = 0;
    }
    void str(const char *what) { skip(u32(what), what); }
    void strings(const char *what) {
        const std::uint32_t n = u32(what);
        for (std::uint32_t i = 0; i < n; ++i) str(what);
    }
    void array(std::uint64_t width, const char *what) {
        const std::uint64_t n = u64(what);
        if (n > size_ / width) corrupt(std::string("truncated in ") + what);
        skip(n * width, what);
    }
    std::uint64_t position() const { return offset_ - (end_ - next_); }

private:
    void fill(const char *what) {
        if (offset_ >= size_) corrupt(std::string("truncated in ") + what);
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), size_ - offset_));
        const ssize_t got = ::pread(fd_, buffer_.data(), want, static_cast<off_t>(offset_));
        if (got <= 0)
            throw InputError("cannot read " + path_ + ": " + (got < 0 ? std::strerror(errno) : "it shrank"));
        offset_ += static_cast<std::uint64_t>(got);
        next_ = 0;
        end_ = static_cast<std::size_t>(got);
    }

    int fd_;
    std::uint64_t size_, offset_ = 0;
    const std::string &path_;
    std::array<char, 1 << 14> buffer_{};
    std::size_t next_ = 0, end_ = 0;
};

// Version 1 (read only).
Model parseVersion1(std::string_view bytes, const std::string &source, int threads);
// Where a version 1 file ends by its own sizes, read without holding it.
std::uint64_t version1Length(FileWalk &w);

// Versions 2 and 3 (version 3 is version 2 with more header fields and
// optional sections; one reader serves both).
Model parseVersion2(std::string_view bytes, const std::string &source, int threads);
// Where a version 2 or 3 file ends by its header and section headers (the
// largest value when its header's file size disagrees).
std::uint64_t version2Length(FileWalk &w);

}  // namespace thornbeck::cli::modelcodec

#endif
