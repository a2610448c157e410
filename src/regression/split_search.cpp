// Best split of one regression-tree node: nVarTry candidate variables drawn
// without replacement, each scanned in ascending order of its values over
// the node's cases for the gap that most reduces the node's sum of squared
// deviations. Categorical candidates are scanned as numeric ones by
// replacing each level with its mean response in the node; the winning
// threshold becomes a subset code.
//
// The scan's sums run over the cases in the host sort's order, and where
// equal values carry different responses that order changes the sums (in
// the last bits). The host sort is therefore called exactly as the plain
// scan calls it, and only where its order of equal keys can matter:
// - a numeric candidate is first scanned over the trainer's presorted
//   order; when every run of equal values also has bitwise equal
//   responses, every order of the runs adds the same numbers in the same
//   sequence, so this scan is the sorted scan;
// - a categorical candidate is first scanned level by level, and a numeric
//   one of few distinct values value by value; when every run of equal
//   values has one response, that scan is exact too;
// - otherwise the first scan's criterion is within a proven rounding bound
//   of the sorted scan's. A candidate whose criterion cannot reach the best
//   lower bound among the candidates, or cannot be positive, cannot win;
//   only the others are sorted and scanned again.
// The winner, its gain, threshold and level means are thus always those of
// the plain scan over the host's sort.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "context/context.h"
#include "rcompat/index_sort.h"
#include "regression/regression.h"
#include "thornbeck.h"
#include "util/array_view.h"
#include "util/level_order.h"
#include "util/subset_code.h"

namespace thornbeck::regression {
namespace {

constexpr int kMaxLevels = 32;
static_assert(kMaxBins >= kMaxLevels);

inline bool sameBits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Everything one node's scans share.
struct NodeScan {
    int nodeStart;
    int nodeEnd;
    double nodeSum;
    int nodePop;
    double critParent;
};

// The criterion at a gap, as the sorted scan computes it.
inline double gapCriterion(double sumLeft, double sumRight, double nLeft, double nRight,
                           double critParent) {
    return (sumLeft * sumLeft / nLeft + sumRight * sumRight / nRight) - critParent;
}

// The plain scan: the candidate's values in position order (a categorical
// case takes its level's mean) go into the sort array, companion[p] = p + 1,
// and the host sorts the node's range; companion[p] - 1 is then the
// position the value at p came from. The only call of the host's sort (or,
// with a sort runner, of the library's copy of it on several threads).
void sortedScan(const NodeData &data, int nLevels, const NodeScan &node, double *sorted,
                int *companion, CandidateEval &c) {
    const double *variable = data.variable(c.var);
    const int nodeStart = node.nodeStart;
    const int nodeEnd = node.nodeEnd;
    // `differs` counts values unequal to the first one (a NaN counts).
    int differs = 0;
    if (nLevels == 1) {
        const double first = data.value(variable, nodeStart);
        for (int p = nodeStart; p <= nodeEnd; ++p) {
            const double v = data.value(variable, p);
            sorted[p] = v;
            companion[p] = p + 1;
            differs += v != first ? 1 : 0;
        }
    } else {
        const double *mean = c.levelMean;
        const double first = mean[static_cast<int>(data.value(variable, nodeStart)) - 1];
        for (int p = nodeStart; p <= nodeEnd; ++p) {
            const double v = mean[static_cast<int>(data.value(variable, p)) - 1];
            sorted[p] = v;
            companion[p] = p + 1;
            differs += v != first ? 1 : 0;
        }
    }
    c.known = true;
    c.exact = true;
    c.crit = 0.0;
    c.threshold = 0.0;
    // A candidate constant in the node cannot split it: the sorted range
    // would have first >= last. Skipping the sort then changes nothing.
    if (differs == 0) return;
    if (data.sortRunner != nullptr && nodeEnd - nodeStart >= kParallelSortSize)
        rcompat::sortWithIndex(sorted, companion, nodeStart + 1, nodeEnd + 1, *data.sortRunner);
    else
        context::sortWithIndex(sorted, companion, nodeStart + 1, nodeEnd + 1);
    if (sorted[nodeStart] >= sorted[nodeEnd]) return;  // constant in the node

    const double *response = data.response;  // over the node's range, position order
    double sumLeft = 0.0;
    double sumRight = node.nodeSum;
    double critVar = 0.0;
    double threshold = 0.0;
    // The daughters' sizes as doubles, counted exactly.
    double nLeft = 0.0;
    double nRight = static_cast<double>(node.nodePop);
    for (int p = nodeStart; p < nodeEnd; ++p) {
        const double d = response[companion[p] - 1];
        sumLeft += d;
        sumRight -= d;
        nLeft += 1.0;
        nRight -= 1.0;
        // No threshold between equal values; the sums still move.
        if (sorted[p] < sorted[p + 1]) {
            const double crit = gapCriterion(sumLeft, sumRight, nLeft, nRight, node.critParent);
            // Strict: the lowest qualifying gap wins a tie.
            if (crit > critVar) {
                critVar = crit;
                threshold = (sorted[p] + sorted[p + 1]) * 0.5;
            }
        }
    }
    c.crit = critVar;
    c.threshold = threshold;
}

// The same scan over the presorted order of a numeric candidate: the
// node's distinct cases in ascending order of the candidate, each adding
// its response once per draw, as the sorted scan adds its positions (a
// case's draws are equal values, so no gap lies between them). The values
// it compares and averages are those of the sorted scan at every gap
// (equal values compare equal; the midpoint of a and b > a is the same for
// either zero). Its sums are the sorted scan's when every run of equal
// values has bitwise equal responses; then `exact` is set.
void presortedScan(const NodeData &data, const NodeScan &node, int rowStart, int rowEnd, CandidateEval &c) {
    const int *order = data.order(c.var);
    const double *variable = data.variable(c.var);
    const double *y = data.columnResponse;
    const int *draws = data.drawCount;
    c.known = true;
    c.exact = true;
    c.crit = 0.0;
    c.threshold = 0.0;
    int k = order[rowStart];
    double key = variable[data.offset(k)];
    // No NaN in a presorted variable, so this is the constant test.
    if (!(key < variable[data.offset(order[rowEnd])])) return;

    double d = y[k];
    double sumLeft = 0.0;
    double sumRight = node.nodeSum;
    double critVar = 0.0;
    double threshold = 0.0;
    // The daughters' sizes, whole numbers and so exact in any grouping.
    double nLeft = 0.0;
    double nRight = static_cast<double>(node.nodePop);
    bool exact = true;
    for (int p = rowStart; p < rowEnd; ++p) {
        const int next = order[p + 1];
        const double nextKey = variable[data.offset(next)];
        const double nextD = y[next];
        const int m = draws[k];
        sumLeft += d;
        sumRight -= d;
        for (int i = 1; i < m; ++i) {
            sumLeft += d;
            sumRight -= d;
        }
        nLeft += static_cast<double>(m);
        nRight -= static_cast<double>(m);
        if (key < nextKey) {
            const double crit = gapCriterion(sumLeft, sumRight, nLeft, nRight, node.critParent);
            // Strict, as in the sorted scan.
            if (crit > critVar) {
                critVar = crit;
                threshold = (key + nextKey) * 0.5;
            }
        } else {
            exact &= sameBits(d, nextD);
        }
        key = nextKey;
        d = nextD;
        k = next;
    }
    c.exact = exact;
    c.crit = critVar;
    c.threshold = threshold;
}

// Runs of equal values in ascending order, as the level and bin scans
// collect them: each run's case count, response sum (in position order
// within each level or bin), value, and its one response when `exact`
// (every run then has a single response, bitwise).
struct Runs {
    int n = 0;
    bool exact = true;
    int count[kMaxBins];
    double sum[kMaxBins];
    double y[kMaxBins];
    double value[kMaxBins];

    // Appends a level or bin; one of equal value joins the last run.
    void add(int cases, double total, double firstY, bool uniform, double v) {
        if (n > 0 && v == value[n - 1]) {
            count[n - 1] += cases;
            sum[n - 1] += total;
            exact = exact && uniform && sameBits(firstY, y[n - 1]);
            return;
        }
        count[n] = cases;
        sum[n] = total;
        y[n] = firstY;
        value[n] = v;
        exact = exact && uniform;
        ++n;
    }
};

// The scan over runs. Exact, every case of a run adding the same response
// in the sorted scan's sequence whatever its order of ties; otherwise the
// run sums approximate the sorted scan's sums.
void runScan(const Runs &runs, const NodeScan &node, CandidateEval &c) {
    c.known = true;
    c.exact = true;
    c.crit = 0.0;
    c.threshold = 0.0;
    if (runs.n < 2) return;  // constant in the node

    double sumLeft = 0.0;
    double sumRight = node.nodeSum;
    double critVar = 0.0;
    double threshold = 0.0;
    double nLeft = 0.0;
    double nRight = static_cast<double>(node.nodePop);
    // The last run's cases move no sum that a gap reads.
    for (int r = 0; r + 1 < runs.n; ++r) {
        if (runs.exact) {
            const double d = runs.y[r];
            for (int i = 0; i < runs.count[r]; ++i) {
                sumLeft += d;
                sumRight -= d;
                nLeft += 1.0;
                nRight -= 1.0;
            }
        } else {
            sumLeft += runs.sum[r];
            sumRight = node.nodeSum - sumLeft;
            nLeft += static_cast<double>(runs.count[r]);
            nRight = static_cast<double>(node.nodePop) - nLeft;
        }
        const double crit = gapCriterion(sumLeft, sumRight, nLeft, nRight, node.critParent);
        // Strict, as in the sorted scan.
        if (crit > critVar) {
            critVar = crit;
            threshold = (runs.value[r] + runs.value[r + 1]) * 0.5;
        }
    }
    c.exact = runs.exact;
    c.crit = critVar;
    c.threshold = threshold;
}

// Per-group case counts and response sums in position order, and with
// kTrackBits the least and largest bit pattern of the group's responses:
// the group has one response (bitwise) when the two agree. Branch-free, as
// groups come in no predictable order.
template <bool kTrackBits>
struct GroupTotals {
    int count[kMaxBins];
    double sum[kMaxBins];
    std::uint64_t lowBits[kTrackBits ? kMaxBins : 1];
    std::uint64_t highBits[kTrackBits ? kMaxBins : 1];

    explicit GroupTotals(int groups) {
        for (int g = 0; g < groups; ++g) {
            count[g] = 0;
            sum[g] = 0.0;
            if constexpr (kTrackBits) {
                lowBits[g] = ~std::uint64_t{0};
                highBits[g] = 0;
            }
        }
    }
    void add(int g, double d) {
        sum[g] += d;
        count[g] += 1;
        if constexpr (kTrackBits) {
            const auto bits = std::bit_cast<std::uint64_t>(d);
            lowBits[g] = bits < lowBits[g] ? bits : lowBits[g];
            highBits[g] = bits > highBits[g] ? bits : highBits[g];
        }
    }
    bool uniform(int g) const {
        if constexpr (kTrackBits) return lowBits[g] == highBits[g];
        return false;
    }
    double firstY(int g) const {
        if constexpr (kTrackBits) return std::bit_cast<double>(lowBits[g]);
        return 0.0;
    }
};

// A categorical candidate's runs: its level means (sums in position order,
// as the sorted scan needs them) into c.levelMean, and the present levels
// in ascending order of their means, equal means in one run. Without
// kTrackBits no run counts as having one response.
template <bool kTrackBits>
void levelRuns(const NodeData &data, int nLevels, const NodeScan &node, CandidateEval &c,
               Runs &runs) {
    const double *variable = data.variable(c.var);
    const double *response = data.response;
    GroupTotals<kTrackBits> level(kMaxLevels);
    for (int p = node.nodeStart; p <= node.nodeEnd; ++p)
        level.add(static_cast<int>(data.value(variable, p)) - 1, response[p]);
    double *mean = c.levelMean;
    for (int l = 0; l < nLevels; ++l)
        mean[l] = level.count[l] > 0 ? level.sum[l] / static_cast<double>(level.count[l]) : 0.0;

    int present[kMaxLevels];
    int nPresent = 0;
    for (int l = 0; l < nLevels; ++l) {
        if (level.count[l] == 0) continue;
        int i = nPresent++;
        while (i > 0 && mean[present[i - 1]] > mean[l]) {
            present[i] = present[i - 1];
            --i;
        }
        present[i] = l;
    }
    for (int i = 0; i < nPresent; ++i) {
        const int l = present[i];
        runs.add(level.count[l], level.sum[l], level.firstY(l), level.uniform(l), mean[l]);
    }
}

// A numeric candidate of few distinct values: its cases counted by rank,
// one run per rank present.
template <bool kTrackBits>
void binRuns(const NodeData &data, const NodeScan &node, const CandidateEval &c, Runs &runs) {
    const int nBins = data.binCount[c.var];
    const unsigned char *rank = data.ranks(c.var);
    const double *value = data.binValue + static_cast<long>(c.var) * kMaxBins;
    const double *response = data.response;
    const int *caseOrder = data.caseOrder;
    GroupTotals<kTrackBits> bin(nBins);
    if constexpr (kTrackBits) {
        for (int p = node.nodeStart; p <= node.nodeEnd; ++p)
            bin.add(rank[caseOrder[p] - 1], response[p]);
    } else {
        // Two interleaved sets of totals halve the chains of dependent
        // updates; these sums only approximate, so their grouping is free.
        GroupTotals<false> odd(nBins);
        int p = node.nodeStart;
        for (; p < node.nodeEnd; p += 2) {
            bin.add(rank[caseOrder[p] - 1], response[p]);
            odd.add(rank[caseOrder[p + 1] - 1], response[p + 1]);
        }
        if (p == node.nodeEnd) bin.add(rank[caseOrder[p] - 1], response[p]);
        for (int r = 0; r < nBins; ++r) {
            bin.count[r] += odd.count[r];
            bin.sum[r] += odd.sum[r];
        }
    }
    for (int r = 0; r < nBins; ++r)
        if (bin.count[r] > 0) runs.add(bin.count[r], bin.sum[r], bin.firstY(r), bin.uniform(r), value[r]);
}

// Whether a level or bin candidate's runs each have one response, in which
// case its scan is exact: then c is rescanned so. Only asked of candidates
// that may win, as the check costs a pass of its own.
bool rescanExactly(const NodeData &data, int nLevels, const NodeScan &node, CandidateEval &c) {
    const bool binned = nLevels == 1 && data.hasBins(c.var);
    if (nLevels == 1 && !binned) return false;
    // First the cheap test, which stops at the first group with two
    // responses (in a large node, mostly within its first cases).
    const double *variable = data.variable(c.var);
    const unsigned char *rank = binned ? data.ranks(c.var) : nullptr;
    std::uint64_t firstBits[kMaxBins];
    bool seen[kMaxBins];
    for (int g = 0; g < kMaxBins; ++g) seen[g] = false;
    for (int p = node.nodeStart; p <= node.nodeEnd; ++p) {
        const int g = binned ? rank[data.caseOrder[p] - 1]
                             : static_cast<int>(data.value(variable, p)) - 1;
        const auto bits = std::bit_cast<std::uint64_t>(data.response[p]);
        if (!seen[g]) {
            seen[g] = true;
            firstBits[g] = bits;
        } else if (firstBits[g] != bits) {
            return false;
        }
    }
    Runs runs;
    if (nLevels > 1) levelRuns<true>(data, nLevels, node, c, runs);
    else if (data.hasBins(c.var)) binRuns<true>(data, node, c, runs);
    else return false;
    if (!runs.exact) return false;
    runScan(runs, node, c);
    return true;
}

// How far a criterion from a scan in another order of equal keys can lie
// from the sorted scan's, for any order. With n = nodePop, N = n + 64 >=
// the depth of either summation, u = 2^-53 and B = sum |y| + |nodeSum|
// over the node: each of the two scans' left and right sums lies within
// gamma_N B of the exact sum at a gap (gamma_N = N u / (1 - N u)), so
// their squares over the (at least 1) case counts differ by at most
// 8.02 gamma_N B^2, and evaluating the criterion rounds each by at most
// 9.2 u B^2; in all under (8.1 N + 19) u B^2. The bound used is four times
// that, which also covers the rounding of crit +- bound itself (|crit| <=
// 3.2 B^2). Not finite (an Inf, a NaN or an overflow): no bound.
double criterionErrorBound(const NodeData &data, const NodeScan &node) {
    double b = std::fabs(node.nodeSum);
    for (int p = node.nodeStart; p <= node.nodeEnd; ++p) b += std::fabs(data.response[p]);
    const double n = static_cast<double>(node.nodePop) + 64.0;
    return (32.0 * n + 128.0) * 0x1p-53 * b * b;
}


// ---- Factors split on their levels ordered inside the node
//
// The node's present levels are gathered in position order (each level's
// case count and response sum), keyed by their mean response, or with
// byLevel by their level number, and ordered by key, ties by level number.
// The cuts of that order are scanned as the numeric scan scans its gaps:
// no cut between equal keys, the first strictly best cut wins. Every sum
// runs over levels in that order, so the result depends on nothing but the
// node's cases in position order.

// Gathers the present levels of variable `var` over the node; returns
// their number, or -1 when a key is not a number (no cut is then made).
int gatherLevels(const NodeData &data, const NodeScan &node, int var) {
    const FactorScratch &f = *data.factors;
    const double *variable = data.variable(var);
    const double *response = data.response;
    int present = 0;
    for (int p = node.nodeStart; p <= node.nodeEnd; ++p) {
        const int level = static_cast<int>(data.value(variable, p));
        int at = f.slot[level];
        if (at < 0) {
            at = present++;
            f.slot[level] = at;
            f.level[at] = level;
            f.count[at] = 0;
            f.sum[at] = 0.0;
        }
        f.count[at] += 1;
        f.sum[at] += response[p];
    }
    const bool byLevel = f.splitting.mode == forest::FactorSplits::byLevel;
    // byTree: every present level is held by a case of the sample, so its
    // tree mean is a number.
    const double *treeMean = f.splitting.mode == forest::FactorSplits::byTree ? f.levelShift + f.shiftAt[var] : nullptr;
    for (int i = 0; i < present; ++i) {
        f.slot[f.level[i]] = -1;  // the slots are all -1 again
        f.key[i] = byLevel              ? static_cast<double>(f.level[i])
                   : treeMean != nullptr ? treeMean[f.level[i] - 1]
                                         : f.sum[i] / static_cast<double>(f.count[i]);
    }
    return orderLevelsByKey(f.key, f.level, present, f.order) ? present : -1;
}

void orderedLevelScan(const NodeData &data, const NodeScan &node, CandidateEval &c) {
    c.known = true;
    c.exact = true;
    c.ordered = true;
    c.crit = 0.0;
    c.threshold = 0.0;
    const int present = gatherLevels(data, node, c.var);
    if (present < 2) return;
    const FactorScratch &f = *data.factors;
    double sumLeft = 0.0;
    double sumRight = node.nodeSum;
    double nLeft = 0.0;
    double nRight = static_cast<double>(node.nodePop);
    double critVar = 0.0;
    double threshold = 0.0;
    for (int i = 0; i + 1 < present; ++i) {
        const int r = f.order[i];
        sumLeft += f.sum[r];
        sumRight -= f.sum[r];
        nLeft += static_cast<double>(f.count[r]);
        nRight -= static_cast<double>(f.count[r]);
        const double next = f.key[f.order[i + 1]];
        // No cut between equal keys.
        if (!(f.key[r] < next)) continue;
        const double crit = gapCriterion(sumLeft, sumRight, nLeft, nRight, node.critParent);
        // Strict: the first best cut wins a tie.
        if (crit > critVar) {
            critVar = crit;
            threshold = f.key[r];
        }
    }
    c.crit = critVar;
    c.threshold = threshold;
}

// Whether a level goes left by an ordered candidate's kept set.
inline bool orderedGoesLeft(const NodeData &data, const CandidateEval &c, int nLevels, int level) {
    if (!usesLevelSets(nLevels)) return ((c.code >> (level - 1)) & 1U) != 0U;
    const FactorScratch &f = *data.factors;
    return levelSetHas(f.pool->data + f.treeStart + c.setOffset, level);
}

}  // namespace

void shiftTreeLevels(const NodeData &data, const double *y, int nSample) {
    const FactorScratch &f = *data.factors;
    if (f.levelShift == nullptr || nSample < 1) return;
    // The sample in draw order: position i is case caseOrder[i] - 1, whose
    // response is y of that case.
    const int *caseOrder = data.caseOrder;
    double total = 0.0;
    for (int i = 0; i < nSample; ++i) total += y[caseOrder[i] - 1];
    // byTree keeps the levels' means as they are.
    const double mean = f.splitting.mode == forest::FactorSplits::byTree ? 0.0 : total / static_cast<double>(nSample);
    for (int v = 0; v < f.nVar; ++v) {
        if (f.shiftAt[v] < 0) continue;
        const int nLevels = f.levelCount[v];
        double *shift = f.levelShift + f.shiftAt[v];
        int *cases = f.levelCases;
        for (int l = 0; l < nLevels; ++l) {
            shift[l] = 0.0;
            cases[l] = 0;
        }
        const double *variable = data.variable(v);
        for (int i = 0; i < nSample; ++i) {
            const int c = caseOrder[i] - 1;
            const int l = static_cast<int>(variable[data.offset(c)]) - 1;
            shift[l] += y[c];
            cases[l] += 1;
        }
        for (int l = 0; l < nLevels; ++l)
            shift[l] = cases[l] > 0 ? shift[l] / static_cast<double>(cases[l]) - mean : NAN;
    }
}

void keepOrderedSet(const NodeData &data, int nLevels, int nodeStart, int nodeEnd, CandidateEval &c) {
    const NodeScan node{nodeStart, nodeEnd, 0.0, nodeEnd - nodeStart + 1, 0.0};
    const int present = gatherLevels(data, node, c.var);
    const FactorScratch &f = *data.factors;
    std::uint32_t code = 0;
    std::uint32_t *set = &code;
    if (usesLevelSets(nLevels)) {
        const long words = levelSetWordsOf(nLevels);
        c.setOffset = f.pool->size - f.treeStart;
        f.pool->appendZeros(words);
        set = f.pool->data + f.pool->size - words;
    }
    if (f.splitting.mode == forest::FactorSplits::byLevel) {
        // Every level up to the cut, present or not.
        const int last = static_cast<int>(c.threshold);
        for (int l = 1; l <= last; ++l) levelSetAdd(set, l);
    } else {
        // The present levels up to the cut's key (equal keys are never cut
        // apart), and each absent level by its key from the tree (its shift
        // plus the node's mean) against the middle of the cut; a level no
        // case of the tree's sample holds goes right.
        double nodeSum = 0.0;
        double nodeCases = 0.0;
        double next = INFINITY;
        for (int i = 0; i < present; ++i) {
            f.slot[f.level[i]] = i;
            nodeSum += f.sum[i];
            nodeCases += static_cast<double>(f.count[i]);
            if (f.key[i] > c.threshold && f.key[i] < next) next = f.key[i];
        }
        // byTree: the tree means are the keys themselves.
        const double nodeMean = f.splitting.mode == forest::FactorSplits::byTree ? 0.0 : nodeSum / nodeCases;
        const double cut = (c.threshold + next) * 0.5;
        const double *shift =
            f.shiftAt != nullptr && f.shiftAt[c.var] >= 0 ? f.levelShift + f.shiftAt[c.var] : nullptr;
        for (int l = 1; l <= nLevels; ++l) {
            const int at = f.slot[l];
            // A NaN shift compares false: right.
            const bool left =
                at >= 0 ? f.key[at] <= c.threshold : shift != nullptr && shift[l - 1] + nodeMean <= cut;
            if (left) levelSetAdd(set, l);
        }
        for (int i = 0; i < present; ++i) f.slot[f.level[i]] = -1;
    }
    if (!usesLevelSets(nLevels)) c.code = code;
}

void drawCandidates(int nVar, int nVarTry, int *pool, CandidateEval *candidates) {
    for (int i = 0; i < nVar; ++i) pool[i] = i;
    int last = nVar - 1;
    for (int t = 0; t < nVarTry; ++t) {
        // One draw per candidate, whether or not it can split the node.
        const int j = indexFromUniform(context::unifRand(), last + 1);
        const int kv = pool[j];
        pool[j] = pool[last];
        pool[last] = kv;
        --last;
        candidates[t].var = kv;
        candidates[t].known = false;
        candidates[t].exact = false;
        candidates[t].ordered = false;
    }
}

void evaluateCandidate(const NodeData &data, const int *levelCount, int nodeStart, int nodeEnd,
                       double nodeSum, int nodePop, CandidateEval &c, int rowStart, int rowEnd) {
    const NodeScan node{nodeStart, nodeEnd, nodeSum, nodePop,
                        (nodeSum * nodeSum) / static_cast<double>(nodePop)};
    const int nLevels = levelCount[c.var];
    Runs runs;
    // A factor on ordered levels is scanned by chooseCandidate, on the
    // calling thread, whose scratch it uses.
    if (data.ordersLevels(nLevels)) return;
    if (nLevels > 1) {
        levelRuns<false>(data, nLevels, node, c, runs);
        runScan(runs, node, c);
    } else if (data.hasBins(c.var)) {
        binRuns<false>(data, node, c, runs);
        runScan(runs, node, c);
    } else if (data.hasOrder(c.var) && rowEnd >= rowStart) {
        presortedScan(data, node, rowStart, rowEnd, c);
    }
    // Otherwise left unknown: the host sorts it.
}

int chooseCandidate(const NodeData &data, const int *levelCount, int nodeStart, int nodeEnd,
                    int nVarTry, double nodeSum, int nodePop, const SplitScratch &scratch,
                    double *critMaxOut) {
    CandidateEval *candidates = scratch.candidates;
    const NodeScan node{nodeStart, nodeEnd, nodeSum, nodePop,
                        (nodeSum * nodeSum) / static_cast<double>(nodePop)};
    bool approximate = false;
    for (int t = 0; t < nVarTry; ++t) approximate |= candidates[t].known && !candidates[t].exact;
    // The best lower bound of any candidate's sorted-scan criterion.
    double bound = 0.0;
    bool prune = false;
    double lowest = -INFINITY;
    if (approximate) {
        bound = criterionErrorBound(data, node);
        prune = std::isfinite(bound);
        if (prune) {
            for (int t = 0; t < nVarTry; ++t) {
                const CandidateEval &c = candidates[t];
                if (!c.known) continue;
                const double low = c.exact ? c.crit : c.crit - bound;
                if (low > lowest) lowest = low;
            }
        }
    }
    double critMax = 0.0;
    int winner = -1;
    for (int t = 0; t < nVarTry; ++t) {
        CandidateEval &c = candidates[t];
        if (!c.known && data.ordersLevels(levelCount[c.var])) orderedLevelScan(data, node, c);
        if (!c.exact) {
            if (c.known && prune) {
                // Below another candidate's lower bound, or never positive:
                // not the first best, whatever the sort's order.
                const double high = c.crit + bound;
                if (high < lowest || high <= 0.0) continue;
            }
            if (!(c.known && rescanExactly(data, levelCount[c.var], node, c)))
                sortedScan(data, levelCount[c.var], node, scratch.sorted, scratch.companion, c);
        }
        // Strict: the earliest drawn candidate wins a tie, and a criterion
        // of 0 or less never splits.
        if (c.crit > critMax) {
            critMax = c.crit;
            winner = t;
        }
    }
    *critMaxOut = critMax;
    return winner;
}

void searchBestSplit(const NodeData &data, int nVar, int nodeStart, int nodeEnd, int nVarTry,
                     double nodeSum, int nodePop, const int *levelCount,
                     const SplitScratch &scratch, SplitResult &result) {
    result.found = false;
    result.bestVar = -1;
    result.bestGain = 0.0;

    // The candidates draw nothing, so all nVarTry draws may come first.
    drawCandidates(nVar, nVarTry, scratch.pool, scratch.candidates);
    for (int t = 0; t < nVarTry; ++t)
        evaluateCandidate(data, levelCount, nodeStart, nodeEnd, nodeSum, nodePop,
                          scratch.candidates[t]);
    double critMax = 0.0;
    const int winner = chooseCandidate(data, levelCount, nodeStart, nodeEnd, nVarTry, nodeSum,
                                       nodePop, scratch, &critMax);
    result.bestGain = critMax;
    if (winner < 0) return;
    CandidateEval &best = scratch.candidates[winner];
    if (best.ordered) keepOrderedSet(data, levelCount[best.var], nodeStart, nodeEnd, best);
    finishSplit(data, nodeStart, nodeEnd, scratch.candidates[winner], critMax, levelCount,
                scratch.side, result);
}

void finishSplit(const NodeData &data, int nodeStart, int nodeEnd, const CandidateEval &best,
                 double bestGain, const int *levelCount, unsigned char *side, SplitResult &result) {
    result.bestGain = bestGain;
    result.bestVar = best.var + 1;
    double bestSplit = best.threshold;

    // The left daughter: the cases whose winner value is <= the threshold.
    // A value that compares neither way (NaN) goes right, so that no case
    // is lost.
    const double *variable = data.variable(best.var);
    const int nLevels = levelCount[best.var];
    int nLeft = 0;
    if (best.ordered) {
        for (int p = nodeStart; p <= nodeEnd; ++p) {
            side[p] = orderedGoesLeft(data, best, nLevels, static_cast<int>(data.value(variable, p))) ? 1 : 0;
            nLeft += side[p];
        }
    } else if (nLevels == 1) {
        for (int p = nodeStart; p <= nodeEnd; ++p) {
            side[p] = data.value(variable, p) <= bestSplit ? 1 : 0;
            nLeft += side[p];
        }
    } else {
        const double *winnerMean = best.levelMean;
        for (int p = nodeStart; p <= nodeEnd; ++p) {
            side[p] = winnerMean[static_cast<int>(data.value(variable, p)) - 1] <= bestSplit ? 1 : 0;
            nLeft += side[p];
        }
    }
    // Each daughter keeps at least one position. (The larger of the two as
    // the host's Rf_imax2 gives it, computed here: this runs on worker
    // threads.)
    int leftEnd = nodeStart + nLeft - 1 > nodeStart ? nodeStart + nLeft - 1 : nodeStart;
    if (leftEnd >= nodeEnd) leftEnd = nodeEnd - 1;

    if (best.ordered) {
        bestSplit = usesLevelSets(nLevels) ? static_cast<double>(best.setOffset)
                                           : static_cast<double>(static_cast<std::int32_t>(best.code));
    } else if (nLevels > 1) {
        // Strict: a level whose mean equals the threshold goes right. A level
        // absent from the node has mean 0 and goes left exactly when the
        // threshold is positive.
        int flags[kMaxLevels];
        for (int l = 0; l < nLevels; ++l) flags[l] = best.levelMean[l] < bestSplit ? 1 : 0;
        bestSplit = static_cast<double>(packLevelFlags(nLevels, flags));
    }
    result.found = true;
    result.bestSplit = bestSplit;
    result.leftEnd = leftEnd;
    result.nLeft = nLeft;
}

}  // namespace thornbeck::regression
