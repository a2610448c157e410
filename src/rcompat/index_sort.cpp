// Singleton's quicksort (Comm. ACM 12(3), 1969, Algorithm 347) in the form
// the R host uses: the pivot sits at a fraction of the segment that cycles
// through a fixed sequence, the middle of three (first, pivot, last) becomes
// the partition key, and segments of fewer than 12 elements are finished by
// straight insertion. The order of equal keys follows from every one of
// these choices, so none may change. What is ours is how a partition finds
// its exchanges (branch-free lists of scan stops where the segment is
// wide); it makes exactly the exchanges of the plain scans.
#include "rcompat/index_sort.h"

#include <algorithm>

namespace thornbeck::rcompat {
namespace {

inline bool plainLess(double a, double b) { return a < b; }

// A strict weak order with NaN after every number; on NaN-free keys it
// decides exactly as plainLess, so the same algorithm serves both.
inline bool nanLastLess(double a, double b) { return a < b || (a == a && b != b); }

constexpr int kBlock = 16;

inline void swapAt(double *v, int *index, int a, int b) {
    const double tv = v[a];
    v[a] = v[b];
    v[b] = tv;
    const int ti = index[a];
    index[a] = index[b];
    index[b] = ti;
}

// The block phase of a partition of k..l (exclusive of both ends, which are
// the scans' starting points): leaves k and l at the last exchanged pair,
// or unchanged if none, with nothing between them touched except at the
// exchanged positions.
template <bool (*less)(double, double)>
void blockExchanges(double *v, int *index, double key, int &k, int &l) {
    unsigned char leftStops[kBlock];
    unsigned char rightStops[kBlock];
    int leftCount = 0, leftTaken = 0, rightCount = 0, rightTaken = 0;
    int leftBase = 0, rightBase = 0;
    int leftScan = k + 1;   // first position not yet scanned from the left
    int rightScan = l - 1;  // first position not yet scanned from the right
    while (rightScan - leftScan + 1 >= 2 * kBlock) {
        if (leftTaken == leftCount) {
            leftBase = leftScan;
            leftCount = leftTaken = 0;
            for (int p = 0; p < kBlock; ++p) {
                leftStops[leftCount] = static_cast<unsigned char>(p);
                leftCount += !less(v[leftBase + p], key);
            }
            leftScan += kBlock;
        }
        if (rightTaken == rightCount) {
            rightBase = rightScan;
            rightCount = rightTaken = 0;
            for (int p = 0; p < kBlock; ++p) {
                rightStops[rightCount] = static_cast<unsigned char>(p);
                rightCount += !less(key, v[rightBase - p]);
            }
            rightScan -= kBlock;
        }
        const int pairs = std::min(leftCount - leftTaken, rightCount - rightTaken);
        for (int t = 0; t < pairs; ++t) {
            swapAt(v, index, leftBase + leftStops[leftTaken + t], rightBase - rightStops[rightTaken + t]);
        }
        if (pairs > 0) {
            leftTaken += pairs;
            rightTaken += pairs;
            k = leftBase + leftStops[leftTaken - 1];
            l = rightBase - rightStops[rightTaken - 1];
        }
    }
}

// The block phase leaves fewer than 2 blocks unscanned plus at most a block
// of listed but unpaired stops on each side, so at most 4 blocks between k
// and l. Below kFinishFrom keys the plain scans were measured faster.
constexpr int kFinish = 4 * kBlock + 8;
constexpr int kFinishFrom = 24;

// The rest of a partition from the scans' present points k and l (the last
// exchanged pair, or the segment's ends): v[k] is not above the key and
// v[l] not below it, so each stops the opposite scan. The stops strictly
// between k and l are listed first, branch-free; the exchanges then pair
// them off in order, and the scans end where the scalar loop would: when
// the next stops cross, or at k or l themselves, or one step either side
// of a key exchanged with itself. Returns false, touching nothing, if k..l
// is too wide for the lists.
template <bool (*less)(double, double)>
bool finishExchanges(double *v, int *index, double key, int &k, int &l) {
    if (l - k > kFinish || l - k < kFinishFrom) return false;
    int fromLeft[kFinish];   // scan stops of ++k, ascending
    int fromRight[kFinish];  // scan stops of --l, descending
    int leftCount = 0, rightCount = 0;
    for (int p = k + 1; p < l; ++p) {
        fromLeft[leftCount] = p;
        leftCount += !less(v[p], key);
    }
    for (int p = l - 1; p > k; --p) {
        fromRight[rightCount] = p;
        rightCount += !less(key, v[p]);
    }
    int t = 0;
    for (;;) {
        // Positions strictly between k and l are untouched, so the listed
        // stops hold there; beyond them the scans stop at l and k.
        const int nextL = t < rightCount && fromRight[t] > k ? fromRight[t] : k;
        const int nextK = t < leftCount && fromLeft[t] < l ? fromLeft[t] : l;
        if (nextK > nextL) {
            k = nextK;
            l = nextL;
            return true;
        }
        const double tv = v[nextK];
        v[nextK] = v[nextL];
        v[nextL] = tv;
        const int ti = index[nextK];
        index[nextK] = index[nextL];
        index[nextL] = ti;
        if (nextK == nextL) {
            // Both neighbours were passed by one scan or exchanged, so each
            // stops the other scan at once.
            k = nextK + 1;
            l = nextL - 1;
            return true;
        }
        k = nextK;
        l = nextL;
        ++t;
    }
}

constexpr int kInsertionBelow = 11;  // j - i below this: insertion

// Splits segment i..j around the middle of three keys (first, the one at
// `fraction` of the segment, last): on return everything in i..l is not
// above the key, everything in k..j not below it, and what lies between
// equals it and is in place. Touches nothing outside i..j.
template <bool (*less)(double, double)>
void splitSegment(double *v, int *index, int i, int j, double fraction, int &k, int &l) {
    k = i;
    l = j;
    const int pivot = i + static_cast<int>((j - i) * fraction);
    // Order v[i] <= v[pivot] <= v[j]; only strictly misordered pairs are
    // exchanged, which is part of what places equal keys.
    if (less(v[pivot], v[i])) swapAt(v, index, pivot, i);
    if (less(v[j], v[pivot])) {
        swapAt(v, index, pivot, j);
        if (less(v[pivot], v[i])) swapAt(v, index, pivot, i);
    }
    const double key = v[pivot];
    // The partition exchanges the t-th key from the left that is not
    // below the key with the t-th key from the right that is not above
    // it, until the two scans cross. While the unscanned middle is wide,
    // the scans are made a block at a time without branches and the
    // exchanges done in pairs, which exchanges exactly the same pairs;
    // the scalar loop then finishes from the last exchanged pair.
    blockExchanges<less>(v, index, key, k, l);
    if (!finishExchanges<less>(v, index, key, k, l)) {
        // Keys equal to the key stop both scans (strict comparisons),
        // and v[k], v[l] stop them at the latest, so they stay inside.
        for (;;) {
            do --l;
            while (less(key, v[l]));
            do ++k;
            while (less(v[k], key));
            if (k > l) break;
            swapAt(v, index, k, l);
        }
    }
}

// Straight insertion over i..j, a segment that does not start at the
// sort's first position: the key just left of it is no greater than any of
// its keys. Unguarded, that key ends every inward walk; guarded, the walk
// stops at i instead, which places every key the same way without reading
// outside the segment.
template <bool (*less)(double, double), bool kGuarded>
void insertion(double *v, int *index, int i, int j) {
    for (int p = i; p < j; ++p) {
        const double t = v[p + 1];
        if (!less(t, v[p])) continue;
        const int ti = index[p + 1];
        int q = p;
        do {
            v[q + 1] = v[q];
            index[q + 1] = index[q];
            --q;
        } while ((!kGuarded || q >= i) && less(t, v[q]));
        v[q + 1] = t;
        index[q + 1] = ti;
    }
}

// After i..j is split into i..l and k..j: the larger part goes on the
// stack for later, and i..j becomes the smaller.
inline void keepLarger(int *stackLo, int *stackHi, int &depth, int &i, int &j, int k, int l) {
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
}

// Sorts segment i..j, which does not start at the sort's first position,
// as the sort itself does once it takes the segment up with the pivot at
// `fraction`: the fraction moves on only at the first position, so every
// part of the segment is split with the same one.
template <bool (*less)(double, double), bool kGuarded>
void sortSegment(double *v, int *index, int i, int j, double fraction) {
    constexpr int kStackDepth = 40;
    int stackLo[kStackDepth];
    int stackHi[kStackDepth];
    int depth = 0;
    for (;;) {
        if (j - i < kInsertionBelow) {
            insertion<less, kGuarded>(v, index, i, j);
            if (depth == 0) return;
            --depth;
            i = stackLo[depth];
            j = stackHi[depth];
            continue;
        }
        int k, l;
        splitSegment<less>(v, index, i, j, fraction, k, l);
        keepLarger(stackLo, stackHi, depth, i, j, k, l);
    }
}

// The walk of the sort over the segments at its first position lo: the
// only segments whose processing moves the pivot's fraction. Every other
// segment it takes up, it sorts whole before it goes on (sortSegment)
// with the fraction of that moment; `away` is handed each of them in
// turn, as away(i, j, fraction), in place of sorting it.
template <bool (*less)(double, double), typename Away>
void walkFirstSegments(double *v, int *index, int lo, int hi, Away &&away) {
    constexpr int kStackDepth = 40;
    int stackLo[kStackDepth];
    int stackHi[kStackDepth];
    int depth = 0;
    // Where along a segment the pivot is taken; it moves on each time a
    // segment starting at lo is taken up afresh.
    double fraction = 0.375;
    int i = lo;
    int j = hi;
    auto pop = [&]() {
        if (depth == 0) return false;
        --depth;
        i = stackLo[depth];
        j = stackHi[depth];
        return true;
    };
    bool freshAtLo = true;
    for (;;) {
        if (i != lo) {
            away(i, j, fraction);
            if (!pop()) return;
            continue;
        }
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
        } else if (j - i < kInsertionBelow) {
            freshAtLo = true;
            continue;
        }
        // Split i..j around a key, keep the larger part for later and go on
        // with the smaller.
        int k, l;
        splitSegment<less>(v, index, i, j, fraction, k, l);
        keepLarger(stackLo, stackHi, depth, i, j, k, l);
    }
}

// Sorts 0-based positions lo..hi. The explicit stack holds the larger of
// the two parts of each partition, so it never holds more than log2(n)
// segments.
template <bool (*less)(double, double)>
void singletonSort(double *v, int *index, int lo, int hi) {
    walkFirstSegments<less>(v, index, lo, hi, [v, index](int i, int j, double fraction) {
        sortSegment<less, false>(v, index, i, j, fraction);
    });
}

// The same sort on the runner's threads. The walk over the first segments
// runs here and lists the others with their fractions; those are
// independent (disjoint, each sorted with its own fraction), and so are the
// two parts of each split of one of them. In rounds, each listed segment
// of more than `grain` keys is split once into the next round's list, a
// smaller one sorted whole, until none is left: the keys end exactly where
// the plain sort puts them.
template <bool (*less)(double, double)>
void sharedSort(double *v, int *index, int lo, int hi, const TaskRunner &runner) {
    struct Segment {
        int i, j;
        double fraction;
    };
    constexpr int kListed = 256;
    Segment lists[2][kListed];
    int listed = 0;
    walkFirstSegments<less>(v, index, lo, hi, [&](int i, int j, double fraction) {
        if (i >= j) return;
        // With the list full, the segment is sorted here, as the plain sort
        // would at this point (nothing runs beside it yet).
        if (listed == kListed) sortSegment<less, false>(v, index, i, j, fraction);
        else lists[0][listed++] = Segment{i, j, fraction};
    });
    const int threads = runner.threads > 1 ? runner.threads : 1;
    const long grain = std::max(16384L, (static_cast<long>(hi) - lo + 1) / (4L * threads));
    struct Round {
        double *v;
        int *index;
        const Segment *from;
        Segment *into;  // two entries a segment, or null: every segment sorted whole
        long grain;
    };
    for (int r = 0; listed > 0; r ^= 1) {
        const bool divide = 2 * listed <= kListed;
        Round round{v, index, lists[r], divide ? lists[r ^ 1] : nullptr, grain};
        runner.run(runner.self, listed, [](void *context, int t) {
            const Round &rd = *static_cast<const Round *>(context);
            const Segment s = rd.from[t];
            if (rd.into == nullptr || s.j - s.i + 1 <= rd.grain) {
                if (rd.into != nullptr) rd.into[2 * t] = rd.into[2 * t + 1] = Segment{0, 0, 0.0};
                sortSegment<less, true>(rd.v, rd.index, s.i, s.j, s.fraction);
                return;
            }
            int k, l;
            splitSegment<less>(rd.v, rd.index, s.i, s.j, s.fraction, k, l);
            rd.into[2 * t] = Segment{s.i, l, s.fraction};
            rd.into[2 * t + 1] = Segment{k, s.j, s.fraction};
        }, &round);
        if (!divide) break;
        // The next round: the parts with two keys or more.
        int next = 0;
        for (int t = 0; t < 2 * listed; ++t) {
            const Segment s = lists[r ^ 1][t];
            if (s.j > s.i) lists[r ^ 1][next++] = s;
        }
        listed = next;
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

void sortWithIndex(double *v, int *index, int first, int last, const TaskRunner &runner) {
    if (last <= first) return;
    if (runner.run == nullptr || runner.threads <= 1) {
        sortWithIndex(v, index, first, last);
        return;
    }
    bool hasNan = false;
    for (int p = first - 1; p < last; ++p) hasNan |= v[p] != v[p];
    if (hasNan) sharedSort<nanLastLess>(v, index, first - 1, last - 1, runner);
    else sharedSort<plainLess>(v, index, first - 1, last - 1, runner);
}

}  // namespace thornbeck::rcompat
