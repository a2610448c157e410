// The classification trainer's internal entry: classRF's arguments, named,
// plus the compact mode used by the block runner. With a sink, each tree is
// grown in the maxNodes slice the forest arrays point to (keepForest is then
// 0), or, on a block's thread, in node arrays of the trainer's own that grow
// with the tree (the forest arrays are then not used), appended to the sink
// with its in-bag flags over all nCase cases, and
// the call ends before the final normalisations: importance, its standard
// errors, local importance and proximities keep their raw sums, and the raw
// gainSum goes where the finished importance keeps gainSum / ntree.
#ifndef THORNBECK_CLASSIFICATION_FOREST_TRAINING_H
#define THORNBECK_CLASSIFICATION_FOREST_TRAINING_H

#include "forest/options.h"

namespace thornbeck::forest {
struct TreeSink;
struct SharedPresort;
struct ClassificationProblem;
}

namespace thornbeck::classification {

// The 44 arguments of classRF, named.
struct ForestArguments {
    double *x;
    int *dims;
    int *classLabel;
    int *nClass;
    int *levelCount;
    int *maxLevels;
    int *sampleSize;
    int *stratum;
    forest::ClassificationOptions options;  // classRF's options, decoded
    int *ntree;
    int *nVarTry;
    int *useClassWeights;
    double *classWeight;
    double *cutoff;
    int *minNodeSize;
    int *oobClass;
    int *oobVotes;
    double *proximity;
    double *importance;
    double *importanceSD;
    double *localImportance;
    int *maxNodes;
    int *nodeCount;
    int *nodeState;
    int *splitVar;
    int *childPair;
    int *nodeClass;
    double *splitPoint;
    double *oobErrorRate;
    int *hasTest;
    double *xTest;
    int *testLabel;
    int *nTest;
    double *testVotes;
    int *testClass;
    int *testLabelled;
    double *proxTest;
    double *testErrorRate;
    int *keptInBag;
    double *splitGain;
    int *condMaxSplits;
    int *lastGroupCode;
    double *lastPermutedX;
    int *condVarMask;
    forest::TreeSink *sink;  // null: the caller's forest arrays, as classRF
    // Where the out-of-bag counts (nCase) and pair counts (nRealCase x
    // nRealCase) accumulate, zero-filled; null for transient scratch.
    int *oobCountStore;
    int *oobPairCountStore;
    // The forest's presort (master order and rank matrices of every case,
    // the synthetic ones included) when its blocks share one; null: the
    // call builds its own.
    const forest::SharedPresort *sharedPresort = nullptr;
    // Case weights (nCase, non-negative, some positive) for the sample
    // draws, or null: every case alike. Weights all equal draw as null
    // does, and so does an unsupervised call (the synthetic cases have no
    // weights). They set how likely a case is drawn, not what a draw weighs.
    const double *drawWeight = nullptr;
    // The caller makes the out-of-bag and test outputs again from the trees
    // (a block of a forest of several): the call makes them only for trees
    // whose votes later draws depend on (see votingTrees), and leaves the
    // other rows of the error rates unwritten.
    bool outputsReplayed = false;
};

// The trees of a call whose out-of-bag and test votes are counted. Their
// vote ties draw from the call's stream, which the next tree's sample
// continues, so only a call whose outputs are replayed may leave out its
// last tree's, and only when neither importance nor proximities route
// every case. A call with none reads and writes no vote array (out-of-bag
// votes, counts and classes, test votes and classes): its caller may pass
// them empty.
int votingTrees(int ntree, bool outputsReplayed, bool routesEveryCase);

void trainForest(const ForestArguments &a);

// What a block holds: the bytes one block of `trees` trees of problem p
// holds at its peak while it grows (with up to `treeThreads` threads lent
// to its trees), beside the forest's shared presort and x, which it does
// not count. That is its trainer's scratch, the runner's outputs and copy
// of x, its trees as they grow and as they are kept, and its result at the
// end. Trees are taken as `nodesPerTree` nodes each; 0 or less: the most a
// tree can grow (twice its distinct in-bag cases, within maxNodes), which
// is far above what trees usually grow. `outputsReplayed`: the block is one
// of a forest of several, whose combination makes its out-of-bag and test
// outputs again (ForestArguments::outputsReplayed); a forest's only block
// holds them besides.
double classificationBlockBytes(const forest::ClassificationProblem &p, int trees, int treeThreads,
                                double nodesPerTree, bool outputsReplayed = true);

// The same for the plain case: nCase cases of nVar numeric variables and
// nClass classes, sampleSize draws with replacement, one tree of
// nodesPerTree nodes on one thread, nothing optional asked for, in a
// forest of several blocks.
double classificationBlockBytesFor(long nCase, int nVar, int nClass, double sampleSize, double nodesPerTree);

// Distinct cases among `drawn` draws from nCase, on average with replacement.
double classificationDistinctCases(double nCase, double drawn, bool replace);

}  // namespace thornbeck::classification

#endif
