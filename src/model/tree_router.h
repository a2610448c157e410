// A compact per-tree routing table for the predictors: one 24-byte record
// per node (threshold or subset code, variable, daughters), built once per
// tree from its slice of the forest arrays, so routing a case reads
// one record per level instead of five parallel arrays.
//
// Same decisions as the parallel arrays: a numeric case goes left when its
// value is <= the threshold (a NaN goes right); a categorical case goes left
// when bit L-1 of the node's subset code is set, L being its value
// truncated toward zero; levels outside 1 .. maxLevels go right. A factor of
// more than 32 levels reads its level set from the tree's pool; with
// unseenToMode, a level outside the factor's 1 .. levelCount goes to the
// daughter that held more in-bag cases (docs/factors.md).
#ifndef THORNBECK_TREE_ROUTER_H
#define THORNBECK_TREE_ROUTER_H

#include <cstdint>

#include "context/context.h"
#include "model/routing.h"

namespace thornbeck::model {

struct RouterNode {
    double threshold;    // numeric split point
    std::int32_t var;    // 0-based variable; -1 for a terminal node
    std::uint32_t code;  // subset code of a categorical split, or its level set's offset (0 for numeric)
    std::int32_t left;   // 0-based daughters
    std::int32_t right;
};

enum : std::int32_t { kRouterTerminal = -1 };

// The kind of a router node's split, one byte per node: 0 numeric, else a
// factor's, with a subset code or a level set, and with unseen levels sent
// by the in-bag counts (then kUnseenLeft says the left daughter held more).
enum : std::uint8_t { kByCode = 1, kBySet = 2, kUnseenByCount = 4, kUnseenLeft = 8 };

// Memory for the routers of trees of up to `capacity` nodes, taken once per
// call and reused tree after tree.
struct RouterMemory {
    RouterNode *nodes = nullptr;
    std::uint8_t *categorical = nullptr;
    int capacity = 0;
};

// From the calling thread's transient memory (a block's arena, or the
// host's memory reclaimed when the call returns, however it ends).
inline RouterMemory routerMemory(int maxNodes) {
    const long records = maxNodes > 0 ? maxNodes : 1;
    return RouterMemory{
        reinterpret_cast<RouterNode *>(context::transientAlloc(records, static_cast<int>(sizeof(RouterNode)))),
        reinterpret_cast<std::uint8_t *>(context::transientAlloc(records, 1)), static_cast<int>(records)};
}

class TreeRouter {
public:
    // Over `memory` when the tree fits it, else over nodeCount records from
    // checkedCalloc; release() gives back only what was taken here.
    void build(const int *nodeState, const double *splitPoint, const int *splitVar, const int *left,
               const int *right, int childStride, int nodeCount, const int *levelCount, int maxLevels,
               const RouterMemory &memory = RouterMemory{}, const FactorRouting &factors = FactorRouting{}) {
        maxLevels_ = maxLevels;
        levelCount_ = levelCount;
        levelSets_ = factors.levelSets;
        const int records = nodeCount > 0 ? nodeCount : 1;
        if (memory.nodes != nullptr && records <= memory.capacity) {
            nodes_ = memory.nodes;
            categorical_ = memory.categorical;
            owned_ = false;
        } else {
            nodes_ = static_cast<RouterNode *>(context::checkedCalloc(static_cast<size_t>(records), sizeof(RouterNode)));
            categorical_ = static_cast<std::uint8_t *>(context::checkedCalloc(static_cast<size_t>(records), 1));
            owned_ = true;
        }
        for (int k = 0; k < nodeCount; ++k) {
            // Every field written: reused memory holds the previous tree.
            RouterNode &n = nodes_[k];
            n = RouterNode{0.0, kRouterTerminal, 0U, 0, 0};
            categorical_[k] = 0;
            if (nodeState[k] == kTerminal) continue;
            n.var = splitVar[k] - 1;
            n.left = left[static_cast<long>(childStride) * k] - 1;
            n.right = right[static_cast<long>(childStride) * k] - 1;
            const int nLevels = levelCount[n.var];
            if (nLevels == 1) {
                n.threshold = splitPoint[k];
                continue;
            }
            std::uint8_t kind = kByCode;
            if (usesLevelSets(nLevels)) {
                kind = kBySet;
                n.code = static_cast<std::uint32_t>(levelSetOffsetOf(splitPoint[k]));
            } else {
                n.code = subsetCodeOf(splitPoint[k]);
            }
            if (factors.unseenToMode && factors.nodeInBag != nullptr) {
                kind |= kUnseenByCount;
                // Equal counts: right, as without counts.
                if (factors.nodeInBag[n.left] > factors.nodeInBag[n.right]) kind |= kUnseenLeft;
            }
            categorical_[k] = kind;
        }
    }

    // 0-based terminal node of the case whose predictors start at v.
    int route(const double *v) const {
        int k = 0;
        while (nodes_[k].var != kRouterTerminal) k = step(k, v);
        return k;
    }

    // Routes cases 0 .. nCase-1 of x (nVar values per case), writing each
    // one's 0-based terminal node.
    void routeAll(const double *x, int nCase, int nVar, int *terminal) const {
        for (int n = 0; n < nCase; ++n) terminal[n] = route(x + static_cast<long>(n) * nVar);
    }

    void release() {
        if (owned_) {
            context::checkedFree(categorical_);
            context::checkedFree(nodes_);
        }
        nodes_ = nullptr;
        categorical_ = nullptr;
        owned_ = false;
    }

private:
    // One move from split node k toward the case's daughter.
    int step(int k, const double *v) const {
        const RouterNode &n = nodes_[k];
        const double value = v[n.var];
        const std::uint8_t kind = categorical_[k];
        bool goLeft;
        if (kind == 0) {
            goLeft = value <= n.threshold;  // a NaN compares false: right
        } else if ((kind & kBySet) == 0) {
            const int level = levelOf(value);
            goLeft = level >= 1 && level <= maxLevels_ && level <= 32 &&
                     ((n.code >> (level - 1)) & 1U) != 0U;
            if ((kind & kUnseenByCount) != 0 && (level < 1 || level > levelCount_[n.var]))
                goLeft = (kind & kUnseenLeft) != 0;
        } else {
            const int level = levelOf(value);
            // Without a pool (trees routed by a caller that gave none) no
            // level is in a set.
            if (level >= 1 && level <= levelCount_[n.var])
                goLeft = levelSets_ != nullptr && levelSetHas(levelSets_ + n.code, level);
            else
                goLeft = (kind & kUnseenLeft) != 0;
        }
        return goLeft ? n.left : n.right;
    }

    RouterNode *nodes_ = nullptr;
    std::uint8_t *categorical_ = nullptr;
    int maxLevels_ = 0;
    const int *levelCount_ = nullptr;
    const std::uint32_t *levelSets_ = nullptr;
    bool owned_ = false;
};

}  // namespace thornbeck::model

#endif
