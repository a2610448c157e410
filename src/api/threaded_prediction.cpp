// extern "C" adapters of prediction on several threads: regForest and
// classForest over trees in slices, and the same over compact trees (with
// the bias line of a regression forest applied). Each names its positional
// arguments and runs the one forest predictor of model/forest_prediction.h,
// split by cases: the results, and the tie draws from the host's stream,
// are those of the single-threaded routines whatever the thread count.
#include "model/forest_prediction.h"
#include "thornbeck.h"

using thornbeck::model::attachLevelSets;
using thornbeck::model::CaseData;
using thornbeck::model::ClassificationOutputs;
using thornbeck::model::ForestTrees;
using thornbeck::model::RegressionOutputs;
using thornbeck::model::classificationTrees;
using thornbeck::model::regressionTrees;

extern "C" {

// Each entry wraps the caller's arrays in three views, of the trees, the cases and the outputs,
// and hands them to the predictor, which writes through them. The entries differ in how they
// locate a tree's nodes: the first two set a fixed stride, the Sets entries compute a start for
// each tree from the node counts. The two Trees entries only forward to their Sets counterparts
// with no level sets. Status is 0 on success and 2 when the predictor returns false, so outputs
// are to be used only after status has been read.
void thornbeck_regPredict(double *x, double *yPred, int *nVar, int *nCase, int *ntree, int *leftChild,
                          int *rightChild, int *nodeState, int *maxNodes, double *splitPoint, double *nodeValue,
                          int *splitVar, int *nodeCount, int *levelCount, int *maxLevels, int *keepTreePred,
                          double *keptTreePred, int *doProximity, double *proximity, int *keepNodes,
                          int *terminalNode, int *threads, int *status) {
    // Regression trees keep left and right children in two arrays, and their nodes carry a double
    // value; classification trees use one childPair array and an integer class.
    ForestTrees trees =
        regressionTrees(*ntree, nodeCount, nodeState, leftChild, rightChild, splitVar, splitPoint, nodeValue);
    // The distance, in nodes, between the first nodes of neighbouring trees. It has to equal the
    // maxNodes with which the arrays were laid out, whatever number of nodes each tree really
    // uses.
    trees.stride = *maxNodes;
    const CaseData data{x, *nVar, *nCase, levelCount, *maxLevels};
    // As regForest: the sums start from the caller's yPred.
    const RegressionOutputs out{yPred,        keptTreePred,    *keepTreePred != 0,
                                terminalNode, *keepNodes != 0, *doProximity != 0 ? proximity : nullptr};
    *status = predictRegressionForest(trees, data, out, *threads) ? 0 : 2;
}

// The arguments come in another order than in thornbeck_classPredictTrees, with the counts first
// and x seventh, so a call can't be switched from one to the other by changing the name. Votes are
// not cleared here, nor in the compact entries.
void thornbeck_classPredict(int *nVar, int *nCase, int *nClass, int *maxLevels, int *maxNodes, int *ntree,
                            double *x, double *splitPoint, double *cutoff, double *votes, int *childPair,
                            int *nodeState, int *levelCount, int *nodeClass, int *treeClass, int *predClass,
                            int *splitVar, int *terminalNode, int *nodeCount, int *keepTreePred, int *doProximity,
                            double *proximity, int *keepNodes, int *threads, int *status) {
    ForestTrees trees =
        classificationTrees(*ntree, nodeCount, nodeState, childPair, splitVar, splitPoint, nodeClass);
    // Set after construction because classificationTrees is not given the layout; the compact
    // entries fill starts at this point instead.
    trees.stride = *maxNodes;
    // The view holds pointers to x and levelCount but takes the three counts by value, so it must
    // not outlive the caller's arrays.
    const CaseData data{x, *nVar, *nCase, levelCount, *maxLevels};
    // The initializers are matched by position. votes is followed by predClass and then treeClass,
    // both int pointers, so exchanging those two would still compile and send each result to the
    // other's array. A null proximity tells the predictor that none is wanted, whatever pointer
    // the caller passed.
    const ClassificationOutputs out{votes,        predClass,       treeClass, *keepTreePred != 0,
                                    terminalNode, *keepNodes != 0, *doProximity != 0 ? proximity : nullptr};
    *status = predictClassificationForest(trees, data, *nClass, cutoff, out, *threads) ? 0 : 2;
}

// For forests without level sets or node in-bag counts: the three null pointers stand for them,
// and everything else, including the clearing of yPred and the bias line, happens in
// thornbeck_regPredictSets.
void thornbeck_regPredictTrees(double *x, int *nVar, int *nCase, int *levelCount, int *maxLevels, int *ntree,
                               int *nodeCount, int *nodeState, int *leftChild, int *rightChild, int *splitVar,
                               double *splitPoint, double *nodeValue, int *biasCorr, double *biasCoef,
                               double *yPred, int *keepTreePred, double *keptTreePred, int *keepNodes,
                               int *terminalNode, int *doProximity, double *proximity, int *threads,
                               int *status) {
    // The callee reads this setting through a pointer, so it needs a variable with an address. A
    // local is enough because it is read before the call returns.
    int right = THORNBECK_UNSEEN_RIGHT;
    thornbeck_regPredictSets(x, nVar, nCase, levelCount, maxLevels, ntree, nodeCount, nodeState, leftChild,
                             rightChild, splitVar, splitPoint, nodeValue, nullptr, nullptr, nullptr, &right,
                             biasCorr, biasCoef, yPred, keepTreePred, keptTreePred, keepNodes, terminalNode,
                             doProximity, proximity, threads, status);
}

// The order of steps matters: yPred is cleared, filled by the predictor, and only then put through
// the bias line. With biasCoef {1, 2}, intercept first, a forest mean of 3 becomes 2 * 3 + 1 = 7.
// Only yPred is adjusted; the predictions kept per tree in keptTreePred stay as the trees gave
// them.
void thornbeck_regPredictSets(double *x, int *nVar, int *nCase, int *levelCount, int *maxLevels, int *ntree,
                              int *nodeCount, int *nodeState, int *leftChild, int *rightChild, int *splitVar,
                              double *splitPoint, double *nodeValue, int *levelSetWords, int *levelSets,
                              int *nodeInBag, int *unseenLevels, int *biasCorr, double *biasCoef, double *yPred,
                              int *keepTreePred, double *keptTreePred, int *keepNodes, int *terminalNode,
                              int *doProximity, double *proximity, int *threads, int *status) {
    ForestTrees trees =
        regressionTrees(*ntree, nodeCount, nodeState, leftChild, rightChild, splitVar, splitPoint, nodeValue);
    // Compact trees lie end to end, so a tree's start follows from the counts before it: with node
    // counts 3, 5 and 7 the third tree begins at node 8, counting from 0.
    trees.starts = thornbeck::model::compactStarts(nodeCount, *ntree);
    attachLevelSets(trees, levelSetWords, levelSets, nodeInBag, *unseenLevels);
    const CaseData data{x, *nVar, *nCase, levelCount, *maxLevels};
    const RegressionOutputs out{yPred,        keptTreePred,    *keepTreePred != 0,
                                terminalNode, *keepNodes != 0, *doProximity != 0 ? proximity : nullptr};
    const long cases = *nCase;
    // The predictor adds to what yPred already holds, so values left from an earlier call would
    // otherwise enter the means.
    for (long n = 0; n < cases; ++n) yPred[n] = 0.0;
    if (!predictRegressionForest(trees, data, out, *threads)) {
        *status = 2;
        // Leaves before the bias line, so after status 2 yPred holds no finished prediction.
        return;
    }
    *status = 0;
    // The bias line as the trainer fits it: slope times the forest's mean,
    // plus the intercept.
    if (*biasCorr != 0)
        for (long n = 0; n < cases; ++n) yPred[n] = biasCoef[1] * yPred[n] + biasCoef[0];
}

// The classification twin of thornbeck_regPredictTrees: same null level sets and same choice for
// unseen levels, but there is no bias line, and the cutoff array goes through to the predictor
// unchanged.
void thornbeck_classPredictTrees(double *x, int *nVar, int *nCase, int *levelCount, int *maxLevels, int *ntree,
                                 int *nodeCount, int *nodeState, int *childPair, int *splitVar,
                                 double *splitPoint, int *nodeClass, int *nClass, double *cutoff, double *votes,
                                 int *predClass, int *keepTreePred, int *treeClass, int *keepNodes,
                                 int *terminalNode, int *doProximity, double *proximity, int *threads,
                                 int *status) {
    int right = THORNBECK_UNSEEN_RIGHT;
    thornbeck_classPredictSets(x, nVar, nCase, levelCount, maxLevels, ntree, nodeCount, nodeState, childPair,
                               splitVar, splitPoint, nodeClass, nullptr, nullptr, nullptr, &right, nClass, cutoff,
                               votes, predClass, keepTreePred, treeClass, keepNodes, terminalNode, doProximity,
                               proximity, threads, status);
}

// Unlike its regression twin it neither clears an output first nor adjusts one afterwards, so the
// predictor's result is the final one.
void thornbeck_classPredictSets(double *x, int *nVar, int *nCase, int *levelCount, int *maxLevels, int *ntree,
                                int *nodeCount, int *nodeState, int *childPair, int *splitVar,
                                double *splitPoint, int *nodeClass, int *levelSetWords, int *levelSets,
                                int *nodeInBag, int *unseenLevels, int *nClass, double *cutoff, double *votes,
                                int *predClass, int *keepTreePred, int *treeClass, int *keepNodes,
                                int *terminalNode, int *doProximity, double *proximity, int *threads,
                                int *status) {
    ForestTrees trees =
        classificationTrees(*ntree, nodeCount, nodeState, childPair, splitVar, splitPoint, nodeClass);
    trees.starts = thornbeck::model::compactStarts(nodeCount, *ntree);
    // The null pointers passed by thornbeck_classPredictTrees arrive here as well, so this call
    // has to accept a forest without sets.
    attachLevelSets(trees, levelSetWords, levelSets, nodeInBag, *unseenLevels);
    const CaseData data{x, *nVar, *nCase, levelCount, *maxLevels};
    const ClassificationOutputs out{votes,        predClass,       treeClass, *keepTreePred != 0,
                                    terminalNode, *keepNodes != 0, *doProximity != 0 ? proximity : nullptr};
    *status = predictClassificationForest(trees, data, *nClass, cutoff, out, *threads) ? 0 : 2;
}

}  // extern "C"
