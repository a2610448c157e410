// The helper pool: several callers' batches run every task once, each
// thread of a batch in a slot of its own below the batch's limit; optional
// tasks are never run by the caller; close() ends every helper.
#include "parallel/helper_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace thornbeck::parallel {
namespace {

struct Case {
    int callers;     // threads posting batches at once
    int helpers;     // threads lent to them
    int tasks;       // per batch
    int maxThreads;  // per batch
};

class PoolRun : public ::testing::TestWithParam<Case> {};

TEST_P(PoolRun, EveryTaskOnceInSlotsOfItsOwn) {
    const Case c = GetParam();
    HelperPool pool;
    std::vector<std::thread> helpers;
    for (int h = 0; h < c.helpers; ++h) helpers.emplace_back([&pool] { pool.help(); });
    std::atomic<int> failures{0};
    std::atomic<int> joined{0};  // tasks run by a helper
    auto caller = [&] {
        // A slot is a scratch row: two threads in one slot at once would
        // share it.
        std::vector<std::atomic<int>> inSlot(static_cast<std::size_t>(c.maxThreads));
        std::vector<std::atomic<int>> hits(static_cast<std::size_t>(c.tasks));
        auto task = [&](int i, int slot) {
            if (slot < 0 || slot >= c.maxThreads) {
                failures.fetch_add(1);
                return;
            }
            if (inSlot[static_cast<std::size_t>(slot)].fetch_add(1) != 0) failures.fetch_add(1);
            hits[static_cast<std::size_t>(i)].fetch_add(1);
            if (slot != 0) joined.fetch_add(1);
            for (volatile int spin = 0; spin < 2000; ++spin) {
            }
            inSlot[static_cast<std::size_t>(slot)].fetch_sub(1);
        };
        for (int batch = 0; batch < 100; ++batch) {
            for (auto &h : hits) h.store(0);
            pool.forEach(c.tasks, task, c.maxThreads);
            for (auto &h : hits)
                if (h.load() != 1) failures.fetch_add(1);
        }
    };
    std::vector<std::thread> callers;
    for (int k = 0; k < c.callers; ++k) callers.emplace_back(caller);
    for (std::thread &t : callers) t.join();
    pool.close();
    for (std::thread &t : helpers) t.join();
    EXPECT_EQ(failures.load(), 0);
    if (c.helpers == 0 || c.maxThreads == 1) { EXPECT_EQ(joined.load(), 0); }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PoolRun,
                         ::testing::Values(Case{1, 0, 9, 4}, Case{1, 3, 1, 4}, Case{1, 6, 40, 4},
                                           Case{3, 5, 17, 3}, Case{4, 2, 64, 15}, Case{2, 4, 8, 1}));

TEST(HelperPool, TheCallerRunsTheRequiredTasksOnly) {
    HelperPool pool;  // no helper: nobody else runs a task
    std::vector<int> hits(10, 0);
    auto task = [&](int i, int) { hits[static_cast<std::size_t>(i)] += 1; };
    pool.forEachOptional(10, task, 4, 3);
    EXPECT_EQ(hits, (std::vector<int>{1, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
    // One thread allowed: the same, without the batch ever being opened.
    pool.forEachOptional(10, task, 1, 2);
    EXPECT_EQ(hits, (std::vector<int>{2, 2, 1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(HelperPool, OptionalTasksRunAtMostOnceAndRequiredOnesAlways) {
    HelperPool pool;
    std::vector<std::thread> helpers;
    for (int h = 0; h < 4; ++h) helpers.emplace_back([&pool] { pool.help(); });
    int failures = 0;
    for (int round = 0; round < 300; ++round) {
        std::vector<std::atomic<int>> hits(6);
        auto task = [&](int i, int) {
            hits[static_cast<std::size_t>(i)].fetch_add(1);
            for (volatile int spin = 0; spin < 500; ++spin) {
            }
        };
        pool.forEachOptional(6, task, 5, 2);
        // Every task that started has ended when the call returns.
        for (int i = 0; i < 6; ++i) {
            const int h = hits[static_cast<std::size_t>(i)].load();
            if (i < 2 ? h != 1 : h > 1) ++failures;
        }
    }
    pool.close();
    for (std::thread &t : helpers) t.join();
    EXPECT_EQ(failures, 0);
}

// Fails by never returning (the test's time limit).
TEST(HelperPool, CloseEndsHelpersWaitingAndLate) {
    HelperPool pool;
    std::thread early([&pool] { pool.help(); });
    pool.close();
    std::thread late([&pool] { pool.help(); });
    early.join();
    late.join();
}

}  // namespace
}  // namespace thornbeck::parallel
