// The in-node ordered search for factors checked against the exhaustive
// subset search, on every node of every tree of random forests: for
// regression and two classes its criterion is the best of all subsets; for
// more classes it is a heuristic, measured here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "factors/factor_forest.h"

namespace thornbeck::testing {
namespace {

// The node's present levels of variable v with their case counts and
// response sums (regression) or class counts (classification).
struct LevelStats {
    std::vector<int> levels;
    std::vector<double> count;
    std::vector<double> sum;                 // regression
    std::vector<std::vector<double>> klass;  // classification: per level, per class
};

LevelStats statsOf(const FactorData &d, int v, const std::vector<int> &cases, int nClass,
                   const std::vector<double> &classWeight) {
    LevelStats s;
    std::vector<int> slot(static_cast<size_t>(d.levelCount[static_cast<size_t>(v)]) + 1, -1);
    for (int n : cases) {
        const int l = static_cast<int>(d.x[static_cast<size_t>(v) + static_cast<size_t>(n) * d.nVar]);
        if (slot[static_cast<size_t>(l)] < 0) {
            slot[static_cast<size_t>(l)] = static_cast<int>(s.levels.size());
            s.levels.push_back(l);
            s.count.push_back(0.0);
            s.sum.push_back(0.0);
            s.klass.emplace_back(static_cast<size_t>(nClass), 0.0);
        }
        const size_t at = static_cast<size_t>(slot[static_cast<size_t>(l)]);
        s.count[at] += 1.0;
        s.sum[at] += d.y[static_cast<size_t>(n)];
        if (nClass > 0) {
            const size_t c = static_cast<size_t>(d.label[static_cast<size_t>(n)] - 1);
            s.klass[at][c] += classWeight[c];
        }
    }
    return s;
}

// Criterion of the left set `mask` (bits over the present levels): the
// reduction of the sum of squares (regression) or the weighted Gini
// decrease (classification), as the trainers define their gains.
double criterionOf(const LevelStats &s, unsigned mask, int nClass) {
    const size_t p = s.levels.size();
    if (nClass == 0) {
        double sl = 0, nl = 0, st = 0, nt = 0;
        for (size_t i = 0; i < p; ++i) {
            st += s.sum[i];
            nt += s.count[i];
            if ((mask >> i) & 1U) {
                sl += s.sum[i];
                nl += s.count[i];
            }
        }
        const double sr = st - sl, nr = nt - nl;
        return sl * sl / nl + sr * sr / nr - st * st / nt;
    }
    std::vector<double> l(static_cast<size_t>(nClass), 0.0), t(static_cast<size_t>(nClass), 0.0);
    for (size_t i = 0; i < p; ++i)
        for (int j = 0; j < nClass; ++j) {
            t[static_cast<size_t>(j)] += s.klass[i][static_cast<size_t>(j)];
            if ((mask >> i) & 1U) l[static_cast<size_t>(j)] += s.klass[i][static_cast<size_t>(j)];
        }
    double lt = 0, tt = 0, lsq = 0, rsq = 0, tsq = 0;
    for (int j = 0; j < nClass; ++j) {
        const double lj = l[static_cast<size_t>(j)], tj = t[static_cast<size_t>(j)];
        lt += lj;
        tt += tj;
        lsq += lj * lj;
        rsq += (tj - lj) * (tj - lj);
        tsq += tj * tj;
    }
    return lsq / lt + rsq / (tt - lt) - tsq / tt;
}

// The best criterion over every division of the present levels into two
// non-empty groups (-inf with fewer than two levels).
double exhaustiveBest(const LevelStats &s, int nClass) {
    const size_t p = s.levels.size();
    double best = -INFINITY;
    if (p < 2) return best;
    // The last present level stays right: each division once.
    for (unsigned mask = 1; mask < (1U << (p - 1)); ++mask) best = std::fmax(best, criterionOf(s, mask, nClass));
    return best;
}

struct Comparison {
    int nodes = 0;      // split nodes compared
    int optimal = 0;    // whose criterion is the exhaustive best
    double loss = 0.0;  // sum of (best - chosen) / best over them
    double worst = 0.0;
    int missed = 0;     // terminal nodes the exhaustive search would have split
    int large = 0;      // split nodes of at least 50 cases, where most levels are present
    int largeOptimal = 0;
};

// Every split node of every tree: the stored gain, the criterion of the
// stored left set over the node's in-bag cases, and the exhaustive best
// over the factors (every variable is a factor and every one is tried).
Comparison compare(const FactorForest &f, int nClass, int minNodeSize) {
    Comparison out;
    const FactorData &d = f.data;
    const std::vector<double> weight = nClass > 0 ? f.caseWeightOfClass() : std::vector<double>{};
    for (const blocks::BlockResult &b : f.blocks) {
        long treeStart = 0, setStart = 0;
        const int words = forest::inBagWords(b.nCase);
        for (int t = 0; t < b.ntree; ++t) {
            std::vector<int> inBag;
            for (int n = 0; n < d.nCase; ++n)
                if (forest::inBagBit(b.inBag.data() + static_cast<long>(t) * words, n)) inBag.push_back(n);
            const std::uint32_t *pool = b.levelSets.data() + setStart;
            const auto at = casesPerNode(d, b, t, treeStart, pool, inBag);
            for (size_t k = 0; k < at.size(); ++k) {
                const long i = treeStart + static_cast<long>(k);
                const std::vector<int> &cases = at[k];
                double best = -INFINITY;
                for (int v = 0; v < d.nVar; ++v) best = std::fmax(best, exhaustiveBest(statsOf(d, v, cases, nClass, weight), nClass));
                double scale = 0.0;  // the size of the node's criterion terms
                if (nClass == 0) {
                    for (int n : cases) scale += d.y[static_cast<size_t>(n)] * d.y[static_cast<size_t>(n)];
                } else {
                    scale = static_cast<double>(cases.size());
                }
                const double tol = 1e-9 * (scale + 1.0);
                EXPECT_EQ(b.nodeInBag[static_cast<size_t>(i)], static_cast<int>(cases.size())) << "tree " << t << " node " << k;
                if (b.nodeState[static_cast<size_t>(i)] == -1) {
                    const bool open = static_cast<int>(cases.size()) > minNodeSize;
                    if (open && best > tol) ++out.missed;
                    continue;
                }
                const int v = b.splitVar[static_cast<size_t>(i)] - 1;
                const LevelStats s = statsOf(d, v, cases, nClass, weight);
                unsigned mask = 0;
                for (size_t j = 0; j < s.levels.size(); ++j)
                    if (leftHas(b, i, pool, d.levelCount[static_cast<size_t>(v)], s.levels[j])) mask |= 1U << j;
                const double stored = criterionOf(s, mask, nClass);
                const double gain = b.splitGain[static_cast<size_t>(i)];
                // The gain is the stored set's criterion (classification
                // stores a negative one as 0).
                EXPECT_NEAR(gain, nClass == 0 ? stored : std::fmax(stored, 0.0), tol) << "tree " << t << " node " << k;
                ++out.nodes;
                const bool large = cases.size() >= 50;
                out.large += large ? 1 : 0;
                if (stored >= best - tol) {
                    ++out.optimal;
                    out.largeOptimal += large ? 1 : 0;
                } else if (best > 0.0) {
                    const double loss = (best - stored) / best;
                    out.loss += loss;
                    out.worst = std::fmax(out.worst, loss);
                }
                EXPECT_LE(stored, best + tol);
            }
            treeStart += b.nodeCount[static_cast<size_t>(t)];
            setStart += b.levelSetWords[static_cast<size_t>(t)];
        }
    }
    return out;
}

struct Case {
    const char *name;
    std::vector<int> levels;
    int distinct;  // response values (0: continuous)
    int nCase;
    unsigned seed;
};

const Case kCases[] = {
    {"one factor of 12, tied responses", {12}, 3, 300, 1},
    {"one factor of 12, continuous", {12}, 0, 300, 2},
    {"factors of 5 and 9, tied", {5, 9}, 2, 250, 3},
    {"factors of 2, 7 and 11, continuous", {2, 7, 11}, 0, 250, 4},
    {"factor of 12, few cases", {12}, 4, 60, 5},
};

TEST(OrderedFactorSearch, RegressionMatchesTheExhaustiveSearchOnEveryNode) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        FactorForest f;
        f.data = factorData(c.nCase, c.levels, c.distinct, 0, c.seed);
        f.factors.orderedAbove = 1;  // every factor on its ordered levels
        f.growRegression();
        ASSERT_EQ(f.status, 0);
        const Comparison r = compare(f, 0, 5);
        EXPECT_GT(r.nodes, 20);
        EXPECT_EQ(r.optimal, r.nodes);
        EXPECT_EQ(r.missed, 0);
    }
}

TEST(OrderedFactorSearch, TwoClassesMatchTheExhaustiveSearchOnEveryNode) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        FactorForest f;
        f.data = factorData(c.nCase, c.levels, c.distinct, 2, c.seed);
        f.factors.orderedAbove = 1;
        // Weighted classes in every other case: the order and the search
        // follow the trainer's case weights.
        if (c.seed % 2 == 0) f.classWeights = {1.0, 3.5};
        f.growClassification();
        ASSERT_EQ(f.status, 0);
        const Comparison r = compare(f, 2, 1);
        EXPECT_GT(r.nodes, 20);
        EXPECT_EQ(r.optimal, r.nodes);
        EXPECT_EQ(r.missed, 0);
    }
}

// More classes: the principal-component order is a heuristic. Measured
// over forests of 3 to 5 classes and factors of up to 10 levels: how often
// it finds the exhaustive optimum and how much it loses when it does not.
TEST(OrderedFactorSearch, MoreClassesMeasuredAgainstTheExhaustiveSearch) {
    Comparison all;
    for (int nClass = 3; nClass <= 5; ++nClass) {
        for (const std::vector<int> &levels : {std::vector<int>{10}, std::vector<int>{6, 10}, std::vector<int>{4, 8}}) {
            FactorForest f;
            f.data = factorData(300, levels, 0, nClass, 40U + static_cast<unsigned>(nClass * 7 + levels.size()));
            f.factors.orderedAbove = 1;
            f.growClassification();
            ASSERT_EQ(f.status, 0);
            const Comparison r = compare(f, nClass, 1);
            all.nodes += r.nodes;
            all.optimal += r.optimal;
            all.loss += r.loss;
            all.worst = std::fmax(all.worst, r.worst);
            all.missed += r.missed;
            all.large += r.large;
            all.largeOptimal += r.largeOptimal;
        }
    }
    const double share = static_cast<double>(all.optimal) / all.nodes;
    const double meanLoss = all.loss / all.nodes;
    const double largeShare = static_cast<double>(all.largeOptimal) / all.large;
    std::printf("more classes: %d nodes, %.2f %% optimal (%d of at least 50 cases: %.2f %%), mean loss %.4f %% "
                "of the best gain, worst %.2f %%\n",
                all.nodes, 100.0 * share, all.large, 100.0 * largeShare, 100.0 * meanLoss, 100.0 * all.worst);
    RecordProperty("optimal_share", std::to_string(share));
    RecordProperty("mean_loss", std::to_string(meanLoss));
    EXPECT_GT(all.nodes, 200);
    // Never better than the optimum (checked per node above), and a useful
    // order: by level number, the optimum of the large nodes is found in
    // about 12 % of them, with a mean loss of about 25 % over all nodes.
    EXPECT_GT(largeShare, 0.9);
    EXPECT_LT(meanLoss, 0.002);
}

}  // namespace
}  // namespace thornbeck::testing
