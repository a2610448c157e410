// R_qsort_I for the standalone host: the R host's own sort, so that equal
// keys end in the same order here and in R (see src/rcompat/index_sort.cpp).
#include "rcompat/index_sort.h"
#include "thornbeck_host.h"

extern "C" void R_qsort_I(double *v, int *idx, int first, int last) {
    thornbeck::rcompat::sortWithIndex(v, idx, first, last);
}
