// Singleton's quicksort (Comm. ACM 12(3), 1969, Algorithm 347) in the form
// the R host uses: the pivot sits at a fraction of the segment that cycles
// through a fixed sequence, the middle of three (first, pivot, last) becomes
// the partition key, and segments of fewer than 12 elements are finished by
// straight insertion. The order of equal keys follows from every one of
// these choices, so none may change.
#include "rcompat/index_sort.h"

namespace thornbeck::rcompat {
namespace {

inline bool plainLess(double a, double b) { return a < b; }

// A strict weak order with NaN after every number; on NaN-free keys it
// decides exactly as plainLess, so the same algorithm serves both.
inline bool nanLastLess(double a, double b) { return a < b || (a == a && b != b); }

// Sorts 0-based positions lo..hi. The explicit stack holds the larger of
// the two parts of each partition, so it never holds more than log2(n)
// segments.
template <bool (*less)(double, double)>
void singletonSort(double *v, int *index, int lo, int hi) {
    constexpr int kStackDepth = 40;
    constexpr int kInsertionBelow = 11;  // j - i below this: insertion
    int stackLo[kStackDepth];
    int stackHi[kStackDepth];
    int depth = 0;
    // Where along a segment the pivot is taken; it moves on each time a
    // segment starting at lo is taken up afresh.
    double fraction = 0.375;
    int i = lo;
    int j = hi;

    auto swapAt = [&](int a, int b) {
        const double tv = v[a];
        v[a] = v[b];
        v[b] = tv;
        const int ti = index[a];
        index[a] = index[b];
        index[b] = ti;
    };

    // Splits i..j around a key, keeps the larger part for later and goes on
    // with the smaller.
    auto partition = [&]() {
        int k = i;
        int l = j;
        const int pivot = i + static_cast<int>((j - i) * fraction);
        // Order v[i] <= v[pivot] <= v[j]; only strictly misordered pairs are
        // exchanged, which is part of what places equal keys.
        if (less(v[pivot], v[i])) swapAt(pivot, i);
        if (less(v[j], v[pivot])) {
            swapAt(pivot, j);
            if (less(v[pivot], v[i])) swapAt(pivot, i);
        }
        const double key = v[pivot];
        // Keys equal to the key stop both scans (strict comparisons), and
        // v[i], v[j] stop them at the latest, so they stay inside i..j.
        for (;;) {
            do --l;
            while (less(key, v[l]));
            do ++k;
            while (less(v[k], key));
            if (k > l) break;
            swapAt(k, l);
        }
        if (l - i <= j - k) {
            stackLo[depth] = k;
            stackHi[depth] = j;
            j = l;
        } else {
            stackLo[depth] = i;
            stackHi[depth] = l;
            i = k;
        }
        ++depth;
    };

    // Straight insertion over i..j. The segment does not start at lo, and
    // the key just left of it is no greater than any of its keys: that key
    // ends every inward walk.
    auto insertion = [&]() {
        for (int p = i; p < j; ++p) {
            const double t = v[p + 1];
            if (!less(t, v[p])) continue;
            const int ti = index[p + 1];
            int q = p;
            do {
                v[q + 1] = v[q];
                index[q + 1] = index[q];
                --q;
            } while (less(t, v[q]));
            v[q + 1] = t;
            index[q + 1] = ti;
        }
    };

    auto pop = [&]() {
        if (depth == 0) return false;
        --depth;
        i = stackLo[depth];
        j = stackHi[depth];
        return true;
    };

    bool freshAtLo = true;
    for (;;) {
        if (freshAtLo) {
            // A segment starting at lo has no key left of it to stop the
            // insertion walk, so it is partitioned down to single elements.
            freshAtLo = false;
            if (i >= j) {
                if (!pop()) return;
                continue;
            }
            if (fraction < 0.5898437) fraction += 3.90625e-2;
            else fraction -= 0.21875;
            partition();
        } else if (j - i >= kInsertionBelow) {
            partition();
        } else if (i == lo) {
            freshAtLo = true;
        } else {
            insertion();
            if (!pop()) return;
        }
    }
}

}  // namespace

void sortWithIndex(double *v, int *index, int first, int last) {
    if (last <= first) return;
    bool hasNan = false;
    for (int p = first - 1; p < last; ++p) hasNan |= v[p] != v[p];
    if (hasNan) singletonSort<nanLastLess>(v, index, first - 1, last - 1);
    else singletonSort<plainLess>(v, index, first - 1, last - 1);
}

}  // namespace thornbeck::rcompat
