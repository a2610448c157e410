// Forests with factors of more than 32 levels through the library's own
// entry points: their level sets and in-bag counts copied out, checked,
// routed (also with unseen levels), packed and unpacked, combined, and grown
// on any number of threads, always to the same forest.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "blocks/grown_forest.h"
#include "thornbeck_host.h"
#include "factors/factor_forest.h"

namespace thornbeck::testing {
namespace {

// A 100-level and a 40-level factor beside two numeric variables and one
// factor of 6 levels.
const std::vector<int> kLevels{100, 1, 40, 1, 6};

// The two zeros passed to factorData ask for a continuous response and for no classes. Variables 1
// and 3 of kLevels are the ones above 32 levels, so their splits go through level sets, while the
// 6-level factor still uses a subset code.
RegRFCall regressionCall(unsigned seed) {
    const FactorData d = factorData(400, kLevels, 0, 0, seed);
    RegRFCall c;
    c.x = d.x;
    c.y = d.y;
    c.nCase = d.nCase;
    c.nVar = d.nVar;
    c.levelCount = d.levelCount;
    c.maxLevels = d.maxLevels;
    // Three of the five variables are tried at a node, so the wide factors compete with the
    // numeric ones and the trees mix all kinds of split.
    c.nVarTry = 3;
    c.doImportance = 1;  // shuffles of the wide factors, routed by their sets
    c.condMaxSplits = 2;
    // A full nVar x nVar mask of ones, 25 entries here.
    c.condVarMask.assign(static_cast<size_t>(c.nVar) * c.nVar, 1);
    return c;
}

// The classification counterpart of regressionCall, over the same levels. The labels run from 1 to
// nClass, and the continuous y that factorData also draws is left unused.
ClassRFCall classificationCall(unsigned seed, int nClass) {
    const FactorData d = factorData(400, kLevels, 0, nClass, seed);
    ClassRFCall c;
    c.x = d.x;
    c.classLabel = d.label;
    c.nRealCase = d.nCase;
    c.nVar = d.nVar;
    c.nClass = nClass;
    c.levelCount = d.levelCount;
    c.maxLevels = d.maxLevels;
    c.nVarTry = 3;
    c.options[kReplace] = 1;
    c.options[kDoImportance] = 1;
    c.condMaxSplits = 2;
    return c;
}

// Twelve trees in blocks of four make three blocks. The seed is fixed, so two calls that differ
// only in their thread count must grow the same forest; callers that need other trees change the
// seed afterwards.
Growth blocksOf(int threads, int factorSplits = THORNBECK_FACTOR_SPLITS_EXACT) {
    Growth g;
    g.ntree = 12;
    g.blockTrees = 4;
    g.threads = threads;
    g.seed = 99;
    g.factorSplits = factorSplits;
    return g;
}

// Routing written here from the format alone: tree t's terminal node
// (0-based) for one case. An unseen level (outside 1 .. L) goes right, or
// with `mode` to the daughter with more in-bag cases (right on a tie).
int routeByHand(const GrownForest &g, const std::vector<int> &levelCount, bool regression, long start,
                long setStart, const double *values, bool mode) {
    // Nodes are counted from 0 within the tree. `start` is the index of the tree's first node in
    // the forest's arrays and `setStart` that of its first level-set word; both are sums over the
    // trees before it. A node state of -1 marks a terminal node and ends the walk.
    long k = 0;
    while (g.nodeState[static_cast<size_t>(start + k)] != -1) {
        const long i = start + k;
        // Variables are numbered from 1 in the forest but index `values` and `levelCount` from 0.
        const int v = g.splitVar[static_cast<size_t>(i)] - 1;
        const int levels = levelCount[static_cast<size_t>(v)];
        const double value = values[v];
        const double point = g.splitPoint[static_cast<size_t>(i)];
        // Daughters are stored as 1-based node numbers within the tree. Regression keeps them in
        // two arrays; classification interleaves them, so node i has its left daughter at 2i and
        // its right one at 2i + 1.
        const int left = regression ? g.leftChild[static_cast<size_t>(i)] - 1 : g.childPair[static_cast<size_t>(2 * i)] - 1;
        const int right = regression ? g.rightChild[static_cast<size_t>(i)] - 1 : g.childPair[static_cast<size_t>(2 * i + 1)] - 1;
        bool goLeft;
        if (levels == 1) {
            goLeft = value <= point;
        } else {
            // Converting NaN to int is undefined, so it becomes 0, which lies outside 1 .. L and
            // takes the same branch as any unseen level.
            const int level = std::isnan(value) ? 0 : static_cast<int>(value);
            if (level < 1 || level > levels) {
                // The strict comparison sends a tie right. Without `mode` the counts are not read
                // and the case goes right.
                goLeft = mode && g.nodeInBag[static_cast<size_t>(start + left)] > g.nodeInBag[static_cast<size_t>(start + right)];
            } else if (levels <= 32) {
                // The code passes through a 64-bit integer because that of a 32-level factor can
                // have bit 31 set, beyond a signed 32-bit int. Level l is bit l - 1: code 5 sends
                // levels 1 and 3 left.
                goLeft = (static_cast<std::uint32_t>(static_cast<std::int64_t>(point)) >> (level - 1)) & 1U;
            } else {
                // For a wide factor the split point is a word offset counted from the start of the
                // tree's own pool, hence the added `setStart`. Level 40 sits in the set's second
                // word, (40 - 1) / 32 = 1, at bit 39 % 32 = 7.
                const auto word = static_cast<std::uint32_t>(
                    g.levelSets[static_cast<size_t>(setStart + static_cast<long>(point) + (level - 1) / 32)]);
                goLeft = (word >> ((level - 1) % 32)) & 1U;
            }
        }
        k = goLeft ? left : right;
    }
    // The result is 0-based, whereas the library reports terminal nodes from 1, so the caller adds
    // 1 before comparing.
    return static_cast<int>(k);
}

// Every tree's terminal nodes by the core's prediction with level sets.
std::vector<int> predictedNodes(const GrownForest &g, std::vector<double> x, int nVar, int nCase,
                                std::vector<int> levelCount, int maxLevels, bool regression, int unseen,
                                int threads, std::vector<double> *treeValue = nullptr) {
    // The entry points take their scalars by address, so each needs a variable of its own.
    // `status` starts at -1, so a call that left it unset would fail the check at the end.
    int ntree = g.ntree(), keepTree = 1, keepNodes = 1, prox = 0, status = -1, biasCorr = 0;
    // The forest is const here; the copies provide arrays that can be passed as plain mutable
    // pointers.
    std::vector<int> nodeCount = g.nodeCount, nodeState = g.nodeState, left = g.leftChild, right = g.rightChild,
                     splitVar = g.splitVar, childPair = g.childPair, nodeClass = g.nodeClass,
                     words = g.levelSetWords, sets = g.levelSets, inBag = g.nodeInBag;
    // data() of an empty vector may be null, so a forest without level sets passes one unused
    // word.
    if (sets.empty()) sets.assign(1, 0);
    std::vector<double> splitPoint = g.splitPoint, nodeValue = g.nodeValue, biasCoef(2, 0.0);
    // One terminal node per case and tree, with the cases running fastest: case n of tree t is at
    // t * nCase + n.
    std::vector<int> terminal(static_cast<size_t>(nCase) * ntree, -1);
    std::vector<double> proximity(1, 0.0);
    if (regression) {
        std::vector<double> yPred(static_cast<size_t>(nCase)), kept(static_cast<size_t>(nCase) * ntree);
        thornbeck_regPredictSets(x.data(), &nVar, &nCase, levelCount.data(), &maxLevels, &ntree, nodeCount.data(),
                                 nodeState.data(), left.data(), right.data(), splitVar.data(), splitPoint.data(),
                                 nodeValue.data(), words.data(), sets.data(), inBag.data(), &unseen, &biasCorr,
                                 biasCoef.data(), yPred.data(), &keepTree, kept.data(), &keepNodes, terminal.data(),
                                 &prox, proximity.data(), &threads, &status);
        if (treeValue != nullptr) *treeValue = kept;
    } else {
        // The class count is not stored in the forest passed here, so it is taken as the largest
        // class among the nodes. That is enough for reading single trees' classes; the votes made
        // with the even cutoffs are not returned.
        int nClass = 0;
        for (int c : g.nodeClass) nClass = c > nClass ? c : nClass;
        std::vector<double> cutoff(static_cast<size_t>(nClass), 1.0 / nClass), votes(static_cast<size_t>(nClass) * nCase);
        std::vector<int> predClass(static_cast<size_t>(nCase)), treeClass(static_cast<size_t>(nCase) * ntree);
        thornbeck_classPredictSets(x.data(), &nVar, &nCase, levelCount.data(), &maxLevels, &ntree, nodeCount.data(),
                                   nodeState.data(), childPair.data(), splitVar.data(), splitPoint.data(),
                                   nodeClass.data(), words.data(), sets.data(), inBag.data(), &unseen, &nClass,
                                   cutoff.data(), votes.data(), predClass.data(), &keepTree, treeClass.data(),
                                   &keepNodes, terminal.data(), &prox, proximity.data(), &threads, &status);
        // Classes are widened to double so that both kinds of forest hand their per-tree
        // predictions back through the same argument.
        if (treeValue != nullptr) treeValue->assign(treeClass.begin(), treeClass.end());
    }
    // A fatal ASSERT may be used only in functions returning void, so this helper records the
    // failure and still returns its vector.
    EXPECT_EQ(status, 0);
    return terminal;
}

// The forest's trees: their level sets hold splits of the wide factors,
// pass the check with sets (and fail the one without), and route every
// case, seen or unseen, as the format says.
void checkForest(const GrownForest &g, const std::vector<double> &x, int nVar, int nCase,
                 const std::vector<int> &levelCount, int maxLevels, bool regression) {
    // A level-set word count is held for each tree, 0 where a tree has no wide split; the running
    // sum of these counts locates a tree's pool. A failed ASSERT leaves this helper but not the
    // test that called it.
    ASSERT_EQ(static_cast<int>(g.levelSetWords.size()), g.ntree());
    int wideSplits = 0;
    long start = 0;
    for (int t = 0; t < g.ntree(); ++t) {
        for (int k = 0; k < g.nodeCount[static_cast<size_t>(t)]; ++k) {
            const long i = start + k;
            if (g.nodeState[static_cast<size_t>(i)] != -1 && levelCount[static_cast<size_t>(g.splitVar[static_cast<size_t>(i)] - 1)] > 32)
                ++wideSplits;
        }
        start += g.nodeCount[static_cast<size_t>(t)];
    }
    // Guards the rest of the check: a forest with few or no wide splits would pass the routing
    // comparisons without exercising level sets.
    EXPECT_GT(wideSplits, 10);
    EXPECT_FALSE(g.levelSets.empty());

    // `kind` is 1 for regression and 2 for classification. `fault` receives the fault code, 0 when
    // none is found, then the tree and the node it was found in.
    int kind = regression ? 1 : 2, ntree = g.ntree(), nClass = 5, flags = 4, fault[3] = {-1, -1, -1};
    std::vector<int> nodeCount = g.nodeCount, nodeState = g.nodeState, left = g.leftChild, right = g.rightChild,
                     childPair = g.childPair, splitVar = g.splitVar, nodeClass = g.nodeClass, levels = levelCount,
                     words = g.levelSetWords, sets = g.levelSets, inBag = g.nodeInBag;
    std::vector<double> splitPoint = g.splitPoint, nodeValue = g.nodeValue, biasCoef(2, 0.0);
    // A forest of one kind leaves the other kind's arrays empty. One zero entry, or two for a
    // child pair, gives data() an element to point at.
    if (left.empty()) left.assign(1, 0), right.assign(1, 0), nodeValue.assign(1, 0.0);
    if (childPair.empty()) childPair.assign(2, 0), nodeClass.assign(1, 0);
    thornbeck_checkTreeSets(&kind, &ntree, nodeCount.data(), nodeState.data(), left.data(), right.data(),
                            childPair.data(), splitVar.data(), splitPoint.data(), nodeValue.data(), nodeClass.data(),
                            &nVar, levels.data(), &nClass, words.data(), sets.data(), inBag.data(), &flags,
                            biasCoef.data(), fault);
    EXPECT_EQ(fault[0], 0) << "tree " << fault[1] << " node " << fault[2];
    // The same arrays go to the check that takes no pools. `fault` is reused, but it held 0 after
    // a passing first check, so the 11 expected next must come from this call.
    int plain = 0;
    thornbeck_checkTrees(&kind, &ntree, nodeCount.data(), nodeState.data(), left.data(), right.data(),
                         childPair.data(), splitVar.data(), splitPoint.data(), nodeValue.data(), nodeClass.data(),
                         &nVar, levels.data(), &nClass, &plain, biasCoef.data(), fault);
    EXPECT_EQ(fault[0], 11);  // without the pools, a level set lies outside them

    // Seen levels, then every factor's value made unseen in three ways.
    for (int variant = 0; variant < 4; ++variant) {
        // A fresh copy for each variant, so the changes of one do not carry over. Variant 0 leaves
        // the cases as drawn.
        std::vector<double> cases = x;
        for (int n = 0; n < nCase; ++n)
            for (int v = 0; v < nVar; ++v) {
                // Numeric variables are left alone. With the factors at v = 0, 2 and 4, (n + v) %
                // 3 is 0 for exactly one of them in any case, so a case mixes one unseen level
                // with two seen ones and meets both routes on its way down.
                if (levelCount[static_cast<size_t>(v)] == 1 || (n + v) % 3 != 0) continue;
                double &value = cases[static_cast<size_t>(v) + static_cast<size_t>(n) * nVar];
                // The three values cover both sides of the range 1 .. L and the missing value: 0
                // just below it, L + 1 just above it, and NaN.
                if (variant == 1) value = 0.0;
                if (variant == 2) value = levelCount[static_cast<size_t>(v)] + 1.0;
                if (variant == 3) value = std::numeric_limits<double>::quiet_NaN();
            }
        // Both rules run on the unchanged cases too, where they must agree with the format since
        // no level is unseen.
        for (const int unseen : {THORNBECK_UNSEEN_RIGHT, THORNBECK_UNSEEN_MODE}) {
            const std::vector<int> terminal =
                predictedNodes(g, cases, nVar, nCase, levelCount, maxLevels, regression, unseen, 3);
            // The two offsets move on together at the end of each tree: one by its nodes, the
            // other by its level-set words. Were either left behind, later trees would be read
            // from another tree's data.
            long treeStart = 0, setStart = 0;
            int mismatches = 0;
            for (int t = 0; t < g.ntree(); ++t) {
                for (int n = 0; n < nCase; ++n) {
                    const int byHand = routeByHand(g, levelCount, regression, treeStart, setStart,
                                                   cases.data() + static_cast<long>(n) * nVar,
                                                   unseen == THORNBECK_UNSEEN_MODE);
                    // Mismatches are counted rather than expected one by one, since a forest of 12
                    // trees and 400 cases makes 4800 comparisons for each variant and rule.
                    mismatches += terminal[static_cast<size_t>(t) * nCase + n] != byHand + 1 ? 1 : 0;
                }
                treeStart += g.nodeCount[static_cast<size_t>(t)];
                setStart += g.levelSetWords[static_cast<size_t>(t)];
            }
            EXPECT_EQ(mismatches, 0) << "variant " << variant << " unseen " << unseen;
        }
    }
}

// Everything the result holds, compared.
void expectSameForest(const GrownForest &a, const GrownForest &b) {
    // All comparisons are exact, doubles included: a forest must not depend on threads, blocks or
    // transfer even in the last bit. A NaN in either vector would count as a difference, and a
    // field left empty in both compares equal.
    EXPECT_EQ(a.nodeCount, b.nodeCount);
    EXPECT_EQ(a.nodeState, b.nodeState);
    EXPECT_EQ(a.splitVar, b.splitVar);
    EXPECT_EQ(a.splitPoint, b.splitPoint);
    EXPECT_EQ(a.splitGain, b.splitGain);
    EXPECT_EQ(a.levelSetWords, b.levelSetWords);
    EXPECT_EQ(a.levelSets, b.levelSets);
    EXPECT_EQ(a.nodeInBag, b.nodeInBag);
    EXPECT_EQ(a.keptInBag, b.keptInBag);
    EXPECT_EQ(a.oobPred, b.oobPred);
    EXPECT_EQ(a.oobMse, b.oobMse);
    EXPECT_EQ(a.oobVotes, b.oobVotes);
    EXPECT_EQ(a.oobErrorRate, b.oobErrorRate);
    EXPECT_EQ(a.importance, b.importance);
}

// The result's blocks packed, unpacked and combined again.
template <typename Call, typename Combine>
GrownForest throughTransfer(Call &call, const GrownForest &grown, Combine combine) {
    // Handles are collected in block order, because the combined trees must line up with those of
    // the forest grown.
    std::vector<int> handles;
    for (int block = 0; block < grown.info[1]; ++block) {
        // The sizes have to be asked for before packing: sizes[0] ints and sizes[1] doubles, which
        // the two buffers must hold.
        int h = grown.handle, b = block, sizes[2] = {0, 0};
        thornbeck_packSize(&h, &b, sizes);
        std::vector<int> ints(static_cast<size_t>(sizes[0]));
        // At least one double is allocated so that data() has an element, but the true count,
        // possibly 0, is what goes to unpack.
        std::vector<double> doubles(static_cast<size_t>(sizes[1] > 0 ? sizes[1] : 1));
        thornbeck_pack(&h, &b, ints.data(), doubles.data());
        int handle = 0, status = -1;
        thornbeck_unpack(ints.data(), &sizes[0], doubles.data(), &sizes[1], &handle, &status);
        EXPECT_EQ(status, 0);
        handles.push_back(handle);
    }
    // The seed 99 is the one blocksOf sets. The unpacked handles must stay alive until the
    // combination is done and are released here; the handle of `grown` remains the caller's to
    // release.
    GrownForest combined = combine(call, handles, 99);
    for (int h : handles) thornbeck_release(&h);
    return combined;
}

TEST(WideFactors, RegressionForestRoundTrip) {
    RegRFCall call = regressionCall(5);
    call.doProximity = 1;
    // The last argument is given as true where the handle is used after growing, for packing or
    // combining; the caller then releases it.
    GrownForest g = growRegression(call, blocksOf(2), true);
    ASSERT_EQ(g.status, 0);
    checkForest(g, call.x, call.nVar, call.nCase, call.levelCount, call.maxLevels, true);

    // The proximities a combination folds from the trees are the shares of
    // trees in which two cases share a terminal node, routed by level sets.
    const std::vector<int> terminal = predictedNodes(g, call.x, call.nVar, call.nCase, call.levelCount,
                                                     call.maxLevels, true, THORNBECK_UNSEEN_RIGHT, 1);
    int wrong = 0;
    // Only pairs with i < j are checked, at i + j * nCase of the proximity matrix. Two cases that
    // meet in 3 of the 12 trees have a proximity of 3 / 12 = 0.25; the tolerance is far below the
    // 1/12 that a single wrong tree would shift it by.
    for (int i = 0; i < call.nCase; ++i)
        for (int j = i + 1; j < call.nCase; ++j) {
            int shared = 0;
            for (int t = 0; t < g.ntree(); ++t)
                shared += terminal[static_cast<size_t>(t) * call.nCase + i] ==
                                  terminal[static_cast<size_t>(t) * call.nCase + j]
                              ? 1
                              : 0;
            const double expected = static_cast<double>(shared) / g.ntree();
            wrong += std::fabs(g.proximity[static_cast<size_t>(i) + static_cast<size_t>(j) * call.nCase] - expected) > 1e-12
                         ? 1
                         : 0;
        }
    EXPECT_EQ(wrong, 0);

    // The out-of-bag predictions replayed by the combination are the means
    // of the trees' predictions with level sets over each case's
    // out-of-bag trees.
    std::vector<double> treePred;
    // The same prediction again, this time keeping each tree's value for each case.
    predictedNodes(g, call.x, call.nVar, call.nCase, call.levelCount, call.maxLevels, true, THORNBECK_UNSEEN_RIGHT, 1,
                   &treePred);
    // A tree counts for a case when its in-bag count there is 0. The number of such trees is
    // compared first, as a wrong count would make the mean meaningless; a case in the bag of all
    // trees has no mean to compare and would divide by zero.
    for (int n = 0; n < call.nCase; ++n) {
        double sum = 0.0;
        int count = 0;
        for (int t = 0; t < g.ntree(); ++t)
            if (g.keptInBag[static_cast<size_t>(t) * call.nCase + n] == 0) {
                sum += treePred[static_cast<size_t>(t) * call.nCase + n];
                ++count;
            }
        ASSERT_EQ(count, g.oobCount[static_cast<size_t>(n)]);
        if (count > 0) { EXPECT_NEAR(g.oobPred[static_cast<size_t>(n)], sum / count, 1e-9) << n; }
    }

    // The round trip packs through g's handle, so the release has to come after it.
    expectSameForest(g, throughTransfer(call, g, combineRegression));
    thornbeck_release(&g.handle);
    // The same forest on one thread and on four, in blocks, and with a
    // single stream whose trees share the threads.
    expectSameForest(growRegression(call, blocksOf(1)), growRegression(call, blocksOf(4)));
    // In this mode the trees draw from one generator instead of a seed for each block. The host
    // generator moves on as it is used, so it is set to 41 again before the second run; otherwise
    // the two runs would start from different states.
    Growth single = blocksOf(1);
    single.singleStream = 1;
    call.sampleSize = 0;
    hostSetSeed(41);  // the single stream is the host's
    const GrownForest one = growRegression(call, single);
    single.threads = 4;
    hostSetSeed(41);
    const GrownForest four = growRegression(call, single);
    ASSERT_EQ(one.status, 0);
    // Without this, two forests that held no level sets would also compare equal.
    EXPECT_FALSE(one.levelSets.empty());
    expectSameForest(one, four);
}

TEST(WideFactors, ClassificationForestRoundTrip) {
    // Two classes and more than two are both grown, with the same data seed.
    for (const int nClass : {2, 3}) {
        SCOPED_TRACE(nClass);
        ClassRFCall call = classificationCall(6, nClass);
        GrownForest g = growClassification(call, blocksOf(2), true);
        ASSERT_EQ(g.status, 0);
        checkForest(g, call.x, call.nVar, call.nRealCase, call.levelCount, call.maxLevels, false);

        // The replayed out-of-bag votes are the trees' classes with level
        // sets, counted over each case's out-of-bag trees.
        std::vector<double> treeClass;
        predictedNodes(g, call.x, call.nVar, call.nRealCase, call.levelCount, call.maxLevels, false,
                       THORNBECK_UNSEEN_RIGHT, 1, &treeClass);
        // Votes are laid out with classes fastest: with 3 classes, class 2 of case 4 (from 0) is
        // at 1 + 4 * 3 = 13. They are whole counts, so the comparison needs no tolerance.
        std::vector<int> votes(static_cast<size_t>(nClass) * call.nRealCase, 0);
        for (int t = 0; t < g.ntree(); ++t)
            for (int n = 0; n < call.nRealCase; ++n)
                if (g.keptInBag[static_cast<size_t>(t) * call.nRealCase + n] == 0)
                    votes[static_cast<size_t>(treeClass[static_cast<size_t>(t) * call.nRealCase + n] - 1) +
                          static_cast<size_t>(n) * nClass] += 1;
        EXPECT_EQ(votes, g.oobVotes);

        expectSameForest(g, throughTransfer(call, g, combineClassification));
        thornbeck_release(&g.handle);
        expectSameForest(growClassification(call, blocksOf(1)), growClassification(call, blocksOf(4)));
    }
}

// With factor_splits "order", every split on a factor sends a prefix of
// the level numbers left: levels 1 .. a.
TEST(WideFactors, OrderSplitsSendAPrefixOfTheLevelsLeft) {
    RegRFCall reg = regressionCall(7);
    ClassRFCall cls = classificationCall(8, 3);
    // Both forests are grown in one array so that the same reading of the split sets serves both
    // kinds; it needs only the node states, split variables, split points and level sets, which
    // they share.
    const GrownForest forests[] = {growRegression(reg, blocksOf(2, THORNBECK_FACTOR_SPLITS_ORDER)),
                                   growClassification(cls, blocksOf(2, THORNBECK_FACTOR_SPLITS_ORDER))};
    for (const GrownForest &g : forests) {
        ASSERT_EQ(g.status, 0);
        long start = 0, setStart = 0;
        int factorSplits = 0, prefixes = 0;
        for (int t = 0; t < g.ntree(); ++t) {
            for (int k = 0; k < g.nodeCount[static_cast<size_t>(t)]; ++k) {
                const long i = start + k;
                if (g.nodeState[static_cast<size_t>(i)] == -1) continue;
                const int v = g.splitVar[static_cast<size_t>(i)] - 1;
                const int levels = kLevels[static_cast<size_t>(v)];
                if (levels == 1) continue;
                ++factorSplits;
                // Indexed by level number from 1; slot 0 is unused.
                std::vector<bool> left(static_cast<size_t>(levels) + 1);
                for (int l = 1; l <= levels; ++l) {
                    const double point = g.splitPoint[static_cast<size_t>(i)];
                    left[static_cast<size_t>(l)] =
                        levels <= 32 ? ((static_cast<std::uint32_t>(static_cast<std::int64_t>(point)) >> (l - 1)) & 1U)
                                     : ((static_cast<std::uint32_t>(g.levelSets[static_cast<size_t>(
                                             setStart + static_cast<long>(point) + (l - 1) / 32)]) >>
                                         ((l - 1) % 32)) & 1U);
                }
                // `last` becomes the length of the unbroken run of left levels from level 1. For 6
                // levels, code 7 gives last = 3 with nothing set above it, a prefix; code 5 gives
                // last = 1 but has level 3 set, so it is none.
                int last = 0;
                while (last < levels && left[static_cast<size_t>(last) + 1]) ++last;
                // The run must also be neither empty nor all the levels, since either would send
                // all levels to one daughter.
                bool prefix = last >= 1 && last < levels;
                for (int l = last + 1; l <= levels; ++l) prefix = prefix && !left[static_cast<size_t>(l)];
                prefixes += prefix ? 1 : 0;
            }
            start += g.nodeCount[static_cast<size_t>(t)];
            setStart += g.levelSetWords[static_cast<size_t>(t)];
        }
        // Keeps the next comparison from passing as 0 == 0 in a forest without factor splits.
        EXPECT_GT(factorSplits, 10);
        EXPECT_EQ(prefixes, factorSplits);
    }
    // And the choice changes the forest.
    EXPECT_NE(forests[0].splitPoint, growRegression(reg, blocksOf(2)).splitPoint);
}

// Damaged level sets, pools and counts are found by the check with sets.
TEST(WideFactors, TheTreeCheckFindsDamagedLevelSets) {
    RegRFCall call = regressionCall(9);
    const GrownForest g = growRegression(call, blocksOf(2));
    ASSERT_EQ(g.status, 0);
    // The first split on the 100-level factor (variable 1), its tree, and
    // where that tree's pool starts.
    long at = -1, setStart = 0, start = 0;
    int tree = 0;
    // Both loops stop once `at` is set, and the offsets advance only while nothing is found, so
    // `start` and `setStart` are left at the tree that holds the split.
    for (int t = 0; t < g.ntree() && at < 0; ++t) {
        for (int k = 0; k < g.nodeCount[static_cast<size_t>(t)] && at < 0; ++k)
            if (g.nodeState[static_cast<size_t>(start + k)] != -1 && g.splitVar[static_cast<size_t>(start + k)] == 1)
                at = start + k, tree = t;
        if (at < 0) {
            start += g.nodeCount[static_cast<size_t>(t)];
            setStart += g.levelSetWords[static_cast<size_t>(t)];
        }
    }
    ASSERT_GE(at, 0);
    struct Damage {
        const char *what;
        // The damages are lambdas without captures, which convert to plain function pointers; the
        // node, tree and pool offsets therefore come in as arguments.
        void (*apply)(GrownForest &, long at, int tree, long setStart);
        int fault;
    };
    // The first entry changes nothing and must pass, which shows that the faults of the others
    // come from their damage alone.
    const Damage damages[] = {
        {"sound", [](GrownForest &, long, int, long) {}, 0},
        {"offset past the pool",
         [](GrownForest &f, long i, int t, long) {
             // A set of 100 levels takes four words. Starting at the pool's last word leaves room
             // for one, so the set would run three words past the end.
             f.splitPoint[static_cast<size_t>(i)] = f.levelSetWords[static_cast<size_t>(t)] - 1.0;
         },
         11},
        {"fractional offset", [](GrownForest &f, long i, int, long) { f.splitPoint[static_cast<size_t>(i)] += 0.5; }, 11},
        {"negative offset", [](GrownForest &f, long i, int, long) { f.splitPoint[static_cast<size_t>(i)] = -4.0; }, 11},
        {"a level above the factor's",
         [](GrownForest &f, long i, int, long pool) {
             // 100 levels: bits 4 .. 31 of the set's fourth word are spare.
             f.levelSets[static_cast<size_t>(pool + static_cast<long>(f.splitPoint[static_cast<size_t>(i)]) + 3)] |= 1 << 4;
         },
         11},
        {"negative in-bag count", [](GrownForest &f, long i, int, long) { f.nodeInBag[static_cast<size_t>(i)] = -1; }, 12},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.what);
        // Each damage is applied to its own copy, so they do not add up.
        GrownForest f = g;
        d.apply(f, at, tree, setStart);
        // Copied after the damage, or the altered pool would not reach the check.
        std::vector<int> sets = f.levelSets;
        int kind = 1, ntree = f.ntree(), nVar = call.nVar, nClass = 0, flags = 4, fault[3] = {-1, -1, -1};
        std::vector<int> childPair(2, 0), nodeClass(1, 0), levels = call.levelCount;
        std::vector<double> biasCoef(2, 0.0);
        thornbeck_checkTreeSets(&kind, &ntree, f.nodeCount.data(), f.nodeState.data(), f.leftChild.data(),
                                f.rightChild.data(), childPair.data(), f.splitVar.data(), f.splitPoint.data(),
                                f.nodeValue.data(), nodeClass.data(), &nVar, levels.data(), &nClass,
                                f.levelSetWords.data(), sets.data(), f.nodeInBag.data(), &flags, biasCoef.data(),
                                fault);
        EXPECT_EQ(fault[0], d.fault);
        // Faults are reported with 1-based numbers: the tree as tree + 1, and the node counted
        // within its tree, at - start + 1, not within the forest.
        if (d.fault != 0) {
            EXPECT_EQ(fault[1], tree + 1);
            EXPECT_EQ(fault[2], at - start + 1);
        }
    }
}

// A coin-flip response beside a 60-level factor: the in-node search sees
// only the in-bag cases, so the out-of-bag error is that of a coin (a
// ranking of the levels over all cases made it about 0.41).
TEST(WideFactors, OutOfBagErrorOfACoinFlipIsOneHalf) {
    // Only x and the level counts are taken from factorData. Its labels depend on the factor's
    // levels, so they are replaced by coin flips from a separate generator.
    ClassRFCall call;
    const FactorData d = factorData(3000, {60, 1}, 0, 2, 77);
    std::mt19937 coin(5);
    call.x = d.x;
    call.classLabel.resize(3000);
    for (int &label : call.classLabel) label = 1 + static_cast<int>(coin() & 1U);
    call.nRealCase = 3000;
    call.nVar = 2;
    call.nClass = 2;
    call.levelCount = d.levelCount;
    call.maxLevels = 60;
    // With one of two variables tried at a node, the 60-level factor is often the sole candidate,
    // and its splits have every chance to fit the noise in the bag.
    call.nVarTry = 1;
    call.options[kReplace] = 1;
    Growth growth = blocksOf(2);
    growth.ntree = 100;
    growth.blockTrees = 10;
    const GrownForest g = growClassification(call, growth);
    ASSERT_EQ(g.status, 0);
    // Three rates are stored per tree; index 3 * 99 = 297 is the first of the last tree's.
    const double oobError = g.oobErrorRate[static_cast<size_t>(3) * (g.ntree() - 1)];
    // A share among 3000 coin flips has a standard deviation of about 0.009. The margin allows
    // some three of these, yet an error near 0.41 falls well outside it.
    EXPECT_NEAR(oobError, 0.5, 0.03);
}

// FNV-1a over the ints' and then the doubles' bytes: the packed blocks'
// checksum.
std::uint64_t packChecksum(const std::vector<int> &ints, size_t nInts, const std::vector<double> &doubles) {
    // The hash runs on from the ints into the doubles, so their order matters. `nInts` limits it
    // to the ints ahead of the checksum, which cannot cover itself. The bytes are hashed as they
    // lie in memory.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    auto add = [&h](const void *data, size_t bytes) {
        const auto *p = static_cast<const unsigned char *>(data);
        for (size_t i = 0; i < bytes; ++i) {
            h ^= p[i];
            h *= 0x100000001b3ULL;
        }
    };
    add(ints.data(), nInts * sizeof(int));
    add(doubles.data(), doubles.size() * sizeof(double));
    return h;
}

// A block packed by the layout before level sets (version 2: without the
// level-set words, the in-bag counts and the level sets) still unpacks, as
// a block without level sets, and combines to the same forest.
TEST(WideFactors, BlocksPackedBeforeLevelSetsStillUnpack) {
    // No factor here has more than 32 levels, so the forest has no level sets and loses none when
    // written in the older layout.
    RegRFCall call;
    const FactorData d = factorData(150, {1, 1, 7}, 0, 0, 21);
    call.x = d.x;
    call.y = d.y;
    call.nCase = d.nCase;
    call.nVar = d.nVar;
    call.levelCount = d.levelCount;
    call.maxLevels = d.maxLevels;
    call.nVarTry = 2;
    Growth growth = blocksOf(1);
    // Four trees at four to a block give a single block, so one pack holds the whole forest.
    growth.ntree = 4;
    GrownForest g = growRegression(call, growth, true);
    ASSERT_EQ(g.status, 0);
    ASSERT_EQ(g.info[1], 1);
    int block = 0, sizes[2] = {0, 0};
    thornbeck_packSize(&g.handle, &block, sizes);
    std::vector<int> v3(static_cast<size_t>(sizes[0]));
    std::vector<double> doubles(static_cast<size_t>(sizes[1]));
    thornbeck_pack(&g.handle, &block, v3.data(), doubles.data());
    ASSERT_EQ(v3[1], 3);

    // Version 2: the same header, the first 15 int fields, the in-bag words,
    // the double lengths, and its own checksum.
    std::vector<int> v2(v3.begin(), v3.begin() + 13);
    // The first 13 ints, the header, are carried over as they are apart from the version in the
    // second of them.
    v2[1] = 2;
    size_t at = 13;
    // Each field is its length followed by that many values, so a field of length 4 takes 5 ints.
    // All 17 are stepped over to keep `at` in place, but the last two, the level-set words and the
    // in-bag counts, are not copied.
    for (int field = 0; field < 17; ++field) {
        const size_t length = static_cast<size_t>(v3[at]);
        if (field < 15) v2.insert(v2.end(), v3.begin() + static_cast<long>(at), v3.begin() + static_cast<long>(at + 1 + length));
        at += 1 + length;
    }
    const size_t inBag = static_cast<size_t>(v3[at]);
    v2.insert(v2.end(), v3.begin() + static_cast<long>(at), v3.begin() + static_cast<long>(at + 1 + inBag));
    at += 1 + inBag;
    at += 1 + static_cast<size_t>(v3[at]);  // the level sets
    // What follows the level sets is copied up to the last two ints, which hold the checksum of
    // the newer layout and would not match the shortened block.
    v2.insert(v2.end(), v3.begin() + static_cast<long>(at), v3.end() - 2);
    const std::uint64_t sum = packChecksum(v2, v2.size(), doubles);
    // The 64-bit sum is stored as two ints, the low half first.
    v2.push_back(static_cast<int>(sum & 0xffffffffULL));
    v2.push_back(static_cast<int>(sum >> 32));

    // Taken after the checksum is appended, as the length passed to unpack includes it.
    int nInts = static_cast<int>(v2.size()), handle = 0, status = -1;
    thornbeck_unpack(v2.data(), &nInts, doubles.data(), &sizes[1], &handle, &status);
    ASSERT_EQ(status, 0);
    // Filled with -1, so the zeros expected for the four trees can only have been written by the
    // call.
    std::vector<int> words(4, -1);
    thornbeck_levelSetWords(&handle, words.data());
    EXPECT_EQ(words, std::vector<int>(4, 0));
    const GrownForest again = combineRegression(call, {handle}, 99);
    ASSERT_EQ(again.status, 0);
    EXPECT_EQ(again.splitPoint, g.splitPoint);
    EXPECT_EQ(again.oobPred, g.oobPred);
    // A damaged version-2 block is refused like any other.
    v2[v2.size() - 3] ^= 1;
    // A separate variable keeps `handle` intact for its release.
    int refused = 0;
    thornbeck_unpack(v2.data(), &nInts, doubles.data(), &sizes[1], &refused, &status);
    EXPECT_EQ(status, THORNBECK_STATUS_UNSOUND_BLOCK);
    thornbeck_release(&handle);
    thornbeck_release(&g.handle);
}

}  // namespace
}  // namespace thornbeck::testing

namespace thornbeck::testing {
namespace {

// The factor splits are recorded with every block: a combination takes
// blocks grown with one choice only, whichever block comes first, though
// the combine routines are not told the choice. Blocks of one choice still
// combine to the forest they grew.
TEST(WideFactors, CombinationRefusesBlocksOfOtherFactorSplits) {
    const int exact = THORNBECK_FACTOR_SPLITS_EXACT, order = THORNBECK_FACTOR_SPLITS_ORDER,
              tree = THORNBECK_FACTOR_SPLITS_TREE;
    struct Case {
        int first, second, status;
    };
    // The pairs with `exact` are tried in both orders, so a check that looked at the first block
    // alone would be caught; the equal pairs show that the refusal is not a general one.
    const Case cases[] = {{exact, order, THORNBECK_STATUS_SETTINGS_DIFFER},
                          {order, exact, THORNBECK_STATUS_SETTINGS_DIFFER},
                          {exact, tree, THORNBECK_STATUS_SETTINGS_DIFFER},
                          {tree, exact, THORNBECK_STATUS_SETTINGS_DIFFER},
                          {tree, order, THORNBECK_STATUS_SETTINGS_DIFFER},
                          {tree, tree, THORNBECK_STATUS_OK},
                          {order, order, THORNBECK_STATUS_OK},
                          {exact, exact, THORNBECK_STATUS_OK}};
    // Works for both kinds of forest, as the grow function is passed in. The two forests of a pair
    // get seeds 3 and 4, so they hold different trees and the order of the combined ones can be
    // told.
    auto grown = [](auto grow, auto &call, int splits, int seed) {
        Growth g = blocksOf(2, splits);
        g.seed = seed;
        return grow(call, g, true);
    };
    for (const Case &c : cases) {
        RegRFCall reg = regressionCall(8);
        GrownForest a = grown(growRegression, reg, c.first, 3), b = grown(growRegression, reg, c.second, 4);
        ASSERT_EQ(a.status, 0);
        ASSERT_EQ(b.status, 0);
        GrownForest both = combineRegression(reg, {a.handle, b.handle}, 99);
        // Not fatal, so that the handles below are released even when the status is wrong.
        EXPECT_EQ(both.status, c.status) << "regression " << c.first << " " << c.second;
        if (c.status == THORNBECK_STATUS_OK) {
            // The trees combined are the ones the two grew.
            std::vector<int> nodes = a.nodeCount;
            // The trees must come in the order of the handles, a's 12 and then b's 12.
            nodes.insert(nodes.end(), b.nodeCount.begin(), b.nodeCount.end());
            EXPECT_EQ(both.nodeCount, nodes);
        }
        thornbeck_release(&a.handle);
        thornbeck_release(&b.handle);

        ClassRFCall cls = classificationCall(8, 3);
        GrownForest p = grown(growClassification, cls, c.first, 3), q = grown(growClassification, cls, c.second, 4);
        ASSERT_EQ(p.status, 0);
        ASSERT_EQ(q.status, 0);
        // Only the status is read here; the regression half has already compared the trees.
        EXPECT_EQ(combineClassification(cls, {p.handle, q.handle}, 99).status, c.status)
            << "classification " << c.first << " " << c.second;
        thornbeck_release(&p.handle);
        thornbeck_release(&q.handle);
    }
}

}  // namespace
}  // namespace thornbeck::testing
