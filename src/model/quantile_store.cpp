// Writing and locating the leaf-case store (see quantile_store.h).
#include "model/quantile_store.h"

namespace thornbeck::model {

long encodeTreeLeafCases(const int *nodeState, int nodeCount, const int *terminalNode, const int *drawCount,
                         int nCase, int *nodeFill, std::uint32_t *out) {
    // Counting sort by terminal node: first the draws per node, then each
    // node's first slot, then the cases in ascending order into their slots.
    for (int k = 0; k <= nodeCount; ++k) nodeFill[k] = 0;
    for (int n = 0; n < nCase; ++n)
        if (drawCount[n] > 0) nodeFill[terminalNode[n] - 1] += drawCount[n];
    long at = 0;
    for (int k = 0; k < nodeCount; ++k) {
        const int draws = nodeFill[k];
        nodeFill[k] = static_cast<int>(at);
        if (nodeState[k] != -1) continue;
        if (draws == 0) {
            out[at++] = kEmptyLeaf;
            continue;
        }
        // The start flag on the leaf's first slot; the cases are or'ed in below.
        for (int c = 0; c < draws; ++c) out[at + c] = c == 0 ? kLeafStart : 0U;
        at += draws;
    }
    for (int n = 0; n < nCase; ++n) {
        const int count = drawCount[n];
        if (count <= 0) continue;
        int &slot = nodeFill[terminalNode[n] - 1];
        for (int c = 0; c < count; ++c) out[slot++] |= static_cast<std::uint32_t>(n);
    }
    return at;
}

bool locateLeafCases(int ntree, const int *nodeCount, const long *starts, const int *nodeState,
                     const std::uint32_t *entries, long nEntries, int nTrain, long *leafFirst) {
    long at = 0;
    long g = 0;
    for (int t = 0; t < ntree; ++t) {
        const int *state = nodeState + starts[t];
        for (int k = 0; k < nodeCount[t]; ++k, ++g) {
            leafFirst[g] = at;
            if (state[k] != -1) continue;
            if (at >= nEntries || (entries[at] & kLeafStart) == 0) return false;
            if (entries[at] == kEmptyLeaf) {
                ++at;
                continue;
            }
            int previous = -1;
            do {
                const int n = leafCaseOf(entries[at]);
                if (n >= nTrain || n < previous) return false;
                previous = n;
                ++at;
            } while (at < nEntries && (entries[at] & kLeafStart) == 0);
        }
    }
    leafFirst[g] = at;
    return at == nEntries;
}

}  // namespace thornbeck::model
