// Quantile regression forest prediction: the conditional distribution of
// the response at a case as the weighted empirical distribution of the
// training responses. Tree t sends the case to a leaf holding N in-bag
// draws; a training case drawn c times into that leaf gets c / N from the
// tree, and its weight is the sum over the trees that take part, divided by
// their number (each tree gives 1 / ntree when all take part). With
// outOfBag, case n of the data is training case n and only the trees that
// did not draw it take part, as in the out-of-bag prediction; a leaf that
// holds no draw (see quantile_store.h) takes no part either.
//
// Exact arithmetic, in a fixed order: a case's unnormalised weight u_i is
// the sum of c / N over the trees in forest order (c and N as doubles).
// The training cases are ordered by response, ties by case number; S(i)
// is the running sum of u over that order. Then
//   - the quantile at p is the response of the first case in that order
//     with S(i) >= p * S(last): the smallest y with F(y) >= p (F = S /
//     S(last), so p = 1 gives the largest response with weight);
//   - the distribution function at v is S(i) / S(last) at the last case
//     with y <= v, 0 when there is none;
//   - the weight of case i is u_i / (trees taking part), the weighted mean
//     the sum of u_i * y_i in that order divided by the same count.
// A case that no tree takes part for gets NaN everywhere and no weights.
//
// Each case visits every tree once: the trees route a chunk of cases, then
// each case's leaves are merged into a dense per-thread accumulator whose
// touched entries are visited in response order (a bit scan or a sort of
// the touched ranks, whichever is cheaper; the result is the same). Nothing
// is nCase x nTrain; a thread holds nTrain doubles, nTrain ints and nTrain
// bits. Chunks run on up to `threads` threads; which thread predicts a case
// changes nothing.
#ifndef THORNBECK_MODEL_QUANTILE_PREDICTION_H
#define THORNBECK_MODEL_QUANTILE_PREDICTION_H

#include <cstdint>

#include "model/forest_prediction.h"

namespace thornbeck::model {

struct LeafCaseStore {
    const std::uint32_t *entries;  // the layout of quantile_store.h
    long nEntries;
    int nTrain;
    const double *yTrain;  // nTrain responses
};

struct QuantileOutputs {
    bool outOfBag = false;
    int nProbs = 0;
    const double *probs = nullptr;
    double *quantiles = nullptr;  // nCase x nProbs, or null
    int nValues = 0;
    const double *values = nullptr;
    double *cdf = nullptr;        // nCase x nValues, or null
    double *mean = nullptr;       // nCase, or null
    int *trees = nullptr;         // nCase, or null: trees taking part
    int *support = nullptr;       // nCase, or null: training cases with weight
    // The weights, when weightCase is not null: case n's support[n] entries
    // from weightStart[n] on (support sizes from an earlier call), 1-based
    // training cases in response order and their weights.
    const long *weightStart = nullptr;
    int *weightCase = nullptr;
    double *weight = nullptr;
};

enum QuantileStatus : int { kQuantileOk = 0, kQuantileOutOfMemory = 2, kQuantileUnsound = 19 };

// Compact trees only (trees.starts set). Returns a QuantileStatus:
// kQuantileUnsound when the store does not fit the trees.
int predictQuantiles(const ForestTrees &trees, const CaseData &data, const LeafCaseStore &store,
                     const QuantileOutputs &out, int threads);

}  // namespace thornbeck::model

#endif
