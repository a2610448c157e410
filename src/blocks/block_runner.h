// Growing a forest as blocks: block b is one trainer run of its share of the
// trees on L'Ecuyer-CMRG stream b, where stream 0 is the state that
// set.seed(seed, kind = "L'Ecuyer-CMRG") leaves and stream b + 1 is
// parallel::nextRNGStream(stream b). Block b holds blockTrees trees, the
// last block of a forest fewer when ntree is not a multiple. A block depends
// on nothing but the data, the settings, the seed, blockTrees and b, so the
// blocks of a forest may be grown on any number of threads, processes or
// machines, in any order.
//
// Blocks run on worker threads, each under a context of its own (see
// context/context.h). The calling thread alone talks to the host: it prints
// a line per finished block when asked, and polls for an interrupt through
// R_ToplevelExec, so that the host never jumps out of it while workers run.
// An interrupt, or a worker that runs out of memory, stops every block; all
// their memory is reclaimed before the run returns.
//
// The single-stream run is one block on the host's own stream, on the
// calling thread: exactly the plain trainer call, with the trees kept
// compactly.
#ifndef THORNBECK_BLOCK_RUNNER_H
#define THORNBECK_BLOCK_RUNNER_H

#include <cstdint>
#include <vector>

#include "forest/block_result.h"
#include "forest/problem.h"
#include "rcompat/lecuyer_stream.h"

namespace thornbeck::blocks {

using forest::BlockResult;
using forest::ClassificationProblem;
using forest::ForestKind;
using forest::Problem;
using forest::RegressionProblem;

// kRunOverBudget: the forest's shared data and one block would exceed the
// memory budget, and nothing was grown; or, later, the next block would not
// fit beside the blocks grown, and the run stopped (their memory is freed).
enum RunStatus : int { kRunOk = 0, kRunInterrupted = 1, kRunOutOfMemory = 2, kRunOverBudget = 3 };

// How a forest is grown.
struct GrowthPlan {
    bool singleStream = false;
    int ntree = 0;       // trees of the whole forest
    int blockTrees = 0;  // trees per block (blocks only)
    int firstBlock = 0;  // first block to grow
    int blockCount = 0;  // blocks to grow from firstBlock
    int threads = 1;
    int traceEvery = 0;  // single stream: the trainer's table; blocks: a line per finished block
    std::int32_t seed = 0;
    bool keepLeafCases = false;  // regression: keep every tree's leaf cases
    // Bytes the run may hold at once (blocks/memory_budget.h): blocks start
    // only while the shared data, the finished blocks' results and the
    // blocks in flight stay within it. 0: what the system can give, less a
    // margin; negative: no budget.
    double memoryLimit = 0;
};

// What a run's budget came to: the least it needed (the shared data and one
// block), the budget (0: none) and the most blocks it had in flight.
struct RunMemory {
    double shared = 0;
    double need = 0;
    double limit = 0;
    int mostInFlight = 0;
    // The most the budget held when a block started beside others: the
    // shared data, the finished results and the in-flight estimates.
    double mostReserved = 0;
    // The most a grown block held at its peak, as measured (0: none grown).
    double mostPeak = 0;
};

int blockCountFor(int ntree, int blockTrees);
int treesInBlock(int ntree, int blockTrees, int block);

// Stream b of a seed.
rcompat::LecuyerState blockStream(std::int32_t seed, int block);

// The stream a block's permutation importance draws from: the next
// substream of the block's stream, parallel::nextRNGSubStream(stream b),
// 2^76 draws on, far beyond any block's own draws. So the trees of a block
// do not depend on whether importance was asked for.
rcompat::LecuyerState importanceStreamOf(const rcompat::LecuyerState &blockStream);

// Grows the blocks of the plan (or the single-stream run) into `blocks`, in
// block order. Returns a RunStatus; on failure `blocks` is left empty.
// The budget's figures go to `memory` when given, and to the calling
// thread's record (lastMemoryRecord) either way.
int growBlocks(const Problem &problem, const GrowthPlan &plan, std::vector<BlockResult> &blocks,
               RunMemory *memory = nullptr);

// A block's (or single-stream run's) outputs finished as the plain
// trainer finishes them, from its raw sums: what regRF or classRF returns
// for that run. The sizes are those of the trainer's outputs.
struct FinishedRegression {
    std::vector<double> oobPred, importance, importanceSD, localImportance, proximity, testPred,
        proxTest, biasCoef;
};
struct FinishedClassification {
    std::vector<double> importance, importanceSD, localImportance, proximity, proxTest;
};
void finishRegression(const Problem &problem, const BlockResult &block, FinishedRegression &out);
void finishClassification(const Problem &problem, const BlockResult &block, FinishedClassification &out);

}  // namespace thornbeck::blocks

#endif
