// The regression trainer's internal entry: regRF's arguments, named, plus
// the compact mode used by the block runner. With a sink, each tree is grown
// in the maxNodes slice the forest arrays point to (keepForest is then 0),
// or, on a block's thread, in node arrays of the trainer's own that grow
// with the tree (the forest arrays are then not used); it is appended to
// the sink with its in-bag flags, and the call ends before the final
// normalisations: oobPred, testPred, importance, proximities and gainSum
// keep their raw running values.
#ifndef THORNBECK_REGRESSION_FOREST_TRAINING_H
#define THORNBECK_REGRESSION_FOREST_TRAINING_H

namespace thornbeck::forest {
struct TreeSink;
struct SharedPresort;
}

namespace thornbeck::regression {

// The trainer's arguments, named.
struct ForestArgs {
    double *x;
    const double *y;
    int nCase;
    int nVar;
    int sampleSize;
    int minNodeSize;
    int maxNodes;
    int ntree;
    int nVarTry;
    bool doImportance;
    bool doLocalImportance;
    int permRepeats;
    const int *levelCount;
    int maxLevels;
    int traceEvery;
    bool doProximity;
    int oobProx;
    bool biasCorr;
    double *oobPred;
    double *importance;
    double *localImportance;
    double *importanceSD;
    double *proximity;
    int *nodeCount;
    int *nodeState;
    int *leftChild;
    int *rightChild;
    double *nodeValue;
    int *splitVar;
    double *splitPoint;
    double *oobMse;
    bool keepForest;
    bool keepInBag;
    bool keepLastPermutation;
    bool replace;
    bool hasTest;
    const double *xTest;
    int nTest;
    const double *yTest;
    int testLabelled;
    double *testPred;
    double *proxTest;
    double *testMse;
    double *biasCoef;
    int *oobCount;
    int *keptInBag;
    double *nodeSumSq;
    double *splitGain;
    int condMaxSplits;
    int *lastGroupCode;
    double *lastPermutedX;
    const int *condVarMask;
    forest::TreeSink *sink;  // null: the caller's forest arrays, as regRF
    // Where the out-of-bag pair counts accumulate (zero-filled, nCase x nCase),
    // or null for transient scratch.
    int *oobPairCountStore;
    // The forest's presort when its blocks share one; null: the call builds
    // its own.
    const forest::SharedPresort *sharedPresort = nullptr;
    // Case weights (nCase, non-negative, some positive) for the sample
    // draws, or null: every case alike. Weights all equal draw as null does.
    const double *drawWeight = nullptr;
};

void trainForest(const ForestArgs &a);

// What one block of a forest holds at most while it grows, in bytes, for
// nCase cases of nVar predictors, samples of sampleSize draws, trees of at
// most `nodes` nodes (`trees` of them kept in the block), whatever the
// threads lent to its trees (none holds scratch of its own), without importance, proximities, a test set
// or leaf cases, and reading the forest's shared presort and
// variable-major x (which are not counted):
// - per case: the tree's predictions and residuals, in-bag flags, draw
//   counts, out-of-bag list, side flags of the row partition, and the
//   block's out-of-bag sums and counts (45 bytes);
// - per draw: the case drawn, positions, responses, the sort array and
//   its companion (which also serve as the partitions' spares), and the
//   sides (29 bytes);
// - the presorted rows: 4 bytes for each variable and distinct case drawn,
//   at most min(nCase, sampleSize) of them;
// - per node: the node store (56 bytes a slot, up to 1.5 slots a node,
//   and while it is enlarged the old arrays too) and each kept tree's
//   compact copy (48 bytes, up to twice that in its growing arrays), plus
//   nCase / 8 bytes of in-bag bits a kept tree.
long regressionBlockBytes(long nCase, int nVar, long sampleSize, long nodes, int trees = 1, int threads = 1);

}  // namespace thornbeck::regression

#endif
