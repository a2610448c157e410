// Scratch taken once per call and reused tree after tree: routers, level
// tables and proximity run tables must give what fresh memory gives, and
// memory too small for a tree must change nothing.
#include <gtest/gtest.h>

#include <vector>

#include "model/prediction.h"
#include "model/proximity.h"
#include "model/tree_router.h"
#include "support/recorded_stream.h"

namespace {

using thornbeck::testing::inCall;
namespace model = thornbeck::model;

// Two stumps with the same shape: the first splits categorical variable 1
// (levels 1 and 3 left), the second numeric variable 2 at 0.5.
struct Stumps {
    std::vector<int> childPair{2, 3, 0, 0, 0, 0};
    std::vector<int> nodeState{1, -1, -1};
    std::vector<double> categoricalPoint{5.0, 0.0, 0.0};
    std::vector<int> categoricalVar{1, 0, 0};
    std::vector<double> numericPoint{0.5, 0.0, 0.0};
    std::vector<int> numericVar{2, 0, 0};
    std::vector<int> nodeClass{0, 1, 2};
    std::vector<int> levelCount{4, 1};
    // (level, value) per case
    std::vector<double> x{1, 0.9, 2, 0.1, 3, 0.2, 4, 0.7};

    model::ClassificationTree categorical() const {
        return {childPair.data(),      nodeState.data(), categoricalPoint.data(),
                categoricalVar.data(), nodeClass.data(), 3};
    }
    model::ClassificationTree numeric() const {
        return {childPair.data(),  nodeState.data(), numericPoint.data(),
                numericVar.data(), nodeClass.data(), 3};
    }
};

std::vector<int> classesOf(const Stumps &s, const model::ClassificationTree &tree,
                           const model::RouterMemory &m) {
    std::vector<int> treeClass(4), nodes(4);
    model::predictClassificationTree(s.x.data(), 4, 2, tree, s.levelCount.data(), 4, treeClass.data(),
                                     nodes.data(), m);
    return treeClass;
}

TEST(RouterMemory, ReusedMemoryAndMemoryTooSmallRouteAsFreshMemory) {
    const Stumps s;
    inCall([&] {
        const std::vector<int> wantCategorical{1, 2, 1, 2};
        const std::vector<int> wantNumeric{2, 1, 1, 2};
        EXPECT_EQ(classesOf(s, s.categorical(), model::RouterMemory{}), wantCategorical);
        EXPECT_EQ(classesOf(s, s.numeric(), model::RouterMemory{}), wantNumeric);

        // One memory for both trees, in both orders: nothing of the tree
        // before may steer the next.
        const model::RouterMemory shared = model::routerMemory(3);
        EXPECT_EQ(classesOf(s, s.categorical(), shared), wantCategorical);
        EXPECT_EQ(classesOf(s, s.numeric(), shared), wantNumeric);
        EXPECT_EQ(classesOf(s, s.categorical(), shared), wantCategorical);

        const model::RouterMemory small = model::routerMemory(1);
        EXPECT_EQ(classesOf(s, s.numeric(), small), wantNumeric);
        EXPECT_EQ(classesOf(s, s.categorical(), small), wantCategorical);
    });
}

TEST(ProximityScratch, RunTableTooSmallForTheNodesOrCasesGivesTheSameCounts) {
    const int n = 30;
    std::vector<int> nodes(n), inBag(n);
    unsigned state = 7;
    for (int i = 0; i < n; ++i) {
        state = state * 1664525U + 1013904223U;
        nodes[i] = 1 + static_cast<int>((state >> 8) % 9);
        inBag[i] = static_cast<int>((state >> 20) % 2);
    }
    struct Case {
        int highestNode;
        int caseCapacity;
    };
    const Case cases[] = {{9, n}, {40, n}, {8, n}, {9, n - 1}, {0, 0}};
    for (const bool oob : {false, true}) {
        std::vector<double> want(n * n, 0.0);
        std::vector<int> wantPairs(n * n, 0);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                if (i == j) continue;
                const bool admitted = !oob || (inBag[i] > 0) != (inBag[j] > 0);
                if (oob && admitted) wantPairs[i + n * j] = 2;
                if (admitted && nodes[i] == nodes[j]) want[i + n * j] = 2.0;
            }
        for (const Case &c : cases) {
            std::vector<double> prox(n * n, 0.0);
            std::vector<int> pairs(n * n, 0);
            inCall([&] {
                const model::ProximityScratch scratch =
                    model::proximityScratch(c.caseCapacity, c.highestNode);
                // Twice over the same scratch: the second tree finds the
                // first one's run table.
                for (int tree = 0; tree < 2; ++tree)
                    model::addTreeProximity(prox.data(), oob, nodes.data(), inBag.data(), pairs.data(), n,
                                            scratch);
            });
            EXPECT_EQ(prox, want) << "oob " << oob << " nodes " << c.highestNode << " cases "
                                  << c.caseCapacity;
            EXPECT_EQ(pairs, wantPairs) << "oob " << oob << " nodes " << c.highestNode;
        }
    }
}

}  // namespace
