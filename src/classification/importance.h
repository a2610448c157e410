// Internal interface of the classification trainer's permutation importance.
#ifndef THORNBECK_CLASSIFICATION_IMPORTANCE_H
#define THORNBECK_CLASSIFICATION_IMPORTANCE_H

#include <cstdint>

#include "model/tree_router.h"
#include "permutation/permutation.h"

namespace thornbeck::classification {

// Everything one tree's importance step reads and writes. x is shuffled one
// row at a time and restored before the next variable.
struct ImportanceStep {
    double *x;
    int nCase;
    int nVar;
    int nClass;
    const int *classLabel;
    int *inBag;
    const int *treeClass;     // unpermuted classes of the current tree
    const int *terminalNode;  // unpermuted terminal nodes of the current tree
    const int *oobByClass;    // out-of-bag cases per class in this tree
    int nOob;
    const int *varUsed;
    // the current tree's slice
    int *childPair;
    int *nodeState;
    double *splitPoint;
    int *splitVar;
    int *nodeClass;
    int nodeCount;
    int *levelCount;
    int maxLevels;
    int condMaxSplits;
    int *condVarMask;
    bool doLocalImportance;
    bool recordPermutation;  // last tree with keepLastPermutation
    // scratch
    int *correctByClass;
    int *correctPermByClass;
    double *savedColumn;
    int *permClass;
    int *groupCode;
    int *permTerminalNode;
    // re-routing only the cases a permutation can move
    double *subsetX;    // nVar x nCase
    int *subsetCases;   // nCase
    int *subsetClass;   // nCase
    int *nodeAffected;  // maxNodes
    // the shuffles' and groupings' scratch, taken once per call
    permutation::GroupScratch shuffle;  // nCase doubles, 2 x nCase ints
    int *conditioningNodes;             // maxNodes
    model::RouterMemory routers;        // the permuted cases' router
    int *levelTable;                    // maxLevels x maxNodes, or null (see model::levelTableMemory)
    // outputs
    double *importance;    // nVar x (nClass + 2)
    double *importanceSD;  // nVar x (nClass + 1)
    double *localImportance;
    int *lastGroupCode;     // nCase x nVar
    double *lastPermutedX;  // nCase x nVar
    const std::uint32_t *levelSets = nullptr;  // the tree's pool of level sets (docs/factors.md)
};

void accumulateImportance(const ImportanceStep &step);

// Means and standard errors after the last tree (gainSum already divided by
// ntree), local importance per out-of-bag count.
void finishImportance(double *importance, double *importanceSD, double *localImportance,
                      const double *gainSum, const int *oobCount, int nVar, int nCase, int nClass, int ntree,
                      bool doLocalImportance);

}  // namespace thornbeck::classification

#endif
