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
    // False: the call keeps no running out-of-bag or test outputs (oobPred,
    // oobCount, oobMse, testPred, testMse and biasCoef are neither cleared
    // nor written, and the cases are not routed for them), as for a block
    // whose forest replays them from its trees. Only without importance
    // and proximities, which read that routing.
    bool runningOutputs = true;
};

void trainForest(const ForestArgs &a);

// What one block of a forest holds at most while it grows, in bytes, for
// nCase cases of nVar predictors, samples of sampleSize draws, trees of at
// most `nodes` nodes (`trees` of them kept in the block), whatever the
// threads lent to its trees (none holds scratch of its own), without
// importance, proximities, a test set or leaf cases, and reading the
// forest's shared presort and variable-major x (which are not counted):
// - per case: draw counts (which stand for the in-bag flags) and side
//   flags of the row partition (5 bytes); a block keeps no running
//   out-of-bag outputs, which its forest replays from the trees;
// - per draw: the case order (the draws go straight into it), responses,
//   the sort array and its companion (which also serve as the partitions'
//   spares), and the sides (25 bytes);
// - the presorted rows: 4 bytes for each variable and distinct case drawn,
//   at most min(nCase, sampleSize) of them;
// - per node: the kept trees in the sink's arrays, which each tree grows
//   in (48 bytes, up to a quarter more of room, and one array of 8 bytes
//   a node twice while it is enlarged or copied into the block's result),
//   the grower's nodeStart and nodePop (8 bytes, with the same room), plus
//   nCase / 8 bytes of in-bag bits a kept tree, twice while copied out.
long regressionBlockBytes(long nCase, int nVar, long sampleSize, long nodes, int trees = 1, int threads = 1);

}  // namespace thornbeck::regression

#endif
