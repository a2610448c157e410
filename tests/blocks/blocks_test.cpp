// Forests grown through the library's own entry points: the single-stream
// run equals the trainer call bit for bit with its trees kept compactly; a
// block equals the trainer call on its L'Ecuyer-CMRG stream; blocks do not
// depend on the thread count; combined outputs equal a recomputation from
// the trees; combinations of unlike forests are refused; an interrupt stops
// every block.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "grown_forest.h"
#include "classification/classification.h"
#include "combine/combine.h"
#include "context/context.h"
#include "rcompat/lecuyer_stream.h"
#include "support/recorded_stream.h"
#include "thornbeck_host.h"

namespace {

using namespace thornbeck::testing;

// Grows regression and classification forests by several routes and requires them to agree: the
// trainer called directly, a single-stream growth, one block, many blocks on threads, blocks
// combined later, and blocks packed and unpacked. A row of a settings table fills in a call, the
// parameterized suites run each row, and the comparison helpers check first the trees and then the
// outputs. The host's generator is shared by all tests, so a test seeds it just before the run it
// compares. Forests grown with a last argument of true are held under a handle and released by the
// test. The last parts cover interrupts, threaded prediction and the transfer format.
template <typename T>
bool sameBits(const std::vector<T> &a, const std::vector<T> &b, size_t count) {
    // A vector shorter than count is a mismatch, which also keeps memcmp inside both buffers; a
    // longer one is accepted, since only the first count elements matter. Comparing bytes makes
    // 0.0 and -0.0 differ and lets NaNs of one bit pattern agree, neither of which == would do.
    if (a.size() < count || b.size() < count) return false;
    return std::memcmp(a.data(), b.data(), count * sizeof(T)) == 0;
}

// The cast lets callers pass int, long or size_t counts. As the macro expands to a GoogleTest
// assertion with an if/else inside, uses under an if are wrapped in braces, so no else can bind to
// the wrong if.
#define EXPECT_SAME(a, b, count) EXPECT_TRUE(sameBits(a, b, static_cast<size_t>(count))) << #a " vs " #b

// The tolerance is relative to the larger magnitude: 1000 and 1000.0000000005 differ by 5e-10,
// within 1e-12 * 1000 = 1e-9, so they are close. Two zeros would give a scale of 0, so 1.0 stands
// in for it. A NaN matches only another NaN.
bool relativelyClose(double a, double b, double tolerance) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    const double scale = std::max(std::fabs(a), std::fabs(b));
    return std::fabs(a - b) <= tolerance * (scale > 0.0 ? scale : 1.0);
}

// ---- regression settings table

struct RegressionCase {
    // The name becomes the suffix of the generated test names, so it must be unique in the table
    // and hold only characters GoogleTest accepts there. regressionProblem also compares it, so
    // renaming a row can change its data.
    const char *name;
    // A plain function pointer is enough because the table's lambdas capture nothing. It runs
    // after the data are filled in, so it may read c.nVar, c.x and c.y, or fill the problem anew.
    void (*set)(RegRFCall &);
};

// Other tests take rows by position: 0 for the plain setting and 3 for the one with proximities, a
// test set and bias correction. Add new rows at the end, or adjust those indices.
const RegressionCase kRegressionCases[] = {
    {"plain", [](RegRFCall &) {}},
    {"importance", [](RegRFCall &c) {
         c.doImportance = 1;
         c.doLocalImportance = 1;
         c.permRepeats = 2;
         c.keepLastPermutation = 1;
     }},
    {"conditional", [](RegRFCall &c) {
         c.doImportance = 1;
         c.condMaxSplits = 3;
         // One flag for each pair of variables, all set. The size depends on nVar, which is known
         // because the data are filled in before this runs.
         c.condVarMask.assign(static_cast<size_t>(c.nVar) * c.nVar, 1);
         c.keepLastPermutation = 1;
     }},
    {"proximityTestBias", [](RegRFCall &c) {
         c.doProximity = 1;
         c.oobProx = 1;
         c.biasCorr = 1;
         c.hasTest = 1;
         c.testLabelled = 1;
         c.nTest = 17;
         // The test set is the first 17 training cases. Values are stored case by case, nVar at a
         // time, so with 5 variables the first 85 entries are exactly those cases, and the first
         // 17 responses belong to them.
         c.xTest.assign(c.x.begin(), c.x.begin() + 17L * c.nVar);
         c.yTest.assign(c.y.begin(), c.y.begin() + 17);
     }},
    {"categoricalWithoutReplacement", [](RegRFCall &c) {
         c.replace = 0;
         // 40 of the 61 cases are drawn without replacement, which leaves 21 out of bag for each
         // tree.
         c.sampleSize = 40;
         c.nVarTry = 2;
         c.minNodeSize = 3;
     }},
    // Every form of the presort that blocks share: a variable of many
    // distinct values kept in order, one of many values with ties, one of
    // few values counted by rank, a categorical one.
    {"sharedPresortForms", [](RegRFCall &c) {
         // This replaces the 61 cases that regressionProblem filled in. Everything that depends on
         // the data, such as the rounding below, has to come after it.
         fillRandom(c, 230, 5, 41, {1, 1, 1, 1, 4});
         for (int n = 0; n < c.nCase; ++n) {
             // Variable v (from 0) of case n sits at v + n * nVar. Rounding down to a multiple of
             // 1/90 makes neighbouring values coincide: 0.505 * 90 = 45.45 becomes 45 / 90 = 0.5,
             // as does 0.502.
             double &tied = c.x[1 + static_cast<size_t>(n) * c.nVar];
             tied = std::floor(tied * 90.0) / 90.0;
             double &few = c.x[2 + static_cast<size_t>(n) * c.nVar];
             // Keeps only the whole part of six times the value, so 0.4 and 0.45 both become 2.
             few = std::floor(few * 6.0);
         }
         c.nVarTry = 3;
         c.doImportance = 1;
     }},
    // A block's node arrays grow with its trees, up to the capacity, where
    // growing stops as in maxNodes slots.
    {"nodeCapacityReached", [](RegRFCall &c) {
         fillRandom(c, 300, 4, 43);
         c.minNodeSize = 1;
         // A binary tree of 101 nodes has 50 splits and 51 terminal nodes, far fewer than nodes of
         // size 1 ask for with 300 cases. The limit, not the node size, is meant to end the
         // growing.
         c.maxNodes = 101;
     }},
};

// Runs `run` (a trainer call) as a block runs it: every draw from `stream`
// except the permutation importance's, which come from the next substream
// of `stream`, parallel::nextRNGSubStream(stream).
template <typename F>
void onBlockStreams(const thornbeck::rcompat::LecuyerState &stream, F run) {
    // The context carries both streams: the one for growing and, with ownImportanceStream set, a
    // separate one for the permutations. Without that flag the comparison with a block's
    // importance would not be of like with like.
    thornbeck::context::ThreadContext ctx;
    ctx.stream = stream;
    ctx.ownImportanceStream = true;
    ctx.importanceStream = thornbeck::rcompat::lecuyerNextSubstream(stream);
    {
        // The inner scope ends the installation before reclaim() runs and while ctx still exists.
        // Keep this order when changing the function, since the installed pointer refers to the
        // local ctx.
        const thornbeck::context::Installed installed(&ctx);
        run();
    }
    ctx.reclaim();
}

// Builds the same problem on each call with the same setting and tree count; tests rely on that
// when they build the trainer's call apart from the block's. The setting is applied last, so a row
// can override nVarTry or replace the data.
RegRFCall regressionProblem(const RegressionCase &setting, int ntree) {
    RegRFCall c;
    // Only this row gets categorical variables from here: the second with 4 levels and the fourth
    // with 7. The other rows start from an empty level list, and sharedPresortForms then supplies
    // its own.
    const bool categorical = std::string(setting.name) == "categoricalWithoutReplacement";
    fillRandom(c, 61, 5, 7, categorical ? std::vector<int>{1, 4, 1, 7, 1} : std::vector<int>{});
    c.ntree = ntree;
    c.nVarTry = 2;
    setting.set(c);
    return c;
}

// Compares a forest kept by regRF (maxNodes slices) with compact trees.
void expectSameRegressionTrees(const RegRFCall &c, const GrownForest &g) {
    // An ASSERT in a helper returns from the helper only. The calling test goes on to its output
    // comparisons even after the trees were found to differ.
    ASSERT_EQ(g.ntree(), c.ntree);
    // node runs on through all the compact trees, which lie end to end, while the trainer gives
    // each tree maxNodes slots. With maxNodes 101, node 3 of tree 2 is at 2 * 101 + 3 = 205 in the
    // trainer's arrays but at nodeCount[0] + nodeCount[1] + 3 in the compact ones.
    long node = 0;
    for (int t = 0; t < c.ntree; ++t) {
        ASSERT_EQ(g.nodeCount[t], c.nodeCount[t]) << "tree " << t;
        const long slice = static_cast<long>(t) * c.maxNodes;
        for (int k = 0; k < c.nodeCount[t]; ++k, ++node) {
            const long s = slice + k;
            // This one is fatal because the state decides below which fields are compared and how;
            // going on with unlike states would only add misleading failures.
            ASSERT_EQ(g.nodeState[node], c.nodeState[s]);
            // Doubles are compared by their bytes, so even a change of sign of a zero or a
            // different rounding in the last bit shows.
            EXPECT_EQ(std::memcmp(&g.nodeValue[node], &c.nodeValue[s], sizeof(double)), 0);
            EXPECT_EQ(std::memcmp(&g.nodeSumSq[node], &c.nodeSumSq[s], sizeof(double)), 0);
            EXPECT_EQ(std::memcmp(&g.splitGain[node], &c.splitGain[s], sizeof(double)), 0);
            if (c.nodeState[s] == -1) {
                // The trainer leaves these of a terminal node as the caller
                // passed them (zeros from R and the command line; guard
                // values here); a compact tree holds zeros, never what the
                // tree grown before it left in the shared slice.
                EXPECT_EQ(g.leftChild[node], 0) << "tree " << t << ", node " << k;
                EXPECT_EQ(g.rightChild[node], 0) << "tree " << t << ", node " << k;
                EXPECT_EQ(g.splitVar[node], 0) << "tree " << t << ", node " << k;
                EXPECT_EQ(g.splitPoint[node], 0.0) << "tree " << t << ", node " << k;
                continue;
            }
            EXPECT_EQ(g.leftChild[node], c.leftChild[s]);
            EXPECT_EQ(g.rightChild[node], c.rightChild[s]);
            EXPECT_EQ(g.splitVar[node], c.splitVar[s]);
            EXPECT_EQ(std::memcmp(&g.splitPoint[node], &c.splitPoint[s], sizeof(double)), 0);
        }
    }
    // The compact arrays must hold exactly the nodes walked, with nothing left over after the last
    // tree.
    EXPECT_EQ(node, g.nodes());
}

// memcmp needs an address to compare with, hence a named zero.
constexpr double kZero = 0.0;

// Compares an optional output only when the setting asked for it, with the length the setting
// implies. n is a long so that products such as n * ntree are computed in that type.
void expectSameRegressionOutputs(const RegRFCall &c, const GrownForest &g) {
    const long n = c.nCase;
    EXPECT_SAME(g.oobPred, c.oobPred, n);
    EXPECT_SAME(g.oobCount, c.oobCount, n);
    EXPECT_SAME(g.oobMse, c.oobMse, c.ntree);
    // With importance on there are two columns of nVar values, the permutation importance and then
    // the split gains; without it there is only the gain column.
    EXPECT_SAME(g.importance, c.importance, c.doImportance != 0 ? 2 * c.nVar : c.nVar);
    EXPECT_SAME(g.keptInBag, c.keptInBag, n * c.ntree);
    if (c.doImportance != 0) {
        EXPECT_SAME(g.importanceSD, c.importanceSD, c.nVar);
        if (c.doLocalImportance != 0) { EXPECT_SAME(g.localImportance, c.localImportance, n * c.nVar); }
        if (c.keepLastPermutation != 0) {
            // The trainer writes the columns of the variables its last tree
            // splits on and leaves the others as passed; a block's are zeros.
            for (long i = 0; i < n * c.nVar; ++i) {
                // The guard value the call was filled with tells written entries from untouched
                // ones. A written entry must match to the bit, and an untouched one must be zero
                // in the grown forest.
                const bool written = c.lastPermutedX[i] != kUnwritten;
                EXPECT_EQ(std::memcmp(&g.lastPermutedX[i], written ? &c.lastPermutedX[i] : &kZero, sizeof(double)), 0)
                    << "lastPermutedX " << i;
                // Group codes are compared only with conditional importance on, and by the same
                // rule: the trainer's code where it wrote one, otherwise 0.
                if (c.condMaxSplits > 0) {
                    EXPECT_EQ(g.lastGroupCode[i], c.lastGroupCode[i] != kUnwrittenInt ? c.lastGroupCode[i] : 0)
                        << "lastGroupCode " << i;
                }
            }
        }
    }
    if (c.doProximity != 0) { EXPECT_SAME(g.proximity, c.proximity, n * n); }
    if (c.hasTest != 0) {
        EXPECT_SAME(g.testPred, c.testPred, c.nTest);
        // One row for each test case, covering the test cases themselves and then the training
        // cases: with 17 test and 61 training cases, 17 * 78 = 1326 values.
        if (c.doProximity != 0) { EXPECT_SAME(g.proxTest, c.proxTest, static_cast<long>(c.nTest) * (c.nTest + n)); }
        if (c.testLabelled != 0) { EXPECT_SAME(g.testMse, c.testMse, c.ntree); }
    }
    if (c.biasCorr != 0) { EXPECT_SAME(g.biasCoef, c.biasCoef, 2); }
}

// Each row of the table becomes one run of every TEST_P below. The plain TESTs that share the name
// do not use this fixture; GoogleTest keeps the two apart because instantiated suites carry the
// prefix Settings/.
class RegressionGrowth : public ::testing::TestWithParam<RegressionCase> {};

TEST_P(RegressionGrowth, SingleStreamEqualsRegRFWithCompactTrees) {
    RegRFCall trainer = regressionProblem(GetParam(), 6);
    // The copy is taken before either run, so both growths start from identical inputs and from
    // the same guard values in the output arrays.
    RegRFCall compact = trainer;
    hostSetSeed(2024);
    trainer.run();
    // Read after the same seeding as the second run, so the two counts can be compared directly.
    // Equal counts show that the compact growth uses up the host's stream exactly as the trainer
    // does, even where an extra draw would leave the outputs unchanged.
    const long long trainerDraws = hostDrawCount();
    hostSetSeed(2024);
    Growth growth;
    growth.singleStream = 1;
    growth.ntree = 6;
    const GrownForest g = growRegression(compact, growth);
    ASSERT_EQ(g.status, 0);
    EXPECT_EQ(hostDrawCount(), trainerDraws);
    // A single-stream run reports -1 here; a growth that starts at block 2 reports 2, as the next
    // test checks.
    EXPECT_EQ(g.info[9], -1);
    expectSameRegressionTrees(trainer, g);
    expectSameRegressionOutputs(trainer, g);
}

TEST_P(RegressionGrowth, BlockEqualsRegRFOnItsLecuyerStream) {
    // Block 2 of a 14-tree forest in blocks of 5 holds the last 4 trees.
    RegRFCall blockCall = regressionProblem(GetParam(), 14);
    Growth growth;
    growth.ntree = 14;
    growth.blockTrees = 5;
    // Blocks count from 0: block 0 holds trees 1 to 5, block 1 trees 6 to 10 and block 2 trees 11
    // to 14. That is why the trainer's call below grows 4 trees.
    growth.firstBlock = 2;
    growth.blockCount = 1;
    growth.seed = 99;
    const GrownForest g = growRegression(blockCall, growth);
    ASSERT_EQ(g.status, 0);
    EXPECT_EQ(g.info[9], 2);

    thornbeck::rcompat::LecuyerState s = thornbeck::rcompat::lecuyerSeeded(99);
    // The seeded state is stream 0, and block b uses stream b, so block 2 is two streams further
    // on.
    s = thornbeck::rcompat::lecuyerNextStream(thornbeck::rcompat::lecuyerNextStream(s));
    RegRFCall trainer = regressionProblem(GetParam(), 4);
    onBlockStreams(s, [&] { trainer.run(); });
    expectSameRegressionTrees(trainer, g);
    expectSameRegressionOutputs(trainer, g);

    // The trees and out-of-bag outputs are the trainer's on the host's
    // stream b without importance: asking for it changes no tree.
    RegRFCall plain = regressionProblem(GetParam(), 4);
    plain.doImportance = 0;
    // Here the trainer draws straight from the host's generator, set to the block's stream, with
    // no context installed. The expected return value matters: a refused state would leave another
    // generator in place and the comparison would mean nothing.
    ASSERT_EQ(hostSetLecuyerState(s.seed), THORNBECK_HOST_OK);
    plain.run();
    hostSetSeed(0);  // back to the default generator for the other tests
    expectSameRegressionTrees(plain, g);
    EXPECT_SAME(g.oobPred, plain.oobPred, plain.nCase);
    EXPECT_SAME(g.oobMse, plain.oobMse, plain.ntree);
    if (trainer.doImportance != 0) {
        // ... while the permutation importance is not the shared stream's.
        RegRFCall shared = regressionProblem(GetParam(), 4);
        ASSERT_EQ(hostSetLecuyerState(s.seed), THORNBECK_HOST_OK);
        shared.run();
        hostSetSeed(0);
        // With one stream for everything, the permutation draws come from the same sequence as the
        // trees' draws, so the importances must differ in at least one bit. Only the first nVar
        // values are compared, which are the permutation column; the gains behind them are not
        // part of this check.
        EXPECT_FALSE(sameBits(g.importance, shared.importance, static_cast<size_t>(shared.nVar)));
    }
}

TEST_P(RegressionGrowth, BlocksDoNotDependOnTheThreadCount) {
    RegRFCall c = regressionProblem(GetParam(), 23);
    Growth growth;
    growth.ntree = 23;
    growth.blockTrees = 4;
    growth.seed = 5;
    growth.threads = 1;
    const GrownForest one = growRegression(c, growth);
    ASSERT_EQ(one.status, 0);
    // 23 trees in blocks of 4 make five full blocks and one of 3 trees, so 6.
    EXPECT_EQ(one.info[1], 6);
    // Two threads have to share the 6 blocks, while seven are more than there are blocks. Both
    // must give what one thread gives.
    for (int threads : {2, 7}) {
        growth.threads = threads;
        const GrownForest many = growRegression(c, growth);
        ASSERT_EQ(many.status, 0);
        EXPECT_EQ(many.info, one.info);
        // Checked before the node arrays, whose comparisons use one.nodes() as their length and
        // make sense only when the trees have the same sizes.
        EXPECT_EQ(many.nodeCount, one.nodeCount);
        EXPECT_EQ(many.nodeState, one.nodeState);
        EXPECT_SAME(many.splitPoint, one.splitPoint, one.nodes());
        EXPECT_SAME(many.nodeValue, one.nodeValue, one.nodes());
        EXPECT_SAME(many.oobPred, one.oobPred, c.nCase);
        EXPECT_SAME(many.oobMse, one.oobMse, 23);
        EXPECT_SAME(many.importance, one.importance, many.importance.size());
        EXPECT_SAME(many.importanceSD, one.importanceSD, many.importanceSD.size());
        EXPECT_SAME(many.localImportance, one.localImportance, many.localImportance.size());
        EXPECT_SAME(many.proximity, one.proximity, many.proximity.size());
        EXPECT_SAME(many.testPred, one.testPred, many.testPred.size());
        EXPECT_SAME(many.keptInBag, one.keptInBag, many.keptInBag.size());
    }
}

TEST_P(RegressionGrowth, CombinedOutputsEqualARecomputationFromTheTrees) {
    RegRFCall c = regressionProblem(GetParam(), 17);
    Growth growth;
    growth.ntree = 17;
    // 17 trees give blocks of 5, 5, 5 and 2. The short last block matters: an average that ignored
    // block sizes would not match the recomputation.
    growth.blockTrees = 5;
    growth.seed = 31;
    growth.threads = 3;
    const GrownForest g = growRegression(c, growth);
    ASSERT_EQ(g.status, 0);
    const int n = c.nCase;
    const int T = g.ntree();

    // Every tree's predictions of the training cases, one regForest call per
    // compact tree.
    std::vector<double> oobSum(n, 0.0);
    std::vector<int> oobCount(n, 0);
    std::vector<double> gain(c.nVar, 0.0);
    long node = 0;
    for (int t = 0; t < T; ++t) {
        int nodes = g.nodeCount[t];
        // regForest takes its scalars by address, so each needs a variable. It is told of a single
        // tree, and nodes serves both as the slots per tree and as the node count, because a
        // compact tree has no spare slots. keep asks for the tree's own predictions; the two uses
        // of noProx switch off proximities and the recording of terminal nodes.
        int one = 1, keep = 1, noProx = 0, nv = c.nVar, cases = n;
        std::vector<double> yPred(n, 0.0), perTree(n, 0.0), prox(1);
        std::vector<int> terminal(n, 0);
        std::vector<int> nodeState(g.nodeState.begin() + node, g.nodeState.begin() + node + nodes);
        inCall([&] {
            regForest(c.x.data(), yPred.data(), &nv, &cases, &one, const_cast<int *>(&g.leftChild[node]),
                      const_cast<int *>(&g.rightChild[node]), nodeState.data(), &nodes,
                      const_cast<double *>(&g.splitPoint[node]), const_cast<double *>(&g.nodeValue[node]),
                      const_cast<int *>(&g.splitVar[node]), &nodes, c.levelCount.data(), &c.maxLevels, &keep,
                      perTree.data(), &noProx, prox.data(), &noProx, terminal.data());
        });
        for (int i = 0; i < n; ++i) {
            // A nonzero entry means the case was in the tree's sample. Only the remaining cases
            // count towards the out-of-bag sums.
            if (g.keptInBag[i + static_cast<long>(t) * n] != 0) continue;
            oobSum[i] += perTree[i];
            oobCount[i] += 1;
        }
        for (int k = 0; k < nodes; ++k)
            if (nodeState[k] != -1) gain[g.splitVar[node + k] - 1] += g.splitGain[node + k];
        // Moves to the next tree's first node. It must come after the gain loop above, which still
        // indexes with the old value.
        node += nodes;
    }
    EXPECT_EQ(g.oobCount, oobCount);
    double errSum = 0.0;
    int counted = 0;
    for (int i = 0; i < n; ++i) {
        // A case that was in every tree's sample has no out-of-bag prediction; dividing by its
        // count would be a division by zero.
        if (oobCount[i] == 0) continue;
        // The plain average is compared only without bias correction, and the error below
        // likewise. The trees themselves, the counts and the gains are checked in either case.
        if (c.biasCorr == 0) { EXPECT_TRUE(relativelyClose(g.oobPred[i], oobSum[i] / oobCount[i], 1e-12)) << i; }
        const double e = c.y[i] - oobSum[i] / oobCount[i];
        errSum += e * e;
        ++counted;
    }
    if (c.biasCorr == 0) { EXPECT_TRUE(relativelyClose(g.oobMse[T - 1], errSum / counted, 1e-12)); }
    // The gains come second when permutation importance is present, so the pointer skips its nVar
    // values; otherwise they start the array.
    const double *gainOut = g.importance.data() + (c.doImportance != 0 ? c.nVar : 0);
    // Gains are averages over all trees, including those that never split on the variable. The
    // tolerance allows for rounding, since the blocks may add the same numbers in another order.
    for (int v = 0; v < c.nVar; ++v) EXPECT_TRUE(relativelyClose(gainOut[v], gain[v] / T, 1e-12)) << v;

    // Permutation importance: the blocks' own means, weighted by their trees.
    if (c.doImportance != 0) {
        std::vector<double> weighted(c.nVar, 0.0);
        // The bound is the number of blocks, 17 / 5 rounded up, and must follow any change to
        // ntree or blockTrees above.
        for (int b = 0; b < 4; ++b) {
            Growth one = growth;
            one.firstBlock = b;
            one.blockCount = 1;
            const GrownForest block = growRegression(c, one);
            ASSERT_EQ(block.status, 0);
            // Each block's mean counts once for each of its trees. Block means of 1, 1, 1 and 9.5
            // would give (5 + 5 + 5 + 2 * 9.5) / 17 = 2, not their plain average of 3.125.
            for (int v = 0; v < c.nVar; ++v) weighted[v] += block.importance[v] * block.ntree();
        }
        for (int v = 0; v < c.nVar; ++v)
            EXPECT_TRUE(relativelyClose(g.importance[v], weighted[v] / T, 1e-12)) << v;
    }
}

TEST_P(RegressionGrowth, ForestsGrownApartCombineToTheForestGrownAtOnce) {
    RegRFCall c = regressionProblem(GetParam(), 18);
    Growth growth;
    growth.ntree = 18;
    growth.blockTrees = 6;
    growth.seed = 8;
    growth.threads = 2;
    const GrownForest whole = growRegression(c, growth);
    growth.blockCount = 1;
    // Three blocks of 6 trees make up the whole. This growth takes block 0 and the next takes
    // blocks 1 and 2, both with the full ntree and seed, so that each block is the same one as in
    // the whole forest.
    const GrownForest first = growRegression(c, growth, true);
    growth.firstBlock = 1;
    growth.blockCount = 2;
    const GrownForest rest = growRegression(c, growth, true);
    ASSERT_EQ(first.status, 0);
    ASSERT_EQ(rest.status, 0);
    // The handles are given in block order, which is what lets the node arrays be compared
    // position by position. The last argument repeats the seed of the growth.
    const GrownForest combined = combineRegression(c, {first.handle, rest.handle}, 8);
    // thornbeck_release takes a pointer and the forests are const, hence the local copies. Both
    // are released before the status is asserted, so a failed combination does not leave them
    // registered.
    int h1 = first.handle, h2 = rest.handle;
    thornbeck_release(&h1);
    thornbeck_release(&h2);
    ASSERT_EQ(combined.status, 0);
    EXPECT_EQ(combined.info[2], 18);
    EXPECT_EQ(combined.nodeState, whole.nodeState);
    EXPECT_SAME(combined.splitPoint, whole.splitPoint, whole.nodes());
    EXPECT_SAME(combined.oobPred, whole.oobPred, c.nCase);
    EXPECT_SAME(combined.oobMse, whole.oobMse, 18);
    EXPECT_SAME(combined.importance, whole.importance, whole.importance.size());
    EXPECT_SAME(combined.importanceSD, whole.importanceSD, whole.importanceSD.size());
    EXPECT_SAME(combined.proximity, whole.proximity, whole.proximity.size());
    EXPECT_SAME(combined.testPred, whole.testPred, whole.testPred.size());
    EXPECT_SAME(combined.testMse, whole.testMse, whole.testMse.size());
}

// The generator turns each row's name into the last part of the test name, as in
// Settings/RegressionGrowth.BlocksDoNotDependOnTheThreadCount/plain, so a single setting can be
// picked with a filter.
INSTANTIATE_TEST_SUITE_P(Settings, RegressionGrowth, ::testing::ValuesIn(kRegressionCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RegressionGrowth, OneBlockCombinedAloneKeepsItsOutputs) {
    // Row 3 is the setting with proximities, a labelled test set and bias correction, so each of
    // those outputs goes through the combination as well. Seven trees in blocks of 7 make exactly
    // one block.
    RegRFCall c = regressionProblem(kRegressionCases[3], 7);
    Growth growth;
    growth.ntree = 7;
    growth.blockTrees = 7;
    growth.seed = 4;
    const GrownForest block = growRegression(c, growth, true);
    ASSERT_EQ(block.status, 0);
    const GrownForest combined = combineRegression(c, {block.handle}, 4);
    int h = block.handle;
    thornbeck_release(&h);
    ASSERT_EQ(combined.status, 0);
    // The replay repeats the trainer's own arithmetic.
    EXPECT_SAME(combined.oobPred, block.oobPred, c.nCase);
    EXPECT_SAME(combined.oobMse, block.oobMse, 7);
    EXPECT_SAME(combined.biasCoef, block.biasCoef, 2);
    EXPECT_SAME(combined.testPred, block.testPred, c.nTest);
    EXPECT_SAME(combined.testMse, block.testMse, 7);
    EXPECT_SAME(combined.proximity, block.proximity, block.proximity.size());
}

TEST(RegressionGrowth, UnlikeForestsAreRefused) {
    RegRFCall c = regressionProblem(kRegressionCases[0], 4);
    Growth growth;
    growth.ntree = 4;
    growth.blockTrees = 2;
    const GrownForest a = growRegression(c, growth, true);
    ASSERT_EQ(a.status, 0);
    // Each row changes one aspect of the call that the forest was grown with and names the status
    // expected in return, so a refusal for another reason also fails the test.
    struct Refusal {
        const char *what;
        void (*change)(RegRFCall &);
        int status;
    };
    const Refusal refusals[] = {
        {"other responses", [](RegRFCall &d) { d.y[3] += 1.0; }, 18},
        {"other settings", [](RegRFCall &d) { d.minNodeSize = 9; }, 17},
        {"other levels", [](RegRFCall &d) { d.levelCount[4] = 3; d.maxLevels = 3; }, 14},
        {"a test set", [](RegRFCall &d) {
             d.hasTest = 1;
             d.nTest = 3;
             d.xTest.assign(static_cast<size_t>(3) * d.nVar, 0.5);
         }, 16},
    };
    for (const Refusal &r : refusals) {
        // A fresh copy for each row, so that one change does not carry over and trigger the next
        // row's refusal.
        RegRFCall d = c;
        r.change(d);
        EXPECT_EQ(combineRegression(d, {a.handle}, 1).status, r.status) << r.what;
    }
    // A handle that was not given out and an empty list of handles are refused with the same
    // status.
    EXPECT_EQ(combineRegression(c, {a.handle + 1000}, 1).status, 10);
    EXPECT_EQ(combineRegression(c, {}, 1).status, 10);
    // A combination holds each stream once: the same forest twice, or
    // forests of one seed (in other block sizes, their first blocks start
    // alike), are refused; another seed, or a single-stream run, is not.
    EXPECT_EQ(combineRegression(c, {a.handle, a.handle}, 1).status, 20);
    Growth wider = growth;
    // The same seed with blocks of 3 gives blocks of 3 and 1 trees instead of 2 and 2. The trees
    // are split differently but both forests draw from stream 0 onwards, so they count as
    // overlapping.
    wider.blockTrees = 3;
    const GrownForest sameSeed = growRegression(c, wider, true);
    ASSERT_EQ(sameSeed.status, 0);
    EXPECT_EQ(combineRegression(c, {a.handle, sameSeed.handle}, 1).status, 20);
    Growth apart = growth;
    apart.seed = 2;
    const GrownForest otherSeed = growRegression(c, apart, true);
    Growth single;
    single.singleStream = 1;
    single.ntree = 2;
    const GrownForest run = growRegression(c, single, true);
    ASSERT_EQ(otherSeed.status, 0);
    ASSERT_EQ(run.status, 0);
    // The single-stream run appears twice and is still accepted, unlike the block-grown forest
    // that was repeated above.
    EXPECT_EQ(combineRegression(c, {a.handle, otherSeed.handle, run.handle, run.handle}, 1).status, 0);
    for (int h : {a.handle, sameSeed.handle, otherSeed.handle, run.handle}) thornbeck_release(&h);
}

// ---- classification settings table

struct ClassificationCase {
    // As in the regression table, the name ends up in the test names and must be unique and
    // acceptable to GoogleTest.
    const char *name;
    void (*set)(ClassRFCall &);
};

// Takes the first nTest training cases, labels included, as the test set. nTest must not exceed
// the number of training cases, because the copies run straight over the training vectors.
void addTestSet(ClassRFCall &c, int nTest) {
    c.hasTest = 1;
    c.testLabelled = 1;
    c.nTest = nTest;
    c.xTest.assign(c.x.begin(), c.x.begin() + static_cast<long>(nTest) * c.nVar);
    c.testLabel.assign(c.classLabel.begin(), c.classLabel.begin() + nTest);
}

// Rows 0, 1 and 3 are also taken by position in later tests: the plain setting, importance with a
// test set, and proximities. Keep their places when adding rows.
const ClassificationCase kClassificationCases[] = {
    {"plain", [](ClassRFCall &) {}},
    {"importanceAndTest", [](ClassRFCall &c) {
         c.options[kDoImportance] = 1;
         c.options[kDoLocalImportance] = 1;
         c.options[kKeepLastPermutation] = 1;
         addTestSet(c, 13);
     }},
    {"conditionalImportance", [](ClassRFCall &c) {
         c.options[kDoImportance] = 1;
         c.condMaxSplits = 4;
     }},
    {"proximities", [](ClassRFCall &c) {
         c.options[kDoProximity] = 1;
         c.options[kOobProx] = 1;
         addTestSet(c, 9);
     }},
    {"strataWithoutReplacement", [](ClassRFCall &c) {
         c.options[kStratify] = 1;
         c.options[kReplace] = 0;
         c.stratum.assign(c.nRealCase, 1);
         // Every third case goes to stratum 2. With 70 cases that is 24, leaving 46 in stratum 1,
         // so the samples of 20 and 10 drawn without replacement fit within their strata.
         for (int n = 0; n < c.nRealCase; n += 3) c.stratum[n] = 2;
         c.sampleSize = {20, 10};
         c.useClassWeights = 1;
         // One weight for each of the problem's three classes; a row with another number of
         // classes needs a list of that length.
         c.classWeight = {1.0, 2.0, 0.5};
     }},
    // The presort blocks share: ties in every numeric variable, and a
    // categorical one.
    {"sharedPresortTies", [](ClassRFCall &c) {
         fillRandomProblem(c, 29, 4, 150, 3, 7, {3});
         c.nVarTry = 2;
     }},
    // A block's node arrays grow with its trees, up to the capacity, where
    // growing stops as in maxNodes slots.
    {"nodeCapacityReached", [](ClassRFCall &c) {
         fillRandomProblem(c, 31, 3, 400, 2, 50);
         // 151 nodes are 75 splits and 76 terminal nodes, a low limit for 400 cases.
         c.maxNodes = 151;
     }},
};

ClassRFCall classificationProblem(const ClassificationCase &setting, int ntree) {
    ClassRFCall c;
    fillRandomProblem(c, 17, 4, 70, 3, 9, {5});
    c.ntree = ntree;
    c.nVarTry = 2;
    // Set before the row's own function runs, so that strataWithoutReplacement can turn it off
    // again.
    c.options[kReplace] = 1;
    setting.set(c);
    return c;
}

void expectSameClassificationTrees(const ClassRFCall &c, const GrownForest &g) {
    ASSERT_EQ(g.ntree(), c.ntree);
    long node = 0;
    for (int t = 0; t < c.ntree; ++t) {
        ASSERT_EQ(g.nodeCount[t], c.nodeCount[t]) << "tree " << t;
        const long slice = static_cast<long>(t) * c.maxNodes;
        for (int k = 0; k < c.nodeCount[t]; ++k, ++node) {
            const long s = slice + k;
            ASSERT_EQ(g.nodeState[node], c.nodeState[s]);
            EXPECT_EQ(g.nodeClass[node], c.nodeClass[s]);
            // Both daughters of a node lie side by side, at 2 * node and 2 * node + 1. Unlike the
            // regression trees' daughters, they are compared with the trainer's for terminal nodes
            // too.
            EXPECT_EQ(g.childPair[2 * node], c.childPair[2 * s]);
            EXPECT_EQ(g.childPair[2 * node + 1], c.childPair[2 * s + 1]);
            EXPECT_EQ(std::memcmp(&g.splitGain[node], &c.splitGain[s], sizeof(double)), 0);
            if (c.nodeState[s] == -1) {
                // As for regression: zeros, not the previous tree's leftovers.
                EXPECT_EQ(g.splitVar[node], 0) << "tree " << t << ", node " << k;
                EXPECT_EQ(g.splitPoint[node], 0.0) << "tree " << t << ", node " << k;
                continue;
            }
            EXPECT_EQ(g.splitVar[node], c.splitVar[s]);
            EXPECT_EQ(std::memcmp(&g.splitPoint[node], &c.splitPoint[s], sizeof(double)), 0);
        }
    }
}

// The class the vote rule gives without a draw, or 0 when the largest
// quotients tie.
int untiedClass(const double *votes, int k, double count, const std::vector<double> &cutoff) {
    int best = 0;
    // Below any possible quotient, so the first class is taken even when it has no votes.
    double bestQ = -1.0;
    bool tie = false;
    for (int j = 0; j < k; ++j) {
        const double q = (votes[j] / count) / cutoff[j];
        if (q > bestQ) {
            bestQ = q;
            best = j + 1;
            // A tie among smaller quotients no longer matters once a larger one turns up:
            // quotients 0.5, 0.5 and 1.0 give class 3, not a tie. With votes 3 and 1 of 4 and
            // cutoffs 0.75 and 0.25, both quotients are 1.0 and the result is 0.
            tie = false;
        } else if (q == bestQ) {
            tie = true;
        }
    }
    return tie ? 0 : best;
}

// With `tiesDrawnApart`, g's vote ties were drawn from another stream than
// c's (a forest grown in blocks is the combination of its blocks, whose
// ties come from the tie stream): its classes must then equal c's wherever
// the vote rule needs no draw, and its error after the last tree must be
// that of its own classes. Everything else is compared bit for bit.
void expectSameClassificationOutputs(const ClassRFCall &c, const GrownForest &g, bool tiesDrawnApart = false) {
    // Votes and classes are kept for all nCase() cases, whereas the in-bag counts and proximities
    // below go by nRealCase. The two differ when a synthetic class is added.
    const long n = c.nCase();
    const long k = c.classes();
    EXPECT_SAME(g.oobVotes, c.oobVotes, k * n);
    if (!tiesDrawnApart) {
        EXPECT_SAME(g.oobErrorRate, c.oobErrorRate, (k + 1) * c.ntree);
    }
    EXPECT_SAME(g.keptInBag, c.keptInBag, static_cast<long>(c.nRealCase) * c.ntree);
    int wrong = 0, counted = 0;
    for (long i = 0; i < n; ++i) {
        // classRF leaves a never-out-of-bag case's class as passed.
        double count = 0.0;
        std::vector<double> votes(static_cast<size_t>(k));
        for (long j = 0; j < k; ++j) {
            // Votes are stored case by case with k entries each, so class j (from 0) of case i is
            // at j + i * k.
            votes[static_cast<size_t>(j)] = c.oobVotes[j + i * k];
            count += c.oobVotes[j + i * k];
        }
        if (count == 0.0) continue;
        ++counted;
        // Counts g's own errors, not the trainer's, because under ties drawn apart the two may
        // rightly disagree.
        wrong += g.oobClass[i] != c.classLabel[i] ? 1 : 0;
        const int untied = untiedClass(votes.data(), static_cast<int>(k), count, c.cutoff);
        if (!tiesDrawnApart || untied != 0) {
            EXPECT_EQ(g.oobClass[i], c.oobClass[i]) << i;
        }
    }
    if (tiesDrawnApart && counted > 0) {
        // Each tree has k + 1 rates with the overall one first, so with 3 classes and 4 trees the
        // last overall rate is at 4 * 3 = 12. Exact equality is fair here: both sides are one
        // division of the same two whole numbers.
        EXPECT_EQ(g.oobErrorRate[static_cast<size_t>(k + 1) * (c.ntree - 1)], static_cast<double>(wrong) / counted);
    }
    if (c.options[kDoImportance] != 0) {
        // With importance there are k + 2 columns of nVar values and k + 1 of standard deviations:
        // for 4 variables and 3 classes, 20 and 16 numbers. Without it only one column remains.
        EXPECT_SAME(g.importance, c.importance, c.nVar * (k + 2));
        EXPECT_SAME(g.importanceSD, c.importanceSD, c.nVar * (k + 1));
        if (c.options[kDoLocalImportance] != 0) { EXPECT_SAME(g.localImportance, c.localImportance, n * c.nVar); }
        if (c.options[kKeepLastPermutation] != 0) { EXPECT_SAME(g.lastPermutedX, c.lastPermutedX, n * c.nVar); }
    } else {
        EXPECT_SAME(g.importance, c.importance, c.nVar);
    }
    if (c.options[kDoProximity] != 0) {
        EXPECT_SAME(g.proximity, c.proximity, static_cast<long>(c.nRealCase) * c.nRealCase);
        if (c.hasTest != 0) {
            EXPECT_SAME(g.proxTest, c.proxTest, static_cast<long>(c.nTest) * (c.nTest + c.nRealCase));
        }
    }
    if (c.hasTest != 0) {
        EXPECT_SAME(g.testVotes, c.testVotes, k * c.nTest);
        if (!tiesDrawnApart) {
            EXPECT_SAME(g.testClass, c.testClass, c.nTest);
            EXPECT_SAME(g.testErrorRate, c.testErrorRate, (k + 1) * c.ntree);
        }
        // Every tree votes on every test case, so the votes of a case add up to ntree, which
        // serves as the divisor. Classes are compared only where the vote needs no draw, which
        // holds whichever stream the ties came from.
        for (int i = 0; i < c.nTest; ++i)
            if (untiedClass(&c.testVotes[static_cast<size_t>(k) * i], static_cast<int>(k), c.ntree, c.cutoff) != 0) {
                EXPECT_EQ(g.testClass[i], c.testClass[i]) << i;
            }
    }
}

class ClassificationGrowth : public ::testing::TestWithParam<ClassificationCase> {};

TEST_P(ClassificationGrowth, SingleStreamEqualsClassRFWithCompactTrees) {
    ClassRFCall trainer = classificationProblem(GetParam(), 6);
    ClassRFCall compact = trainer;
    // Set on the trainer only, after the copy was made: the comparison needs its trees and in-bag
    // counts.
    trainer.options[kKeepForest] = 1;
    trainer.options[kKeepInBag] = 1;
    hostSetSeed(77);
    trainer.run();
    const long long trainerDraws = hostDrawCount();
    hostSetSeed(77);
    Growth growth;
    growth.singleStream = 1;
    growth.ntree = 6;
    const GrownForest g = growClassification(compact, growth);
    ASSERT_EQ(g.status, 0);
    EXPECT_EQ(hostDrawCount(), trainerDraws);
    expectSameClassificationTrees(trainer, g);
    expectSameClassificationOutputs(trainer, g);
}

TEST_P(ClassificationGrowth, BlockEqualsClassRFOnItsLecuyerStream) {
    ClassRFCall blockCall = classificationProblem(GetParam(), 11);
    Growth growth;
    growth.ntree = 11;
    growth.blockTrees = 4;
    // 11 trees in blocks of 4 give 4, 4 and 3; block 1 is a full one, so the trainer grows 4
    // trees, on the stream one step after the seeded state. The seed is negative, so seeding is
    // covered for that sign as well.
    growth.firstBlock = 1;
    growth.blockCount = 1;
    growth.seed = -12345;
    const GrownForest g = growClassification(blockCall, growth);
    ASSERT_EQ(g.status, 0);

    ClassRFCall trainer = classificationProblem(GetParam(), 4);
    trainer.options[kKeepForest] = 1;
    trainer.options[kKeepInBag] = 1;
    const thornbeck::rcompat::LecuyerState s =
        thornbeck::rcompat::lecuyerNextStream(thornbeck::rcompat::lecuyerSeeded(-12345));
    onBlockStreams(s, [&] { trainer.run(); });
    expectSameClassificationTrees(trainer, g);
    // The block's vote ties come from the tie stream, while the trainer draws them from its own,
    // so the comparison allows for them.
    expectSameClassificationOutputs(trainer, g, true);

    // The trees and votes are the trainer's on the host's stream b without
    // importance: asking for it changes no tree.
    ClassRFCall plain = classificationProblem(GetParam(), 4);
    plain.options[kKeepForest] = 1;
    plain.options[kKeepInBag] = 1;
    plain.options[kDoImportance] = 0;
    ASSERT_EQ(hostSetLecuyerState(s.seed), THORNBECK_HOST_OK);
    plain.run();
    hostSetSeed(0);
    expectSameClassificationTrees(plain, g);
    // Only the votes are compared, as the classes could differ where they tie.
    EXPECT_SAME(g.oobVotes, plain.oobVotes, static_cast<long>(plain.classes()) * plain.nCase());
}

TEST_P(ClassificationGrowth, BlocksDoNotDependOnTheThreadCount) {
    ClassRFCall c = classificationProblem(GetParam(), 21);
    Growth growth;
    growth.ntree = 21;
    // 21 trees make 7 blocks, so the later run on 7 threads has one thread for each block.
    growth.blockTrees = 3;
    growth.seed = 2;
    const GrownForest one = growClassification(c, growth);
    ASSERT_EQ(one.status, 0);
    for (int threads : {2, 7}) {
        growth.threads = threads;
        const GrownForest many = growClassification(c, growth);
        ASSERT_EQ(many.status, 0);
        EXPECT_EQ(many.nodeState, one.nodeState);
        EXPECT_EQ(many.childPair, one.childPair);
        EXPECT_SAME(many.splitPoint, one.splitPoint, one.nodes());
        EXPECT_EQ(many.oobVotes, one.oobVotes);
        EXPECT_EQ(many.oobClass, one.oobClass);
        EXPECT_SAME(many.oobErrorRate, one.oobErrorRate, many.oobErrorRate.size());
        EXPECT_SAME(many.importance, one.importance, many.importance.size());
        EXPECT_SAME(many.importanceSD, one.importanceSD, many.importanceSD.size());
        EXPECT_SAME(many.proximity, one.proximity, many.proximity.size());
        EXPECT_SAME(many.testVotes, one.testVotes, many.testVotes.size());
        EXPECT_SAME(many.testErrorRate, one.testErrorRate, many.testErrorRate.size());
    }
}

TEST_P(ClassificationGrowth, CombinedVotesEqualTheTreesOwnVotes) {
    ClassRFCall c = classificationProblem(GetParam(), 14);
    Growth growth;
    growth.ntree = 14;
    growth.blockTrees = 4;
    growth.seed = 6;
    growth.threads = 4;
    const GrownForest g = growClassification(c, growth);
    ASSERT_EQ(g.status, 0);
    const int n = c.nCase();
    const int k = c.classes();
    std::vector<int> votes(static_cast<size_t>(k) * n, 0), count(n, 0);
    // Room for at least one case even without a test set, so the vector is not empty.
    std::vector<double> testVotes(static_cast<size_t>(k) * (c.nTest > 0 ? c.nTest : 1), 0.0);
    std::vector<double> gain(c.nVar, 0.0);
    long node = 0;
    for (int t = 0; t < g.ntree(); ++t) {
        const int nodes = g.nodeCount[t];
        std::vector<int> treeClass(n), terminal(n);
        // Captures node and nodes by reference and is defined anew for each tree, so each call
        // walks the tree at hand. It resizes and clears the result vectors itself; the classes it
        // returns count from 1.
        auto predict = [&](const std::vector<double> &data, int cases, std::vector<int> &cls, std::vector<int> &term) {
            cls.assign(cases, 0);
            term.assign(cases, 0);
            inCall([&] {
                predictClassTree(const_cast<double *>(data.data()), cases, c.nVar,
                                 const_cast<int *>(&g.childPair[2 * node]), const_cast<int *>(&g.nodeState[node]),
                                 const_cast<double *>(&g.splitPoint[node]), const_cast<int *>(&g.splitVar[node]),
                                 const_cast<int *>(&g.nodeClass[node]), nodes, c.levelCount.data(), k, cls.data(),
                                 term.data(), c.maxLevels);
            });
        };
        predict(c.x, n, treeClass, terminal);
        for (int i = 0; i < n; ++i) {
            if (g.keptInBag[i + static_cast<long>(t) * n] != 0) continue;
            // With 3 classes, a vote for class 2 in case 5 goes to 1 + 5 * 3 = 16.
            votes[(treeClass[i] - 1) + static_cast<long>(i) * k] += 1;
            count[i] += 1;
        }
        if (c.hasTest != 0) {
            std::vector<int> testClass, testTerminal;
            predict(c.xTest, c.nTest, testClass, testTerminal);
            for (int i = 0; i < c.nTest; ++i) testVotes[(testClass[i] - 1) + static_cast<long>(i) * k] += 1.0;
        }
        for (int j = 0; j < nodes; ++j)
            if (g.nodeState[node + j] != -1) gain[g.splitVar[node + j] - 1] += g.splitGain[node + j];
        node += nodes;
    }
    EXPECT_EQ(g.oobVotes, votes);
    if (c.hasTest != 0) { EXPECT_SAME(g.testVotes, testVotes, static_cast<size_t>(k) * c.nTest); }
    // The gains are the last of the k + 2 columns, behind k classes and one overall column: with 4
    // variables and 3 classes they start at 16.
    const double *gainOut = g.importance.data() + (c.options[kDoImportance] != 0 ? static_cast<long>(c.nVar) * (k + 1) : 0);
    for (int v = 0; v < c.nVar; ++v) EXPECT_TRUE(relativelyClose(gainOut[v], gain[v] / g.ntree(), 1e-12)) << v;
    // The error after the last tree, from those votes (ties aside).
    int wrong = 0, counted = 0;
    for (int i = 0; i < n; ++i) {
        if (count[i] == 0) continue;
        ++counted;
        int best = 0;
        double bestQ = -1.0;
        bool tie = false;
        for (int j = 0; j < k; ++j) {
            const double q = (static_cast<double>(votes[j + static_cast<long>(i) * k]) / count[i]) / c.cutoff[j];
            if (q > bestQ) {
                bestQ = q;
                best = j + 1;
                tie = false;
            } else if (q == bestQ) {
                tie = true;
            }
        }
        if (tie) {
            // A tie is settled by a draw that this recomputation does not repeat, so the rate
            // cannot be predicted. The -1 marks that and skips the check after the loop; the votes
            // above are compared regardless.
            wrong = -1;
            break;
        }
        if (best != c.classLabel[i]) ++wrong;
    }
    if (wrong >= 0) {
        EXPECT_TRUE(relativelyClose(g.oobErrorRate[static_cast<size_t>(k + 1) * (g.ntree() - 1)],
                                    static_cast<double>(wrong) / counted, 1e-12));
    }
}

// The combination chooses the classes of many cases on threads, each part
// of them drawing its ties from the tie stream moved on past the draws of
// the parts before: the classes and rates after every tree are those of
// one loop over the trees and cases, test cases first, drawing in order.
TEST(ClassificationGrowth, CombinedTiesAreDrawnAsOneLoopDrawsThem) {
    ClassRFCall c;
    fillRandomProblem(c, 41, 3, 12000, 2, 3);  // few distinct values: many tied votes
    c.ntree = 6;
    c.nVarTry = 2;
    c.options[kReplace] = 1;
    // The test set is large as well, so that its classes, too, are chosen in several parts.
    addTestSet(c, 9000);
    Growth growth;
    growth.ntree = 6;
    growth.blockTrees = 2;
    growth.seed = 12;
    growth.threads = 5;
    const GrownForest g = growClassification(c, growth);
    ASSERT_EQ(g.status, 0);
    const int n = c.nCase(), k = c.classes(), m = c.nTest;
    std::vector<int> votes(static_cast<size_t>(k) * n, 0), count(n, 0), oobClass(n, 0), caseCount(k, 0);
    std::vector<int> testClassCount(k, 0), testClass(m, 0);
    std::vector<double> testVotes(static_cast<size_t>(k) * m, 0.0), rates(static_cast<size_t>(k + 1) * c.ntree);
    std::vector<double> testRates(rates.size());
    for (int i = 0; i < m; ++i) testClassCount[c.testLabel[i] - 1] += 1;
    // Puts the host's generator on the tie stream that belongs to the growth's seed. Nothing
    // between here and the end of the loop may draw from it except the two rate functions, or
    // every later tie would shift.
    hostSetSeedLecuyer(thornbeck::combine::tieSeedOf(growth.seed));
    long node = 0;
    for (int t = 0; t < c.ntree; ++t) {
        const int nodes = g.nodeCount[t];
        auto predict = [&](std::vector<double> &data, int cases, std::vector<int> &cls) {
            std::vector<int> terminal(cases, 0);
            cls.assign(cases, 0);
            inCall([&] {
                predictClassTree(data.data(), cases, c.nVar, const_cast<int *>(&g.childPair[2 * node]),
                                 const_cast<int *>(&g.nodeState[node]), const_cast<double *>(&g.splitPoint[node]),
                                 const_cast<int *>(&g.splitVar[node]), const_cast<int *>(&g.nodeClass[node]), nodes,
                                 c.levelCount.data(), k, cls.data(), terminal.data(), c.maxLevels);
            });
        };
        std::vector<int> treeClass, testTreeClass;
        predict(c.x, n, treeClass);
        predict(c.xTest, m, testTreeClass);
        inCall([&] {
            // The test cases come first and the out-of-bag cases second within each tree. Swapping
            // the two calls would hand the same draws to different cases.
            thornbeck::classification::testSetErrorRates(testVotes.data(), testTreeClass.data(), c.testLabel.data(),
                                                         testClass.data(), m, k, t + 1, &testRates[(k + 1) * t], true,
                                                         testClassCount.data(), c.cutoff.data());
            // This tree's votes are added before its rates are computed, so the rates stand for
            // trees 1 to t + 1.
            for (int i = 0; i < n; ++i) {
                if (g.keptInBag[i + static_cast<long>(t) * n] != 0) continue;
                votes[(treeClass[i] - 1) + static_cast<long>(i) * k] += 1;
                count[i] += 1;
            }
            thornbeck::classification::oobErrorRates(n, k, c.classLabel.data(), nullptr, votes.data(), count.data(),
                                                     &rates[(k + 1) * t], oobClass.data(), c.cutoff.data(),
                                                     caseCount.data());
        });
        node += nodes;
    }
    int tied = 0;
    // With two classes, a case is tied when both have the same number of votes; cases with no
    // votes at all are left out, as they need no draw.
    for (int i = 0; i < n; ++i) tied += count[i] > 0 && votes[2 * i] == votes[2 * i + 1] ? 1 : 0;
    ASSERT_GT(tied, 200);  // enough ties to tell a misplaced draw
    EXPECT_EQ(g.oobVotes, votes);
    EXPECT_EQ(g.oobClass, oobClass);
    EXPECT_SAME(g.oobErrorRate, rates, rates.size());
    EXPECT_EQ(g.testClass, testClass);
    EXPECT_SAME(g.testErrorRate, testRates, testRates.size());
}

INSTANTIATE_TEST_SUITE_P(Settings, ClassificationGrowth, ::testing::ValuesIn(kClassificationCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ClassificationGrowth, UnsupervisedBlocksCombineWithRatesAtBlockEnds) {
    ClassRFCall c;
    c.options[kAddSyntheticClass] = 1;
    fillRandomProblem(c, 3, 3, 40, 2, 11);
    c.options[kReplace] = 1;
    c.options[kDoProximity] = 1;
    c.ntree = 9;
    Growth growth;
    growth.ntree = 9;
    growth.blockTrees = 4;
    growth.seed = 3;
    const GrownForest g = growClassification(c, growth);
    ASSERT_EQ(g.status, 0);
    const int k = c.classes();
    for (int t = 0; t < 9; ++t) {
        const double rate = g.oobErrorRate[static_cast<size_t>(k + 1) * t];
        // Blocks of 4, 4 and 1 trees end after trees 4, 8 and 9, which are t = 3, 7 and 8. The
        // first block has a rate for each of its trees; inside the second one, at t = 4, 5 and 6,
        // the rates are not known and must be NaN.
        if (t <= 3 || t == 7 || t == 8) EXPECT_FALSE(std::isnan(rate)) << t;
        else EXPECT_TRUE(std::isnan(rate)) << t;
    }
    // Inside the first block the rates are its own run's: the trainer's on
    // stream 0.
    ClassRFCall trainer = c;
    trainer.ntree = 4;
    ASSERT_EQ(hostSetLecuyerState(thornbeck::rcompat::lecuyerSeeded(3).seed), THORNBECK_HOST_OK);
    trainer.run();
    hostSetSeed(0);
    // Three trees, not four: the fourth falls on the end of the block and is left out of the bit
    // comparison.
    EXPECT_SAME(g.oobErrorRate, trainer.oobErrorRate, static_cast<size_t>(k + 1) * 3);
    // Proximities of the real cases: counts added, divided by all the trees.
    for (int i = 0; i < c.nRealCase; ++i) EXPECT_EQ(g.proximity[i + static_cast<long>(i) * c.nRealCase], 1.0);
}

TEST(ClassificationGrowth, UnsupervisedBlockEqualsClassRFOnItsLecuyerStream) {
    // The presort blocks share is that of the synthetic cases as the call
    // receives them, as a block's own would be.
    ClassRFCall blockCall;
    blockCall.options[kAddSyntheticClass] = 1;
    fillRandomProblem(blockCall, 29, 4, 60, 2, 7, {3});
    blockCall.options[kReplace] = 1;
    blockCall.nVarTry = 2;
    blockCall.ntree = 7;
    Growth growth;
    growth.ntree = 7;
    growth.blockTrees = 3;
    growth.firstBlock = 1;
    growth.blockCount = 1;
    growth.seed = 17;
    const GrownForest g = growClassification(blockCall, growth);
    ASSERT_EQ(g.status, 0);

    // A copy of the block's call, so both start from the same cases. 7 trees in blocks of 3 make
    // block 1 a full block of 3 trees, on the stream one step after the seeded state.
    ClassRFCall trainer = blockCall;
    trainer.ntree = 3;
    trainer.options[kKeepForest] = 1;
    trainer.options[kKeepInBag] = 1;
    const thornbeck::rcompat::LecuyerState s =
        thornbeck::rcompat::lecuyerNextStream(thornbeck::rcompat::lecuyerSeeded(17));
    onBlockStreams(s, [&] { trainer.run(); });
    expectSameClassificationTrees(trainer, g);
}

TEST(ClassificationGrowth, RegressionAndClassificationDoNotCombine) {
    ClassRFCall c = classificationProblem(kClassificationCases[0], 3);
    Growth growth;
    growth.ntree = 3;
    growth.blockTrees = 3;
    const GrownForest cls = growClassification(c, growth, true);
    ASSERT_EQ(cls.status, 0);
    RegRFCall r = regressionProblem(kRegressionCases[0], 3);
    EXPECT_EQ(combineRegression(r, {cls.handle}, 1).status, 11);
    ClassRFCall other = c;
    other.nClass = 4;
    // Run again because nClass was changed after the problem had been filled in.
    other.prepare();
    EXPECT_EQ(combineClassification(other, {cls.handle}, 1).status, 15);
    int h = cls.handle;
    thornbeck_release(&h);
}

// ---- interrupts

TEST(Interrupts, AnInterruptStopsEveryBlockAndRegistersNothing) {
    RegRFCall c;
    fillRandom(c, 3000, 8, 5);
    c.ntree = 4000;
    c.doImportance = 1;
    c.nVarTry = 3;
    Growth growth;
    growth.ntree = 4000;
    growth.blockTrees = 10;
    growth.threads = 3;
    // Requests the interrupt from another thread while this one is inside the growing call, 30
    // milliseconds after it was started.
    std::thread interrupter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        hostRequestInterrupt();
    });
    const auto start = std::chrono::steady_clock::now();
    const GrownForest g = growRegression(c, growth);
    // Joined before the request is cleared: if the growing returned early, a request made later
    // would stay pending and stop a following test. A std::thread still joinable at its
    // destruction would also end the program.
    interrupter.join();
    hostClearInterrupt();
    EXPECT_EQ(g.status, 1);
    EXPECT_EQ(g.handle, 0);
    // Well before 4,000 trees with importance (which take many seconds).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(Interrupts, SingleStreamClassificationStopsAtItsCheck) {
    ClassRFCall c = classificationProblem(kClassificationCases[1], 3000);
    Growth growth;
    growth.singleStream = 1;
    growth.ntree = 3000;
    hostRequestInterrupt();  // pending before the first tree: the trainer's first check ends it
    const GrownForest g = growClassification(c, growth);
    hostClearInterrupt();
    EXPECT_EQ(g.status, 1);
    EXPECT_EQ(g.handle, 0);
}

}  // namespace

// ---- threaded prediction

namespace {

TEST(ThreadedPrediction, RegressionEqualsRegForestForAnyThreadCount) {
    RegRFCall c;
    fillRandom(c, 300, 4, 9, {1, 3, 1, 1});
    c.ntree = 7;
    c.run();
    RegRFCall fresh;
    fillRandom(fresh, 5000, 4, 10, {1, 3, 1, 1});  // new cases to predict
    int cases = 5000, nv = 4, none = 0;
    // keep is passed for two switches, the predictions of each tree and the terminal nodes, so
    // both are tested together on and off.
    for (int keep : {0, 1}) {
        std::vector<double> want(cases, 0.0), wantTree(static_cast<size_t>(cases) * c.ntree, 0.0), prox(1);
        std::vector<int> wantNodes(static_cast<size_t>(cases) * c.ntree, 0);
        inCall([&] {
            regForest(fresh.x.data(), want.data(), &nv, &cases, &c.ntree, c.leftChild.data(), c.rightChild.data(),
                      c.nodeState.data(), &c.maxNodes, c.splitPoint.data(), c.nodeValue.data(), c.splitVar.data(),
                      c.nodeCount.data(), c.levelCount.data(), &c.maxLevels, &keep, wantTree.data(), &none,
                      prox.data(), &keep, wantNodes.data());
        });
        for (int threads : {1, 2, 7}) {
            std::vector<double> got(cases, 0.0), gotTree(wantTree.size(), 0.0);
            std::vector<int> gotNodes(wantNodes.size(), 0);
            // Starts at -1, so a call that never sets the status fails the check for 0.
            int status = -1;
            inCall([&] {
                thornbeck_regPredict(fresh.x.data(), got.data(), &nv, &cases, &c.ntree, c.leftChild.data(),
                                     c.rightChild.data(), c.nodeState.data(), &c.maxNodes, c.splitPoint.data(),
                                     c.nodeValue.data(), c.splitVar.data(), c.nodeCount.data(), c.levelCount.data(),
                                     &c.maxLevels, &keep, gotTree.data(), &none, prox.data(), &keep,
                                     gotNodes.data(), &threads, &status);
            });
            EXPECT_EQ(status, 0);
            EXPECT_SAME(got, want, cases);
            EXPECT_SAME(gotTree, wantTree, wantTree.size());
            EXPECT_EQ(gotNodes, wantNodes) << "keep " << keep << ", threads " << threads;
        }
    }
}

TEST(ThreadedPrediction, ClassificationEqualsClassForestWithTheSameTieDraws) {
    ClassRFCall c;
    fillRandomProblem(c, 5, 3, 200, 3, 4, {4});
    c.ntree = 6;  // an even number of trees: ties in the votes
    c.options[kKeepForest] = 1;
    c.options[kReplace] = 1;
    c.run();
    ClassRFCall fresh;
    fillRandomProblem(fresh, 6, 3, 6000, 3, 4, {4});
    int cases = 6000, nv = 3, k = 3, none = 0;
    for (int keep : {0, 1}) {
        // With keep the per-tree arrays hold all trees, 6000 * 6 = 36000 entries; without it they
        // need room for just one tree, 6000.
        const size_t perTree = keep != 0 ? static_cast<size_t>(cases) * c.ntree : cases;
        std::vector<double> wantVotes(static_cast<size_t>(k) * cases), prox(1);
        std::vector<int> wantTree(perTree), wantClass(cases), wantNodes(perTree);
        hostSetSeed(4);
        inCall([&] {
            classForest(&nv, &cases, &k, &c.maxLevels, &c.maxNodes, &c.ntree, fresh.x.data(), c.splitPoint.data(),
                        nullptr, c.cutoff.data(), wantVotes.data(), c.childPair.data(), c.nodeState.data(),
                        c.levelCount.data(), c.nodeClass.data(), wantTree.data(), wantClass.data(),
                        c.splitVar.data(), wantNodes.data(), c.nodeCount.data(), &keep, &none, prox.data(), &keep);
        });
        const long long wantDraws = hostDrawCount();
        // Without a single draw the comparison of tie draws below would pass without having tested
        // anything.
        ASSERT_GT(wantDraws, 0);
        for (int threads : {1, 2, 7}) {
            std::vector<double> votes(wantVotes.size());
            std::vector<int> tree(perTree), cls(cases), nodes(perTree);
            int status = -1;
            // Seeded again before each thread count, so every run settles its ties from the same
            // starting point; the draw count shows that none is added or lost.
            hostSetSeed(4);
            inCall([&] {
                thornbeck_classPredict(&nv, &cases, &k, &c.maxLevels, &c.maxNodes, &c.ntree, fresh.x.data(),
                                       c.splitPoint.data(), c.cutoff.data(), votes.data(), c.childPair.data(),
                                       c.nodeState.data(), c.levelCount.data(), c.nodeClass.data(), tree.data(),
                                       cls.data(), c.splitVar.data(), nodes.data(), c.nodeCount.data(), &keep, &none,
                                       prox.data(), &keep, &threads, &status);
            });
            EXPECT_EQ(status, 0);
            EXPECT_EQ(hostDrawCount(), wantDraws);
            EXPECT_SAME(votes, wantVotes, votes.size());
            EXPECT_EQ(cls, wantClass);
            EXPECT_EQ(tree, wantTree);
            EXPECT_EQ(nodes, wantNodes) << "keep " << keep << ", threads " << threads;
        }
    }
}

}  // namespace

// ---- blocks sent between processes

#include "blocks/block_transfer.h"

namespace {

// A block as it travels between processes: one array of integers and one of doubles, both needed
// to restore it.
struct Packed {
    std::vector<int> ints;
    std::vector<double> doubles;
};

Packed packBlock(int handle, int block) {
    int sizes[2];
    thornbeck_packSize(&handle, &block, sizes);
    // The sizes are asked for first, so the buffers fit. At least one element is allocated to give
    // a valid pointer even when a size is 0, and the vectors are cut back to the true sizes
    // afterwards.
    Packed p{std::vector<int>(std::max(sizes[0], 1)), std::vector<double>(std::max(sizes[1], 1))};
    thornbeck_pack(&handle, &block, p.ints.data(), p.doubles.data());
    p.ints.resize(sizes[0]);
    p.doubles.resize(sizes[1]);
    return p;
}

// Takes the packed block by value, because it appends a padding element to each vector. The sizes
// are read before that, so the padding is not counted as data.
int unpackBlock(Packed p, int &handle) {
    int status = -1;
    int nInts = static_cast<int>(p.ints.size()), nDoubles = static_cast<int>(p.doubles.size());
    p.ints.push_back(0);
    p.doubles.push_back(0.0);  // valid pointers also for empty vectors
    thornbeck_unpack(p.ints.data(), &nInts, p.doubles.data(), &nDoubles, &handle, &status);
    return status;
}

TEST(BlockTransfer, BlocksSentApartCombineToTheForestGrownAtOnce) {
    for (const RegressionCase &setting : kRegressionCases) {
        RegRFCall c = regressionProblem(setting, 10);
        Growth growth;
        growth.ntree = 10;
        growth.blockTrees = 4;
        growth.seed = 13;
        const GrownForest whole = growRegression(c, growth);
        std::vector<int> received;
        for (int b = 0; b < 3; ++b) {
            Growth one = growth;
            one.firstBlock = b;
            one.blockCount = 1;
            const GrownForest block = growRegression(c, one, true);
            ASSERT_EQ(block.status, 0);
            // The block is number 0 within its own handle, although it is block b of the forest.
            const Packed packed = packBlock(block.handle, 0);
            int h = block.handle;
            // Released before the unpacking, so the received copy has to stand on its own. Only
            // these copies take part in the combination.
            thornbeck_release(&h);
            int copy = 0;
            ASSERT_EQ(unpackBlock(packed, copy), 0) << setting.name;
            received.push_back(copy);
        }
        const GrownForest combined = combineRegression(c, received, 13);
        for (int h : received) thornbeck_release(&h);
        ASSERT_EQ(combined.status, 0) << setting.name;
        EXPECT_EQ(combined.nodeState, whole.nodeState);
        EXPECT_SAME(combined.splitPoint, whole.splitPoint, whole.nodes());
        EXPECT_SAME(combined.oobPred, whole.oobPred, c.nCase);
        EXPECT_SAME(combined.oobMse, whole.oobMse, 10);
        EXPECT_SAME(combined.importance, whole.importance, whole.importance.size());
        EXPECT_SAME(combined.importanceSD, whole.importanceSD, whole.importanceSD.size());
        EXPECT_SAME(combined.localImportance, whole.localImportance, whole.localImportance.size());
        EXPECT_SAME(combined.proximity, whole.proximity, whole.proximity.size());
        EXPECT_SAME(combined.lastPermutedX, whole.lastPermutedX, whole.lastPermutedX.size());
    }
}

// A forest of one block, grown here, against the same block grown, sent
// away, received and combined alone: what a host with worker processes
// does. Both are the combination of that block, so every output agrees,
// the vote ties and the unsupervised error table included.
TEST(BlockTransfer, OneBlockGrownHereEqualsTheSameBlockSentAndCombined) {
    struct OneBlockCase {
        const char *name;
        bool unsupervised;
    };
    for (const OneBlockCase &setting : {OneBlockCase{"proximities", false}, OneBlockCase{"unsupervised", true}}) {
        ClassRFCall c;
        if (setting.unsupervised) {
            c.options[kAddSyntheticClass] = 1;
            fillRandomProblem(c, 3, 3, 40, 2, 11);
        } else {
            // Row 3 adds proximities and a test set. The unsupervised problem is filled in
            // directly, with the synthetic class switched on before the data are made.
            c = classificationProblem(kClassificationCases[3], 40);
        }
        c.options[kReplace] = 1;
        c.options[kDoProximity] = 1;
        c.ntree = 40;
        Growth growth;
        growth.ntree = 40;
        // As many trees as the forest has, so there is just the one block. The seed is passed
        // again to the combination, which needs it to draw the ties alike.
        growth.blockTrees = 40;
        growth.seed = 42;
        const GrownForest here = growClassification(c, growth, true);
        ASSERT_EQ(here.status, 0) << setting.name;
        const Packed packed = packBlock(here.handle, 0);
        int h = here.handle;
        thornbeck_release(&h);
        int copy = 0;
        ASSERT_EQ(unpackBlock(packed, copy), 0) << setting.name;
        const GrownForest sent = combineClassification(c, {copy}, 42);
        thornbeck_release(&copy);
        ASSERT_EQ(sent.status, 0) << setting.name;
        EXPECT_EQ(sent.nodeState, here.nodeState) << setting.name;
        EXPECT_EQ(sent.oobVotes, here.oobVotes) << setting.name;
        EXPECT_EQ(sent.oobClass, here.oobClass) << setting.name;
        EXPECT_SAME(sent.oobErrorRate, here.oobErrorRate, here.oobErrorRate.size()) << setting.name;
        EXPECT_SAME(sent.proximity, here.proximity, here.proximity.size()) << setting.name;
        EXPECT_SAME(sent.importance, here.importance, here.importance.size()) << setting.name;
        EXPECT_EQ(sent.testVotes, here.testVotes) << setting.name;
        EXPECT_EQ(sent.testClass, here.testClass) << setting.name;
        EXPECT_SAME(sent.testErrorRate, here.testErrorRate, here.testErrorRate.size()) << setting.name;
    }
}

TEST(BlockTransfer, DamagedBlocksAreRefused) {
    ClassRFCall c = classificationProblem(kClassificationCases[1], 5);
    Growth growth;
    growth.ntree = 5;
    growth.blockTrees = 5;
    const GrownForest block = growClassification(c, growth, true);
    ASSERT_EQ(block.status, 0);
    const Packed good = packBlock(block.handle, 0);
    int h = block.handle;
    thornbeck_release(&h);
    int handle = 0;
    // The undamaged block must be accepted first; otherwise the refusals below would prove
    // nothing.
    ASSERT_EQ(unpackBlock(good, handle), 0);
    thornbeck_release(&handle);

    // Every truncation, and a flipped value anywhere, fails the layout or the checksum.
    for (size_t keep = 0; keep < good.ints.size(); keep += 1 + good.ints.size() / 50) {
        Packed cut = good;
        cut.ints.resize(keep);
        EXPECT_EQ(unpackBlock(cut, handle), 19) << keep;
    }
    for (size_t at = 0; at < good.ints.size(); at += 1 + good.ints.size() / 50) {
        Packed flipped = good;
        // Turns over a single bit of one integer, in the header or in the data, depending on the
        // position.
        flipped.ints[at] ^= 0x40;
        EXPECT_EQ(unpackBlock(flipped, handle), 19) << at;
    }
    Packed shorter = good;
    shorter.doubles.pop_back();
    EXPECT_EQ(unpackBlock(shorter, handle), 19);

    // Trees that would route outside themselves, with a valid checksum.
    using thornbeck::blocks::BlockResult;
    // These changes are made to the unpacked block, which is then packed again with a matching
    // checksum. The refusal therefore has to come from the checks of the trees and counts
    // themselves.
    struct Damage {
        const char *what;
        void (*apply)(BlockResult &);
    };
    const Damage damages[] = {
        {"a daughter before its node", [](BlockResult &b) {
             for (size_t i = 0; i < b.nodeState.size(); ++i)
                 if (b.nodeState[i] == 1) {
                     // Nodes are numbered from 1, so this sends the first split node's left
                     // daughter back to the root, and a case routed there would go round without
                     // end.
                     b.childPair[2 * i] = 1;
                     return;
                 }
         }},
        {"a daughter past the tree", [](BlockResult &b) { b.childPair[1] = b.nodeCount[0] + 1; }},
        {"a variable out of range", [](BlockResult &b) { b.splitVar[0] = b.nVar + 1; }},
        {"an unknown state", [](BlockResult &b) { b.nodeState[0] = 7; }},
        {"a class out of range", [](BlockResult &b) {
             for (size_t i = 0; i < b.nodeState.size(); ++i)
                 if (b.nodeState[i] == -1) {
                     // Classes count from 1 to nClass, so this is the first number outside the
                     // range. A terminal node is chosen because its class is what a case would be
                     // given.
                     b.nodeClass[i] = b.nClass + 1;
                     return;
                 }
         }},
        {"node counts that do not add up", [](BlockResult &b) { b.nodeCount[0] += 2; }},
        {"in-bag words missing", [](BlockResult &b) { b.inBag.pop_back(); }},
        {"a level count over 32", [](BlockResult &b) { b.levelCount[0] = 33; }},
    };
    for (const Damage &d : damages) {
        // Unpacked anew for each kind of damage, so each refusal is due to that one change.
        BlockResult b;
        ASSERT_TRUE(thornbeck::blocks::unpack(good.ints.data(), static_cast<long>(good.ints.size()), good.doubles.data(),
                                              static_cast<long>(good.doubles.size()), b));
        d.apply(b);
        long nInts = 0, nDoubles = 0;
        // Sized after the damage was done, since removing an in-bag word shortens the packed form.
        thornbeck::blocks::packedSize(b, nInts, nDoubles);
        Packed damaged{std::vector<int>(nInts), std::vector<double>(nDoubles)};
        thornbeck::blocks::pack(b, damaged.ints.data(), damaged.doubles.data());
        EXPECT_EQ(unpackBlock(damaged, handle), 19) << d.what;
    }
}

}  // namespace
