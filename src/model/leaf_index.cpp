// Grouping a tree's cases by terminal node (see leaf_index.h).
#include "model/leaf_index.h"

#include <algorithm>
#include <bit>

namespace thornbeck::model {

void LeafIndex::reset(int nCase, int nTree, const int *nodeCount, bool withBag) {
    nCase_ = std::max(nCase, 0);
    nTree_ = std::max(nTree, 0);
    nodeCount_.assign(nodeCount, nodeCount + nTree_);
    firstLeaf_.assign(static_cast<std::size_t>(nTree_) + 1, 0);
    for (int t = 0; t < nTree_; ++t)
        firstLeaf_[static_cast<std::size_t>(t) + 1] =
            firstLeaf_[static_cast<std::size_t>(t)] + std::max(nodeCount_[static_cast<std::size_t>(t)], 0) + 2;
    leafStart_.assign(static_cast<std::size_t>(firstLeaf_.back()), 0);
    node_.assign(static_cast<std::size_t>(nCase_) * nTree_, 0);
    members_.assign(static_cast<std::size_t>(nCase_) * nTree_, 0);
    bagWords_ = withBag ? (nTree_ + 31) / 32 : 0;
    bag_.assign(static_cast<std::size_t>(nCase_) * bagWords_, 0U);
}

void LeafIndex::group(int t) {
    // Counting sort by slot: start[s + 1] counts slot s, and its prefix sum
    // is slot s's end. Cases are placed from the last down, each slot's end
    // walking down to its start, so every slot is in ascending case order.
    int *start = leafStart_.data() + firstLeaf_[static_cast<std::size_t>(t)];
    const int slots = nodeCount_[static_cast<std::size_t>(t)] + 1;
    std::fill(start, start + slots + 1, 0);
    const int *nodes = nodesOf(t);
    for (int n = 0; n < nCase_; ++n) start[slotOf(t, nodes[n]) + 1] += 1;
    for (int s = 0; s < slots; ++s) start[s + 1] += start[s];
    int *members = members_.data() + static_cast<long>(t) * nCase_;
    for (int n = nCase_ - 1; n >= 0; --n) members[--start[slotOf(t, nodes[n]) + 1]] = n;
    // start[s + 1] is now slot s's start: shift down, the last end is nCase.
    for (int s = 0; s < slots; ++s) start[s] = start[s + 1];
    start[slots] = nCase_;
}

int LeafIndex::pairTrees(int i, int j) const {
    const std::uint32_t *a = bag_.data() + static_cast<std::size_t>(i) * bagWords_;
    const std::uint32_t *b = bag_.data() + static_cast<std::size_t>(j) * bagWords_;
    int count = 0;
    for (int w = 0; w < bagWords_; ++w) count += std::popcount(a[w] ^ b[w]);
    return count;
}

}  // namespace thornbeck::model
