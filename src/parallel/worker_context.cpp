// A worker of the library's thread teams runs under a context of its own.
#include "parallel/worker_context.h"

#include "context/context.h"

namespace thornbeck::parallel {

void runInWorkerContext(void (*loop)(void *), void *data) {
    context::ThreadContext own;
    const context::Installed installed(&own);
    loop(data);
}

}  // namespace thornbeck::parallel
