// The regression trainer's threads inside one tree: a thread team of the
// library's one kind (parallel/thread_team.h), sized by the total number of
// threads, the caller included. Workers call no host service and allocate
// nothing: every task works on scratch the calling thread took beforehand.
// The team is started and joined within one grower call, so no thread
// outlives a call into which the host may not return.
#ifndef THORNBECK_REGRESSION_WORKER_TEAM_H
#define THORNBECK_REGRESSION_WORKER_TEAM_H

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

class WorkerTeam : public parallel::Team {
public:
    // Up to `threads` threads in all: threads - 1 workers and the caller.
    explicit WorkerTeam(int threads) : Team(threads > 1 ? threads - 1 : 0, parallel::runInWorkerContext) {}
};

}  // namespace thornbeck::regression

#endif
