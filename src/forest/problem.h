// A forest's problem: the data and settings of one trainer call (the
// forest arrays and outputs excepted), as the grow and combine routines
// receive them, with what blocks record to be combined safely: the settings
// that shape trees and outputs, and a fingerprint of the data.
#ifndef THORNBECK_FOREST_PROBLEM_H
#define THORNBECK_FOREST_PROBLEM_H

#include <cstdint>
#include <vector>

#include "forest/block_result.h"
#include "forest/options.h"

namespace thornbeck::forest {

// regRF's inputs and settings (the forest arrays and outputs excepted).
struct RegressionProblem {
    const double *x;
    const double *y;
    int nCase;
    int nVar;
    int sampleSize;
    int minNodeSize;
    int maxNodes;
    int nVarTry;
    forest::ImportanceOptions importance;
    const int *levelCount;
    int maxLevels;
    int doProximity;
    int oobProx;
    int biasCorr;
    int keepLastPermutation;
    int replace;
    int hasTest;
    const double *xTest;
    int nTest;
    const double *yTest;
    int testLabelled;
    int condMaxSplits;
    const int *condVarMask;
    const double *caseWeight = nullptr;  // nCase draw weights, or null: every case alike
};

// classRF's inputs and settings. Of the options, traceEvery, keepForest and
// keepInBag are set by the runner.
struct ClassificationProblem {
    const double *x;  // nVar x nCase (the synthetic half is rewritten in a block's own copy)
    int nVar;
    int nRealCase;
    const int *classLabel;
    int nClass;
    const int *levelCount;
    int maxLevels;
    const int *sampleSize;
    int sampleSizeCount;
    const int *stratum;
    forest::ClassificationOptions options;
    int nVarTry;
    int useClassWeights;
    const double *classWeight;
    const double *cutoff;
    int minNodeSize;
    int maxNodes;
    int hasTest;
    const double *xTest;
    const int *testLabel;
    int nTest;
    int testLabelled;
    int condMaxSplits;
    const int *condVarMask;
    const double *caseWeight = nullptr;  // nRealCase draw weights, or null: every case alike
};

// A forest's presort: built once from x before its blocks start and read,
// never written, by every block. It depends on x alone, so a block that
// reads it grows the trees it would grow on a presort of its own.
// Regression (see regression::presortCases): per variable the presorted
// flag and bin count, nVar x kMaxBins bin values, and nVar x nCase case
// orders and ranks. Classification (see classification::buildPresort): the
// master order matrix and the rank matrix, nVar rows of nCase each.
struct SharedPresort {
    const unsigned char *presorted = nullptr;
    const int *binCount = nullptr;
    const double *binValue = nullptr;
    const int *casePresort = nullptr;
    const unsigned char *caseRank = nullptr;
    const int *orderMatrix = nullptr;
    const int *rankMatrix = nullptr;
    // Regression: x laid variable-major (nCase values a variable), the
    // predictors every block's trees read through their sample's cases.
    const double *xByVariable = nullptr;
};

struct Problem {
    ForestKind kind;
    RegressionProblem regression;
    ClassificationProblem classification;
    // How factors are split: recorded with each block (settingsOf), though
    // the combine routines are not told it (recordedFactorSplits).
    FactorSplitting factors;
};

// The settings recorded with each block (see BlockResult::settings): the
// problem's, then the factor splits' code unless they are exact.
std::vector<int> settingsOf(const Problem &problem);

// The factor splits that recorded settings name, for a problem of the
// same kind and sample sizes: exact unless the entry is there.
FactorSplits recordedFactorSplits(const Problem &problem, const std::vector<int> &settings);

// The fingerprint of the data a forest was grown on: a 64-bit hash of x
// and the response (or class labels), of the test set, and of the case
// weights when they are unequal (weights all equal grow the forest no
// weights grow, and so have its fingerprint).
std::uint64_t dataFingerprint(const Problem &problem);

}  // namespace thornbeck::forest

#endif
