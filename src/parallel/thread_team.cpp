// The thread team: workers wait for a generation of tasks, claim tasks from
// a shared counter, and report when the generation is done.
#include "parallel/thread_team.h"

namespace thornbeck::parallel {
namespace {

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

Team::Team(int workers, WorkerScope scope) : scope_(scope) {
    if (workers > kMaxThreads) workers = kMaxThreads;
    if (workers <= 0) return;
    // A thread the system refuses (or memory for the list) leaves the team
    // smaller; the results are the same with any size.
    try {
        workers_.reserve(static_cast<std::size_t>(workers));
        for (int t = 1; t <= workers; ++t) workers_.emplace_back([this, t] { work(t); });
    } catch (...) {
    }
}

Team::~Team() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread &w : workers_) w.join();
}

void Team::take(int thread) {
    for (;;) {
        const int i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= count_) return;
        task_(context_, i, thread);
        if (completed_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_) {
            std::lock_guard<std::mutex> lock(mutex_);
            done_.notify_all();
        }
    }
}

namespace {

struct LoopOf {
    Team *team;
    int thread;
};

}  // namespace

void Team::work(int thread) {
    if (scope_ == nullptr) {
        workLoop(thread);
        return;
    }
    LoopOf loop{this, thread};
    scope_([](void *data) {
        auto *l = static_cast<LoopOf *>(data);
        l->team->workLoop(l->thread);
    }, &loop);
}

void Team::workLoop(int thread) {
    long seen = 0;
    for (;;) {
        // A short spin first (some microseconds, no system call): the steps
        // of a tree follow each other closely, and waking from the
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
        if (--active_ == 0) done_.notify_all();
    }
}

void Team::publish(int count, Task task, void *context) {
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
}

// Every task done and no worker still inside this generation (the next one
// resets the shared counters). The mutex and the counter's release order
// every worker's writes before the caller reads them. Called under mutex_.
bool Team::finished() const { return completed_.load(std::memory_order_acquire) == count_ && active_ == 0; }

void Team::run(int count, Task task, void *context) {
    if (count <= 0) return;
    if (workers_.empty() || count == 1) {
        for (int i = 0; i < count; ++i) task(context, i, 0);
        return;
    }
    publish(count, task, context);
    take(0);
    wait();
}

void Team::start(int count, Task task, void *context) {
    if (count <= 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        count_ = 0;
        completed_.store(0, std::memory_order_relaxed);
        return;
    }
    if (workers_.empty()) {
        // Nobody to hand the tasks to: they run here, as worker 1 would.
        for (int i = 0; i < count; ++i) task(context, i, 1);
        std::lock_guard<std::mutex> lock(mutex_);
        count_ = count;
        completed_.store(count, std::memory_order_relaxed);
        return;
    }
    publish(count, task, context);
}

bool Team::waitFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, limit, [&] { return finished(); });
}

void Team::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return finished(); });
}

}  // namespace thornbeck::parallel
