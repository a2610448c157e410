// Best subset of levels of a categorical variable at a classification node:
// every division of up to ten levels, 512 random subsets beyond that
// (catmax_), or, with two classes and many levels, the cuts of the levels
// ordered by their first-class share (catmaxb_).
#include <bit>
#include <cmath>
#include <cstdint>

#include "classification/classification.h"
#include "context/context.h"
#include "thornbeck.h"

namespace thornbeck::classification {
namespace {

// Subset code of the first nLevels flags (bit k-1 for level k), 32-bit
// wrapping so that level 32 gives a negative code.
int packFlags(const int *levelFlags, int nLevels) {
    std::uint32_t code = 0;
    for (int k = nLevels - 1; k >= 0; --k) code += static_cast<std::uint32_t>(levelFlags[k]) << k;
    return static_cast<int>(code);
}

}  // namespace

void searchLevelSubsets(double nodeTotal, const double *levelClassTotals, const double *classTotals,
                        int nClass, int nLevels, int exhaustiveMax, int randomSubsets, double *leftScratch,
                        int &bestCut, double &bestCrit, int &improved) {
    improved = 0;
    const bool random = nLevels > exhaustiveMax;
    const int nSubsets =
        random ? randomSubsets : static_cast<int>(std::pow(2.0, static_cast<double>(nLevels) - 1.0)) - 1;
    const int levels = nLevels < kLevelSlots ? nLevels : kLevelSlots;

    // A level without weight adds exactly +0.0 to every left sum, so a
    // subset's criterion depends only on the levels present in the node.
    // A subset whose present levels repeat an earlier subset's cannot raise
    // bestCrit (the comparison is strict and bestCrit never falls), so it
    // is drawn but not evaluated again. `presentBit[k]` is level k's bit in
    // the compressed pattern of present levels (0 when absent).
    std::uint32_t presentBit[kLevelSlots];
    int present = 0;
    for (int k = 0; k < levels; ++k) {
        const double *column = levelClassTotals + static_cast<long>(k) * nClass;
        bool any = false;
        for (int j = 0; j < nClass; ++j) any = any || column[j] != 0.0;
        presentBit[k] = any ? (1U << present++) : 0U;
    }
    constexpr int kMemoLevels = 16;
    const bool memo = present <= kMemoLevels;
    std::uint64_t seen[(1 << kMemoLevels) / 64];
    if (memo) {
        const int words = ((1 << present) + 63) / 64;
        for (int w = 0; w < words; ++w) seen[w] = 0;
    }

    // The left class weights of a subset are summed level by level in
    // increasing order, over the levels present; that is, over the bits of
    // its pattern in increasing order. The sums over the first tableBits
    // bits are tabulated once for every pattern of those bits, each row
    // being its pattern's row without the highest bit plus that level's
    // column: the very additions, in the very order, of the sum level by
    // level. A subset then starts from its row and adds the rest in order.
    constexpr int kTableDoubles = 4096;
    int presentLevel[kLevelSlots];
    for (int k = 0; k < levels; ++k) {
        if (presentBit[k] != 0) presentLevel[std::countr_zero(presentBit[k])] = k;
    }
    int tableBits = present < 9 ? present : 9;
    while (tableBits > 0 && (nClass << tableBits) > kTableDoubles) --tableBits;
    double table[kTableDoubles];
    for (int j = 0; j < nClass; ++j) table[j] = 0.0;
    for (std::uint32_t c = 1; c < (1U << tableBits); ++c) {
        const int high = std::bit_width(c) - 1;
        const double *previous = table + static_cast<long>(c ^ (1U << high)) * nClass;
        const double *column = levelClassTotals + static_cast<long>(presentLevel[high]) * nClass;
        double *row = table + static_cast<long>(c) * nClass;
        for (int j = 0; j < nClass; ++j) row[j] = previous[j] + column[j];
    }
    const std::uint32_t tableMask = (1U << tableBits) - 1U;

    double *left = leftScratch;
    for (int i = 1; i <= nSubsets; ++i) {
        std::uint32_t code = 0;
        std::uint32_t pattern = 0;
        if (random) {
            // One draw per level, whatever the subset turns out to be;
            // strictly above 0.5 sends the level left.
            for (int k = 0; k < levels; ++k) {
                const std::uint32_t bit = context::unifRand() > 0.5 ? 1U : 0U;
                code |= bit << k;
                pattern |= presentBit[k] & (0U - bit);
            }
            for (int k = levels; k < nLevels; ++k) context::unifRand();  // beyond 32 levels: drawn only
        } else {
            code = static_cast<std::uint32_t>(i);
            for (int k = 0; k < levels; ++k)
                if ((code >> k) & 1U) pattern |= presentBit[k];
        }
        if (memo) {
            std::uint64_t &word = seen[pattern >> 6];
            const std::uint64_t bit = std::uint64_t{1} << (pattern & 63U);
            if ((word & bit) != 0) continue;
            word |= bit;
        }
        const double *row = table + static_cast<long>(pattern & tableMask) * nClass;
        for (int j = 0; j < nClass; ++j) left[j] = row[j];
        for (int b = tableBits; b < present; ++b) {
            if (((pattern >> b) & 1U) == 0) continue;
            const double *column = levelClassTotals + static_cast<long>(presentLevel[b]) * nClass;
            for (int j = 0; j < nClass; ++j) left[j] += column[j];
        }
        double leftTotal = 0.0;
        double leftSq = 0.0;
        for (int j = 0; j < nClass; ++j) {
            leftTotal += left[j];
            leftSq += left[j] * left[j];
        }
        if (!(leftTotal > 1e-8 && nodeTotal - leftTotal > 1e-5)) continue;
        double rightSq = 0.0;
        for (int j = 0; j < nClass; ++j) {
            const double right = classTotals[j] - left[j];
            rightSq += right * right;
        }
        const double crit = leftSq / leftTotal + rightSq / (nodeTotal - leftTotal);
        // Strict: the first subset with the best criterion stays.
        if (crit > bestCrit) {
            bestCrit = crit;
            improved = 1;
            // Random mode: the packed flags of the nLevels levels.
            bestCut = static_cast<int>(code);
        }
    }
}

void searchOrderedLevels(double nodeTotal, const double *levelClassTotals, const double *classTotals,
                         int nClass, int nLevels, const double *levelTotals, int &bestCut, double &bestCrit,
                         int &improved) {
    improved = 0;
    double share[kLevelSlots];
    int id[kLevelSlots];
    double left[kLevelSlots];
    double right[kLevelSlots];
    const auto shareOf = [&](int k) {
        return levelTotals[k] == 0.0 ? 0.0 : levelClassTotals[static_cast<long>(k) * nClass] / levelTotals[k];
    };
    for (int k = 0; k < nLevels; ++k) {
        share[k] = shareOf(k);
        id[k] = k + 1;
    }
    context::sortWithIndex(share, id, 1, nLevels);
    for (int j = 0; j < nClass; ++j) {
        left[j] = 0.0;
        right[j] = classTotals[j];
    }
    double leftTotal = 0.0;
    double rightTotal = nodeTotal;
    double threshold = 0.0;
    for (int i = 0; i + 1 < nLevels; ++i) {
        const int c = id[i] - 1;
        leftTotal += levelTotals[c];
        rightTotal -= levelTotals[c];
        const double *column = levelClassTotals + static_cast<long>(c) * nClass;
        double leftSq = 0.0;
        double rightSq = 0.0;
        for (int j = 0; j < nClass; ++j) {
            right[j] -= column[j];
            left[j] += column[j];
        }
        for (int j = 0; j < nClass; ++j) {
            leftSq += left[j] * left[j];
            rightSq += right[j] * right[j];
        }
        // Levels of equal share are never separated (strict share test).
        if (share[i + 1] > share[i] && rightTotal > 1e-5 && leftTotal > 1e-5) {
            const double crit = leftSq / leftTotal + rightSq / rightTotal;
            if (crit > bestCrit) {
                bestCrit = crit;
                improved = 1;
                threshold = (share[i] + share[i + 1]) * 0.5;
            }
        }
    }
    if (improved == 1) {
        int levelFlags[kLevelSlots];
        for (int k = 0; k < nLevels; ++k) levelFlags[k] = threshold > shareOf(k) ? 1 : 0;
        bestCut = packFlags(levelFlags, nLevels);
    }
}

}  // namespace thornbeck::classification
