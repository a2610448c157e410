// Each case's largest proximities to the other cases, computed case by case
// from the trees' leaf membership, never as a case x case matrix: memory is
// the k slots of every case and, per thread, one count per case; time is
// the sum over cases and trees of the case's terminal node size.
#ifndef THORNBECK_MODEL_PROXIMITY_TOP_H
#define THORNBECK_MODEL_PROXIMITY_TOP_H

#include "model/leaf_index.h"

namespace thornbeck::model {

// For every case i (row i of the full proximity matrix of the indexed
// trees, the diagonal left out) its min(k, m) largest proximities, m being
// the other cases with a positive one; equal proximities in ascending case
// order. Slot s of case i is at i * k + s: neighbour (1-based case number;
// 0 in unused slots), proximity (0 there); count[i] = slots used.
// Without oobProx a proximity is the count of trees in which the two share
// a node over the number of trees; with it, over the trees in which exactly
// one of the two is in the bag, counting only those (the index must then
// hold in-bag flags). The values are those the full matrix holds, bit for
// bit. Cases are shared out among `threads` threads. Throws std::bad_alloc.
void topProximities(const LeafIndex &leaves, bool oobProx, int k, int threads, int *neighbour, double *proximity,
                    int *count);

}  // namespace thornbeck::model

#endif
