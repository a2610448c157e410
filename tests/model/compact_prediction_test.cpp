// Prediction from compact trees against the plain predictors on the
// same trees in slices, for any thread count; and the checker of a tree's
// invariants.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "support/recorded_stream.h"
#include "thornbeck.h"
#include "thornbeck_host.h"

namespace {

using thornbeck::testing::inCall;

// A reproducible stream for the fixtures (splitmix64).
struct Stream {
    std::uint64_t state;
    std::uint64_t next() {
        // The state advances by a fixed odd step, with wraparound, and the mixing works on a copy.
        // One seed therefore gives the same sequence on each platform.
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1 and needs a positive n. The slight bias of the remainder does not matter
    // for the small ranges used here.
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
    // The top 53 bits scaled by 2^-53 fit a double exactly, so the result lies in [0, 1) and 1
    // itself cannot occur.
    double real() { return static_cast<double>(next() >> 11) * 0x1p-53; }
};

// Random trees over three numeric variables and one of 5 levels, kept both
// compactly and in slices of `slots` nodes (unused slots hold junk, which
// no predictor may read).
struct Forest {
    bool regression;
    int ntree, slots, nVar = 4, nClass = 2, maxLevels = 5;
    // A level count of 1 marks a numeric variable; the fourth is a factor, so its split points are
    // subset codes.
    std::vector<int> levelCount{1, 1, 1, 5};
    std::vector<int> nodeCount, state, var, left, right, pair, cls;
    std::vector<double> point, value;
    // The s-prefixed arrays are the slices, where tree t starts at t * slots; the plain ones above
    // hold only used nodes, tree after tree. Both describe the same trees.
    std::vector<int> sState, sVar, sLeft, sRight, sPair, sCls;
    std::vector<double> sPoint, sValue;

    Forest(bool reg, int trees, std::uint64_t seed) : regression(reg), ntree(trees), slots(41) {
        Stream rng{seed};
        const std::size_t all = static_cast<std::size_t>(slots) * ntree;
        sState.assign(all, 99);
        sVar.assign(all, 99);
        sLeft.assign(all, 99);
        sRight.assign(all, 99);
        sPair.assign(2 * all, 99);
        sCls.assign(all, 99);
        sPoint.assign(all, 1e300);
        sValue.assign(all, 1e300);
        for (int t = 0; t < ntree; ++t) {
            const std::size_t base = static_cast<std::size_t>(t) * slots;
            int used = 1;
            // The bound grows while the loop runs: a split appends two daughters, which are
            // visited later in turn. The tree is thus built level by level and ends when no
            // unvisited node is left.
            for (int k = 1; k <= used; ++k) {
                const std::size_t i = base + k - 1;
                // A split needs room for both daughters, so used cannot pass slots. The root is
                // forced to split, which gives each tree at least three nodes; other nodes split
                // with a chance of 6 in 10.
                if (used + 2 <= slots && (k == 1 || rng.below(10) < 6)) {
                    const int v = 1 + rng.below(nVar);
                    // Split nodes carry -3 in a regression tree and 1 in a classification tree;
                    // terminal nodes carry -1 in both.
                    sState[i] = regression ? -3 : 1;
                    sVar[i] = v;
                    // A factor with 5 levels has subset codes 1 to 31, one bit for each level, and
                    // 31 contains them all. Numeric thresholds lie in [-1, 1).
                    sPoint[i] = levelCount[v - 1] > 1 ? static_cast<double>(1 + rng.below(31)) : rng.real() * 2 - 1;
                    // Daughter numbers are one-based and count within the tree. That is why they
                    // can be copied into the compact arrays unchanged, wherever the tree starts
                    // there.
                    sLeft[i] = sPair[2 * i] = used + 1;
                    sRight[i] = sPair[2 * i + 1] = used + 2;
                    used += 2;
                } else {
                    // Only the state and the class are set for a terminal node. Its variable,
                    // daughters and threshold keep the junk, so a predictor that looks at them
                    // goes visibly wrong.
                    sState[i] = -1;
                    sCls[i] = 1 + rng.below(nClass);
                }
                // Values with few distinct sums, so that votes and means tie.
                sValue[i] = static_cast<double>(rng.below(8)) * 0.25;
            }
            nodeCount.push_back(used);
            // Only the used nodes are copied, so the compact trees follow each other without gaps,
            // and nodeCount is the sole record of where each begins.
            for (int k = 0; k < used; ++k) {
                const std::size_t i = base + k;
                state.push_back(sState[i]);
                var.push_back(sVar[i]);
                point.push_back(sPoint[i]);
                left.push_back(sLeft[i]);
                right.push_back(sRight[i]);
                pair.push_back(sPair[2 * i]);
                pair.push_back(sPair[2 * i + 1]);
                cls.push_back(sCls[i]);
                value.push_back(sValue[i]);
            }
        }
    }
};

// Cases with every level (and some outside them), NaN and both sides of
// every threshold.
std::vector<double> cases(int nCase, std::uint64_t seed) {
    Stream rng{seed};
    std::vector<double> x;
    for (int n = 0; n < nCase; ++n) {
        // About one value in 50 is NaN. The others span [-1.1, 1.1), slightly wider than the
        // thresholds, so some cases lie beyond all of them.
        for (int v = 0; v < 3; ++v) x.push_back(rng.below(50) == 0 ? NAN : rng.real() * 2.2 - 1.1);
        // Levels run from 0 to 6 while the factor has 1 to 5, so 0 and 6 test codes outside its
        // range.
        x.push_back(static_cast<double>(rng.below(7)));
    }
    return x;
}

// Comparing bit patterns makes a NaN equal to itself and keeps 0.0 apart from -0.0, neither of
// which == on doubles would do.
std::vector<std::uint64_t> bits(const std::vector<double> &v) {
    std::vector<std::uint64_t> b;
    for (double d : v) b.push_back(std::bit_cast<std::uint64_t>(d));
    return b;
}

// Vectors that do not apply to a kind of forest stay empty or zero on both sides, so one
// comparison serves regression and classification.
struct Outputs {
    std::vector<double> values, perTree, proximity;
    std::vector<int> classes, treeClasses, nodes;
    double nextDraw = 0.0;  // the stream after the call: the draws taken
};

// Cases above one chunk run on threads, unless proximities are asked for.
struct Shape {
    int nCase;
    bool keep;
    bool proximity;
};

// The reference result, computed from the slices. The routines take their scalars by pointer,
// hence the local copies of the settings.
Outputs plainPrediction(Forest &f, std::vector<double> &x, const Shape &s, const double *bias) {
    int nVar = f.nVar, nCase = s.nCase, ntree = f.ntree, slots = f.slots, maxLevels = f.maxLevels;
    int keep = s.keep, prox = s.proximity;
    Outputs o;
    o.perTree.assign(static_cast<std::size_t>(nCase) * ntree, 0.0);
    o.nodes.assign(static_cast<std::size_t>(nCase) * ntree, 0);
    o.proximity.assign(static_cast<std::size_t>(nCase) * nCase, 0.0);
    // Both prediction helpers seed with the same number, so random tie breaks can match only if
    // they are drawn in the same order.
    hostSetSeed(17);
    inCall([&] {
        if (f.regression) {
            o.values.assign(nCase, 0.0);
            regForest(x.data(), o.values.data(), &nVar, &nCase, &ntree, f.sLeft.data(), f.sRight.data(),
                      f.sState.data(), &slots, f.sPoint.data(), f.sValue.data(), f.sVar.data(), f.nodeCount.data(),
                      f.levelCount.data(), &maxLevels, &keep, o.perTree.data(), &prox, o.proximity.data(), &keep,
                      o.nodes.data());
            // regForest is given no bias coefficients, so the line is applied afterwards: bias[0]
            // is the intercept and bias[1] the slope. With -0.5 and 1.25 a mean of 1.0 becomes
            // 0.75. The results are compared bit by bit, so the form of this expression matters.
            if (bias != nullptr)
                for (double &v : o.values) v = bias[1] * v + bias[0];
        } else {
            int nClass = f.nClass;
            std::vector<double> cutoff{0.5, 0.5};
            o.values.assign(static_cast<std::size_t>(nClass) * nCase, 0.0);
            o.classes.assign(nCase, 0);
            o.treeClasses.assign(static_cast<std::size_t>(nCase) * ntree, 0);
            classForest(&nVar, &nCase, &nClass, &maxLevels, &slots, &ntree, x.data(), f.sPoint.data(), nullptr,
                        cutoff.data(), o.values.data(), f.sPair.data(), f.sState.data(), f.levelCount.data(),
                        f.sCls.data(), o.treeClasses.data(), o.classes.data(), f.sVar.data(), o.nodes.data(),
                        f.nodeCount.data(), &keep, &prox, o.proximity.data(), &keep);
        }
        // One more draw shows where the stream stands, and so whether both predictors took the
        // same number of draws.
        rrand_(&o.nextDraw);
    });
    return o;
}

Outputs compact(Forest &f, std::vector<double> &x, const Shape &s, double *bias, int threads) {
    // The status starts at -1, so a routine that returns without setting it fails the check for 0
    // below.
    int nVar = f.nVar, nCase = s.nCase, ntree = f.ntree, maxLevels = f.maxLevels, status = -1;
    int keep = s.keep, prox = s.proximity, biasCorr = bias != nullptr;
    // Without a correction the routine still gets a valid pointer, here to the line that changes
    // nothing: intercept 0 and slope 1.
    double noBias[2] = {0.0, 1.0};
    Outputs o;
    o.perTree.assign(static_cast<std::size_t>(nCase) * ntree, 0.0);
    o.nodes.assign(static_cast<std::size_t>(nCase) * ntree, 0);
    o.proximity.assign(static_cast<std::size_t>(nCase) * nCase, 0.0);
    hostSetSeed(17);
    inCall([&] {
        if (f.regression) {
            o.values.assign(nCase, -3.0);  // not read: the routine starts from zero
            thornbeck_regPredictTrees(x.data(), &nVar, &nCase, f.levelCount.data(), &maxLevels, &ntree,
                                      f.nodeCount.data(), f.state.data(), f.left.data(), f.right.data(), f.var.data(),
                                      f.point.data(), f.value.data(), &biasCorr, bias != nullptr ? bias : noBias,
                                      o.values.data(), &keep, o.perTree.data(), &keep, o.nodes.data(), &prox,
                                      o.proximity.data(), &threads, &status);
        } else {
            int nClass = f.nClass;
            std::vector<double> cutoff{0.5, 0.5};
            o.values.assign(static_cast<std::size_t>(nClass) * nCase, 0.0);
            o.classes.assign(nCase, 0);
            o.treeClasses.assign(static_cast<std::size_t>(nCase) * ntree, 0);
            thornbeck_classPredictTrees(x.data(), &nVar, &nCase, f.levelCount.data(), &maxLevels, &ntree,
                                        f.nodeCount.data(), f.state.data(), f.pair.data(), f.var.data(),
                                        f.point.data(), f.cls.data(), &nClass, cutoff.data(), o.values.data(),
                                        o.classes.data(), &keep, o.treeClasses.data(), &keep, o.nodes.data(), &prox,
                                        o.proximity.data(), &threads, &status);
        }
        rrand_(&o.nextDraw);
    });
    EXPECT_EQ(status, 0);
    return o;
}

void expectSame(const Outputs &a, const Outputs &b, const std::string &what) {
    EXPECT_EQ(bits(a.values), bits(b.values)) << what;
    EXPECT_EQ(bits(a.perTree), bits(b.perTree)) << what;
    EXPECT_EQ(bits(a.proximity), bits(b.proximity)) << what;
    EXPECT_EQ(a.classes, b.classes) << what;
    EXPECT_EQ(a.treeClasses, b.treeClasses) << what;
    EXPECT_EQ(a.nodes, b.nodes) << what;
    EXPECT_EQ(a.nextDraw, b.nextDraw) << what << ": another number of tie draws";
}

TEST(CompactPrediction, SameAsThePlainPredictorsOnSlicesForAnyThreads) {
    // The 5000-case shapes are for the threaded path, with and without the per-tree outputs.
    // Proximities need nCase squared doubles, so that shape stays at 60 cases, and a single case
    // is the smallest input.
    const Shape shapes[] = {{5000, true, false}, {5000, false, false}, {60, true, true}, {1, false, false}};
    for (bool regression : {true, false}) {
        Forest f(regression, 6, regression ? 3 : 4);
        for (const Shape &s : shapes) {
            std::vector<double> x = cases(s.nCase, 11);
            double line[2] = {-0.5, 1.25};
            double *bias = regression ? line : nullptr;
            // The reference is computed once for each shape and used for all thread counts, so the
            // counts are also held to agree with each other.
            const Outputs expected = plainPrediction(f, x, s, bias);
            for (int threads : {1, 2, 7}) {
                const std::string what = std::string(regression ? "regression" : "classification") + ", " +
                                         std::to_string(s.nCase) + " cases" + (s.keep ? ", kept" : "") +
                                         (s.proximity ? ", proximity" : "") + ", threads " + std::to_string(threads);
                expectSame(compact(f, x, s, bias, threads), expected, what);
            }
        }
    }
}

TEST(CompactPrediction, TiesAreDrawnAsTheVoteRuleDraws) {
    // Two trees and two classes: every case whose trees disagree is a tie.
    Forest f(false, 2, 9);
    const Shape s{4000, false, false};
    std::vector<double> x = cases(s.nCase, 5);
    const Outputs expected = plainPrediction(f, x, s, nullptr);
    int ties = 0;
    // Votes are stored two to a case, so entries 2n and 2n + 1 are the rivals. One vote each from
    // two trees makes them equal.
    for (int n = 0; n < s.nCase; ++n) ties += expected.values[2 * n] == expected.values[2 * n + 1];
    // Without enough real ties, the comparison below would hold even if the tie rule were wrong.
    EXPECT_GT(ties, 200);
    expectSame(compact(f, x, s, nullptr, 4), expected, "ties");
}

// ---- the checker -----------------------------------------------------------

// A regression forest of two trees, a stump on x1 and a stump on the
// categorical x2 (3 levels), and the same as a classification forest.
struct Stumps {
    // Entries 0 to 2 belong to the first tree and 3 to 5 to the second, so index 3 is the second
    // root. The checker reports this place as tree 2, node 1.
    std::vector<int> nodeCount{3, 3}, state{-3, -1, -1, -3, -1, -1}, var{1, 0, 0, 2, 0, 0};
    std::vector<int> left{2, 0, 0, 2, 0, 0}, right{3, 0, 0, 3, 0, 0};
    // pair has two entries for each node, so the second tree's root has its daughters at 6 and 7.
    std::vector<int> pair{2, 3, 0, 0, 0, 0, 2, 3, 0, 0, 0, 0}, cls{0, 1, 2, 0, 2, 1};
    // The second split's code 5 is binary 101, the subset of levels 1 and 3.
    std::vector<double> point{0.5, 0, 0, 5.0, 0, 0}, value{1, 2, 3, 4, 5, 6};
    std::vector<int> levelCount{1, 3};
    double bias[2] = {0.0, 1.0};
    // The flags are bits: 2 asks for the bias line to be checked, and 1 admits class 0 in a
    // terminal node.
    int flags = 2;
};

std::vector<int> check(Stumps &s, bool regression) {
    int kind = regression ? 1 : 2, ntree = static_cast<int>(s.nodeCount.size()), nVar = 2, nClass = 2;
    // The stumps are stored with the regression split state, so a classification check first
    // rewrites -3 to 1. This changes the caller's object, which therefore should not be reused for
    // a regression check.
    if (!regression)
        for (int &st : s.state) st = st == -3 ? 1 : st;
    // Starting from -1 shows a checker that leaves an element unwritten, since a sound forest must
    // give three zeros.
    std::vector<int> fault(3, -1);
    thornbeck_checkTrees(&kind, &ntree, s.nodeCount.data(), s.state.data(), s.left.data(), s.right.data(),
                         s.pair.data(), s.var.data(), s.point.data(), s.value.data(), s.cls.data(), &nVar,
                         s.levelCount.data(), &nClass, &s.flags, s.bias, fault.data());
    return fault;
}

struct Damage {
    const char *name;
    bool regression;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*apply)(Stumps &);
    // Trees and nodes are counted from 1. A 0 means that the fault does not belong to a single
    // tree or node, as with the bias line.
    std::vector<int> fault;  // code, tree, node
};

const double kMax = std::numeric_limits<double>::max();

TEST(TreeCheck, EveryInvariantIsNamedWithItsTreeAndNode) {
    // Most rows damage one entry and expect its place back. With 3 levels the valid codes are 1 to
    // 7, so 8.0 is the first one too large. The overflow row uses two finite values of 0.75 times
    // the maximum, one in each tree, whose sum is not finite. A slope of 1e308 is finite too, but
    // times the largest mean, (3 + 6) / 2 = 4.5, it overflows.
    const Damage cases[] = {
        {"sound regression", true, [](Stumps &) {}, {0, 0, 0}},
        {"sound classification", false, [](Stumps &) {}, {0, 0, 0}},
        {"no nodes", true, [](Stumps &s) { s.nodeCount[1] = 0; }, {1, 2, 0}},
        {"unknown state", true, [](Stumps &s) { s.state[3] = 1; }, {2, 2, 1}},
        {"variable zero", true, [](Stumps &s) { s.var[0] = 0; }, {3, 1, 1}},
        {"variable past the last", false, [](Stumps &s) { s.var[3] = 3; }, {3, 2, 1}},
        {"daughter is its parent", true, [](Stumps &s) { s.left[0] = 1; }, {4, 1, 1}},
        {"daughter past the tree", false, [](Stumps &s) { s.pair[7] = 4; }, {4, 2, 1}},
        {"code above the levels", true, [](Stumps &s) { s.point[3] = 8.0; }, {5, 2, 1}},
        {"code not whole", false, [](Stumps &s) { s.point[3] = 2.5; }, {5, 2, 1}},
        {"NaN threshold", false, [](Stumps &s) { s.point[0] = NAN; }, {6, 1, 1}},
        {"infinite threshold", true, [](Stumps &s) { s.point[0] = -INFINITY; }, {6, 1, 1}},
        {"NaN node value", true, [](Stumps &s) { s.value[4] = NAN; }, {7, 2, 2}},
        {"class past the last", false, [](Stumps &s) { s.cls[5] = 3; }, {8, 2, 3}},
        {"class zero", false, [](Stumps &s) { s.cls[1] = 0; }, {8, 1, 2}},
        {"class zero where admitted", false,
         [](Stumps &s) {
             s.cls[1] = 0;
             // Setting the bit with |= keeps the bias check switched on.
             s.flags |= 1;
         },
         {0, 0, 0}},
        {"mean over trees overflows", true, [](Stumps &s) { s.value[1] = s.value[5] = kMax * 0.75; }, {9, 0, 0}},
        {"largest finite sum is kept", true, [](Stumps &s) { s.value[1] = s.value[5] = kMax * 0.2; }, {0, 0, 0}},
        {"bias slope of 1e308", true, [](Stumps &s) { s.bias[1] = 1e308; }, {10, 0, 0}},
        {"bias intercept NaN", true, [](Stumps &s) { s.bias[0] = NAN; }, {10, 0, 0}},
        {"bias not checked without its flag", true,
         [](Stumps &s) {
             s.bias[1] = 1e308;
             s.flags = 0;
         },
         {0, 0, 0}},
        // Values a classification check does not read.
        {"node values of a classification forest", false, [](Stumps &s) { s.value[0] = NAN; }, {0, 0, 0}},
    };
    for (const Damage &d : cases) {
        // Each row starts from fresh stumps, so neither its damage nor the state change made in
        // check carries over to the next.
        Stumps s;
        d.apply(s);
        EXPECT_EQ(check(s, d.regression), d.fault) << d.name;
    }
}

}  // namespace
