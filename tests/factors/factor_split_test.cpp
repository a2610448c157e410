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


// ---- Levels a node does not hold
//
// At a split on a wide factor, a level that none of the node's in-bag
// cases holds is placed by a key the tree knows: its mean response (class
// shares) over the tree's in-bag cases less theirs, plus the node's mean
// (shares), projected like the node's levels (more classes: on their first
// principal component, found here by many power steps); it goes left when
// the key lies at or below the middle of the cut between the present
// levels. Worked out here from the data, the in-bag flags and the stored
// sets alone.

// Key vector of a level: shares (classification) or a one-entry mean.
std::vector<double> sharesOf(const LevelStats &s, size_t i, int nClass) {
    if (nClass == 0) return {s.sum[i] / s.count[i]};
    double w = 0.0;
    for (double k : s.klass[i]) w += k;
    std::vector<double> out;
    for (double k : s.klass[i]) out.push_back(k / w);
    return out;
}

double weightOf(const LevelStats &s, size_t i, int nClass) {
    if (nClass == 0) return s.count[i];
    double w = 0.0;
    for (double k : s.klass[i]) w += k;
    return w;
}

// The mean (or class shares) over all the cases of s.
std::vector<double> pooled(const LevelStats &s, int nClass) {
    const size_t width = nClass == 0 ? 1 : static_cast<size_t>(nClass);
    std::vector<double> sum(width, 0.0);
    double weight = 0.0;
    for (size_t i = 0; i < s.levels.size(); ++i) {
        const double w = weightOf(s, i, nClass);
        const std::vector<double> k = sharesOf(s, i, nClass);
        for (size_t j = 0; j < width; ++j) sum[j] += w * k[j];
        weight += w;
    }
    for (double &v : sum) v /= weight;
    return sum;
}

// The direction the node's levels are scored on: the first class
// (two classes), the mean itself (regression), or the first principal
// component of the present levels' shares weighted by their weights.
std::vector<double> directionOf(const LevelStats &s, int nClass) {
    if (nClass == 0) return {1.0};
    std::vector<double> v(static_cast<size_t>(nClass), 0.0);
    if (nClass == 2) {
        v[0] = 1.0;
        return v;
    }
    const std::vector<double> mean = pooled(s, nClass);
    std::vector<double> cov(static_cast<size_t>(nClass * nClass), 0.0);
    for (size_t i = 0; i < s.levels.size(); ++i) {
        const double w = weightOf(s, i, nClass);
        const std::vector<double> k = sharesOf(s, i, nClass);
        for (int a = 0; a < nClass; ++a)
            for (int b = 0; b < nClass; ++b)
                cov[static_cast<size_t>(a * nClass + b)] +=
                    w * (k[static_cast<size_t>(a)] - mean[static_cast<size_t>(a)]) *
                    (k[static_cast<size_t>(b)] - mean[static_cast<size_t>(b)]);
    }
    // The largest eigenvalue's vector, and then the next eigenvalue's with
    // that one taken out: a component of no clear lead (as of three levels
    // of one case each, of three classes) is no one direction, and the
    // node is left out.
    auto leading = [nClass](const std::vector<double> &m, std::vector<double> &u) {
        for (int j = 0; j < nClass; ++j) u[static_cast<size_t>(j)] = 1.0 / (j + 1.0);
        double norm = 0.0;
        for (int step = 0; step < 2000; ++step) {
            std::vector<double> next(static_cast<size_t>(nClass), 0.0);
            norm = 0.0;
            for (int a = 0; a < nClass; ++a) {
                for (int b = 0; b < nClass; ++b)
                    next[static_cast<size_t>(a)] += m[static_cast<size_t>(a * nClass + b)] * u[static_cast<size_t>(b)];
                norm += next[static_cast<size_t>(a)] * next[static_cast<size_t>(a)];
            }
            if (!(norm > 0.0)) return 0.0;
            for (int a = 0; a < nClass; ++a) u[static_cast<size_t>(a)] = next[static_cast<size_t>(a)] / std::sqrt(norm);
        }
        return std::sqrt(norm);
    };
    const double first = leading(cov, v);
    if (!(first > 0.0)) return {};
    std::vector<double> rest = cov, u(static_cast<size_t>(nClass), 0.0);
    for (int a = 0; a < nClass; ++a)
        for (int b = 0; b < nClass; ++b)
            rest[static_cast<size_t>(a * nClass + b)] -= first * v[static_cast<size_t>(a)] * v[static_cast<size_t>(b)];
    if (leading(rest, u) > 0.99 * first) return {};
    return v;
}

double dot(const std::vector<double> &a, const std::vector<double> &b) {
    double s = 0.0;
    for (size_t j = 0; j < a.size(); ++j) s += a[j] * b[j];
    return s;
}

// Calls visit(b, i, pool, v, nLevels, nodeCases, inBag) for every split of
// the forest on a factor of more than 32 levels: the block, the node, the
// tree's level-set pool, the variable (0-based), its levels, the in-bag
// cases reaching the node and the tree's in-bag cases.
template <typename Visit>
void forEachWideSplit(const FactorForest &f, Visit visit) {
    const FactorData &d = f.data;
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
                if (b.nodeState[static_cast<size_t>(i)] == -1) continue;
                const int v = b.splitVar[static_cast<size_t>(i)] - 1;
                const int nLevels = d.levelCount[static_cast<size_t>(v)];
                if (nLevels <= 32) continue;
                visit(b, i, pool, v, nLevels, at[k], inBag);
            }
            treeStart += b.nodeCount[static_cast<size_t>(t)];
            setStart += b.levelSetWords[static_cast<size_t>(t)];
        }
    }
}

// The levels of a split that no in-bag case of the tree holds and that do
// not go right.
int treeAbsentLevelsSentLeft(const blocks::BlockResult &b, long i, const std::uint32_t *pool, int nLevels,
                             const LevelStats &tree) {
    std::vector<bool> inTree(static_cast<size_t>(nLevels) + 1, false);
    for (int l : tree.levels) inTree[static_cast<size_t>(l)] = true;
    int wrong = 0;
    for (int l = 1; l <= nLevels; ++l)
        if (!inTree[static_cast<size_t>(l)] && leftHas(b, i, pool, nLevels, l)) ++wrong;
    return wrong;
}

struct AbsentCount {
    int checked = 0;  // absent levels whose side was compared
    int left = 0;     // of them, sent left
    int wrong = 0;
};

AbsentCount checkAbsentLevels(const FactorForest &f, int nClass) {
    AbsentCount out;
    const FactorData &d = f.data;
    const std::vector<double> weight = nClass > 0 ? f.caseWeightOfClass() : std::vector<double>{};
    forEachWideSplit(f, [&](const blocks::BlockResult &b, long i, const std::uint32_t *pool, int v, int nLevels,
                            const std::vector<int> &nodeCases, const std::vector<int> &inBag) {
        const LevelStats node = statsOf(d, v, nodeCases, nClass, weight);
        std::vector<double> dir = directionOf(node, nClass);
        if (dir.empty()) return;
        // The cut between the present levels' scores, oriented so
        // that the left ones score lower.
        double leftMax = -INFINITY, leftMin = INFINITY, rightMin = INFINITY, rightMax = -INFINITY;
        std::vector<bool> present(static_cast<size_t>(nLevels) + 1, false);
        for (size_t j = 0; j < node.levels.size(); ++j) {
            present[static_cast<size_t>(node.levels[j])] = true;
            const double score = dot(dir, sharesOf(node, j, nClass));
            if (leftHas(b, i, pool, nLevels, node.levels[j])) {
                leftMax = std::fmax(leftMax, score);
                leftMin = std::fmin(leftMin, score);
            } else {
                rightMin = std::fmin(rightMin, score);
                rightMax = std::fmax(rightMax, score);
            }
        }
        if (!(leftMax < rightMin)) {
            if (!(rightMax < leftMin)) return;  // a direction other than the trainer's
            for (double &c : dir) c = -c;
            leftMax = -leftMin;
            rightMin = -rightMax;
        }
        const double cut = (leftMax + rightMin) * 0.5;
        const LevelStats tree = statsOf(d, v, inBag, nClass, weight);
        const std::vector<double> treeMean = pooled(tree, nClass), nodeMean = pooled(node, nClass);
        for (size_t j = 0; j < tree.levels.size(); ++j) {
            const int l = tree.levels[j];
            if (present[static_cast<size_t>(l)]) continue;
            std::vector<double> key = sharesOf(tree, j, nClass);
            for (size_t c = 0; c < key.size(); ++c) key[c] += nodeMean[c] - treeMean[c];
            const double score = dot(dir, key);
            if (std::fabs(score - cut) <= 1e-9 * (1.0 + std::fabs(cut))) continue;  // too close to call
            const bool left = leftHas(b, i, pool, nLevels, l);
            ++out.checked;
            out.left += left ? 1 : 0;
            if (left != (score <= cut)) ++out.wrong;
        }
        // A level no in-bag case of the tree holds goes right.
        out.wrong += treeAbsentLevelsSentLeft(b, i, pool, nLevels, tree);
    });
    return out;
}

TEST(AbsentLevels, GoToTheSideOfTheirKeyFromTheTree) {
    struct AbsentCase {
        const char *name;
        int nClass;
        std::vector<double> classWeights;
    };
    const AbsentCase cases[] = {{"regression", 0, {}},
                                {"two classes", 2, {}},
                                {"two weighted classes", 2, {1.0, 2.5}},
                                {"three classes", 3, {}},
                                {"five classes", 5, {}}};
    for (const AbsentCase &c : cases) {
        SCOPED_TRACE(c.name);
        FactorForest f;
        // Many levels and few cases: most levels are absent from most nodes.
        f.data = factorData(300, {90, 1, 45}, 0, c.nClass, 61U + static_cast<unsigned>(c.nClass));
        f.classWeights = c.classWeights;
        if (c.nClass == 0) f.growRegression();
        else f.growClassification();
        ASSERT_EQ(f.status, 0);
        const AbsentCount r = checkAbsentLevels(f, c.nClass);
        EXPECT_GT(r.checked, 500);
        // Both sides occur, so neither "all right" nor "all left" passes.
        EXPECT_GT(r.left, r.checked / 10);
        EXPECT_LT(r.left, r.checked - r.checked / 10);
        EXPECT_EQ(r.wrong, 0) << r.checked << " checked, " << r.left << " left";
    }
}

// "order" cuts the levels in their order, absent ones among them: the rule
// above is for exact splits only (OrderSplitsSendAPrefixOfTheLevelsLeft).

// ---- Levels ordered by their keys over the tree
//
// With byTree a split on a wide factor cuts the levels ordered by their
// keys over the tree's in-bag cases: the level's mean response, its
// first-class share, or (more classes) the score of its tree shares on the
// node's first component. Every level the tree's sample holds, in the node
// or not, lies on the side of the cut its key gives; the others go right.

struct TreeCutCount {
    int nodes = 0;  // wide-factor splits checked
    int wrong = 0;
};

TreeCutCount checkTreeKeyCuts(const FactorForest &f, int nClass) {
    TreeCutCount out;
    const FactorData &d = f.data;
    const std::vector<double> weight = nClass > 0 ? f.caseWeightOfClass() : std::vector<double>{};
    forEachWideSplit(f, [&](const blocks::BlockResult &b, long i, const std::uint32_t *pool, int v, int nLevels,
                            const std::vector<int> &nodeCases, const std::vector<int> &inBag) {
        std::vector<double> dir = directionOf(statsOf(d, v, nodeCases, nClass, weight), nClass);
        if (dir.empty()) return;
        const LevelStats tree = statsOf(d, v, inBag, nClass, weight);
        double leftMax = -INFINITY, leftMin = INFINITY, rightMin = INFINITY, rightMax = -INFINITY;
        for (size_t j = 0; j < tree.levels.size(); ++j) {
            const double key = dot(dir, sharesOf(tree, j, nClass));
            if (leftHas(b, i, pool, nLevels, tree.levels[j])) {
                leftMax = std::fmax(leftMax, key);
                leftMin = std::fmin(leftMin, key);
            } else {
                rightMin = std::fmin(rightMin, key);
                rightMax = std::fmax(rightMax, key);
            }
        }
        ++out.nodes;
        // Lower keys go left; the sign of a component is the
        // trainer's own, so with more classes either way.
        const auto below = [](double a, double b) { return a <= b + 1e-9 * (1.0 + std::fabs(b)); };
        const bool cut = below(leftMax, rightMin) || (nClass > 2 && below(rightMax, leftMin));
        if (!cut || leftMax == -INFINITY || rightMin == INFINITY) ++out.wrong;
        out.wrong += treeAbsentLevelsSentLeft(b, i, pool, nLevels, tree);
    });
    return out;
}

TEST(TreeOrderedLevels, EveryCutIsACutOfTheTreeKeys) {
    struct TreeCase {
        const char *name;
        int nClass;
        std::vector<double> classWeights;
    };
    const TreeCase cases[] = {{"regression", 0, {}},
                              {"two classes", 2, {}},
                              {"two weighted classes", 2, {1.0, 2.5}},
                              {"three classes", 3, {}}};
    for (const TreeCase &c : cases) {
        SCOPED_TRACE(c.name);
        FactorForest byTree, exact;
        byTree.data = factorData(400, {90, 1, 45}, 0, c.nClass, 71U + static_cast<unsigned>(c.nClass));
        byTree.classWeights = c.classWeights;
        byTree.factors.mode = forest::FactorSplits::byTree;
        exact.data = byTree.data;
        exact.classWeights = c.classWeights;
        for (FactorForest *f : {&byTree, &exact}) {
            if (c.nClass == 0) f->growRegression();
            else f->growClassification();
            ASSERT_EQ(f->status, 0);
        }
        const TreeCutCount r = checkTreeKeyCuts(byTree, c.nClass);
        EXPECT_GT(r.nodes, 100);
        EXPECT_EQ(r.wrong, 0) << r.nodes << " splits checked";
        // In-node keys cut otherwise: the exact forest fails the same check
        // on some node, and its trees differ.
        if (c.nClass <= 2) { EXPECT_GT(checkTreeKeyCuts(exact, c.nClass).wrong, 0); }
        bool differs = false;
        for (size_t k = 0; k < byTree.blocks.size(); ++k)
            differs = differs || byTree.blocks[k].splitVar != exact.blocks[k].splitVar ||
                      byTree.blocks[k].levelSets != exact.blocks[k].levelSets;
        EXPECT_TRUE(differs);
    }
}

}  // namespace
}  // namespace thornbeck::testing
