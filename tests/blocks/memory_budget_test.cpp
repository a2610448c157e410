// The memory budget of a run's blocks: which blocks grow at once changes no
// forest, a budget holds the blocks in flight to what it can take, and a run
// whose shared data and one block exceed it grows nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "blocks/memory_budget.h"
#include "factors/factor_forest.h"
#include "grown_forest.h"

namespace {

using namespace thornbeck;
using namespace thornbeck::testing;

template <typename T>
bool sameBits(const std::vector<T> &a, const std::vector<T> &b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

void expectSameForest(const GrownForest &a, const GrownForest &b, const std::string &label) {
    EXPECT_EQ(a.info, b.info) << label;
    EXPECT_EQ(a.nodeCount, b.nodeCount) << label;
    EXPECT_EQ(a.nodeState, b.nodeState) << label;
    EXPECT_EQ(a.splitVar, b.splitVar) << label;
    EXPECT_TRUE(sameBits(a.splitPoint, b.splitPoint)) << label;
    EXPECT_TRUE(sameBits(a.splitGain, b.splitGain)) << label;
    EXPECT_TRUE(sameBits(a.nodeValue, b.nodeValue)) << label;
    EXPECT_EQ(a.nodeClass, b.nodeClass) << label;
    EXPECT_EQ(a.keptInBag, b.keptInBag) << label;
    EXPECT_TRUE(sameBits(a.oobPred, b.oobPred)) << label;
    EXPECT_TRUE(sameBits(a.oobMse, b.oobMse)) << label;
    EXPECT_EQ(a.oobVotes, b.oobVotes) << label;
    EXPECT_TRUE(sameBits(a.oobErrorRate, b.oobErrorRate)) << label;
    EXPECT_TRUE(sameBits(a.importance, b.importance)) << label;
}

// The need and the budget of the last grow call on this thread.
std::vector<double> lastMemory() {
    std::vector<double> memory(2, -1.0);
    thornbeck_growMemory(memory.data());
    return memory;
}

int mebibytes(double bytes) { return static_cast<int>(std::ceil(bytes / 1048576.0)); }

RegRFCall budgetRegression() {
    RegRFCall c;
    fillRandom(c, 30000, 6, 5);
    c.nVarTry = 2;
    c.doImportance = 1;
    return c;
}

ClassRFCall budgetClassification(bool unsupervised) {
    ClassRFCall c;
    c.options[kAddSyntheticClass] = unsupervised ? 1 : 0;
    fillRandomProblem(c, 13, 6, unsupervised ? 15000 : 30000, unsupervised ? 2 : 3, 300, {4});
    c.nVarTry = 2;
    c.options[kReplace] = 1;
    return c;
}

// Grown with no budget to speak of, then with the least it needs (one
// block at a time) and with twice that (two or so): the same forest.
template <typename Call, typename Grow>
void expectTheSameForestUnderEveryBudget(Call &c, Grow grow, const std::string &kind) {
    Growth growth;
    growth.ntree = 6;
    growth.blockTrees = 1;
    growth.threads = 4;
    growth.seed = 8;
    growth.memoryLimit = 1 << 20;  // a tebibyte: every block at once
    const GrownForest all = grow(c, growth);
    ASSERT_EQ(all.status, 0) << kind;
    const double need = lastMemory()[0];
    ASSERT_GT(need, 1048576.0) << kind;
    // Room for what the grown blocks keep: their trees and per-case sums.
    const double kept = 64.0 * all.nodes() + all.info[1] * (40.0 + 8.0 * all.info[6]) * all.info[4];
    for (int limit : {mebibytes(need + kept), mebibytes(2 * need + kept)}) {
        growth.memoryLimit = limit;
        const GrownForest budgeted = grow(c, growth);
        ASSERT_EQ(budgeted.status, 0) << kind << ", " << limit << " MiB";
        EXPECT_EQ(lastMemory()[1], limit * 1048576.0) << kind;
        expectSameForest(budgeted, all, kind + ", " + std::to_string(limit) + " MiB");
    }
}

TEST(MemoryBudget, ForestsDoNotDependOnTheBudget) {
    RegRFCall reg = budgetRegression();
    expectTheSameForestUnderEveryBudget(
        reg, [](RegRFCall &c, const Growth &g) { return growRegression(c, g); }, "regression");
    for (bool unsupervised : {false, true}) {
        ClassRFCall cls = budgetClassification(unsupervised);
        expectTheSameForestUnderEveryBudget(
            cls, [](ClassRFCall &c, const Growth &g) { return growClassification(c, g); },
            unsupervised ? "unsupervised" : "classification");
    }
}

// A budget below the shared data and one block: status 21 before any work,
// nothing registered, and the need and the budget reported.
TEST(MemoryBudget, RefusesARunThatCannotFitOneBlock) {
    RegRFCall reg = budgetRegression();
    ClassRFCall cls = budgetClassification(false);
    Growth growth;
    growth.ntree = 4;
    growth.blockTrees = 2;
    growth.threads = 2;
    growth.memoryLimit = 1;
    for (int singleStream : {0, 1}) {
        growth.singleStream = singleStream;
        const GrownForest r = growRegression(reg, growth);
        EXPECT_EQ(r.status, THORNBECK_STATUS_MEMORY_LIMIT) << singleStream;
        EXPECT_EQ(r.handle, 0);
        const std::vector<double> regMemory = lastMemory();
        EXPECT_GT(regMemory[0], 1048576.0);
        EXPECT_EQ(regMemory[1], 1048576.0);
        const GrownForest c = growClassification(cls, growth);
        EXPECT_EQ(c.status, THORNBECK_STATUS_MEMORY_LIMIT) << singleStream;
        EXPECT_EQ(c.handle, 0);
    }
    // Enough for it: grown.
    growth.singleStream = 0;
    growth.memoryLimit = mebibytes(lastMemory()[0]);
    EXPECT_EQ(growClassification(cls, growth).status, 0);
}

// The runner's own figures: whenever a block starts beside others, the
// shared data, the finished results and the blocks in flight stay within
// the budget (later blocks are sized by what the first held, so more may
// fit than at the start, or fewer); the blocks are those grown without a
// budget. A
// budget with no room for the grown blocks beside the next one stops the
// run once they fill it.
TEST(MemoryBudget, HoldsTheBlocksInFlightToTheBudget) {
    for (bool regression : {true, false}) {
        FactorForest f;
        f.data = factorData(20000, {1, 1, 1, 6, 1}, 0, regression ? 0 : 3, 5);
        f.ntree = 8;
        f.blockTrees = 1;
        f.threads = 4;
        f.memoryLimit = -1;  // none
        auto grow = [&] {
            if (regression) f.growRegression();
            else f.growClassification();
            return f.blocks;
        };
        const std::vector<blocks::BlockResult> free = grow();
        ASSERT_EQ(f.status, blocks::kRunOk);
        // Unbounded, blocks do start beside others.
        EXPECT_GT(f.memory.mostReserved, 0.0);
        EXPECT_EQ(f.memory.limit, 0.0);
        // A block: the formula's first one, or what grown ones held, with
        // room for larger trees, whichever is more.
        const double shared = f.memory.shared,
                     block = std::max(f.memory.need - f.memory.shared, 1.2 * f.memory.mostPeak);
        ASSERT_GT(block, 0.0);
        double kept = 0;
        for (const blocks::BlockResult &b : free) kept += blocks::resultBytes(b);
        for (int inFlight : {1, 2}) {
            f.memoryLimit = shared + inFlight * block * 1.1 + kept;
            const std::vector<blocks::BlockResult> held = grow();
            ASSERT_EQ(f.status, blocks::kRunOk);
            EXPECT_GE(f.memory.mostInFlight, 1);
            EXPECT_LE(f.memory.mostReserved, f.memoryLimit) << (regression ? "regression" : "classification");
            ASSERT_EQ(held.size(), free.size());
            for (std::size_t b = 0; b < held.size(); ++b) {
                EXPECT_EQ(held[b].nodeCount, free[b].nodeCount);
                EXPECT_EQ(held[b].splitVar, free[b].splitVar);
                EXPECT_TRUE(sameBits(held[b].splitPoint, free[b].splitPoint));
                EXPECT_EQ(held[b].inBag, free[b].inBag);
            }
        }
        f.memoryLimit = shared + 0.5 * block;
        grow();
        EXPECT_EQ(f.status, blocks::kRunOverBudget);
        EXPECT_TRUE(f.blocks.empty());
        // (Regression only: a classification block's first estimate takes
        // the most nodes a tree can grow, so that later ones, sized by the
        // trees grown, fit where the first barely did.)
        if (!regression) continue;
        f.memoryLimit = shared + 1.05 * block;
        grow();
        EXPECT_EQ(f.status, blocks::kRunOverBudget);
        EXPECT_TRUE(f.blocks.empty());
        EXPECT_GT(f.memory.need, f.memoryLimit);
    }
}

// Later blocks are sized by what finished ones really held (their measured
// peak), not by the trainer's formula: a budget with room for the measured
// blocks beside the others' results grows the whole forest, the same one.
TEST(MemoryBudget, LaterBlocksAreSizedByWhatFinishedBlocksHeld) {
    FactorForest f;
    f.data = factorData(100000, {1, 1, 1, 1, 1}, 0, 0, 5);
    f.ntree = 4;
    f.blockTrees = 1;
    const forest::Problem problem = f.regressionProblem();
    const auto grow = [&](int threads, double limit) {
        f.threads = threads;
        f.memoryLimit = limit;
        f.growRegression();
        return f.blocks;
    };
    const std::vector<blocks::BlockResult> free = grow(1, -1);  // no budget
    ASSERT_EQ(f.status, blocks::kRunOk);
    const double shared = f.memory.shared, peak = f.memory.mostPeak, formula = f.memory.need - shared;
    ASSERT_GT(peak, 0.0);
    double before = 0, nodes = 0;  // the results beside the last block, the most nodes of a tree
    for (std::size_t b = 0; b < free.size(); ++b) {
        if (b + 1 < free.size()) before += blocks::resultBytes(free[b]);
        for (int c : free[b].nodeCount) nodes = std::max(nodes, static_cast<double>(c));
    }
    const std::vector<blocks::GrownBlock> grown{{1, 1, nodes, peak}};
    const auto later = [&](int threads) {
        return blocks::laterBlockBytes(problem, 1, threads, false, grown, nodes);
    };
    const auto expectTheFreeForest = [&](const std::vector<blocks::BlockResult> &held, const char *label) {
        EXPECT_EQ(f.status, blocks::kRunOk) << label;
        ASSERT_EQ(held.size(), free.size()) << label;
        for (std::size_t b = 0; b < held.size(); ++b) {
            EXPECT_EQ(held[b].nodeCount, free[b].nodeCount) << label;
            EXPECT_EQ(held[b].splitVar, free[b].splitVar) << label;
            EXPECT_TRUE(sameBits(held[b].splitPoint, free[b].splitPoint)) << label;
            EXPECT_TRUE(sameBits(held[b].nodeValue, free[b].nodeValue)) << label;
            EXPECT_EQ(held[b].inBag, free[b].inBag) << label;
        }
    };

    // The measured estimate covers the measure, and a budget with room for
    // it beside the others' results (whether the formula's block, which
    // sized later blocks before anything was measured, is more or less)
    // grows the forest, the first block fitting on the formula's figure.
    EXPECT_GE(later(1), peak);
    expectTheFreeForest(grow(1, shared + std::max(before + 1.02 * later(1), formula)), "measured");
}

// The room a made-up cgroup hierarchy leaves: each level with a limit
// leaves its limit less its usage, of which the page cache is given back
// but not its shared memory (tmpfs); the least of the levels counts, and a
// level without a limit ("max", or version 1's near 2^63) none.
TEST(MemoryBudget, CgroupRoomIsTheLeastOverTheLevelsWithALimit) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("thornbeck-cgroup-" + std::to_string(::getpid()));
    const double gib = 1024.0 * 1048576;
    struct Level {
        const char *path, *limit;
        double usage, cache, shmem;  // GiB
    };
    struct Case {
        bool version1;
        std::vector<Level> levels;
        double room;  // GiB; negative: none has a limit
    };
    const std::vector<Case> cases = {
        {true, {{"a", "8589934592", 3, 1, 0.25}, {"a/b", "9223372036854771712", 2, 0, 0}}, 8 - (3 - 0.75)},
        {true, {{"a", "8589934592", 3, 1, 0.25}, {"a/b", "6442450944", 2, 0, 0}}, 4},
        {false, {{"a", "max", 3, 0, 0}, {"a/b", "4294967296", 3.5, 1, 1}}, 0.5},
        {false, {{"a", "max", 3, 0, 0}}, -1},
        {false, {{"a", "2147483648", 3, 0, 0}}, 0},  // over its limit: no room
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const Case &k = cases[c];
        fs::remove_all(root);
        for (const Level &l : k.levels) {
            const fs::path dir = root / l.path;
            fs::create_directories(dir);
            std::ofstream(dir / (k.version1 ? "memory.limit_in_bytes" : "memory.max")) << l.limit << "\n";
            std::ofstream(dir / (k.version1 ? "memory.usage_in_bytes" : "memory.current"))
                << static_cast<long long>(l.usage * gib) << "\n";
            std::ofstream(dir / "memory.stat")
                << (k.version1 ? "cache 1\nrss 2\ntotal_cache " : "anon 2\nfile ")
                << static_cast<long long>(l.cache * gib)
                << (k.version1 ? "\ntotal_shmem " : "\nfile_mapped 3\nshmem ")
                << static_cast<long long>(l.shmem * gib) << "\n";
        }
        const double room = blocks::cgroupRoom(root.string(), "/a/b", k.version1);
        if (k.room < 0) EXPECT_LT(room, 0.0) << c;
        else EXPECT_NEAR(room / gib, k.room, 1e-9) << c;
    }
    fs::remove_all(root);
}

}  // namespace
