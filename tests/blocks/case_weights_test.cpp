// Case weights in the sample draws: the sum-tree pool by hand; weights all
// equal grow exactly the unweighted forest (both trainers, one stream and
// blocks); a tree's sample is the stream's uniforms mapped through the
// weights, one per draw; a case of weight 0 is never in a bag; integer
// weights draw cases in proportion; weighted forests stay independent of
// the thread count and combine only with forests of the same weights.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "forest/weighted_draw.h"
#include "grown_forest.h"
#include "thornbeck_host.h"

namespace {

using namespace thornbeck::testing;
using thornbeck::forest::drawLeaf;
using thornbeck::forest::fillPool;
using thornbeck::forest::poolWidth;
using thornbeck::forest::removeLeaf;
using thornbeck::forest::WeightedPool;

// Equality here is byte for byte, stricter than == on doubles: 0.0 and -0.0 differ, while a NaN
// matches a NaN of the same bits. That suits forests which must be reproduced exactly, not just
// closely.
template <typename T>
bool sameBits(const std::vector<T> &a, const std::vector<T> &b) {
    // Sizes are compared first so that memcmp never reads past the shorter vector. The empty check
    // keeps memcmp from being handed the null pointer that data() may return for an empty vector.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// ---- the pool

TEST(WeightedPool, DrawsAndRemovalsWorkedByHand) {
    // One draw from the pool: the uniform u must land on leaf, and remove then takes that leaf's
    // weight out before the next step. Steps of a case share one pool, so their order matters.
    struct Step {
        double u;
        int leaf;
        bool remove;
    };
    struct Case {
        const char *name;
        std::vector<double> weights;
        std::vector<Step> steps;
    };
    // A leaf owns a half-open interval of the running sum, so a u exactly on a border goes to the
    // next leaf that weighs: in "shares", 0.25 of 4 is 1.0, which is past leaf 0, and leaf 1 owns
    // nothing, so leaf 2 is drawn.
    const Case cases[] = {
        // Total 4: leaf 0 owns [0, 1), leaf 1 nothing, leaf 2 [1, 4).
        {"shares", {1, 0, 3}, {{0.0, 0, false}, {0.2499, 0, false}, {0.25, 2, false}, {0.9999, 2, false}}},
        // Only the last case weighs: every uniform draws it.
        {"oneWeighs", {0, 0, 0, 0, 5}, {{0.0, 4, false}, {0.5, 4, false}, {0.999999, 4, false}}},
        // Without replacement: after leaf 2 goes, 0.5 of 3 is 1.5 (leaf 1),
        // 0.7 of 3 is 2.1 (leaf 3); after all but leaf 0 go, any u draws it.
        {"removals",
         {1, 1, 1, 1},
         {{0.5, 2, true}, {0.5, 1, false}, {0.7, 3, true}, {0.7, 1, true}, {0.999, 0, false}}},
        // Rounding of non-integer sums never reaches a case of weight 0.
        {"tenths", {0.1, 0.0, 0.2, 0.0, 0.3, 0.0, 0.4}, {{0.9999999999, 6, true}, {0.9999999999, 4, true},
                                                        {0.9999999999, 2, true}, {0.9999999999, 0, false}}},
    };
    for (const Case &c : cases) {
        const int count = static_cast<int>(c.weights.size());
        // The buffer starts at -1.0, not 0, so an entry that fillPool left unwritten would distort
        // the sums instead of passing for a weight of 0.
        std::vector<double> sum(2 * static_cast<size_t>(poolWidth(count)), -1.0);
        WeightedPool pool;
        // A null case list makes leaf k stand for case k; the next test passes a list instead.
        fillPool(pool, sum.data(), c.weights.data(), nullptr, count);
        for (const Step &s : c.steps) {
            EXPECT_EQ(drawLeaf(pool, s.u), s.leaf) << c.name << " u=" << s.u;
            // The expected leaf is removed, not the one drawn, so a single wrong draw does not
            // throw off the steps after it. In "removals", once leaves 2 and 3 are gone, 0.7 of 2
            // is 1.4, which is leaf 1.
            if (s.remove) removeLeaf(pool, s.leaf);
        }
    }
}

// The drawn number is a position in the case list, not a case number: position 1 stands for case
// 5. Case 0 has the largest weight but is not listed; were weights read by position instead, it
// would take every draw and the last two checks would fail.
TEST(WeightedPool, ListedCasesAreLeavesInListOrder) {
    const std::vector<double> weight{5, 0, 0, 1, 0, 2};
    const std::vector<int> cases{3, 5, 1};  // weights 1, 2, 0
    std::vector<double> sum(2 * static_cast<size_t>(poolWidth(3)));
    WeightedPool pool;
    fillPool(pool, sum.data(), weight.data(), cases.data(), 3);
    EXPECT_EQ(drawLeaf(pool, 0.3), 0);  // 0.9 of 3
    EXPECT_EQ(drawLeaf(pool, 0.4), 1);  // 1.2 of 3
    // 0.99 of 3 is 2.97, still inside leaf 1, because leaf 2 (case 1) weighs 0 and owns no
    // interval even at the top end.
    EXPECT_EQ(drawLeaf(pool, 0.99), 1);
}

// ---- forests

RegRFCall regressionCall(int ntree, int replace) {
    RegRFCall c;
    fillRandom(c, 60, 4, 13);
    c.ntree = ntree;
    c.nVarTry = 2;
    c.replace = replace;
    // The sample size is set only without replacement. With replacement the tests count on nCase
    // draws per tree.
    if (replace == 0) c.sampleSize = 40;
    return c;
}

ClassRFCall classificationCall(int ntree, int replace, bool strata) {
    ClassRFCall c;
    fillRandomProblem(c, 23, 4, 60, 3, 5, {4});
    c.ntree = ntree;
    c.nVarTry = 2;
    c.options[kReplace] = replace;
    if (strata) {
        c.options[kStratify] = 1;
        c.stratum.assign(c.nRealCase, 1);
        // Stratum labels start at 1 and go round 1, 2, 3, so the 60 cases split into three strata
        // of 20.
        for (int n = 0; n < c.nRealCase; ++n) c.stratum[n] = 1 + n % 3;
        // One size per stratum. The 25 is more than the 20 cases of its stratum, which only
        // drawing with replacement can satisfy; without it each size stays below 20.
        c.sampleSize = {replace != 0 ? 20 : 12, 10, replace != 0 ? 25 : 15};
    } else if (replace == 0) {
        c.sampleSize = {40};
    }
    return c;
}

struct Plan {
    const char *name;
    Growth growth;
};

Growth singleStream(int ntree) {
    Growth g;
    g.singleStream = 1;
    g.ntree = ntree;
    g.seed = 77;
    return g;
}

// Neither 7 nor 11, the tree counts of the equal-weight and thread-count tests, is a multiple of
// the 3 in blockTrees, so those forests do not divide evenly.
Growth blocks(int ntree, int threads = 3) {
    Growth g;
    g.ntree = ntree;
    g.blockTrees = 3;
    g.threads = threads;
    g.seed = 77;
    return g;
}

// The call is taken by value, so a test can grow from the same call again, or change its weights
// afterwards, without seeing what growing did to it. The host's stream is reseeded immediately
// before a single-stream growth; otherwise a second forest would go on from where the first one
// stopped and could not equal it.
GrownForest grownRegression(RegRFCall c, const Growth &g, bool keep = false) {
    if (g.singleStream != 0) hostSetSeed(g.seed);
    return growRegression(c, g, keep);
}

GrownForest grownClassification(ClassRFCall c, const Growth &g, bool keep = false) {
    if (g.singleStream != 0) hostSetSeed(g.seed);
    return growClassification(c, g, keep);
}

// Integer fields are compared with == and floating ones by their bits. A field that is empty in
// both forests passes. The ASSERTs on status leave only this helper, not the calling test, and
// spare a failed growth a list of meaningless differences.
void expectSameForest(const GrownForest &a, const GrownForest &b, const std::string &what) {
    ASSERT_EQ(a.status, 0) << what;
    ASSERT_EQ(b.status, 0) << what;
    EXPECT_EQ(a.nodeCount, b.nodeCount) << what;
    EXPECT_EQ(a.nodeState, b.nodeState) << what;
    EXPECT_EQ(a.splitVar, b.splitVar) << what;
    EXPECT_TRUE(sameBits(a.splitPoint, b.splitPoint)) << what;
    EXPECT_TRUE(sameBits(a.nodeValue, b.nodeValue)) << what;
    EXPECT_EQ(a.nodeClass, b.nodeClass) << what;
    EXPECT_EQ(a.keptInBag, b.keptInBag) << what;
    EXPECT_TRUE(sameBits(a.oobPred, b.oobPred)) << what;
    EXPECT_TRUE(sameBits(a.oobMse, b.oobMse)) << what;
    EXPECT_EQ(a.oobVotes, b.oobVotes) << what;
    EXPECT_TRUE(sameBits(a.oobErrorRate, b.oobErrorRate)) << what;
    EXPECT_TRUE(sameBits(a.importance, b.importance)) << what;
}

TEST(CaseWeights, WeightsAllEqualGrowTheUnweightedForest) {
    const std::vector<Plan> plans{{"single stream", singleStream(7)}, {"blocks", blocks(7)}};
    for (const Plan &plan : plans) {
        // 2.5 shows that it is equality that counts, not the value 1.
        for (double w : {1.0, 2.5}) {
            for (int replace : {1, 0}) {
                RegRFCall r = regressionCall(7, replace);
                // Importance is turned on so that its results are compared too. In a single
                // stream, one uniform more or less in the sampling would shift everything drawn
                // after it, so this also checks how much of the stream is used.
                r.doImportance = 1;
                const GrownForest plain = grownRegression(r, plan.growth);
                // The unweighted forest is grown first because the weights are then written into
                // the same call.
                r.caseWeight.assign(r.nCase, w);
                expectSameForest(grownRegression(r, plan.growth), plain,
                                 std::string("regression, ") + plan.name + ", replace " + std::to_string(replace));
            }
            for (bool strata : {false, true}) {
                for (int replace : {1, 0}) {
                    ClassRFCall c = classificationCall(7, replace, strata);
                    c.options[kDoImportance] = 1;
                    const GrownForest plain = grownClassification(c, plan.growth);
                    c.caseWeight.assign(c.nRealCase, w);
                    expectSameForest(grownClassification(c, plan.growth), plain,
                                     std::string("classification, ") + plan.name + ", strata " +
                                         std::to_string(strata) + ", replace " + std::to_string(replace));
                }
            }
        }
    }
}

// The cases a reference draw takes from `uniforms`: the first case whose
// running weight sum exceeds u times the total (integer weights, so every
// sum is exact), the drawn weight taken out without replacement.
std::vector<int> referenceInBag(std::vector<double> weight, const std::vector<double> &uniforms, bool replace) {
    std::vector<int> inBag(weight.size(), 0);
    for (double u : uniforms) {
        // The total is summed anew for each uniform, since without replacement the last draw has
        // lowered it.
        double total = 0.0;
        for (double w : weight) total += w;
        const double t = u * total;
        double running = 0.0;
        for (size_t k = 0; k < weight.size(); ++k) {
            running += weight[k];
            // The comparison must be strict. A case of weight 0 leaves the running sum unchanged,
            // so it can never be the first to exceed t, not even at u = 0. As u is below 1, t
            // stays below a positive total and some case is found.
            if (running > t) {
                inBag[k] = 1;
                if (!replace) weight[k] = 0.0;
                break;
            }
        }
    }
    return inBag;
}

TEST(CaseWeights, ASampleIsOneUniformPerDrawThroughTheWeights) {
    for (int replace : {1, 0}) {
        RegRFCall r = regressionCall(1, replace);
        r.caseWeight.resize(r.nCase);
        // The weights repeat 0, 3, 2, 1, so 45 of the 60 cases weigh, enough for the 40 draws
        // without replacement.
        for (int n = 0; n < r.nCase; ++n) r.caseWeight[n] = (n * 7) % 4;  // 0 .. 3
        const int draws = replace != 0 ? r.nCase : r.sampleSize;
        // The uniforms are read from the host's stream first; grownRegression then seeds it with
        // 31 again, so the tree meets the same numbers. This needs the single stream, the same
        // seed in g, and a sample that is the first thing drawn.
        hostSetSeed(31);
        std::vector<double> uniforms(draws);
        for (double &u : uniforms) u = unif_rand();
        Growth g = singleStream(1);
        g.seed = 31;
        const GrownForest grown = grownRegression(r, g);
        ASSERT_EQ(grown.status, 0);
        // With one tree, keptInBag holds one flag per case and can be compared directly with the
        // reference.
        EXPECT_EQ(grown.keptInBag, referenceInBag(r.caseWeight, uniforms, replace != 0)) << "regression " << replace;

        ClassRFCall c = classificationCall(1, replace, false);
        c.caseWeight.assign(c.nRealCase, 0.0);
        // The weights repeat 0, 2, 1, so exactly 40 of 60 cases weigh. Without replacement the 40
        // draws therefore use up the whole pool.
        for (int n = 0; n < c.nRealCase; ++n) c.caseWeight[n] = (n * 5) % 3;
        const int classDraws = replace != 0 ? c.nRealCase : c.sampleSize[0];
        hostSetSeed(31);
        uniforms.assign(classDraws, 0.0);
        for (double &u : uniforms) u = unif_rand();
        const GrownForest grownClass = grownClassification(c, g);
        ASSERT_EQ(grownClass.status, 0);
        // Every class weighs, so the first attempt holds every class and is used.
        EXPECT_EQ(grownClass.keptInBag, referenceInBag(c.caseWeight, uniforms, replace != 0))
            << "classification " << replace;
    }
}

// In-bag flags of case n over the trees (nCase x ntree, case fastest).
double inBagShare(const std::vector<int> &inBag, int nCase, const std::function<bool(int)> &of) {
    long in = 0, all = 0;
    for (size_t i = 0; i < inBag.size(); ++i) {
        // The case number is the remainder by nCase: with 60 cases, entry 125 is case 5 of tree 2,
        // counting from 0.
        if (!of(static_cast<int>(i % nCase))) continue;
        in += inBag[i];
        ++all;
    }
    return static_cast<double>(in) / static_cast<double>(all);
}

TEST(CaseWeights, ACaseOfWeightZeroIsInNoBag) {
    // Strata are n % 3: every stratum holds cases of weight 0 and others.
    const auto zero = [](int n) { return n % 4 == 1; };
    // Each setting builds its call afresh from g.ntree, so the same entry serves both the single
    // stream and the blocks.
    struct Setting {
        const char *name;
        std::function<GrownForest(const Growth &)> grow;
        int nCase;
    };
    const std::vector<Setting> settings{
        {"regression with replacement", [&](const Growth &g) {
             RegRFCall r = regressionCall(g.ntree, 1);
             r.caseWeight.assign(r.nCase, 1.5);
             for (int n = 0; n < r.nCase; ++n) if (zero(n)) r.caseWeight[n] = 0.0;
             return grownRegression(r, g);
         }, 60},
        {"regression without replacement", [&](const Growth &g) {
             RegRFCall r = regressionCall(g.ntree, 0);
             r.caseWeight.assign(r.nCase, 1.0);
             for (int n = 0; n < r.nCase; ++n) if (zero(n)) r.caseWeight[n] = 0.0;
             return grownRegression(r, g);
         }, 60},
        {"classification with replacement", [&](const Growth &g) {
             ClassRFCall c = classificationCall(g.ntree, 1, false);
             c.caseWeight.assign(c.nRealCase, 2.0);
             for (int n = 0; n < c.nRealCase; ++n) if (zero(n)) c.caseWeight[n] = 0.0;
             return grownClassification(c, g);
         }, 60},
        {"classification by strata without replacement", [&](const Growth &g) {
             ClassRFCall c = classificationCall(g.ntree, 0, true);
             c.caseWeight.assign(c.nRealCase, 1.0);
             for (int n = 0; n < c.nRealCase; ++n) if (zero(n)) c.caseWeight[n] = 0.0;
             return grownClassification(c, g);
         }, 60},
    };
    for (const Setting &s : settings) {
        for (const Growth &g : {singleStream(9), blocks(9)}) {
            const GrownForest f = s.grow(g);
            ASSERT_EQ(f.status, 0) << s.name;
            // An exact comparison with 0.0 is right here: the share is a count of flags divided by
            // a total, and a count of 0 gives exactly 0.
            EXPECT_EQ(inBagShare(f.keptInBag, s.nCase, zero), 0.0) << s.name;
            // Guards against passing with empty bags. The lowest share expected is about 0.74, for
            // 60 draws with replacement among 45 equal weights, so 0.4 leaves ample room.
            EXPECT_GT(inBagShare(f.keptInBag, s.nCase, [&](int n) { return !zero(n); }), 0.4) << s.name;
            // Never in a bag, always out of it.
            for (int n = 0; n < s.nCase; ++n)
                if (zero(n) && !f.oobCount.empty()) {
                    // 9 is the number of trees in both growths, so the case must be out of bag in
                    // each of them.
                    EXPECT_EQ(f.oobCount[n], 9) << s.name << " case " << n;
                }
        }
    }
}

TEST(CaseWeights, IntegerWeightsDrawCasesInProportion) {
    // With replacement, 60 draws of 60 cases, half of weight 1 and half of
    // weight 3 (total 120): a case is in a bag with probability
    // 1 - (1 - w/120)^60, about 0.395 and 0.781.
    RegRFCall r = regressionCall(300, 1);
    r.caseWeight.resize(r.nCase);
    for (int n = 0; n < r.nCase; ++n) r.caseWeight[n] = n % 2 == 0 ? 1.0 : 3.0;
    const GrownForest f = grownRegression(r, blocks(300));
    ASSERT_EQ(f.status, 0);
    const double light = inBagShare(f.keptInBag, r.nCase, [](int n) { return n % 2 == 0; });
    const double heavy = inBagShare(f.keptInBag, r.nCase, [](int n) { return n % 2 == 1; });
    // Each share averages 30 cases over 300 trees, 9000 pairs, so chance moves it by well under
    // 0.03; the seed is fixed as well, so the result repeats.
    EXPECT_NEAR(light, 1.0 - std::pow(1.0 - 1.0 / 120.0, 60), 0.03);
    EXPECT_NEAR(heavy, 1.0 - std::pow(1.0 - 3.0 / 120.0, 60), 0.03);

    // Without replacement, 30 of 60 cases: a heavy case is drawn more often
    // than a light one, and every bag holds exactly 30.
    RegRFCall s = regressionCall(300, 0);
    s.sampleSize = 30;
    s.caseWeight = r.caseWeight;
    const GrownForest g = grownRegression(s, blocks(300));
    ASSERT_EQ(g.status, 0);
    for (int t = 0; t < 300; ++t) {
        int in = 0;
        // The flags are stored tree after tree, so tree t starts at t * nCase. A sum of exactly 30
        // also shows that no case was drawn twice, since a repeat would leave fewer flags set.
        for (int n = 0; n < s.nCase; ++n) in += g.keptInBag[static_cast<size_t>(t) * s.nCase + n];
        ASSERT_EQ(in, 30) << "tree " << t;
    }
    // Both groups have 30 cases and each bag holds 30, so the two shares add up to 1. A gap above
    // 0.2 thus means more than 0.6 for the heavy cases and less than 0.4 for the light ones.
    EXPECT_GT(inBagShare(g.keptInBag, s.nCase, [](int n) { return n % 2 == 1; }),
              inBagShare(g.keptInBag, s.nCase, [](int n) { return n % 2 == 0; }) + 0.2);
}

TEST(CaseWeights, WeightedBlocksDoNotDependOnTheThreadCount) {
    RegRFCall r = regressionCall(11, 1);
    r.doImportance = 1;
    r.caseWeight.resize(r.nCase);
    for (int n = 0; n < r.nCase; ++n) r.caseWeight[n] = 0.25 + n % 5;
    ClassRFCall c = classificationCall(11, 0, true);
    c.caseWeight.resize(c.nRealCase);
    for (int n = 0; n < c.nRealCase; ++n) c.caseWeight[n] = 0.5 + n % 4;
    // The forests grown on one thread are the reference, and each larger thread count must
    // reproduce them bit for bit.
    const GrownForest regOne = grownRegression(r, blocks(11, 1));
    const GrownForest classOne = grownClassification(c, blocks(11, 1));
    for (int threads : {2, 6}) {
        expectSameForest(grownRegression(r, blocks(11, threads)), regOne, "regression");
        expectSameForest(grownClassification(c, blocks(11, threads)), classOne, "classification");
    }
    // ... and the weights change the forest.
    RegRFCall plain = r;
    plain.caseWeight.clear();
    // Without this check the test would also pass if the weights were ignored altogether.
    EXPECT_NE(grownRegression(plain, blocks(11, 1)).keptInBag, regOne.keptInBag);
}

TEST(CaseWeights, AnUnsupervisedForestDrawsWithoutThem) {
    // The weights are the real cases' only: the synthetic ones have none.
    ClassRFCall c;
    c.options[kAddSyntheticClass] = 1;
    fillRandomProblem(c, 31, 4, 40, 2, 6);
    c.options[kReplace] = 1;
    c.ntree = 6;
    c.nVarTry = 2;
    const GrownForest plain = grownClassification(c, blocks(6));
    c.caseWeight.resize(c.nRealCase);
    // A third of the weights are 0 and the rest differ, so if they were used at all the bags would
    // change and the comparison would fail.
    for (int n = 0; n < c.nRealCase; ++n) c.caseWeight[n] = n % 3;
    expectSameForest(grownClassification(c, blocks(6)), plain, "unsupervised");
}

TEST(CaseWeights, OnlyForestsOfTheSameWeightsCombine) {
    RegRFCall r = regressionCall(4, 1);
    r.caseWeight.resize(r.nCase);
    for (int n = 0; n < r.nCase; ++n) r.caseWeight[n] = 1 + n % 3;
    Growth g = blocks(4);
    // The forest is kept so that its handle can be passed to the combine calls; the last line of
    // the test releases it.
    const GrownForest a = grownRegression(r, g, true);
    ASSERT_EQ(a.status, 0);
    RegRFCall other = r;
    // Raising the weight of a single case is enough to make the combination fail with status 18,
    // the same status as a call with no weights gets for this weighted forest.
    other.caseWeight[5] += 1.0;
    RegRFCall none = r;
    none.caseWeight.clear();
    EXPECT_EQ(combineRegression(r, {a.handle}, 1).status, 0);
    EXPECT_EQ(combineRegression(other, {a.handle}, 1).status, 18);
    EXPECT_EQ(combineRegression(none, {a.handle}, 1).status, 18);

    // Weights all equal are no weights: such a forest combines with an
    // unweighted one.
    RegRFCall ones = r;
    ones.caseWeight.assign(r.nCase, 1.0);
    Growth apart = g;
    apart.seed = 78;
    // Grown without weights, then combined under a call whose weights are all 1.0, so the equality
    // must be recognised when combining and not only when growing.
    const GrownForest b = grownRegression(none, apart, true);
    ASSERT_EQ(b.status, 0);
    EXPECT_EQ(combineRegression(ones, {b.handle}, 1).status, 0);

    ClassRFCall c = classificationCall(4, 1, false);
    c.caseWeight.assign(c.nRealCase, 1.0);
    c.caseWeight[0] = 4.0;
    c.prepare();
    const GrownForest k = grownClassification(c, g, true);
    ASSERT_EQ(k.status, 0);
    ClassRFCall otherClass = c;
    // Copied from the prepared call and changed in one weight only. 3.0 still differs from the
    // other cases' 1.0, so the refusal comes from comparing two weighted calls, not weights
    // against none.
    otherClass.caseWeight[0] = 3.0;
    EXPECT_EQ(combineClassification(c, {k.handle}, 1).status, 0);
    EXPECT_EQ(combineClassification(otherClass, {k.handle}, 1).status, 18);
    // The release call takes a pointer to the handle, hence the copy in h. All three kept forests
    // are given back here, after the last combination that reads them.
    for (int h : {a.handle, b.handle, k.handle}) thornbeck_release(&h);
}

}  // namespace
