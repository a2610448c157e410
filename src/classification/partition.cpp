// Division of a split node's segment between its daughters in every numeric
// row of the working order matrix and in the case list, by stable
// partitioning, so that each daughter's segment stays sorted per variable.
#include <cstdint>
#include <type_traits>

#include "classification/classification.h"
#include "thornbeck.h"
#include "util/subset_code.h"

namespace thornbeck::classification {
namespace {

// Stable partition of entries [first, last] (0-based, stride `step`): left
// cases keep their order at the front, right cases theirs behind them. The
// left ones are compacted in place (writing never overtakes reading), the
// right ones go through `scratch` and are copied back; both writes happen
// for every entry so the loop has no data-dependent branch.
template <long Step, typename Flag>
inline void stablePartition(int *row, long step, long first, long last, const Flag *goesLeft, int *scratch) {
    const long s = Step > 0 ? Step : step;
    long leftAt = first;
    long rightAt = 0;
    for (long p = first; p <= last; ++p) {
        const int c = row[p * s];
        const int g = goesLeft[c - 1];
        row[leftAt * s] = c;
        scratch[rightAt] = c;
        leftAt += g;
        rightAt += 1 - g;
    }
    for (long q = 0; q < rightAt; ++q) row[(leftAt + q) * s] = scratch[q];
}

// Only the left part is needed: compact the left cases in place.
template <long Step, typename Flag>
inline void keepLeftPart(int *row, long step, long first, long last, const Flag *goesLeft) {
    const long s = Step > 0 ? Step : step;
    long leftAt = first;
    for (long p = first; p <= last; ++p) {
        const int c = row[p * s];
        row[leftAt * s] = c;
        leftAt += goesLeft[c - 1];
    }
}

// Only the right part is needed: compact the right cases towards the end,
// scanning backwards so that writing never overtakes reading.
template <long Step, typename Flag>
inline void keepRightPart(int *row, long step, long first, long last, const Flag *goesLeft) {
    const long s = Step > 0 ? Step : step;
    long rightAt = last;
    for (long p = last; p >= first; --p) {
        const int c = row[p * s];
        row[rightAt * s] = c;
        rightAt -= 1 - goesLeft[c - 1];
    }
}

}  // namespace

template <class Layout>
int splitNodeCases(const TreeInputs &in, const Layout &layout, int *scratchCases, SideFlag<Layout> *goesLeft,
                   int nodeStart, int nodeEnd, int bestVar, int bestCut) {
    const long step = layout.step();
    const int v = bestVar - 1;
    const bool numericSplit = in.levelCount[v] == 1;
    int leftEnd;
    if (numericSplit) {
        const int *order = numericOrderRow(in, layout, v);
        for (int p = nodeStart; p <= bestCut; ++p) goesLeft[order[(p - 1) * step] - 1] = 1;
        for (int p = bestCut + 1; p <= nodeEnd; ++p) goesLeft[order[(p - 1) * step] - 1] = 0;
        leftEnd = bestCut;
    } else if (in.factors != nullptr && usesLevelSets(in.levelCount[v])) {
        // A factor of more than 32 levels: bestCut is its level set's
        // offset in the tree's pool.
        const std::uint32_t *set = in.factors->treeSets() + bestCut;
        const int *levels = in.orderMatrix + layout.rowStart(v);
        leftEnd = nodeStart - 1;
        for (int p = nodeStart; p <= nodeEnd; ++p) {
            const int c = in.caseList[p - 1];
            const int left = levelSetHas(set, levels[(c - 1) * step]) ? 1 : 0;
            goesLeft[c - 1] = static_cast<SideFlag<Layout>>(left);
            leftEnd += left;
        }
    } else {
        int levelFlags[kLevelSlots] = {};
        const std::uint32_t code = static_cast<std::uint32_t>(bestCut);
        for (int k = 0; k < in.levelCount[v] && k < kLevelSlots; ++k)
            levelFlags[k] = static_cast<int>((code >> k) & 1U);
        const int *levels = in.orderMatrix + layout.rowStart(v);
        leftEnd = nodeStart - 1;
        for (int p = nodeStart; p <= nodeEnd; ++p) {
            const int c = in.caseList[p - 1];
            const int left = levelFlags[levels[(c - 1) * step] - 1];
            goesLeft[c - 1] = static_cast<SideFlag<Layout>>(left);
            leftEnd += left;
        }
    }
    // The split variable's row keeps its place (its left cases come first),
    // so the case list can be rewritten before the other rows are moved.
    if (numericSplit) {
        const int *order = numericOrderRow(in, layout, v);
        for (int p = nodeStart; p <= nodeEnd; ++p) in.caseList[p - 1] = order[(p - 1) * step];
    } else if (nodeStart <= nodeEnd) {
        stablePartition<1>(in.caseList, 1, nodeStart - 1, nodeEnd - 1, goesLeft, scratchCases);
    }
    return leftEnd;
}

template <class Layout>
void partitionRows(const TreeInputs &in, const Layout &layout, int *scratchCases,
                   const SideFlag<Layout> *goesLeft, int nodeStart, int nodeEnd, int bestVar, bool keepLeft,
                   bool keepRight) {
    if (nodeStart > nodeEnd || (!keepLeft && !keepRight)) return;
    const long step = layout.step();
    constexpr long kStep = std::is_same_v<Layout, ContiguousRows> ? 1 : 0;
    const int v = bestVar - 1;
    const bool numericSplit = in.levelCount[v] == 1;
    for (int m = 0; m < in.nVar; ++m) {
        // The split variable's own row already has its left cases first.
        if (in.levelCount[m] != 1 || (numericSplit && m == v)) continue;
        int *row = numericOrderRow(in, layout, m);
        if (keepLeft && keepRight)
            stablePartition<kStep>(row, step, nodeStart - 1, nodeEnd - 1, goesLeft, scratchCases);
        else if (keepLeft)
            keepLeftPart<kStep>(row, step, nodeStart - 1, nodeEnd - 1, goesLeft);
        else
            keepRightPart<kStep>(row, step, nodeStart - 1, nodeEnd - 1, goesLeft);
    }
}

template <class Layout>
int partitionNode(const TreeInputs &in, const Layout &layout, int *scratchCases, SideFlag<Layout> *goesLeft,
                  int nodeStart, int nodeEnd, int bestVar, int bestCut) {
    const int leftEnd =
        splitNodeCases(in, layout, scratchCases, goesLeft, nodeStart, nodeEnd, bestVar, bestCut);
    partitionRows(in, layout, scratchCases, goesLeft, nodeStart, nodeEnd, bestVar, true, true);
    return leftEnd;
}

template int partitionNode<InterleavedRows>(const TreeInputs &, const InterleavedRows &, int *, int *, int,
                                            int, int, int);
template int partitionNode<ContiguousRows>(const TreeInputs &, const ContiguousRows &, int *, std::uint8_t *,
                                           int, int, int, int);
template int splitNodeCases<InterleavedRows>(const TreeInputs &, const InterleavedRows &, int *, int *, int,
                                             int, int, int);
template int splitNodeCases<ContiguousRows>(const TreeInputs &, const ContiguousRows &, int *, std::uint8_t *,
                                            int, int, int, int);
template void partitionRows<InterleavedRows>(const TreeInputs &, const InterleavedRows &, int *, const int *,
                                             int, int, int, bool, bool);
template void partitionRows<ContiguousRows>(const TreeInputs &, const ContiguousRows &, int *,
                                            const std::uint8_t *, int, int, int, bool, bool);

}  // namespace thornbeck::classification
