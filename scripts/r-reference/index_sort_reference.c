/*
 * Runs the R host's own R_qsort_I on the random cases of
 * tests/rcompat/sort_cases.h and hands back one digest of the companion
 * arrays per array length. Loaded into R by index_sort_reference.R.
 */
#include <R.h>
#include <R_ext/Utils.h>
#include <stdlib.h>

#include "sort_cases.h"

/* Digests go back as four 16-bit pieces, most significant first, so that
 * R's ints hold them. `pad` > 0 sorts each array inside a larger one, at
 * positions 1 + p .. n + p with p in 1..pad drawn per array. */
void indexSortDigests(int *seed, int *minLength, int *maxLength, int *perLength, int *pad,
                      int *pieces) {
    const int room = *maxLength + 2 * (*pad > 0 ? *pad : 0);
    double *v = (double *)malloc(sizeof(double) * (size_t)room);
    int *idx = (int *)malloc(sizeof(int) * (size_t)room);
    int n, c, b;
    if (v == NULL || idx == NULL) error("out of memory");
    for (n = *minLength; n <= *maxLength; ++n) {
        SortCaseStream s = sortCaseStream((uint64_t)*seed, n);
        uint64_t digest = SORT_CASE_DIGEST_START;
        for (c = 0; c < *perLength; ++c) {
            const int offset = *pad > 0 ? 1 + sortCaseBelow(&s, *pad) : 0;
            sortCaseFill(&s, v + offset, idx + offset, n);
            R_qsort_I(v, idx, 1 + offset, n + offset);
            digest = sortCaseDigest(digest, idx + offset, n);
        }
        for (b = 0; b < 4; ++b) pieces[4 * (n - *minLength) + b] = (int)((digest >> (48 - 16 * b)) & 0xffffU);
    }
    free(v);
    free(idx);
}
