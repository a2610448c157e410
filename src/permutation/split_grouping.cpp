// Group codes for conditional permutation importance: every case gets one
// bit per conditioning split of a tree (set on the split's right side), so
// that equal codes mark cases on the same sides of all those splits.
#include <cstdint>

#include "context/context.h"
#include "model/routing.h"
#include "permutation/permutation.h"
#include "thornbeck.h"

namespace thornbeck::permutation {

int contributingNodes(const int *nodeState, const int *splitVar, int nodeCount, int nVar,
                      int permVar, int condMaxSplits, const int *condVarMask, int *nodes) {
    // A negative condMaxSplits is treated as 0: no node contributes.
    const int *maskColumn = condVarMask + static_cast<long>(permVar) * nVar;
    int count = 0;
    for (int k = 0; k < nodeCount && count < condMaxSplits; ++k) {
        if (nodeState[k] == model::kTerminal) continue;
        const int m = splitVar[k] - 1;
        if (m == permVar || maskColumn[m] == 0) continue;
        nodes[count++] = k;
    }
    return count;
}

int groupByTreeSplits(const double *x, int nCase, int nVar, const int *nodeState,
                      const double *splitPoint, const int *splitVar, int nodeCount,
                      const int *levelCount, int maxLevels, int permVar, int *groupCode,
                      int condMaxSplits, const int *condVarMask, int *conditioningNodes,
                      int *tableMemory, const std::uint32_t *levelSets) {
    model::LevelTable table;
    table.build(nodeState, splitPoint, splitVar, nodeCount, levelCount, maxLevels, tableMemory, levelSets);

    // The contributing nodes are the same for every case.
    const int contributing = contributingNodes(nodeState, splitVar, nodeCount, nVar, permVar,
                                               condMaxSplits, condVarMask, conditioningNodes);

    // Codes are built in unsigned arithmetic: callers keep condMaxSplits at
    // 30 or less, so codes and the result fit an int; beyond that the bits
    // wrap without undefined behaviour.
    std::int64_t groups = 1;
    for (int n = 0; n < nCase; ++n) {
        const double *caseValues = x + static_cast<long>(n) * nVar;
        std::uint32_t code = 0;
        std::uint32_t weight = 1;
        for (int c = 0; c < contributing; ++c, weight <<= 1) {
            const int k = conditioningNodes[c];
            if (!model::caseGoesLeft(caseValues, k, splitPoint, splitVar, levelCount, table))
                code += weight;
        }
        groupCode[n] = static_cast<int>(code);
        if (static_cast<std::int64_t>(groupCode[n]) + 1 > groups) groups = groupCode[n] + 1LL;
    }
    table.release();
    return static_cast<int>(groups);
}

void sideBits(const double *x, int nVar, const double *splitPoint, const int *splitVar,
              const int *levelCount, const model::LevelTable &table, const int *nodes, int count,
              const int *cases, int nCases, unsigned long long *bits, int words) {
    for (int i = 0; i < nCases; ++i) {
        const int n = cases[i];
        const double *caseValues = x + static_cast<long>(n) * nVar;
        unsigned long long *caseBits = bits + static_cast<long>(n) * words;
        for (int w = 0; w < words; ++w) caseBits[w] = 0ULL;
        for (int b = 0; b < count; ++b)
            if (!model::caseGoesLeft(caseValues, nodes[b], splitPoint, splitVar, levelCount, table))
                caseBits[b >> 6] |= 1ULL << (b & 63);
    }
}

int groupCodesFromSides(const unsigned long long *bits, int words, const int *cases, int nCases,
                        const int *bitIndex, int count, int *groupCode) {
    std::int64_t groups = 1;
    for (int i = 0; i < nCases; ++i) {
        const int n = cases[i];
        const unsigned long long *caseBits = bits + static_cast<long>(n) * words;
        std::uint32_t code = 0;
        std::uint32_t weight = 1;
        for (int c = 0; c < count; ++c, weight <<= 1) {
            const int b = bitIndex[c];
            if (((caseBits[b >> 6] >> (b & 63)) & 1ULL) != 0ULL) code += weight;
        }
        groupCode[n] = static_cast<int>(code);
        if (static_cast<std::int64_t>(groupCode[n]) + 1 > groups) groups = groupCode[n] + 1LL;
    }
    return static_cast<int>(groups);
}

}  // namespace thornbeck::permutation
