// The thread team runs every task exactly once, whatever the team's size,
// hands work to the workers alone when asked, and reports task failures.
#include "parallel/thread_team.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace thornbeck::parallel {
namespace {

struct Case {
    int workers;
    int tasks;
};

class TeamRun : public ::testing::TestWithParam<Case> {};

TEST_P(TeamRun, EveryTaskOnceOverManyGenerations) {
    const Case c = GetParam();
    Team team(c.workers);
    EXPECT_EQ(team.size(), c.workers + 1);
    std::vector<std::atomic<int>> hits(static_cast<std::size_t>(c.tasks));
    std::atomic<int> badThread{0};
    auto task = [&](int i, int thread) {
        hits[static_cast<std::size_t>(i)].fetch_add(1);
        if (thread < 0 || thread >= team.size()) badThread.fetch_add(1);
    };
    // Generations follow each other closely, as the steps of a tree do: a
    // worker late for one must not take part in the next one's counters.
    for (int generation = 0; generation < 200; ++generation) team.forEach(c.tasks, task);
    for (int i = 0; i < c.tasks; ++i) EXPECT_EQ(hits[static_cast<std::size_t>(i)].load(), 200) << "task " << i;
    EXPECT_EQ(badThread.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, TeamRun,
                         ::testing::Values(Case{0, 5}, Case{1, 1}, Case{1, 7}, Case{3, 2}, Case{6, 64},
                                           Case{14, 1000}));

TEST(Team, StartLeavesTheCallerFreeAndWaitForSeesTheEnd) {
    Team team(3);
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    std::atomic<int> onCaller{0};
    const std::thread::id caller = std::this_thread::get_id();
    auto task = [&](int, int thread) {
        while (!release.load()) std::this_thread::yield();
        if (std::this_thread::get_id() == caller) onCaller.fetch_add(1);
        if (thread < 1) onCaller.fetch_add(1);
        ran.fetch_add(1);
    };
    team.startEach(12, task);
    // The tasks are held back: the caller is not inside them and sees them unfinished.
    EXPECT_FALSE(team.waitFor(std::chrono::milliseconds(20)));
    release.store(true);
    while (!team.waitFor(std::chrono::milliseconds(20))) {
    }
    EXPECT_EQ(ran.load(), 12);
    EXPECT_EQ(onCaller.load(), 0);
    // The team is reusable after a start, by run as well.
    std::atomic<int> again{0};
    auto count = [&](int, int) { again.fetch_add(1); };
    team.forEach(9, count);
    EXPECT_EQ(again.load(), 9);
}

TEST(Team, StartWithoutWorkersRunsOnTheCaller) {
    Team team(0);
    int ran = 0;
    auto task = [&](int, int) { ++ran; };
    team.startEach(4, task);
    EXPECT_TRUE(team.waitFor(std::chrono::milliseconds(0)));
    EXPECT_EQ(ran, 4);
}

TEST(ParallelFor, RethrowsTheFirstFailureByTaskAfterEveryTaskEnded) {
    std::atomic<int> ran{0};
    try {
        parallelFor(50, 8, [&](int i, int) {
            ran.fetch_add(1);
            if (i == 31 || i == 17) throw std::runtime_error("task " + std::to_string(i));
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "task 17");
    }
    EXPECT_EQ(ran.load(), 50);
}

TEST(ParallelFor, ThreadIndicesStayWithinTheThreadsAsked) {
    std::vector<std::atomic<int>> byThread(4);
    std::atomic<int> outside{0};
    parallelFor(400, 4, [&](int, int thread) {
        if (thread < 0 || thread >= 4) outside.fetch_add(1);
        else byThread[static_cast<std::size_t>(thread)].fetch_add(1);
    });
    int total = 0;
    for (auto &n : byThread) total += n.load();
    EXPECT_EQ(total, 400);
    EXPECT_EQ(outside.load(), 0);
}

}  // namespace
}  // namespace thornbeck::parallel
