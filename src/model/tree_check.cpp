// Checking trees the core did not grow: the invariants of tree_check.h.
#include "model/tree_check.h"

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "util/subset_code.h"

namespace thornbeck::model {
namespace {

// A categorical split point holds a subset code: an integer in the int32
// range with no bits above the variable's level count (level 32 makes the
// stored pattern negative).
bool validSubsetCode(double splitPoint, int levelCount) {
    if (!(splitPoint >= -2147483648.0 && splitPoint <= 2147483647.0)) return false;
    if (std::trunc(splitPoint) != splitPoint) return false;
    const auto code = static_cast<std::uint32_t>(static_cast<std::int32_t>(splitPoint));
    return levelCount >= 32 || (code >> levelCount) == 0;
}

// A split on a factor of more than 32 levels holds the whole offset of a
// level set lying within its tree's pool of `words` words, with no bit
// above the factor's levels.
bool validLevelSet(double splitPoint, int levelCount, const std::uint32_t *pool, long words) {
    if (!(splitPoint >= 0.0 && splitPoint < 2147483647.0) || std::trunc(splitPoint) != splitPoint) return false;
    const long offset = static_cast<long>(splitPoint);
    const long setWords = levelSetWordsOf(levelCount);
    if (pool == nullptr || offset + setWords > words) return false;
    const int spare = static_cast<int>(setWords * 32 - levelCount);
    return spare == 0 || (pool[offset + setWords - 1] >> (32 - spare)) == 0;
}

// Sums stay below this, so that rounding in a later sum or product of the
// same size cannot reach infinity.
constexpr double kHalfMax = DBL_MAX / 2;

}  // namespace

const char *treeFaultText(int fault) {
    switch (fault) {
        case kSoundTrees:
            return "sound";
        case kBadNodeCount:
            return "node count out of range";
        case kBadNodeState:
            return "invalid node state";
        case kBadSplitVar:
            return "split variable out of range";
        case kBadDaughter:
            return "daughter out of range";
        case kBadSubsetCode:
            return "invalid subset code";
        case kBadSplitPoint:
            return "split point is not finite";
        case kBadNodeValue:
            return "node value is not finite";
        case kBadNodeClass:
            return "class out of range";
        case kMeanOverflows:
            return "the mean over the trees of its node values overflows";
        case kBiasOverflows:
            return "the bias correction of its predictions overflows";
        case kBadLevelSet:
            return "level set out of range";
        case kBadNodeInBag:
            return "negative in-bag count";
    }
    return "unknown fault";
}

namespace {

TreeFaultAt checkTree(const TreeCheck &c, int t, long s, const std::uint32_t *pool, long words,
                      double &largest) {
    const int splitState = c.regression ? -3 : 1;
    const int count = c.nodeCount[t];
    for (int k = 1; k <= count; ++k) {
        const long i = s + k - 1;
        if (c.nodeInBag != nullptr && c.nodeInBag[i] < 0) return {kBadNodeInBag, t + 1, k};
        // Node means of finite responses are finite.
        if (c.regression && !std::isfinite(c.nodeValue[i])) return {kBadNodeValue, t + 1, k};
        const int state = c.nodeState[i];
        if (state == -1) {
            if (c.regression) {
                largest = std::fmax(largest, std::fabs(c.nodeValue[i]));
            } else {
                const int cls = c.nodeClass[i];
                if (cls < c.lowestClass || cls > c.nClass) return {kBadNodeClass, t + 1, k};
            }
            continue;
        }
        if (state != splitState) return {kBadNodeState, t + 1, k};
        const int var = c.splitVar[i];
        if (var < 1 || var > c.nVar) return {kBadSplitVar, t + 1, k};
        const int left = c.regression ? c.leftChild[i] : c.childPair[2 * i];
        const int right = c.regression ? c.rightChild[i] : c.childPair[2 * i + 1];
        // Daughters always come after their parent: this is what makes
        // every route through the tree end.
        if (!(left > k && left <= count && right > k && right <= count)) return {kBadDaughter, t + 1, k};
        const int levels = c.levelCount[var - 1];
        if (usesLevelSets(levels)) {
            if (!validLevelSet(c.splitPoint[i], levels, pool, words)) return {kBadLevelSet, t + 1, k};
        } else if (levels > 1) {
            if (!validSubsetCode(c.splitPoint[i], levels)) return {kBadSubsetCode, t + 1, k};
        } else if (!std::isfinite(c.splitPoint[i])) {
            return {kBadSplitPoint, t + 1, k};
        }
    }
    return {};
}

}  // namespace

TreeFaultAt checkTrees(const TreeCheck &c, double &bound) {
    long s = 0;
    long setAt = 0;
    for (int t = 0; t < c.ntree; ++t) {
        // A count is checked before the next tree's start is taken from it.
        if (c.nodeCount[t] < 1) return {kBadNodeCount, t + 1, 0};
        long words = 0;
        if (c.levelSetWords != nullptr) {
            words = c.levelSetWords[t];
            if (words < 0) return {kBadLevelSet, t + 1, 0};
        }
        const std::uint32_t *pool = c.levelSets != nullptr ? c.levelSets + setAt : nullptr;
        double largest = 0.0;
        const TreeFaultAt at = checkTree(c, t, s, pool, words, largest);
        if (at.fault != kSoundTrees) return at;
        s += c.nodeCount[t];
        setAt += words;
        // No case's sum over the trees can exceed the sum of the trees'
        // largest terminal values.
        bound += largest;
        if (!(bound <= kHalfMax)) return {kMeanOverflows, 0, 0};
    }
    if (c.biasCoef != nullptr) {
        const double intercept = c.biasCoef[0], slope = c.biasCoef[1];
        if (!std::isfinite(intercept) || !std::isfinite(slope)) return {kBiasOverflows, 0, 0};
        const double line = std::fabs(slope) * (c.ntree > 0 ? bound / c.ntree : 0.0);
        if (!(line <= kHalfMax) || !(line + std::fabs(intercept) <= kHalfMax)) return {kBiasOverflows, 0, 0};
    }
    return {};
}

}  // namespace thornbeck::model
