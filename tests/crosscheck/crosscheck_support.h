// Shared pieces of the cross-check tests: a small deterministic generator for
// the random inputs (independent of the host stream and of the standard
// library's distributions), bitwise array comparison with a NaN allowance,
// console capture, and routing of one case through a stored tree.
#ifndef THORNBECK_CROSSCHECK_SUPPORT_H
#define THORNBECK_CROSSCHECK_SUPPORT_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "thornbeck_host.h"

namespace oracle {

// splitmix64: the inputs of a seed are the same on every machine.
class InputRng {
public:
    explicit InputRng(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 12345) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Integer in lo..hi inclusive.
    int range(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<std::uint64_t>(hi - lo + 1)); }
    bool chance(int percent) { return range(0, 99) < percent; }
    double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    template <typename T>
    const T &pick(const std::vector<T> &v) { return v[static_cast<size_t>(range(0, static_cast<int>(v.size()) - 1))]; }

private:
    std::uint64_t state_;
};

inline bool sameDouble(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;  // payload and sign of a NaN are not compared
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Empty when equal, else a description of the first difference.
inline std::string diffDoubles(const std::vector<double> &lib, const std::vector<double> &ref) {
    if (lib.size() != ref.size()) return "size differs";
    for (size_t i = 0; i < lib.size(); ++i) {
        if (!sameDouble(lib[i], ref[i])) {
            std::ostringstream os;
            os.precision(17);
            os << "first difference at index " << i << ": library " << lib[i] << ", reference " << ref[i];
            return os.str();
        }
    }
    return {};
}

inline std::string diffInts(const std::vector<int> &lib, const std::vector<int> &ref) {
    if (lib.size() != ref.size()) return "size differs";
    for (size_t i = 0; i < lib.size(); ++i) {
        if (lib[i] != ref[i]) {
            std::ostringstream os;
            os << "first difference at index " << i << ": library " << lib[i] << ", reference " << ref[i];
            return os.str();
        }
    }
    return {};
}

#define CROSSCHECK_DOUBLES(name, lib, ref) EXPECT_EQ(::oracle::diffDoubles(lib, ref), "") << (name)
#define CROSSCHECK_INTS(name, lib, ref) EXPECT_EQ(::oracle::diffInts(lib, ref), "") << (name)

// Collects everything the library prints while it lives.
class ConsoleCapture {
public:
    ConsoleCapture() { hostSetConsole(&ConsoleCapture::write, this); }
    ~ConsoleCapture() { hostSetConsole(nullptr, nullptr); }
    ConsoleCapture(const ConsoleCapture &) = delete;
    ConsoleCapture &operator=(const ConsoleCapture &) = delete;
    std::string take() {
        std::string s;
        s.swap(text_);
        return s;
    }

private:
    static void write(const char *text, size_t length, void *context) {
        static_cast<ConsoleCapture *>(context)->text_.append(text, length);
    }
    std::string text_;
};

// A stream of uniforms rich in the values where the library's comparisons
// turn: 1/2, 1/3 in double and in single precision, 1/4, 1/5 in single
// precision, their neighbours, 0 and the largest double below 1. Mixed with
// spread values so that indices still vary.
inline std::vector<double> boundaryUniforms(std::uint64_t seed, size_t count) {
    static const double kBoundary[] = {0.5,
                                       0.49999999999999994,
                                       0.50000000000000011,
                                       1.0 / 3.0,
                                       static_cast<double>(1.0f / 3.0f),
                                       0.33333333830000001,
                                       0.25,
                                       static_cast<double>(1.0f / 5.0f),
                                       0.2,
                                       0.0,
                                       0.99999999999999989};
    InputRng rng(seed);
    std::vector<double> values(count);
    for (double &u : values)
        u = rng.chance(50) ? kBoundary[rng.range(0, static_cast<int>(std::size(kBoundary)) - 1)] : rng.unit();
    return values;
}

// Side of a split: true = left. Numeric: value <= threshold (NaN goes right).
// Categorical: bit (level - 1) of the code held in the split point.
inline bool goesLeftAt(double value, double splitPoint, int levelCount) {
    if (levelCount == 1) return value <= splitPoint;
    const auto code = static_cast<std::uint32_t>(static_cast<std::int64_t>(splitPoint));
    const int level = static_cast<int>(value);
    if (level < 1 || level > 32) return false;  // outside the data model; this reference sends it right
    return ((code >> (level - 1)) & 1U) != 0;
}

}  // namespace oracle

#endif
