// The thread count of the regression trainer, a setting of the thread that
// calls it.
#include "regression/worker_team.h"

#include "thornbeck.h"

namespace thornbeck::regression {
namespace {

constexpr int kMaxTreeThreads = 256;

thread_local int tTreeThreads = 1;

}  // namespace

int regressionThreads() { return tTreeThreads; }

}  // namespace thornbeck::regression

extern "C" void thornbeck_setThreads(int *n) {
    using namespace thornbeck::regression;
    if (*n > 0) tTreeThreads = *n < kMaxTreeThreads ? *n : kMaxTreeThreads;
    *n = tTreeThreads;
}
