// Proximities of forests grown in blocks: the forest's one matrix equals the
// pair counts worked out from every tree's terminal nodes and in-bag flags,
// for any number of threads; each case's largest proximities equal the
// largest entries of its row of that matrix, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "blocks/grown_forest.h"
#include "combine/proximity_fold.h"

namespace {

using namespace thornbeck::testing;

// Compares the raw bytes, so two NaNs with the same bits count as equal while 0.0 and -0.0 do not.
// The sizes are compared first, which keeps memcmp inside both buffers, and empty vectors skip
// memcmp because their data() may be null.
template <typename T>
bool sameBits(const std::vector<T> &a, const std::vector<T> &b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

enum class Kind { regression, classification, unsupervised };

// A fixture forest: its inputs and what the library made of them.
struct Fixture {
    // Says which of reg and cls is filled; the other keeps its defaults and must not be grown. The
    // fields below repeat what both kinds have in common, so the helpers further down seldom need
    // to ask for the kind.
    Kind kind;
    RegRFCall reg;
    ClassRFCall cls;
    int nReal = 0, nVar = 0, nTest = 0;
    std::vector<double> xReal, xTest;  // one column per case
    std::vector<int> levelCount;
    int maxLevels = 1;
};

Fixture fixture(Kind kind, int nCase, bool oobProx, bool withTest) {
    Fixture f;
    f.kind = kind;
    if (kind == Kind::regression) {
        fillRandom(f.reg, nCase, 4, 91, {1, 3, 1, 1});
        f.reg.nVarTry = 2;
        f.reg.doProximity = 1;
        f.reg.oobProx = oobProx ? 1 : 0;
        if (withTest) {
            f.reg.hasTest = 1;
            f.reg.nTest = 23;
            // The test cases are copies of the last 23 training cases, 23 * 4 = 92 values from the
            // end of x, so nCase must be at least 23. With 150 cases they are cases 127 to 149,
            // counted from 0, and yTest takes the same ones.
            f.reg.xTest.assign(f.reg.x.end() - 23L * 4, f.reg.x.end());
            f.reg.yTest.assign(f.reg.y.end() - 23, f.reg.y.end());
            f.reg.testLabelled = 1;
        }
        f.nReal = nCase;
        f.nVar = 4;
        f.xReal = f.reg.x;
        f.levelCount = f.reg.levelCount;
        f.maxLevels = f.reg.maxLevels;
        f.nTest = withTest ? 23 : 0;
        f.xTest = f.reg.xTest;
    } else {
        if (kind == Kind::unsupervised) f.cls.options[kAddSyntheticClass] = 1;
        fillRandomProblem(f.cls, 5, 4, nCase, kind == Kind::unsupervised ? 2 : 3, 12, {4});
        f.cls.nVarTry = 2;
        f.cls.options[kReplace] = 1;
        f.cls.options[kDoProximity] = 1;
        f.cls.options[kOobProx] = oobProx ? 1 : 0;
        if (withTest) {
            f.cls.hasTest = 1;
            f.cls.nTest = 19;
            // Here the test cases are the first 19 training cases, 76 values from the front of x.
            f.cls.xTest.assign(f.cls.x.begin(), f.cls.x.begin() + 19L * 4);
        }
        f.nReal = nCase;
        f.nVar = 4;
        // Takes the first nCase columns only, whatever else x holds, so that xReal and nReal
        // always describe the same cases.
        f.xReal.assign(f.cls.x.begin(), f.cls.x.begin() + static_cast<long>(nCase) * 4);
        f.levelCount = f.cls.levelCount;
        f.maxLevels = f.cls.maxLevels;
        f.nTest = withTest ? 19 : 0;
        f.xTest = f.cls.xTest;
    }
    return f;
}

GrownForest grow(Fixture &f, const Growth &growth, bool keep) {
    return f.kind == Kind::regression ? growRegression(f.reg, growth, keep) : growClassification(f.cls, growth, keep);
}

// Every tree's terminal node of the cases of x (nCase x ntree, case fastest).
std::vector<int> terminalNodes(Fixture &f, GrownForest &g, std::vector<double> x, int nCase) {
    int nVar = f.nVar, ntree = g.ntree(), keepNodes = 1, no = 0, threads = 1, status = -1;
    std::vector<int> nodes(static_cast<size_t>(nCase) * ntree, 0);
    std::vector<double> pred(static_cast<size_t>(nCase), 0.0), unused(static_cast<size_t>(nCase) * ntree, 0.0);
    std::vector<int> levelCount = f.levelCount;
    int maxLevels = f.maxLevels;
    if (f.kind == Kind::regression) {
        double biasCoef[2] = {0.0, 0.0};
        thornbeck_regPredictTrees(x.data(), &nVar, &nCase, levelCount.data(), &maxLevels, &ntree, g.nodeCount.data(),
                                  g.nodeState.data(), g.leftChild.data(), g.rightChild.data(), g.splitVar.data(),
                                  g.splitPoint.data(), g.nodeValue.data(), &no, biasCoef, pred.data(), &no,
                                  unused.data(), &keepNodes, nodes.data(), &no, unused.data(), &threads, &status);
    } else {
        int nClass = f.cls.classes();
        // Equal cutoffs will do: votes and classes are thrown away, and only the terminal nodes
        // are returned.
        std::vector<double> cutoff(static_cast<size_t>(nClass), 1.0 / nClass);
        std::vector<double> votes(static_cast<size_t>(nClass) * nCase, 0.0);
        std::vector<int> predClass(static_cast<size_t>(nCase), 0), treeClass(static_cast<size_t>(nCase) * ntree, 0);
        thornbeck_classPredictTrees(x.data(), &nVar, &nCase, levelCount.data(), &maxLevels, &ntree,
                                    g.nodeCount.data(), g.nodeState.data(), g.childPair.data(), g.splitVar.data(),
                                    g.splitPoint.data(), g.nodeClass.data(), &nClass, cutoff.data(), votes.data(),
                                    predClass.data(), &no, treeClass.data(), &keepNodes, nodes.data(), &no,
                                    unused.data(), &threads, &status);
    }
    // An ASSERT cannot be used in a function that returns a value, so after a failure the test
    // goes on with whatever nodes holds.
    EXPECT_EQ(status, 0);
    return nodes;
}

// The proximities worked out pair by pair from the trees' terminal nodes
// and in-bag flags, normalised as a trainer normalises them.
struct Reference {
    // proximity is n x n and symmetric. proxTest has a row per test case and m + n columns, the m
    // test cases first and then the n training cases; it stays empty without test cases.
    std::vector<double> proximity, proxTest;
};

Reference reference(Fixture &f, GrownForest &g, bool oobProx) {
    const int n = f.nReal, m = f.nTest, ntree = g.ntree();
    const std::vector<int> node = terminalNodes(f, g, f.xReal, n);
    const std::vector<int> testNode = m > 0 ? terminalNodes(f, g, f.xTest, m) : std::vector<int>();
    // The in-bag flags are laid out like the nodes, case fastest: case i of tree t is at i + t *
    // n.
    auto in = [&](int t, int i) { return g.keptInBag[static_cast<size_t>(i) + static_cast<size_t>(t) * n] != 0; };
    Reference r;
    r.proximity.assign(static_cast<size_t>(n) * n, 0.0);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < j; ++i) {
            double shared = 0.0;
            int pairs = 0;
            for (int t = 0; t < ntree; ++t) {
                // Under the out-of-bag rule a tree counts for a pair only when exactly one of the
                // two is in its bag. With flags 1, 0, 1 for case i and 0, 0, 1 for case j, only
                // the first tree counts and pairs ends at 1.
                if (oobProx && in(t, i) == in(t, j)) continue;
                ++pairs;
                if (node[static_cast<size_t>(i) + static_cast<size_t>(t) * n] ==
                    node[static_cast<size_t>(j) + static_cast<size_t>(t) * n])
                    shared += 1.0;
            }
            // One division of two whole numbers, for example 21 / 70. The matrices are compared
            // bit for bit, so multiplying by 1 / ntree instead could differ in the last place. A
            // pair that no tree counts has shared 0 and stays at 0 rather than becoming 0 / 0.
            const double v = oobProx ? (pairs > 0 ? shared / static_cast<double>(pairs) : shared)
                                     : shared / static_cast<double>(ntree);
            r.proximity[static_cast<size_t>(i) + static_cast<size_t>(j) * n] = v;
            r.proximity[static_cast<size_t>(j) + static_cast<size_t>(i) * n] = v;
        }
    // The loop above leaves out i == j; i * (n + 1) is the diagonal, set to 1 by definition.
    for (int i = 0; i < n; ++i) r.proximity[static_cast<size_t>(i) * (n + 1)] = 1.0;
    if (m > 0) {
        r.proxTest.assign(static_cast<size_t>(m) * (m + n), 0.0);
        for (int c = 0; c < m + n; ++c)
            for (int i = 0; i < m; ++i) {
                // A test case's entry with itself stays 0, unlike the diagonal of the training
                // matrix. In-bag flags play no part in this block: every tree counts, even when
                // oobProx is set.
                if (c == i) continue;
                double shared = 0.0;
                for (int t = 0; t < ntree; ++t) {
                    const int other = c < m ? testNode[static_cast<size_t>(c) + static_cast<size_t>(t) * m]
                                            : node[static_cast<size_t>(c - m) + static_cast<size_t>(t) * n];
                    if (testNode[static_cast<size_t>(i) + static_cast<size_t>(t) * m] == other) shared += 1.0;
                }
                r.proxTest[static_cast<size_t>(i) + static_cast<size_t>(c) * m] = shared / static_cast<double>(ntree);
            }
    }
    return r;
}

// The seed is the same for every growth, so forests that differ only in threads, or in which of
// their blocks are grown, can be compared bit for bit.
Growth blocks(int ntree, int blockTrees, int threads) {
    Growth g;
    g.ntree = ntree;
    g.blockTrees = blockTrees;
    g.threads = threads;
    g.seed = 4711;
    return g;
}

struct Case {
    Kind kind;
    bool oobProx;
    bool withTest;
    const char *name;
};

// The second case joins the out-of-bag rule with test cases, which checks that the rule touches
// the training matrix and leaves the test proximities counting all trees.
const Case kCases[] = {
    {Kind::regression, false, true, "regression"},
    {Kind::regression, true, true, "regression, out-of-bag pairs"},
    {Kind::classification, false, true, "classification"},
    {Kind::classification, true, false, "classification, out-of-bag pairs"},
    {Kind::unsupervised, false, false, "unsupervised"},
    {Kind::unsupervised, true, false, "unsupervised, out-of-bag pairs"},
};

TEST(BlockProximity, TheForestsMatrixIsThePairCountsOfItsTreesOnAnyNumberOfThreads) {
    for (const Case &c : kCases) {
        Fixture f = fixture(c.kind, 150, c.oobProx, c.withTest);
        // 70 trees: more than one batch of the fold, blocks of uneven size.
        GrownForest one = grow(f, blocks(70, 9, 1), true);
        ASSERT_EQ(one.status, 0) << c.name;
        const Reference ref = reference(f, one, c.oobProx);
        // The comparisons below read the vectors held in one, not the handle, so it can be
        // released here. The growths in the loop pass keep as false and have nothing to release.
        thornbeck_release(&one.handle);
        EXPECT_TRUE(sameBits(one.proximity, ref.proximity)) << c.name;
        if (c.withTest) {
            EXPECT_TRUE(sameBits(one.proxTest, ref.proxTest)) << c.name;
        }
        // 70 trees in blocks of 9 make 8 blocks, the last with 7 trees, so 15 threads are more
        // than there are blocks.
        for (const int threads : {2, 15}) {
            const GrownForest many = grow(f, blocks(70, 9, threads), false);
            ASSERT_EQ(many.status, 0) << c.name;
            EXPECT_TRUE(sameBits(many.proximity, one.proximity)) << c.name << ", " << threads << " threads";
            // Needs no withTest guard, since two empty vectors compare equal. The node counts on
            // the next line help tell trees that differ from a fold that differs.
            EXPECT_TRUE(sameBits(many.proxTest, one.proxTest)) << c.name << ", " << threads << " threads";
            EXPECT_TRUE(sameBits(many.nodeCount, one.nodeCount)) << c.name;
        }
    }
}

TEST(BlockProximity, ForestsCombinedAfterwardsFoldTheirTreesAsOneGrowth) {
    Fixture f = fixture(Kind::regression, 120, true, true);
    const GrownForest whole = grow(f, blocks(30, 4, 3), false);
    // 30 trees in blocks of 4 make 8 blocks. The first growth takes blocks 0 to 2, which is 12
    // trees, and the second starts at block 3 with the other 18. Both keep ntree at 30, the size
    // of the whole forest.
    Growth first = blocks(30, 4, 3);
    first.blockCount = 3;
    Growth rest = blocks(30, 4, 2);
    rest.firstBlock = 3;
    GrownForest a = grow(f, first, true), b = grow(f, rest, true);
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(b.status, 0);
    // The handles go in block order with the seed of the growths, and are released only after the
    // combining call has used them.
    const GrownForest joined = combineRegression(f.reg, {a.handle, b.handle}, 4711);
    thornbeck_release(&a.handle);
    thornbeck_release(&b.handle);
    ASSERT_EQ(joined.status, 0);
    EXPECT_TRUE(sameBits(joined.proximity, whole.proximity));
    EXPECT_TRUE(sameBits(joined.proxTest, whole.proxTest));
}

// Folded counts as the fold leaves them (random whole counts, and with
// out-of-bag pairs random in-bag flags), 16- or 32-bit.
thornbeck::combine::FoldedProximity foldedCounts(int nCase, int ntree, bool wide, bool oobProx, int threads) {
    thornbeck::combine::FoldedProximity f;
    f.nCase = nCase;
    f.ntree = ntree;
    f.threads = threads;
    f.held = true;
    // One count for each unordered pair, so 700 cases give 244650. The cast comes first so that
    // the product is not worked out in int.
    const std::size_t pairs = static_cast<std::size_t>(nCase) * (nCase - 1) / 2;
    std::uint32_t state = 12345;
    // A fixed start and unsigned arithmetic that wraps give the same sequence on every run. The
    // remainder by ntree + 1 below keeps each count between 0 and ntree.
    const auto next = [&state] { return state = state * 1664525U + 1013904223U; };
    if (wide) {
        for (std::size_t k = 0; k < pairs; ++k) f.count32.push_back(next() % (static_cast<std::uint32_t>(ntree) + 1));
    } else {
        for (std::size_t k = 0; k < pairs; ++k)
            f.count16.push_back(static_cast<std::uint16_t>(next() % (static_cast<std::uint32_t>(ntree) + 1)));
    }
    if (oobProx) {
        // A bit per tree, rounded up to whole words: 40 trees take 2 words and 70040 take 2189.
        f.bagWords = (ntree + 31) / 32;
        for (int k = 0; k < nCase * f.bagWords; ++k) f.bag.push_back(next());
    }
    return f;
}

TEST(FoldedProximity, WritingWhileGivingTheCountsBackWritesTheSameMatrixOnce) {
    // 700 cases on 1 and 3 threads: several bands of columns, the last one
    // short, counts spread over many pages.
    for (const bool wide : {false, true}) {
        for (const bool oobProx : {false, true}) {
            for (const int threads : {1, 3}) {
                const std::string name = std::string(wide ? "32" : "16") + "-bit, " + (oobProx ? "oob, " : "") +
                                         std::to_string(threads) + " threads";
                const int n = 700;
                // wide counts as 0 or 1 here, giving 40 or 70040 trees; the larger number is past
                // 65535 and so needs the 32-bit counts.
                thornbeck::combine::FoldedProximity f = foldedCounts(n, 70000 * wide + 40, wide, oobProx, threads);
                std::vector<double> kept(static_cast<std::size_t>(n) * n, -1.0), given(kept);
                // write has to come first, as writeAndRelease empties the counts it reads. Both
                // matrices start at -1, which is no proximity, so an entry that only one of the
                // two calls fills shows up as a difference.
                f.write(kept.data());
                f.writeAndRelease(given.data());
                EXPECT_TRUE(sameBits(given, kept)) << name;
                EXPECT_TRUE(f.released) << name;
                EXPECT_TRUE(f.count16.empty() && f.count32.empty() && f.bag.empty()) << name;
                // A second copy cannot pass for the proximities.
                std::vector<double> again(kept.size(), 0.0);
                f.writeAndRelease(again.data());
                // v != v holds only for NaN. The matrix starts at 0, so an entry that the second
                // call left alone would fail here.
                EXPECT_TRUE(std::all_of(again.begin(), again.end(), [](double v) { return v != v; })) << name;
            }
        }
    }
}

// Row i of the full matrix, the diagonal left out: its positive entries,
// largest first, equal ones by case number.
std::vector<std::pair<double, int>> rowOrder(const std::vector<double> &prox, int n, int i) {
    std::vector<std::pair<double, int>> row;
    for (int j = 0; j < n; ++j) {
        const double v = prox[static_cast<size_t>(i) + static_cast<size_t>(j) * n];
        if (j != i && v > 0.0) row.emplace_back(v, j);
    }
    std::sort(row.begin(), row.end(), [](const auto &a, const auto &b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    return row;
}

// neighbour and proximity hold k slots per case, slot s of case i at i * k + s, and count says how
// many of them are filled.
struct Top {
    int status = -1;
    std::vector<int> neighbour, count;
    std::vector<double> proximity;
};

// The dimensions come from the fixture and not from the forest, which lets a test pass some that
// do not match. The outputs start at -1, a value no right answer has, so a slot left unwritten is
// noticed.
Top topOf(GrownForest &g, Fixture &f, int k, bool oobProx, int threads) {
    Top top;
    int dims[2] = {f.nVar, f.nReal};
    int oob = oobProx ? 1 : 0;
    top.neighbour.assign(static_cast<size_t>(f.nReal) * k, -1);
    top.proximity.assign(static_cast<size_t>(f.nReal) * k, -1.0);
    top.count.assign(static_cast<size_t>(f.nReal), -1);
    thornbeck_topProximity(&g.handle, f.xReal.data(), dims, &k, &oob, &threads, top.neighbour.data(),
                           top.proximity.data(), top.count.data(), &top.status);
    return top;
}

TEST(TopProximity, EveryCasesLargestAreTheLargestOfItsRowOfTheFullMatrix) {
    for (const Case &c : kCases) {
        Fixture f = fixture(c.kind, 2000, c.oobProx, false);
        GrownForest g = grow(f, blocks(40, 5, 15), true);
        ASSERT_EQ(g.status, 0) << c.name;
        for (const int k : {1, 50}) {
            const Top top = topOf(g, f, k, c.oobProx, 15);
            ASSERT_EQ(top.status, 0) << c.name;
            // Rows are tallied rather than checked one by one, so a failure prints one line and
            // not up to 2000.
            int mismatched = 0, short_rows = 0;
            for (int i = 0; i < f.nReal; ++i) {
                const auto row = rowOrder(g.proximity, f.nReal, i);
                const int expected = static_cast<int>(std::min<size_t>(static_cast<size_t>(k), row.size()));
                if (expected < k) ++short_rows;
                bool same = top.count[static_cast<size_t>(i)] == expected;
                // Walks all k slots, not just the filled ones. With k = 50 and 30 positive
                // entries, slots 30 to 49 must hold neighbour 0 and proximity 0.
                for (int s = 0; same && s < k; ++s) {
                    const size_t at = static_cast<size_t>(i) * k + s;
                    const double v = s < expected ? row[static_cast<size_t>(s)].first : 0.0;
                    // The library numbers cases from 1 and rowOrder from 0, which leaves 0 free to
                    // mark an empty slot.
                    const int j = s < expected ? row[static_cast<size_t>(s)].second + 1 : 0;
                    same = top.neighbour[at] == j && std::memcmp(&top.proximity[at], &v, sizeof v) == 0;
                }
                if (!same) ++mismatched;
            }
            EXPECT_EQ(mismatched, 0) << c.name << ", k = " << k;
            // k = 1 fills every row of this data; a row shorter than k is
            // checked for its zeros too.
            if (k == 1) {
                EXPECT_EQ(short_rows, 0) << c.name;
            }
            const Top one = topOf(g, f, k, c.oobProx, 1);
            EXPECT_TRUE(sameBits(one.neighbour, top.neighbour) && sameBits(one.proximity, top.proximity) &&
                        sameBits(one.count, top.count))
                << c.name << ", 1 vs 15 threads";
        }
        thornbeck_release(&g.handle);
    }
}

TEST(TopProximity, RefusesWhatItCannotAnswer) {
    Fixture f = fixture(Kind::regression, 60, false, false);
    GrownForest g = grow(f, blocks(6, 2, 2), true);
    ASSERT_EQ(g.status, 0);
    // The plain call succeeds first, so each refusal below comes from the one thing changed.
    EXPECT_EQ(topOf(g, f, 3, false, 2).status, 0);
    // The out-of-bag rule needs the training cases: other cases are refused.
    Fixture fewer = f;
    fewer.nReal = 59;
    EXPECT_EQ(topOf(g, fewer, 3, true, 2).status, 12);
    EXPECT_EQ(topOf(g, fewer, 3, false, 2).status, 0);  // any cases without it
    Fixture wider = f;
    // Five variables for 60 cases would be 300 values, but xReal holds 240, so the refusal has to
    // come before the data is read.
    wider.nVar = 5;
    EXPECT_EQ(topOf(g, wider, 3, false, 2).status, 13);
    thornbeck_release(&g.handle);
    // The same call that succeeded above now gets status 10, because its handle has been released.
    EXPECT_EQ(topOf(g, f, 3, false, 2).status, 10);
}

}  // namespace
