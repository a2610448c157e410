// Quantile regression forests: the leaf cases a forest keeps, and the
// weights, quantiles, distribution function and mean predicted from them,
// against a direct computation from the terminal nodes of every training
// and new case and the in-bag counts of every tree, over forests grown in
// one stream, in blocks, on several threads and combined.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <utility>
#include <vector>

#include "blocks/grown_forest.h"

namespace {

using namespace thornbeck::testing;

// The high bit marks the first entry of a leaf and the low 31 bits hold a 0-based training case,
// so a store needs no separate leaf lengths: a run ends where the next flagged entry begins.
constexpr std::uint32_t kStart = 0x80000000U;
// A leaf that received no draw still takes one entry, this one. It carries the kStart bit too, so
// it ends the run before it. It has to be tested before the flag is masked off, because the
// remaining bits would otherwise be read as case 0x7fffffff.
constexpr std::uint32_t kEmpty = 0xffffffffU;

// Small data with a signal; with `tiedY` the responses take four values.
RegRFCall quantileProblem(int nCase, int ntree, bool tiedY, unsigned seed) {
    RegRFCall c;
    c.nCase = nCase;
    c.nVar = 3;
    c.ntree = ntree;
    c.nVarTry = 2;
    c.minNodeSize = 3;
    unsigned state = seed;
    auto next = [&state]() {
        // The arithmetic is unsigned, so overflow wraps by definition and a seed gives the same
        // data on each run. The draw takes 16 bits above the lowest eight, which puts it in [0, 1)
        // on a grid of 1/65536.
        state = state * 1103515245U + 12345U;
        return static_cast<double>((state >> 8) & 0xffff) / 65536.0;
    };
    c.x.resize(static_cast<size_t>(c.nVar) * nCase);
    c.y.resize(static_cast<size_t>(nCase));
    for (int n = 0; n < nCase; ++n) {
        // Cases are laid out with the variable fastest: variable m of case n is at m + n * nVar.
        // The helpers below rely on this when they take the number of cases as x.size() / nVar.
        for (int m = 0; m < c.nVar; ++m) c.x[static_cast<size_t>(m + n * c.nVar)] = next();
        // Both draws are below 1, so the signal lies in [0, 4) and its floor is one of 0, 1, 2 or
        // 3. That produces long runs of tied responses, which exercise the ordering of ties.
        const double signal = 3.0 * c.x[static_cast<size_t>(n * c.nVar)] + next();
        c.y[static_cast<size_t>(n)] = tiedY ? std::floor(signal) : signal;
    }
    return c;
}

// Reads the store in two steps, first the size and then the entries, from block `firstBlock`
// (0-based) to the end. A size of zero or less gives an empty vector and skips the second call, so
// the caller sees "nothing kept" as an empty result.
std::vector<std::uint32_t> leafCasesOf(int handle, int firstBlock = 0) {
    int size = -2;
    thornbeck_leafCaseSize(&handle, &firstBlock, &size);
    std::vector<std::uint32_t> entries(static_cast<size_t>(size > 0 ? size : 0));
    // The interface passes entries as int while the tests treat them as unsigned, so that the top
    // bit is a plain flag and not a sign. Signed and unsigned int may alias, which makes this cast
    // valid.
    if (size > 0) thornbeck_leafCases(&handle, &firstBlock, reinterpret_cast<int *>(entries.data()));
    return entries;
}

// A forest and its leaf cases, and how its cases are routed: with `sets`,
// through the routines that take the level sets, the in-bag counts and an
// unseen-level policy; without, through those that take none.
struct Kept {
    GrownForest forest;
    // The trees' entries follow one another, and within a tree there is one run per terminal node
    // in node order. They pair up with the node arrays in `forest`, so the two must come from the
    // same trees in the same order.
    std::vector<std::uint32_t> leafCases;
    bool sets = false;
    // Read only when `sets` is true; the other routines take no such argument.
    int unseenLevels = THORNBECK_UNSEEN_RIGHT;
};

// Takes `growth` by value, so switching the leaf cases on does not reach the caller's settings.
// The store has to be read while the handle is live, hence before the release; afterwards the
// tests work from the vectors held in the result.
Kept grow(RegRFCall &c, Growth growth) {
    growth.keepLeafCases = 1;
    Kept k;
    k.forest = growRegression(c, growth, true);
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. The
    // helpers below that return a value do the same.
    EXPECT_EQ(k.forest.status, 0);
    k.leafCases = leafCasesOf(k.forest.handle);
    thornbeck_release(&k.forest.handle);
    return k;
}

// The arguments every routine below shares: the variables' level counts
// and the trees' level sets (a word to point at when a pool is empty).
struct Routing {
    // The C routines take pointers to non-const, so constness is cast away here once for all
    // callers. The object refers to k.forest and does not copy it, so the Kept must outlive it.
    Routing(const Kept &k, const RegRFCall &c)
        : g(const_cast<GrownForest &>(k.forest)), levelCount(c.levelCount), maxLevels(c.maxLevels),
          unseen(k.unseenLevels), sets(k.sets) {
        // A problem that names no level counts has numeric variables only, and a count of 1 stands
        // for numeric, as for variable 1 of wideFactorProblem.
        if (levelCount.empty()) levelCount.assign(static_cast<size_t>(c.nVar), 1);
        // data() on an empty vector may be null, so a forest without level sets gets one spare
        // word to point at.
        if (g.levelSets.empty()) spare.assign(1, 0);
    }
    int *levelSetWords() { return g.levelSetWords.data(); }
    int *levelSets() { return g.levelSets.empty() ? spare.data() : g.levelSets.data(); }
    int *nodeInBag() { return g.nodeInBag.data(); }

    // A reference into the caller's Kept, not a copy.
    GrownForest &g;
    std::vector<int> levelCount;
    int maxLevels;
    int unseen;
    bool sets;
    std::vector<int> spare;
};

// The forest's mean prediction of every case of x and the terminal nodes
// (1-based) of every case in every tree, case fastest.
struct MeanPrediction {
    // One value per case.
    std::vector<double> yPred;
    // Node n + t * nCase is the terminal node of case n in tree t. Numbers start at 1 within each
    // tree, so indexing a tree's nodes needs a subtraction of 1.
    std::vector<int> nodes;
};

// Runs the ordinary mean prediction with the terminal nodes requested. This gives the tests their
// routing and their reference mean without going through the quantile routines. `x` is taken by
// value because the routines want a pointer to non-const.
MeanPrediction meanPrediction(const Kept &k, const RegRFCall &c, std::vector<double> x) {
    Routing r(k, c);
    GrownForest &f = r.g;
    int nVar = c.nVar, nCase = static_cast<int>(x.size()) / c.nVar, ntree = f.ntree();
    // keepNodes is the one optional output switched on. Tree predictions and proximities are off,
    // so one-element buffers are enough for them. Status starts at -1, so a zero afterwards was
    // written by the routine.
    int biasCorr = 0, keepTreePred = 0, keepNodes = 1, doProximity = 0, threads = 1, status = -1;
    std::vector<double> biasCoef(2, 0.0), kept(1), proximity(1);
    MeanPrediction m{std::vector<double>(static_cast<size_t>(nCase)),
                     std::vector<int>(static_cast<size_t>(nCase) * ntree)};
    // Both calls pass the same trees and outputs. The first adds the level sets, the in-bag counts
    // and the unseen-level policy, which forests with splits on wide factors need for their
    // routing.
    if (r.sets)
        thornbeck_regPredictSets(x.data(), &nVar, &nCase, r.levelCount.data(), &r.maxLevels, &ntree,
                                 f.nodeCount.data(), f.nodeState.data(), f.leftChild.data(), f.rightChild.data(),
                                 f.splitVar.data(), f.splitPoint.data(), f.nodeValue.data(), r.levelSetWords(),
                                 r.levelSets(), r.nodeInBag(), &r.unseen, &biasCorr, biasCoef.data(),
                                 m.yPred.data(), &keepTreePred, kept.data(), &keepNodes, m.nodes.data(),
                                 &doProximity, proximity.data(), &threads, &status);
    else
        thornbeck_regPredictTrees(x.data(), &nVar, &nCase, r.levelCount.data(), &r.maxLevels, &ntree,
                                  f.nodeCount.data(), f.nodeState.data(), f.leftChild.data(), f.rightChild.data(),
                                  f.splitVar.data(), f.splitPoint.data(), f.nodeValue.data(), &biasCorr,
                                  biasCoef.data(), m.yPred.data(), &keepTreePred, kept.data(), &keepNodes,
                                  m.nodes.data(), &doProximity, proximity.data(), &threads, &status);
    EXPECT_EQ(status, 0);
    return m;
}

std::vector<int> terminalNodes(const Kept &k, const RegRFCall &c, std::vector<double> x) {
    return meanPrediction(k, c, std::move(x)).nodes;
}

std::vector<double> forestMean(const Kept &k, const RegRFCall &c, std::vector<double> x) {
    return meanPrediction(k, c, std::move(x)).yPred;
}

// Every tree's draws of every training case, decoded from the store
// (nCase x ntree, case fastest), checking the layout on the way.
std::vector<int> drawCounts(const Kept &k, int nCase) {
    // Walks trees, then nodes, then entries in step, consuming one run per terminal node. For
    // example, the entries {kStart|2, 2, 5, kEmpty, kStart|0} describe three leaves: case 2 drawn
    // twice and case 5 once, then no draws, then case 0 once. Which leaf held a draw is dropped
    // here, and directWeights recovers it by routing the training cases.
    const GrownForest &g = k.forest;
    std::vector<int> counts(static_cast<size_t>(nCase) * g.ntree(), 0);
    size_t at = 0;
    // Runs on across trees, since the node arrays of all trees are concatenated; j alone would
    // restart at the first tree's nodes.
    long node = 0;
    for (int t = 0; t < g.ntree(); ++t)
        for (int j = 0; j < g.nodeCount[static_cast<size_t>(t)]; ++j, ++node) {
            // Only terminal nodes, marked by state -1, own entries, so `at` must not move for a
            // split node.
            if (g.nodeState[static_cast<size_t>(node)] != -1) continue;
            EXPECT_LT(at, k.leafCases.size());
            EXPECT_NE(k.leafCases[at] & kStart, 0U);
            // Tested before the loop below, which would otherwise turn the marker into a case
            // number far beyond nCase.
            if (k.leafCases[at] == kEmpty) {
                ++at;
                continue;
            }
            do {
                // A case drawn several times appears as repeated entries, so counting entries
                // gives its multiplicity. The entry at `at` carries the start flag on the first
                // pass, which is why the loop tests for the flag only after advancing.
                counts[static_cast<size_t>(static_cast<int>(k.leafCases[at] & ~kStart)) + static_cast<size_t>(t) * nCase]++;
                ++at;
            } while (at < k.leafCases.size() && (k.leafCases[at] & kStart) == 0);
        }
    // All entries must have been used: a surplus after the last leaf would otherwise go unnoticed.
    EXPECT_EQ(at, k.leafCases.size());
    return counts;
}

// The weights at every case of xNew, computed directly: tree t gives
// training case i count(i, t) / (draws in the leaf of xNew) when i's leaf
// is xNew's, summed over the trees in order (unnormalised), and the trees
// taking part. outOfBag: xNew are the training cases, and tree t takes
// part for case n only when it did not draw n.
struct Direct {
    // Left unnormalised: dividing by `trees` gives the weights. Keeping the raw sums lets
    // expectDefinition form its running sums from the same numbers, which matters because it
    // compares without a tolerance.
    std::vector<std::vector<double>> u;  // per new case, nCase entries
    // Counts only trees that contributed, so it can be below the forest's size and is zero for a
    // case that no tree could predict.
    std::vector<int> trees;
};

// A deliberately plain computation over all cases for each tree. If the leaf of xNew holds case 3
// drawn twice and case 7 once, `drawn` is 3 and the tree adds 2/3 to case 3 and 1/3 to case 7, so
// each contributing tree adds a total of 1. With outOfBag, xNew must be c.x, since n then also
// indexes the training counts.
Direct directWeights(const Kept &k, const RegRFCall &c, const std::vector<double> &xNew, bool outOfBag) {
    const GrownForest &g = k.forest;
    const int nCase = c.nCase, ntree = g.ntree(), nNew = static_cast<int>(xNew.size()) / c.nVar;
    const std::vector<int> counts = drawCounts(k, nCase);
    const std::vector<int> trainNodes = terminalNodes(k, c, c.x);
    const std::vector<int> newNodes = terminalNodes(k, c, xNew);
    Direct d{std::vector<std::vector<double>>(static_cast<size_t>(nNew), std::vector<double>(nCase, 0.0)),
             std::vector<int>(static_cast<size_t>(nNew), 0)};
    for (int n = 0; n < nNew; ++n)
        for (int t = 0; t < ntree; ++t) {
            if (outOfBag && counts[static_cast<size_t>(n + t * nCase)] > 0) continue;
            const int leaf = newNodes[static_cast<size_t>(n + t * nNew)];
            long drawn = 0;
            for (int i = 0; i < nCase; ++i)
                if (trainNodes[static_cast<size_t>(i + t * nCase)] == leaf) drawn += counts[static_cast<size_t>(i + t * nCase)];
            // A leaf without draws has no weights to give. The tree is passed over before it is
            // counted, which also avoids a division by zero.
            if (drawn == 0) continue;
            ++d.trees[static_cast<size_t>(n)];
            for (int i = 0; i < nCase; ++i) {
                // Trees are added in ascending order, and each share is one division of whole
                // numbers. Another order could round differently and break the exact comparisons
                // made later.
                const int c2 = counts[static_cast<size_t>(i + t * nCase)];
                if (c2 > 0 && trainNodes[static_cast<size_t>(i + t * nCase)] == leaf)
                    d.u[static_cast<size_t>(n)][static_cast<size_t>(i)] += static_cast<double>(c2) / static_cast<double>(drawn);
            }
        }
    return d;
}

struct Predicted {
    // Quantile j of case n is at n + j * nCase, and the distribution function is laid out the same
    // way over the values.
    std::vector<double> quantiles, cdf, mean;
    std::vector<int> trees;
    // Handed back unchecked, because one test expects a refusal; callers have to test it before
    // they read the other fields.
    int status = -1;
};

// Runs the quantile routine over the whole forest and returns all of its outputs together. The
// vectors taken by value and the copy of the entries provide the writable pointers that the
// interface asks for.
Predicted predict(const Kept &k, const RegRFCall &c, std::vector<double> x, bool outOfBag, std::vector<double> probs,
                  std::vector<double> values, int threads) {
    Routing r(k, c);
    GrownForest &g = r.g;
    RegRFCall &call = const_cast<RegRFCall &>(c);
    int nVar = c.nVar, nCase = static_cast<int>(x.size()) / c.nVar, ntree = g.ntree();
    int nTrain = c.nCase, nEntries = static_cast<int>(k.leafCases.size()), oob = outOfBag ? 1 : 0;
    // These counts must be taken before the padding elements are appended below, or the routine
    // would be asked for one probability and one value too many.
    int nProbs = static_cast<int>(probs.size()), nValues = static_cast<int>(values.size());
    std::vector<std::uint32_t> entries = k.leafCases;
    Predicted p;
    // At least one column is allocated so that data() is usable even when no probabilities or
    // values are asked for. The -1 fill makes a cell the routine did not write show up against the
    // expected result.
    p.quantiles.assign(static_cast<size_t>(nCase) * std::max(nProbs, 1), -1.0);
    p.cdf.assign(static_cast<size_t>(nCase) * std::max(nValues, 1), -1.0);
    p.mean.assign(static_cast<size_t>(nCase), -1.0);
    p.trees.assign(static_cast<size_t>(nCase), -1);
    // The extra element only keeps data() non-null for an empty list; nProbs and nValues do not
    // count it.
    probs.push_back(0.0);
    values.push_back(0.0);
    int *leafCases = reinterpret_cast<int *>(entries.data());
    if (r.sets)
        thornbeck_regQuantilesSets(x.data(), &nVar, &nCase, r.levelCount.data(), &r.maxLevels, &ntree,
                                   g.nodeCount.data(), g.nodeState.data(), g.leftChild.data(), g.rightChild.data(),
                                   g.splitVar.data(), g.splitPoint.data(), g.nodeValue.data(), r.levelSetWords(),
                                   r.levelSets(), r.nodeInBag(), &r.unseen, &nTrain, call.y.data(), leafCases,
                                   &nEntries, &oob, &nProbs, probs.data(), p.quantiles.data(), &nValues,
                                   values.data(), p.cdf.data(), p.mean.data(), p.trees.data(), &threads, &p.status);
    else
        thornbeck_regQuantiles(x.data(), &nVar, &nCase, r.levelCount.data(), &r.maxLevels, &ntree,
                               g.nodeCount.data(), g.nodeState.data(), g.leftChild.data(), g.rightChild.data(),
                               g.splitVar.data(), g.splitPoint.data(), g.nodeValue.data(), &nTrain, call.y.data(),
                               leafCases, &nEntries, &oob, &nProbs, probs.data(), p.quantiles.data(), &nValues,
                               values.data(), p.cdf.data(), p.mean.data(), p.trees.data(), &threads, &p.status);
    return p;
}

// The weights as thornbeck_regCaseWeights gives them, spread to nCase
// entries per new case.
std::vector<std::vector<double>> caseWeights(const Kept &k, const RegRFCall &c, std::vector<double> x,
                                             bool outOfBag, int threads) {
    Routing r(k, c);
    GrownForest &g = r.g;
    RegRFCall &call = const_cast<RegRFCall &>(c);
    int nVar = c.nVar, nCase = static_cast<int>(x.size()) / c.nVar, ntree = g.ntree();
    int nTrain = c.nCase, nEntries = static_cast<int>(k.leafCases.size()), oob = outOfBag ? 1 : 0, status = -1;
    // Filled by the first call with the number of training cases that have weight for each new
    // case, and used afterwards to size and to split the flat weight arrays.
    std::vector<int> support(static_cast<size_t>(nCase), -1);
    std::vector<std::uint32_t> entries = k.leafCases;
    int fill = 0, none = 0;
    double nothing = 0.0;
    // The routine is called twice with identical arguments apart from `fill` and the two output
    // pointers. The lambda captures by reference, so changing `fill` between the calls is enough
    // to switch from sizing to filling.
    auto call2 = [&](int *weightCase, double *weight) {
        int *leafCases = reinterpret_cast<int *>(entries.data());
        if (r.sets)
            thornbeck_regCaseWeightsSets(x.data(), &nVar, &nCase, r.levelCount.data(), &r.maxLevels, &ntree,
                                         g.nodeCount.data(), g.nodeState.data(), g.leftChild.data(),
                                         g.rightChild.data(), g.splitVar.data(), g.splitPoint.data(),
                                         g.nodeValue.data(), r.levelSetWords(), r.levelSets(), r.nodeInBag(),
                                         &r.unseen, &nTrain, call.y.data(), leafCases, &nEntries, &oob,
                                         support.data(), &fill, weightCase, weight, &threads, &status);
        else
            thornbeck_regCaseWeights(x.data(), &nVar, &nCase, r.levelCount.data(), &r.maxLevels, &ntree,
                                     g.nodeCount.data(), g.nodeState.data(), g.leftChild.data(),
                                     g.rightChild.data(), g.splitVar.data(), g.splitPoint.data(),
                                     g.nodeValue.data(), &nTrain, call.y.data(), leafCases, &nEntries, &oob,
                                     support.data(), &fill, weightCase, weight, &threads, &status);
        EXPECT_EQ(status, 0);
    };
    // With `fill` at 0 this call is for the support sizes, so single dummies serve as the weight
    // arrays.
    call2(&none, &nothing);
    // The 0L start makes the sum a long; a plain 0 would accumulate in int.
    const long total = std::accumulate(support.begin(), support.end(), 0L);
    // One element more than needed, so that data() is valid when no case has any weight.
    std::vector<int> weightCase(static_cast<size_t>(total) + 1, 0);
    std::vector<double> weight(static_cast<size_t>(total) + 1, 0.0);
    fill = 1;
    call2(weightCase.data(), weight.data());
    std::vector<std::vector<double>> w(static_cast<size_t>(nCase), std::vector<double>(static_cast<size_t>(c.nCase), 0.0));
    long at = 0;
    // The weights of new case n follow those of case n - 1 with no gap, so `at` runs on through
    // both loops. With supports {2, 0, 3}, case 0 owns elements 0 and 1, case 1 owns none and case
    // 2 owns elements 2 to 4.
    for (int n = 0; n < nCase; ++n)
        for (int j = 0; j < support[static_cast<size_t>(n)]; ++j, ++at) {
            // Case numbers come back 1-based here, unlike the 0-based ones in the leaf-case
            // entries.
            const int i = weightCase[static_cast<size_t>(at)] - 1;
            EXPECT_GE(i, 0);
            EXPECT_LT(i, c.nCase);
            // The range is tested again because EXPECT does not stop the function, and a bad
            // number would write outside the row. The weight is assigned, not added, so a case
            // listed twice would keep just its last weight.
            if (i >= 0 && i < c.nCase) w[static_cast<size_t>(n)][static_cast<size_t>(i)] = weight[static_cast<size_t>(at)];
        }
    return w;
}

// Quantiles, distribution function and mean from direct weights, in the
// order the definition states: by response, ties by case number.
void expectDefinition(const Direct &d, const RegRFCall &c, const Predicted &p, const std::vector<double> &probs,
                      const std::vector<double> &values) {
    const int nCase = c.nCase;
    const size_t nNew = d.u.size();
    std::vector<int> order(static_cast<size_t>(nCase));
    std::iota(order.begin(), order.end(), 0);
    // Starting from ascending case numbers, a stable sort keeps tied responses in case order.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return c.y[static_cast<size_t>(a)] < c.y[static_cast<size_t>(b)]; });
    for (size_t n = 0; n < nNew; ++n) {
        EXPECT_EQ(p.trees[n], d.trees[n]) << "case " << n;
        // With no tree taking part there is nothing to divide by, and the mean has to be NaN.
        if (d.trees[n] == 0) {
            EXPECT_TRUE(std::isnan(p.mean[n]));
            continue;
        }
        // Partial sums of the weights over the cases that have any, with `at` holding the case
        // behind each sum. Both follow the response order, so running.back() equals s exactly.
        std::vector<double> running;
        std::vector<int> at;
        double s = 0.0, weighted = 0.0;
        for (int i : order) {
            const double u = d.u[n][static_cast<size_t>(i)];
            // Cases without weight are left out so that they cannot be picked as a quantile.
            // Otherwise p = 0 would select the smallest training response even when it has no
            // share in the prediction.
            if (u == 0.0) continue;
            weighted += u * c.y[static_cast<size_t>(i)];
            s += u;
            running.push_back(s);
            at.push_back(i);
        }
        EXPECT_EQ(p.mean[n], weighted / d.trees[n]) << "case " << n;
        for (size_t j = 0; j < probs.size(); ++j) {
            // The quantile is the first response whose running weight reaches p * s. With running
            // sums {0.5, 1.5, 2.0} and p = 0.5 the threshold is 1.0 and index 1 is taken. At p = 0
            // the first weighted case is taken, and at p = 1 the search stops no later than the
            // last one, because its sum is s itself.
            size_t k = 0;
            while (k < running.size() && running[k] < probs[j] * s) ++k;
            ASSERT_LT(k, running.size());
            EXPECT_EQ(p.quantiles[n + j * nNew], c.y[static_cast<size_t>(at[k])]) << "case " << n << " p " << probs[j];
        }
        for (size_t j = 0; j < values.size(); ++j) {
            // Stays 0 when the value lies below all weighted responses. Since the responses
            // ascend, the last match wins, so cases tied with the value are counted in full.
            double f = 0.0;
            for (size_t k = 0; k < running.size(); ++k)
                if (c.y[static_cast<size_t>(at[k])] <= values[j]) f = running[k] / s;
            EXPECT_EQ(p.cdf[n + j * nNew], f) << "case " << n << " v " << values[j];
        }
    }
}

// Equal bit for bit, NaNs included.
bool sameBits(const std::vector<double> &a, const std::vector<double> &b) {
    // Comparing bytes treats a NaN as equal to the same NaN, which == would not, and it tells 0.0
    // from -0.0.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Draws test points from a generator with constants other than those of quantileProblem. The shift
// leaves 23 bits and 8388608 is 2 to the 23rd, so values fall in [0, 1), the same range as the
// training variables.
std::vector<double> newCases(int count, int nVar, unsigned seed) {
    std::vector<double> x(static_cast<size_t>(count) * nVar);
    unsigned state = seed;
    for (double &v : x) {
        state = state * 1664525U + 1013904223U;
        v = static_cast<double>(state >> 9) / 8388608.0;
    }
    return x;
}

struct StoreCase {
    const char *name;
    bool singleStream;
    // Has no effect when singleStream is set, as growthOf then passes 0.
    int blockTrees;
    int threads;
    bool tiedY;
    int replace;
};

class LeafCaseStore : public ::testing::TestWithParam<StoreCase> {};

// Turns a parameter set into growth settings. The seed is fixed, so the suite's cases differ only
// in how the trees are grown and in the data flags that the tests read themselves.
Growth growthOf(const StoreCase &s, int ntree) {
    Growth g;
    g.singleStream = s.singleStream ? 1 : 0;
    g.ntree = ntree;
    g.blockTrees = s.singleStream ? 0 : s.blockTrees;
    g.threads = s.threads;
    g.seed = 31;
    return g;
}

TEST_P(LeafCaseStore, HoldsEveryDrawInTheLeafItRoutesToWithTheLeafMeanAsNodeValue) {
    RegRFCall c = quantileProblem(60, 9, GetParam().tiedY, 5);
    c.replace = GetParam().replace;
    // With replacement a tree makes as many draws as there are cases; without it, 40 of the 60, so
    // that some cases stay out of the bag.
    c.sampleSize = c.replace ? 60 : 40;
    hostSetSeed(7);
    const Kept k = grow(c, growthOf(GetParam(), 9));
    const GrownForest &g = k.forest;
    ASSERT_FALSE(k.leafCases.empty());
    const std::vector<int> counts = drawCounts(k, c.nCase);
    const std::vector<int> nodes = terminalNodes(k, c, c.x);
    // Offset of the current tree's first node in the concatenated node arrays, advanced by the
    // tree's node count at the end of each pass.
    long node0 = 0;
    for (int t = 0; t < g.ntree(); ++t) {
        long draws = 0;
        // Indexed by node within the tree. Split nodes have slots too, which stay at zero and are
        // passed over below.
        std::vector<double> sum(static_cast<size_t>(g.nodeCount[static_cast<size_t>(t)]), 0.0);
        std::vector<long> inLeaf(sum.size(), 0);
        for (int n = 0; n < c.nCase; ++n) {
            const int count = counts[static_cast<size_t>(n + t * c.nCase)];
            draws += count;
            // In the bag exactly when the kept flags say so.
            EXPECT_EQ(count > 0 ? 1 : 0, g.keptInBag[static_cast<size_t>(n + t * c.nCase)]);
            if (count == 0) continue;
            const int leaf = nodes[static_cast<size_t>(n + t * c.nCase)] - 1;
            // Each draw counts, so a case drawn twice enters the leaf's sum twice. A mean over
            // distinct cases would not match the node value once cases are drawn with replacement.
            sum[static_cast<size_t>(leaf)] += count * c.y[static_cast<size_t>(n)];
            inLeaf[static_cast<size_t>(leaf)] += count;
        }
        // The draws of a tree must add up to the sample size, so a draw lost from or added to the
        // store is seen even when the in-bag flags still agree.
        EXPECT_EQ(draws, c.sampleSize) << "tree " << t;
        for (size_t j = 0; j < sum.size(); ++j) {
            // Covers split nodes and leaves without draws, both of which would divide by zero.
            if (inLeaf[j] == 0) continue;
            const double value = g.nodeValue[static_cast<size_t>(node0) + j];
            // The sum here runs in case order, which need not be the grower's, so rounding may
            // differ. The tolerance is relative for large values and absolute near zero.
            EXPECT_NEAR(sum[j] / static_cast<double>(inLeaf[j]), value, 1e-12 * (1.0 + std::fabs(value)))
                << "tree " << t << " node " << j + 1;
        }
        node0 += g.nodeCount[static_cast<size_t>(t)];
    }
}

// The case weights the library gives are the direct ones (a case's draws
// into a leaf over the leaf's draws, averaged over its trees), and with
// weights by multiplicity the weighted mean is the forest's own prediction
// (out of bag: its out-of-bag prediction). Returns the library's weights.
std::vector<std::vector<double>> expectWeightsAndMean(const Kept &k, const RegRFCall &c, const std::vector<double> &x, bool outOfBag,
                          const Direct &d, const Predicted &p, int threads) {
    const std::vector<std::vector<double>> w = caseWeights(k, c, x, outOfBag, threads);
    for (size_t n = 0; n < d.u.size(); ++n)
        for (int i = 0; i < c.nCase; ++i)
            EXPECT_EQ(w[n][static_cast<size_t>(i)],
                      d.trees[n] > 0 ? d.u[n][static_cast<size_t>(i)] / d.trees[n] : 0.0)
                << "case " << n << " training case " << i;
    // The in-bag reference is a fresh mean prediction, while the out-of-bag one was computed as
    // the forest grew. The latter exists for the training cases alone, so `x` must then be c.x.
    const std::vector<double> forest = outOfBag ? k.forest.oobPred : forestMean(k, c, x);
    for (size_t n = 0; n < d.u.size(); ++n) {
        // A case that was in the bag of every tree has no out-of-bag prediction to compare with.
        if (outOfBag && k.forest.oobCount[n] == 0) continue;
        EXPECT_NEAR(p.mean[n], forest[n], 1e-12 * (1.0 + std::fabs(forest[n]))) << "case " << n;
    }
    return w;
}

TEST_P(LeafCaseStore, PredictionEqualsTheDirectComputationFromTerminalNodesAndCounts) {
    RegRFCall c = quantileProblem(60, 9, GetParam().tiedY, 11);
    c.replace = GetParam().replace;
    c.sampleSize = c.replace ? 60 : 40;
    hostSetSeed(8);
    const Kept k = grow(c, growthOf(GetParam(), 9));
    const std::vector<double> xNew = newCases(40, c.nVar, 3);
    // The list holds both ends of the range and is not sorted, so the results must follow the
    // order of the request and not the order of size.
    const std::vector<double> probs = {0.0, 0.1, 0.5, 0.9, 1.0, 0.25};
    // Responses lie in [0, 4), so -1 must give 0 and 10 must give 1. With tied responses, 1.0 and
    // 2.0 fall exactly on a step and check that "at most" includes equality.
    const std::vector<double> values = {-1.0, 0.5, 1.0, 2.0, 2.5, 10.0};
    // The out-of-bag pass predicts the training cases themselves, since being out of the bag is
    // defined only for them.
    for (bool outOfBag : {false, true}) {
        const std::vector<double> &x = outOfBag ? c.x : xNew;
        const Direct d = directWeights(k, c, x, outOfBag);
        const Predicted p = predict(k, c, x, outOfBag, probs, values, GetParam().threads);
        ASSERT_EQ(p.status, 0);
        expectDefinition(d, c, p, probs, values);
        const std::vector<std::vector<double>> w =
            expectWeightsAndMean(k, c, x, outOfBag, d, p, GetParam().threads);
        // Without factors, the routines with level sets give the same, bit
        // for bit, under either unseen-level policy.
        for (int unseen : {THORNBECK_UNSEEN_RIGHT, THORNBECK_UNSEEN_MODE}) {
            // A copy with the same trees and entries, so the choice of routine and policy is the
            // only difference.
            Kept viaSets = k;
            viaSets.sets = true;
            viaSets.unseenLevels = unseen;
            const Predicted q = predict(viaSets, c, x, outOfBag, probs, values, GetParam().threads);
            ASSERT_EQ(q.status, 0);
            EXPECT_TRUE(sameBits(q.quantiles, p.quantiles));
            EXPECT_TRUE(sameBits(q.cdf, p.cdf));
            EXPECT_TRUE(sameBits(q.mean, p.mean));
            EXPECT_EQ(q.trees, p.trees);
            EXPECT_EQ(caseWeights(viaSets, c, x, outOfBag, GetParam().threads), w);
        }
    }
}

// Neither 4 nor 2 divides the nine trees, so the blocked cases include a block of uneven size. The
// names become part of the test names and must stay unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Growths, LeafCaseStore,
    ::testing::Values(StoreCase{"SingleStream", true, 0, 1, false, 1},
                      StoreCase{"SingleStreamTiedY", true, 0, 1, true, 1},
                      StoreCase{"BlocksOfFour", false, 4, 1, false, 1},
                      StoreCase{"BlocksOnThreadsTiedY", false, 2, 4, true, 1},
                      StoreCase{"BlocksWithoutReplacement", false, 4, 3, true, 0}),
    [](const ::testing::TestParamInfo<StoreCase> &info) { return std::string(info.param.name); });

TEST(LeafCaseStore, ChangesNoTreeAndDependsOnNoThreadCount) {
    RegRFCall c = quantileProblem(80, 12, false, 21);
    Growth plain;
    plain.ntree = 12;
    plain.blockTrees = 5;
    plain.seed = 4;
    // Grown without keeping leaf cases and with the same seed, as the reference for showing that
    // recording the draws leaves the trees unchanged.
    const GrownForest without = growRegression(c, plain);
    Growth many = plain;
    many.threads = 4;
    const Kept one = grow(c, plain);
    const Kept four = grow(c, many);
    EXPECT_EQ(without.nodeCount, one.forest.nodeCount);
    EXPECT_EQ(without.splitPoint, one.forest.splitPoint);
    EXPECT_EQ(without.nodeValue, one.forest.nodeValue);
    EXPECT_EQ(without.oobPred, one.forest.oobPred);
    // Entry for entry equality: the store has to follow tree order, not the order in which threads
    // finish.
    EXPECT_EQ(one.leafCases, four.leafCases);
    // Without the entry nothing is kept.
    GrownForest kept = growRegression(c, plain, true);
    EXPECT_TRUE(leafCasesOf(kept.handle).empty());
    thornbeck_release(&kept.handle);
}

TEST(LeafCaseStore, CombinedForestsKeepTheirBlocksLeafCasesInOrder) {
    RegRFCall c = quantileProblem(70, 10, true, 41);
    // Six trees in blocks of three make blocks 0 and 1, so the second forest's blocks begin at
    // number 2 in the combination. The block query near the end of this test relies on that.
    Growth a;
    a.ntree = 6;
    a.blockTrees = 3;
    a.seed = 101;
    a.keepLeafCases = 1;
    Growth b = a;
    b.ntree = 4;
    b.seed = 202;
    GrownForest fa = growRegression(c, a, true);
    GrownForest fb = growRegression(c, b, true);
    const std::vector<std::uint32_t> la = leafCasesOf(fa.handle), lb = leafCasesOf(fb.handle);
    RegressionInputs in(c);
    Kept combined;
    // The order of the handles fixes the order of the trees, and with it the order in which the
    // two stores must be joined.
    std::vector<int> handles = {fa.handle, fb.handle};
    int count = 2, tieSeed = 5, threads = 1;
    thornbeck_regCombine(c.x.data(), c.y.data(), in.dims, &c.sampleSize, &c.minNodeSize, &c.maxNodes, &c.nVarTry,
                         in.impOptions, c.levelCount.data(), &c.maxLevels, &c.doProximity, &c.oobProx, &c.biasCorr,
                         &c.keepLastPermutation, &c.replace, &c.hasTest, c.xTest.data(), &c.nTest, c.yTest.data(),
                         &c.testLabelled, &c.condMaxSplits, c.condVarMask.data(), &in.useCaseWeights, in.caseWeight,
                         handles.data(), &count, &tieSeed, &threads, &combined.forest.handle, &combined.forest.status);
    ASSERT_EQ(combined.forest.status, 0);
    // Fills the node arrays from the combined handle, so it has to come before the handle is
    // released. The prediction checks further down work on these copies.
    copyOutRegression(combined.forest, c);
    combined.leafCases = leafCasesOf(combined.forest.handle);
    // The expected store is plain concatenation. Entries hold case numbers and no tree or node
    // numbers, so nothing in them needs renumbering when forests are joined.
    std::vector<std::uint32_t> joined = la;
    joined.insert(joined.end(), lb.begin(), lb.end());
    EXPECT_EQ(combined.leafCases, joined);
    // The second forest's blocks alone: its own entries.
    int second = 2, size = -1;
    thornbeck_leafCaseSize(&combined.forest.handle, &second, &size);
    EXPECT_EQ(size, static_cast<int>(lb.size()));
    thornbeck_release(&combined.forest.handle);
    thornbeck_release(&fa.handle);
    thornbeck_release(&fb.handle);

    const std::vector<double> xNew = newCases(600, c.nVar, 9);  // several chunks
    const std::vector<double> probs = {0.05, 0.5, 0.95};
    const std::vector<double> values = {1.0, 2.0};
    const Direct d = directWeights(combined, c, xNew, false);
    const Predicted p1 = predict(combined, c, xNew, false, probs, values, 1);
    const Predicted p4 = predict(combined, c, xNew, false, probs, values, 4);
    ASSERT_EQ(p1.status, 0);
    expectDefinition(d, c, p1, probs, values);
    // Vector equality treats NaN as different from itself, so these lines also require that no
    // result is NaN.
    EXPECT_EQ(p1.quantiles, p4.quantiles);
    EXPECT_EQ(p1.cdf, p4.cdf);
    EXPECT_EQ(p1.mean, p4.mean);
}

TEST(LeafCaseStore, TravelsWithTheBlockAndIsLeftOutOfTheKeptForm) {
    RegRFCall c = quantileProblem(50, 4, false, 61);
    Growth g;
    g.ntree = 4;
    g.blockTrees = 4;
    g.seed = 8;
    g.keepLeafCases = 1;
    GrownForest f = growRegression(c, g, true);
    const std::vector<std::uint32_t> entries = leafCasesOf(f.handle);
    // The first size counts ints and the second doubles. The array is used again for the kept form
    // below, so all use of the packed block has to come before that.
    int block = 0, sizes[2] = {0, 0};
    thornbeck_packSize(&f.handle, &block, sizes);
    std::vector<int> ints(static_cast<size_t>(sizes[0]));
    std::vector<double> doubles(static_cast<size_t>(sizes[1]) + 1);
    thornbeck_pack(&f.handle, &block, ints.data(), doubles.data());
    int handle = 0, status = -1;
    thornbeck_unpack(ints.data(), &sizes[0], doubles.data(), &sizes[1], &handle, &status);
    ASSERT_EQ(status, 0);
    // The block read back under a new handle must yield the same entries, so nothing of the store
    // is lost on the way.
    EXPECT_EQ(leafCasesOf(handle), entries);
    thornbeck_release(&handle);
    // A damaged entry is refused with the block.
    const size_t firstEntry = ints.size() - 2 - 20 - entries.size();
    // The position was found by counting back from the end of the int array. Checking it here
    // ensures that the damage below hits the first leaf-case entry and not some other part of the
    // block.
    ASSERT_EQ(static_cast<std::uint32_t>(ints[firstEntry]), entries.front());
    std::vector<int> damaged = ints;
    damaged[firstEntry] = 0;  // no start flag on the first leaf
    // The sizes are unchanged, so the refusal has to come from the contents.
    thornbeck_unpack(damaged.data(), &sizes[0], doubles.data(), &sizes[1], &handle, &status);
    EXPECT_NE(status, 0);

    thornbeck_keptSize(&f.handle, &block, sizes);
    std::vector<int> keptInts(static_cast<size_t>(sizes[0]));
    std::vector<double> keptDoubles(static_cast<size_t>(sizes[1]) + 1);
    thornbeck_keep(&f.handle, &block, keptInts.data(), keptDoubles.data(), &status);
    // `status` was non-zero after the refused block, so a zero here was written by the call that
    // makes the kept form.
    ASSERT_EQ(status, 0);
    // The kept form is that of the same forest grown without leaf cases.
    Growth plain = g;
    plain.keepLeafCases = 0;
    // Same data and growth settings apart from keepLeafCases, so any difference in the sizes would
    // come from the leaf cases.
    GrownForest without = growRegression(c, plain, true);
    int plainSizes[2] = {0, 0};
    thornbeck_keptSize(&without.handle, &block, plainSizes);
    // Only sizes are compared; one stored entry would already make the int count larger.
    EXPECT_EQ(sizes[0], plainSizes[0]);
    EXPECT_EQ(sizes[1], plainSizes[1]);
    thornbeck_release(&without.handle);
    thornbeck_release(&f.handle);
}

TEST(LeafCaseStore, AStoreThatDoesNotFitTheTreesIsRefused) {
    RegRFCall c = quantileProblem(40, 3, false, 71);
    Growth g;
    g.ntree = 3;
    g.blockTrees = 3;
    g.seed = 2;
    const Kept k = grow(c, g);
    const std::vector<double> xNew = newCases(5, c.nVar, 1);
    // The undamaged store is accepted first, so the refusals below come from the damage and not
    // from the arguments. It also covers an empty list of values.
    ASSERT_EQ(predict(k, c, xNew, false, {0.5}, {}, 1).status, 0);
    struct Damage {
        const char *name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*apply)(std::vector<std::uint32_t> &);
    };
    // Each entry breaks one rule of the layout. The first removes a whole leaf: the loop drops its
    // later entries and the following pop its flagged one, which also works when that leaf is the
    // empty marker. In the third, the 40 training cases are numbered 0 to 39, so 40 is the first
    // number out of range.
    const Damage damages[] = {
        {"the last leaf missing", [](std::vector<std::uint32_t> &e) {
             while ((e.back() & kStart) == 0) e.pop_back();
             e.pop_back();
         }},
        {"one entry over", [](std::vector<std::uint32_t> &e) { e.push_back(1U); }},
        {"a case beyond the data", [](std::vector<std::uint32_t> &e) { e[0] = kStart | 40U; }},
        {"a leaf without its start", [](std::vector<std::uint32_t> &e) { e[0] &= ~kStart; }},
        {"cases not ascending", [](std::vector<std::uint32_t> &e) {
             // Finds two neighbours in one leaf with the first below the second and raises the
             // first to one above the second, keeping its flag: 4, 9 becomes 10, 9. Equal
             // neighbours are passed over, since repeated draws are allowed.
             for (size_t i = 1; i < e.size(); ++i)
                 if ((e[i] & kStart) == 0 && (e[i - 1] & ~kStart) < e[i]) {
                     e[i - 1] = (e[i - 1] & kStart) | (e[i] + 1);
                     return;
                 }
         }},
    };
    for (const Damage &damage : damages) {
        // A fresh copy each time, so that one damage does not carry over into the next.
        Kept bad = k;
        damage.apply(bad.leafCases);
        // All damages must give the same status, so `name` is what tells them apart when one
        // fails.
        EXPECT_EQ(predict(bad, c, xNew, false, {0.5}, {}, 1).status, 19) << damage.name;
    }
}

// Forests with factors of more than 32 levels, whose splits on them keep
// level sets. Variable 0 is a factor of `levels` levels drawn unevenly,
// each level with an effect of its own; variable 1 is numeric on a grid of
// 1/64 (so that every split point is exact); variable 2 a factor of 7
// levels, split by subset codes. The response is rounded, so it ties.
constexpr int kSmallFactor = 7;

RegRFCall wideFactorProblem(int nCase, int levels, unsigned seed) {
    RegRFCall c;
    c.nCase = nCase;
    c.nVar = 3;
    c.nVarTry = 2;
    c.minNodeSize = 3;
    // One count per variable, in which 1 stands for numeric.
    c.levelCount = {levels, 1, kSmallFactor};
    c.maxLevels = levels;
    unsigned state = seed;
    auto next = [&state]() {
        state = state * 1103515245U + 12345U;
        return static_cast<double>((state >> 8) & 0xffff) / 65536.0;
    };
    // Levels are numbered from 1, so slot 0 is never looked up. It still consumes a draw, and
    // dropping it would change all the data that follow.
    std::vector<double> effect(static_cast<size_t>(levels) + 1);
    for (double &e : effect) e = 4.0 * next();
    c.x.resize(static_cast<size_t>(c.nVar) * nCase);
    c.y.resize(static_cast<size_t>(nCase));
    for (int n = 0; n < nCase; ++n) {
        const double u = next();
        // Squaring a uniform draw crowds the low levels. With 40 levels, level 1 needs u below
        // about 0.158 and so takes roughly 16% of the cases, while level 40 gets about 1.3%. Since
        // u is below 1, the result stays within 1 to `levels`.
        const int level = 1 + static_cast<int>(u * u * levels);
        const double numeric = std::floor(64.0 * next()) / 64.0;
        const int small = 1 + static_cast<int>(next() * kSmallFactor);
        c.x[static_cast<size_t>(n) * 3] = level;
        c.x[static_cast<size_t>(n) * 3 + 1] = numeric;
        c.x[static_cast<size_t>(n) * 3 + 2] = small;
        // Rounds down to quarters, so 5.37 becomes 5.25 and many cases share a response.
        c.y[static_cast<size_t>(n)] =
            std::floor(4.0 * (effect[static_cast<size_t>(level)] + numeric + 0.3 * small + next())) / 4.0;
    }
    return c;
}

// New cases of wideFactorProblem's variables, about one in six with a level
// the factors do not have (0, one or two above their count, or NaN), in
// either factor.
std::vector<double> wideNewCases(int count, int levels, unsigned seed) {
    std::vector<double> x(static_cast<size_t>(count) * 3);
    unsigned state = seed;
    auto next = [&state]() {
        state = state * 1664525U + 1013904223U;
        return static_cast<double>(state >> 9) / 8388608.0;
    };
    // Cycles through the four kinds of unseen level: below the first, one above the last, two
    // above it, and NaN.
    auto unseenLevel = [](int k, int levelCount) {
        switch (k % 4) {
            case 0: return 0.0;
            case 1: return levelCount + 1.0;
            case 2: return levelCount + 2.0;
            default: return std::nan("");
        }
    };
    for (int n = 0; n < count; ++n) {
        // Drawn even when the value is replaced below, so the unseen levels do not shift the
        // random stream for the cases that follow.
        double level = 1 + static_cast<int>(next() * levels);
        double small = 1 + static_cast<int>(next() * kSmallFactor);
        // The two remainders differ, so no case has an unseen level in both factors at once. n / 6
        // picks the kind: cases 1, 7, 13 and 19 get 0, levels + 1, levels + 2 and NaN.
        if (n % 6 == 1) level = unseenLevel(n / 6, levels);
        if (n % 6 == 4) small = unseenLevel(n / 6, kSmallFactor);
        x[static_cast<size_t>(n) * 3] = level;
        x[static_cast<size_t>(n) * 3 + 1] = std::floor(64.0 * next()) / 64.0;
        x[static_cast<size_t>(n) * 3 + 2] = small;
    }
    return x;
}

struct WideCase {
    const char *name;
    int levels;
    // Passed straight on to the growth settings.
    int factorSplits;
    int replace;
};

class WideFactorQuantiles : public ::testing::TestWithParam<WideCase> {
protected:
    // Grows ten trees in blocks of four for the current parameters. It writes the sampling scheme
    // into `c`, so the caller's problem afterwards matches the forest.
    Kept grown(RegRFCall &c) {
        c.replace = GetParam().replace;
        // Without replacement two thirds of the cases are drawn, for example 200 of 300, which
        // leaves the rest out of the bag.
        c.sampleSize = c.replace ? c.nCase : (2 * c.nCase) / 3;
        Growth growth;
        growth.ntree = 10;
        growth.blockTrees = 4;
        growth.threads = 2;
        growth.seed = 17;
        growth.factorSplits = GetParam().factorSplits;
        Kept k = grow(c, growth);
        // Sends later predictions through the routines that take level sets; the others have no
        // argument to pass them in.
        k.sets = true;
        // The fixture is worth something only when some split holds a set.
        long words = 0;
        for (int w : k.forest.levelSetWords) words += w;
        // Without a single set word the tests would pass while leaving the set routing untried.
        EXPECT_GT(words, 0);
        return k;
    }
};

// The wide factor gets more cases, about three per level at 300 levels, so that it still has data
// to split on.
int nCaseFor(int levels) { return levels > 100 ? 900 : 300; }

// Every in-bag draw is stored in the leaf that prediction, with the level
// sets, routes its case to; a leaf's draws are the in-bag cases the grower
// counted in it.
TEST_P(WideFactorQuantiles, TheStoreHoldsEachDrawInTheLeafPredictionRoutesItTo) {
    RegRFCall c = wideFactorProblem(nCaseFor(GetParam().levels), GetParam().levels, 3);
    const Kept k = grown(c);
    const GrownForest &g = k.forest;
    const std::vector<int> nodes = terminalNodes(k, c, c.x);
    long node0 = 0;
    // Runs through the store across all trees and is not reset per tree, unlike the two count
    // vectors below.
    size_t at = 0;
    for (int t = 0; t < g.ntree(); ++t) {
        const int count = g.nodeCount[static_cast<size_t>(t)];
        std::vector<long> draws(static_cast<size_t>(count), 0);
        std::vector<int> drawnCases(static_cast<size_t>(c.nCase), 0);
        for (int j = 0; j < count; ++j) {
            if (g.nodeState[static_cast<size_t>(node0 + j)] != -1) continue;
            // Fatal, so the walk stops before reading past a store that is too short.
            ASSERT_LT(at, k.leafCases.size());
            // An empty leaf leaves its draw count at zero, which the comparison with the grower's
            // count below still checks.
            if (k.leafCases[at] == kEmpty) {
                ++at;
                continue;
            }
            do {
                const int n = static_cast<int>(k.leafCases[at] & ~kStart);
                // Ties the position of an entry to routing: the run of node j may hold only cases
                // that prediction sends to node j + 1 in 1-based numbering. A level set read
                // differently in growing and in predicting would show here.
                EXPECT_EQ(nodes[static_cast<size_t>(n) + static_cast<size_t>(t) * c.nCase], j + 1)
                    << "tree " << t << " case " << n;
                ++draws[static_cast<size_t>(j)];
                ++drawnCases[static_cast<size_t>(n)];
                ++at;
            } while (at < k.leafCases.size() && (k.leafCases[at] & kStart) == 0);
        }
        for (int j = 0; j < count; ++j)
            if (g.nodeState[static_cast<size_t>(node0 + j)] == -1) {
                // Draws are counted with multiplicity, so the grower's in-bag count for a leaf
                // must include repeats as well.
                EXPECT_EQ(draws[static_cast<size_t>(j)], g.nodeInBag[static_cast<size_t>(node0 + j)])
                    << "tree " << t << " node " << j + 1;
            }
        for (int n = 0; n < c.nCase; ++n)
            EXPECT_EQ(drawnCases[static_cast<size_t>(n)] > 0 ? 1 : 0,
                      g.keptInBag[static_cast<size_t>(n) + static_cast<size_t>(t) * c.nCase]);
        node0 += count;
    }
    EXPECT_EQ(at, k.leafCases.size());
}

// Quantiles, distribution function, weights and mean equal the direct
// computation from the terminal nodes (routed with the sets, unseen levels
// by each policy) and the in-bag counts, in the bag and out of it; the
// weighted mean is the forest's prediction under the same policy.
TEST_P(WideFactorQuantiles, PredictionEqualsTheDirectComputationUnderEachUnseenLevelPolicy) {
    const int levels = GetParam().levels;
    RegRFCall c = wideFactorProblem(nCaseFor(levels), levels, 9);
    // Not const, because the policy is changed in place below; the trees and entries stay the same
    // for both policies.
    Kept k = grown(c);
    const std::vector<double> xNew = wideNewCases(120, levels, 5);
    const std::vector<double> probs = {0.0, 0.1, 0.5, 0.9, 1.0};
    const std::vector<double> values = {0.5, 2.0, 4.0, 8.0};
    std::vector<std::vector<std::vector<double>>> byPolicy;
    for (int unseen : {THORNBECK_UNSEEN_RIGHT, THORNBECK_UNSEEN_MODE}) {
        k.unseenLevels = unseen;
        // The policy is varied for the training cases as well, although their levels all lie
        // within the factors' counts.
        for (bool outOfBag : {false, true}) {
            const std::vector<double> &x = outOfBag ? c.x : xNew;
            const Direct d = directWeights(k, c, x, outOfBag);
            const Predicted p = predict(k, c, x, outOfBag, probs, values, 2);
            ASSERT_EQ(p.status, 0);
            expectDefinition(d, c, p, probs, values);
            // Uses three threads where the prediction above used two, so agreement between them
            // does not rest on a common thread count.
            expectWeightsAndMean(k, c, x, outOfBag, d, p, 3);
            // Keeps the direct weights of the new cases, where the unseen levels are, one entry
            // per policy.
            if (!outOfBag) byPolicy.push_back(d.u);
        }
    }
    // The new cases' unseen levels are routed differently by the two
    // policies somewhere, so the comparisons above tell them apart.
    ASSERT_EQ(byPolicy.size(), 2U);
    // If both policies gave the same weights, a routine that ignored the policy argument would
    // pass all the checks above.
    EXPECT_NE(byPolicy[0], byPolicy[1]);
}

// All factors here exceed 32 levels, as the level sets require. The last case grows with the other
// split setting on the same factor size as the first.
INSTANTIATE_TEST_SUITE_P(
    Factors, WideFactorQuantiles,
    ::testing::Values(WideCase{"Levels40", 40, THORNBECK_FACTOR_SPLITS_EXACT, 1},
                      WideCase{"Levels300", 300, THORNBECK_FACTOR_SPLITS_EXACT, 1},
                      WideCase{"Levels300WithoutReplacement", 300, THORNBECK_FACTOR_SPLITS_EXACT, 0},
                      WideCase{"Levels40InLevelOrder", 40, THORNBECK_FACTOR_SPLITS_ORDER, 1}),
    [](const ::testing::TestParamInfo<WideCase> &info) { return std::string(info.param.name); });

// Combined forests keep each tree's level sets beside its leaf cases: the
// combination predicts as the direct computation says, on any thread count.
TEST(WideFactorQuantiles, CombinedForestsEqualTheDirectComputation) {
    RegRFCall c = wideFactorProblem(600, 300, 13);
    // Six trees here and five in the second forest, with different seeds, so swapping the forests
    // or dropping a block would show in the joined results.
    Growth a;
    a.ntree = 6;
    a.blockTrees = 3;
    a.seed = 71;
    a.keepLeafCases = 1;
    Growth b = a;
    b.ntree = 5;
    b.seed = 72;
    GrownForest fa = growRegression(c, a, true);
    GrownForest fb = growRegression(c, b, true);
    ASSERT_EQ(fa.status, 0);
    ASSERT_EQ(fb.status, 0);
    Kept combined;
    combined.forest = combineRegression(c, {fa.handle, fb.handle}, 3);
    ASSERT_EQ(combined.forest.status, 0);
    std::vector<std::uint32_t> joined = leafCasesOf(fa.handle);
    const std::vector<std::uint32_t> second = leafCasesOf(fb.handle);
    joined.insert(joined.end(), second.begin(), second.end());
    // Joined by hand from the two sources and not read from the combination, so the checks below
    // hold only if the combined trees stand in the same order as these entries.
    combined.leafCases = joined;
    combined.sets = true;
    // Chosen because the new cases contain unseen levels, which this policy then has to route in
    // the combined trees.
    combined.unseenLevels = THORNBECK_UNSEEN_MODE;
    // The sources can go now: their entries are copied and the combined forest's arrays are held
    // in `combined`.
    thornbeck_release(&fa.handle);
    thornbeck_release(&fb.handle);
    ASSERT_EQ(combined.forest.ntree(), 11);
    // Confirms that the combined trees still carry level sets, without which the comparison would
    // not test them.
    EXPECT_GT(std::accumulate(combined.forest.levelSetWords.begin(), combined.forest.levelSetWords.end(), 0L), 0L);

    const std::vector<double> xNew = wideNewCases(1500, 300, 21);  // two chunks
    const std::vector<double> probs = {0.05, 0.5, 0.95};
    const std::vector<double> values = {1.0, 3.0};
    const Direct d = directWeights(combined, c, xNew, false);
    const Predicted p1 = predict(combined, c, xNew, false, probs, values, 1);
    const Predicted p4 = predict(combined, c, xNew, false, probs, values, 4);
    ASSERT_EQ(p1.status, 0);
    ASSERT_EQ(p4.status, 0);
    // Only the single-thread result is checked against the definition; the four-thread one must
    // then equal it exactly.
    expectDefinition(d, c, p1, probs, values);
    EXPECT_EQ(p1.quantiles, p4.quantiles);
    EXPECT_EQ(p1.cdf, p4.cdf);
    EXPECT_EQ(p1.mean, p4.mean);
}

}  // namespace
