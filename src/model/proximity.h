// Proximity accumulation and normalisation shared by the forest predictors
// and the trainers. A proximity matrix is nCase x nCase doubles (nCase
// squared: 8 GB at 32,000 cases); out-of-bag pair counts add as many ints.
#ifndef THORNBECK_PROXIMITY_H
#define THORNBECK_PROXIMITY_H

#include <cstdint>

#include "model/leaf_index.h"

namespace thornbeck::model {

// Scratch of one tree's accumulation, taken once per call: a run table for
// terminal node numbers 1 .. highestNode and a slot per case for up to
// caseCapacity cases. A tree whose node numbers or case count do not fit
// takes the plain pair loop, with the same result.
struct ProximityScratch {
    int *start;    // highestNode + 2 entries
    int *members;  // caseCapacity entries
    int highestNode;
    int caseCapacity;
};

// Transient memory of the calling thread (its arena on a block's thread).
ProximityScratch proximityScratch(int nCase, int highestNode);

// Adds 1.0 to (i, j) and (j, i) for every pair of cases i < j sharing a
// terminal node (1-based numbers in terminalNode). With oobProx only pairs
// with exactly one case in the bag (inBag > 0) are added, and every such
// pair's count in oobPairCount (nCase x nCase) goes up by one.
void addTreeProximity(double *proximity, bool oobProx, const int *terminalNode, const int *inBag,
                      int *oobPairCount, int nCase, const ProximityScratch &scratch);

// The same with scratch of its own, for one tree at a time.
void addTreeProximity(double *proximity, bool oobProx, const int *terminalNode, const int *inBag,
                      int *oobPairCount, int nCase);

// After accumulation: every pair i < j takes v = proximity(i, j) divided by
// its out-of-bag pair count when oobPairCount is given (pairs with count 0
// keep v), else by ntree; v goes to (i, j) and (j, i); the diagonal becomes
// 1.0. The lower triangle as accumulated is not read.
void normalizeProximity(double *proximity, int nCase, int ntree, const int *oobPairCount);

// The counts of the indexed trees added at once, as addTreeProximity adds
// them tree by tree: 1.0 to (i, j) for every case j, tree and other case i
// in j's terminal node (with oobProx only when exactly one of the two is in
// the tree's bag, and then every such pair's count goes up by one, whether
// or not they share a node). The diagonal is not touched. Counts are whole
// numbers, so neither the order of the trees nor of the threads changes a
// sum. Columns are shared out among `threads` threads; a column is written
// by one thread only. nCase x nCase doubles (and ints with oobProx).
void addLeafProximity(const LeafIndex &leaves, bool oobProx, double *proximity, int *oobPairCount, int threads);

// The same counts over the upper triangle only (the pairs i < j, the only
// ones a normalisation reads), packed column after column: pair (i, j) at
// j (j - 1) / 2 + i, whole counts of Count (16 bits hold up to 65,535
// trees). nCase (nCase - 1) / 2 counts, no pair counts: see
// writeNormalizedCounts.
template <typename Count>
void addLeafCounts(const LeafIndex &leaves, bool oobProx, Count *packed, int threads);

// The proximity matrix (nCase x nCase) of packed upper-triangle counts,
// normalised exactly as normalizeProximity does: with bag (nCase rows of
// bagWords words, bit t of case n: n in tree t's bag), each pair over the
// trees in which exactly one of the two is in the bag (count 0 leaves it
// as it is), else over ntree; both triangles, the diagonal 1.0. Columns
// are shared out among threads.
template <typename Count>
void writeNormalizedCounts(const Count *packed, int nCase, int ntree, const std::uint32_t *bag, int bagWords,
                           double *proximity, int threads);

// The same for the pairs (i, j), i < j, of columns j in firstColumn ..
// lastColumn - 1 alone (both of their entries, and the diagonal of those
// columns): the counts packed[firstColumn (firstColumn - 1) / 2 ..
// lastColumn (lastColumn - 1) / 2). Bands of columns together write the
// whole matrix, in any order.
template <typename Count>
void writeNormalizedCounts(const Count *packed, int nCase, int ntree, const std::uint32_t *bag, int bagWords,
                           double *proximity, int threads, long firstColumn, long lastColumn);

// The test proximities of the indexed trees (`test` and `train` index the
// same trees): proxTest is nTest x (nTest + nCase); column c < nTest gets
// 1.0 in row i for every other test case i sharing test case c's node,
// column nTest + k in row i for every test case i sharing training case k's
// node.
void addTestLeafProximity(const LeafIndex &test, const LeafIndex &train, double *proxTest, int threads);

inline void normalizeProximityByTrees(double *proximity, int nCase, int ntree) {
    normalizeProximity(proximity, nCase, ntree, nullptr);
}

}  // namespace thornbeck::model

#endif
