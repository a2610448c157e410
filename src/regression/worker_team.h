// A team of worker threads for one tree of the regression trainer: the
// calling thread hands out a list of independent tasks, takes part in them
// itself and returns once all are done. Workers call no host service and
// allocate nothing: every task works on scratch the calling thread took
// beforehand. The team is started and joined within one grower call, so no
// thread outlives a call into which the host may not return.
#ifndef THORNBECK_REGRESSION_WORKER_TEAM_H
#define THORNBECK_REGRESSION_WORKER_TEAM_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace thornbeck::regression {

// The thread count the regression trainer may use (1 = the calling thread
// alone), as set by thornbeck_setThreads.
int regressionThreads();

class WorkerTeam {
public:
    // task(context, taskIndex, threadIndex); threadIndex 0 is the caller.
    using Task = void (*)(void *context, int task, int thread);

    // Starts up to threads - 1 workers; fewer if the system refuses some.
    explicit WorkerTeam(int threads);
    ~WorkerTeam();
    WorkerTeam(const WorkerTeam &) = delete;
    WorkerTeam &operator=(const WorkerTeam &) = delete;

    int size() const { return static_cast<int>(workers_.size()) + 1; }

    // Runs task(context, i, thread) for i = 0 .. count - 1, each once, on
    // the team; returns when every one has finished.
    void run(int count, Task task, void *context);

    template <typename F>
    void forEach(int count, F &f) {
        run(count, [](void *c, int i, int thread) { (*static_cast<F *>(c))(i, thread); }, &f);
    }

private:
    void work(int thread);
    void take(int thread);

    std::vector<std::thread> workers_;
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

}  // namespace thornbeck::regression

#endif
