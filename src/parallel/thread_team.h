// The library's one way of running work on several threads: a team of
// worker threads started for one scope (a grower call, a forest run, a
// prediction, a file read) and joined when the scope ends, so that no thread
// outlives a call into which the host may not return, and no thread is left
// over in a process that the host forks.
//
// Work is a list of independent tasks, claimed one at a time from a shared
// counter: a long task does not hold up the others, and which thread ran a
// task never changes a result. Either the calling thread takes part (run,
// forEach) or it stays free for other duties, such as polling the host for an
// interrupt, while the workers go on (start, waitFor).
//
// The team itself depends on nothing of the library, so the command-line
// program runs its file reading on the same code. The library's own teams
// start each worker inside a context (parallel/worker_context.h), so that
// nothing a worker runs can reach a host service. The team allocates nothing
// once started.
#ifndef THORNBECK_PARALLEL_THREAD_TEAM_H
#define THORNBECK_PARALLEL_THREAD_TEAM_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace thornbeck::parallel {

// Most threads any one run starts.
constexpr int kMaxThreads = 1024;

class Team {
public:
    // task(context, taskIndex, threadIndex). With run(), thread 0 is the
    // caller and workers are 1 .. size() - 1; with start(), only workers
    // run tasks, numbered 1 .. size() - 1.
    using Task = void (*)(void *context, int task, int thread);

    // Runs a worker's loop, loop(data), inside whatever the worker needs
    // around it; null runs the loop plainly.
    using WorkerScope = void (*)(void (*loop)(void *), void *data);

    // Starts `workers` worker threads (capped at kMaxThreads); fewer if the
    // system refuses some, which changes no result.
    explicit Team(int workers, WorkerScope scope = nullptr);
    ~Team();
    Team(const Team &) = delete;
    Team &operator=(const Team &) = delete;

    // Threads that run tasks under run(): the workers and the caller.
    int size() const { return static_cast<int>(workers_.size()) + 1; }
    int workers() const { return static_cast<int>(workers_.size()); }

    // Runs task(context, i, thread) for i = 0 .. count - 1, each once, the
    // caller taking part; returns when every one has finished.
    void run(int count, Task task, void *context);

    template <typename F>
    void forEach(int count, F &f) {
        run(count, [](void *c, int i, int thread) { (*static_cast<F *>(c))(i, thread); }, &f);
    }

    // Hands the tasks to the workers alone and returns at once; the caller
    // then waits with waitFor() or wait() before the next start() or run().
    // With no worker (none could be started) the caller runs them here.
    void start(int count, Task task, void *context);

    template <typename F>
    void startEach(int count, F &f) {
        start(count, [](void *c, int i, int thread) { (*static_cast<F *>(c))(i, thread); }, &f);
    }

    // True when every task of the last start() has finished; waits at most
    // `limit` for that.
    bool waitFor(std::chrono::milliseconds limit);
    void wait();

private:
    void work(int thread);
    void workLoop(int thread);
    void take(int thread);
    void publish(int count, Task task, void *context);
    bool finished() const;

    std::vector<std::thread> workers_;
    WorkerScope scope_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    long generation_ = 0;
    bool stopping_ = false;
    int active_ = 0;  // workers inside the current generation's tasks
    Task task_ = nullptr;
    void *context_ = nullptr;
    int count_ = 0;
    std::atomic<int> next_{0};
    std::atomic<int> completed_{0};
    std::atomic<long> published_{0};  // generation_, readable without the mutex
};

// Runs f(i, thread) for i = 0 .. count - 1 on up to `threads` threads (the
// caller among them), started for this call. An exception a task throws is
// rethrown here, after every task has ended: the first by task index.
template <typename F>
void parallelFor(int count, int threads, F &&f, Team::WorkerScope scope = nullptr) {
    if (count <= 0) return;
    const int wanted = threads < 1 ? 1 : (threads < count ? threads : count);
    std::vector<std::exception_ptr> failure(static_cast<std::size_t>(count));
    auto guarded = [&](int i, int thread) {
        try {
            f(i, thread);
        } catch (...) {
            failure[static_cast<std::size_t>(i)] = std::current_exception();
        }
    };
    {
        Team team(wanted - 1, scope);
        team.forEach(count, guarded);
    }
    for (const std::exception_ptr &e : failure)
        if (e) std::rethrow_exception(e);
}

}  // namespace thornbeck::parallel

#endif
