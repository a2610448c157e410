// The memory a forest's run holds, for the block runner's budget: the
// forest's shared data (its one presort), each block in flight (its scratch,
// its trees as they grow, what it leaves behind) and each finished block's
// result. The runner starts a block only while these stay within the
// budget, and refuses a run whose shared data and one block already exceed
// it. Which blocks run at once changes no result: blocks are independent
// and keep their streams.
//
// The per-block figures are the trainers' own (regressionBlockBytes,
// classificationBlockBytes), on the high side; trees are sized by the most
// nodes they can grow until finished trees tell. Once a block of as many trees
// has finished, what it really held at its peak (its context's count, its
// sink and its result) sizes later ones instead. The finished blocks'
// results are counted as they are.
#ifndef THORNBECK_BLOCKS_MEMORY_BUDGET_H
#define THORNBECK_BLOCKS_MEMORY_BUDGET_H

#include <cstddef>
#include <string>
#include <vector>

#include "forest/block_result.h"
#include "forest/problem.h"
#include "forest/tree_sink.h"

namespace thornbeck::blocks {

// Bytes of the presort every block of a run reads (block_runner.cpp builds
// it): regression the case orders, ranks and the variable-major copy of x,
// classification the order and rank matrices.
double sharedBytes(const forest::Problem &problem);

// Bytes one block of `trees` trees holds at its peak while it grows on up
// to `treeThreads` threads: its scratch, its trees (with their leaf cases
// when kept) and its result. With `nodesPerTree` above 0 (nodes seen in
// finished trees), trees are sized by that rather than by the trainer's
// bound.
// `alone`: the block is its forest's only one, whose running out-of-bag
// and test outputs are the forest's (a classification block then holds
// them; blocks of a forest of several leave them to the combination).
double blockBytes(const forest::Problem &problem, int trees, int treeThreads, bool keepLeafCases,
                  double nodesPerTree = 0, bool alone = false);

// Bytes the presort's build takes beside it, on `threads` threads.
double presortBuildBytes(const forest::Problem &problem, int threads);

// Bytes a finished block holds.
double resultBytes(const forest::BlockResult &block);

// Bytes a sink's arrays hold.
double sinkBytes(const forest::TreeSink &sink);

// What a block held at its peak, once its run has returned: its context's
// memory at its most (`mostHeld`) beside its sink at its most (`sinkAtMost`,
// taken when the trainer returned: the sink's arrays only grow while it
// runs), or its context's memory at the end (`heldAtEnd`) beside the result
// copied out and what the sink still holds (`sinkAtEnd`, which may have
// given its arrays back as they were copied).
double measuredPeak(std::size_t mostHeld, std::size_t heldAtEnd, double sinkAtMost,
                    const forest::TreeSink &sinkAtEnd, const forest::BlockResult &result);

// A block grown to its end, for the estimate of later ones: its trees, the
// threads its scratch was sized for, the most nodes a tree of it had and
// its measured peak.
struct GrownBlock {
    int trees = 0;
    int treeThreads = 1;
    double nodes = 0;
    double peak = 0;
};

// Bytes a block of `trees` trees on `treeThreads` threads is expected to
// hold at its peak, beside the blocks in `grown` (those finished so far,
// `nodesPerTree` the most nodes any of their trees had). From the largest
// measured peak of a grown block of as many trees, with what the formula
// (blockBytes) adds for more threads (or takes away for fewer) and for an
// eighth more nodes than the most seen; without one, the formula alone,
// its trees sized by a quarter more than the most nodes seen (or by the
// trainer's bound before any).
double laterBlockBytes(const forest::Problem &problem, int trees, int treeThreads, bool keepLeafCases,
                       const std::vector<GrownBlock> &grown, double nodesPerTree, bool alone = false);

// The memory the system can still give this process, in bytes: the least of
// MemAvailable and what every memory cgroup the process is in leaves (its
// limit less its usage, the page cache not counted, which the kernel gives
// back). 0 when none of it can be read.
double systemAvailableBytes();

// What the memory cgroups from `root + path` up to `root` leave (`path`
// as /proc/self/cgroup gives it; version 1 files when `version1`, else
// version 2): the least over those with a limit of the limit less the
// usage, the page cache not counted (the kernel reclaims it before it runs
// out) except its shared memory and tmpfs files, which stay. Negative when
// none has a limit.
double cgroupRoom(const std::string &root, std::string path, bool version1);

// A run's budget when the host sets none: what the system can give, less a
// twentieth (at least 256 MiB, at most half) for what the host and the
// allocator take around the run's own counted memory. 0 (no budget) when
// the system's memory cannot be read.
double defaultMemoryLimit();

// What the last grow call on this thread needed at least (the shared data
// and one block) and the budget it had, both in bytes (0 and 0 before any).
struct MemoryRecord {
    double need = 0;
    double limit = 0;
};
MemoryRecord lastMemoryRecord();
void setLastMemoryRecord(MemoryRecord record);

}  // namespace thornbeck::blocks

#endif
