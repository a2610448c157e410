// The regression trainer's worker team and its thread setting. Tasks are
// claimed one at a time from a shared counter, so a long task does not hold
// up the others; the results never depend on which thread ran a task.
#include "regression/worker_team.h"

#include "context/context.h"

#include "thornbeck.h"

namespace thornbeck::regression {
namespace {

constexpr int kMaxThreads = 256;

std::atomic<int> gThreads{1};

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

int regressionThreads() { return gThreads.load(std::memory_order_relaxed); }

WorkerTeam::WorkerTeam(int threads) {
    if (threads <= 1) return;
    // A thread the system refuses (or memory for the list) leaves the team
    // smaller; the results are the same with any size.
    try {
        workers_.reserve(static_cast<size_t>(threads - 1));
        for (int t = 1; t < threads; ++t) workers_.emplace_back([this, t] { work(t); });
    } catch (...) {
    }
}

WorkerTeam::~WorkerTeam() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread &w : workers_) w.join();
}

void WorkerTeam::take(int thread) {
    for (;;) {
        const int i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= count_) return;
        task_(context_, i, thread);
        if (completed_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_) {
            std::lock_guard<std::mutex> lock(mutex_);
            done_.notify_one();
        }
    }
}

void WorkerTeam::work(int thread) {
    // A worker is not the host's thread: the one host service its tasks use,
    // the sort, is then the R host's order computed here (context.h), and
    // no host service is ever called from it. Its tasks draw nothing,
    // allocate nothing and are never abandoned, so the context needs no
    // stream and no place to return to.
    context::ThreadContext own;
    const context::Installed installed(&own);
    long seen = 0;
    for (;;) {
        // A short spin first (some microseconds, no system call): the
        // steps of a tree follow each other closely, and waking from the
        // condition variable costs more.
        for (int spin = 0; spin < 2000 && published_.load(std::memory_order_acquire) == seen; ++spin)
            pause();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            // A worker that wakes after every task was taken stays out, so
            // that the caller never waits for a late one.
            if (next_.load(std::memory_order_relaxed) >= count_) continue;
            ++active_;
        }
        take(thread);
        std::lock_guard<std::mutex> lock(mutex_);
        if (--active_ == 0) done_.notify_one();
    }
}

void WorkerTeam::run(int count, Task task, void *context) {
    if (count <= 0) return;
    if (workers_.empty() || count == 1) {
        for (int i = 0; i < count; ++i) task(context, i, 0);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        task_ = task;
        context_ = context;
        count_ = count;
        next_.store(0, std::memory_order_relaxed);
        completed_.store(0, std::memory_order_relaxed);
        ++generation_;
        published_.store(generation_, std::memory_order_release);
    }
    wake_.notify_all();
    take(0);
    // Every task done and no worker still inside this generation (the
    // next one resets the shared counters). The mutex and the counter's
    // release order every worker's writes before the caller reads them.
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] {
        return completed_.load(std::memory_order_acquire) == count_ && active_ == 0;
    });
}

}  // namespace thornbeck::regression

extern "C" void thornbeck_setThreads(int *n) {
    using namespace thornbeck::regression;
    if (*n > 0) gThreads.store(*n < kMaxThreads ? *n : kMaxThreads, std::memory_order_relaxed);
    *n = gThreads.load(std::memory_order_relaxed);
}
