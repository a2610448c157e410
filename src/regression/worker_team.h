// The regression trainer's threads inside one tree, sized by the total
// number of threads, the caller included: a thread team of the library's
// one kind (parallel/thread_team.h) started for the tree, or, on a block's
// thread, the threads its run lends (parallel/helper_pool.h). Workers call
// no host service and allocate nothing: every task works on scratch the
// calling thread took beforehand. A team is started and joined within one
// grower call, so no thread outlives a call into which the host may not
// return.
#ifndef THORNBECK_REGRESSION_WORKER_TEAM_H
#define THORNBECK_REGRESSION_WORKER_TEAM_H

#include "parallel/helper_pool.h"
#include "parallel/thread_team.h"
#include "parallel/worker_context.h"

namespace thornbeck::regression {

// The thread count the regression trainer may use on the calling thread (1
// = the calling thread alone), as set there by setRegressionThreads. It
// belongs to the thread that calls the trainer, not to the process, so that
// two hosts' threads never change each other's runs.
int regressionThreads();

// Sets the calling thread's count when `threads` is positive (capped at the
// team's limit) and returns the count in force.
int setRegressionThreads(int threads);

class WorkerTeam {
public:
    // Up to `threads` threads in all: the caller and threads - 1 others,
    // lent by the calling thread's pool if it has one, else started here.
    explicit WorkerTeam(int threads)
        : pool_(threads > 1 ? parallel::lentThreads().pool : nullptr), threads_(threads > 1 ? threads : 1),
          own_(pool_ == nullptr && threads > 1 ? threads - 1 : 0, parallel::runInWorkerContext) {
        if (pool_ == nullptr) threads_ = own_.size();
    }

    // Threads that may run a task; task thread indices are below it.
    int size() const { return threads_; }

    // Whether the threads are a pool's: then a task may itself hand tasks
    // to the team (a team of its own runs one set of tasks at a time).
    bool lent() const { return pool_ != nullptr; }

    template <typename F>
    void forEach(int count, F &f) {
        if (pool_ != nullptr) pool_->forEach(count, f, threads_);
        else own_.forEach(count, f);
    }

private:
    parallel::HelperPool *pool_;
    int threads_;
    parallel::Team own_;
};

}  // namespace thornbeck::regression

#endif
