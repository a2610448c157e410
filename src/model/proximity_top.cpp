// Each case's largest proximities (see proximity_top.h).
//
// Case i's row is built from scratch: for every tree, the other cases of
// i's terminal node add one to their count (with the out-of-bag rule only
// when exactly one of the pair is in the bag). The counts are whole
// numbers, then divided once, as the full matrix's normalisation divides
// them, so every value equals the matrix's entry.
#include "model/proximity_top.h"

#include <algorithm>
#include <vector>

#include "parallel/thread_team.h"

namespace thornbeck::model {
namespace {

struct Candidate {
    double value;
    int caseIndex;
};

// Larger proximity first; equal ones by case number.
bool before(const Candidate &a, const Candidate &b) {
    if (a.value != b.value) return a.value > b.value;
    return a.caseIndex < b.caseIndex;
}

// One thread's scratch: a count per case (zero between rows) and the cases
// a row touched.
struct RowScratch {
    std::vector<int> tally;
    std::vector<int> touched;
    std::vector<Candidate> candidates;
};

void topOfRow(const LeafIndex &leaves, bool oobProx, int k, int i, RowScratch &s, int *neighbour, double *proximity,
              int &count) {
    const int trees = leaves.trees();
    s.touched.clear();
    for (int t = 0; t < trees; ++t) {
        const LeafIndex::Run run = leaves.leafOf(t, i);
        const bool iIn = oobProx && leaves.inBag(t, i);
        for (const int *m = run.first; m != run.last; ++m) {
            const int j = *m;
            if (j == i || (oobProx && leaves.inBag(t, j) == iIn)) continue;
            if (s.tally[static_cast<std::size_t>(j)]++ == 0) s.touched.push_back(j);
        }
    }
    s.candidates.clear();
    const double treeCount = static_cast<double>(trees);
    for (const int j : s.touched) {
        const double shared = static_cast<double>(s.tally[static_cast<std::size_t>(j)]);
        s.tally[static_cast<std::size_t>(j)] = 0;
        // A shared node under the out-of-bag rule is a tree that counts the
        // pair, so the divisor is positive here.
        const double value = oobProx ? shared / static_cast<double>(leaves.pairTrees(i, j)) : shared / treeCount;
        s.candidates.push_back(Candidate{value, j});
    }
    const std::size_t kept = std::min(static_cast<std::size_t>(k), s.candidates.size());
    std::partial_sort(s.candidates.begin(), s.candidates.begin() + static_cast<long>(kept), s.candidates.end(), before);
    for (std::size_t slot = 0; slot < static_cast<std::size_t>(k); ++slot) {
        neighbour[slot] = slot < kept ? s.candidates[slot].caseIndex + 1 : 0;
        proximity[slot] = slot < kept ? s.candidates[slot].value : 0.0;
    }
    count = static_cast<int>(kept);
}

}  // namespace

void topProximities(const LeafIndex &leaves, bool oobProx, int k, int threads, int *neighbour, double *proximity,
                    int *count) {
    const int n = leaves.cases();
    if (n < 1 || k < 1) return;
    constexpr int kRowsPerTask = 256;
    const int tasks = (n + kRowsPerTask - 1) / kRowsPerTask;
    const int wanted = std::max(1, std::min(threads, tasks));
    std::vector<RowScratch> scratch(static_cast<std::size_t>(wanted));
    for (RowScratch &s : scratch) s.tally.assign(static_cast<std::size_t>(n), 0);
    parallel::parallelFor(tasks, wanted, [&](int task, int thread) {
        RowScratch &s = scratch[static_cast<std::size_t>(thread)];
        const int last = std::min(n, (task + 1) * kRowsPerTask);
        for (int i = task * kRowsPerTask; i < last; ++i) {
            const long at = static_cast<long>(i) * k;
            topOfRow(leaves, oobProx, k, i, s, neighbour + at, proximity + at, count[i]);
        }
    });
}

}  // namespace thornbeck::model
