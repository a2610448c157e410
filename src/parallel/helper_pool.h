// Threads that a run of several jobs lends to whichever job can use them.
// When a forest's blocks cannot fill the threads (fewer blocks than threads,
// or the last blocks of a run), the threads with no block of their own help
// the trees still growing: a tree hands each of its parallel steps to the
// pool as a batch of tasks, its own thread takes part, and idle threads join
// it until every task is claimed.
//
// A batch is run exactly as a Team runs it: independent tasks claimed one at
// a time from a shared counter, so which thread ran a task never changes a
// result. A batch admits at most the number of threads its caller asks for,
// and each thread inside it has a slot (0 for the caller, then 1, 2, ... in
// the order of joining) that names its scratch. The pool starts no thread:
// the helpers are threads the run already has, lent by calling help().
#ifndef THORNBECK_PARALLEL_HELPER_POOL_H
#define THORNBECK_PARALLEL_HELPER_POOL_H

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "parallel/thread_team.h"

namespace thornbeck::parallel {

class HelperPool {
public:
    HelperPool() = default;
    HelperPool(const HelperPool &) = delete;
    HelperPool &operator=(const HelperPool &) = delete;

    // Runs task(context, i, slot) for i = 0 .. count - 1, each once, with
    // the caller in slot 0 and helpers in slots 1 .. maxThreads - 1; returns
    // when every task has finished. The caller never waits for a helper to
    // start: with none free it runs every task itself.
    //
    // With `required` below count, tasks from `required` on are optional:
    // the caller runs none of them, and once it has run its share of the
    // others, no optional task starts any more (the caller waits only for
    // those already started). Which optional tasks ran is the tasks' own
    // business to record.
    void run(int count, Team::Task task, void *context, int maxThreads, int required = -1);

    template <typename F>
    void forEach(int count, F &f, int maxThreads) {
        run(
            count, [](void *c, int i, int slot) { (*static_cast<F *>(c))(i, slot); }, &f, maxThreads);
    }

    template <typename F>
    void forEachOptional(int count, F &f, int maxThreads, int required) {
        run(
            count, [](void *c, int i, int slot) { (*static_cast<F *>(c))(i, slot); }, &f, maxThreads,
            required);
    }

    // Lends the calling thread to the pool's batches until close(), or,
    // with `untilWake` of 0 or more, until wakeCount() is no longer that
    // (a thread that may have work of its own again comes back).
    void help(long untilWake = -1);

    // Calls of wake() so far; wake() makes every help() waiting for a
    // change of it return once its current batch is done.
    long wakeCount() const { return wakes_.load(std::memory_order_acquire); }
    void wake();

    // Ends every help() call, now and later.
    void close();

private:
    struct Batch {
        Team::Task task;
        void *context;
        int count;
        int maxThreads;
        std::atomic<int> next{0};
        int joined = 1;  // threads admitted so far, the caller included (under mutex_)
        int active = 0;  // helpers still inside (under mutex_)
        Batch *nextOpen = nullptr;
    };

    // The open batch with room and work left that has the fewest threads;
    // null if none. Called under mutex_.
    Batch *pickOpen() const;

    std::mutex mutex_;
    std::condition_variable wake_;  // a batch was opened, or the pool closed
    std::condition_variable done_;  // a batch's last helper left
    Batch *open_ = nullptr;         // batches that still admit helpers
    std::atomic<long> opened_{0};   // batches opened so far, readable without the mutex
    std::atomic<long> wakes_{0};    // wake() calls so far (changed under mutex_)
    bool closed_ = false;
};

// The pool that lends the calling thread's trees their other threads, and
// the most threads (its own among them) a tree of it may use: a setting of
// the calling thread, made by a block's thread for its block. None (null,
// 1) on any other thread.
struct Lending {
    HelperPool *pool = nullptr;
    int threads = 1;
};
Lending lentThreads();
void setLentThreads(Lending lending);

}  // namespace thornbeck::parallel

#endif
