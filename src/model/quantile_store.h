// The leaf-case store of a regression forest: for every tree, the training
// cases that reached each of its terminal nodes in the bag, each case
// repeated as often as the tree's sample drew it. Quantile prediction
// (model/quantile_prediction.h) reads it.
//
// One 32-bit entry per in-bag draw: the 0-based case number in the low 31
// bits, the high bit set on the first entry of a leaf. A tree's leaves
// follow one another in node order, each leaf's cases ascending; the trees
// follow one another in forest order. A leaf that no in-bag case reaches
// (only possible when a split point rounds onto one of its sides' values)
// holds the single entry kEmptyLeaf. So the store adds 4 bytes per draw and
// nothing per leaf or tree: the leaves are located from the trees.
#ifndef THORNBECK_MODEL_QUANTILE_STORE_H
#define THORNBECK_MODEL_QUANTILE_STORE_H

#include <cstdint>

namespace thornbeck::model {

constexpr std::uint32_t kLeafStart = 0x80000000U;
constexpr std::uint32_t kEmptyLeaf = 0xffffffffU;

inline int leafCaseOf(std::uint32_t entry) { return static_cast<int>(entry & 0x7fffffffU); }

// One tree's entries. terminalNode[n] is case n's 1-based terminal node,
// read only where drawCount[n] > 0. nodeFill is scratch of nodeCount + 1
// ints; `out` has room for the draws plus one entry per leaf. Returns the
// number of entries written.
long encodeTreeLeafCases(const int *nodeState, int nodeCount, const int *terminalNode, const int *drawCount,
                         int nCase, int *nodeFill, std::uint32_t *out);

// Locates the leaves of compact trees (tree t's nodes at starts[t] ..
// starts[t] + nodeCount[t] - 1 of nodeState): node g's entries are
// leafFirst[g] .. leafFirst[g + 1] - 1 (none for a split node), so
// leafFirst has totalNodes + 1 entries. False when the entries do not fit
// the trees: too few or too many, a leaf without its start, a case outside
// 0 .. nTrain - 1, cases not ascending within a leaf.
bool locateLeafCases(int ntree, const int *nodeCount, const long *starts, const int *nodeState,
                     const std::uint32_t *entries, long nEntries, int nTrain, long *leafFirst);

}  // namespace thornbeck::model

#endif
