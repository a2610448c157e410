// One tree's terminal-node co-occurrences added to a proximity matrix of
// nCase x nCase doubles (and, over out-of-bag pairs, nCase x nCase int pair
// counts), and the normalisation after the last tree.
//
// Adding 1.0 to an entry is exact whatever the order, so instead of visiting
// all nCase(nCase-1)/2 pairs the cases are grouped by terminal node and only
// pairs that share a node are visited; the pair counts of the out-of-bag
// rule still need every in-bag x out-of-bag pair.
#include <algorithm>
#include <bit>

#include "context/context.h"
#include "model/proximity.h"
#include "parallel/thread_team.h"

namespace thornbeck::model {
namespace {

struct SquareMatrix {
    double *data;
    long n;
    void addPair(long i, long j) const {
        data[i + j * n] += 1.0;
        data[j + i * n] += 1.0;
    }
};

// Plain visit of every pair i < j, for node numbers that do not suit the
// grouping (outside 1 .. a few times nCase).
void addAllPairs(const SquareMatrix &prox, bool oobProx, const int *terminalNode, const int *inBag,
                 int *oobPairCount, int nCase) {
    for (long i = 0; i + 1 < nCase; ++i) {
        for (long j = i + 1; j < nCase; ++j) {
            if (oobProx) {
                if ((inBag[i] > 0) == (inBag[j] > 0)) continue;
                oobPairCount[i + j * nCase] += 1;
                oobPairCount[j + i * nCase] += 1;
            }
            if (terminalNode[i] == terminalNode[j]) prox.addPair(i, j);
        }
    }
}

}  // namespace

ProximityScratch proximityScratch(int nCase, int highestNode) {
    const int nodes = highestNode > 0 ? highestNode : 0;
    const int cases = nCase > 0 ? nCase : 0;
    return ProximityScratch{reinterpret_cast<int *>(context::transientAlloc(nodes + 2L, sizeof(int))),
                            reinterpret_cast<int *>(context::transientAlloc(cases > 0 ? cases : 1, sizeof(int))),
                            nodes, cases};
}

void addTreeProximity(double *proximity, bool oobProx, const int *terminalNode, const int *inBag,
                      int *oobPairCount, int nCase, const ProximityScratch &scratch) {
    if (nCase < 2) return;
    const SquareMatrix prox{proximity, nCase};
    int lowest = terminalNode[0];
    int highest = terminalNode[0];
    for (int i = 1; i < nCase; ++i) {
        lowest = std::min(lowest, terminalNode[i]);
        highest = std::max(highest, terminalNode[i]);
    }
    // Either way every entry receives the same whole increments, so the
    // result does not depend on which loop runs.
    if (lowest < 1 || highest > scratch.highestNode || nCase > scratch.caseCapacity) {
        addAllPairs(prox, oobProx, terminalNode, inBag, oobPairCount, nCase);
        return;
    }

    if (oobProx) {
        // Every pair with exactly one case in the bag counts once.
        for (long i = 0; i < nCase; ++i) {
            const bool iIn = inBag[i] > 0;
            for (long j = i + 1; j < nCase; ++j) {
                if (iIn == (inBag[j] > 0)) continue;
                oobPairCount[i + j * nCase] += 1;
                oobPairCount[j + i * nCase] += 1;
            }
        }
    }

    // Counting sort of the cases by terminal node, ascending case order
    // within a node.
    int *start = scratch.start;
    int *members = scratch.members;
    std::fill(start, start + highest + 2, 0);
    for (int i = 0; i < nCase; ++i) start[terminalNode[i] + 1] += 1;
    for (int node = 1; node <= highest; ++node) start[node + 1] += start[node];
    for (int i = 0; i < nCase; ++i) members[start[terminalNode[i]]++] = i;
    // start[node] now marks the end of the node's run; runs are contiguous.
    int runBegin = 0;
    for (int node = 1; node <= highest; ++node) {
        const int runEnd = start[node];
        for (int a = runBegin; a < runEnd; ++a) {
            const int i = members[a];
            const bool iIn = oobProx && inBag[i] > 0;
            for (int b = a + 1; b < runEnd; ++b) {
                const int j = members[b];
                if (oobProx && iIn == (inBag[j] > 0)) continue;
                prox.addPair(i, j);
            }
        }
        runBegin = runEnd;
    }
}

void addTreeProximity(double *proximity, bool oobProx, const int *terminalNode, const int *inBag,
                      int *oobPairCount, int nCase) {
    if (nCase < 2) return;
    int highest = terminalNode[0];
    for (int i = 1; i < nCase; ++i) highest = std::max(highest, terminalNode[i]);
    // Node numbers far above the case count (only in a damaged forest) take
    // the plain loop rather than a run table of their size.
    const int tableNodes = highest <= 4 * nCase + 64 ? std::max(highest, 0) : 0;
    auto *start = static_cast<int *>(context::checkedCalloc(static_cast<size_t>(tableNodes) + 2, sizeof(int)));
    auto *members = static_cast<int *>(context::checkedCalloc(static_cast<size_t>(nCase), sizeof(int)));
    addTreeProximity(proximity, oobProx, terminalNode, inBag, oobPairCount, nCase,
                     ProximityScratch{start, members, tableNodes, nCase});
    context::checkedFree(members);
    context::checkedFree(start);
}

namespace {

// Column ranges of an n-column matrix for `threads` threads: a few per
// thread, so that uneven columns even out.
struct ColumnTasks {
    long columns;
    int tasks;
    long first(int k) const { return columns * k / tasks; }
};

ColumnTasks columnTasks(long columns, int threads) {
    const long wanted = static_cast<long>(std::max(threads, 1)) * 8;
    return ColumnTasks{columns, static_cast<int>(std::clamp(wanted, 1L, std::max(columns, 1L)))};
}

}  // namespace

void addLeafProximity(const LeafIndex &leaves, bool oobProx, double *proximity, int *oobPairCount, int threads) {
    const long n = leaves.cases();
    const int trees = leaves.trees();
    if (n < 2 || trees < 1) return;
    const ColumnTasks tasks = columnTasks(n, threads);
    parallel::parallelFor(tasks.tasks, threads, [&](int k, int) {
        const long last = tasks.first(k + 1);
        for (int t = 0; t < trees; ++t) {
            for (long j = tasks.first(k); j < last; ++j) {
                double *column = proximity + j * n;
                const LeafIndex::Run run = leaves.leafOf(t, static_cast<int>(j));
                const bool jIn = oobProx && leaves.inBag(t, static_cast<int>(j));
                for (const int *m = run.first; m != run.last; ++m) {
                    if (*m == j || (oobProx && leaves.inBag(t, *m) == jIn)) continue;
                    column[*m] += 1.0;
                }
            }
        }
        if (!oobProx) return;
        for (long j = tasks.first(k); j < last; ++j) {
            int *column = oobPairCount + j * n;
            for (long i = 0; i < n; ++i)
                if (i != j) column[i] += leaves.pairTrees(static_cast<int>(i), static_cast<int>(j));
        }
    });
}

template <typename Count>
void addLeafCounts(const LeafIndex &leaves, bool oobProx, Count *packed, int threads) {
    const long n = leaves.cases();
    const int trees = leaves.trees();
    if (n < 2 || trees < 1) return;
    const ColumnTasks tasks = columnTasks(n, threads);
    parallel::parallelFor(tasks.tasks, threads, [&](int k, int) {
        const long last = tasks.first(k + 1);
        for (int t = 0; t < trees; ++t) {
            for (long j = tasks.first(k); j < last; ++j) {
                Count *column = packed + j * (j - 1) / 2;
                const LeafIndex::Run run = leaves.leafOf(t, static_cast<int>(j));
                const bool jIn = oobProx && leaves.inBag(t, static_cast<int>(j));
                // Runs ascend: the mates below j come first.
                for (const int *m = run.first; m != run.last && *m < j; ++m) {
                    if (oobProx && leaves.inBag(t, *m) == jIn) continue;
                    column[*m] += 1;
                }
            }
        }
    });
}

template void addLeafCounts<std::uint16_t>(const LeafIndex &, bool, std::uint16_t *, int);
template void addLeafCounts<std::uint32_t>(const LeafIndex &, bool, std::uint32_t *, int);

template <typename Count>
void writeNormalizedCounts(const Count *packed, int nCase, int ntree, const std::uint32_t *bag, int bagWords,
                           double *proximity, int threads) {
    writeNormalizedCounts(packed, nCase, ntree, bag, bagWords, proximity, threads, 0, nCase);
}

template <typename Count>
void writeNormalizedCounts(const Count *packed, int nCase, int ntree, const std::uint32_t *bag, int bagWords,
                           double *proximity, int threads, long bandFirst, long bandLast) {
    const long n = nCase;
    bandLast = std::min(bandLast, n);
    if (n < 1 || bandFirst >= bandLast) return;
    const double trees = static_cast<double>(ntree);
    // Tiles of kTile columns: a tile of columns J writes column j of every
    // pair (i, j), i < j in J, and row j of column i, so tiles share no
    // entry, and the transposed writes stay within a few cache lines.
    constexpr long kTile = 64;
    const long tiles = (bandLast - bandFirst + kTile - 1) / kTile;
    parallel::parallelFor(static_cast<int>(tiles), threads, [&](int tile, int) {
        const long firstColumn = bandFirst + tile * kTile, lastColumn = std::min(bandLast, firstColumn + kTile);
        for (long rowTile = 0; rowTile < lastColumn; rowTile += kTile) {
            const long rowEnd = std::min(rowTile + kTile, lastColumn);
            for (long j = firstColumn; j < lastColumn; ++j) {
                const Count *column = packed + j * (j - 1) / 2;
                const long end = std::min(rowEnd, j);
                for (long i = rowTile; i < end; ++i) {
                    double v = static_cast<double>(column[i]);
                    if (bag != nullptr) {
                        const std::uint32_t *a = bag + static_cast<std::size_t>(i) * bagWords;
                        const std::uint32_t *b = bag + static_cast<std::size_t>(j) * bagWords;
                        int count = 0;
                        for (int w = 0; w < bagWords; ++w) count += std::popcount(a[w] ^ b[w]);
                        if (count > 0) v /= static_cast<double>(count);
                    } else {
                        v /= trees;
                    }
                    proximity[i + j * n] = v;
                    proximity[j + i * n] = v;
                }
            }
        }
        for (long j = firstColumn; j < lastColumn; ++j) proximity[j + j * n] = 1.0;
    });
}

template void writeNormalizedCounts<std::uint16_t>(const std::uint16_t *, int, int, const std::uint32_t *, int,
                                                   double *, int);
template void writeNormalizedCounts<std::uint32_t>(const std::uint32_t *, int, int, const std::uint32_t *, int,
                                                   double *, int);
template void writeNormalizedCounts<std::uint16_t>(const std::uint16_t *, int, int, const std::uint32_t *, int,
                                                   double *, int, long, long);
template void writeNormalizedCounts<std::uint32_t>(const std::uint32_t *, int, int, const std::uint32_t *, int,
                                                   double *, int, long, long);

void addTestLeafProximity(const LeafIndex &test, const LeafIndex &train, double *proxTest, int threads) {
    const long nTest = test.cases();
    const long nCase = train.cases();
    const int trees = std::min(test.trees(), train.trees());
    if (nTest < 1 || trees < 1) return;
    const ColumnTasks tasks = columnTasks(nTest + nCase, threads);
    parallel::parallelFor(tasks.tasks, threads, [&](int k, int) {
        const long last = tasks.first(k + 1);
        for (int t = 0; t < trees; ++t) {
            for (long c = tasks.first(k); c < last; ++c) {
                double *column = proxTest + c * nTest;
                if (c < nTest) {
                    const LeafIndex::Run run = test.leafOf(t, static_cast<int>(c));
                    for (const int *m = run.first; m != run.last; ++m)
                        if (*m != c) column[*m] += 1.0;
                    continue;
                }
                // The test cases in training case k's node: the test index's
                // run of that node number.
                const int node = train.nodesOf(t)[c - nTest];
                const LeafIndex::Run run = test.runOfNode(t, node);
                for (const int *m = run.first; m != run.last; ++m) column[*m] += 1.0;
            }
        }
    });
}

void normalizeProximity(double *proximity, int nCase, int ntree, const int *oobPairCount) {
    const long n = nCase;
    const double trees = static_cast<double>(ntree);
    for (long i = 0; i < n; ++i) {
        for (long j = i + 1; j < n; ++j) {
            double v = proximity[i + j * n];
            if (oobPairCount != nullptr) {
                const int count = oobPairCount[i + j * n];
                if (count > 0) v /= static_cast<double>(count);
            } else {
                v /= trees;
            }
            proximity[i + j * n] = v;
            proximity[j + i * n] = v;
        }
        proximity[i + i * n] = 1.0;
    }
}

}  // namespace thornbeck::model

