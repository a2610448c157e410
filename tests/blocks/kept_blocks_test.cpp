// Blocks kept beside the trees a host holds: kept, restored with those
// trees and combined with blocks grown later, they give the forest grown at
// once, bit for bit; other trees or damaged vectors restore nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "blocks/grown_forest.h"

namespace {

using namespace thornbeck::testing;

// Checks that a forest survives being split, stored and rebuilt, comparing results byte by byte. A
// test grows a forest and keeps its handle, turns its blocks into a Kept pair of vectors and
// releases it. RegressionTrees or ClassificationTrees then plays the host, holding the same trees
// in padded arrays, and its restore() joins both halves into a new handle. That handle is combined
// with later blocks and compared with a forest grown in one call, or the inputs are damaged first
// and the restore has to fail with status 19.
template <typename T>
bool sameBits(const std::vector<T> &a, const std::vector<T> &b) {
    // Comparing bytes is stricter than == for doubles: 0.0 and -0.0 differ, while NaNs with the
    // same bits match. The empty check keeps memcmp away from the null pointers that empty vectors
    // may return.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

#define EXPECT_SAME(a, b) EXPECT_TRUE(sameBits(a, b)) << #a " vs " #b

// Both vectors belong together: a restore needs the two from the same keep call, at their exact
// lengths.
struct Kept {
    std::vector<int> ints;
    std::vector<double> doubles;
};

// Works in two calls, one for the lengths and one to fill buffers of that size, so the forest must
// stay registered throughout. EXPECT is used because gtest's ASSERT macros cannot return from a
// function that has a result.
Kept keepFrom(int handle, int firstBlock) {
    int sizes[2] = {0, 0};
    thornbeck_keptSize(&handle, &firstBlock, sizes);
    EXPECT_GT(sizes[0], 0);
    // The extra element gives both vectors real storage even at a length of 0; the resizes below
    // remove it, so that the lengths passed to a restore are the true ones.
    Kept k{std::vector<int>(static_cast<size_t>(sizes[0]) + 1), std::vector<double>(static_cast<size_t>(sizes[1]) + 1)};
    int status = -1;
    thornbeck_keep(&handle, &firstBlock, k.ints.data(), k.doubles.data(), &status);
    EXPECT_EQ(status, 0);
    k.ints.resize(static_cast<size_t>(sizes[0]));
    k.doubles.resize(static_cast<size_t>(sizes[1]));
    return k;
}

Kept keepAll(int handle) { return keepFrom(handle, 0); }

// Compact trees spread to `rows` slots per tree (width entries per node).
template <typename T>
std::vector<T> padded(const std::vector<T> &compact, const std::vector<int> &nodeCount, int rows, int width = 1) {
    // With node counts {3, 5} and rows 6, the first tree fills slots 0 to 2 and the second slots 6
    // to 10 of 12, and the other slots stay zero. rows must not be below the largest node count,
    // or a tree would run into the next one or past the end.
    std::vector<T> out(static_cast<size_t>(rows) * width * nodeCount.size(), T{});
    long from = 0;
    for (size_t t = 0; t < nodeCount.size(); ++t) {
        const long n = static_cast<long>(width) * nodeCount[t];
        // Source and target advance differently: from by the entries a tree really has, the target
        // by a full width * rows. At width 2 and rows 5 the second tree starts at entry 10.
        std::copy(compact.begin() + from, compact.begin() + from + n, out.begin() + static_cast<long>(t) * width * rows);
        from += n;
    }
    return out;
}

struct RegressionTrees {
    // These must stay declared ahead of the vectors: members are initialised in declaration order,
    // and each padded() call below reads rows.
    int nTree, rows;
    std::vector<int> nodeState, leftChild, rightChild, splitVar;
    std::vector<double> splitPoint, nodeValue, nodeSumSq, splitGain;
    // The forest's normalised proximities, from which the counts come back.
    std::vector<double> proximity, proxTest;

    // The rows are the largest tree's node count plus extraRows unused slots. The forest must have
    // been copied out and hold at least one tree, since the result of max_element is dereferenced.
    RegressionTrees(const GrownForest &g, int extraRows)
        : nTree(g.ntree()), rows(*std::max_element(g.nodeCount.begin(), g.nodeCount.end()) + extraRows),
          nodeState(padded(g.nodeState, g.nodeCount, rows)), leftChild(padded(g.leftChild, g.nodeCount, rows)),
          rightChild(padded(g.rightChild, g.nodeCount, rows)), splitVar(padded(g.splitVar, g.nodeCount, rows)),
          splitPoint(padded(g.splitPoint, g.nodeCount, rows)), nodeValue(padded(g.nodeValue, g.nodeCount, rows)),
          nodeSumSq(padded(g.nodeSumSq, g.nodeCount, rows)), splitGain(padded(g.splitGain, g.nodeCount, rows)),
          proximity(g.proximity), proxTest(g.proxTest) {}

    // Returns the library's status, 0 for success, and hands the new forest back through handle,
    // which the caller then releases. The Kept is taken by value, so the padding added here never
    // reaches the caller's vectors.
    int restore(Kept k, int &handle) {
        // The lengths are taken before the extra elements go on, so the library is told the true
        // sizes and a shortened vector is seen as short.
        int nInts = static_cast<int>(k.ints.size()), nDoubles = static_cast<int>(k.doubles.size());
        k.ints.push_back(0);
        k.doubles.push_back(0.0);  // valid pointers also for empty vectors
        int nProximity = static_cast<int>(proximity.size()), nProxTest = static_cast<int>(proxTest.size());
        int status = -1;
        thornbeck_regRestore(k.ints.data(), &nInts, k.doubles.data(), &nDoubles, &nTree, &rows, nodeState.data(),
                             leftChild.data(), rightChild.data(), splitVar.data(), splitPoint.data(),
                             nodeValue.data(), nodeSumSq.data(), splitGain.data(), proximity.data(), &nProximity,
                             proxTest.data(), &nProxTest, &handle, &status);
        return status;
    }
};

// The classification host differs in its node arrays: childPair has two entries per node and is
// padded with width 2, and nodeClass takes the place of the node values. There are no spare slots,
// so rows is exactly the largest tree's node count.
struct ClassificationTrees {
    int nTree, rows;
    std::vector<int> nodeState, childPair, splitVar, nodeClass;
    std::vector<double> splitPoint, splitGain, proximity, proxTest;

    explicit ClassificationTrees(const GrownForest &g)
        : nTree(g.ntree()), rows(*std::max_element(g.nodeCount.begin(), g.nodeCount.end())),
          nodeState(padded(g.nodeState, g.nodeCount, rows)), childPair(padded(g.childPair, g.nodeCount, rows, 2)),
          splitVar(padded(g.splitVar, g.nodeCount, rows)), nodeClass(padded(g.nodeClass, g.nodeCount, rows)),
          splitPoint(padded(g.splitPoint, g.nodeCount, rows)), splitGain(padded(g.splitGain, g.nodeCount, rows)),
          proximity(g.proximity), proxTest(g.proxTest) {}

    // As for regression, the true lengths are read before the vectors are padded.
    int restore(Kept k, int &handle) {
        int nInts = static_cast<int>(k.ints.size()), nDoubles = static_cast<int>(k.doubles.size());
        k.ints.push_back(0);
        k.doubles.push_back(0.0);
        int nProximity = static_cast<int>(proximity.size()), nProxTest = static_cast<int>(proxTest.size());
        int status = -1;
        thornbeck_classRestore(k.ints.data(), &nInts, k.doubles.data(), &nDoubles, &nTree, &rows, nodeState.data(),
                               childPair.data(), splitVar.data(), splitPoint.data(), nodeClass.data(),
                               splitGain.data(), proximity.data(), &nProximity, proxTest.data(), &nProxTest,
                               &handle, &status);
        return status;
    }
};

// Switches on importance, proximity, bias correction and a labelled test set, so that comparing
// two forests covers computed values rather than one-element placeholders.
RegRFCall regressionCall() {
    RegRFCall c;
    fillRandom(c, 61, 5, 7, {1, 4, 1, 1, 1});
    c.nVarTry = 2;
    c.doImportance = 1;
    c.doLocalImportance = 1;
    c.keepLastPermutation = 1;
    c.doProximity = 1;
    c.oobProx = 1;
    c.biasCorr = 1;
    c.hasTest = 1;
    c.testLabelled = 1;
    c.nTest = 17;
    // The first 17 training cases double as the test set, 17 * 5 = 85 values of x with the
    // matching 17 of y, so no separate data is needed.
    c.xTest.assign(c.x.begin(), c.x.begin() + 17L * c.nVar);
    c.yTest.assign(c.y.begin(), c.y.begin() + 17);
    return c;
}

// The unsupervised variant adds the synthetic class and has two classes instead of three. It goes
// without local importance, the last permutation and a test set, which only the supervised variant
// turns on.
ClassRFCall classificationCall(bool unsupervised) {
    ClassRFCall c;
    if (unsupervised) c.options[kAddSyntheticClass] = 1;
    fillRandomProblem(c, 17, 4, 70, unsupervised ? 2 : 3, 9, {5});
    c.nVarTry = 2;
    c.options[kReplace] = 1;
    c.options[kDoImportance] = 1;
    c.options[kDoProximity] = 1;
    if (!unsupervised) {
        c.options[kDoLocalImportance] = 1;
        c.options[kKeepLastPermutation] = 1;
        c.hasTest = 1;
        c.testLabelled = 1;
        c.nTest = 13;
        c.xTest.assign(c.x.begin(), c.x.begin() + 13L * c.nVar);
        c.testLabel.assign(c.classLabel.begin(), c.classLabel.begin() + 13);
    }
    return c;
}

// Blocks hold three trees, so 15 trees make blocks 0 to 4 and 9 trees blocks 0 to 2. blocksOf(15,
// 3) grows the remaining two blocks, the last six trees. The seed is the same for each plan,
// without which separately grown blocks could not match the forest grown at once.
Growth blocksOf(int ntree, int firstBlock = 0) {
    Growth g;
    g.ntree = ntree;
    g.blockTrees = 3;
    g.firstBlock = firstBlock;
    g.seed = 29;
    return g;
}

// Serves both kinds of forest: vectors that one kind does not use are empty on both sides and so
// compare equal. For the same reason two failed growths would match, which is why the tests assert
// the status first.
void expectSameForest(const GrownForest &a, const GrownForest &b) {
    EXPECT_SAME(a.nodeCount, b.nodeCount);
    EXPECT_SAME(a.nodeState, b.nodeState);
    EXPECT_SAME(a.splitVar, b.splitVar);
    EXPECT_SAME(a.splitPoint, b.splitPoint);
    EXPECT_SAME(a.splitGain, b.splitGain);
    EXPECT_SAME(a.nodeValue, b.nodeValue);
    EXPECT_SAME(a.childPair, b.childPair);
    EXPECT_SAME(a.nodeClass, b.nodeClass);
    EXPECT_SAME(a.keptInBag, b.keptInBag);
    EXPECT_SAME(a.oobPred, b.oobPred);
    EXPECT_SAME(a.oobCount, b.oobCount);
    EXPECT_SAME(a.oobMse, b.oobMse);
    EXPECT_SAME(a.oobVotes, b.oobVotes);
    EXPECT_SAME(a.oobClass, b.oobClass);
    EXPECT_SAME(a.oobErrorRate, b.oobErrorRate);
    EXPECT_SAME(a.importance, b.importance);
    EXPECT_SAME(a.importanceSD, b.importanceSD);
    EXPECT_SAME(a.localImportance, b.localImportance);
    EXPECT_SAME(a.proximity, b.proximity);
    EXPECT_SAME(a.testPred, b.testPred);
    EXPECT_SAME(a.testMse, b.testMse);
    EXPECT_SAME(a.testVotes, b.testVotes);
    EXPECT_SAME(a.testClass, b.testClass);
    EXPECT_SAME(a.testErrorRate, b.testErrorRate);
    EXPECT_SAME(a.proxTest, b.proxTest);
    EXPECT_SAME(a.biasCoef, b.biasCoef);
    EXPECT_SAME(a.lastGroupCode, b.lastGroupCode);
    EXPECT_SAME(a.lastPermutedX, b.lastPermutedX);
    EXPECT_SAME(a.levelSetWords, b.levelSetWords);
    EXPECT_SAME(a.levelSets, b.levelSets);
    EXPECT_SAME(a.nodeInBag, b.nodeInBag);
}

TEST(KeptBlocks, RegressionBlocksRestoredAndGrownOnAreTheForestGrownAtOnce) {
    RegRFCall c = regressionCall();
    const GrownForest whole = growRegression(c, blocksOf(15));
    ASSERT_EQ(whole.status, 0);
    // Kept registered, because keepAll needs a live handle.
    GrownForest first = growRegression(c, blocksOf(9), true);
    ASSERT_EQ(first.status, 0);
    const Kept kept = keepAll(first.handle);
    // Released before the restore, so the rebuilt forest can only come from the kept vectors and
    // the host's trees. The vectors copied into first remain usable.
    thornbeck_release(&first.handle);
    // Padding past the largest tree is not read.
    RegressionTrees trees(first, 3);
    int restored = 0;
    ASSERT_EQ(trees.restore(kept, restored), 0);
    GrownForest more = growRegression(c, blocksOf(15, 3), true);
    ASSERT_EQ(more.status, 0);
    // The restored blocks 0 to 2 go before blocks 3 and 4, in the order of the whole forest, and
    // the tie seed equals the growth seed 29.
    const GrownForest combined = combineRegression(c, {restored, more.handle}, 29);
    ASSERT_EQ(combined.status, 0);
    expectSameForest(combined, whole);
    // Kept again, the restored blocks are what was kept.
    EXPECT_SAME(keepAll(restored).ints, kept.ints);
    // Keeping again after the combination also shows that combining left the restored forest
    // registered and unchanged.
    EXPECT_SAME(keepAll(restored).doubles, kept.doubles);
    thornbeck_release(&restored);
    thornbeck_release(&more.handle);
}

TEST(KeptBlocks, ClassificationBlocksRestoredAndGrownOnAreTheForestGrownAtOnce) {
    // Runs the same round trip for three real classes and for the synthetic-class setup, where
    // real cases and all cases are counted separately.
    for (bool unsupervised : {false, true}) {
        ClassRFCall c = classificationCall(unsupervised);
        const GrownForest whole = growClassification(c, blocksOf(15));
        ASSERT_EQ(whole.status, 0);
        GrownForest first = growClassification(c, blocksOf(9), true);
        ASSERT_EQ(first.status, 0);
        const Kept kept = keepAll(first.handle);
        thornbeck_release(&first.handle);
        ClassificationTrees trees(first);
        int restored = 0;
        // The streamed flag tells which of the two variants failed.
        ASSERT_EQ(trees.restore(kept, restored), 0) << unsupervised;
        GrownForest more = growClassification(c, blocksOf(15, 3), true);
        ASSERT_EQ(more.status, 0);
        const GrownForest combined = combineClassification(c, {restored, more.handle}, 29);
        ASSERT_EQ(combined.status, 0) << unsupervised;
        expectSameForest(combined, whole);
        thornbeck_release(&restored);
        thornbeck_release(&more.handle);
    }
}

// Kept blocks carry their trees' level sets and in-bag counts: restored
// beside the host's trees, which hold none of them, they grow on to the
// forest grown at once.
TEST(KeptBlocks, BlocksWithWideFactorsRestoredAndGrownOnAreTheForestGrownAtOnce) {
    // Two of the four variables are factors with 60 and 45 levels, in both the regression and the
    // classification data.
    RegRFCall r;
    fillRandom(r, 150, 4, 13, {1, 60, 1, 45});
    r.nVarTry = 2;
    ClassRFCall c;
    fillRandomProblem(c, 19, 4, 150, 3, 9, {60, 45});
    c.nVarTry = 2;
    c.options[kReplace] = 1;
    for (const bool regression : {true, false}) {
        SCOPED_TRACE(regression);
        const GrownForest whole = regression ? growRegression(r, blocksOf(15)) : growClassification(c, blocksOf(15));
        ASSERT_EQ(whole.status, 0);
        // Guards the test itself: without level sets in the forest, comparing them later would
        // pass on empty vectors.
        ASSERT_FALSE(whole.levelSets.empty());
        GrownForest first = regression ? growRegression(r, blocksOf(9), true) : growClassification(c, blocksOf(9), true);
        const Kept kept = keepAll(first.handle);
        thornbeck_release(&first.handle);
        int restored = 0;
        // The host's trees are temporaries here and are gone once this statement ends, so the
        // combination below also shows that the restored forest does not depend on the caller's
        // arrays.
        ASSERT_EQ(regression ? RegressionTrees(first, 0).restore(kept, restored)
                             : ClassificationTrees(first).restore(kept, restored),
                  0);
        GrownForest more =
            regression ? growRegression(r, blocksOf(15, 3), true) : growClassification(c, blocksOf(15, 3), true);
        const GrownForest combined = regression ? combineRegression(r, {restored, more.handle}, 29)
                                                : combineClassification(c, {restored, more.handle}, 29);
        ASSERT_EQ(combined.status, 0);
        expectSameForest(combined, whole);
        thornbeck_release(&restored);
        thornbeck_release(&more.handle);
    }
}

// Uses many cases and few variables, so that anything stored per case would stand out against the
// limits below.
TEST(KeptBlocks, KeptBlocksHoldNeitherTreesNorPerCaseRunningOutputs) {
    RegRFCall c;
    fillRandom(c, 400, 3, 5);
    c.nVarTry = 1;
    GrownForest g = growRegression(c, blocksOf(12), true);
    ASSERT_EQ(g.status, 0);
    const Kept kept = keepAll(g.handle);
    thornbeck_release(&g.handle);
    // What stays per block: in-bag bits, node counts, gain sums, settings
    // and small headers; no node and no case has a value of its own.
    EXPECT_LT(static_cast<long>(kept.ints.size()), 4L * (12 * (400 / 32 + 1) + 200));
    // With three variables this allows 12 doubles, so even one double for each of the 400 cases
    // would fail. The limit on the ints works alike: 4 * (12 * 13 + 200) = 1424, against 4800 for
    // one int per case and tree.
    EXPECT_LE(static_cast<long>(kept.doubles.size()), 4L * c.nVar);
}

TEST(KeptBlocks, OtherTreesOrDamagedVectorsRestoreNothing) {
    RegRFCall c = regressionCall();
    // Seven trees do not divide evenly into blocks of three, so the last block is a short one.
    GrownForest g = growRegression(c, blocksOf(7), true);
    ASSERT_EQ(g.status, 0);
    const Kept kept = keepAll(g.handle);
    thornbeck_release(&g.handle);
    int handle = 0;
    {
        // The untouched trees must restore first; otherwise the refusals below could have some
        // cause other than the damage.
        RegressionTrees trees(g, 0);
        ASSERT_EQ(trees.restore(kept, handle), 0);
        thornbeck_release(&handle);
    }
    // One value of one tree changed: the checksum kept with the block covers it.
    for (int at : {0, 5, 40}) {
        // Built afresh on each pass, so that exactly one value differs from the kept forest.
        RegressionTrees trees(g, 0);
        trees.nodeValue[static_cast<size_t>(at)] += 1.0;
        EXPECT_EQ(trees.restore(kept, handle), 19) << at;
        // A refused restore leaves the handle at 0, so there is nothing to release.
        EXPECT_EQ(handle, 0);
    }
    {
        // Trees left over, or missing.
        RegressionTrees trees(g, 0);
        // Offers six trees where seven were kept.
        trees.nTree -= 1;
        EXPECT_EQ(trees.restore(kept, handle), 19);
        RegressionTrees more(g, 0);
        // Appends one tree's worth of zeroed slots. Each node array has to grow along with nTree,
        // because the library only learns nTree and rows and would otherwise read past the end of
        // the shorter ones.
        more.nodeState.resize(more.nodeState.size() + static_cast<size_t>(more.rows));
        more.leftChild.resize(more.nodeState.size());
        more.rightChild.resize(more.nodeState.size());
        more.splitVar.resize(more.nodeState.size());
        more.splitPoint.resize(more.nodeState.size());
        more.nodeValue.resize(more.nodeState.size());
        more.nodeSumSq.resize(more.nodeState.size());
        more.splitGain.resize(more.nodeState.size());
        more.nTree += 1;
        EXPECT_EQ(more.restore(kept, handle), 19);
        // Slots too few for the largest tree.
        RegressionTrees narrow(g, 0);
        // Without spare slots rows equals the largest tree's node count, so one less cannot hold
        // that tree. The arrays themselves keep their size, so reading them with the smaller row
        // count stays within bounds.
        narrow.rows -= 1;
        EXPECT_EQ(narrow.restore(kept, handle), 19);
    }
    {
        // Blocks grown apart keep no proximity counts: a combination takes
        // them from the trees, so the host's proximities are not read, and
        // neither other values nor another size stop the restore.
        RegressionTrees other(g, 0);
        // With 61 cases this is entry 123 of the 61 * 61 matrix; its mirror entry keeps the old
        // value.
        other.proximity[1 + static_cast<size_t>(c.nCase) * 2] += 0.01;
        EXPECT_EQ(other.restore(kept, handle), 0);
        thornbeck_release(&handle);
        RegressionTrees fewer(g, 0);
        // One value short: 1325 instead of 17 * 78 = 1326.
        fewer.proxTest.pop_back();
        EXPECT_EQ(fewer.restore(kept, handle), 0);
        thornbeck_release(&handle);
    }
    // One undamaged set of trees serves all the checks below, since restore() works on its own
    // copy of the kept vectors.
    RegressionTrees trees(g, 0);
    // Tries lengths from empty up to just below the full one. The step grows with the vector and
    // holds the loop to at most 40 restores: 400 ints give a step of 11 and 37 passes.
    for (size_t keep = 0; keep < kept.ints.size(); keep += 1 + kept.ints.size() / 40) {
        Kept cut = kept;
        cut.ints.resize(keep);
        EXPECT_EQ(trees.restore(cut, handle), 19) << keep;
    }
    for (size_t at = 0; at < kept.ints.size(); at += 1 + kept.ints.size() / 40) {
        Kept flipped = kept;
        // XOR with a nonzero mask flips one bit and so changes the value whatever it was; adding
        // or assigning a constant would not make that as plain.
        flipped.ints[at] ^= 0x40;
        EXPECT_EQ(trees.restore(flipped, handle), 19) << at;
    }
    Kept shorter = kept;
    // The ints are intact here, so the refusal has to come from the missing double alone.
    shorter.doubles.pop_back();
    EXPECT_EQ(trees.restore(shorter, handle), 19);
}

}  // namespace
