// Subset codes of categorical splits: level flags packed into a 32-bit
// pattern, flag i at bit i. Levels past 32 have no bit.
//
// A factor of more than 32 levels keeps its left set as a level set
// instead: ceil(L / 32) words in its tree's pool of words, level l at bit
// (l - 1) % 32 of word (l - 1) / 32 (docs/factors.md).
#ifndef THORNBECK_SUBSET_CODE_H
#define THORNBECK_SUBSET_CODE_H

#include <cstdint>

namespace thornbeck {

// Levels a subset code holds; factors of more levels use level sets.
inline constexpr int kCodeLevels = 32;
// The most levels a factor may have.
inline constexpr int kMaxFactorLevels = 1 << 20;

// Wrapping 32-bit arithmetic: a flag at bit 31 gives a negative code.
inline int packLevelFlags(int nBits, const int *levelFlags) {
    std::uint32_t code = 0;
    for (int i = nBits - 1; i >= 0; --i)
        if (i < 32) code += static_cast<std::uint32_t>(levelFlags[i]) << i;
    return static_cast<int>(code);
}

// Whether a factor of nLevels levels keeps its splits as level sets.
inline bool usesLevelSets(int nLevels) { return nLevels > kCodeLevels; }

// Words of one level set of a factor of nLevels levels.
inline int levelSetWordsOf(int nLevels) { return (nLevels + 31) / 32; }

// Whether level (1-based, within the factor's levels) is in the set.
inline bool levelSetHas(const std::uint32_t *set, int level) {
    const unsigned bit = static_cast<unsigned>(level - 1);
    return ((set[bit >> 5] >> (bit & 31U)) & 1U) != 0U;
}

inline void levelSetAdd(std::uint32_t *set, int level) {
    const unsigned bit = static_cast<unsigned>(level - 1);
    set[bit >> 5] |= 1U << (bit & 31U);
}

}  // namespace thornbeck

#endif
