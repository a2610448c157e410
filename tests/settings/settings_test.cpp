// The settings the library decides for both hosts: defaults of every kind
// of forest, sample sizes with and without strata, a node capacity that
// never cuts a tree short whatever the node size, block sizes, threads, the
// memory check of the blocks' proximities, the bound on class weights and
// the synthetic cases; and the exported adapter's vector layout.
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "settings/layouts.h"
#include "thornbeck.h"

namespace {

using thornbeck::settings::decide;
using thornbeck::settings::Decision;
using thornbeck::settings::kChoose;
using thornbeck::settings::Kind;
using thornbeck::settings::Request;

struct DefaultCase {
    const char *what;
    Kind kind;
    int nVar, nReal;
    bool replace;
    int nTry, minNodeSize, sampleSize, maxNodes;
};

TEST(SettingsTest, DefaultsOfEachKind) {
    const DefaultCase cases[] = {
        {"regression", Kind::regression, 10, 300, true, 3, 5, 300, 601},
        {"regression, two variables", Kind::regression, 2, 300, true, 1, 5, 300, 601},
        {"regression without replacement", Kind::regression, 10, 300, false, 3, 5, 190, 381},
        {"classification", Kind::classification, 10, 150, true, 3, 1, 150, 301},
        {"classification, one variable", Kind::classification, 1, 150, true, 1, 1, 150, 301},
        {"classification without replacement", Kind::classification, 17, 150, false, 4, 1, 95, 191},
        {"unsupervised: twice the cases", Kind::unsupervised, 16, 90, true, 4, 1, 180, 361},
        {"unsupervised without replacement", Kind::unsupervised, 16, 90, false, 4, 1, 114, 229},
        {"one case", Kind::regression, 3, 1, true, 1, 5, 1, 3},
    };
    for (const DefaultCase &c : cases) {
        std::vector<int> sample{kChoose};
        Request r;
        r.kind = c.kind;
        r.nVar = c.nVar;
        r.nRealCase = c.nReal;
        r.ntree = 100;
        r.replace = c.replace;
        r.sampleSize = sample;
        const Decision d = decide(r);
        EXPECT_EQ(d.nTry, c.nTry) << c.what;
        EXPECT_EQ(d.minNodeSize, c.minNodeSize) << c.what;
        EXPECT_EQ(sample[0], c.sampleSize) << c.what;
        EXPECT_EQ(d.maxNodes, c.maxNodes) << c.what;
    }
}

// The capacity once depended on the node size (2 drawn / (size - 4) + 1),
// which cut trees short: a tree may well split down to cases fewer than its
// node size allows.
TEST(SettingsTest, NodeCapacityDoesNotDependOnTheNodeSize) {
    for (int minNodeSize : {1, 5, 6, 10, 50, 1000}) {
        std::vector<int> sample{kChoose};
        Request r;
        r.kind = Kind::regression;
        r.nVar = 10;
        r.nRealCase = 300;
        r.ntree = 10;
        r.minNodeSize = minNodeSize;
        r.sampleSize = sample;
        const Decision d = decide(r);
        EXPECT_EQ(d.minNodeSize, minNodeSize);
        EXPECT_EQ(d.maxNodes, 601) << "node size " << minNodeSize;
    }
    // A sample larger than the data holds no more distinct cases than it.
    std::vector<int> sample{1000};
    Request r;
    r.kind = Kind::regression;
    r.nVar = 4;
    r.nRealCase = 300;
    r.ntree = 10;
    r.sampleSize = sample;
    const Decision d = decide(r);
    EXPECT_EQ(d.casesDrawn, 1000);
    EXPECT_EQ(d.casesPerTree, 300);
    EXPECT_EQ(d.maxNodes, 601);
}

TEST(SettingsTest, SettingsGivenAreKept) {
    std::vector<int> sample{77};
    Request r;
    r.kind = Kind::classification;
    r.nVar = 9;
    r.nRealCase = 120;
    r.ntree = 40;
    r.nTry = 7;
    r.minNodeSize = 3;
    r.maxNodes = 41;
    r.blockTrees = 6;
    r.threads = 3;
    r.sampleSize = sample;
    const Decision d = decide(r);
    EXPECT_EQ(d.nTry, 7);
    EXPECT_EQ(d.minNodeSize, 3);
    EXPECT_EQ(d.maxNodes, 41);
    EXPECT_EQ(d.blockTrees, 6);
    EXPECT_EQ(d.blocks, 7);
    EXPECT_EQ(d.threads, 3);
    EXPECT_EQ(sample[0], 77);
}

TEST(SettingsTest, StrataDecideTheirOwnSampleSizes) {
    const std::vector<int> strata{40, 7, 13};
    std::vector<int> sample{kChoose, kChoose, kChoose};
    Request r;
    r.kind = Kind::classification;
    r.nVar = 4;
    r.nRealCase = 60;
    r.ntree = 10;
    r.replace = false;
    r.sampleSize = sample;
    r.strataSize = strata;
    Decision d = decide(r);
    EXPECT_EQ(sample, (std::vector<int>{26, 5, 9}));  // ceil(0.632 x each)
    EXPECT_EQ(d.casesDrawn, 40);
    EXPECT_EQ(d.maxNodes, 81);
    // A stratum drawn from not at all adds no case a tree can hold.
    sample = {100, 0, kChoose};
    r.replace = true;
    d = decide(r);
    EXPECT_EQ(sample[2], 13);
    EXPECT_EQ(d.casesDrawn, 113);
    EXPECT_EQ(d.casesPerTree, 53);
    EXPECT_EQ(d.maxNodes, 107);
}

TEST(SettingsTest, BlocksAndThreads) {
    struct Case {
        int ntree;
        bool proximity, singleStream;
        Kind kind;
        int blockTrees, blocks, threads;
    };
    const Case cases[] = {
        {500, false, false, Kind::regression, 8, 63, 4},
        {64, false, false, Kind::classification, 1, 64, 4},
        {65, false, false, Kind::classification, 2, 33, 4},
        {5000, false, false, Kind::regression, 10, 500, 4},
        {1, false, false, Kind::regression, 1, 1, 4},
        // Proximities change nothing: blocks fold their counts into one matrix.
        {300, true, false, Kind::unsupervised, 5, 60, 4},
        // One stream: regression shares each tree among threads, the
        // classification trainer runs on the calling thread.
        {300, false, true, Kind::regression, 300, 1, 4},
        {300, false, true, Kind::classification, 300, 1, 1},
        {300, true, true, Kind::unsupervised, 300, 1, 1},
    };
    for (const Case &c : cases) {
        std::vector<int> sample{kChoose};
        Request r;
        r.kind = c.kind;
        r.nVar = 5;
        r.nRealCase = 50;
        r.ntree = c.ntree;
        r.proximity = c.proximity;
        r.singleStream = c.singleStream;
        r.threads = 4;
        r.sampleSize = sample;
        const Decision d = decide(r);
        EXPECT_EQ(d.blockTrees, c.blockTrees) << c.ntree << " trees";
        EXPECT_EQ(d.blocks, c.blocks) << c.ntree << " trees";
        EXPECT_EQ(d.threads, c.threads) << c.ntree << " trees";
    }
}

TEST(SettingsTest, TheForestsOneProximityMatrixMustFitMemory) {
    std::vector<int> sample{kChoose};
    Request r;
    r.kind = Kind::classification;
    r.nVar = 5;
    r.nRealCase = 1000;
    r.nTest = 10;
    r.ntree = 100;
    r.proximity = true;
    r.oobProx = true;
    r.blockTrees = 10;
    r.sampleSize = sample;
    // One matrix with its pair counts, and the test proximities, whatever
    // the number of blocks or streams.
    const double need = 1000.0 * 1000.0 * 12.0 + 10.0 * 1010.0 * 8.0;
    for (const int blockTrees : {10, 1, 100}) {
        for (const bool singleStream : {false, true}) {
            r.blockTrees = singleStream ? kChoose : blockTrees;
            r.singleStream = singleStream;
            r.availableMemory = need;
            Decision d = decide(r);
            EXPECT_EQ(d.proximityNeed, need) << blockTrees;
            EXPECT_TRUE(d.proximityFits);
            r.availableMemory = need - 1;
            EXPECT_FALSE(decide(r).proximityFits) << blockTrees;
            r.availableMemory = 0;  // unknown: not refused
            EXPECT_TRUE(decide(r).proximityFits);
        }
    }
    r.oobProx = false;
    r.availableMemory = 0;
    EXPECT_EQ(decide(r).proximityNeed, 1000.0 * 1000.0 * 8.0 + 10.0 * 1010.0 * 8.0);
    r.proximity = false;
    r.availableMemory = 1;
    EXPECT_EQ(decide(r).proximityNeed, 0.0);
    EXPECT_TRUE(decide(r).proximityFits);
}

TEST(SettingsTest, ClassWeightsTooUnevenOrTooLarge) {
    struct Case {
        std::vector<double> weight;
        std::vector<int> count;
        int light;
    };
    const Case cases[] = {
        {{1, 1, 1}, {50, 50, 50}, 0},     {{1e-9, 1, 1}, {50, 50, 50}, 1},
        {{1, 1, 5e-6}, {50, 50, 50}, 3},  // 150 x (5e-6 / 2) / 50, under 1e-5
        {{1, 1, 7e-6}, {50, 50, 50}, 0},  // 1.05e-5
        {{1e300, 1e300}, {1, 1}, 0},      // large, but their sum is finite
        {{1.5e308, 1.5e308}, {1, 1}, -1},
    };
    for (const Case &c : cases) {
        std::vector<int> sample{kChoose};
        Request r;
        r.kind = Kind::classification;
        r.nVar = 2;
        r.ntree = 1;
        r.nRealCase = 0;
        for (int n : c.count) r.nRealCase += n;
        r.sampleSize = sample;
        r.classWeight = c.weight;
        r.classCount = c.count;
        EXPECT_EQ(decide(r).lightClass, c.light) << c.weight[0] << ", " << c.weight.back();
    }
}

TEST(SettingsTest, SyntheticCasesFollowTheirTwins) {
    // Two variables (numeric, categorical) x 3 real cases, then room for
    // their twins.
    std::vector<double> x{2.5, 1, -4.0, 2, 0.0, 3, 0, 0, 0, 0, 0, 0};
    std::vector<int> levels{1, 3};
    int nVar = 2, nReal = 3;
    thornbeck_syntheticCases(x.data(), &nVar, &nReal, levels.data());
    const double tiniest = std::ldexp(1.0, -1074);
    EXPECT_EQ(x[6], (2.5 + 2.5 * std::ldexp(1.0, -52)) + tiniest);
    EXPECT_EQ(x[8], (-4.0 + 4.0 * std::ldexp(1.0, -52)) + tiniest);
    EXPECT_EQ(x[10], tiniest);
    for (int n = 0; n < 3; ++n) {
        EXPECT_GT(x[6 + 2 * n], x[2 * n]);
        EXPECT_EQ(x[7 + 2 * n], x[1 + 2 * n]);  // a level is copied as it is
    }
}

// The exported routine reads and writes the vector at the positions the
// public header names.
TEST(SettingsTest, ExportedVectorLayout) {
    std::vector<int> v(THORNBECK_SETTING_COUNT, 0);
    v[THORNBECK_SETTING_KIND] = 1;
    v[THORNBECK_SETTING_N_VAR] = 12;
    v[THORNBECK_SETTING_N_REAL_CASE] = 200;
    v[THORNBECK_SETTING_NTREE] = 30;
    v[THORNBECK_SETTING_REPLACE] = 0;
    v[THORNBECK_SETTING_N_TRY] = THORNBECK_CHOOSE;
    v[THORNBECK_SETTING_MIN_NODE_SIZE] = 10;
    v[THORNBECK_SETTING_MAX_NODES] = THORNBECK_CHOOSE;
    v[THORNBECK_SETTING_BLOCK_TREES] = THORNBECK_CHOOSE;
    v[THORNBECK_SETTING_THREADS] = 2;
    int sample = THORNBECK_CHOOSE, strata = 0, count = 0;
    double weight = 0, memory[THORNBECK_MEMORY_COUNT] = {0, -1, -1};
    thornbeck_settings(v.data(), &sample, &strata, &weight, &count, memory);
    EXPECT_EQ(v[THORNBECK_SETTING_N_TRY], 4);
    EXPECT_EQ(v[THORNBECK_SETTING_MIN_NODE_SIZE], 10);
    EXPECT_EQ(sample, 127);
    EXPECT_EQ(v[THORNBECK_SETTING_CASES_PER_TREE], 127);
    EXPECT_EQ(v[THORNBECK_SETTING_MAX_NODES], 255);
    EXPECT_EQ(v[THORNBECK_SETTING_BLOCK_TREES], 1);
    EXPECT_EQ(v[THORNBECK_SETTING_BLOCKS], 30);
    EXPECT_EQ(v[THORNBECK_SETTING_THREADS], 2);
    EXPECT_EQ(v[THORNBECK_SETTING_PROXIMITY_FITS], 1);
    EXPECT_EQ(v[THORNBECK_SETTING_LIGHT_CLASS], 0);
    EXPECT_EQ(memory[THORNBECK_MEMORY_PROXIMITY_NEED], 0.0);
    EXPECT_EQ(memory[THORNBECK_MEMORY_MIN_CASE_WEIGHT], 1e-5);
    // The C++ constants are the header's.
    static_assert(thornbeck::settings::setting::count == THORNBECK_SETTING_COUNT);
    static_assert(thornbeck::settings::classOption::KEEP_LAST_PERMUTATION ==
                  THORNBECK_CLASS_OPTION_KEEP_LAST_PERMUTATION);
    static_assert(thornbeck::settings::status::UNSOUND_BLOCK == THORNBECK_STATUS_UNSOUND_BLOCK);
}

}  // namespace
