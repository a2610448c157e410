// R_qsort_I for the standalone host: an introsort (median-of-three
// quicksort, insertion sort on short ranges, heapsort when the recursion
// gets too deep) that moves a companion int array along with the keys.
// The order of equal keys is this sort's own. NaN keys sort last.
#include <utility>

#include "thornbeck_host.h"

namespace thornbeck::host {
namespace {

inline bool keyLess(double a, double b) {
    // A total order: NaN after every number, so no input can break the sort.
    return a < b || (a == a && b != b);
}

struct PairedRange {
    double *key;
    int *companion;

    void swap(long i, long j) const {
        std::swap(key[i], key[j]);
        std::swap(companion[i], companion[j]);
    }
};

void insertionSort(const PairedRange &r, long lo, long hi) {
    for (long i = lo + 1; i <= hi; ++i) {
        const double k = r.key[i];
        const int c = r.companion[i];
        long j = i - 1;
        while (j >= lo && keyLess(k, r.key[j])) {
            r.key[j + 1] = r.key[j];
            r.companion[j + 1] = r.companion[j];
            --j;
        }
        r.key[j + 1] = k;
        r.companion[j + 1] = c;
    }
}

void siftDown(const PairedRange &r, long base, long start, long count) {
    long root = start;
    for (;;) {
        long child = 2 * root + 1;
        if (child >= count) return;
        if (child + 1 < count && keyLess(r.key[base + child], r.key[base + child + 1])) ++child;
        if (!keyLess(r.key[base + root], r.key[base + child])) return;
        r.swap(base + root, base + child);
        root = child;
    }
}

void heapSort(const PairedRange &r, long lo, long hi) {
    const long count = hi - lo + 1;
    for (long start = count / 2 - 1; start >= 0; --start) siftDown(r, lo, start, count);
    for (long end = count - 1; end > 0; --end) {
        r.swap(lo, lo + end);
        siftDown(r, lo, 0, end);
    }
}

constexpr long kSmall = 16;

void introSort(const PairedRange &r, long lo, long hi, int depthLeft) {
    while (hi - lo + 1 > kSmall) {
        if (depthLeft-- == 0) {
            heapSort(r, lo, hi);
            return;
        }
        // Median of three moved to lo, then a Hoare partition around it.
        const long mid = lo + (hi - lo) / 2;
        if (keyLess(r.key[mid], r.key[lo])) r.swap(mid, lo);
        if (keyLess(r.key[hi], r.key[lo])) r.swap(hi, lo);
        if (keyLess(r.key[hi], r.key[mid])) r.swap(hi, mid);
        r.swap(lo, mid);
        const double pivot = r.key[lo];
        long i = lo;
        long j = hi + 1;
        for (;;) {
            do ++i; while (i <= hi && keyLess(r.key[i], pivot));
            do --j; while (keyLess(pivot, r.key[j]));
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
    introSort(PairedRange{v, idx}, first - 1L, last - 1L, depthLimit);
}
