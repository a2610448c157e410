/*
 * Random index-sort cases, reproducible from a seed. Written in C so that
 * the routine that records the R host's R_qsort_I results
 * (scripts/r-reference/index_sort_reference.c) and the test that compares
 * with them (tests/rcompat/index_sort_test.cpp) make the very same arrays.
 *
 * Keys are heavy with ties: each array draws its values from a few distinct
 * ones (sometimes all equal, sometimes all distinct), in one of several
 * layouts (shuffled, ascending, descending, organ pipe, runs), and 0.0 and
 * -0.0 both occur as the same key. No NaN.
 */
#ifndef THORNBECK_TESTS_SORT_CASES_H
#define THORNBECK_TESTS_SORT_CASES_H

#include <stdint.h>

typedef struct {
    uint64_t state;
} SortCaseStream;

static inline uint64_t sortCaseNext(SortCaseStream *s) {
    /* splitmix64 */
    uint64_t z = (s->state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

static inline int sortCaseBelow(SortCaseStream *s, int bound) {
    return (int)(sortCaseNext(s) % (uint64_t)bound);
}

/* The stream of the cases of one array length. */
static inline SortCaseStream sortCaseStream(uint64_t seed, int length) {
    SortCaseStream s;
    s.state = seed * 0x2545f4914f6cdd1dULL + (uint64_t)length;
    sortCaseNext(&s);
    return s;
}

/* Fills v[0..n-1] with the next case's keys and idx with 1..n. */
static inline void sortCaseFill(SortCaseStream *s, double *v, int *idx, int n) {
    static const int distinctChoices[] = {1, 2, 3, 4, 5, 8, 10, 20, 50};
    const int choice = sortCaseBelow(s, 11);
    int distinct;
    if (choice < 9) distinct = distinctChoices[choice];
    else if (choice == 9) distinct = n / 2 + 1;
    else distinct = 1 << 30;
    const int layout = sortCaseBelow(s, 6);
    const int runLength = 1 + sortCaseBelow(s, 8);
    int i;
    for (i = 0; i < n; ++i) {
        int k;
        switch (layout) {
            case 1: k = (int)((int64_t)i * distinct / n); break;                  /* ascending */
            case 2: k = (int)((int64_t)(n - 1 - i) * distinct / n); break;        /* descending */
            case 3: k = (int)((int64_t)(i < n / 2 ? i : n - 1 - i) * 2 * distinct / (n + 1)); break;
            case 4: k = (i / runLength) % distinct; break;                        /* repeated runs */
            default: k = sortCaseBelow(s, distinct); break;                       /* shuffled */
        }
        /* Keys around zero; key 0 is written as 0.0 or -0.0 at random. */
        double key = (double)(k - distinct / 3) * 0.5;
        if (key == 0.0 && (sortCaseNext(s) & 1U)) key = -0.0;
        v[i] = key;
        idx[i] = i + 1;
    }
}

/* FNV-1a over the companion array, folded into a running digest. */
static inline uint64_t sortCaseDigest(uint64_t digest, const int *idx, int n) {
    int i;
    for (i = 0; i < n; ++i) {
        uint32_t w = (uint32_t)idx[i];
        int b;
        for (b = 0; b < 4; ++b) {
            digest ^= (w >> (8 * b)) & 0xffU;
            digest *= 0x100000001b3ULL;
        }
    }
    return digest;
}

#define SORT_CASE_DIGEST_START 0xcbf29ce484222325ULL

#endif
