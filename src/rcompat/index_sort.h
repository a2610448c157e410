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

}  // namespace thornbeck::rcompat

#endif
