// Best subset of levels of a categorical variable at a classification node:
// every division of up to ten levels, 512 random subsets beyond that
// (catmax_), or, with two classes and many levels, the cuts of the levels
// ordered by their first-class share (catmaxb_).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "classification/classification.h"
#include "context/context.h"
#include "thornbeck.h"
#include "util/level_order.h"
#include "util/subset_code.h"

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

// ---- Factors split on their levels ordered inside the node
//
// The node's present levels (a level is present when one of the node's
// cases holds it) are keyed by their weighted first-class share (two
// classes), by their score on the first principal component of the levels'
// class shares weighted by the levels' weights (more classes), or with
// byLevel by their level number, and ordered by key, ties by level number.
// The cuts of that order are scanned with the numeric scan's criterion and
// guards: no cut between equal keys, both sides above kMinSideWeight, a
// strictly larger criterion wins. No draw is made.

namespace thornbeck::classification {
namespace {

// The first principal component of the present levels' class shares,
// weighted by their weights, by power iteration on the weighted covariance
// (nClass x nClass); each level's key is its score on it. A covariance of
// zero (every level with the same shares) gives every level key 0.
void principalScores(OrderedLevels &f, int present, int nClass) {
    double *mean = f.product;
    double *cov = f.covariance;
    double weight = 0.0;
    for (int j = 0; j < nClass; ++j) mean[j] = 0.0;
    for (int i = 0; i < present; ++i) {
        const double *k = f.klass + static_cast<long>(i) * nClass;
        weight += f.total[i];
        for (int j = 0; j < nClass; ++j) mean[j] += k[j];
    }
    for (int j = 0; j < nClass; ++j) mean[j] /= weight;
    for (int j = 0; j < nClass * nClass; ++j) cov[j] = 0.0;
    for (int i = 0; i < present; ++i) {
        const double *k = f.klass + static_cast<long>(i) * nClass;
        const double w = f.total[i];
        for (int a = 0; a < nClass; ++a) {
            const double da = k[a] / w - mean[a];
            for (int b = 0; b < nClass; ++b) cov[a + b * nClass] += w * da * (k[b] / w - mean[b]);
        }
    }
    // Start from the axis of largest variance: never orthogonal to the
    // component unless the covariance is zero.
    int axis = 0;
    for (int j = 1; j < nClass; ++j)
        if (cov[j + j * nClass] > cov[axis + axis * nClass]) axis = j;
    double *v = f.component;
    for (int j = 0; j < nClass; ++j) v[j] = j == axis ? 1.0 : 0.0;
    bool zero = !(cov[axis + axis * nClass] > 0.0);
    constexpr int kIterations = 64;
    for (int it = 0; it < kIterations && !zero; ++it) {
        double norm = 0.0;
        for (int a = 0; a < nClass; ++a) {
            double s = 0.0;
            for (int b = 0; b < nClass; ++b) s += cov[a + b * nClass] * v[b];
            mean[a] = s;  // mean's entries are free once the covariance is made
            norm += s * s;
        }
        norm = std::sqrt(norm);
        if (!(norm > 0.0)) {
            zero = true;
            break;
        }
        for (int a = 0; a < nClass; ++a) v[a] = mean[a] / norm;
    }
    for (int i = 0; i < present; ++i) {
        double score = 0.0;
        if (!zero) {
            const double *k = f.klass + static_cast<long>(i) * nClass;
            for (int j = 0; j < nClass; ++j) score += v[j] * (k[j] / f.total[i]);
        }
        f.key[i] = score;
    }
}

}  // namespace

template <class Layout>
int orderLevels(const TreeInputs &in, const Layout &layout, int v, int nodeStart, int nodeEnd) {
    OrderedLevels &f = *in.factors;
    const int nClass = in.nClass;
    const long step = layout.step();
    const int *levels = in.orderMatrix + layout.rowStart(v - 1);
    int present = 0;
    for (int p = nodeStart; p <= nodeEnd; ++p) {
        const int c = in.caseList[p - 1];
        const int level = levels[(c - 1) * step];
        int at = f.slot[level];
        if (at < 0) {
            at = present++;
            f.slot[level] = at;
            f.level[at] = level;
            f.total[at] = 0.0;
            double *k = f.klass + static_cast<long>(at) * nClass;
            for (int j = 0; j < nClass; ++j) k[j] = 0.0;
        }
        const double w = in.caseWeight[c - 1];
        f.total[at] += w;
        f.klass[static_cast<long>(at) * nClass + in.classLabel[c - 1] - 1] += w;
    }
    for (int i = 0; i < present; ++i) f.slot[f.level[i]] = -1;  // all -1 again
    // A level whose cases weigh nothing is not present, as in the subset
    // searches (its key would not be a number).
    int kept = 0;
    for (int i = 0; i < present; ++i) {
        if (!(f.total[i] > 0.0)) continue;
        if (kept != i) {
            f.level[kept] = f.level[i];
            f.total[kept] = f.total[i];
            for (int j = 0; j < nClass; ++j)
                f.klass[static_cast<long>(kept) * nClass + j] = f.klass[static_cast<long>(i) * nClass + j];
        }
        ++kept;
    }
    present = kept;
    if (f.splitting.mode == forest::FactorSplits::byLevel) {
        for (int i = 0; i < present; ++i) f.key[i] = static_cast<double>(f.level[i]);
    } else if (f.splitting.mode == forest::FactorSplits::byTree) {
        // The levels' shares over the tree's in-bag cases: the first class's
        // share, or with more classes the score of the shares on the node's
        // first component (from the node's shares, as the exact search).
        // A present level has in-bag weight, so its shares are numbers.
        const double *treeShare = f.levelShift + f.shiftAt[v - 1];
        if (nClass > 2) principalScores(f, present, nClass);
        for (int i = 0; i < present; ++i) {
            const double *k = treeShare + static_cast<long>(f.level[i] - 1) * nClass;
            double key = 0.0;
            if (nClass == 2) {
                key = k[0];
            } else {
                for (int j = 0; j < nClass; ++j) key += f.component[j] * k[j];
            }
            f.key[i] = key;
        }
    } else if (nClass == 2) {
        for (int i = 0; i < present; ++i) f.key[i] = f.klass[2L * i] / f.total[i];
    } else {
        principalScores(f, present, nClass);
    }
    return orderLevelsByKey(f.key, f.level, present, f.order) ? present : -1;
}

template <class Layout>
void searchOrderedFactor(const TreeInputs &in, const Layout &layout, int v, int nodeStart, int nodeEnd,
                         const double *classTotals, double nodeTotal, double &bestCrit, SplitResult &result) {
    const int present = orderLevels(in, layout, v, nodeStart, nodeEnd);
    if (present < 2) return;
    OrderedLevels &f = *in.factors;
    const int nClass = in.nClass;
    // Left class weights in `product`, the right ones follow as the class
    // totals less them.
    double *left = f.product;
    for (int j = 0; j < nClass; ++j) left[j] = 0.0;
    double leftWeight = 0.0;
    double rightWeight = nodeTotal;
    for (int i = 0; i + 1 < present; ++i) {
        const int r = f.order[i];
        const double *k = f.klass + static_cast<long>(r) * nClass;
        leftWeight += f.total[r];
        rightWeight -= f.total[r];
        for (int j = 0; j < nClass; ++j) left[j] += k[j];
        const double next = f.key[f.order[i + 1]];
        // No cut between equal keys; each side must weigh enough.
        if (!(f.key[r] < next) || !(leftWeight > kMinSideWeight && rightWeight > kMinSideWeight)) continue;
        double leftSq = 0.0;
        double rightSq = 0.0;
        for (int j = 0; j < nClass; ++j) {
            const double right = classTotals[j] - left[j];
            leftSq += left[j] * left[j];
            rightSq += right * right;
        }
        const double crit = leftSq / leftWeight + rightSq / rightWeight;
        // Strict: the first best cut, and the earlier candidate, win a tie.
        if (crit > bestCrit) {
            bestCrit = crit;
            result.bestVar = v;
            result.bestCut = 0;  // the set is kept once the node's winner is known
            f.bestVar = v;
            f.bestKey = f.key[r];
        }
    }
}

template <class Layout>
void shiftTreeLevels(const TreeInputs &in, const Layout &layout, int nInBag) {
    OrderedLevels &f = *in.factors;
    if (f.levelShift == nullptr || nInBag < 1) return;
    const int nClass = in.nClass;
    const long step = layout.step();
    // The in-bag cases' class shares, in `product`.
    double *share = f.product;
    for (int j = 0; j < nClass; ++j) share[j] = 0.0;
    double weight = 0.0;
    for (int p = 1; p <= nInBag; ++p) {
        const int c = in.caseList[p - 1];
        const double w = in.caseWeight[c - 1];
        share[in.classLabel[c - 1] - 1] += w;
        weight += w;
    }
    for (int j = 0; j < nClass; ++j) share[j] /= weight;
    // byTree keeps the levels' shares as they are.
    if (f.splitting.mode == forest::FactorSplits::byTree)
        for (int j = 0; j < nClass; ++j) share[j] = 0.0;
    for (int v = 0; v < in.nVar; ++v) {
        if (f.shiftAt[v] < 0) continue;
        const int nLevels = in.levelCount[v];
        double *shift = f.levelShift + f.shiftAt[v];
        double *levelWeight = f.levelWeight;
        for (int l = 0; l < nLevels; ++l) levelWeight[l] = 0.0;
        for (long e = 0; e < static_cast<long>(nLevels) * nClass; ++e) shift[e] = 0.0;
        const int *levels = in.orderMatrix + layout.rowStart(v);
        for (int p = 1; p <= nInBag; ++p) {
            const int c = in.caseList[p - 1];
            const int l = levels[(c - 1) * step] - 1;
            const double w = in.caseWeight[c - 1];
            levelWeight[l] += w;
            shift[static_cast<long>(l) * nClass + in.classLabel[c - 1] - 1] += w;
        }
        for (int l = 0; l < nLevels; ++l) {
            double *k = shift + static_cast<long>(l) * nClass;
            const double w = levelWeight[l];
            for (int j = 0; j < nClass; ++j) k[j] = w > 0.0 ? k[j] / w - share[j] : NAN;
        }
    }
}

template <class Layout>
int keepOrderedSet(const TreeInputs &in, const Layout &layout, int v, int nodeStart, int nodeEnd) {
    OrderedLevels &f = *in.factors;
    const int present = orderLevels(in, layout, v, nodeStart, nodeEnd);
    const int nLevels = in.levelCount[v - 1];
    const int nClass = in.nClass;
    const bool byLevel = f.splitting.mode == forest::FactorSplits::byLevel;
    std::uint32_t code = 0;
    std::uint32_t *set = &code;
    long offset = 0;
    if (usesLevelSets(nLevels)) {
        const long words = levelSetWordsOf(nLevels);
        offset = f.pool->size - f.treeStart;
        f.pool->appendZeros(words);
        set = f.pool->data + f.pool->size - words;
    }
    if (byLevel) {
        // Every level up to the cut, present or not.
        for (int l = 1; l <= static_cast<int>(f.bestKey); ++l) levelSetAdd(set, l);
    } else {
        // The present levels up to the cut's key (equal keys are never cut
        // apart); the others by their keys from the tree.
        double *nodeShare = f.product;
        for (int j = 0; j < nClass; ++j) nodeShare[j] = 0.0;
        double nodeWeight = 0.0;
        double next = INFINITY;
        for (int i = 0; i < present; ++i) {
            f.slot[f.level[i]] = i;
            const double *k = f.klass + static_cast<long>(i) * nClass;
            for (int j = 0; j < nClass; ++j) nodeShare[j] += k[j];
            nodeWeight += f.total[i];
            if (f.key[i] > f.bestKey && f.key[i] < next) next = f.key[i];
        }
        for (int j = 0; j < nClass; ++j) nodeShare[j] /= nodeWeight;
        // byTree: the tree shares are the keys' shares themselves.
        if (f.splitting.mode == forest::FactorSplits::byTree)
            for (int j = 0; j < nClass; ++j) nodeShare[j] = 0.0;
        const double cut = (f.bestKey + next) * 0.5;
        const double *shift =
            f.shiftAt != nullptr && f.shiftAt[v - 1] >= 0 ? f.levelShift + f.shiftAt[v - 1] : nullptr;
        for (int l = 1; l <= nLevels; ++l) {
            const int at = f.slot[l];
            bool left = false;
            if (at >= 0) {
                left = f.key[at] <= f.bestKey;
            } else if (shift != nullptr) {
                const double *k = shift + static_cast<long>(l - 1) * nClass;
                double key = 0.0;
                if (nClass == 2) {
                    key = k[0] + nodeShare[0];
                } else {
                    for (int j = 0; j < nClass; ++j) key += f.component[j] * (k[j] + nodeShare[j]);
                }
                left = key <= cut;  // a NaN (no in-bag case holds the level) goes right
            }
            if (left) levelSetAdd(set, l);
        }
        for (int i = 0; i < present; ++i) f.slot[f.level[i]] = -1;
    }
    return usesLevelSets(nLevels) ? static_cast<int>(offset) : static_cast<int>(code);
}

template int orderLevels<InterleavedRows>(const TreeInputs &, const InterleavedRows &, int, int, int);
template int orderLevels<ContiguousRows>(const TreeInputs &, const ContiguousRows &, int, int, int);
template void searchOrderedFactor<InterleavedRows>(const TreeInputs &, const InterleavedRows &, int, int, int,
                                                   const double *, double, double &, SplitResult &);
template void searchOrderedFactor<ContiguousRows>(const TreeInputs &, const ContiguousRows &, int, int, int,
                                                  const double *, double, double &, SplitResult &);
template int keepOrderedSet<InterleavedRows>(const TreeInputs &, const InterleavedRows &, int, int, int);
template int keepOrderedSet<ContiguousRows>(const TreeInputs &, const ContiguousRows &, int, int, int);
template void shiftTreeLevels<InterleavedRows>(const TreeInputs &, const InterleavedRows &, int);
template void shiftTreeLevels<ContiguousRows>(const TreeInputs &, const ContiguousRows &, int);

}  // namespace thornbeck::classification
