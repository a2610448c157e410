// buildtree_ and Xtranslate: closing small and pure daughters, maxNodes,
// gains, terminal classes with their tie draws, and split points.
#include <gtest/gtest.h>

#include <vector>

#include "support/recorded_stream.h"
#include "thornbeck.h"

namespace {

using thornbeck::testing::inCall;
using thornbeck::testing::RecordedStream;

// One tree over every case of x, grown with the exported building blocks.
struct Grower {
    int nVar, nCase, nClass, maxLevels = 1, maxNodes, minNodeSize = 1, nVarTry = 1;
    std::vector<double> x, weight;
    std::vector<int> label, levelCount;
    // childPair holds two entries per node and the others one. In nodeState 1 marks a split node,
    // -1 a terminal one and 0 a slot not used yet.
    std::vector<int> childPair, splitVar, splitCase, splitCaseNext, nodeState, nodePop, nodeStart, nodeClass;
    std::vector<double> gainSum, nodeClassTotals, splitGain, splitPoint;
    std::vector<int> varUsed;
    int nodeCount = -1;

    // Members are initialised in declaration order, so nCase and maxNodes read values.size()
    // before x takes the vector over. Declaring x ahead of them would make both sizes come out of
    // an emptied vector. Without a node limit, 10 cases of one variable give 21 slots.
    Grower(std::vector<double> values, int vars, std::vector<int> labels, int classes, int nodes = 0)
        : nVar(vars),
          nCase(static_cast<int>(values.size()) / vars),
          nClass(classes),
          maxNodes(nodes > 0 ? nodes : 2 * (static_cast<int>(values.size()) / vars) + 1),
          x(std::move(values)),
          label(std::move(labels)) {
        weight.assign(nCase, 1.0);
        levelCount.assign(nVar, 1);
    }

    // Resets every output array, then runs the whole chain in one call: makeA sorts, modA compacts
    // to the bag, buildtree_ grows and Xtranslate writes the split points.
    void grow() {
        std::vector<int> order(x.size()), rank(x.size()), caseList(nCase), scratch(nCase), goesLeft(nCase),
            varPool(nVar), inBag(nCase, 1);
        std::vector<double> classTotals(nClass, 0.0), levelClass(static_cast<size_t>(nClass) * 32),
            left(nClass), right(nClass);
        // Labels are 1-based. These sums are the root's class weights, which buildtree_ takes as
        // input.
        for (int n = 0; n < nCase; ++n) classTotals[label[n] - 1] += weight[n];
        childPair.assign(2 * maxNodes, 0);
        splitVar.assign(maxNodes, 0);
        splitCase.assign(maxNodes, 0);
        splitCaseNext.assign(maxNodes, 0);
        nodeState.assign(maxNodes, 0);
        nodePop.assign(maxNodes, 0);
        nodeStart.assign(maxNodes, 0);
        nodeClass.assign(maxNodes, 0);
        nodeClassTotals.assign(static_cast<size_t>(nClass) * maxNodes, 0.0);
        splitGain.assign(maxNodes, 0.0);
        // Filled with -7 so that a test can tell a split point written by Xtranslate from one left
        // alone.
        splitPoint.assign(maxNodes, -7.0);
        gainSum.assign(nVar, 0.0);
        varUsed.assign(nVar, 0);
        inCall([&] {
            makeA(x.data(), nVar, nCase, levelCount.data(), order.data(), rank.data());
            // modA fills this in, so it has to run before buildtree_ reads it; with each case in
            // the bag once it becomes nCase.
            int nInBag = 0;
            modA(order.data(), &nInBag, nCase, nVar, levelCount.data(), maxLevels, caseList.data(),
                 inBag.data());
            buildtree_(order.data(), rank.data(), label.data(), levelCount.data(), &maxLevels, &nVar, &nCase,
                       &nClass, childPair.data(), splitVar.data(), splitCase.data(), splitCaseNext.data(),
                       gainSum.data(), nodeState.data(), nodePop.data(), nodeStart.data(),
                       nodeClassTotals.data(), classTotals.data(), levelClass.data(), scratch.data(),
                       &maxNodes, goesLeft.data(), &minNodeSize, caseList.data(), &nVarTry, varUsed.data(),
                       nodeClass.data(), &nodeCount, weight.data(), right.data(), left.data(), &nVar, &nInBag,
                       varPool.data(), splitGain.data());
            // Needs the finished tree: it turns the two neighbouring cases stored per numeric
            // split into a threshold, reading their values from x.
            Xtranslate(x.data(), nVar, maxNodes, nCase, splitVar.data(), splitCase.data(),
                       splitCaseNext.data(), splitPoint.data(), nodeState.data(), levelCount.data(),
                       nodeCount);
        });
    }
};

TEST(BuildTree, UnsplittableRootIsOneTerminalNodeOfTheHeaviestClass) {
    // All values are equal, so there is no cut to make; class 2 has weight 3 against 1.
    Grower g({1.0, 1.0, 1.0, 1.0}, 1, {2, 1, 2, 2}, 2);
    hostSetSeed(1);
    g.grow();
    EXPECT_EQ(g.nodeCount, 1);
    EXPECT_EQ(g.nodeState[0], -1);
    EXPECT_EQ(g.nodeClass[0], 2);
    EXPECT_EQ(g.splitPoint[0], -7.0);  // terminal: left as it was
}

// Terminal weights (0, 5, 5): class 1 ties the starting 0 (t = 2), class 2
// raises the best and redraws (t = 3), class 3 ties and wins below 1/4.
TEST(BuildTree, TerminalClassTieDraws) {
    // The quotient for the last tie is exactly 0.25 and the comparison is strict, so 0.2 lets
    // class 3 win and 0.25 leaves class 2.
    for (double third : {0.2, 0.25}) {
        Grower g(std::vector<double>(10, 3.0), 1, {2, 3, 2, 3, 2, 3, 2, 3, 2, 3}, 3);
        // The first draw picks the candidate variable at the constant root; the other three belong
        // to the classes.
        RecordedStream stream({0.0, 0.9, 0.9, third});
        g.grow();
        EXPECT_EQ(stream.used(), 4);
        EXPECT_EQ(g.nodeClass[0], third < 0.25 ? 3 : 2);
    }
    Grower g(std::vector<double>(10, 3.0), 1, {2, 3, 2, 3, 2, 3, 2, 3, 2, 3}, 3);
    RecordedStream stream({0.0, 0.4, 0.9, 0.9});
    g.grow();
    EXPECT_EQ(g.nodeClass[0], 2);  // class 1's early win is replaced by class 2
}

TEST(BuildTree, PureRootSplitsOnceWithGainZero) {
    Grower g({1.0, 2.0, 3.0, 4.0}, 1, {1, 1, 1, 1}, 2);
    hostSetSeed(2);
    g.grow();
    // Four cases in two daughters leave at least one daughter with two or more, above minNodeSize
    // 1, so it is purity that closes it.
    EXPECT_EQ(g.nodeCount, 3);
    EXPECT_EQ(g.nodeState[0], 1);
    EXPECT_EQ(g.nodeState[1], -1);
    EXPECT_EQ(g.nodeState[2], -1);
    // The true decrease is zero, and rounding may move it a little; the stored gain must still not
    // be negative.
    EXPECT_GE(g.splitGain[0], 0.0);
    EXPECT_LT(g.splitGain[0], 1e-12);
    EXPECT_EQ(g.nodeClass[1], 1);
    EXPECT_EQ(g.nodeClass[2], 1);
    EXPECT_EQ(g.nodeClass[0], 0);
    EXPECT_EQ(g.varUsed[0], 1);
}

// Eleven cases whose best root cut (worked out by hand over all ten cuts)
// leaves 5 impure cases left and 6 impure cases right.
TEST(BuildTree, DaughtersAtMostMinNodeSizeAreClosed) {
    std::vector<double> x{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // The cut after case 5 scores (16 + 1) / 5 + (16 + 4) / 6 = 6.73; the next best, after case 7,
    // scores 29 / 7 + 10 / 4 = 6.64.
    Grower g(x, 1, {1, 1, 2, 1, 1, 2, 1, 2, 2, 1, 2}, 2);
    g.minNodeSize = 5;
    hostSetSeed(3);
    g.grow();
    ASSERT_EQ(g.nodeState[0], 1);
    EXPECT_EQ(g.nodePop[1], 5);
    EXPECT_EQ(g.nodePop[2], 6);
    EXPECT_EQ(g.nodeState[1], -1);  // 5 cases: closed although impure
    EXPECT_EQ(g.nodeState[2], 1);   // 6 cases: stayed open and was split
    EXPECT_EQ(g.nodeCount, 5);      // its daughters have at most 5 cases
    EXPECT_EQ(g.nodeClass[1], 1);
    // The gains of the splits add up in gainSum.
    EXPECT_EQ(g.gainSum[0], g.splitGain[0] + g.splitGain[2]);
    EXPECT_GT(g.splitGain[0], 0.0);
    // The midpoint between the values 5 and 6 on either side of the cut.
    EXPECT_EQ(g.splitPoint[0], 5.5);
}

TEST(BuildTree, MaxNodesThreeStopsAfterTheRoot) {
    Grower g({1, 2, 3, 4, 5, 6, 7, 8}, 1, {1, 2, 1, 2, 1, 2, 1, 2}, 2, 3);
    hostSetSeed(4);
    g.grow();
    EXPECT_EQ(g.nodeCount, 3);
    // The root and its two daughters fill all three slots, so both daughters end as terminal nodes
    // although one of them is still impure.
    EXPECT_EQ(g.nodeState, (std::vector<int>{1, -1, -1}));
}

TEST(Xtranslate, MidpointsAndCodes) {
    std::vector<double> x{1.5, 6.0, 2.5, 1.0};  // two variables, two cases
    // Node 1 splits variable 1 between cases 1 and 2: (1.5 + 2.5) / 2 = 2.0. Nodes 2 and 3 split
    // the 32-level variable, whose code is copied as a signed int, so a code with the top bit set
    // comes out negative. Node 4 is terminal and keeps its -7.
    std::vector<int> splitVar{1, 2, 2, 1}, splitCase{1, 6, static_cast<int>(0x80000001u), 0},
        splitCaseNext{2, 0, 0, 0}, nodeState{1, 1, 1, -1}, levelCount{1, 32};
    std::vector<double> splitPoint(4, -7.0);
    Xtranslate(x.data(), 2, 4, 2, splitVar.data(), splitCase.data(), splitCaseNext.data(), splitPoint.data(),
               nodeState.data(), levelCount.data(), 4);
    EXPECT_EQ(splitPoint, (std::vector<double>{2.0, 6.0, -2147483647.0, -7.0}));
}

}  // namespace
