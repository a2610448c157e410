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
    int position;  // next uniform to hand out; kWords means "regenerate first"
    // The uniforms of the present block of words, made when it was
    // generated: the draw path is then one load.
    double uniforms[kWords];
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

// The next block of 624 words, then its tempered uniforms. Written without
// table lookups or branches so that the compiler can vectorise each loop:
// the first reads words not yet rewritten, the second words rewritten at
// least 227 places before.
void regenerate(GeneratorState &state) {
    std::uint32_t *mt = state.words;
    for (int kk = 0; kk < kWords - kShift; ++kk) {
        const std::uint32_t y = (mt[kk] & kUpperMask) | (mt[kk + 1] & kLowerMask);
        mt[kk] = mt[kk + kShift] ^ (y >> 1) ^ ((0U - (y & 1U)) & kMatrixA);
    }
    for (int kk = kWords - kShift; kk < kWords - 1; ++kk) {
        const std::uint32_t y = (mt[kk] & kUpperMask) | (mt[kk + 1] & kLowerMask);
        mt[kk] = mt[kk + (kShift - kWords)] ^ (y >> 1) ^ ((0U - (y & 1U)) & kMatrixA);
    }
    const std::uint32_t y = (mt[kWords - 1] & kUpperMask) | (mt[0] & kLowerMask);
    mt[kWords - 1] = mt[kShift - 1] ^ (y >> 1) ^ ((0U - (y & 1U)) & kMatrixA);

    std::int32_t centred[kWords];
    for (int k = 0; k < kWords; ++k) {
        std::uint32_t t = mt[k];
        t ^= (t >> 11);
        t ^= (t << 7) & 0x9d2c5680U;
        t ^= (t << 15) & 0xefc60000U;
        t ^= (t >> 18);
        centred[k] = static_cast<std::int32_t>(t ^ kUpperMask);  // t - 2^31
    }
    for (int k = 0; k < kWords; ++k) {
        // The tempered word as a double by way of a signed conversion, which
        // the vector unit has; both steps are exact.
        const double u = (static_cast<double>(centred[k]) + 2147483648.0) * kScale;
        // The R host's guard for uniforms outside (0, 1); only a zero word
        // meets it (the largest word gives 1 - 2^-32).
        state.uniforms[k] = u == 0.0 ? kHalfStep : u;
    }
    state.position = 0;
}

// The draw count on the fast path is kept implicitly: uniforms taken from
// the live MT19937 block since `countedUpTo` was last brought up to date are
// liveState.position - countedUpTo. Every change of the live position other
// than a draw first folds that difference into drawCount.
int countedUpTo = kWords;
// True while unif_rand may take the next MT19937 uniform straight away (the
// kind is MT19937 and nothing is scripted): one test on the draw path.
bool mersenneOnly = true;

void foldCount() {
    if (kind == THORNBECK_HOST_MERSENNE_TWISTER) drawCount += liveState.position - countedUpTo;
    countedUpTo = liveState.position;
}

void updateFastPath() { mersenneOnly = kind == THORNBECK_HOST_MERSENNE_TWISTER && scriptedLeft == 0; }

void restartCounting() {
    drawCount = 0;
    countedUpTo = liveState.position;
    scripted = nullptr;
    scriptedLeft = 0;
    updateFastPath();
}

void selectLecuyer(const LecuyerState &state) {
    kind = THORNBECK_HOST_LECUYER_CMRG;
    lecuyerLive = state;
    lecuyerSaved = state;
    restartCounting();
}

[[gnu::noinline]] double refillAndDraw() {
    foldCount();
    regenerate(liveState);
    countedUpTo = 0;
    return liveState.uniforms[liveState.position++];
}

// Scripted values, or the L'Ecuyer-CMRG kind: the only reasons to be off
// the fast path.
[[gnu::noinline]] double slowDraw() {
    ++drawCount;
    if (scriptedLeft > 0) {
        const double u = *scripted++;
        if (--scriptedLeft == 0) updateFastPath();
        return u;
    }
    return thornbeck::rcompat::lecuyerUniform(lecuyerLive);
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
    if (mersenneOnly) {
        if (liveState.position < kWords) return liveState.uniforms[liveState.position++];
        return refillAndDraw();
    }
    return slowDraw();
}

void GetRNGstate(void) {
    if (kind == THORNBECK_HOST_LECUYER_CMRG) {
        lecuyerLive = lecuyerSaved;
        return;
    }
    foldCount();
    liveState = savedState;
    countedUpTo = liveState.position;
}

void PutRNGstate(void) {
    if (kind == THORNBECK_HOST_LECUYER_CMRG) lecuyerSaved = lecuyerLive;
    else savedState = liveState;
}

long long hostDrawCount(void) {
    foldCount();
    return drawCount;
}

void hostScriptUniforms(const double *values, long long count) {
    scripted = values;
    scriptedLeft = values != nullptr && count > 0 ? count : 0;
    updateFastPath();
}

long long hostScriptedRemaining(void) { return scriptedLeft; }

int Rf_imax2(int a, int b) { return a > b ? a : b; }

}  // extern "C"
