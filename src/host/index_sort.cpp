// R_qsort_I for the standalone host: an introsort (median-of-three
// quicksort, insertion sort on short ranges, heapsort when the recursion
// gets too deep) that moves a companion int array along with the keys.
// The order of equal keys is this sort's own. Ranges holding a NaN key
// (which the library never passes) take a comparison-safe path that sorts
// NaN last; the main path compares with a plain <.
#include <utility>

#include "thornbeck_host.h"

namespace thornbeck::host {
namespace {

inline bool plainLess(double a, double b) { return a < b; }

// A total order with NaN after every number, for ranges holding one.
inline bool nanLastLess(double a, double b) { return a < b || (a == a && b != b); }

template <bool (*keyLess)(double, double)>
struct PairedRange {
    double *key;
    int *companion;

    static bool less(double a, double b) { return keyLess(a, b); }

    void swap(long i, long j) const {
        std::swap(key[i], key[j]);
        std::swap(companion[i], companion[j]);
    }
};

template <typename Range>
void insertionSort(const Range &r, long lo, long hi) {
    for (long i = lo + 1; i <= hi; ++i) {
        const double k = r.key[i];
        const int c = r.companion[i];
        long j = i - 1;
        while (j >= lo && r.less(k, r.key[j])) {
            r.key[j + 1] = r.key[j];
            r.companion[j + 1] = r.companion[j];
            --j;
        }
        r.key[j + 1] = k;
        r.companion[j + 1] = c;
    }
}

template <typename Range>
void siftDown(const Range &r, long base, long start, long count) {
    long root = start;
    for (;;) {
        long child = 2 * root + 1;
        if (child >= count) return;
        if (child + 1 < count && r.less(r.key[base + child], r.key[base + child + 1])) ++child;
        if (!r.less(r.key[base + root], r.key[base + child])) return;
        r.swap(base + root, base + child);
        root = child;
    }
}

template <typename Range>
void heapSort(const Range &r, long lo, long hi) {
    const long count = hi - lo + 1;
    for (long start = count / 2 - 1; start >= 0; --start) siftDown(r, lo, start, count);
    for (long end = count - 1; end > 0; --end) {
        r.swap(lo, lo + end);
        siftDown(r, lo, 0, end);
    }
}

constexpr long kSmall = 16;

template <typename Range>
void introSort(const Range &r, long lo, long hi, int depthLeft) {
    while (hi - lo + 1 > kSmall) {
        if (depthLeft-- == 0) {
            heapSort(r, lo, hi);
            return;
        }
        // Median of three moved to lo, then a Hoare partition around it.
        const long mid = lo + (hi - lo) / 2;
        if (r.less(r.key[mid], r.key[lo])) r.swap(mid, lo);
        if (r.less(r.key[hi], r.key[lo])) r.swap(hi, lo);
        if (r.less(r.key[hi], r.key[mid])) r.swap(hi, mid);
        r.swap(lo, mid);
        const double pivot = r.key[lo];
        long i = lo;
        long j = hi + 1;
        for (;;) {
            do ++i; while (i <= hi && r.less(r.key[i], pivot));
            do --j; while (r.less(pivot, r.key[j]));
            if (i >= j) break;
            r.swap(i, j);
        }
        r.swap(lo, j);
        // Recurse into the smaller side, loop on the larger.
        if (j - lo < hi - j) {
            introSort(r, lo, j - 1, depthLeft);
            lo = j + 1;
        } else {
            introSort(r, j + 1, hi, depthLeft);
            hi = j - 1;
        }
    }
    insertionSort(r, lo, hi);
}

}  // namespace
}  // namespace thornbeck::host

extern "C" void R_qsort_I(double *v, int *idx, int first, int last) {
    using namespace thornbeck::host;
    if (last <= first) return;
    int depthLimit = 0;
    for (long n = static_cast<long>(last) - first + 1; n > 1; n >>= 1) depthLimit += 2;
    bool hasNan = false;
    for (long i = first - 1L; i < last; ++i) hasNan |= v[i] != v[i];
    if (hasNan) introSort(PairedRange<nanLastLess>{v, idx}, first - 1L, last - 1L, depthLimit);
    else introSort(PairedRange<plainLess>{v, idx}, first - 1L, last - 1L, depthLimit);
}
