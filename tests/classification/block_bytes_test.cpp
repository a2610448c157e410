// What a classification block holds, as classificationBlockBytes states
// it, against the heap a block's run really holds once its result is kept
// (the trainer's scratch and its sink, the runner's copy of x and running
// outputs, and the result, all still live then).
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "classification/classification.h"
#include "classification/forest_training.h"
#include "classrf_fixture.h"
#include "context/context.h"
#include "forest/block_result.h"
#include "forest/options.h"
#include "forest/problem.h"
#include "forest/tree_sink.h"
#include "rcompat/lecuyer_stream.h"
#include "support/heap_in_use.h"

namespace thornbeck::testing {
namespace {

// Everything one block's run needs and leaves behind. The members outlive runBlock, so the copy of
// x, the running outputs, the sink and the result are all still allocated when the heap is read,
// and the test can look at the sink afterwards.
struct BlockRun {
    ClassRFCall *call;
    bool replayed = false;  // one block of a forest of several
    forest::TreeSink sink;
    // What the block's runner holds besides: its copy of x, its running
    // outputs (none when no tree votes) and, at the end, its result.
    std::vector<double> x;
    std::vector<int> oobClass, oobVotes, oobCount, testClass;
    std::vector<double> testVotes;
    forest::BlockResult result;
    std::vector<int> order, rank;  // the forest's presort, which a block shares
    forest::SharedPresort presort;
    // Heap in use once the presort is built and before the run's own allocations; held is the
    // growth from here.
    double before = 0;
    double held = 0;  // heap held by the run once its result is kept
};

// Copies the entries in use into a vector of the result's own. The sink keeps its arrays, so both
// count in the heap until the sink is released.
template <typename T>
void keep(std::vector<T> &to, const forest::GrowArray<T> &from) {
    to.assign(from.data, from.data + from.size);
}

// Runs one block as the callback of runAbandonable, which passes the BlockRun as a plain pointer.
// The order matters: presort, first heap reading, copy of x and running outputs, training, result,
// second heap reading.
void runBlock(void *data) {
    auto &run = *static_cast<BlockRun *>(data);
    ClassRFCall &c = *run.call;
    int dims[2] = {c.nVar, c.nRealCase};
    forest::ClassificationOptions options = forest::decodeClassificationOptions(c.options.data());
    // Changed in this local copy only; the problem whose bytes the test states decodes the call's
    // options anew. The trees reach the result through the sink.
    options.keepForest = false;
    options.keepInBag = false;
    options.traceEvery = 0;
    const int nCase = c.nCase();
    // Filled before the first heap reading, so that the presort shared by the forest's blocks is
    // not charged to this one. The cast makes the product a size_t before it can overflow an int.
    run.order.assign(static_cast<size_t>(c.nVar) * nCase, 0);
    run.rank.assign(static_cast<size_t>(c.nVar) * nCase, 0);
    classification::buildPresort(c.x.data(), c.levelCount.data(),
                                 classification::ContiguousRows{c.nVar, nCase}, run.order.data(),
                                 run.rank.data());
    run.presort.orderMatrix = run.order.data();
    run.presort.rankMatrix = run.rank.data();
    run.before = heapInUse();
    // Only a synthetic class or importance gives the run its own x, which then counts as held.
    // Otherwise training reads the call's x and nothing is added.
    if (options.addSyntheticClass || options.doImportance) run.x = c.x;
    double *x = run.x.empty() ? c.x.data() : run.x.data();
    // A synthetic class overrides the flag: the "unsupervised" shape asks for a replayed block,
    // yet runs as one that is not and keeps its votes in the result.
    const bool replayed = run.replayed && !options.addSyntheticClass;
    const bool votes = classification::votingTrees(c.ntree, replayed, options.doImportance) > 0;
    // Without voting trees every running output has length 0, so its memory drops out of the
    // measurement.
    const size_t voted = votes ? static_cast<size_t>(nCase) : 0;
    const size_t votedTests = votes ? static_cast<size_t>(c.nTest) : 0;
    run.oobClass.assign(voted, 0);
    run.oobVotes.assign(voted * c.classes(), 0);
    run.oobCount.assign(voted, 0);
    run.testClass.assign(votedTests, 0);
    run.testVotes.assign(votedTests * c.classes(), 0.0);
    // The arguments are bare pointers into the call and the run, given in the order of the
    // struct's fields. None of these vectors may be resized until trainForest is done.
    const classification::ForestArguments args{
        x, dims, c.classLabel.data(), &c.nClass, c.levelCount.data(), &c.maxLevels,
        c.sampleSize.data(), c.stratum.data(), options, &c.ntree, &c.nVarTry, &c.useClassWeights,
        c.classWeight.data(), c.cutoff.data(), &c.minNodeSize, run.oobClass.data(), run.oobVotes.data(),
        c.proximity.data(), c.importance.data(), c.importanceSD.data(), c.localImportance.data(), &c.maxNodes,
        c.nodeCount.data(), c.nodeState.data(), c.splitVar.data(), c.childPair.data(), c.nodeClass.data(),
        c.splitPoint.data(), c.oobErrorRate.data(), &c.hasTest, c.xTest.data(), c.testLabel.data(), &c.nTest,
        run.testVotes.data(), run.testClass.data(), &c.testLabelled, c.proxTest.data(),
        c.testErrorRate.data(), c.keptInBag.data(), c.splitGain.data(), &c.condMaxSplits,
        c.lastGroupCode.data(), c.lastPermutedX.data(), c.condVarMask.data(), &run.sink, run.oobCount.data(),
        nullptr, &run.presort, nullptr, replayed};
    classification::trainForest(args);
    // The result, as the runner keeps it before the trainer's memory goes.
    forest::BlockResult &r = run.result;
    keep(r.nodeCount, run.sink.nodeCount);
    keep(r.nodeState, run.sink.nodeState);
    keep(r.splitVar, run.sink.splitVar);
    keep(r.splitPoint, run.sink.splitPoint);
    keep(r.splitGain, run.sink.splitGain);
    keep(r.childPair, run.sink.childPair);
    keep(r.nodeClass, run.sink.nodeClass);
    keep(r.inBag, run.sink.inBag);
    keep(r.levelSetWords, run.sink.levelSetWords);
    keep(r.levelSets, run.sink.levelSets);
    keep(r.nodeInBag, run.sink.nodeInBag);
    if (!replayed) {
        r.oobCount = run.oobCount;
        r.oobVotes = run.oobVotes;
        r.oobClass = run.oobClass;
    }
    // x lies case after case, nVar values each, so the synthetic cases start after the real ones.
    // With 6 variables and 30,000 real cases the copy begins at entry 180,000.
    if (options.addSyntheticClass)
        r.syntheticX.assign(x + static_cast<size_t>(c.nVar) * c.nRealCase,
                            x + static_cast<size_t>(c.nVar) * nCase);
    // Read while the trainer's scratch, the sink and the result all exist; after reclaim or
    // release the figure would be too low.
    run.held = heapInUse() - run.before;
}

struct Shape {
    const char *name;
    int nClass;
    int nVar;
    int factorLevels;  // 0: every variable numeric
    bool synthetic;
    bool replace;
    bool importance;
    int ntree;
    bool replayed;
};

class BlockBytes : public ::testing::TestWithParam<Shape> {};

TEST_P(BlockBytes, StatesWhatABlockHolds) {
    if (!kHeapIsCounted) GTEST_SKIP() << "heap not counted under the address sanitizer";
    const Shape &shape = GetParam();
    ClassRFCall call;
    std::vector<int> levels;
    if (shape.factorLevels > 0) levels.push_back(shape.factorLevels);
    fillRandomProblem(call, 7, shape.nVar, 30000, shape.nClass, 1000, levels);
    call.options[kAddSyntheticClass] = shape.synthetic ? 1 : 0;
    call.options[kReplace] = shape.replace ? 1 : 0;
    call.options[kDoImportance] = shape.importance ? 1 : 0;
    if (shape.synthetic) {
        // Labels 1 for the real half, 2 for the synthetic one, as a host passes them.
        fillRandomProblem(call, 7, shape.nVar, 30000, 2, 1000, levels);
        call.nClass = 1;
        call.classLabel.assign(static_cast<size_t>(call.nCase()), 2);
        std::fill(call.classLabel.begin(), call.classLabel.begin() + call.nRealCase, 1);
    }
    call.ntree = shape.ntree;
    call.nVarTry = 2;
    // Multiplied before dividing, so the integer division loses less than one case: 30,000 cases
    // give 60,000 / 3 = 20,000 drawn.
    if (!shape.replace) call.sampleSize[0] = call.nCase() * 2 / 3;
    call.prepare();

    auto run = std::make_unique<BlockRun>();
    run->call = &call;
    run->replayed = shape.replayed;
    context::ThreadContext ctx;
    ctx.stream = rcompat::lecuyerSeeded(5);
    ASSERT_EQ(context::runAbandonable(ctx, runBlock, run.get()), context::kNone);
    // The largest tree is looked up before release, while the sink's node counts can still be
    // read. The memory measured was already stored in held, so freeing it now changes nothing.
    int largest = 0;
    for (int t = 0; t < call.ntree; ++t) largest = std::max(largest, run->sink.nodeCount.data[t]);
    ctx.reclaim();
    run->sink.release();

    forest::ClassificationProblem p{};
    p.x = call.x.data();
    p.nVar = call.nVar;
    p.nRealCase = call.nRealCase;
    p.classLabel = call.classLabel.data();
    p.nClass = call.nClass;
    p.levelCount = call.levelCount.data();
    p.maxLevels = call.maxLevels;
    p.sampleSize = call.sampleSize.data();
    p.sampleSizeCount = 1;
    p.options = forest::decodeClassificationOptions(call.options.data());
    p.nVarTry = call.nVarTry;
    p.maxNodes = call.maxNodes;
    // The statement gets the node count of the largest tree really grown, so the bounds below test
    // the formula and not a guess at tree size.
    const double stated = classification::classificationBlockBytes(p, call.ntree, 1, largest, shape.replayed);
    // The statement is on the high side (node stores and sinks at their
    // largest, all counted at once): what the run holds stays below it, and
    // not far below it.
    EXPECT_LE(run->held, stated) << shape.name;
    // The lower bound keeps the statement useful: for 100 MB stated, the run has to hold between
    // 40 and 100 MB.
    EXPECT_GE(run->held, 0.4 * stated) << shape.name;
}

INSTANTIATE_TEST_SUITE_P(Shapes, BlockBytes,
                         ::testing::Values(
                             Shape{"two classes", 2, 10, 0, false, true, false, 3, false},
                             Shape{"one tree of several blocks", 2, 10, 0, false, true, false, 1, true},
                             Shape{"three trees of several blocks", 2, 10, 0, false, true, false, 3, true},
                             Shape{"five classes, no replacement", 5, 6, 0, false, false, false, 3, false},
                             Shape{"unsupervised", 1, 6, 0, true, true, false, 3, true},
                             Shape{"importance", 2, 6, 0, false, true, true, 3, true},
                             Shape{"a factor", 3, 6, 12, false, true, false, 1, true}),
                         [](const auto &info) {
                             // GoogleTest names take only letters, digits and underscores, so "two
                             // classes" becomes two_classes. Two shapes must not end up with the
                             // same name. The cast is needed because isalnum is undefined for
                             // negative char values.
                             std::string name = info.param.name;
                             for (char &ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// The short form taking only sizes must agree exactly with the full one for a numeric problem
// drawn with replacement, one tree and one block. x and the labels stay null, so the statement has
// to come from the sizes alone.
TEST(BlockBytes, PlainCaseIsTheProblemOfItsShape) {
    std::vector<int> levels(4, 1);
    int drawn = 1000;
    forest::ClassificationProblem p{};
    p.nVar = 4;
    p.nRealCase = 1000;
    p.nClass = 3;
    p.levelCount = levels.data();
    p.maxLevels = 1;
    p.sampleSize = &drawn;
    p.sampleSizeCount = 1;
    p.options.replace = true;
    p.nVarTry = 2;
    p.maxNodes = 2001;
    EXPECT_EQ(classification::classificationBlockBytesFor(1000, 4, 3, 1000, 150),
              classification::classificationBlockBytes(p, 1, 1, 150));
    // More nodes, more cases or more variables never hold less.
    EXPECT_LT(classification::classificationBlockBytesFor(1000, 4, 3, 1000, 150),
              classification::classificationBlockBytesFor(1000, 4, 3, 1000, 300));
    // The cases drawn grow along with the cases, from 1,000 to 2,000, while the nodes stay at 150.
    EXPECT_LT(classification::classificationBlockBytesFor(1000, 4, 3, 1000, 150),
              classification::classificationBlockBytesFor(2000, 4, 3, 2000, 150));
    EXPECT_LT(classification::classificationBlockBytesFor(1000, 4, 3, 1000, 150),
              classification::classificationBlockBytesFor(1000, 8, 3, 1000, 150));
}

}  // namespace
}  // namespace thornbeck::testing
