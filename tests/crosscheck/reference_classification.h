// Reference implementation of the classification trainer, written straight
// from the algorithm description: plain loops, no optimisation, the same
// host stream and host sort as the library. Argument lists are those of the
// library's routines, so the tests can run both sides on the same arrays.
#ifndef THORNBECK_CROSSCHECK_REFERENCE_CLASSIFICATION_H
#define THORNBECK_CROSSCHECK_REFERENCE_CLASSIFICATION_H

namespace oracle {

// Declares a plain second trainer whose routines carry the library's names, with the oracle
// namespace keeping the two sets apart so one test can call both. Each routine returns void and
// reports through non-const pointers, and array lengths are not checked by the types, so the
// caller must size the arrays from the counts it passes. The parameters imply an order: makeA's
// orderMatrix and rankMatrix feed tree building, and the splits recorded by buildtree go through
// Xtranslate to give the splitPoint that predictClassTree reads.
void makeA(const double *x, int nVar, int nCase, const int *levelCount, int *orderMatrix, int *rankMatrix);

// Changes orderMatrix in place, so a caller that needs the full ordering again for another tree
// must keep its own copy. The count written to nInBag is what buildtree later takes by value.
void modA(int *orderMatrix, int *nInBag, int nCase, int nVar, const int *levelCount, int maxLevels,
          int *caseList, const int *inBag);

// Any random draw on this path must match the library's in number and order, since one extra draw
// shifts every later value of the stream.
void catmax(double nodeTotal, const double *levelClassTotals, const double *classTotals, int nClass, int nLevels,
            int *bestCut, double *bestCrit, int *improved, int exhaustiveMax, int randomSubsets);

// Takes levelTotals in place of catmax's exhaustiveMax and randomSubsets limits.
void catmaxb(double nodeTotal, const double *levelClassTotals, const double *classTotals, int nClass,
             int nLevels, int *bestCut, double *bestCrit, int *improved, const double *levelTotals);

// The node's cases are only read here; orderMatrix and caseList are const, and reordering them is
// left to movedata.
void findbestsplit(const int *orderMatrix, const int *rankMatrix, const int *classLabel, int nVar, int nClass,
                   const int *levelCount, int nodeStart, int nodeEnd, const double *classTotals,
                   double *levelClassTotals, int *bestVar, double *bestDecrease, int *bestCut,
                   const int *caseList, int *splitStatus, int nVarTry, const double *caseWeight,
                   double *rightTotals, double *leftTotals, int poolSize, int *varPool);

// Takes the variable and cut by value, so the split must already be chosen. orderMatrix and
// caseList are both writable and have to stay consistent with each other for later nodes.
void movedata(int *orderMatrix, int *scratchCases, int nVar, int nodeStart, int nodeEnd, int *goesLeft,
              int *caseList, int bestVar, const int *levelCount, int bestCut, int *leftEnd);

// rankMatrix is const while orderMatrix is not, so ranks survive from tree to tree but the
// ordering does not.
void buildtree(int *orderMatrix, const int *rankMatrix, const int *classLabel, const int *levelCount, int nVar,
               int nClass, int *childPair, int *splitVar, int *splitCase, int *splitCaseNext, double *gainSum,
               int *nodeState, int *nodePop, int *nodeStart, double *nodeClassTotals, double *classTotals,
               double *levelClassTotals, int *scratchCases, int maxNodes, int *goesLeft, int minNodeSize,
               int *caseList, int nVarTry, int *varUsed, int *nodeClass, int *nodeCount,
               const double *caseWeight, double *rightTotals, double *leftTotals, int poolSize, int nInBag,
               int *varPool, double *splitGain);

// Needs the finished tree, because nodeCount comes in by value, and the same x from which the
// ordering was made.
void Xtranslate(const double *x, int nVar, const int *splitVar, const int *splitCase, const int *splitCaseNext,
                double *splitPoint, const int *nodeState, const int *levelCount, int nodeCount);

void predictClassTree(const double *x, int nCase, int nVar, const int *childPair, const int *nodeState,
                      const double *splitPoint, const int *splitVar, const int *nodeClass,
                      const int *levelCount, int *treeClass, int *terminalNode);

// Votes and counts are const, so this can be called repeatedly as votes accumulate.
void oob(int nCase, int nClass, const int *classLabel, int *oobWrong, const int *oobVotes, const int *oobCount,
         double *errorRate, int *oobClass, const double *cutoff);

void TestSetError(double *testVotes, const int *testTreeClass, const int *testLabel, int *testClass, int nTest,
                  int nClass, int nVotes, double *errorRate, int testLabelled, const int *testClassCount,
                  const double *cutoff);

// classWeight is both input and output, so a second call would start from already adjusted
// weights.
void normClassWt(int nCase, int nClass, int useClassWeights, double *classWeight, const int *classCount);

// x must have room for nCase cases, not just the nRealCase real ones.
void createClass(double *x, int nRealCase, int nCase, int nVar);

// The forest trainer, with the argument list of the library's classRF.
void classRF(double *x, int *dims, int *classLabel, int *nClass, int *levelCount, int *maxLevels,
             int *sampleSize, int *stratum, int *options, int *ntree, int *nVarTry, int *useClassWeights,
             double *classWeight, double *cutoff, int *minNodeSize, int *oobClass, int *oobVotes,
             double *proximity, double *importance, double *importanceSD, double *localImportance, int *maxNodes,
             int *nodeCount, int *nodeState, int *splitVar, int *childPair, int *nodeClass, double *splitPoint,
             double *oobErrorRate, int *hasTest, double *xTest, int *testLabel, int *nTest, double *testVotes,
             int *testClass, int *testLabelled, double *proxTest, double *testErrorRate, int *keptInBag,
             double *splitGain, int *condMaxSplits, int *lastGroupCode, double *lastPermutedX,
             int *condVarMask);

}  // namespace oracle

#endif
