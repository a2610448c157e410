// Randomised comparison of the classification building blocks with the
// reference implementation: presort and restriction, tree growing with its
// split searches and partitioning, split points, the categorical searches,
// vote counting, class weights and the synthetic class.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "crosscheck_support.h"
#include "reference_classification.h"
#include "support/recorded_stream.h"
#include "thornbeck.h"
#include "thornbeck_host.h"

namespace oracle {
namespace {

using thornbeck::testing::inCall;

// Output arrays are filled with these values on both sides. A cell that only one implementation
// writes then differs, and a cell that neither should touch is checked as well.
constexpr double kSentinel = -4321.25;
constexpr int kSentinelInt = -919;

// x holds the variables of one case next to each other, so variable m of case n is at m + n *
// nVar. A levelCount of 1 marks a numeric variable, a larger one a categorical variable with
// levels from 1. Class labels also count from 1.
struct Data {
    int nVar = 1, nCase = 1, nClass = 2, maxLevels = 1;
    std::vector<double> x;
    std::vector<int> levelCount, classLabel;
};

Data makeData(InputRng &rng, int minCases) {
    Data d;
    d.nCase = rng.range(minCases, 60);
    d.nVar = rng.range(1, 6);
    d.nClass = rng.range(1, 5);
    // 10, 11 and 12 lie on both sides of the exhaustiveMax of 10 used in the categorical test, and
    // 32 is the number of levels for which the per-level tables have room.
    const std::vector<int> levelChoices = {2, 3, 4, 10, 11, 12, 32};
    d.levelCount.assign(d.nVar, 1);
    std::vector<int> style(d.nVar);
    for (int m = 0; m < d.nVar; ++m) {
        if (rng.chance(40)) d.levelCount[m] = rng.pick(levelChoices);
        // Drawn for categorical variables too, where it is not used.
        style[m] = rng.range(0, 2);
    }
    d.maxLevels = *std::max_element(d.levelCount.begin(), d.levelCount.end());
    d.x.resize(static_cast<size_t>(d.nVar) * d.nCase);
    for (int n = 0; n < d.nCase; ++n)
        for (int m = 0; m < d.nVar; ++m) {
            double &v = d.x[m + n * d.nVar];
            // Numeric columns come in three kinds: multiples of 1/16 below 25 with few ties, the
            // values 0 to 3 with many ties, and a nearly constant column of 2 with some 3. Ties
            // and constant columns test the order of equal values and the places where no cut is
            // possible.
            if (d.levelCount[m] > 1)
                v = rng.range(1, d.levelCount[m]);
            else if (style[m] == 0)
                v = std::floor(rng.unit() * 400.0) / 16.0;
            else if (style[m] == 1)
                v = rng.range(0, 3);
            else
                v = rng.chance(90) ? 2.0 : 3.0;
        }
    d.classLabel.resize(d.nCase);
    // Labels are drawn freely, so in a small sample some classes may have no case.
    for (int &c : d.classLabel) c = rng.range(1, d.nClass);
    return d;
}

class PresortCrossCheck : public ::testing::TestWithParam<int> {};

TEST_P(PresortCrossCheck, MakeAAndModAMatchReference) {
    // Each test adds its own offset to the seed. The offsets are much further apart than the
    // number of seeds, so no two tests start a generator from the same number.
    InputRng rng(static_cast<std::uint64_t>(GetParam()) + 600000);
    Data d = makeData(rng, 1);
    const size_t size = static_cast<size_t>(d.nVar) * d.nCase;
    std::vector<int> libOrder(size, kSentinelInt), refOrder(size, kSentinelInt), libRank(size, kSentinelInt),
        refRank(size, kSentinelInt);
    // The library and the reference read the same x but write to arrays of their own.
    inCall([&] { ::makeA(d.x.data(), d.nVar, d.nCase, d.levelCount.data(), libOrder.data(), libRank.data()); });
    oracle::makeA(d.x.data(), d.nVar, d.nCase, d.levelCount.data(), refOrder.data(), refRank.data());
    CROSSCHECK_INTS("orderMatrix", libOrder, refOrder);
    CROSSCHECK_INTS("rankMatrix", libRank, refRank);

    std::vector<int> inBag(d.nCase);
    // Zero means that the case is out of the bag, and 1 to 3 how often it is in it.
    for (int &b : inBag) b = rng.chance(50) ? rng.range(1, 3) : 0;
    std::vector<int> libList(d.nCase, kSentinelInt), refList(d.nCase, kSentinelInt);
    int libIn = kSentinelInt, refIn = kSentinelInt;
    // Now and then 1 is passed although the data may have categorical variables, so the two sides
    // are also compared when the argument disagrees with levelCount.
    const int maxLevels = rng.chance(20) ? 1 : d.maxLevels;
    inCall([&] {
        ::modA(libOrder.data(), &libIn, d.nCase, d.nVar, d.levelCount.data(), maxLevels, libList.data(),
               inBag.data());
    });
    oracle::modA(refOrder.data(), &refIn, d.nCase, d.nVar, d.levelCount.data(), maxLevels, refList.data(),
                 inBag.data());
    EXPECT_EQ(libIn, refIn);
    // modA works on the order matrix in place, so what it leaves in the whole matrix is compared,
    // not only the part in use.
    CROSSCHECK_INTS("orderMatrix after modA", libOrder, refOrder);
    CROSSCHECK_INTS("caseList", libList, refList);
}

INSTANTIATE_TEST_SUITE_P(Seeds, PresortCrossCheck, ::testing::Range(0, 300));

// One tree on a random weighted sample; odd node capacities of at least 3
// and positive weights only.
struct TreeArrays {
    // What one tree reads and writes. The two implementations get separate copies, so neither can
    // see what the other wrote.
    std::vector<int> order, caseList, childPair, splitVar, splitCase, splitCaseNext, nodeState, nodePop, nodeStart,
        scratchCases, goesLeft, varUsed, nodeClass, varPool;
    std::vector<double> gainSum, nodeClassTotals, classTotals, levelClassTotals, rightTotals, leftTotals, splitGain,
        splitPoint;
    int nodeCount = kSentinelInt;
    long long draws = 0;
};

class BuildTreeCrossCheck : public ::testing::TestWithParam<int> {};

TEST_P(BuildTreeCrossCheck, BuildtreeAndXtranslateMatchReference) {
    const int seed = GetParam();
    InputRng rng(static_cast<std::uint64_t>(seed) + 700000);
    Data d = makeData(rng, 1);
    int nVar = d.nVar, nCase = d.nCase, nClass = d.nClass, maxLevels = d.maxLevels;
    const size_t size = static_cast<size_t>(nVar) * nCase;
    std::vector<int> master(size), rank(size, 0);
    // The reference prepares the input for both sides, so a difference in the presort cannot show
    // up here as a difference in the tree.
    oracle::makeA(d.x.data(), nVar, nCase, d.levelCount.data(), master.data(), rank.data());
    std::vector<int> inBag(nCase, 0);
    std::vector<double> caseWeight(nCase, 0.0);
    std::vector<double> weightOfClass(nClass);
    // Weights are multiples of 0.25 from 0.25 to 2, which a double holds exactly. Their sums are
    // exact too, and no case in the bag has weight 0.
    for (double &w : weightOfClass) w = 0.25 * rng.range(1, 8);
    // Drawn with replacement, between 1 and 2 * nCase times. At least one draw means that the root
    // is not empty.
    const int draws = rng.range(1, 2 * nCase);
    for (int i = 0; i < draws; ++i) {
        const int n = rng.range(0, nCase - 1);
        inBag[n] = 1;
        // inBag stays 1 however often a case is drawn, while its weight adds up: a case drawn
        // twice with a class weight of 0.75 has 1.5.
        caseWeight[n] += weightOfClass[d.classLabel[n] - 1];
    }
    // A split adds two nodes to the root, so capacities are odd. 3 has room for a single split and
    // makes the tree stop for lack of nodes; the other choice runs from 3 to 2 * nCase + 1.
    int maxNodes = rng.chance(30) ? 3 : 2 * rng.range(1, nCase) + 1;
    int minNodeSize = rng.range(1, 10);
    int nVarTry = rng.range(1, nVar);
    // Builds the starting state afresh for each side. Arrays filled with 0 are what the growing
    // code gets as its start, those filled with a sentinel are output only.
    auto fresh = [&] {
        TreeArrays t;
        t.order = master;
        t.caseList.assign(nCase, kSentinelInt);
        t.childPair.assign(2 * maxNodes, 0);
        t.splitVar.assign(maxNodes, kSentinelInt);
        t.splitCase.assign(maxNodes, kSentinelInt);
        t.splitCaseNext.assign(maxNodes, kSentinelInt);
        t.nodeState.assign(maxNodes, kSentinelInt);
        t.nodePop.assign(maxNodes, kSentinelInt);
        t.nodeStart.assign(maxNodes, kSentinelInt);
        t.scratchCases.assign(nCase, 0);
        t.goesLeft.assign(nCase, 0);
        t.varUsed.assign(nVar, 0);
        t.nodeClass.assign(maxNodes, 0);
        t.varPool.assign(nVar, 0);
        // Starts at 0.125 and not 0, so code that overwrote the running sum instead of adding to
        // it would give a different result if both did not do the same.
        t.gainSum.assign(nVar, 0.125);
        t.nodeClassTotals.assign(static_cast<size_t>(nClass) * maxNodes, kSentinel);
        t.classTotals.assign(nClass, 0.0);
        // The totals of the root: the weights in the bag summed by class. They must agree with
        // caseWeight, because the split search starts from them.
        for (int n = 0; n < nCase; ++n)
            if (inBag[n] != 0) t.classTotals[d.classLabel[n] - 1] += caseWeight[n];
        t.levelClassTotals.assign(static_cast<size_t>(nClass) * 32, 0.0);
        t.rightTotals.assign(nClass, 0.0);
        t.leftTotals.assign(nClass, 0.0);
        t.splitGain.assign(maxNodes, 0.0);
        t.splitPoint.assign(maxNodes, 0.0);
        return t;
    };
    TreeArrays lib = fresh(), ref = fresh();
    int libIn = 0, refIn = 0;
    // Both copies are restricted to the bag by the reference, again so that only the tree growing
    // is under test.
    oracle::modA(lib.order.data(), &libIn, nCase, nVar, d.levelCount.data(), maxLevels, lib.caseList.data(),
                 inBag.data());
    oracle::modA(ref.order.data(), &refIn, nCase, nVar, d.levelCount.data(), maxLevels, ref.caseList.data(),
                 inBag.data());
    int poolSize = nVar;
    // Both runs start from the same seed, because the choice of candidate variables draws from the
    // host's generator. Without this the trees would differ by chance alone.
    hostSetSeed(seed);
    inCall([&] {
        ::buildtree_(lib.order.data(), rank.data(), d.classLabel.data(), d.levelCount.data(), &maxLevels, &nVar,
                     &nCase, &nClass, lib.childPair.data(), lib.splitVar.data(), lib.splitCase.data(),
                     lib.splitCaseNext.data(), lib.gainSum.data(), lib.nodeState.data(), lib.nodePop.data(),
                     lib.nodeStart.data(), lib.nodeClassTotals.data(), lib.classTotals.data(),
                     lib.levelClassTotals.data(), lib.scratchCases.data(), &maxNodes, lib.goesLeft.data(),
                     &minNodeSize, lib.caseList.data(), &nVarTry, lib.varUsed.data(), lib.nodeClass.data(),
                     &lib.nodeCount, caseWeight.data(), lib.rightTotals.data(), lib.leftTotals.data(), &poolSize,
                     &libIn, lib.varPool.data(), lib.splitGain.data());
        ::Xtranslate(d.x.data(), nVar, maxNodes, nCase, lib.splitVar.data(), lib.splitCase.data(),
                     lib.splitCaseNext.data(), lib.splitPoint.data(), lib.nodeState.data(), d.levelCount.data(),
                     lib.nodeCount);
    });
    // Has to be read before the next hostSetSeed, which restarts the count.
    lib.draws = hostDrawCount();
    hostSetSeed(seed);
    oracle::buildtree(ref.order.data(), rank.data(), d.classLabel.data(), d.levelCount.data(), nVar, nClass,
                      ref.childPair.data(), ref.splitVar.data(), ref.splitCase.data(), ref.splitCaseNext.data(),
                      ref.gainSum.data(), ref.nodeState.data(), ref.nodePop.data(), ref.nodeStart.data(),
                      ref.nodeClassTotals.data(), ref.classTotals.data(), ref.levelClassTotals.data(),
                      ref.scratchCases.data(), maxNodes, ref.goesLeft.data(), minNodeSize, ref.caseList.data(),
                      nVarTry, ref.varUsed.data(), ref.nodeClass.data(), &ref.nodeCount, caseWeight.data(),
                      ref.rightTotals.data(), ref.leftTotals.data(), poolSize, refIn, ref.varPool.data(),
                      ref.splitGain.data());
    oracle::Xtranslate(d.x.data(), nVar, ref.splitVar.data(), ref.splitCase.data(), ref.splitCaseNext.data(),
                       ref.splitPoint.data(), ref.nodeState.data(), d.levelCount.data(), ref.nodeCount);
    ref.draws = hostDrawCount();
    // Printed with any failure below, since a seed alone does not tell how large the case is or
    // which limits applied.
    SCOPED_TRACE(testing::Message() << "nCase " << nCase << " nVar " << nVar << " nClass " << nClass
                                    << " maxNodes " << maxNodes << " minNodeSize " << minNodeSize << " nVarTry "
                                    << nVarTry << " nInBag " << refIn);
    EXPECT_EQ(lib.nodeCount, ref.nodeCount);
    // An equal count shows that the two sides asked for random numbers equally often. A surplus
    // draw would shift the stream for later trees even if this tree came out the same.
    EXPECT_EQ(lib.draws, ref.draws);
    CROSSCHECK_INTS("orderMatrix", lib.order, ref.order);
    CROSSCHECK_INTS("childPair", lib.childPair, ref.childPair);
    // Compared over the full capacity and not only up to nodeCount, so writes beyond the last node
    // are seen as well.
    CROSSCHECK_INTS("splitVar", lib.splitVar, ref.splitVar);
    CROSSCHECK_INTS("splitCase", lib.splitCase, ref.splitCase);
    CROSSCHECK_INTS("splitCaseNext", lib.splitCaseNext, ref.splitCaseNext);
    CROSSCHECK_INTS("nodeState", lib.nodeState, ref.nodeState);
    CROSSCHECK_INTS("nodePop", lib.nodePop, ref.nodePop);
    CROSSCHECK_INTS("nodeStart", lib.nodeStart, ref.nodeStart);
    CROSSCHECK_INTS("varUsed", lib.varUsed, ref.varUsed);
    CROSSCHECK_INTS("nodeClass", lib.nodeClass, ref.nodeClass);
    CROSSCHECK_DOUBLES("gainSum", lib.gainSum, ref.gainSum);
    CROSSCHECK_DOUBLES("nodeClassTotals", lib.nodeClassTotals, ref.nodeClassTotals);
    CROSSCHECK_DOUBLES("splitGain", lib.splitGain, ref.splitGain);
    CROSSCHECK_DOUBLES("splitPoint", lib.splitPoint, ref.splitPoint);
    // caseList is compared only over the in-bag prefix the tree owns.
    lib.caseList.resize(refIn);
    // Both lists are cut to the reference's count, so they have the same length even if the
    // library's count differs.
    ref.caseList.resize(refIn);
    CROSSCHECK_INTS("caseList", lib.caseList, ref.caseList);
}

INSTANTIATE_TEST_SUITE_P(Seeds, BuildTreeCrossCheck, ::testing::Range(0, 600));

// The exported split search and partitioning on the root of a random
// weighted sample, with a carried-over best variable and a random segment.
class RootSplitCrossCheck : public ::testing::TestWithParam<int> {};

TEST_P(RootSplitCrossCheck, FindbestsplitAndMovedataMatchReference) {
    const int seed = GetParam();
    InputRng rng(static_cast<std::uint64_t>(seed) + 1200000);
    Data d = makeData(rng, 1);
    int nVar = d.nVar, nCase = d.nCase, nClass = d.nClass, maxLevels = d.maxLevels;
    const size_t size = static_cast<size_t>(nVar) * nCase;
    std::vector<int> order(size), rank(size, 0), inBag(nCase, 0), caseList(nCase, 0);
    oracle::makeA(d.x.data(), nVar, nCase, d.levelCount.data(), order.data(), rank.data());
    std::vector<double> caseWeight(nCase, 0.0);
    // The number of draws is fixed once, at the start of the loop. Repeated draws of a case add
    // weights between 0.5 and 2.
    for (int i = rng.range(1, 2 * nCase); i > 0; --i) {
        const int n = rng.range(0, nCase - 1);
        inBag[n] = 1;
        caseWeight[n] += 0.5 * rng.range(1, 4);
    }
    int nInBag = 0;
    // 2 is passed whatever the data, because caseList is read below to sum the class totals even
    // when no variable is categorical. An entry left at 0 would give the index -1 there.
    oracle::modA(order.data(), &nInBag, nCase, nVar, d.levelCount.data(), 2, caseList.data(), inBag.data());
    // A sub-segment of the in-bag positions stands for a deeper node.
    int nodeStart = rng.range(1, nInBag);
    // Positions are 1-based and the end is inclusive, so the node holds at least one case.
    int nodeEnd = rng.range(nodeStart, nInBag);
    if (rng.chance(50)) {
        nodeStart = 1;
        nodeEnd = nInBag;
    }
    // A numeric row's sub-segment would hold other cases than caseList's, so
    // with a numeric variable the node is the whole sample.
    for (int m = 0; m < nVar && !(nodeStart == 1 && nodeEnd == nInBag); ++m)
        if (d.levelCount[m] == 1) {
            nodeStart = 1;
            nodeEnd = nInBag;
        }
    // Summed over the chosen positions only, so that the totals belong to this node and not to the
    // whole sample.
    std::vector<double> classTotals(nClass, 0.0);
    for (int p = nodeStart; p <= nodeEnd; ++p) {
        const int c = caseList[p - 1];
        classTotals[d.classLabel[c - 1] - 1] += caseWeight[c - 1];
    }
    int nVarTry = rng.range(1, nVar);
    int poolSize = nVar;
    // 0 means that no best variable is carried over. Any other value is what the search finds in
    // bestVar on entry, and it must leave or replace it as the reference does.
    const int carried = rng.chance(50) ? 0 : rng.range(1, nVar);
    struct Out {
        std::vector<double> lct, right, left;
        std::vector<int> pool;
        int bestVar = 0, bestCut = kSentinelInt, status = kSentinelInt;
        double decrease = kSentinel;
        long long draws = 0;
    };
    auto fresh = [&] {
        Out o;
        o.lct.assign(static_cast<size_t>(nClass) * 32, kSentinel);
        o.right.assign(nClass, kSentinel);
        o.left.assign(nClass, kSentinel);
        o.pool.assign(nVar, kSentinelInt);
        o.bestVar = carried;
        return o;
    };
    Out lib = fresh(), ref = fresh();
    // The library gets a copy, so that the comparison below also shows whether either side changed
    // its input.
    std::vector<double> totals = classTotals;
    hostSetSeed(seed);
    inCall([&] {
        ::findbestsplit_(order.data(), rank.data(), d.classLabel.data(), &nVar, &nCase, &nClass,
                         d.levelCount.data(), &maxLevels, &nodeStart, &nodeEnd, totals.data(), lib.lct.data(),
                         &lib.bestVar, &lib.decrease, &lib.bestCut, caseList.data(), &lib.status, &nVarTry,
                         caseWeight.data(), lib.right.data(), lib.left.data(), &poolSize, lib.pool.data());
    });
    lib.draws = hostDrawCount();
    hostSetSeed(seed);
    oracle::findbestsplit(order.data(), rank.data(), d.classLabel.data(), nVar, nClass, d.levelCount.data(),
                          nodeStart, nodeEnd, classTotals.data(), ref.lct.data(), &ref.bestVar, &ref.decrease,
                          &ref.bestCut, caseList.data(), &ref.status, nVarTry, caseWeight.data(), ref.right.data(),
                          ref.left.data(), poolSize, ref.pool.data());
    ref.draws = hostDrawCount();
    EXPECT_EQ(lib.draws, ref.draws);
    EXPECT_EQ(lib.bestVar, ref.bestVar);
    EXPECT_EQ(lib.bestCut, ref.bestCut);
    EXPECT_EQ(lib.status, ref.status);
    EXPECT_TRUE(sameDouble(lib.decrease, ref.decrease)) << lib.decrease << " " << ref.decrease;
    CROSSCHECK_DOUBLES("classTotals", totals, classTotals);
    // Partitioning needs a split to work with, so the test ends here when the search reported a
    // status other than 0 or found no variable.
    if (ref.status != 0 || lib.status != 0 || ref.bestVar == 0) return;

    std::vector<int> libOrder = order, refOrder = order, libList = caseList, refList = caseList;
    std::vector<int> libScratch(nCase, 0), refScratch(nCase, 0), libLeft(nCase, kSentinelInt),
        refLeft(nCase, kSentinelInt);
    int libEnd = kSentinelInt, refEnd = kSentinelInt;
    // Both partitions use the reference's split. A difference in the search has been reported
    // above and does not spread into this part.
    int bestVar = ref.bestVar, bestCut = ref.bestCut;
    inCall([&] {
        ::movedata_(libOrder.data(), libScratch.data(), &nVar, &nCase, &nodeStart, &nodeEnd, libLeft.data(),
                    libList.data(), &bestVar, d.levelCount.data(), &bestCut, &libEnd);
    });
    oracle::movedata(refOrder.data(), refScratch.data(), nVar, nodeStart, nodeEnd, refLeft.data(), refList.data(),
                     bestVar, d.levelCount.data(), bestCut, &refEnd);
    EXPECT_EQ(libEnd, refEnd);
    CROSSCHECK_INTS("orderMatrix", libOrder, refOrder);
    CROSSCHECK_INTS("caseList", libList, refList);
    CROSSCHECK_INTS("goesLeft", libLeft, refLeft);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RootSplitCrossCheck, ::testing::Range(0, 400));

// The categorical searches on random per-level class weights.
class CategoricalSearchCrossCheck : public ::testing::TestWithParam<int> {};

TEST_P(CategoricalSearchCrossCheck, CatmaxAndCatmaxbMatchReference) {
    const int seed = GetParam();
    InputRng rng(static_cast<std::uint64_t>(seed) + 800000);
    // The ordered search takes two classes, so nClass is fixed at 2 for it. The other search is
    // tried with 1 to 5.
    const bool ordered = rng.chance(40);
    int nClass = ordered ? 2 : rng.range(1, 5);
    const std::vector<int> levelChoices = {2, 3, 5, 10, 11, 12, 20, 32};
    int nLevels = rng.pick(levelChoices);
    std::vector<double> lct(static_cast<size_t>(nClass) * 32, 0.0), classTotals(nClass, 0.0), levelTotals(32, 0.0);
    for (int k = 0; k < nLevels; ++k) {
        // A skipped level keeps zero weight in each class, as a level that no case of the node
        // has. The searches must cope with such gaps anywhere in the range.
        if (rng.chance(30)) continue;  // level absent from the node
        for (int j = 0; j < nClass; ++j)
            if (rng.chance(70)) lct[j + k * nClass] = 0.5 * rng.range(0, 6);
    }
    // The totals are derived from the table and not drawn, because the searches get the right side
    // of a split by subtracting from them and would go wrong on totals that do not match.
    double nodeTotal = 0.0;
    for (int j = 0; j < nClass; ++j) {
        for (int k = 0; k < nLevels; ++k) classTotals[j] += lct[j + k * nClass];
        nodeTotal += classTotals[j];
    }
    for (int k = 0; k < nLevels; ++k)
        for (int j = 0; j < nClass; ++j) levelTotals[k] += lct[j + k * nClass];
    // Either a value far below any criterion, so that the first valid split wins, or a multiple of
    // nodeTotal from 0.25 to 1.5 that may be out of reach. The float constant is widened to
    // double, which is not the same number as -1e25 written as a double.
    const double start = rng.chance(70) ? static_cast<double>(-1e25f) : nodeTotal * 0.25 * rng.range(1, 6);
    int libCut = kSentinelInt, refCut = kSentinelInt, libImproved = kSentinelInt, refImproved = kSentinelInt;
    double libCrit = start, refCrit = start;
    // Up to 10 levels fall within exhaustiveMax, while 11 and more go beyond it, so both ranges
    // are covered by the level choices above.
    int maxLevels = 32, exhaustiveMax = 10, randomSubsets = 512;
    hostSetSeed(seed);
    inCall([&] {
        if (ordered)
            ::catmaxb_(&nodeTotal, lct.data(), classTotals.data(), &nClass, &nLevels, &libCut, &libCrit,
                       &libImproved, levelTotals.data());
        else
            ::catmax_(&nodeTotal, lct.data(), classTotals.data(), &nClass, &nLevels, &libCut, &libCrit,
                      &libImproved, &maxLevels, &exhaustiveMax, &randomSubsets);
    });
    const long long libDraws = hostDrawCount();
    hostSetSeed(seed);
    if (ordered)
        oracle::catmaxb(nodeTotal, lct.data(), classTotals.data(), nClass, nLevels, &refCut, &refCrit, &refImproved,
                        levelTotals.data());
    else
        oracle::catmax(nodeTotal, lct.data(), classTotals.data(), nClass, nLevels, &refCut, &refCrit, &refImproved,
                       exhaustiveMax, randomSubsets);
    // hostDrawCount now stands for the reference alone, since the seed was set again before its
    // run.
    EXPECT_EQ(libDraws, hostDrawCount());
    EXPECT_EQ(libCut, refCut) << "nLevels " << nLevels << " nClass " << nClass;
    EXPECT_EQ(libImproved, refImproved);
    EXPECT_TRUE(sameDouble(libCrit, refCrit)) << libCrit << " " << refCrit;
}

INSTANTIATE_TEST_SUITE_P(Seeds, CategoricalSearchCrossCheck, ::testing::Range(0, 300));

// Vote counting on random votes, counts and cutoffs.
class VoteCrossCheck : public ::testing::TestWithParam<int> {};

TEST_P(VoteCrossCheck, OobAndTestSetErrorMatchReference) {
    const int seed = GetParam();
    InputRng rng(static_cast<std::uint64_t>(seed) + 900000);
    // There may be no case at all. The arrays still get one element, so that data() gives a usable
    // pointer.
    const int nCase = rng.range(0, 30);
    const int nClass = rng.range(1, 5);
    std::vector<int> label(std::max(nCase, 1)), count(std::max(nCase, 1)), votes(std::max(nCase * nClass, 1));
    std::vector<double> cutoff(nClass);
    // Equal cutoffs make ties between classes likely, and the draw counts compared below show
    // whether both sides treat them alike. Other cutoffs need not sum to 1.
    for (double &c : cutoff) c = rng.chance(50) ? 1.0 / nClass : 0.1 * rng.range(1, 10);
    for (int n = 0; n < nCase; ++n) {
        label[n] = rng.range(1, nClass);
        // A count of 0 is a case that was never out of the bag and has no votes.
        count[n] = rng.chance(20) ? 0 : rng.range(1, 6);
        int left = count[n];
        for (int c = 0; c < nClass; ++c) {
            // The last class takes what is left, so the votes of a case sum to its count. With a
            // count of 5 and three classes, picks of 2 and 1 leave 2 for the last.
            const int v = c == nClass - 1 ? left : rng.range(0, left);
            votes[c + n * nClass] = v;
            left -= v;
        }
    }
    // Stands in for two parameters of the library that the reference does not have.
    std::vector<int> unused(std::max(nCase, 1), 0);
    std::vector<int> libWrong(std::max(nCase, 1), kSentinelInt), refWrong = libWrong;
    std::vector<int> libClass(std::max(nCase, 1), kSentinelInt), refClass = libClass;
    // One entry more than there are classes. The sentinel shows which of them are written.
    std::vector<double> libErr(nClass + 1, kSentinel), refErr = libErr;
    hostSetSeed(seed);
    inCall([&] {
        ::oob(nCase, nClass, unused.data(), label.data(), unused.data(), libWrong.data(), votes.data(), count.data(),
              libErr.data(), libClass.data(), cutoff.data());
    });
    const long long libDraws = hostDrawCount();
    hostSetSeed(seed);
    oracle::oob(nCase, nClass, label.data(), refWrong.data(), votes.data(), count.data(), refErr.data(),
                refClass.data(), cutoff.data());
    EXPECT_EQ(libDraws, hostDrawCount());
    CROSSCHECK_INTS("oobWrong", libWrong, refWrong);
    CROSSCHECK_INTS("oobClass", libClass, refClass);
    CROSSCHECK_DOUBLES("errorRate", libErr, refErr);

    // The test-set counterpart: votes as doubles, the tree's classes added.
    const int nTest = nCase;
    const int nVotes = rng.range(1, 7);
    std::vector<double> testVotes(std::max(nTest * nClass, 1));
    std::vector<int> treeClass(std::max(nTest, 1)), classCount(nClass, 0);
    for (int n = 0; n < nTest; ++n) {
        treeClass[n] = rng.range(1, nClass);
        for (int c = 0; c < nClass; ++c) testVotes[c + n * nClass] = votes[c + n * nClass];
        // Counted from the labels in use, so a class without a case has 0 here and tests the
        // division by its count.
        classCount[label[n] - 1] += 1;
    }
    const int testLabelled = rng.chance(70) ? 1 : 0;
    std::vector<double> libVotes = testVotes, refVotes = testVotes;
    // Filled again, or results of the first half could hide a cell that the second half does not
    // write.
    std::fill(libClass.begin(), libClass.end(), kSentinelInt);
    refClass = libClass;
    std::fill(libErr.begin(), libErr.end(), kSentinel);
    refErr = libErr;
    // Another seed than for the first half, so the two parts do not run on the same random
    // numbers.
    hostSetSeed(seed + 1);
    inCall([&] {
        ::TestSetError(libVotes.data(), treeClass.data(), label.data(), libClass.data(), nTest, nClass, nVotes,
                       libErr.data(), testLabelled, classCount.data(), cutoff.data());
    });
    const long long libTestDraws = hostDrawCount();
    hostSetSeed(seed + 1);
    oracle::TestSetError(refVotes.data(), treeClass.data(), label.data(), refClass.data(), nTest, nClass, nVotes,
                         refErr.data(), testLabelled, classCount.data(), cutoff.data());
    EXPECT_EQ(libTestDraws, hostDrawCount());
    // The votes are changed in place, so they are results here as well as input.
    CROSSCHECK_DOUBLES("testVotes", libVotes, refVotes);
    CROSSCHECK_INTS("testClass", libClass, refClass);
    CROSSCHECK_DOUBLES("errorRate", libErr, refErr);
}

INSTANTIATE_TEST_SUITE_P(Seeds, VoteCrossCheck, ::testing::Range(0, 300));

class SamplingHelpersCrossCheck : public ::testing::TestWithParam<int> {};

TEST_P(SamplingHelpersCrossCheck, NormClassWtAndCreateClassMatchReference) {
    const int seed = GetParam();
    InputRng rng(static_cast<std::uint64_t>(seed) + 1000000);
    const int nClass = rng.range(1, 5);
    const int nCase = rng.range(1, 60);
    std::vector<int> classCount(nClass, 0), label(nCase);
    for (int &c : label) {
        c = rng.range(1, nClass);
        classCount[c - 1] += 1;
    }
    const int useWeights = rng.chance(50) ? 1 : 0;
    std::vector<double> weight(nClass);
    // Most multiples of 0.1 are not exact in binary, so a different order of arithmetic in the
    // scaling can show in the last bits.
    for (double &w : weight) w = 0.1 * rng.range(1, 30);
    std::vector<double> libWeight = weight, refWeight = weight;
    ::normClassWt(label.data(), nCase, nClass, useWeights, libWeight.data(), classCount.data());
    oracle::normClassWt(nCase, nClass, useWeights, refWeight.data(), classCount.data());
    CROSSCHECK_DOUBLES("classWeight", libWeight, refWeight);

    // A generator of its own keeps this data independent of how many numbers the first half took.
    InputRng dataRng(static_cast<std::uint64_t>(seed) + 1100000);
    Data d = makeData(dataRng, 1);
    const int nReal = d.nCase;
    // Room for twice the cases. The real ones fill the first half, as values lie case by case, and
    // the second half holds the sentinel until createClass fills it.
    std::vector<double> x(static_cast<size_t>(d.nVar) * 2 * nReal, kSentinel);
    std::copy(d.x.begin(), d.x.end(), x.begin());
    std::vector<double> libX = x, refX = x;
    hostSetSeed(seed);
    inCall([&] { ::createClass(libX.data(), nReal, 2 * nReal, d.nVar); });
    const long long libDraws = hostDrawCount();
    hostSetSeed(seed);
    oracle::createClass(refX.data(), nReal, 2 * nReal, d.nVar);
    EXPECT_EQ(libDraws, hostDrawCount());
    // Compares both halves, so it also shows a change to the real cases, which must come out alike
    // on both sides.
    CROSSCHECK_DOUBLES("x", libX, refX);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SamplingHelpersCrossCheck, ::testing::Range(0, 100));

}  // namespace
}  // namespace oracle
