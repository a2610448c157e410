// The thread count of the regression trainer, a setting of the thread that
// calls it.
#include "regression/worker_team.h"

namespace thornbeck::regression {
namespace {

constexpr int kMaxTreeThreads = 256;

thread_local int tTreeThreads = 1;

}  // namespace

int regressionThreads() { return tTreeThreads; }

int setRegressionThreads(int threads) {
    if (threads > 0) tTreeThreads = threads < kMaxTreeThreads ? threads : kMaxTreeThreads;
    return tTreeThreads;
}

}  // namespace thornbeck::regression
