// The running out-of-bag and test votes of a classification forest, tree
// after tree, and the final normalisation of its sums over trees. The
// trainer, a block's finish and the combination of blocks all call these,
// so that one run and a replay over the same trees do the same arithmetic
// and draw their vote ties in the same order (for every tree the test
// cases' ties, then the training cases').
#ifndef THORNBECK_CLASSIFICATION_OUT_OF_BAG_H
#define THORNBECK_CLASSIFICATION_OUT_OF_BAG_H

#include "classification/classification.h"

namespace thornbeck::classification {

// The data and the running outputs one forest's aggregation reads and writes.
struct VoteState {
    int nCase;
    int nClass;
    const int *classLabel;
    const double *cutoff;
    int *oobVotes;        // nClass x nCase
    int *oobCount;        // nCase
    int *oobClass;        // nCase
    int *oobWrong;        // nCase, scratch; null when no one reads it
    int *classCaseCount;  // nClass, scratch
    // test set (nTest 0 without one)
    int nTest;
    bool testLabelled;
    const int *testLabel;
    const int *testClassCount;  // nClass: labelled test cases per class
    double *testVotes;          // nClass x nTest
    int *testClass;             // nTest
};

// Adds one tree's votes for its out-of-bag cases (`inBag(n)` false) and
// counts them per class into oobByClass (nClass, cleared here). A tree class
// of 0 (only a kept single-node tree over a sample of zero weight) casts no
// vote rather than writing outside the column. Returns the number of
// out-of-bag cases. Draws nothing.
// `classOf(n)` is the tree's class of case n, asked for the out-of-bag
// cases only, in increasing n.
template <typename InBag, typename ClassOf>
int addOutOfBagVotesOf(const VoteState &s, InBag inBag, ClassOf classOf, int *oobByClass) {
    for (int c = 0; c < s.nClass; ++c) oobByClass[c] = 0;
    int nOob = 0;
    for (int n = 0; n < s.nCase; ++n) {
        if (inBag(n)) continue;
        const int c = classOf(n);
        if (c >= 1 && c <= s.nClass) s.oobVotes[(c - 1) + static_cast<long>(n) * s.nClass] += 1;
        s.oobCount[n] += 1;
        oobByClass[s.classLabel[n] - 1] += 1;
        ++nOob;
    }
    return nOob;
}

template <typename InBag>
int addOutOfBagVotes(const VoteState &s, InBag inBag, const int *treeClass, int *oobByClass) {
    return addOutOfBagVotesOf(s, inBag, [treeClass](int n) { return treeClass[n]; }, oobByClass);
}

// The out-of-bag classes and error rates (nClass + 1) of the forest so far;
// ties draw from the current stream.
void outOfBagRates(const VoteState &s, double *rates);

// Adds tree number `treesDone`'s test votes; the test classes and, for a
// labelled test set, the error rates (nClass + 1) of the forest so far.
void addTestVotes(const VoteState &s, const int *testTreeClass, int treesDone, double *rates);

// The sums over ntree trees, finished in place as one run finishes them.
struct ForestSums {
    int nCase;
    int nRealCase;
    int nVar;
    int nClass;
    int ntree;
    bool doImportance;
    bool doLocalImportance;
    double *gainSum;          // nVar raw sums: divided by ntree in place
    double *importance;       // doImportance: nVar x (nClass + 2) sums; else nVar, set to the gain
    double *importanceSD;     // nVar x (nClass + 1) sums of squares (doImportance)
    double *localImportance;  // nVar x nCase (doLocalImportance)
    const int *oobCount;      // nCase
    double *proximity;        // nRealCase x nRealCase co-occurrence counts, or null
    const int *oobPairCount;  // null: divide the proximities by ntree
    double *proxTest;         // proxTestCells counts, or null
    long proxTestCells;
};

void finishSums(const ForestSums &s);

}  // namespace thornbeck::classification

#endif
