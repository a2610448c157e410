// A block as two plain vectors, for sending it between processes or
// machines, and back (see block_transfer.cpp for the layout).
#ifndef THORNBECK_BLOCK_TRANSFER_H
#define THORNBECK_BLOCK_TRANSFER_H

#include <cstdint>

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

}  // namespace thornbeck::blocks

#endif
