// extern "C" adapters of the permutation routines: each names its positional
// arguments and calls the internal function that does the work.
#include <cstddef>

#include "context/context.h"
#include "permutation/importance_test.h"
#include "permutation/permutation.h"
#include "thornbeck.h"

using namespace thornbeck::permutation;

// ---- out-of-bag permutation (oob_permutation)

extern "C" {

// The caller supplies no workspace: one buffer of nCase doubles is allocated here, lent to
// permuteOutOfBag and freed before returning, so nothing may keep a pointer to it after the call.
void permuteOOB(int permVar, double *x, int *inBag, int nCase, int nVar) {
    // The clamp has to come before the cast, since a negative int turned into size_t becomes a
    // huge count; nCase = -1 requests 0 elements instead.
    auto *values = static_cast<double *>(
        thornbeck::context::checkedCalloc(static_cast<size_t>(nCase > 0 ? nCase : 0), sizeof(double)));
    if (nCase > 0) permuteOutOfBag(permVar, x, inBag, nCase, nVar, values);
    thornbeck::context::checkedFree(values);
}

// Works like permuteOOB, but the grouped routine needs three per-case buffers, which live only for
// this call.
void permuteOOBGroup(int permVar, double *x, int *inBag, int nCase, int nVar, int *groupCode,
                     int nGroups) {
    const size_t cases = static_cast<size_t>(nCase > 0 ? nCase : 0);
    // The initialisers are positional and must follow the field order of GroupScratch: one array
    // of doubles, then two of ints. The two int arrays have the same type, so the compiler would
    // not notice them swapped.
    const GroupScratch scratch{static_cast<double *>(thornbeck::context::checkedCalloc(cases, sizeof(double))),
                               static_cast<int *>(thornbeck::context::checkedCalloc(cases, sizeof(int))),
                               static_cast<int *>(thornbeck::context::checkedCalloc(cases, sizeof(int)))};
    if (nCase > 0) permuteOutOfBagByGroup(permVar, x, inBag, nCase, nVar, groupCode, nGroups, scratch);
    thornbeck::context::checkedFree(scratch.spare);
    thornbeck::context::checkedFree(scratch.order);
    thornbeck::context::checkedFree(scratch.values);
}

}  // extern "C"

// ---- conditional grouping (split_grouping)

extern "C" int groupRegTreeCross(double *x, int nCase, int nVar, int *nodeState,
                                 double *splitPoint, int *splitVar, int nodeCount,
                                 int *levelCount, int maxLevels, int permVar, int *groupCode,
                                 int condMaxSplits, int *condVarMask) {
    // Workspace with one int for each tree node, not for each case.
    auto *nodes = static_cast<int *>(
        thornbeck::context::checkedCalloc(static_cast<size_t>(nodeCount > 0 ? nodeCount : 0), sizeof(int)));
    // The group count is held in a local so that nodes can be freed before it is returned.
    const int groups = thornbeck::permutation::groupByTreeSplits(
        x, nCase, nVar, nodeState, splitPoint, splitVar, nodeCount, levelCount, maxLevels,
        permVar, groupCode, condMaxSplits, condVarMask, nodes);
    thornbeck::context::checkedFree(nodes);
    return groups;
}

// ---- p-values of permutation importance (importance_test)

extern "C" void thornbeck_importanceTest(double *importance, int *nVar, double *pValue, int *nullSize) {
    const int n = *nVar > 0 ? *nVar : 0;
    // The size is computed in size_t, so doubling n cannot overflow an int. Three variables give 7
    // entries, and none still gives 1.
    auto *null = static_cast<double *>(
        thornbeck::context::checkedCalloc(2 * static_cast<size_t>(n) + 1, sizeof(double)));
    *nullSize = thornbeck::permutation::nullFromImportance(importance, n, null);
    // This must follow nullFromImportance, which receives the null array first and returns the
    // length used here.
    thornbeck::permutation::pValuesFromNull(importance, n, null, *nullSize, pValue);
    thornbeck::context::checkedFree(null);
}
