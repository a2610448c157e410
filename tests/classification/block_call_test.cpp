// The trainer called as a block's run calls it (a sink, on a block's own
// thread and stream): a block of a forest of several, whose out-of-bag and
// test outputs combination makes again, grows the same trees as a block
// whose outputs are kept, and makes the same votes for every tree but its
// last; with one tree it reads and writes no vote array at all.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "classification/classification.h"
#include "classification/forest_training.h"
#include "classrf_fixture.h"
#include "context/context.h"
#include "forest/options.h"
#include "forest/problem.h"
#include "forest/tree_sink.h"
#include "rcompat/lecuyer_stream.h"

namespace thornbeck::testing {
namespace {

// Trains a forest into a tree sink under a thread context, twice for each shape, and compares the
// two results. grow makes the data, sizes the arrays, seeds the stream and hands the BlockCall to
// runCall, which builds the presort and the argument list and calls trainForest. Both runs of a
// shape start from the same data and stream state, so a difference can come only from the replayed
// flag or from the null vote arrays. The BlockCall owns everything the trainer writes to, and its
// destructor releases the sink, so comparisons must end before it goes.
struct BlockCall {
    ClassRFCall call;
    bool replayed = false;
    bool voteArrays = true;  // false: the vote arrays are passed null
    forest::TreeSink sink;
    std::vector<int> oobCount;
    // Storage behind the two matrix pointers in presort; resizing either vector after runCall has
    // set those pointers would leave them dangling.
    std::vector<int> order, rank;
    forest::SharedPresort presort;
    ~BlockCall() { sink.release(); }
};

void runCall(void *data) {
    auto &b = *static_cast<BlockCall *>(data);
    ClassRFCall &c = b.call;
    int dims[2] = {c.nVar, c.nRealCase};
    forest::ClassificationOptions options = forest::decodeClassificationOptions(c.options.data());
    // The trees are read from the sink, so nothing is kept in the call's own arrays; prepare gave
    // the node arrays a single slice, which fits keepForest off.
    options.keepForest = false;
    options.keepInBag = false;
    options.traceEvery = 0;
    // Yields null for each array it wraps when voteArrays is false: the out-of-bag classes, votes
    // and counts, and the test votes and classes.
    const auto votes = [&](auto &v) { return b.voteArrays ? v.data() : nullptr; };
    const int nCase = c.nCase();
    b.oobCount.assign(b.voteArrays ? static_cast<size_t>(nCase) : 0, 0);
    b.order.assign(static_cast<size_t>(c.nVar) * nCase, 0);
    b.rank.assign(static_cast<size_t>(c.nVar) * nCase, 0);
    // Fills order and rank, so both must have their full size first: 5 variables by 3000 cases
    // makes 15000 entries each.
    classification::buildPresort(c.x.data(), c.levelCount.data(), classification::ContiguousRows{c.nVar, nCase},
                                 b.order.data(), b.rank.data());
    b.presort.orderMatrix = b.order.data();
    b.presort.rankMatrix = b.rank.data();
    // The initializer is positional, so its entries must stay in the order of the ForestArguments
    // members. It points into the call, the BlockCall and the local dims, which all outlive
    // trainForest.
    const classification::ForestArguments args{
        c.x.data(), dims, c.classLabel.data(), &c.nClass, c.levelCount.data(), &c.maxLevels,
        c.sampleSize.data(), c.stratum.data(), options, &c.ntree, &c.nVarTry, &c.useClassWeights,
        c.classWeight.data(), c.cutoff.data(), &c.minNodeSize, votes(c.oobClass), votes(c.oobVotes),
        c.proximity.data(), c.importance.data(), c.importanceSD.data(), c.localImportance.data(), &c.maxNodes,
        c.nodeCount.data(), c.nodeState.data(), c.splitVar.data(), c.childPair.data(), c.nodeClass.data(),
        c.splitPoint.data(), c.oobErrorRate.data(), &c.hasTest, c.xTest.data(), c.testLabel.data(), &c.nTest,
        votes(c.testVotes), votes(c.testClass), &c.testLabelled, c.proxTest.data(), c.testErrorRate.data(),
        c.keptInBag.data(), c.splitGain.data(), &c.condMaxSplits, c.lastGroupCode.data(),
        c.lastPermutedX.data(), c.condVarMask.data(), &b.sink, votes(b.oobCount), nullptr, &b.presort,
        nullptr, b.replayed};
    classification::trainForest(args);
}

struct Shape {
    // Labels failed expectations and becomes the suffix of the test name, so it must be unique and
    // hold only letters, digits and underscores.
    const char *name;
    int nClass;
    int factorLevels;  // 0: every variable numeric; above 32: split on ordered levels
    bool importance;
    bool testSet;
};

// The seeds are constants, so two calls with the same shape and ntree differ only in replayed and
// voteArrays.
std::unique_ptr<BlockCall> grow(const Shape &shape, int ntree, bool replayed, bool voteArrays) {
    auto b = std::make_unique<BlockCall>();
    ClassRFCall &c = b->call;
    std::vector<int> levels;
    if (shape.factorLevels > 0) levels.push_back(shape.factorLevels);
    // A factor takes the last variable: with 40 levels, variable 5 is categorical and variables 1
    // to 4 stay numeric.
    fillRandomProblem(c, 11, 5, 3000, shape.nClass, 40, levels);
    c.options[kReplace] = 1;
    c.options[kDoImportance] = shape.importance ? 1 : 0;
    c.ntree = ntree;
    c.nVarTry = 2;
    if (shape.testSet) {
        ClassRFCall test;
        fillRandomProblem(test, 12, 5, 400, shape.nClass, 40, levels);
        c.hasTest = 1;
        c.nTest = test.nRealCase;
        c.xTest = test.x;
        c.testLabel = test.classLabel;
        c.testLabelled = 1;
    }
    // Must follow the settings of ntree, nTest and the options, because the output sizes are
    // computed from them.
    c.prepare();
    b->replayed = replayed;
    b->voteArrays = voteArrays;
    context::ThreadContext ctx;
    ctx.stream = rcompat::lecuyerSeeded(9);
    ctx.ownImportanceStream = shape.importance;
    ctx.importanceStream = rcompat::lecuyerNextSubstream(ctx.stream);
    EXPECT_EQ(context::runAbandonable(ctx, runCall, b.get()), context::kNone) << shape.name;
    ctx.reclaim();
    return b;
}

// Copies only the used entries, so comparing two results checks both length and content.
template <typename T>
std::vector<T> held(const forest::GrowArray<T> &a) {
    return std::vector<T>(a.data, a.data + a.size);
}

void expectSameTrees(const forest::TreeSink &a, const forest::TreeSink &b, const char *name) {
    EXPECT_EQ(held(a.nodeCount), held(b.nodeCount)) << name;
    EXPECT_EQ(held(a.nodeState), held(b.nodeState)) << name;
    EXPECT_EQ(held(a.childPair), held(b.childPair)) << name;
    EXPECT_EQ(held(a.splitVar), held(b.splitVar)) << name;
    EXPECT_EQ(held(a.nodeClass), held(b.nodeClass)) << name;
    EXPECT_EQ(held(a.splitPoint), held(b.splitPoint)) << name;
    EXPECT_EQ(held(a.splitGain), held(b.splitGain)) << name;
    EXPECT_EQ(held(a.inBag), held(b.inBag)) << name;
    EXPECT_EQ(held(a.levelSetWords), held(b.levelSetWords)) << name;
    EXPECT_EQ(held(a.levelSets), held(b.levelSets)) << name;
    EXPECT_EQ(held(a.nodeInBag), held(b.nodeInBag)) << name;
}

class ReplayedBlock : public ::testing::TestWithParam<Shape> {};

TEST_P(ReplayedBlock, GrowsTheSameTreesAndVotesForAllButItsLastTree) {
    const Shape &shape = GetParam();
    const int ntree = 4;
    const auto kept = grow(shape, ntree, false, true);
    const auto replayed = grow(shape, ntree, true, true);
    // Two empty sinks would compare equal; this makes sure there is something to compare.
    ASSERT_GT(kept->sink.nodeState.size, ntree);
    expectSameTrees(kept->sink, replayed->sink, shape.name);
    // Every tree's rates but the last tree's, and with importance (which
    // routes every case) the last tree's and its votes as well.
    const ClassRFCall &k = kept->call;
    const ClassRFCall &r = replayed->call;
    // Each tree has one overall rate and one per class. Two classes without importance compare 3 *
    // 3 = 9 of the 12 entries; three classes with importance compare all 4 * 4 = 16.
    const long rows = static_cast<long>(k.classes() + 1) * (shape.importance ? ntree : ntree - 1);
    EXPECT_EQ(std::vector<double>(k.oobErrorRate.begin(), k.oobErrorRate.begin() + rows),
              std::vector<double>(r.oobErrorRate.begin(), r.oobErrorRate.begin() + rows))
        << shape.name;
    if (shape.testSet) {
        EXPECT_EQ(std::vector<double>(k.testErrorRate.begin(), k.testErrorRate.begin() + rows),
                  std::vector<double>(r.testErrorRate.begin(), r.testErrorRate.begin() + rows))
            << shape.name;
    }
    if (shape.importance) {
        EXPECT_EQ(k.oobVotes, r.oobVotes) << shape.name;
        EXPECT_EQ(k.importance, r.importance) << shape.name;
        EXPECT_EQ(k.importanceSD, r.importanceSD) << shape.name;
    } else {
        // The last tree cast no vote, and drew no tie for one.
        EXPECT_NE(k.oobVotes, r.oobVotes) << shape.name;
    }
}

TEST_P(ReplayedBlock, OfOneTreeTouchesNoVoteArray) {
    const Shape &shape = GetParam();
    const auto kept = grow(shape, 1, false, true);
    // Importance routes every case and votes: it needs the arrays.
    const auto replayed = grow(shape, 1, true, shape.importance);
    expectSameTrees(kept->sink, replayed->sink, shape.name);
    EXPECT_EQ(kept->call.importance, replayed->call.importance) << shape.name;
}

INSTANTIATE_TEST_SUITE_P(Shapes, ReplayedBlock,
                         ::testing::Values(Shape{"two_classes_and_a_test_set", 2, 0, false, true},
                                           Shape{"four_classes_and_a_wide_factor", 4, 40, false, false},
                                           Shape{"importance", 3, 0, true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace thornbeck::testing
