// Routing of cases through one tree of the forest arrays, shared by the
// predictors, the trainers and the conditional grouping: the side of a
// split, the reading of a subset code out of a split point, and the
// per-tree table of decoded subset codes.
#ifndef THORNBECK_ROUTING_H
#define THORNBECK_ROUTING_H

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "context/context.h"
#include "util/subset_code.h"

namespace thornbeck::model {

constexpr int kTerminal = -1;

// Truncates a categorical value toward zero without undefined behaviour for
// values no int holds.
inline int levelOf(double value) {
    if (!(std::fabs(value) < 2147483647.0)) return 0;
    return static_cast<int>(value);
}

// A subset code stored in a split point: the double truncated toward zero to
// a 64-bit integer, of which the low 32 bits are the pattern. Values that no
// 64-bit integer holds (only in a damaged forest) read as the empty set.
inline std::uint32_t subsetCodeOf(double splitPoint) {
    if (!(std::fabs(splitPoint) < 9.2e18)) return 0U;
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(splitPoint));
}

// What routing needs beyond the per-node arrays when factors may have more
// than 32 levels (docs/factors.md): the tree's pool of level sets (a split
// on such a factor holds its set's word offset in its split point), the
// tree's per-node in-bag counts, and where an unseen level goes: right, or
// with unseenToMode to the daughter of the larger count.
struct FactorRouting {
    const std::uint32_t *levelSets = nullptr;
    const int *nodeInBag = nullptr;
    bool unseenToMode = false;
};

// The word offset a split on a factor of more than 32 levels holds.
inline long levelSetOffsetOf(double splitPoint) {
    if (!(splitPoint >= 0.0 && splitPoint < 2147483647.0)) return 0;
    return static_cast<long>(splitPoint);
}

// Decoded subset codes of one tree: entry (L-1, k-1) is 1 when level L goes
// left at node k. Built only when some variable is categorical (maxLevels >
// 1). Plain struct, no destructor: its entries are either the caller's
// memory (`memory`, at least min(maxLevels, 32) x nodeCount ints, e.g. from
// levelTableMemory once per call) or taken from checkedCalloc, which
// release() gives back. Splits on factors of more than 32 levels are not
// decoded: they read their level sets from `levelSets`, the tree's pool.
struct LevelTable {
    int *entries = nullptr;
    int rows = 0;
    bool owned = false;
    const std::uint32_t *levelSets = nullptr;

    void build(const int *nodeState, const double *splitPoint, const int *splitVar,
               int nodeCount, const int *levelCount, int maxLevels, int *memory = nullptr,
               const std::uint32_t *treeLevelSets = nullptr) {
        levelSets = treeLevelSets;
        if (maxLevels <= 1 || nodeCount <= 0) return;
        rows = maxLevels < kCodeLevels ? maxLevels : kCodeLevels;
        const std::size_t cells = static_cast<std::size_t>(rows) * static_cast<std::size_t>(nodeCount);
        if (memory != nullptr) {
            entries = memory;
            for (std::size_t i = 0; i < cells; ++i) entries[i] = 0;
        } else {
            entries = static_cast<int *>(context::checkedCalloc(cells, sizeof(int)));
            owned = true;
        }
        for (int k = 0; k < nodeCount; ++k) {
            if (nodeState[k] == kTerminal) continue;
            const int nLevels = levelCount[splitVar[k] - 1];
            if (nLevels <= 1 || usesLevelSets(nLevels)) continue;
            int *column = entries + static_cast<long>(k) * rows;
            // As unpack: lowest bit first, nothing past the highest set bit
            // (nor past the table's rows).
            std::uint32_t code = subsetCodeOf(splitPoint[k]);
            for (int row = 0; code != 0 && row < rows; ++row, code >>= 1)
                column[row] = static_cast<int>(code & 1U);
        }
    }

    // Levels outside 1 .. maxLevels are outside the data model; they go right.
    bool goesLeft(int node, double value) const {
        const int level = levelOf(value);
        if (level < 1 || level > rows) return false;
        return entries[static_cast<long>(node) * rows + level - 1] != 0;
    }

    // A split on a factor of nLevels > 32 levels; levels outside 1 ..
    // nLevels go right.
    bool setGoesLeft(double splitPoint, int nLevels, double value) const {
        const int level = levelOf(value);
        if (level < 1 || level > nLevels || levelSets == nullptr) return false;
        return levelSetHas(levelSets + levelSetOffsetOf(splitPoint), level);
    }

    void release() {
        if (owned) context::checkedFree(entries);
        entries = nullptr;
        owned = false;
    }
};

// Memory for the level tables of trees of up to maxNodes nodes, from the
// calling thread's transient memory (a block's arena, or the host's memory
// reclaimed when the call returns, however it ends); null when no variable
// is categorical, as the tables are then not built.
inline int *levelTableMemory(int maxLevels, int maxNodes) {
    if (maxLevels <= 1 || maxNodes <= 0) return nullptr;
    const long rows = maxLevels < kCodeLevels ? maxLevels : kCodeLevels;
    return reinterpret_cast<int *>(context::transientAlloc(rows * maxNodes, static_cast<int>(sizeof(int))));
}

// Does a case with predictors `caseValues` go left at 0-based node k?
// Numeric: value <= threshold (a NaN compares false and goes right).
inline bool caseGoesLeft(const double *caseValues, int k, const double *splitPoint,
                         const int *splitVar, const int *levelCount, const LevelTable &table) {
    const int m = splitVar[k] - 1;
    const double v = caseValues[m];
    if (levelCount[m] == 1) return v <= splitPoint[k];
    if (usesLevelSets(levelCount[m])) return table.setGoesLeft(splitPoint[k], levelCount[m], v);
    return table.goesLeft(k, v);
}

}  // namespace thornbeck::model

#endif
