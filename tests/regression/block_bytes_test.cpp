// What a regression block holds, as regressionBlockBytes states it, against
// the heap a block's trainer run really holds when its last tree is kept
// (its scratch and its compact trees, all still live then). The block reads
// a forest's shared presort and variable-major x, made before it starts,
// and keeps no running outputs, as a block of a forest of blocks.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "context/context.h"
#include "forest/problem.h"
#include "forest/tree_sink.h"
#include "rcompat/lecuyer_stream.h"
#include "regression/forest_training.h"
#include "regression/regression.h"
#include "regression_fixture.h"
#include "support/heap_in_use.h"

namespace thornbeck::testing {
namespace {

struct BlockRun {
    const RegRFCall *call = nullptr;
    int ntree = 1;
    int sampleSize = 0;
    forest::TreeSink sink;
    forest::SharedPresort presort;
    std::vector<double> oobPred, importance, importanceSD, oobMse, testPred, testMse, biasCoef, unused;
    std::vector<int> nodeCount, oobCount, unusedInt;
    double held = 0;  // heap the run holds when its last tree is kept
};

void runBlock(void *data) {
    auto &run = *static_cast<BlockRun *>(data);
    const RegRFCall &c = *run.call;
    double *d = run.unused.data();
    int *i = run.unusedInt.data();
    const regression::ForestArgs args{
        .x = const_cast<double *>(c.x.data()), .y = c.y.data(), .nCase = c.nCase, .nVar = c.nVar,
        .sampleSize = run.sampleSize, .minNodeSize = 5, .maxNodes = 2 * run.sampleSize + 1, .ntree = run.ntree,
        .nVarTry = 2, .doImportance = false, .doLocalImportance = false, .permRepeats = 1,
        .levelCount = c.levelCount.data(), .maxLevels = 1, .traceEvery = run.ntree + 1, .doProximity = false,
        .oobProx = 0, .biasCorr = false, .oobPred = run.oobPred.data(), .importance = run.importance.data(),
        .localImportance = d, .importanceSD = run.importanceSD.data(), .proximity = d,
        .nodeCount = run.nodeCount.data(), .nodeState = i, .leftChild = i, .rightChild = i, .nodeValue = d,
        .splitVar = i, .splitPoint = d, .oobMse = run.oobMse.data(), .keepForest = false, .keepInBag = false,
        .keepLastPermutation = false, .replace = true, .hasTest = false, .xTest = d, .nTest = 0, .yTest = d,
        .testLabelled = 0, .testPred = run.testPred.data(), .proxTest = d, .testMse = run.testMse.data(),
        .biasCoef = run.biasCoef.data(), .oobCount = run.oobCount.data(), .keptInBag = i, .nodeSumSq = d,
        .splitGain = d, .condMaxSplits = 0, .lastGroupCode = i, .lastPermutedX = d, .condVarMask = i,
        .sink = &run.sink, .oobPairCountStore = nullptr, .sharedPresort = &run.presort,
        .runningOutputs = false};
    const double before = heapInUse();
    regression::trainForest(args);
    run.held = heapInUse() - before;
}

struct Shape {
    const char *name;
    int ntree;
    int sampleDivisor;  // the sample is nCase / sampleDivisor draws
};

class RegressionBlockBytes : public ::testing::TestWithParam<Shape> {};

TEST_P(RegressionBlockBytes, StatesWhatABlockHolds) {
    if (!kHeapIsCounted) GTEST_SKIP() << "heap not counted under the address sanitizer";
    const Shape &shape = GetParam();
    RegRFCall call;
    fillRandom(call, 100000, 5, 11);
    const int nCase = call.nCase;
    const int nVar = call.nVar;

    // The forest's presort and variable-major x, which the block reads and
    // does not count.
    std::vector<int> casePresort(static_cast<size_t>(nVar) * nCase), binCount(nVar), cases(nCase);
    std::vector<unsigned char> presorted(nVar), caseRank(static_cast<size_t>(nVar) * nCase);
    std::vector<double> binValue(static_cast<size_t>(nVar) * regression::kMaxBins), keys(nCase);
    std::vector<double> xByVariable(static_cast<size_t>(nVar) * nCase);
    regression::presortCases(call.x.data(), nCase, nVar, call.levelCount.data(), casePresort.data(),
                             presorted.data(), binCount.data(), binValue.data(), caseRank.data(), keys.data(),
                             cases.data());
    for (int v = 0; v < nVar; ++v)
        for (int n = 0; n < nCase; ++n)
            xByVariable[static_cast<size_t>(v) * nCase + n] = call.x[static_cast<size_t>(n) * nVar + v];

    auto run = std::make_unique<BlockRun>();
    run->call = &call;
    run->ntree = shape.ntree;
    run->sampleSize = nCase / shape.sampleDivisor;
    run->presort = forest::SharedPresort{.presorted = presorted.data(), .binCount = binCount.data(),
                                         .binValue = binValue.data(), .casePresort = casePresort.data(),
                                         .caseRank = caseRank.data(), .xByVariable = xByVariable.data()};
    run->oobPred.assign(nCase, 0.0);
    run->oobCount.assign(nCase, 0);
    run->importance.assign(nVar, 0.0);
    run->importanceSD.assign(nVar, 0.0);
    run->oobMse.assign(shape.ntree, 0.0);
    run->testMse.assign(shape.ntree, 0.0);
    run->testPred.assign(1, 0.0);
    run->biasCoef.assign(2, 0.0);
    run->nodeCount.assign(shape.ntree, 0);
    run->unused.assign(1, 0.0);
    run->unusedInt.assign(static_cast<size_t>(nVar) * nVar, 0);
    context::ThreadContext ctx;
    ctx.stream = rcompat::lecuyerSeeded(3);
    ASSERT_EQ(context::runAbandonable(ctx, runBlock, run.get()), context::kNone);
    ctx.reclaim();
    ASSERT_EQ(run->sink.nodeCount.size, shape.ntree);
    int largest = 0;
    for (int t = 0; t < shape.ntree; ++t) largest = std::max(largest, run->sink.nodeCount.data[t]);
    run->sink.release();

    const double stated = static_cast<double>(
        regression::regressionBlockBytes(nCase, nVar, run->sampleSize, largest, shape.ntree, 1));
    // The statement is on the high side (the room of the trees' arrays at
    // its largest, the runner's outputs and the copy into the block's
    // result, which lie outside the trainer's run, counted too): what the
    // run holds stays below it, and not far below it.
    EXPECT_LE(run->held, stated) << shape.name;
    EXPECT_GE(run->held, 0.7 * stated) << shape.name;
}

INSTANTIATE_TEST_SUITE_P(Shapes, RegressionBlockBytes,
                         ::testing::Values(Shape{"oneTree", 1, 1}, Shape{"threeTrees", 3, 1},
                                           Shape{"halfSample", 2, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace thornbeck::testing
