// classRF end to end: the kept forest against classForest, the trainer
// against its own building blocks called one by one, reproducibility,
// keepForest = 0, the progress table, unsupervised mode, proximities and
// the limits on regrowth and node capacity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "classrf_fixture.h"
#include "support/recorded_stream.h"
#include "thornbeck.h"
#include "thornbeck_host.h"

namespace {

using thornbeck::testing::ClassRFCall;
using thornbeck::testing::fillRandomProblem;
using thornbeck::testing::inCall;
using namespace thornbeck::testing;

// Runs classRF through the ClassRFCall fixture and checks what it writes against results obtained
// another way: classForest on the kept trees, the exported building blocks in sequence, rows
// formatted here, or bounds on the number of draws. A typical test fills a problem, sets the
// options, seeds the host stream, runs and compares. The data generator has its own state, so
// making data never shifts the host stream. The stream and the console callback belong to the host
// and outlast a test, so tests seed before running and remove their callback afterwards.
void captureConsole(const char *text, size_t length, void *context) {
    static_cast<std::string *>(context)->append(text, length);
}

// The levels go to the last variables, counted backwards: {4, 12} with five variables gives
// variable 5 four levels and variable 4 twelve.
struct ForestCase {
    const char *name;
    int nVar;
    int nCase;
    int nClass;
    int distinct;
    std::vector<int> levels;
    int replace;
    int nVarTry;
    int minNodeSize;
};

class TrainedForest : public ::testing::TestWithParam<ForestCase> {
protected:
    // The seed fixes the training data, the test data and the host stream together, so equal seeds
    // must give equal calls. The forest and the bags are kept because the tests recompute votes
    // from them.
    ClassRFCall train(int seed) {
        const ForestCase &p = GetParam();
        ClassRFCall call;
        fillRandomProblem(call, 1000 + seed, p.nVar, p.nCase, p.nClass, p.distinct, p.levels);
        call.ntree = 7;
        call.nVarTry = p.nVarTry;
        call.minNodeSize = p.minNodeSize;
        call.options[kReplace] = p.replace;
        call.options[kKeepForest] = 1;
        call.options[kKeepInBag] = 1;
        // Without replacement the bag must leave cases out, or there would be no out-of-bag votes:
        // 50 cases give a sample of 33. With replacement the size stays 0 here and prepare sets it
        // to the number of cases.
        if (p.replace == 0) call.sampleSize[0] = (p.nCase * 2) / 3;
        call.hasTest = 1;
        call.testLabelled = 1;
        call.nTest = 9;
        // A second call object serves only as a container for the test cases; it is never run.
        ClassRFCall testData;
        fillRandomProblem(testData, 77 + seed, p.nVar, call.nTest, p.nClass, p.distinct, p.levels);
        call.xTest = testData.x;
        call.testLabel = testData.classLabel;
        hostSetSeed(seed);
        call.run();
        return call;
    }
};

TEST_P(TrainedForest, ClassForestOnTheKeptForestReproducesTheTreeVotes) {
    ClassRFCall call = train(11);
    int n = call.nCase();
    const int c = call.classes();
    // keepTreePred makes treeClass hold n classes for each tree. With doProximity off one double
    // stands for the proximity matrix, and with keepNodes off nodes needs only n entries.
    int keepTreePred = 1, doProximity = 0, keepNodes = 0;
    std::vector<double> votes(static_cast<size_t>(c) * n);
    std::vector<int> treeClass(static_cast<size_t>(n) * call.ntree), predClass(n), nodes(n);
    double proximity = 0.0;
    inCall([&] {
        classForest(&call.nVar, &n, &call.nClass, &call.maxLevels, &call.maxNodes, &call.ntree, call.x.data(),
                    call.splitPoint.data(), nullptr, call.cutoff.data(), votes.data(), call.childPair.data(),
                    call.nodeState.data(), call.levelCount.data(), call.nodeClass.data(), treeClass.data(),
                    predClass.data(), call.splitVar.data(), nodes.data(), call.nodeCount.data(),
                    &keepTreePred, &doProximity, &proximity, &keepNodes);
    });
    // Out-of-bag votes are the tree classes of the cases out of each tree's bag.
    std::vector<int> expected(static_cast<size_t>(c) * n, 0);
    // Classes count from 1 and run fastest in the vote table. With three classes, a vote for class
    // 2 by the case at index 3 goes to entry 1 + 3 * 3 = 10.
    for (int t = 0; t < call.ntree; ++t)
        for (int i = 0; i < n; ++i)
            if (call.keptInBag[i + static_cast<size_t>(t) * n] == 0)
                expected[(treeClass[i + static_cast<size_t>(t) * n] - 1) + static_cast<size_t>(i) * c] += 1;
    EXPECT_EQ(call.oobVotes, expected);

    // Test votes are the votes of all trees on the test cases.
    std::vector<double> testVotes(static_cast<size_t>(c) * call.nTest);
    std::vector<int> testTree(call.nTest), testPred(call.nTest), testNodes(call.nTest);
    // From here only one tree's classes are held at a time, which is why testTree has nTest
    // entries and not nTest for each tree.
    keepTreePred = 0;
    inCall([&] {
        classForest(&call.nVar, &call.nTest, &call.nClass, &call.maxLevels, &call.maxNodes, &call.ntree,
                    call.xTest.data(), call.splitPoint.data(), nullptr, call.cutoff.data(), testVotes.data(),
                    call.childPair.data(), call.nodeState.data(), call.levelCount.data(),
                    call.nodeClass.data(), testTree.data(), testPred.data(), call.splitVar.data(),
                    testNodes.data(), call.nodeCount.data(), &keepTreePred, &doProximity, &proximity,
                    &keepNodes);
    });
    EXPECT_EQ(call.testVotes, testVotes);
}

TEST_P(TrainedForest, ErrorRatesAreProportionsOrNanForClassesWithoutCases) {
    ClassRFCall call = train(12);
    const int n = call.nCase();
    const int c = call.classes();
    // Accumulates over the trees and is not reset, because the rates after tree t cover every case
    // that has been out of bag at least once so far.
    std::vector<int> oobTrees(n, 0);
    for (int t = 0; t < call.ntree; ++t) {
        for (int i = 0; i < n; ++i) oobTrees[i] += call.keptInBag[i + static_cast<size_t>(t) * n] == 0;
        // Entry 0 counts all such cases and entry k those of class k, the same layout as a row of
        // oobErrorRate.
        std::vector<int> counted(c + 1, 0);
        for (int i = 0; i < n; ++i)
            if (oobTrees[i] > 0) {
                counted[0] += 1;
                counted[call.classLabel[i]] += 1;
            }
        for (int k = 0; k <= c; ++k) {
            const double rate = call.oobErrorRate[k + static_cast<size_t>(t) * (c + 1)];
            // A rate over no cases is 0 / 0, hence NaN. This happens in early trees, when no case
            // of a small class has been out of bag yet.
            if (counted[k] == 0) {
                EXPECT_TRUE(std::isnan(rate)) << "tree " << t << " class " << k;
            } else {
                EXPECT_GE(rate, 0.0);
                EXPECT_LE(rate, 1.0);
            }
        }
    }
    // Every terminal node of every tree has a class.
    for (int t = 0; t < call.ntree; ++t)
        for (int k = 0; k < call.nodeCount[t]; ++k) {
            // Slices lie maxNodes apart whatever the size of the trees, so the offset uses
            // maxNodes and only the loop bound uses nodeCount.
            const size_t at = k + static_cast<size_t>(t) * call.maxNodes;
            if (call.nodeState[at] == -1) {
                EXPECT_GE(call.nodeClass[at], 1);
                EXPECT_LE(call.nodeClass[at], c);
            }
        }
}

TEST_P(TrainedForest, SameSeedSameForest) {
    ClassRFCall a = train(13);
    ClassRFCall b = train(13);
    EXPECT_EQ(a.nodeCount, b.nodeCount);
    EXPECT_EQ(a.splitPoint, b.splitPoint);
    EXPECT_EQ(a.nodeClass, b.nodeClass);
    EXPECT_EQ(a.oobClass, b.oobClass);
    ClassRFCall other = train(14);
    // Guards against a seed without effect, which would let the equalities above pass for nothing.
    EXPECT_NE(a.keptInBag, other.keptInBag);
}

// The cases cover sampling with and without replacement, tied and nearly untied numeric values,
// factors with few and many levels up to 32, and leaves of up to ten cases.
INSTANTIATE_TEST_SUITE_P(Problems, TrainedForest,
                         ::testing::Values(ForestCase{"numeric_bootstrap", 4, 60, 2, 7, {}, 1, 2, 1},
                                           ForestCase{"three_classes_subsample", 3, 50, 3, 1000, {}, 0, 3, 1},
                                           ForestCase{"categorical_mix", 5, 80, 3, 5, {4, 12}, 1, 3, 2},
                                           ForestCase{
                                               "two_class_many_levels", 4, 70, 2, 9, {32, 11}, 1, 2, 1},
                                           ForestCase{"large_leaves", 6, 120, 4, 20, {3}, 1, 4, 10}),
                         [](const auto &info) { return std::string(info.param.name); });

// The trainer against the exported building blocks called one by one in
// their own (interleaved) matrix layout: same forest, same out-of-bag
// results, same number of draws.
TEST(ClassRF, MatchesItsBuildingBlocksCalledOneByOne) {
    ClassRFCall call;
    fillRandomProblem(call, 5, 5, 90, 3, 11, {6, 12});
    call.ntree = 4;
    call.nVarTry = 2;
    call.minNodeSize = 2;
    call.options[kReplace] = 1;
    call.options[kKeepForest] = 1;
    hostSetSeed(99);
    // Draws are counted as a difference, so the comparison does not depend on where the counter
    // stands after seeding.
    const long long before = hostDrawCount();
    call.run();
    const long long trainerDraws = hostDrawCount() - before;

    // Read after the run, because prepare fills in maxNodes: 2 * 90 + 1 = 181.
    const int nVar = call.nVar, nCase = call.nCase(), nClass = call.classes(), maxNodes = call.maxNodes;
    std::vector<double> classWeight(nClass, 1.0), caseWeight(nCase), classTotals(nClass);
    std::vector<int> classCount(nClass, 0);
    for (int l : call.classLabel) classCount[l - 1] += 1;
    // master keeps the full sorted order for the whole forest; working is the copy that each
    // growth is free to change.
    std::vector<int> master(static_cast<size_t>(nVar) * nCase), rank(master.size()), working(master.size());
    std::vector<int> inBag(nCase), caseList(nCase), scratchCases(nCase), goesLeft(nCase), varPool(nVar),
        varUsed(nVar), splitCase(maxNodes), splitCaseNext(maxNodes), nodePop(maxNodes), nodeStart(maxNodes);
    std::vector<double> gainSum(nVar, 0.0), nodeClassTotals(static_cast<size_t>(nClass) * maxNodes),
        levelClassTotals(static_cast<size_t>(nClass) * 32), left(nClass), right(nClass);
    const size_t nodes = static_cast<size_t>(maxNodes) * call.ntree;
    // Filled with -7 as prepare fills the trainer's arrays, so slots that neither side writes
    // compare equal. This matters for splitVar, which the loop below does not zero.
    std::vector<int> nodeState(nodes, -7), splitVar(nodes, -7), childPair(2 * nodes, -7),
        nodeClass(nodes, -7), nodeCount(call.ntree), oobVotes(static_cast<size_t>(nClass) * nCase, 0),
        oobCount(nCase, 0), oobClass(nCase, -7), oobWrong(nCase), treeClass(nCase), terminal(nCase);
    std::vector<double> splitPoint(nodes, -7.0), splitGain(nodes, -7.0),
        oobErrorRate(static_cast<size_t>(nClass + 1) * call.ntree);
    // The same seed again: from here each building block must draw in the order in which the
    // trainer draws.
    hostSetSeed(99);
    const long long start = hostDrawCount();
    inCall([&] {
        int useWeights = 0;
        normClassWt(call.classLabel.data(), nCase, nClass, useWeights, classWeight.data(), classCount.data());
        makeA(call.x.data(), nVar, nCase, call.levelCount.data(), master.data(), rank.data());
        for (int t = 0; t < call.ntree; ++t) {
            // Start of this tree's slice. Child pairs take two entries per node, so they start at
            // 2 * s: for the second tree, node slot 181 and child slot 362.
            const size_t s = static_cast<size_t>(t) * maxNodes;
            // A tree that stays a single node is thrown away and grown again from a new sample,
            // and those draws count too. This loop has no limit of its own, so the problem must
            // have variables that can be split.
            do {
                std::fill(nodeState.begin() + s, nodeState.begin() + s + maxNodes, 0);
                std::fill(childPair.begin() + 2 * s, childPair.begin() + 2 * s + 2 * maxNodes, 0);
                std::fill(splitPoint.begin() + s, splitPoint.begin() + s + maxNodes, 0.0);
                std::fill(splitGain.begin() + s, splitGain.begin() + s + maxNodes, 0.0);
                std::fill(nodeClass.begin() + s, nodeClass.begin() + s + maxNodes, 0);
                // Cleared for each growth, unlike gainSum, which adds up over the whole forest and
                // is checked at the end.
                std::fill(varUsed.begin(), varUsed.end(), 0);
                // A sample without weight in some class is drawn again. After ten such samples the
                // eleventh is kept whatever it holds.
                for (int attempt = 1;; ++attempt) {
                    std::fill(inBag.begin(), inBag.end(), 0);
                    std::fill(caseWeight.begin(), caseWeight.end(), 0.0);
                    std::fill(classTotals.begin(), classTotals.end(), 0.0);
                    for (int i = 0; i < nCase; ++i) {
                        // One draw per case, below 1, gives an index from 0 to 89: a draw of 0.5
                        // picks 45. A case picked twice gets its class weight twice, while inBag
                        // stays 1.
                        const int n = static_cast<int>(unif_rand() * nCase);
                        const int c = call.classLabel[n] - 1;
                        classTotals[c] += classWeight[c];
                        caseWeight[n] += classWeight[c];
                        inBag[n] = 1;
                    }
                    bool missing = false;
                    for (double w : classTotals) missing = missing || w == 0.0;
                    if (!missing || attempt == 11) break;
                }
                // modA takes the order matrix as a mutable argument together with the bag, so it
                // must start from the full order at every growth and not from what the last one
                // left.
                working = master;
                int nInBag = 0;
                modA(working.data(), &nInBag, nCase, nVar, call.levelCount.data(), call.maxLevels,
                     caseList.data(), inBag.data());
                // buildtree_ takes its scalars by address, so the constants are copied into
                // variables first.
                int mn = maxNodes, nv = nVar, nc = nCase, ncl = nClass;
                buildtree_(working.data(), rank.data(), call.classLabel.data(), call.levelCount.data(),
                           &call.maxLevels, &nv, &nc, &ncl, childPair.data() + 2 * s, splitVar.data() + s,
                           splitCase.data(), splitCaseNext.data(), gainSum.data(), nodeState.data() + s,
                           nodePop.data(), nodeStart.data(), nodeClassTotals.data(), classTotals.data(),
                           levelClassTotals.data(), scratchCases.data(), &mn, goesLeft.data(),
                           &call.minNodeSize, caseList.data(), &call.nVarTry, varUsed.data(),
                           nodeClass.data() + s, &nodeCount[t], caseWeight.data(), right.data(), left.data(),
                           &nv, &nInBag, varPool.data(), splitGain.data() + s);
            } while (nodeCount[t] == 1);
            // Needed before any prediction: buildtree_ leaves the splits as entries of splitCase
            // and splitCaseNext, and this step fills the splitPoint values that predictClassTree
            // reads.
            Xtranslate(call.x.data(), nVar, maxNodes, nCase, splitVar.data() + s, splitCase.data(),
                       splitCaseNext.data(), splitPoint.data() + s, nodeState.data() + s,
                       call.levelCount.data(), nodeCount[t]);
            predictClassTree(call.x.data(), nCase, nVar, childPair.data() + 2 * s, nodeState.data() + s,
                             splitPoint.data() + s, splitVar.data() + s, nodeClass.data() + s, nodeCount[t],
                             call.levelCount.data(), nClass, treeClass.data(), terminal.data(),
                             call.maxLevels);
            // The votes and counts must include this tree before oob reads them, since the rates
            // after tree t cover trees 0 to t.
            for (int n = 0; n < nCase; ++n)
                if (inBag[n] == 0) {
                    oobVotes[(treeClass[n] - 1) + static_cast<size_t>(n) * nClass] += 1;
                    oobCount[n] += 1;
                }
            // Writes this tree's row of nClass + 1 = 4 rates, and is given the same oobClass at
            // every tree, so the final classes are those after the last one.
            oob(nCase, nClass, inBag.data(), call.classLabel.data(), treeClass.data(), oobWrong.data(),
                oobVotes.data(), oobCount.data(), oobErrorRate.data() + static_cast<size_t>(t) * (nClass + 1),
                oobClass.data(), call.cutoff.data());
        }
    });
    // Equal forests alone would not show a surplus draw made after the last tree; the count does.
    EXPECT_EQ(hostDrawCount() - start, trainerDraws);
    EXPECT_EQ(call.nodeCount, nodeCount);
    EXPECT_EQ(call.nodeState, nodeState);
    EXPECT_EQ(call.splitVar, splitVar);
    EXPECT_EQ(call.childPair, childPair);
    EXPECT_EQ(call.nodeClass, nodeClass);
    EXPECT_EQ(call.splitPoint, splitPoint);
    EXPECT_EQ(call.splitGain, splitGain);
    EXPECT_EQ(call.oobVotes, oobVotes);
    EXPECT_EQ(call.oobClass, oobClass);
    // NaN never equals itself, so a pair of NaN rates has to be accepted explicitly.
    for (size_t i = 0; i < oobErrorRate.size(); ++i)
        EXPECT_TRUE(call.oobErrorRate[i] == oobErrorRate[i] ||
                    (std::isnan(call.oobErrorRate[i]) && std::isnan(oobErrorRate[i])));
    // Without importance, importance holds gainSum / ntree.
    for (int v = 0; v < nVar; ++v) EXPECT_EQ(call.importance[v], gainSum[v] / call.ntree);
}

TEST(ClassRF, WithoutKeepForestTheFirstSliceHoldsTheLastTree) {
    ClassRFCall kept, last;
    for (ClassRFCall *call : {&kept, &last}) {
        fillRandomProblem(*call, 8, 3, 40, 2, 10);
        call->ntree = 3;
        call->nVarTry = 2;
        call->options[kReplace] = 1;
        // The only difference between the two runs; the data and the seed are the same, so both
        // must grow the same three trees.
        call->options[kKeepForest] = call == &kept ? 1 : 0;
        hostSetSeed(4);
        call->run();
    }
    EXPECT_EQ(kept.nodeCount, last.nodeCount);
    const size_t m = static_cast<size_t>(kept.maxNodes);
    // With 40 cases maxNodes is 81, so the third tree starts at node slot 162 and at child slot
    // 324.
    const size_t s = 2 * m;  // third tree
    const int used = kept.nodeCount[2];
    for (int k = 0; k < used; ++k) {
        EXPECT_EQ(last.nodeState[k], kept.nodeState[s + k]);
        EXPECT_EQ(last.nodeClass[k], kept.nodeClass[s + k]);
        EXPECT_EQ(last.splitPoint[k], kept.splitPoint[s + k]);
        EXPECT_EQ(last.splitGain[k], kept.splitGain[s + k]);
        EXPECT_EQ(last.childPair[2 * k], kept.childPair[2 * s + 2 * k]);
        // The single slice is used for every tree in turn, so splitVar is compared only where the
        // node is split; elsewhere it may hold a value left by an earlier tree.
        if (kept.nodeState[s + k] == 1) { EXPECT_EQ(last.splitVar[k], kept.splitVar[s + k]); }
    }
    // Votes gather over all three trees whether or not the trees are kept.
    EXPECT_EQ(last.oobClass, kept.oobClass);
    EXPECT_EQ(last.oobVotes, kept.oobVotes);
}

// Builds a row one cell at a time. Both rate pointers must give nClass + 1 values, the overall
// rate first; a null test pointer leaves out the part after the bar.
std::string expectedRow(int trees, const double *oob, int nClass, const double *test) {
    char buffer[64];
    std::string row;
    std::snprintf(buffer, sizeof buffer, "%5i: %6.2f%%", trees, 100.0 * oob[0]);
    row += buffer;
    for (int c = 1; c <= nClass; ++c) {
        std::snprintf(buffer, sizeof buffer, "%6.2f%%", 100.0 * oob[c]);
        row += buffer;
    }
    if (test != nullptr) {
        row += "| ";
        for (int c = 0; c <= nClass; ++c) {
            std::snprintf(buffer, sizeof buffer, "%6.2f%%", 100.0 * test[c]);
            row += buffer;
        }
    }
    return row + "\n";
}

struct TraceCase {
    const char *name;
    int traceEvery;
    int ntree;
    int testLabelled;
    std::vector<int> rows;  // trees after which a row is printed
};

class ProgressTable : public ::testing::TestWithParam<TraceCase> {};

TEST_P(ProgressTable, PrintsHeaderAndRowsAsFormatted) {
    const TraceCase &p = GetParam();
    ClassRFCall call;
    fillRandomProblem(call, 21, 3, 50, 2, 8);
    call.ntree = p.ntree;
    call.nVarTry = 2;
    call.options[kReplace] = 1;
    call.options[kTraceEvery] = p.traceEvery;
    // One flag switches both the test set and its labels, so a table either has test rates to
    // print or has no test set.
    call.hasTest = p.testLabelled;
    call.testLabelled = p.testLabelled;
    call.nTest = 6;
    ClassRFCall test;
    fillRandomProblem(test, 22, 3, 6, 2, 8);
    call.xTest = test.x;
    call.testLabel = test.classLabel;
    std::string text;
    // The callback appends to a local string, so it must be removed before that string goes out of
    // scope.
    hostSetConsole(captureConsole, &text);
    hostSetSeed(3);
    call.run();
    hostSetConsole(nullptr, nullptr);

    std::string expected;
    if (!p.rows.empty()) {
        expected = p.testLabelled ? "ntree      OOB      1      2|    Test      1      2\n"
                                  : "ntree      OOB      1      2\n";
        // With two classes a tree has 3 rates, so the row printed after tree 4 reads entries 9 to
        // 11.
        for (int trees : p.rows)
            expected += expectedRow(trees, call.oobErrorRate.data() + (trees - 1) * 3, 2,
                                    p.testLabelled ? call.testErrorRate.data() + (trees - 1) * 3 : nullptr);
    }
    EXPECT_EQ(text, expected);
}

// A row appears after each multiple of traceEvery: every second of 5 trees gives rows 2 and 4 and
// none for tree 5. When no multiple is reached, even the header is left out.
INSTANTIATE_TEST_SUITE_P(Trace, ProgressTable,
                         ::testing::Values(TraceCase{"every_tree", 1, 3, 0, {1, 2, 3}},
                                           TraceCase{"every_second_with_test", 2, 5, 1, {2, 4}},
                                           TraceCase{"none_when_zero", 0, 3, 1, {}},
                                           TraceCase{"none_beyond_ntree", 4, 3, 0, {}}),
                         [](const auto &info) { return std::string(info.param.name); });

// Checks the formatter itself: the header up to OOB is 5 + 6 + 3 = 14 characters, and so is the
// row up to the first percent sign, 5 + 2 + 6 + 1.
TEST(ClassRF, RowWidthsLineUpWithTheHeader) {
    EXPECT_EQ(std::string("ntree      OOB").size(), 14u);
    const double rates[3] = {0.125, 1.0, 0.0};
    const std::string row = expectedRow(100, rates, 2, nullptr);
    EXPECT_EQ(row, "  100:  12.50%100.00%  0.00%\n");
}

TEST(ClassRF, UnsupervisedModeRewritesTheSyntheticColumnsBeforeEveryTree) {
    ClassRFCall call;
    const int nReal = 30, nVar = 3;
    fillRandomProblem(call, 31, nVar, nReal, 2, 1000);
    // Set after fillRandomProblem on purpose: with the option already on, nCase would be 60 and
    // the generator would fill the synthetic half as well.
    call.options[kAddSyntheticClass] = 1;
    call.options[kDoProximity] = 1;
    call.options[kKeepInBag] = 1;
    call.options[kReplace] = 1;
    call.nClass = 1;  // taken as 2
    call.ntree = 3;
    call.nVarTry = 2;
    // The synthetic half starts at -1000, a value no real case has, so a column left unwritten
    // fails the check below.
    std::vector<double> x(static_cast<size_t>(nVar) * 2 * nReal, -1000.0);
    std::copy(call.x.begin(), call.x.begin() + nVar * nReal, x.begin());
    call.x = x;
    call.classLabel.assign(2 * nReal, 2);
    std::fill(call.classLabel.begin(), call.classLabel.begin() + nReal, 1);
    const std::vector<double> passed = call.x;
    hostSetSeed(8);
    call.run();
    for (int i = 0; i < nVar * nReal; ++i) EXPECT_EQ(call.x[i], passed[i]);
    for (int i = nReal; i < 2 * nReal; ++i)
        for (int j = 0; j < nVar; ++j) {
            const double v = call.x[j + static_cast<size_t>(i) * nVar];
            // A synthetic value must occur among the real values of the same variable; it may come
            // from any real case.
            bool fromReal = false;
            for (int k = 0; k < nReal; ++k)
                fromReal = fromReal || v == passed[j + static_cast<size_t>(k) * nVar];
            EXPECT_TRUE(fromReal) << "synthetic case " << i << " variable " << j;
        }
    // The matrix is nReal by nReal: only the real cases have proximities, although 60 cases are
    // trained on.
    for (int i = 0; i < nReal; ++i) EXPECT_EQ(call.proximity[i + static_cast<size_t>(i) * nReal], 1.0);

    // With one tree the synthetic cases are createClass's first draws.
    ClassRFCall single = call;
    // The first run rewrote call.x, so the copy goes back to the data as passed in.
    single.x = passed;
    single.ntree = 1;
    hostSetSeed(8);
    single.run();
    std::vector<double> replay = passed;
    hostSetSeed(8);
    inCall([&] { createClass(replay.data(), nReal, 2 * nReal, nVar); });
    EXPECT_EQ(single.x, replay);
    // Shows that createClass did change the matrix, so the equality above is not between two
    // untouched copies.
    EXPECT_NE(replay, passed);
}

TEST(ClassRF, ProximitiesAreSymmetricFractionsWithUnitDiagonal) {
    for (int oobProx : {0, 1}) {
        ClassRFCall call;
        fillRandomProblem(call, 41, 3, 25, 2, 6);
        call.options[kDoProximity] = 1;
        call.options[kOobProx] = oobProx;
        call.options[kReplace] = 1;
        call.options[kKeepInBag] = 1;
        call.ntree = 6;
        call.nVarTry = 2;
        hostSetSeed(5);
        call.run();
        const int n = call.nRealCase;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                const double p = call.proximity[i + static_cast<size_t>(j) * n];
                EXPECT_EQ(p, call.proximity[j + static_cast<size_t>(i) * n]);
                EXPECT_GE(p, 0.0);
                EXPECT_LE(p, 1.0);
                if (i == j) { EXPECT_EQ(p, 1.0); }
            }
        if (oobProx == 0) continue;
        // A pair never split between bag and out-of-bag keeps its sum, 0.
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j) {
                // Counts the trees in which exactly one of the two cases is in the bag. If i is in
                // the bag of trees 1 and 2 and j only in that of tree 2, tree 1 alone counts.
                int pairs = 0;
                for (int t = 0; t < call.ntree; ++t)
                    pairs += (call.keptInBag[i + t * n] > 0) != (call.keptInBag[j + t * n] > 0);
                if (pairs == 0) { EXPECT_EQ(call.proximity[i + static_cast<size_t>(j) * n], 0.0); }
            }
    }
}

// Every variable constant: no sample can be split. The trainer grows each
// tree 100 times, then keeps its single node.
TEST(ClassRF, RegrowthOfSingleNodeTreesIsBounded) {
    ClassRFCall call;
    fillRandomProblem(call, 51, 2, 20, 2, 10);
    // With no two distinct values there is no place to cut, so each growth ends at its root.
    std::fill(call.x.begin(), call.x.end(), 0.5);
    call.ntree = 2;
    call.nVarTry = 1;
    call.options[kReplace] = 1;
    hostSetSeed(6);
    const long long before = hostDrawCount();
    call.run();
    const long long draws = hostDrawCount() - before;
    EXPECT_EQ(call.nodeCount, (std::vector<int>{1, 1}));
    const long long n = 20, perGrowthExtra = 1 + 2;  // candidate draw, terminal-class draws
    // Each growth draws once per case, so 2 trees of 100 growths with 20 cases need at least 4000
    // draws.
    EXPECT_GE(draws, 2 * 100 * n);
    // The upper bound is 2 * (100 * 23 + 40) = 4680, so a limit much above 100 growths would fail
    // here.
    EXPECT_LE(draws, 2 * (100 * (n + perGrowthExtra) + n * 2));
    EXPECT_GE(call.nodeClass[0], 1);
}

// Node capacities that cannot hold the usual odd tree: nothing is written
// beyond maxNodes slots per tree, and maxNodes = 1 grows each tree once.
TEST(ClassRF, EvenOrUnitMaxNodesStayWithinTheArrays) {
    for (int maxNodes : {1, 2, 4, 6}) {
        ClassRFCall call;
        fillRandomProblem(call, 61, 3, 40, 2, 20);
        call.ntree = 2;
        call.nVarTry = 2;
        // Set before prepare, which would otherwise put 2 * 40 + 1 = 81 in place of 0.
        call.maxNodes = maxNodes;
        call.options[kReplace] = 1;
        call.options[kKeepForest] = 1;
        call.prepare();
        const size_t nodes = static_cast<size_t>(maxNodes) * 2;
        // Adds 8 marked slots behind the arrays and leaves the prepared part as it is. The test
        // then uses call and not run, because run would prepare again and drop the marks.
        for (auto *v : {&call.nodeState, &call.splitVar, &call.nodeClass}) v->resize(nodes + 8, 4242);
        call.childPair.resize(2 * nodes + 16, 4242);
        for (auto *v : {&call.splitPoint, &call.splitGain}) v->resize(nodes + 8, 4242.0);
        hostSetSeed(7);
        const long long before = hostDrawCount();
        call.call();
        for (int t = 0; t < 2; ++t) {
            // A split adds two nodes to a tree that starts with one, so the count is odd: a
            // capacity of 4 holds at most 3 nodes, and a capacity of 2 only the root.
            EXPECT_LE(call.nodeCount[t], maxNodes - (maxNodes % 2 == 0 ? 1 : 0));
            EXPECT_GE(call.nodeCount[t], 1);
        }
        for (size_t i = nodes; i < nodes + 8; ++i) {
            EXPECT_EQ(call.nodeState[i], 4242);
            EXPECT_EQ(call.nodeClass[i], 4242);
            EXPECT_EQ(call.splitVar[i], 4242);
            EXPECT_EQ(call.splitPoint[i], 4242.0);
            EXPECT_EQ(call.splitGain[i], 4242.0);
        }
        for (size_t i = 2 * nodes; i < 2 * nodes + 16; ++i) EXPECT_EQ(call.childPair[i], 4242);
        // The bound is 2 * 122 = 244 draws, while 100 growths per tree would need at least 8000,
        // so regrowing a tree that can never split would show.
        if (maxNodes == 1) {
            // one sample per tree (40 draws), no candidate draw, terminal and oob draws only
            EXPECT_LE(hostDrawCount() - before, 2 * (40 + 2 + 40 * 2));
        }
    }
}

TEST(ClassRF, ACaseNeverOutOfBagKeepsItsOobClass) {
    ClassRFCall call;
    fillRandomProblem(call, 71, 2, 12, 2, 12);
    call.ntree = 1;
    call.nVarTry = 1;
    call.options[kReplace] = 0;
    // Sampling 12 of 12 without replacement leaves no case out of bag, so oobClass keeps the -7
    // from prepare and the error rate has no cases to count.
    call.sampleSize[0] = 12;  // every case in the bag
    hostSetSeed(9);
    call.run();
    for (int n = 0; n < 12; ++n) EXPECT_EQ(call.oobClass[n], -7);
    EXPECT_TRUE(std::isnan(call.oobErrorRate[0]));
}

// An interrupt pending before the tree loop ends the call after the setup
// (the accumulating outputs are zeroed) and before the first tree.
TEST(ClassRF, InterruptBeforeTheTreeLoop) {
    ClassRFCall call;
    fillRandomProblem(call, 81, 3, 30, 2, 10);
    call.ntree = 3;
    call.nVarTry = 2;
    call.options[kReplace] = 1;
    call.prepare();
    hostSetSeed(2);
    // Requested after seeding and before the call, so it is already pending when classRF first
    // checks for interrupts.
    hostRequestInterrupt();
    // hostCall is used here for its return code. It takes a plain function and a pointer, so the
    // lambda captures nothing and gets the call through p.
    const int rc = hostCall([](void *p) { static_cast<ClassRFCall *>(p)->invoke(); }, &call);
    EXPECT_EQ(rc, THORNBECK_HOST_INTERRUPTED);
    // The -7 from prepare shows that no tree was finished, while the zeros in oobVotes below show
    // that the setup did run.
    EXPECT_EQ(call.nodeCount, (std::vector<int>{-7, -7, -7}));
    for (int v : call.oobVotes) EXPECT_EQ(v, 0);
    EXPECT_EQ(hostDrawCount(), 0);
}

// The count lives outside the callback because the text of one line may arrive in several pieces.
struct InterruptAfterLines {
    int newlines = 0;
    int after;
};

// The counter moves only on a newline, and the test for equality raises the interrupt once, not
// again on later lines.
void interruptAtLine(const char *text, size_t length, void *context) {
    auto *state = static_cast<InterruptAfterLines *>(context);
    for (size_t i = 0; i < length; ++i)
        if (text[i] == '\n' && ++state->newlines == state->after) hostRequestInterrupt();
}

// An interrupt raised while the first progress row is printed ends the call
// at the check that follows the row: the first tree is complete, the second
// never starts.
TEST(ClassRF, InterruptIsCheckedAfterTheProgressRow) {
    ClassRFCall call;
    fillRandomProblem(call, 82, 3, 30, 2, 10);
    call.ntree = 3;
    call.nVarTry = 2;
    call.options[kReplace] = 1;
    call.options[kTraceEvery] = 1;
    call.prepare();
    InterruptAfterLines state{0, 2};  // header, then the first row
    hostSetConsole(interruptAtLine, &state);
    hostSetSeed(2);
    const int rc = hostCall([](void *p) { static_cast<ClassRFCall *>(p)->invoke(); }, &call);
    hostSetConsole(nullptr, nullptr);
    EXPECT_EQ(rc, THORNBECK_HOST_INTERRUPTED);
    // Three nodes are the smallest tree with a split, so the first tree was really grown.
    EXPECT_GE(call.nodeCount[0], 3);
    EXPECT_EQ(call.nodeCount[1], -7);
    // Entries 3 to 8 are the rates of trees 2 and 3. They hold 0 and not the -7 from prepare
    // because the setup clears them and no later tree writes them.
    for (int k = 3; k < 9; ++k) EXPECT_EQ(call.oobErrorRate[k], 0.0);
}

// Stratified samples through the trainer: without replacement every tree
// holds exactly sampleSize[s] distinct cases of stratum s; with replacement
// at most that many, and never a case of a stratum asked for none.
TEST(ClassRF, StratifiedSamplesRespectTheStrata) {
    for (int replace : {0, 1}) {
        ClassRFCall call;
        fillRandomProblem(call, 91, 3, 40, 2, 10);
        call.ntree = 4;
        call.nVarTry = 2;
        call.options[kStratify] = 1;
        call.options[kReplace] = replace;
        call.options[kKeepInBag] = 1;
        call.stratum.assign(40, 1);
        // The later assignment wins where the two overlap, at cases 15 and 36. That leaves 22
        // cases in stratum 1, 12 in stratum 2 and 6 in stratum 3, enough for samples of 10 and 5
        // without replacement.
        for (int n = 0; n < 40; n += 3) call.stratum[n] = 2;
        for (int n = 1; n < 40; n += 7) call.stratum[n] = 3;
        // One size per stratum. prepare leaves these values alone when kStratify is set.
        call.sampleSize = {10, 5, 0};
        hostSetSeed(12);
        call.run();
        for (int t = 0; t < call.ntree; ++t) {
            // Strata count from 1, so entry 0 stays unused.
            int counts[4] = {0, 0, 0, 0};
            for (int n = 0; n < 40; ++n) counts[call.stratum[n]] += call.keptInBag[n + t * 40];
            if (replace == 0) {
                EXPECT_EQ(counts[1], 10);
                EXPECT_EQ(counts[2], 5);
            } else {
                EXPECT_LE(counts[1], 10);
                // With replacement the ten draws may repeat cases, but they must hit at least one.
                EXPECT_GE(counts[1], 1);
                EXPECT_LE(counts[2], 5);
            }
            EXPECT_EQ(counts[3], 0);
        }
    }
}

}  // namespace
