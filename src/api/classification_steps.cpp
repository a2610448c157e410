// extern "C" adapters of the classification routines: each names its positional
// arguments and calls the internal function that does the work.
#include "classification/classification.h"
#include "context/context.h"
#include "thornbeck.h"

using namespace thornbeck::classification;

// ---- categorical splits (categorical_split)

extern "C" {

// Runs the subset search over one variable's levels. bestCut, bestCrit and improved go in by
// reference, so the search writes straight into the caller's variables. improved is cleared first,
// so a nonzero value afterwards speaks of this call alone. maxLevels stays in the signature only
// to keep the argument positions.
void catmax_(double *nodeTotal, double *levelClassTotals, double *classTotals, int *nClass, int *nLevels,
             int *bestCut, double *bestCrit, int *improved, int * /*maxLevels*/, int *exhaustiveMax,
             int *randomSubsets) {
    *improved = 0;
    // Zero-filled working space of one double per class. It belongs to this adapter: the search
    // borrows it, and it is given back as soon as the search returns.
    double *left = static_cast<double *>(thornbeck::context::checkedCalloc(static_cast<size_t>(*nClass), sizeof(double)));
    searchLevelSubsets(*nodeTotal, levelClassTotals, classTotals, *nClass, *nLevels, *exhaustiveMax,
                       *randomSubsets, left, *bestCut, *bestCrit, *improved);
    thornbeck::context::checkedFree(left);
}

// Needs no allocation, because the caller lends levelTotals as working space. Unlike catmax_, it
// does not clear improved here; the flag reaches the search as the caller left it.
void catmaxb_(double *nodeTotal, double *levelClassTotals, double *classTotals, int *nClass, int *nLevels,
              int *bestCut, double *bestCrit, int *improved, double *levelTotals) {
    searchOrderedLevels(*nodeTotal, levelClassTotals, classTotals, *nClass, *nLevels, levelTotals, *bestCut,
                        *bestCrit, *improved);
}

}  // extern "C"

// ---- split search (split_search)

extern "C" void findbestsplit_(int *orderMatrix, int *rankMatrix, int *classLabel, int *nVar, int *nCase,
                               int *nClass, int *levelCount, int *maxLevels, int *nodeStart, int *nodeEnd,
                               double *classTotals, double *levelClassTotals, int *bestVar,
                               double *bestDecrease, int *bestCut, int *caseList, int *splitStatus,
                               int *nVarTry, double *caseWeight, double *rightTotals, double *leftTotals,
                               int *poolSize, int *varPool) {
    // Filled by position, so the values must keep the member order of TreeInputs. Several
    // neighbours share a type, and two swapped pointers would still compile. The arrays are
    // borrowed, not copied.
    const TreeInputs in{orderMatrix, rankMatrix, classLabel, levelCount, caseWeight,
                        caseList,    *nVar,      *nClass,    *maxLevels};
    // The left totals come before the right ones here, although the parameter list has them the
    // other way round. Both are double pointers, so the compiler would not notice a mix-up.
    const SearchScratch scratch{levelClassTotals, leftTotals, rightTotals, varPool, *poolSize, *nVarTry};
    // bestVar and bestCut start from the caller's values, so if the search leaves them alone the
    // copy back returns what the caller had. bestDecrease and splitStatus are outputs only: their
    // old values are not read.
    SplitResult result;
    result.bestVar = *bestVar;
    result.bestCut = *bestCut;
    findBestSplit(in, InterleavedRows{*nVar, *nCase}, scratch, *nodeStart, *nodeEnd, classTotals, result);
    *bestVar = result.bestVar;
    *bestCut = result.bestCut;
    *bestDecrease = result.bestDecrease;
    *splitStatus = result.splitStatus;
}

// ---- out-of-bag and test votes (votes)

extern "C" {

// Takes its sizes by value, unlike the adapters with a trailing underscore, which get every
// argument as a pointer. inBag and treeClass are accepted but not used.
void oob(int nCase, int nClass, int * /*inBag*/, int *classLabel, int * /*treeClass*/, int *oobWrong,
         int *oobVotes, int *oobCount, double *errorRate, int *oobClass, double *cutoff) {
    // Transient memory: the host reclaims it when the foreign call returns.
    int *classCaseCount = reinterpret_cast<int *>(thornbeck::context::transientAlloc(nClass, sizeof(int)));
    oobErrorRates(nCase, nClass, classLabel, oobWrong, oobVotes, oobCount, errorRate, oobClass, cutoff,
                  classCaseCount);
}

// Passes its arguments on in the same order. The one conversion is testLabelled, where any nonzero
// value counts as true.
void TestSetError(double *testVotes, int *testTreeClass, int *testLabel, int *testClass, int nTest,
                  int nClass, int nVotes, double *errorRate, int testLabelled, int *testClassCount,
                  double *cutoff) {
    testSetErrorRates(testVotes, testTreeClass, testLabel, testClass, nTest, nClass, nVotes, errorRate,
                      testLabelled != 0, testClassCount, cutoff);
}

}  // extern "C"

// ---- class weights and synthetic cases (sampling)

extern "C" {

// The weights are worked on in the caller's classWeight array, and any nonzero useClassWeights
// counts as true. classLabel is not looked at, so the class sizes have to come through classCount.
void normClassWt(int * /*classLabel*/, int nCase, int nClass, int useClassWeights, double *classWeight,
                 int *classCount) {
    normaliseClassWeights(nCase, nClass, useClassWeights != 0, classWeight, classCount);
}

// x is the only array handed on. Of the two case counts the real one comes first; both are ints,
// so swapping them would go unnoticed by the compiler.
void createClass(double *x, int nRealCase, int nCase, int nVar) {
    makeSyntheticCases(x, nRealCase, nCase, nVar);
}

}  // extern "C"

// ---- presort (presort)

extern "C" {

// The two sizes travel together as InterleavedRows, variables first. buildPresort also takes
// levelCount, and both the order and the rank matrix are passed for it to work on.
void makeA(double *x, int nVar, int nCase, int *levelCount, int *orderMatrix, int *rankMatrix) {
    buildPresort(x, levelCount, InterleavedRows{nVar, nCase}, orderMatrix, rankMatrix);
}

// orderMatrix is passed as both of the first two arguments, so the restriction to the sampled
// cases works in place. A caller that needs the full presort again, for example for the next tree,
// has to keep its own copy. The returned count goes out through nInBag.
void modA(int *orderMatrix, int *nInBag, int nCase, int nVar, int *levelCount, int maxLevels, int *caseList,
          int *inBag) {
    *nInBag = restrictToSample(orderMatrix, orderMatrix, levelCount, maxLevels, caseList, inBag,
                               InterleavedRows{nVar, nCase});
}

}  // extern "C"

// ---- tree growing (tree_growing)

extern "C" {

// Sorts a long flat argument list into the three groups growTree works with: the inputs, the
// search's working space and the arrays that describe the tree. The node count is the return value
// of growTree and is stored only once growing has ended.
void buildtree_(int *orderMatrix, int *rankMatrix, int *classLabel, int *levelCount, int *maxLevels,
                int *nVar, int *nCase, int *nClass, int *childPair, int *splitVar, int *splitCase,
                int *splitCaseNext, double *gainSum, int *nodeState, int *nodePop, int *nodeStart,
                double *nodeClassTotals, double *classTotals, double *levelClassTotals, int *scratchCases,
                int *maxNodes, int *goesLeft, int *minNodeSize, int *caseList, int *nVarTry, int *varUsed,
                int *nodeClass, int *nodeCount, double *caseWeight, double *rightTotals, double *leftTotals,
                int *poolSize, int *nInBag, int *varPool, double *splitGain) {
    // The same positional grouping as in findbestsplit_; a change to the members of TreeInputs has
    // to be made in both places and in movedata_.
    const TreeInputs in{orderMatrix, rankMatrix, classLabel, levelCount, caseWeight,
                        caseList,    *nVar,      *nClass,    *maxLevels};
    // As in findbestsplit_, the left totals go before the right ones.
    const SearchScratch scratch{levelClassTotals, leftTotals, rightTotals, varPool, *poolSize, *nVarTry};
    // The members are named here because many of them are int pointers that could be swapped
    // unnoticed. Designated initialisers must still follow the order in which TreeArrays declares
    // its members.
    const TreeArrays tree{.childPair = childPair,
                          .splitVar = splitVar,
                          .splitCase = splitCase,
                          .splitCaseNext = splitCaseNext,
                          .nodeState = nodeState,
                          .nodePop = nodePop,
                          .nodeStart = nodeStart,
                          .nodeClassTotals = nodeClassTotals,
                          .nodeClass = nodeClass,
                          .splitGain = splitGain,
                          .maxNodes = *maxNodes};
    *nodeCount = growTree(in, InterleavedRows{*nVar, *nCase}, scratch, tree, classTotals, scratchCases,
                          goesLeft, *minNodeSize, *nInBag, gainSum, varUsed);
}

// Works over nodeCount nodes, the number buildtree_ reports, so maxNodes is not needed and neither
// is nCase. The order of calls matters: the split arrays must already have been filled by growing.
void Xtranslate(double *x, int nVar, int /*maxNodes*/, int /*nCase*/, int *splitVar, int *splitCase,
                int *splitCaseNext, double *splitPoint, int *nodeState, int *levelCount, int nodeCount) {
    setSplitPoints(x, nVar, splitVar, splitCase, splitCaseNext, splitPoint, nodeState, levelCount, nodeCount);
}

}  // extern "C"

// ---- partitioning a node (partition)

extern "C" void movedata_(int *orderMatrix, int *scratchCases, int *nVar, int *nCase, int *nodeStart,
                          int *nodeEnd, int *goesLeft, int *caseList, int *bestVar, int *levelCount,
                          int *bestCut, int *leftEnd) {
    // Partitioning gets only the order matrix, the level counts, the case list and the number of
    // variables. Ranks, labels and weights are null, and the class and level limits are 0, so
    // partitionNode must not come to depend on them without a change here.
    const TreeInputs in{orderMatrix, nullptr, nullptr, levelCount, nullptr, caseList, *nVar, 0, 0};
    *leftEnd = partitionNode(in, InterleavedRows{*nVar, *nCase}, scratchCases, goesLeft, *nodeStart, *nodeEnd,
                             *bestVar, *bestCut);
}
