// Golden digests of whole trainer runs: every output array of a few full
// regRF and classRF calls on fixed data and seeds, and of forests grown in
// blocks on several threads (with importance), hashed and compared with
// the digests committed beside this file. A change that alters any result,
// however slightly, shows here by array name.
//
// When a change of results is intended (a new rule, or a new order of equal
// keys in the standalone host's sort), regenerate deliberately:
//   THORNBECK_REGENERATE_GOLDEN=1 <build>/bin/golden_tests
// which rewrites tests/golden/digests.txt; review and commit that diff.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "blocks/grown_forest.h"
#include "classification/classrf_fixture.h"
#include "regression/regression_fixture.h"

namespace {

using namespace thornbeck::testing;

// The digest covers bytes, not values: 0.0 and -0.0 hash differently, and so do the same numbers
// held in another element type. It also depends on the machine's byte order. T must be a plain
// type without padding. An empty vector gives the starting value, so it still has a digest to
// compare.
template <typename T>
std::uint64_t digestOf(const std::vector<T> &v) {
    // FNV-1a over the bytes, so a flipped bit anywhere changes the digest.
    std::uint64_t h = 1469598103934665603ULL;
    const auto *bytes = reinterpret_cast<const unsigned char *>(v.data());
    for (std::size_t i = 0; i < v.size() * sizeof(T); ++i) {
        // The byte is mixed in before the multiplication, so it spreads upwards at once. The
        // multiplier is odd, which makes each step reversible modulo 2^64: two arrays of equal
        // length that differ in one byte cannot meet again later. Overflow is intended and well
        // defined for unsigned types.
        h ^= bytes[i];
        h *= 1099511628211ULL;
    }
    return h;
}

using Digests = std::map<std::string, std::uint64_t>;

// The path is fixed when the file is compiled, so the tests read and rewrite the digests in the
// source tree, which must still be there at run time. A relative __FILE__ is resolved against the
// working directory.
std::filesystem::path goldenFile() {
    return std::filesystem::path(__FILE__).parent_path() / "digests.txt";
}

// The format is one name and one hexadecimal digest, separated by white space, so names must not
// contain blanks. A file that cannot be opened gives an empty map, which compare reports. A digest
// that does not start with a hexadecimal number makes stoull throw.
Digests readGolden() {
    Digests d;
    std::ifstream in(goldenFile());
    std::string name;
    std::string hex;
    while (in >> name >> hex) d[name] = std::stoull(hex, nullptr, 16);
    return d;
}

// Collected over the whole program; written once at the end when
// regenerating.
Digests &computed() {
    // A function-local static is built on first use, so it does not depend on initialization
    // order. Tests fill it under keys of the form run.array, and GoldenWriter reads it after the
    // last test.
    static Digests d;
    return d;
}

// Only the exact value 1 switches regeneration on; an unset, empty or 0 variable leaves the
// comparison in force.
bool regenerating() {
    const char *flag = std::getenv("THORNBECK_REGENERATE_GOLDEN");
    return flag != nullptr && std::string(flag) == "1";
}

// Each test records the arrays of a run and then calls compare with the same run name. An array
// that is not recorded is not checked, however much it changes.
class GoldenRun : public ::testing::Test {
protected:
    // Recording the same run and array twice keeps only the later digest, so names within a run
    // must differ.
    template <typename T>
    void record(const std::string &run, const std::string &array, const std::vector<T> &v) {
        computed()[run + "." + array] = digestOf(v);
    }

    void compare(const std::string &run) {
        // While regenerating, the old digests are expected to differ, so the test only collects.
        if (regenerating()) return;
        const Digests golden = readGolden();
        // ASSERT leaves compare, not the calling test, which goes on with its next run if it has
        // one.
        ASSERT_FALSE(golden.empty()) << "no golden digests at " << goldenFile();
        int checked = 0;
        for (const auto &[name, digest] : computed()) {
            // The map holds the runs of earlier tests too, so other names are skipped. The dot
            // belongs to the prefix: without it, "unsupervised" would also match
            // "unsupervised_blocks.oobClass".
            if (name.rfind(run + ".", 0) != 0) continue;
            const auto it = golden.find(name);
            ASSERT_NE(it, golden.end()) << name << " has no golden digest";
            EXPECT_EQ(it->second, digest) << name << " differs from its golden digest";
            ++checked;
        }
        // Without this count, a run name that matches no recorded array would pass with nothing
        // compared.
        EXPECT_GT(checked, 0);
        // And every golden digest of the run was computed: an array that is
        // no longer recorded is a difference too.
        for (const auto &[name, digest] : golden)
            if (name.rfind(run + ".", 0) == 0) {
                EXPECT_EQ(computed().count(name), 1U) << name << " has a golden digest but was not computed";
            }
    }
};

// Every run named in the golden file was run (when all tests run): a
// golden run that no test computes any more is a difference too.
TEST(GoldenFile, NamesOnlyRunsThatATestComputes) {
    // The list is kept by hand and must match the run names used in the tests below, so a new run
    // needs an entry here. During regeneration this test still reads the old file, because the new
    // one is written after all tests. Dropping a run therefore makes it fail once more during that
    // pass.
    const char *runs[] = {"regression_full", "regression_conditional", "classification_full", "unsupervised",
                          "stratified_weighted", "regression_blocks", "classification_blocks",
                          "unsupervised_blocks", "factors_regression", "factors_classes_2", "factors_classes_3"};
    // With no golden file the loop has nothing to visit and the test passes; compare reports that
    // case.
    for (const auto &[name, digest] : readGolden()) {
        bool known = false;
        for (const char *run : runs) known = known || name.rfind(std::string(run) + ".", 0) == 0;
        EXPECT_TRUE(known) << name << " belongs to no golden run";
    }
}

// The widest regression run, recording nineteen arrays. fillRandom takes the number of cases, then
// of variables, then a seed and the level counts, so this is 120 cases of five variables, the last
// with 6 levels.
TEST_F(GoldenRun, RegressionWithImportanceTestSetProximityAndBiasCorrection) {
    RegRFCall call;
    fillRandom(call, 120, 5, 11, {1, 1, 1, 1, 6});
    call.ntree = 25;
    call.nVarTry = 2;
    call.minNodeSize = 3;
    call.doImportance = 1;
    call.doLocalImportance = 1;
    call.permRepeats = 2;
    call.doProximity = 1;
    call.biasCorr = 1;
    call.keepLastPermutation = 1;
    call.hasTest = 1;
    call.testLabelled = 1;
    call.nTest = 30;
    // x holds the cases one after another, five values each, so this copies the first 30 training
    // cases. The test set thus repeats data the forest was trained on, which is enough for a
    // digest but says nothing about accuracy.
    call.xTest.assign(call.x.begin(), call.x.begin() + 30 * 5);
    call.yTest.assign(call.y.begin(), call.y.begin() + 30);
    // Seeding just before the run makes the digests independent of draws made by earlier tests, so
    // the test can run alone or in any order.
    hostSetSeed(2027);
    call.run();
    const std::string run = "regression_full";
    record(run, "oobPred", call.oobPred);
    record(run, "importance", call.importance);
    record(run, "importanceSD", call.importanceSD);
    record(run, "localImportance", call.localImportance);
    record(run, "proximity", call.proximity);
    record(run, "nodeCount", call.nodeCount);
    record(run, "nodeState", call.nodeState);
    record(run, "splitVar", call.splitVar);
    record(run, "splitPoint", call.splitPoint);
    record(run, "nodeValue", call.nodeValue);
    record(run, "nodeSumSq", call.nodeSumSq);
    record(run, "splitGain", call.splitGain);
    record(run, "oobMse", call.oobMse);
    record(run, "testPred", call.testPred);
    record(run, "testMse", call.testMse);
    record(run, "proxTest", call.proxTest);
    record(run, "biasCoef", call.biasCoef);
    record(run, "keptInBag", call.keptInBag);
    record(run, "lastPermutedX", call.lastPermutedX);
    compare(run);
}

TEST_F(GoldenRun, RegressionConditionalImportanceWithoutReplacement) {
    RegRFCall call;
    fillRandom(call, 90, 4, 12);
    call.ntree = 20;
    call.nVarTry = 3;
    call.replace = 0;
    // 60 of 90 cases drawn without replacement leave 30 out of each tree, and those are what the
    // out-of-bag results rest on.
    call.sampleSize = 60;
    call.doImportance = 1;
    call.condMaxSplits = 4;
    // 16 is 4 times 4, the square of the number of variables, and each entry is switched on. A
    // change to the number of variables above has to be carried over to this size.
    call.condVarMask.assign(16, 1);
    call.keepLastPermutation = 1;
    call.doProximity = 1;
    call.oobProx = 1;
    hostSetSeed(7);
    call.run();
    const std::string run = "regression_conditional";
    record(run, "oobPred", call.oobPred);
    record(run, "importance", call.importance);
    record(run, "importanceSD", call.importanceSD);
    record(run, "proximity", call.proximity);
    record(run, "splitPoint", call.splitPoint);
    record(run, "nodeValue", call.nodeValue);
    record(run, "oobMse", call.oobMse);
    record(run, "lastGroupCode", call.lastGroupCode);
    record(run, "lastPermutedX", call.lastPermutedX);
    compare(run);
}

TEST_F(GoldenRun, ClassificationWithImportanceTestSetAndProximity) {
    ClassRFCall call;
    // The argument order differs from fillRandom: the seed comes first, then variables, cases and
    // classes. This is 150 cases of five variables in three classes, with one 12-level factor.
    fillRandomProblem(call, 21, 5, 150, 3, 40, {12});
    call.ntree = 30;
    call.nVarTry = 2;
    call.options[kDoImportance] = 1;
    call.options[kDoLocalImportance] = 1;
    call.options[kDoProximity] = 1;
    call.options[kKeepForest] = 1;
    call.options[kReplace] = 1;
    call.options[kKeepInBag] = 1;
    call.options[kKeepLastPermutation] = 1;
    call.condMaxSplits = 3;
    call.hasTest = 1;
    call.testLabelled = 1;
    call.nTest = 40;
    // The first 40 cases are reused as the test set, and their labels are copied alongside so that
    // test error rates can be computed.
    call.xTest.assign(call.x.begin(), call.x.begin() + 40 * 5);
    call.testLabel.assign(call.classLabel.begin(), call.classLabel.begin() + 40);
    hostSetSeed(99);
    call.run();
    const std::string run = "classification_full";
    record(run, "oobClass", call.oobClass);
    record(run, "oobVotes", call.oobVotes);
    record(run, "importance", call.importance);
    record(run, "importanceSD", call.importanceSD);
    record(run, "localImportance", call.localImportance);
    record(run, "proximity", call.proximity);
    record(run, "nodeCount", call.nodeCount);
    record(run, "nodeState", call.nodeState);
    record(run, "splitVar", call.splitVar);
    record(run, "childPair", call.childPair);
    record(run, "nodeClass", call.nodeClass);
    record(run, "splitPoint", call.splitPoint);
    record(run, "splitGain", call.splitGain);
    record(run, "oobErrorRate", call.oobErrorRate);
    record(run, "testVotes", call.testVotes);
    record(run, "testClass", call.testClass);
    record(run, "testErrorRate", call.testErrorRate);
    record(run, "proxTest", call.proxTest);
    record(run, "keptInBag", call.keptInBag);
    record(run, "lastGroupCode", call.lastGroupCode);
    record(run, "lastPermutedX", call.lastPermutedX);
    compare(run);
}

// Two separate runs share this test. Each has its own call object, seed and run name, so the
// second does not depend on the state the first leaves behind.
TEST_F(GoldenRun, UnsupervisedStratifiedWeighted) {
    ClassRFCall call;
    call.options[kAddSyntheticClass] = 1;  // before the data: it doubles the cases
    fillRandomProblem(call, 5, 4, 80, 2, 25);
    call.options[kDoProximity] = 1;
    call.options[kOobProx] = 1;
    call.options[kKeepForest] = 1;
    call.ntree = 20;
    call.nVarTry = 2;
    hostSetSeed(3);
    call.run();
    const std::string run = "unsupervised";
    // Here x counts as an output, unlike in the supervised runs, so the values standing in it
    // after the run, synthetic cases included, are fixed too.
    record(run, "x", call.x);
    record(run, "oobClass", call.oobClass);
    record(run, "proximity", call.proximity);
    record(run, "splitPoint", call.splitPoint);
    record(run, "nodeClass", call.nodeClass);
    record(run, "oobErrorRate", call.oobErrorRate);
    compare(run);

    ClassRFCall strata;
    fillRandomProblem(strata, 6, 4, 100, 2, 30);
    strata.options[kStratify] = 1;
    strata.options[kKeepForest] = 1;
    // Strata are numbered from 1, with 50 cases in each. sampleSize then has one entry for each
    // stratum: 30 cases from the first and 20 from the second.
    strata.stratum.assign(100, 1);
    for (int i = 50; i < 100; ++i) strata.stratum[i] = 2;
    strata.sampleSize = {30, 20};
    strata.useClassWeights = 1;
    strata.classWeight = {1.0, 3.0};
    strata.ntree = 20;
    strata.nVarTry = 2;
    hostSetSeed(4);
    strata.run();
    const std::string run2 = "stratified_weighted";
    // The weights are an input, but they are recorded after the run, so a change in how the run
    // treats them shows as well.
    record(run2, "classWeight", strata.classWeight);
    record(run2, "oobClass", strata.oobClass);
    record(run2, "splitPoint", strata.splitPoint);
    record(run2, "nodeClass", strata.nodeClass);
    record(run2, "oobErrorRate", strata.oobErrorRate);
    compare(run2);
}

// Forests grown in blocks: the trees of every block, the combined outputs.
TEST_F(GoldenRun, RegressionGrownInBlocks) {
    RegRFCall call;
    fillRandom(call, 110, 5, 21, {1, 1, 4, 1, 1});
    call.ntree = 25;
    call.nVarTry = 2;
    call.doImportance = 1;
    call.doLocalImportance = 1;
    call.permRepeats = 2;
    call.doProximity = 1;
    call.oobProx = 1;
    call.biasCorr = 1;
    call.keepLastPermutation = 1;
    call.hasTest = 1;
    call.testLabelled = 1;
    call.nTest = 20;
    call.xTest.assign(call.x.begin(), call.x.begin() + 20 * 5);
    call.yTest.assign(call.y.begin(), call.y.begin() + 20);
    Growth growth;
    // 25 trees in blocks of 7 make blocks of 7, 7, 7 and 4, so the last one is short. Three
    // threads share four blocks, and the digests must not depend on which thread finishes first.
    growth.ntree = 25;
    growth.blockTrees = 7;
    growth.threads = 3;
    // The seed travels in the growth settings, so this test does not call hostSetSeed.
    growth.seed = 2031;
    const GrownForest g = growRegression(call, growth);
    // A failed growth stops here, before incomplete arrays are digested and, when regenerating,
    // written out as golden.
    ASSERT_EQ(g.status, 0);
    const std::string run = "regression_blocks";
    record(run, "nodeCount", g.nodeCount);
    record(run, "nodeState", g.nodeState);
    record(run, "leftChild", g.leftChild);
    record(run, "splitVar", g.splitVar);
    record(run, "splitPoint", g.splitPoint);
    record(run, "nodeValue", g.nodeValue);
    record(run, "splitGain", g.splitGain);
    record(run, "keptInBag", g.keptInBag);
    record(run, "oobPred", g.oobPred);
    record(run, "oobMse", g.oobMse);
    record(run, "importance", g.importance);
    record(run, "importanceSD", g.importanceSD);
    record(run, "localImportance", g.localImportance);
    record(run, "proximity", g.proximity);
    record(run, "testPred", g.testPred);
    record(run, "testMse", g.testMse);
    record(run, "proxTest", g.proxTest);
    record(run, "biasCoef", g.biasCoef);
    record(run, "lastPermutedX", g.lastPermutedX);
    compare(run);
}

TEST_F(GoldenRun, ClassificationGrownInBlocks) {
    ClassRFCall call;
    fillRandomProblem(call, 23, 5, 140, 3, 35, {9});
    call.ntree = 26;
    call.nVarTry = 2;
    call.options[kDoImportance] = 1;
    call.options[kDoLocalImportance] = 1;
    call.options[kDoProximity] = 1;
    call.options[kReplace] = 1;
    call.options[kKeepLastPermutation] = 1;
    call.condMaxSplits = 3;
    call.hasTest = 1;
    call.testLabelled = 1;
    call.nTest = 30;
    call.xTest.assign(call.x.begin(), call.x.begin() + 30 * 5);
    call.testLabel.assign(call.classLabel.begin(), call.classLabel.begin() + 30);
    Growth growth;
    // 26 trees in blocks of 6 give four full blocks and one of 2.
    growth.ntree = 26;
    growth.blockTrees = 6;
    growth.threads = 3;
    // A negative seed is used on purpose here, so the digests also fix how its sign is handled.
    growth.seed = -404;
    const GrownForest g = growClassification(call, growth);
    ASSERT_EQ(g.status, 0);
    const std::string run = "classification_blocks";
    record(run, "nodeCount", g.nodeCount);
    record(run, "nodeState", g.nodeState);
    record(run, "childPair", g.childPair);
    record(run, "splitVar", g.splitVar);
    record(run, "splitPoint", g.splitPoint);
    record(run, "nodeClass", g.nodeClass);
    record(run, "splitGain", g.splitGain);
    record(run, "keptInBag", g.keptInBag);
    record(run, "oobClass", g.oobClass);
    record(run, "oobVotes", g.oobVotes);
    record(run, "oobErrorRate", g.oobErrorRate);
    record(run, "importance", g.importance);
    record(run, "importanceSD", g.importanceSD);
    record(run, "localImportance", g.localImportance);
    record(run, "proximity", g.proximity);
    record(run, "testVotes", g.testVotes);
    record(run, "testClass", g.testClass);
    record(run, "testErrorRate", g.testErrorRate);
    record(run, "proxTest", g.proxTest);
    record(run, "lastGroupCode", g.lastGroupCode);
    record(run, "lastPermutedX", g.lastPermutedX);
    compare(run);
}

TEST_F(GoldenRun, UnsupervisedGrownInBlocks) {
    ClassRFCall call;
    call.options[kAddSyntheticClass] = 1;  // before the data: it doubles the cases
    fillRandomProblem(call, 7, 4, 70, 2, 20);
    call.options[kDoImportance] = 1;
    call.options[kDoProximity] = 1;
    call.options[kOobProx] = 1;
    call.ntree = 15;
    call.nVarTry = 2;
    Growth growth;
    // 15 trees in blocks of 4 end in a block of 3, shared by two threads.
    growth.ntree = 15;
    growth.blockTrees = 4;
    growth.threads = 2;
    growth.seed = 5;
    const GrownForest g = growClassification(call, growth);
    ASSERT_EQ(g.status, 0);
    const std::string run = "unsupervised_blocks";
    record(run, "nodeCount", g.nodeCount);
    record(run, "nodeState", g.nodeState);
    record(run, "splitPoint", g.splitPoint);
    record(run, "nodeClass", g.nodeClass);
    record(run, "oobClass", g.oobClass);
    record(run, "oobVotes", g.oobVotes);
    record(run, "oobErrorRate", g.oobErrorRate);
    record(run, "importance", g.importance);
    record(run, "importanceSD", g.importanceSD);
    record(run, "proximity", g.proximity);
    compare(run);
}

// Factors of up to 32 levels in forests grown in blocks: the subset
// searches (exhaustive, the two-class ordered one, random subsets) and the
// regression's level means, whose forests the wider factor searches leave
// as they were.
TEST_F(GoldenRun, FactorsUpTo32LevelsGrownInBlocks) {
    RegRFCall reg;
    // The factors have 12 and 32 levels. At 32 a subset code uses all bits of a 32-bit integer,
    // the sign bit included, so this is the edge where signed handling would show.
    fillRandom(reg, 150, 4, 77, {12, 1, 32, 1});
    reg.nVarTry = 2;
    reg.doImportance = 1;
    // The same settings serve the regression and both classifications: 12 trees in blocks of 5, 5
    // and 2. The tree count is given only here, not in the calls.
    Growth growth;
    growth.ntree = 12;
    growth.blockTrees = 5;
    growth.threads = 2;
    growth.seed = 321;
    const GrownForest r = growRegression(reg, growth);
    ASSERT_EQ(r.status, 0);
    record("factors_regression", "splitVar", r.splitVar);
    record("factors_regression", "splitPoint", r.splitPoint);
    record("factors_regression", "nodeValue", r.nodeValue);
    record("factors_regression", "oobPred", r.oobPred);
    record("factors_regression", "importance", r.importance);
    compare("factors_regression");
    // The number of classes decides which subset searches can apply, so two and three classes are
    // separate runs. It also shifts the data seed, to 33 and 34.
    for (const int nClass : {2, 3}) {
        ClassRFCall call;
        fillRandomProblem(call, 31 + nClass, 4, 160, nClass, 40, {32, 12});
        call.nVarTry = 2;
        call.options[kReplace] = 1;
        call.options[kDoImportance] = 1;
        const GrownForest g = growClassification(call, growth);
        ASSERT_EQ(g.status, 0);
        // These built names must agree with factors_classes_2 and factors_classes_3 in the list of
        // known runs.
        const std::string run = "factors_classes_" + std::to_string(nClass);
        record(run, "splitVar", g.splitVar);
        record(run, "splitPoint", g.splitPoint);
        record(run, "nodeClass", g.nodeClass);
        record(run, "oobVotes", g.oobVotes);
        record(run, "importance", g.importance);
        compare(run);
    }
}

// Writes the digests after all tests when regenerating.
class GoldenWriter : public ::testing::Environment {
public:
    // The file is truncated and written from this program's digests alone. Regenerating with a
    // test filter would therefore drop the digests of the runs left out. The map is sorted by
    // name, so an unchanged result keeps its line and the diff shows only real changes.
    void TearDown() override {
        if (!regenerating()) return;
        std::ofstream out(goldenFile());
        for (const auto &[name, digest] : computed()) {
            // A fresh stream for each digest keeps the hexadecimal mode away from the file stream.
            // There is no prefix or padding; readGolden parses the digits in base 16.
            std::ostringstream hex;
            hex << std::hex << digest;
            out << name << ' ' << hex.str() << '\n';
        }
    }
};

// Registering during static initialization puts the writer in place before the tests start.
// GoogleTest takes ownership of the object, so it must not be deleted here.
const auto *const writer = ::testing::AddGlobalTestEnvironment(new GoldenWriter);

}  // namespace
