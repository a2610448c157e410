// Reference implementation of the regression trainer and of the permutation
// routines it uses, written straight from the algorithm description: plain
// loops, no optimisation, the same host stream and host sort as the
// library. The tests compare the library with it array by array.
#ifndef THORNBECK_CROSSCHECK_REFERENCE_REGRESSION_H
#define THORNBECK_CROSSCHECK_REFERENCE_REGRESSION_H

namespace oracle {

// nodeStart and nodeEnd are inclusive zero-based positions, while caseOrder entries and bestVar
// are one-based. noSplit is written only on failure, so clear it before the call.
void findBestSplit(const double *x, int *caseOrder, const double *y, int nVar, int nSample, int nodeStart,
                   int nodeEnd, int *bestVar, double *bestGain, double *bestSplit, int *leftEnd, int *noSplit,
                   int nVarTry, double nodeSum, int nodePop, const int *levelCount);

// Adds to gainSum and only ever sets entries of varUsed, so the caller must clear both when a
// fresh count is wanted.
void regTree(const double *x, const double *y, int nVar, int nSample, int *leftChild, int *rightChild,
             double *splitPoint, double *nodeValue, int *nodeState, int maxNodes, int *nodeCount,
             int minNodeSize, int nVarTry, int *splitVar, const int *levelCount, double *gainSum, int *varUsed,
             double *nodeSumSq, double *splitGain);

// Fills yPred and terminalNode for all nCase cases; the node numbers are one-based, like the child
// links.
void predictRegTree(const double *x, int nCase, int nVar, const int *leftChild, const int *rightChild,
                    const int *nodeState, double *yPred, const double *splitPoint, const double *nodeValue,
                    const int *splitVar, int nodeCount, const int *levelCount, int *terminalNode);

// Only adds to its matrices. The caller clears them before the first tree and scales them after
// the last.
void computeProximity(double *proximity, int oobProx, const int *terminalNode, const int *inBag,
                      int *oobPairCount, int nCase);

// Returns the intercept in coef[0] and the slope in coef[1]; without points all three results are
// NaN.
void simpleLinReg(int nPoint, const double *xValue, const double *yValue, double *coef, double *meanSqResid,
                  const int *useCase);

// Changes x in place, so the caller must save the column first if it is needed again.
void permuteOOB(int permVar, double *x, const int *inBag, int nCase, int nVar);

// Shuffles only within cases of equal code. If all codes are 0 it spends the same draws as
// permuteOOB.
void permuteOOBGroup(int permVar, double *x, const int *inBag, int nCase, int nVar, const int *groupCode,
                     int nGroups);

// The return value is meant to be passed on as nGroups of permuteOOBGroup. It is 1 if no split
// qualifies.
int groupRegTreeCross(const double *x, int nCase, int nVar, const int *nodeState, const double *splitPoint,
                      const int *splitVar, int nodeCount, const int *levelCount, int permVar, int *groupCode,
                      int condMaxSplits, const int *condVarMask);

// The forest trainer, with the argument list of the library's regRF.
void regRF(double *x, double *y, int *dims, int *sampleSize, int *minNodeSize, int *maxNodes, int *ntree,
           int *nVarTry, int *impOptions, int *levelCount, int *maxLevels, int *traceEvery, int *doProximity,
           int *oobProx, int *biasCorr, double *oobPred, double *importance, double *localImportance,
           double *importanceSD, double *proximity, int *nodeCount, int *nodeState, int *leftChild,
           int *rightChild, double *nodeValue, int *splitVar, double *splitPoint, double *oobMse,
           int *keepOptions, int *replace, int *hasTest, double *xTest, int *nTest, double *yTest,
           int *testLabelled, double *testPred, double *proxTest, double *testMse, double *biasCoef,
           int *oobCount, int *keptInBag, double *nodeSumSq, double *splitGain, int *condMaxSplits,
           int *lastGroupCode, double *lastPermutedX, int *condVarMask);

}  // namespace oracle

#endif
