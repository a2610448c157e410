// Internal forms of the out-of-bag permutation and the conditional grouping,
// for the trainers' importance loops: the same draws and results as the
// exported routines, with scratch supplied by the caller so that a trainer
// can take it once per call.
#ifndef THORNBECK_PERMUTATION_H
#define THORNBECK_PERMUTATION_H

#include <cstdint>

#include "model/routing.h"

namespace thornbeck::permutation {

// Shuffles v[0 .. count-1] in place: for j = count-1 down to 0 one draw u,
// i = trunc((j+1) u), swap v[j] and v[i]. Exactly `count` draws.
void shuffleValues(double *v, int count);

// Shuffles row permVar of x among the cases with inBag = 0.
// `values` holds nCase doubles.
void permuteOutOfBag(int permVar, double *x, const int *inBag, int nCase, int nVar,
                     double *values);

// Scratch of the grouped shuffle: nCase doubles and two arrays of nCase ints.
struct GroupScratch {
    double *values;
    int *order;
    int *spare;
};

// Shuffles row permVar of x separately within each group of out-of-bag cases
// sharing a code in 0 .. nGroups-1; groups are visited in increasing code
// order. Costs a pass over the cases plus a radix sort of the out-of-bag
// cases by code, whatever nGroups is.
void permuteOutOfBagByGroup(int permVar, double *x, const int *inBag, int nCase, int nVar,
                            const int *groupCode, int nGroups, const GroupScratch &scratch);

// Group code of every case by the tree's conditioning splits for permVar;
// returns one more than the largest code. `conditioningNodes` holds room for
// nodeCount ints (the contributing nodes are gathered there). The tree's
// level table is built over `tableMemory` when given (maxLevels x nodeCount
// ints, see model::levelTableMemory), else over memory taken and given back
// here. Splits on factors of more than 32 levels read their sets from
// `levelSets`, the tree's pool.
int groupByTreeSplits(const double *x, int nCase, int nVar, const int *nodeState,
                      const double *splitPoint, const int *splitVar, int nodeCount,
                      const int *levelCount, int maxLevels, int permVar, int *groupCode,
                      int condMaxSplits, const int *condVarMask, int *conditioningNodes,
                      int *tableMemory = nullptr, const std::uint32_t *levelSets = nullptr);

// The contributing nodes of permVar's grouping (0-based, increasing): the
// first condMaxSplits conditioning nodes. Returns their number; `nodes`
// holds room for min(nodeCount, condMaxSplits) entries.
int contributingNodes(const int *nodeState, const int *splitVar, int nodeCount, int nVar,
                      int permVar, int condMaxSplits, const int *condVarMask, int *nodes);

// Sides of the listed cases at a list of nodes, for trainers that group
// several variables by the same tree: bit b of case n's `words` 64-bit
// words is set when the case falls right of listed node b. `table` is the
// tree's level table, as the trainer built it.
void sideBits(const double *x, int nVar, const double *splitPoint, const int *splitVar,
              const int *levelCount, const model::LevelTable &table, const int *nodes, int count,
              const int *cases, int nCases, unsigned long long *bits, int words);

// Group codes of the listed cases from those bits: the code of case n has
// bit c set when bit bitIndex[c] of its sides is set, c = 0 .. count-1.
// Returns one more than the largest code written (1 without a case); other
// cases' codes are left as they are. Over every case this is what
// groupByTreeSplits returns for the same nodes.
int groupCodesFromSides(const unsigned long long *bits, int words, const int *cases, int nCases,
                        const int *bitIndex, int count, int *groupCode);

}  // namespace thornbeck::permutation

#endif
