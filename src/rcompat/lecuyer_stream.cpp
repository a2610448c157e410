// MRG32k3a (L'Ecuyer 1999) as the R host runs it: two order-3 recursions
//   x(n) = (1403580 x(n-2) - 810728 x(n-3))  mod m1,  m1 = 2^32 - 209
//   y(n) = ( 527612 y(n-1) - 1370589 y(n-3)) mod m2,  m2 = 2^32 - 22853
// combined as (x - y) mod m1, mapped into (0, 1). Streams are 2^127 steps
// apart (L'Ecuyer, Simard, Chen and Kelton 2002); the jump matrices are the
// one-step matrices raised to 2^127, computed here by repeated squaring;
// substreams within a stream are 2^76 steps apart.
#include "rcompat/lecuyer_stream.h"

namespace thornbeck::rcompat {
namespace {

constexpr std::int64_t kM1 = 4294967087LL;
constexpr std::int64_t kM2 = 4294944443LL;
constexpr std::int64_t kA12 = 1403580;
constexpr std::int64_t kA13 = 810728;   // enters with a minus sign
constexpr std::int64_t kA21 = 527612;
constexpr std::int64_t kA23 = 1370589;  // enters with a minus sign
constexpr double kNorm = 2.328306549295727688e-10;  // 1 / (m1 + 1)
// The R host's guard for uniforms at the ends of [0, 1].
constexpr double kHalfStep = 0.5 * 2.328306437080797e-10;

struct Jump {
    std::uint64_t a[3][3];
};

constexpr std::uint64_t mulMod(std::uint64_t a, std::uint64_t b, std::uint64_t m) {
    // Both below 2^32, so the product fits in 64 bits.
    return (a * b) % m;
}

constexpr Jump multiply(const Jump &p, const Jump &q, std::uint64_t m) {
    Jump r{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            std::uint64_t sum = 0;
            for (int k = 0; k < 3; ++k) sum = (sum + mulMod(p.a[i][k], q.a[k][j], m)) % m;
            r.a[i][j] = sum;
        }
    }
    return r;
}

// The one-step matrix maps (s0, s1, s2) to (s1, s2, next).
constexpr Jump powerOfTwoSteps(Jump step, int log2Steps, std::uint64_t m) {
    for (int i = 0; i < log2Steps; ++i) step = multiply(step, step, m);
    return step;
}

constexpr Jump kStep1{{{0, 1, 0}, {0, 0, 1}, {static_cast<std::uint64_t>(kM1 - kA13), kA12, 0}}};
constexpr Jump kStep2{{{0, 1, 0}, {0, 0, 1}, {static_cast<std::uint64_t>(kM2 - kA23), 0, kA21}}};
constexpr Jump kStreamJump1 = powerOfTwoSteps(kStep1, 127, kM1);
constexpr Jump kStreamJump2 = powerOfTwoSteps(kStep2, 127, kM2);
constexpr Jump kSubstreamJump1 = powerOfTwoSteps(kStep1, 76, kM1);
constexpr Jump kSubstreamJump2 = powerOfTwoSteps(kStep2, 76, kM2);

inline std::uint32_t word(std::int32_t v) { return static_cast<std::uint32_t>(v); }
inline std::int32_t stored(std::uint64_t v) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

void applyJump(const Jump &jump, std::uint64_t m, const std::int32_t *in, std::int32_t *out) {
    for (int i = 0; i < 3; ++i) {
        std::uint64_t sum = 0;
        for (int k = 0; k < 3; ++k) sum = (sum + mulMod(jump.a[i][k], word(in[k]), m)) % m;
        out[i] = stored(sum);
    }
}

}  // namespace

LecuyerState lecuyerSeeded(std::int32_t seed) {
    // The R host's seed scrambling: 50 steps of the LCG 69069 s + 1 (mod 2^32),
    // then one LCG value per state word, skipping values of m2 or more so that
    // every word is valid for either component.
    std::uint32_t s = static_cast<std::uint32_t>(seed);
    for (int j = 0; j < 50; ++j) s = 69069U * s + 1U;
    LecuyerState state{};
    for (int j = 0; j < 6; ++j) {
        do s = 69069U * s + 1U;
        while (s >= static_cast<std::uint32_t>(kM2));
        state.seed[j] = static_cast<std::int32_t>(s);
    }
    return state;
}

double lecuyerUniform(LecuyerState &state) {
    std::int32_t *s = state.seed;
    std::int64_t p1 = (kA12 * word(s[1]) - kA13 * word(s[0])) % kM1;
    if (p1 < 0) p1 += kM1;
    s[0] = s[1];
    s[1] = s[2];
    s[2] = static_cast<std::int32_t>(static_cast<std::uint32_t>(p1));
    std::int64_t p2 = (kA21 * word(s[5]) - kA23 * word(s[3])) % kM2;
    if (p2 < 0) p2 += kM2;
    s[3] = s[4];
    s[4] = s[5];
    s[5] = static_cast<std::int32_t>(static_cast<std::uint32_t>(p2));
    const std::int64_t combined = p1 > p2 ? p1 - p2 : p1 - p2 + kM1;
    const double u = static_cast<double>(combined) * kNorm;
    if (u <= 0.0) return kHalfStep;
    if (1.0 - u <= 0.0) return 1.0 - kHalfStep;
    return u;
}

LecuyerState lecuyerNextStream(const LecuyerState &state) {
    LecuyerState next{};
    applyJump(kStreamJump1, kM1, state.seed, next.seed);
    applyJump(kStreamJump2, kM2, state.seed + 3, next.seed + 3);
    return next;
}

LecuyerState lecuyerNextSubstream(const LecuyerState &state) {
    LecuyerState next{};
    applyJump(kSubstreamJump1, kM1, state.seed, next.seed);
    applyJump(kSubstreamJump2, kM2, state.seed + 3, next.seed + 3);
    return next;
}

LecuyerState lecuyerAdvanced(const LecuyerState &state, std::uint64_t steps) {
    Jump power1{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, power2 = power1;
    Jump square1 = kStep1, square2 = kStep2;
    for (; steps != 0; steps >>= 1) {
        if ((steps & 1U) != 0) {
            power1 = multiply(power1, square1, kM1);
            power2 = multiply(power2, square2, kM2);
        }
        square1 = multiply(square1, square1, kM1);
        square2 = multiply(square2, square2, kM2);
    }
    LecuyerState next{};
    applyJump(power1, kM1, state.seed, next.seed);
    applyJump(power2, kM2, state.seed + 3, next.seed + 3);
    return next;
}

bool lecuyerStateValid(const LecuyerState &state) {
    bool allZero = true;
    for (int j = 0; j < 3; ++j) {
        if (word(state.seed[j]) >= static_cast<std::uint32_t>(kM1)) return false;
        allZero = allZero && state.seed[j] == 0;
    }
    for (int j = 3; j < 6; ++j) {
        if (word(state.seed[j]) >= static_cast<std::uint32_t>(kM2)) return false;
    }
    return !allZero;
}

}  // namespace thornbeck::rcompat
