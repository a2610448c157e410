// A block as two plain vectors, for sending it between processes or
// machines, and back (see block_transfer.cpp for the layout).
#ifndef THORNBECK_BLOCK_TRANSFER_H
#define THORNBECK_BLOCK_TRANSFER_H

#include <cstdint>
#include <vector>

#include "forest/block_result.h"

namespace thornbeck::blocks {

using forest::BlockResult;
using forest::ForestKind;
using forest::inBagBit;
using forest::inBagWords;

// The vector lengths of a packed block; false when one exceeds an int.
bool packedSize(const BlockResult &block, long &nInts, long &nDoubles);
void pack(const BlockResult &block, std::int32_t *ints, double *doubles);
// False when the vectors are not a sound block (damaged, truncated, of
// another layout); the block is then not to be used.
bool unpack(const std::int32_t *ints, long nInts, const double *doubles, long nDoubles, BlockResult &block);

// A block as a host keeps it beside trees it holds itself (see "Kept
// blocks" in block_transfer.cpp): without the tree arrays, and without the
// running outputs that no later combination reads, without its last
// permutation (a host keeps its forest's last permutation once) and
// without its proximity counts (restoreCounts() gives them back). The first
// block kept passes the sum of the kept blocks' out-of-bag pair counts as
// `pairTotal`, the others null.
void keep(const BlockResult &block, const std::vector<int> *pairTotal, std::vector<std::int32_t> &ints,
          std::vector<double> &doubles);
// The lengths keep() gives, without keeping; false beyond int lengths.
bool keptSize(const BlockResult &block, const std::vector<int> *pairTotal, long &nInts, long &nDoubles);

// The host's trees, padded: each array holds `maxNodes` slots per tree (2
// per node for childPair), tree after tree, `nTree` trees; arrays the kind
// of forest has no use for are null.
struct PaddedTrees {
    int nTree = 0;
    int maxNodes = 0;
    const int *nodeState = nullptr;
    const int *splitVar = nullptr;
    const int *leftChild = nullptr;
    const int *rightChild = nullptr;
    const int *childPair = nullptr;
    const int *nodeClass = nullptr;
    const double *splitPoint = nullptr;
    const double *splitGain = nullptr;
    const double *nodeValue = nullptr;
    const double *nodeSumSq = nullptr;
};

// The block kept at ints[*at] (and doubles[*doubleAt]), its trees taken
// from `trees` from tree *firstTree on; the positions advance past it. False
// when the vectors are not a kept block, its trees do not fit in `trees`, or
// the block they make is not the one kept (its checksum covers the trees).
bool restore(const std::int32_t *ints, long nInts, const double *doubles, long nDoubles, long &at, long &doubleAt,
             const PaddedTrees &trees, int &firstTree, BlockResult &block);

// Puts the proximity counts of restored blocks back, all in the first: from
// the host's normalised proximities of the forest they make (nRealCase
// squared, the out-of-bag pair counts kept with the blocks dividing them
// where there are any, else the number of trees) and its test proximities.
// False when the host's values are missing, of another size, or not whole
// counts once multiplied back.
bool restoreCounts(std::vector<BlockResult> &blocks, const double *proximity, long nProximity,
                   const double *proxTest, long nProxTest);

}  // namespace thornbeck::blocks

#endif
