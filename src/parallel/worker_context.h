// The scope the library's own thread teams start their workers in: a
// context of the worker's own, so that nothing it runs can reach a host
// service (the sort is the R host's order computed here, console output is
// dropped). A task that draws, allocates or may be abandoned installs a
// context of its own over this one.
#ifndef THORNBECK_PARALLEL_WORKER_CONTEXT_H
#define THORNBECK_PARALLEL_WORKER_CONTEXT_H

namespace thornbeck::parallel {

void runInWorkerContext(void (*loop)(void *), void *data);

}  // namespace thornbeck::parallel

#endif
