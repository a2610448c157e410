// regRF and classRF, the trainers' C entries: thin adapters that
// name the positional arguments, decode the option arrays and call the
// trainers (regression/forest_training.h, classification/forest_training.h).
#include "classification/forest_training.h"
#include "forest/options.h"
#include "regression/forest_training.h"
#include "thornbeck.h"

// Both entries do the same three things: turn the packed option arrays into named options, gather
// all arguments into one structure, and call the trainer of their kind, which writes its results
// through the caller's pointers. Neither returns a status. The structures differ in style:
// regression copies the scalars out and names each field, while classification passes most
// pointers on as they came and relies on their order. The meaning of dims differs too, cases first
// here and variables first in classRF.
extern "C" void regRF(double *x, double *y, int *dims, int *sampleSize, int *minNodeSize,
                      int *maxNodes, int *ntree, int *nVarTry, int *impOptions, int *levelCount,
                      int *maxLevels, int *traceEvery, int *doProximity, int *oobProx,
                      int *biasCorr, double *oobPred, double *importance,
                      double *localImportance, double *importanceSD, double *proximity,
                      int *nodeCount, int *nodeState, int *leftChild, int *rightChild,
                      double *nodeValue, int *splitVar, double *splitPoint, double *oobMse,
                      int *keepOptions, int *replace, int *hasTest, double *xTest, int *nTest,
                      double *yTest, int *testLabelled, double *testPred, double *proxTest,
                      double *testMse, double *biasCoef, int *oobCount, int *keptInBag,
                      double *nodeSumSq, double *splitGain, int *condMaxSplits,
                      int *lastGroupCode, double *lastPermutedX, int *condVarMask) {
    // Zero asks for no trace. It becomes a tree number that the run does not reach: with 500 trees
    // the interval is 501, so no multiple of it falls within 1 to 500. The replacement is written
    // into the caller's own variable, which therefore no longer holds 0 after the call. classRF
    // does no such step and hands its options on as decoded.
    if (*traceEvery == 0) *traceEvery = *ntree + 1;
    // Decoded into a local first because three separate fields below are taken from it.
    const thornbeck::forest::ImportanceOptions imp = thornbeck::forest::decodeImportanceOptions(impOptions);
    const thornbeck::forest::KeepOptions keep = thornbeck::forest::decodeKeepOptions(keepOptions);
    // The field names tie each argument to its meaning, but C++ also demands that they appear in
    // the order the structure declares them, so a new field has to be inserted at its declared
    // place. Most flags are reduced to bool with != 0, whereas oobProx and testLabelled stay
    // integers and reach the trainer with their exact value. A null sink means that no tree sink
    // collects the trees. Fields not named here, such as sharedPresort and drawWeight, keep their
    // defaults.
    const thornbeck::regression::ForestArgs args{
        .x = x, .y = y, .nCase = dims[0], .nVar = dims[1], .sampleSize = *sampleSize,
        .minNodeSize = *minNodeSize, .maxNodes = *maxNodes, .ntree = *ntree, .nVarTry = *nVarTry,
        .doImportance = imp.doImportance, .doLocalImportance = imp.doLocalImportance,
        .permRepeats = imp.permRepeats, .levelCount = levelCount, .maxLevels = *maxLevels,
        .traceEvery = *traceEvery, .doProximity = *doProximity != 0, .oobProx = *oobProx,
        .biasCorr = *biasCorr != 0, .oobPred = oobPred, .importance = importance,
        .localImportance = localImportance, .importanceSD = importanceSD,
        .proximity = proximity, .nodeCount = nodeCount, .nodeState = nodeState,
        .leftChild = leftChild, .rightChild = rightChild, .nodeValue = nodeValue,
        .splitVar = splitVar, .splitPoint = splitPoint, .oobMse = oobMse,
        .keepForest = keep.keepForest, .keepInBag = keep.keepInBag,
        .keepLastPermutation = keep.keepLastPermutation, .replace = *replace != 0,
        .hasTest = *hasTest != 0, .xTest = xTest, .nTest = *nTest, .yTest = yTest,
        .testLabelled = *testLabelled, .testPred = testPred, .proxTest = proxTest,
        .testMse = testMse, .biasCoef = biasCoef, .oobCount = oobCount,
        .keptInBag = keptInBag, .nodeSumSq = nodeSumSq, .splitGain = splitGain,
        .condMaxSplits = *condMaxSplits, .lastGroupCode = lastGroupCode,
        .lastPermutedX = lastPermutedX, .condVarMask = condVarMask, .sink = nullptr,
        .oobPairCountStore = nullptr};
    // args holds pointers into the caller's arrays and lives only for this call, so all results
    // are in those arrays once it returns.
    thornbeck::regression::trainForest(args);
}

// dims holds the number of variables and then the number of real cases, the reverse of regRF. The
// scalars stay pointers, so the trainer sees the caller's variables themselves and they must
// remain valid until it returns.
extern "C" void classRF(double *x, int *dims, int *classLabel, int *nClass, int *levelCount, int *maxLevels,
                        int *sampleSize, int *stratum, int *options, int *ntree, int *nVarTry,
                        int *useClassWeights, double *classWeight, double *cutoff, int *minNodeSize,
                        int *oobClass, int *oobVotes, double *proximity, double *importance,
                        double *importanceSD, double *localImportance, int *maxNodes, int *nodeCount,
                        int *nodeState, int *splitVar, int *childPair, int *nodeClass, double *splitPoint,
                        double *oobErrorRate, int *hasTest, double *xTest, int *testLabel, int *nTest,
                        double *testVotes, int *testClass, int *testLabelled, double *proxTest,
                        double *testErrorRate, int *keptInBag, double *splitGain, int *condMaxSplits,
                        int *lastGroupCode, double *lastPermutedX, int *condVarMask) {
    using thornbeck::classification::ForestArguments;
    // Each value is matched to a field by position alone. Neighbours often share a type, such as
    // oobClass and oobVotes or importance, importanceSD and localImportance, so two exchanged
    // lines would compile and mix up results without a message. The options are the one argument
    // decoded on the way. The three nulls at the end are the tree sink, the out-of-bag counts and
    // the out-of-bag pair counts, which the block runner supplies and a direct call does without;
    // the fields after them keep their defaults.
    const ForestArguments arguments{x,
                                    dims,
                                    classLabel,
                                    nClass,
                                    levelCount,
                                    maxLevels,
                                    sampleSize,
                                    stratum,
                                    thornbeck::forest::decodeClassificationOptions(options),
                                    ntree,
                                    nVarTry,
                                    useClassWeights,
                                    classWeight,
                                    cutoff,
                                    minNodeSize,
                                    oobClass,
                                    oobVotes,
                                    proximity,
                                    importance,
                                    importanceSD,
                                    localImportance,
                                    maxNodes,
                                    nodeCount,
                                    nodeState,
                                    splitVar,
                                    childPair,
                                    nodeClass,
                                    splitPoint,
                                    oobErrorRate,
                                    hasTest,
                                    xTest,
                                    testLabel,
                                    nTest,
                                    testVotes,
                                    testClass,
                                    testLabelled,
                                    proxTest,
                                    testErrorRate,
                                    keptInBag,
                                    splitGain,
                                    condMaxSplits,
                                    lastGroupCode,
                                    lastPermutedX,
                                    condVarMask,
                                    nullptr,
                                    nullptr,
                                    nullptr};
    thornbeck::classification::trainForest(arguments);
}
