// The cases of a run of trees grouped by terminal node, for proximities
// computed from the trees after they are grown: per tree the terminal node
// of every case and the cases of each node in ascending case order, and,
// for the out-of-bag rule, every case's in-bag flags over the trees. It
// holds 2 ints per case and tree (plus a node table per tree), never a
// case x case array.
#ifndef THORNBECK_MODEL_LEAF_INDEX_H
#define THORNBECK_MODEL_LEAF_INDEX_H

#include <cstdint>
#include <vector>

namespace thornbeck::model {

class LeafIndex {
public:
    // Room for nTree trees of nodeCount[t] nodes over nCase cases; withBag
    // keeps in-bag flags too. Throws std::bad_alloc.
    void reset(int nCase, int nTree, const int *nodeCount, bool withBag);

    int cases() const { return nCase_; }
    int trees() const { return nTree_; }
    bool hasBag() const { return bagWords_ > 0; }

    // Tree t's terminal node numbers (1-based), one per case, filled by the
    // caller; then group(t) sorts the tree's cases by node. Node numbers
    // outside 1 .. nodeCount (only in a damaged tree) share a group of
    // their own rather than reach outside the table.
    int *nodesOf(int t) { return node_.data() + static_cast<long>(t) * nCase_; }
    const int *nodesOf(int t) const { return node_.data() + static_cast<long>(t) * nCase_; }
    void group(int t);

    // Case n's in-bag flag in tree t, set by the caller before any reader.
    void setInBag(int t, int n) {
        bag_[static_cast<std::size_t>(n) * bagWords_ + (t >> 5)] |= 1U << (t & 31);
    }
    bool inBag(int t, int n) const {
        return ((bag_[static_cast<std::size_t>(n) * bagWords_ + (t >> 5)] >> (t & 31)) & 1U) != 0;
    }
    // Trees of the index in which exactly one of cases i and j is in the bag.
    int pairTrees(int i, int j) const;

    // The cases that share case n's terminal node in tree t (n among them),
    // ascending: [first, last).
    struct Run {
        const int *first;
        const int *last;
    };
    Run leafOf(int t, int n) const { return runOfNode(t, nodesOf(t)[n]); }
    // The cases of tree t's node `node`.
    Run runOfNode(int t, int node) const {
        const long at = firstLeaf_[static_cast<std::size_t>(t)] + slotOf(t, node);
        const int *members = members_.data() + static_cast<long>(t) * nCase_;
        return Run{members + leafStart_[static_cast<std::size_t>(at)], members + leafStart_[static_cast<std::size_t>(at) + 1]};
    }

private:
    int slotOf(int t, int node) const {
        return node >= 1 && node <= nodeCount_[static_cast<std::size_t>(t)] ? node : 0;
    }

    int nCase_ = 0, nTree_ = 0, bagWords_ = 0;
    std::vector<int> nodeCount_;
    std::vector<int> node_;      // nTree x nCase
    std::vector<int> members_;   // nTree x nCase
    std::vector<int> leafStart_; // per tree nodeCount + 2 offsets (slot 0: out-of-range numbers)
    std::vector<long> firstLeaf_;
    std::vector<std::uint32_t> bag_;  // nCase x bagWords: bit t of case n
};

}  // namespace thornbeck::model

#endif
