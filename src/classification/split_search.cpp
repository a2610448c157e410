// Best Gini split of one classification node over nVarTry randomly drawn
// variables: numeric variables are scanned once over the node's presorted
// segment, with integer rank comparisons telling distinct neighbours apart;
// categorical variables go to the level searches.
#include <cmath>
#include <limits>
#include <type_traits>

#include "classification/classification.h"
#include "classification/worker_team.h"
#include "context/context.h"
#include "rcompat/lecuyer_stream.h"
#include "thornbeck.h"
#include "util/array_view.h"

namespace thornbeck::classification {
namespace {

// min(R, L) as the cut guard takes it: L when R > L or R is NaN, else R.
inline double smallerSide(double leftWeight, double rightWeight) {
    return (rightWeight > leftWeight || std::isnan(rightWeight)) ? leftWeight : rightWeight;
}

// Class weights left and right of the cut. The general form keeps them in
// the caller's scratch arrays; the two-class form keeps them in registers
// and selects the updated class without a data-dependent branch (both sums
// are formed and one is kept, so the values are those of the general form).
struct ClassSums {
    double *left;
    double *right;
    double leftAt(int k) const { return left[k]; }
    double rightAt(int k) const { return right[k]; }
    void move(int k, double w) {
        left[k] += w;
        right[k] -= w;
    }
    void store() const {}
};

struct TwoClassSums {
    double *leftOut;
    double *rightOut;
    double l0 = 0.0, l1 = 0.0, r0, r1;
    TwoClassSums(double *left, double *right) : leftOut(left), rightOut(right), r0(right[0]), r1(right[1]) {}
    double leftAt(int k) const { return k == 0 ? l0 : l1; }
    double rightAt(int k) const { return k == 0 ? r0 : r1; }
    void move(int k, double w) {
        const double l0w = l0 + w, l1w = l1 + w, r0w = r0 - w, r1w = r1 - w;
        l0 = k == 0 ? l0w : l0;
        r0 = k == 0 ? r0w : r0;
        l1 = k == 0 ? l1 : l1w;
        r1 = k == 0 ? r1 : r1w;
    }
    void store() const {
        leftOut[0] = l0;
        leftOut[1] = l1;
        rightOut[0] = r0;
        rightOut[1] = r1;
    }
};

// Visits every cut between distinct neighbours that leaves both sides
// heavy enough: cut(crit, p).
template <class Sums, class Layout, class Cut>
void scanNumericWith(Sums sums, const TreeInputs &in, const Layout &layout, int v, int nodeStart, int nodeEnd,
                     double nodeTotal, double nodeSumSq, Cut &cut) {
    double leftSq = 0.0;
    double rightSq = nodeSumSq;
    double leftWeight = 0.0;
    double rightWeight = nodeTotal;
    const long step = layout.step();
    const int *order = numericOrderRow(in, layout, v - 1);
    const int *rank = in.rankMatrix + layout.rowStart(v - 1);
    const double *weight = in.caseWeight;
    const int *label = in.classLabel;
    int c = order[(nodeStart - 1) * step];
    int rankHere = rank[(c - 1) * step];
    // The case arrays are read in the row's order, not in memory order: ask
    // for them a few positions ahead.
    constexpr int kAhead = 12;
    for (int p = nodeStart; p < nodeEnd; ++p) {
        if (p + kAhead <= nodeEnd) {
            const int ahead = order[(p + kAhead - 1) * step] - 1;
            __builtin_prefetch(rank + ahead * step);
            __builtin_prefetch(weight + ahead);
            __builtin_prefetch(label + ahead);
        }
        const double w = weight[c - 1];
        const int k = label[c - 1] - 1;
        leftSq += w * (2.0 * sums.leftAt(k) + w);
        rightSq += w * (w - 2.0 * sums.rightAt(k));
        leftWeight += w;
        rightWeight -= w;
        sums.move(k, w);
        const int next = order[p * step];
        const int rankNext = rank[(next - 1) * step];
        if (rankHere < rankNext && smallerSide(leftWeight, rightWeight) > kMinSideWeight)
            cut(leftSq / leftWeight + rightSq / rightWeight, p);
        c = next;
        rankHere = rankNext;
    }
    sums.store();
}

// The choice among cuts, in scan order: a better criterion wins, and one
// equal to the best so far (also the one that just became best) wins by a
// draw against the number of such ties in this variable's scan.
struct ChooseCut {
    double &bestCrit;
    SplitResult &result;
    int v;
    int ties = 1;
    void operator()(double crit, int p) {
        // Strict: an equal criterion does not win here but by the draw below.
        if (crit > bestCrit) {
            bestCrit = crit;
            result.bestCut = p;
            result.bestVar = v;
        }
        if (crit == bestCrit) {
            ++ties;
            if (context::unifRand() < tieQuotient(ties)) {
                bestCrit = crit;
                result.bestCut = p;
                result.bestVar = v;
            }
        }
    }
};

// The cuts ChooseCut can act on, whatever best it starts from: those whose
// criterion reaches the largest of the variable's criteria before it (the
// running best is never below that, so ChooseCut passes over every other
// cut without a draw). A NaN criterion never acts.
struct RecordCuts {
    ScanRecord *records;
    int count = 0;
    bool overflow = false;
    double largest = -std::numeric_limits<double>::infinity();
    void operator()(double crit, int p) {
        if (!(crit >= largest)) return;
        largest = crit;
        if (count < kScanRecords) records[count++] = ScanRecord{p, crit};
        else overflow = true;
    }
};

template <class Layout, class Cut>
void scanNumeric(const TreeInputs &in, const Layout &layout, double *left, double *right, int v, int nodeStart,
                 int nodeEnd, const double *classTotals, double nodeTotal, double nodeSumSq, Cut &cut) {
    const int nClass = in.nClass;
    for (int j = 0; j < nClass; ++j) {
        left[j] = 0.0;
        right[j] = classTotals[j];
    }
    if (nodeEnd <= nodeStart) return;
    if (nClass == 2)
        scanNumericWith(TwoClassSums(left, right), in, layout, v, nodeStart, nodeEnd, nodeTotal, nodeSumSq, cut);
    else
        scanNumericWith(ClassSums{left, right}, in, layout, v, nodeStart, nodeEnd, nodeTotal, nodeSumSq, cut);
}

template <class Layout>
void scanNumeric(const TreeInputs &in, const Layout &layout, const SearchScratch &scratch, int v,
                 int nodeStart, int nodeEnd, const double *classTotals, double nodeTotal, double nodeSumSq,
                 double &bestCrit, SplitResult &result) {
    ChooseCut choose{bestCrit, result, v};
    scanNumeric(in, layout, scratch.leftTotals, scratch.rightTotals, v, nodeStart, nodeEnd, classTotals, nodeTotal,
                nodeSumSq, choose);
}

template <class Layout>
void scanCategorical(const TreeInputs &in, const Layout &layout, const SearchScratch &scratch, int v,
                     int nodeStart, int nodeEnd, const double *classTotals, double nodeTotal,
                     double &bestCrit, SplitResult &result) {
    const int nClass = in.nClass;
    const int nLevels = in.levelCount[v - 1];
    if (in.factors != nullptr && in.factors->orders(nLevels)) {
        searchOrderedFactor(in, layout, v, nodeStart, nodeEnd, classTotals, nodeTotal, bestCrit, result);
        return;
    }
    double *levelClass = scratch.levelClassTotals;
    clearArray(levelClass, static_cast<long>(nClass) * kLevelSlots);
    const long step = layout.step();
    const int *levels = in.orderMatrix + layout.rowStart(v - 1);
    for (int p = nodeStart; p <= nodeEnd; ++p) {
        const int c = in.caseList[p - 1];
        const int level = levels[(c - 1) * step];
        levelClass[(in.classLabel[c - 1] - 1) + static_cast<long>(level - 1) * nClass] +=
            in.caseWeight[c - 1];
    }
    double levelTotals[kLevelSlots];
    int present = 0;
    for (int i = 0; i < nLevels; ++i) {
        double total = 0.0;
        for (int j = 0; j < nClass; ++j) total += levelClass[j + static_cast<long>(i) * nClass];
        levelTotals[i] = total;
        if (total > 0.0) ++present;
    }
    if (present <= 1) return;
    int improved = 0;
    if (nClass == 2 && nLevels > kExhaustiveMax) {
        searchOrderedLevels(nodeTotal, levelClass, classTotals, nClass, nLevels, levelTotals, result.bestCut,
                            bestCrit, improved);
    } else {
        // leftTotals is free while a categorical candidate is searched.
        searchLevelSubsets(nodeTotal, levelClass, classTotals, nClass, nLevels, kExhaustiveMax,
                           kRandomSubsets, scratch.leftTotals, result.bestCut, bestCrit, improved);
    }
    if (improved == 1) result.bestVar = v;
}

// The plain search: each candidate drawn, then scanned.
template <class Layout>
void searchCandidates(const TreeInputs &in, const Layout &layout, const SearchScratch &scratch, int nodeStart,
                      int nodeEnd, const double *classTotals, double nodeTotal, double nodeSumSq, double &bestCrit,
                      SplitResult &result) {
    int *pool = scratch.varPool;
    int n = scratch.poolSize;
    for (int draw = 0; draw < scratch.nVarTry; ++draw) {
        const int j = indexFromUniform(context::unifRand(), n);
        const int v = pool[j];
        pool[j] = pool[n - 1];
        pool[n - 1] = v;
        --n;
        if (in.levelCount[v - 1] == 1)
            scanNumeric(in, layout, scratch, v, nodeStart, nodeEnd, classTotals, nodeTotal, nodeSumSq, bestCrit,
                        result);
        else
            scanCategorical(in, layout, scratch, v, nodeStart, nodeEnd, classTotals, nodeTotal, bestCrit, result);
    }
}

// ---- the shared search of a large node

// One node's scans on the team: the variables scanned so far hold slots.
struct SharedSearch {
    const TreeInputs &in;
    const ContiguousRows &layout;
    const CandidateTeam &team;
    int nodeStart, nodeEnd;
    const double *classTotals;
    double nodeTotal, nodeSumSq;
    int used = 0;        // slots taken
    int roundStart = 0;  // the current round's first slot
};

// Scans the round's variables into their slots; the caller scans the first
// (the candidate it needs), helpers the others if they come: a variable
// nobody started is left unscanned.
void scanRound(SharedSearch &s, int count) {
    auto scan = [&s](int i, int thread) {
        const int slot = s.roundStart + i;
        const int v = s.team.scanList[slot];
        double *left = s.team.threadTotals + 2L * s.team.nClass * thread;
        RecordCuts cuts{s.team.records + static_cast<long>(slot) * kScanRecords};
        scanNumeric(s.in, s.layout, left, left + s.team.nClass, v, s.nodeStart, s.nodeEnd, s.classTotals,
                    s.nodeTotal, s.nodeSumSq, cuts);
        s.team.recordCount[slot] = cuts.overflow ? -1 : cuts.count;
    };
    s.team.pool->forEachOptional(count, scan, s.team.threads, 1);
}

// Candidate v (1-based, numeric), whose slot does not hold it yet: a round
// of v and the variables the next draws may pick, predicted from the
// block's stream by peeking ahead (a copy of it: nothing is drawn here).
// `pool` .. `pool + left` are the variables still undrawn.
void startRound(SharedSearch &s, int v, const int *pool, int left) {
    const CandidateTeam &team = s.team;
    const int room = team.slots - s.used;
    const int wanted = team.threads < room ? team.threads : room;
    int count = 0;
    auto add = [&](int w) {
        team.slotOf[w - 1] = s.used + count;
        team.scanList[s.used + count] = w;
        team.recordCount[s.used + count] = -2;  // not scanned
        ++count;
    };
    add(v);
    if (left > 0) {
        // The next candidate follows the draws of v's scan, one per tie: the
        // next uniforms each name the variable drawn after that many ties.
        rcompat::LecuyerState ahead = context::currentContext->stream;
        constexpr int kPeek = 32;
        for (int t = 0; t < kPeek && count < wanted; ++t) {
            const int w = pool[indexFromUniform(rcompat::lecuyerUniform(ahead), left)];
            if (s.in.levelCount[w - 1] == 1 && team.slotOf[w - 1] < 0) add(w);
        }
    }
    s.roundStart = s.used;
    s.used += count;
    scanRound(s, count);
}

// Ends a node's search: its slots are free again.
void releaseSlots(const SharedSearch &s) {
    for (int slot = 0; slot < s.used; ++slot) s.team.slotOf[s.team.scanList[slot] - 1] = -1;
}

// Candidate v's choice from its records, with the draws the plain scan makes.
void replayCuts(const SharedSearch &s, int slot, int v, double &bestCrit, SplitResult &result) {
    ChooseCut choose{bestCrit, result, v};
    const ScanRecord *records = s.team.records + static_cast<long>(slot) * kScanRecords;
    for (int i = 0; i < s.team.recordCount[slot]; ++i) choose(records[i].crit, records[i].cut);
}

}  // namespace

template <class Layout>
void findBestSplit(const TreeInputs &in, const Layout &layout, const SearchScratch &scratch, int nodeStart,
                   int nodeEnd, const double *classTotals, SplitResult &result) {
    double nodeTotal = 0.0;
    double nodeSumSq = 0.0;
    for (int j = 0; j < in.nClass; ++j) {
        nodeTotal += classTotals[j];
        nodeSumSq += classTotals[j] * classTotals[j];
    }
    // A node of zero total weight (only a root whose sample weighs nothing)
    // cannot pass the side-weight guards; its criterion is taken as 0 so that
    // bestDecrease stays a number.
    const double nodeCrit = nodeTotal == 0.0 ? 0.0 : nodeSumSq / nodeTotal;
    result.splitStatus = 0;
    if (in.factors != nullptr) in.factors->bestVar = 0;
    double bestCrit = kWorstCriterion;
    int *pool = scratch.varPool;
    for (int i = 0; i < scratch.poolSize; ++i) pool[i] = i + 1;
    if (scratch.nVarTry <= 0) {
        result.splitStatus = -1;
    } else if constexpr (std::is_same_v<Layout, ContiguousRows>) {
        if (scratch.team != nullptr && nodeEnd - nodeStart + 1 >= kSharedScanCases && scratch.nVarTry > 1) {
            // The same draws in the same order as below; numeric candidates
            // come from their records when a round has scanned them.
            SharedSearch shared{in, layout, *scratch.team, nodeStart, nodeEnd, classTotals, nodeTotal, nodeSumSq};
            int n = scratch.poolSize;
            for (int draw = 0; draw < scratch.nVarTry; ++draw) {
                const int j = indexFromUniform(context::unifRand(), n);
                const int v = pool[j];
                pool[j] = pool[n - 1];
                pool[n - 1] = v;
                --n;
                if (in.levelCount[v - 1] != 1) {
                    scanCategorical(in, layout, scratch, v, nodeStart, nodeEnd, classTotals, nodeTotal, bestCrit,
                                    result);
                    continue;
                }
                int slot = shared.team.slotOf[v - 1];
                // Not scanned yet (never, or left over by a round's helpers).
                if ((slot < 0 || shared.team.recordCount[slot] == -2) && shared.used < shared.team.slots) {
                    startRound(shared, v, pool, n);
                    slot = shared.team.slotOf[v - 1];
                }
                if (slot >= 0 && shared.team.recordCount[slot] >= 0) {
                    replayCuts(shared, slot, v, bestCrit, result);
                } else {
                    // Unscanned (no slot left) or too many records: scanned
                    // here, plainly.
                    scanNumeric(in, layout, scratch, v, nodeStart, nodeEnd, classTotals, nodeTotal, nodeSumSq,
                                bestCrit, result);
                }
            }
            releaseSlots(shared);
        } else {
            searchCandidates(in, layout, scratch, nodeStart, nodeEnd, classTotals, nodeTotal, nodeSumSq, bestCrit,
                             result);
        }
    } else {
        searchCandidates(in, layout, scratch, nodeStart, nodeEnd, classTotals, nodeTotal, nodeSumSq, bestCrit,
                         result);
    }
    if (bestCrit < kNoSplitBelow || result.bestVar == 0) result.splitStatus = -1;
    result.bestDecrease = bestCrit - nodeCrit;
}

template void findBestSplit<InterleavedRows>(const TreeInputs &, const InterleavedRows &,
                                             const SearchScratch &, int, int, const double *, SplitResult &);
template void findBestSplit<ContiguousRows>(const TreeInputs &, const ContiguousRows &, const SearchScratch &,
                                            int, int, const double *, SplitResult &);

}  // namespace thornbeck::classification
