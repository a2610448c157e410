// The R host's index sort (R_qsort_I): an ascending sort of doubles that
// moves a companion int array along, leaving equal keys in exactly the order
// the R host leaves them. Calls no host service; safe on worker threads.
#ifndef THORNBECK_RCOMPAT_INDEX_SORT_H
#define THORNBECK_RCOMPAT_INDEX_SORT_H

namespace thornbeck::rcompat {

// Sorts v[first..last] ascending and permutes index[first..last] the same
// way; positions are 1-based and inclusive, as in R_qsort_I (so v[first - 1]
// is the first element touched). Nothing outside the range is read or
// written. Keys must not be NaN for the R host's order; a range holding NaN
// is still sorted, with NaN after every number, and the call terminates.
void sortWithIndex(double *v, int *index, int first, int last);

// Runs task(context, t) for t = 0 .. count - 1, each once, on up to
// `threads` threads in any order, and returns when all have finished.
struct TaskRunner {
    void (*run)(void *self, int count, void (*task)(void *context, int t), void *context) = nullptr;
    void *self = nullptr;
    int threads = 1;
};

// The same sort, leaving every key and index where the call above leaves
// them, with its independent parts run by `runner`.
void sortWithIndex(double *v, int *index, int first, int last, const TaskRunner &runner);

}  // namespace thornbeck::rcompat

#endif
