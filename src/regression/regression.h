// Internal interfaces of the regression trainer: the split search, the tree
// grower, the per-tree routing of a list of cases, importance and the
// bias-correction fit. The exported routines are thin adapters over these.
#ifndef THORNBECK_REGRESSION_H
#define THORNBECK_REGRESSION_H

#include "model/prediction.h"
#include "model/routing.h"
#include "permutation/permutation.h"

namespace thornbeck::regression {

// The tree sample's predictors: variable v of 0-based column c lies at
// data[v * varStride + c * caseStride]. The exported routines pass the
// caller's case-major matrix (varStride 1, caseStride nVar); the forest
// trainer keeps its sample variable-major (caseStride 1), so that a
// candidate's values are read from one contiguous column.
struct SampleMatrix {
    const double *data;
    long varStride;
    long caseStride;

    const double *variable(int v) const { return data + v * varStride; }
};

// Scratch of the split search, reused between the nodes of one tree:
// `value`, `sorted`, `response` (nSample doubles), `companion` (nSample
// ints; sort companion, then partition buffer), `pool` (nVar ints).
struct SplitScratch {
    double *value;
    double *sorted;
    double *response;
    int *companion;
    int *pool;
};

struct SplitResult {
    bool found;        // false: no split (the caller's noSplit = 1)
    int bestVar;       // 1-based, -1 without a split
    double bestGain;   // 0 without a split
    double bestSplit;  // threshold or subset code; only with a split
    int leftEnd;       // last position of the left daughter; only with a split
};

// Best split of the node occupying caseOrder[nodeStart .. nodeEnd]; with a
// split, the range is reordered so that the left daughter's cases come first.
// Takes exactly nVarTry draws.
void searchBestSplit(const SampleMatrix &x, int *caseOrder, const double *y, int nVar,
                     int nodeStart, int nodeEnd, int nVarTry, double nodeSum, int nodePop,
                     const int *levelCount, const SplitScratch &scratch, SplitResult &result);

// Scratch of the grower: the split search's, plus caseOrder (nSample ints)
// and nodeStart, nodePop (maxNodes ints each).
struct GrowScratch {
    SplitScratch split;
    int *caseOrder;
    int *nodeStart;
    int *nodePop;
};

// One tree's slices of the per-node forest arrays.
struct TreeSlice {
    int *leftChild;
    int *rightChild;
    double *splitPoint;
    double *nodeValue;
    int *nodeState;
    int *splitVar;
    double *nodeSumSq;
    double *splitGain;
};

void growTree(const SampleMatrix &x, const double *y, int nVar, int nSample, const TreeSlice &tree,
              int maxNodes, int *nodeCount, int minNodeSize, int nVarTry, const int *levelCount,
              double *gainSum, int *varUsed, const GrowScratch &scratch);

// Mean and sum of squared deviations of values taken in order, by the
// running update: ss += i (av - d)^2 / (i + 1) with the previous av, then
// av = (av i + d) / (i + 1).
struct RunningMoments {
    double mean = 0.0;
    double sumSq = 0.0;
    long count = 0;

    void add(double d) {
        const double i = static_cast<double>(count);
        sumSq = sumSq + (i * (mean - d) * (mean - d)) / (i + 1.0);
        mean = (mean * i + d) / (i + 1.0);
        ++count;
    }
};

// Routes the listed cases (0-based, any order) through a tree:
// prediction[n] = the terminal node's value and, when terminalNode is not
// null, terminalNode[n] = its 1-based number. Other entries are untouched.
void routeCases(const double *x, int nVar, const model::RegressionTree &tree,
                const int *levelCount, const model::LevelTable &table, const int *cases,
                int count, double *prediction, int *terminalNode);

// Least-squares line of yValue on xValue over the points with useCase != 0.
void fitLine(int nPoint, const double *xValue, const double *yValue, double *coef,
             double *meanSqResid, const int *useCase);

// Everything the importance step needs for one training call.
struct ImportanceSetup {
    double *x;  // shuffled row by row and restored
    const double *y;
    int nCase;
    int nVar;
    const int *levelCount;
    int maxLevels;
    int permRepeats;
    bool doLocalImportance;
    int condMaxSplits;
    const int *condVarMask;
    bool keepLastPermutation;
    double *importance;       // nVar sums of delta
    double *importanceSD;     // nVar sums of delta^2
    double *localImportance;  // nVar x nCase
    int *lastGroupCode;       // nCase x nVar
    double *lastPermutedX;    // nCase x nVar
    // Scratch.
    double *savedColumn;               // nCase
    int *groupCode;                    // nCase
    double *treePred;                  // nCase
    int *conditioningNodes;            // maxNodes
    permutation::GroupScratch shuffle; // nCase doubles, 2 x nCase ints
};

// The tree's out-of-bag facts from the out-of-bag step.
struct TreeOutOfBag {
    const int *inBag;
    const int *cases;  // the out-of-bag cases in increasing order
    int nOob;
    double treeErr;
    const double *residual;  // prediction - y, per out-of-bag case
};

void addTreeImportance(const ImportanceSetup &setup, const model::RegressionTree &tree,
                       const model::LevelTable &table, const int *varUsed,
                       const TreeOutOfBag &oob, bool lastTree);

void normaliseImportance(const ImportanceSetup &setup, int ntree, const int *oobCount);

}  // namespace thornbeck::regression

#endif
