// Threads a run lends to the trees of its blocks, and the combination's
// routing on threads, change nothing: forests large enough for the trees to
// share their steps (samples and nodes of thousands of cases), grown with
// fewer blocks than threads and with a last round of blocks smaller than
// the threads, equal the forest grown on one thread in every output; so do
// combinations on one thread and on many.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "grown_forest.h"

namespace {

using namespace thornbeck::testing;

template <typename T>
bool sameBits(const std::vector<T> &a, const std::vector<T> &b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

#define EXPECT_SAME(field) EXPECT_TRUE(sameBits(many.field, one.field)) << #field << ", " << label

// How the forest is cut into blocks, and the thread counts compared with one.
struct Split {
    const char *name;
    int ntree;
    int blockTrees;
    std::vector<int> threads;
};

// Fewer blocks than threads; a last round of two blocks on seven threads;
// one block of two trees on every thread.
const Split kSplits[] = {
    {"threeBlocks", 3, 1, {2, 5, 15}},
    {"lastRoundOfTwo", 9, 1, {7}},
    {"oneBlock", 2, 2, {15}},
};

void expectSameRegression(const GrownForest &many, const GrownForest &one, const std::string &label) {
    EXPECT_EQ(many.info, one.info) << label;
    EXPECT_EQ(many.nodeCount, one.nodeCount) << label;
    EXPECT_EQ(many.nodeState, one.nodeState) << label;
    EXPECT_EQ(many.leftChild, one.leftChild) << label;
    EXPECT_EQ(many.splitVar, one.splitVar) << label;
    EXPECT_SAME(splitPoint);
    EXPECT_SAME(nodeValue);
    EXPECT_SAME(nodeSumSq);
    EXPECT_SAME(splitGain);
    EXPECT_SAME(keptInBag);
    EXPECT_SAME(oobPred);
    EXPECT_SAME(oobCount);
    EXPECT_SAME(oobMse);
    EXPECT_SAME(importance);
    EXPECT_SAME(importanceSD);
    EXPECT_SAME(testPred);
    EXPECT_SAME(testMse);
    EXPECT_SAME(biasCoef);
}

void expectSameClassification(const GrownForest &many, const GrownForest &one, const std::string &label) {
    EXPECT_EQ(many.info, one.info) << label;
    EXPECT_EQ(many.nodeCount, one.nodeCount) << label;
    EXPECT_EQ(many.nodeState, one.nodeState) << label;
    EXPECT_EQ(many.childPair, one.childPair) << label;
    EXPECT_EQ(many.splitVar, one.splitVar) << label;
    EXPECT_EQ(many.nodeClass, one.nodeClass) << label;
    EXPECT_SAME(splitPoint);
    EXPECT_SAME(splitGain);
    EXPECT_SAME(keptInBag);
    EXPECT_SAME(oobVotes);
    EXPECT_SAME(oobClass);
    EXPECT_SAME(oobCount);
    EXPECT_SAME(oobErrorRate);
    EXPECT_SAME(importance);
    EXPECT_SAME(testVotes);
    EXPECT_SAME(testClass);
    EXPECT_SAME(testErrorRate);
}

// 12,000 cases: the regression trees share their steps from 1,024 cases a
// node on (and 32,768 cases visited a step). A labelled test set and bias correction, so that the combination
// routes test cases too and refits its line after every tree.
RegRFCall largeRegression(std::vector<int> levels = {}) {
    RegRFCall c;
    fillRandom(c, 12000, 6, 11, levels);
    c.nVarTry = 3;
    c.minNodeSize = 5;
    c.biasCorr = 1;
    c.hasTest = 1;
    c.testLabelled = 1;
    c.nTest = 500;
    c.xTest.assign(c.x.begin(), c.x.begin() + 500L * c.nVar);
    c.yTest.assign(c.y.begin(), c.y.begin() + 500);
    return c;
}

// 50,000 cases, three classes, 200 distinct values a variable (ties, and
// criteria that tie between variables) and a categorical variable.
ClassRFCall largeClassification(std::vector<int> levels = {5}) {
    ClassRFCall c;
    fillRandomProblem(c, 23, 6, 50000, 3, 200, levels);
    c.ntree = 1;
    c.nVarTry = 3;
    c.options[kReplace] = 1;
    c.hasTest = 1;
    c.testLabelled = 1;
    c.nTest = 400;
    c.xTest.assign(c.x.begin(), c.x.begin() + 400L * c.nVar);
    c.testLabel.assign(c.classLabel.begin(), c.classLabel.begin() + 400);
    return c;
}

TEST(LentThreads, RegressionForestsDoNotDependOnTheThreads) {
    RegRFCall c = largeRegression();
    for (const Split &split : kSplits) {
        Growth growth;
        growth.ntree = split.ntree;
        growth.blockTrees = split.blockTrees;
        growth.seed = 4;
        growth.threads = 1;
        const GrownForest one = growRegression(c, growth);
        ASSERT_EQ(one.status, 0) << split.name;
        for (int threads : split.threads) {
            growth.threads = threads;
            const GrownForest many = growRegression(c, growth);
            ASSERT_EQ(many.status, 0);
            expectSameRegression(many, one,
                                 std::string(split.name) + ", " + std::to_string(threads) + " threads");
        }
    }
}

// 140,000 cases of 100 distinct values a variable, so that runs of equal
// values carry different responses: the winners of the root and its
// daughters are sorted by the library's sort, whose parts the lent threads
// share from 65,536 positions on (the order of equal values then shows in
// the gains), and the nodes of a batch are chosen on the lent threads.
TEST(LentThreads, RegressionTreesSortingLargeNodesOnThreadsDoNotChange) {
    RegRFCall c;
    fillRandom(c, 140000, 4, 29);
    for (double &v : c.x) v = std::floor(v * 100.0) / 100.0;
    c.nVarTry = 2;
    c.minNodeSize = 5;
    Growth growth;
    growth.ntree = 2;
    growth.blockTrees = 2;
    growth.seed = 6;
    growth.threads = 1;
    const GrownForest one = growRegression(c, growth);
    ASSERT_EQ(one.status, 0);
    for (int threads : {3, 8}) {
        growth.threads = threads;
        const GrownForest many = growRegression(c, growth);
        ASSERT_EQ(many.status, 0);
        expectSameRegression(many, one, std::to_string(threads) + " threads");
    }
}

TEST(LentThreads, ClassificationForestsDoNotDependOnTheThreads) {
    ClassRFCall c = largeClassification();
    for (const Split &split : kSplits) {
        if (split.ntree > 3) continue;  // kept fast: the 50,000 cases are the point
        Growth growth;
        growth.ntree = split.ntree;
        growth.blockTrees = split.blockTrees;
        growth.seed = 9;
        growth.threads = 1;
        const GrownForest one = growClassification(c, growth);
        ASSERT_EQ(one.status, 0) << split.name;
        for (int threads : split.threads) {
            growth.threads = threads;
            const GrownForest many = growClassification(c, growth);
            ASSERT_EQ(many.status, 0);
            expectSameClassification(many, one,
                                     std::string(split.name) + ", " + std::to_string(threads) + " threads");
        }
    }
}

// Blocks grown apart and combined on 1, 2 and 13 threads: groups of trees
// that end inside a block and parts of cases of every size; trees that
// split on small factors, and on factors of more than 32 levels, whose
// level sets each tree carries.
class CombinationThreads : public ::testing::TestWithParam<int> {};

TEST_P(CombinationThreads, CombinedOutputsDoNotDependOnTheThreads) {
    const int levels = GetParam();
    RegRFCall reg = largeRegression({1, levels, 1, 1, 1, 1});
    ClassRFCall cls = largeClassification({levels});
    Growth growth;
    growth.ntree = 7;
    growth.blockTrees = 2;
    growth.seed = 6;
    growth.threads = 4;
    const GrownForest regBlocks = growRegression(reg, growth, true);
    const GrownForest clsBlocks = growClassification(cls, growth, true);
    ASSERT_EQ(regBlocks.status, 0);
    ASSERT_EQ(clsBlocks.status, 0);
    const GrownForest regOne = combineRegressionOn(reg, {regBlocks.handle}, 31, 1);
    const GrownForest clsOne = combineClassificationOn(cls, {clsBlocks.handle}, 31, 1);
    ASSERT_EQ(regOne.status, 0);
    ASSERT_EQ(clsOne.status, 0);
    for (int threads : {2, 13}) {
        const std::string label = std::to_string(threads) + " threads";
        const GrownForest regMany = combineRegressionOn(reg, {regBlocks.handle}, 31, threads);
        ASSERT_EQ(regMany.status, 0);
        expectSameRegression(regMany, regOne, "regression, " + label);
        const GrownForest clsMany = combineClassificationOn(cls, {clsBlocks.handle}, 31, threads);
        ASSERT_EQ(clsMany.status, 0);
        expectSameClassification(clsMany, clsOne, "classification, " + label);
    }
    int h1 = regBlocks.handle, h2 = clsBlocks.handle;
    thornbeck_release(&h1);
    thornbeck_release(&h2);
}

INSTANTIATE_TEST_SUITE_P(FactorLevels, CombinationThreads, ::testing::Values(5, 40));

}  // namespace
