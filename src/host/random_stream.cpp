// The standalone host's uniform stream: MT19937 seeded the way the R host
// seeds its default generator, so a seed gives the same uniforms here and in
// R, or the R host's "L'Ecuyer-CMRG" generator, whichever was seeded last.
#include <cstdint>
#include <cstring>

#include "rcompat/lecuyer_stream.h"
#include "thornbeck_host.h"

namespace thornbeck::host {
namespace {

constexpr int kWords = 624;
constexpr int kShift = 397;
constexpr std::uint32_t kMatrixA = 0x9908b0dfU;
constexpr std::uint32_t kUpperMask = 0x80000000U;
constexpr std::uint32_t kLowerMask = 0x7fffffffU;
constexpr double kScale = 2.3283064365386963e-10;  // 2^-32
constexpr double kHalfStep = 0.5 * 2.328306437080797e-10;

struct GeneratorState {
    std::uint32_t words[kWords];
    int position;  // next word to temper; kWords means "regenerate first"
};

using rcompat::LecuyerState;

int kind = THORNBECK_HOST_MERSENNE_TWISTER;
GeneratorState liveState;
GeneratorState savedState;
LecuyerState lecuyerLive{};
LecuyerState lecuyerSaved{};
long long drawCount = 0;
const double *scripted = nullptr;
long long scriptedLeft = 0;

void seedState(GeneratorState &state, std::uint32_t seed) {
    for (int j = 0; j < 50; ++j) seed = 69069U * seed + 1U;
    // 625 values: the first becomes the position, the rest the state words.
    seed = 69069U * seed + 1U;
    state.position = kWords;
    for (int j = 0; j < kWords; ++j) {
        seed = 69069U * seed + 1U;
        state.words[j] = seed;
    }
}

void regenerate(GeneratorState &state) {
    static constexpr std::uint32_t mag01[2] = {0U, kMatrixA};
    std::uint32_t *mt = state.words;
    int kk = 0;
    for (; kk < kWords - kShift; ++kk) {
        const std::uint32_t y = (mt[kk] & kUpperMask) | (mt[kk + 1] & kLowerMask);
        mt[kk] = mt[kk + kShift] ^ (y >> 1) ^ mag01[y & 1U];
    }
    for (; kk < kWords - 1; ++kk) {
        const std::uint32_t y = (mt[kk] & kUpperMask) | (mt[kk + 1] & kLowerMask);
        mt[kk] = mt[kk + (kShift - kWords)] ^ (y >> 1) ^ mag01[y & 1U];
    }
    const std::uint32_t y = (mt[kWords - 1] & kUpperMask) | (mt[0] & kLowerMask);
    mt[kWords - 1] = mt[kShift - 1] ^ (y >> 1) ^ mag01[y & 1U];
    state.position = 0;
}

std::uint32_t nextWord(GeneratorState &state) {
    if (state.position >= kWords) regenerate(state);
    std::uint32_t y = state.words[state.position++];
    y ^= (y >> 11);
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= (y >> 18);
    return y;
}

void restartCounting() {
    drawCount = 0;
    scripted = nullptr;
    scriptedLeft = 0;
}

void selectLecuyer(const LecuyerState &state) {
    kind = THORNBECK_HOST_LECUYER_CMRG;
    lecuyerLive = state;
    lecuyerSaved = state;
    restartCounting();
}

struct InitialSeed {
    // Until a seed is set the stream behaves as if seeded with 0.
    InitialSeed() {
        seedState(liveState, 0U);
        savedState = liveState;
    }
} initialSeed;

}  // namespace
}  // namespace thornbeck::host

using namespace thornbeck::host;

extern "C" {

void hostSetSeed(int seed) {
    kind = THORNBECK_HOST_MERSENNE_TWISTER;
    seedState(liveState, static_cast<std::uint32_t>(seed));
    savedState = liveState;
    restartCounting();
}

void hostSetSeedLecuyer(int seed) { selectLecuyer(thornbeck::rcompat::lecuyerSeeded(seed)); }

int hostSetLecuyerState(const int seed[6]) {
    LecuyerState state{};
    for (int j = 0; j < 6; ++j) state.seed[j] = seed[j];
    if (!thornbeck::rcompat::lecuyerStateValid(state)) return THORNBECK_HOST_INVALID_STATE;
    selectLecuyer(state);
    return THORNBECK_HOST_OK;
}

int hostGetLecuyerState(int seed[6]) {
    if (kind != THORNBECK_HOST_LECUYER_CMRG) return THORNBECK_HOST_INVALID_STATE;
    for (int j = 0; j < 6; ++j) seed[j] = lecuyerSaved.seed[j];
    return THORNBECK_HOST_OK;
}

int hostRandomKind(void) { return kind; }

double unif_rand(void) {
    ++drawCount;
    if (scriptedLeft > 0) {
        --scriptedLeft;
        return *scripted++;
    }
    if (kind == THORNBECK_HOST_LECUYER_CMRG) return thornbeck::rcompat::lecuyerUniform(lecuyerLive);
    const double u = static_cast<double>(nextWord(liveState)) * kScale;
    if (u <= 0.0) return kHalfStep;
    if (1.0 - u <= 0.0) return 1.0 - kHalfStep;
    return u;
}

void GetRNGstate(void) {
    if (kind == THORNBECK_HOST_LECUYER_CMRG) lecuyerLive = lecuyerSaved;
    else liveState = savedState;
}

void PutRNGstate(void) {
    if (kind == THORNBECK_HOST_LECUYER_CMRG) lecuyerSaved = lecuyerLive;
    else savedState = liveState;
}

long long hostDrawCount(void) { return drawCount; }

void hostScriptUniforms(const double *values, long long count) {
    scripted = values;
    scriptedLeft = values != nullptr && count > 0 ? count : 0;
}

long long hostScriptedRemaining(void) { return scriptedLeft; }

int Rf_imax2(int a, int b) { return a > b ? a : b; }

}  // extern "C"
