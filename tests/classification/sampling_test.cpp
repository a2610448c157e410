// Class weights, the synthetic class, and the four sampling variants with
// their draws, the missing-class redraw limit and the stratum lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "classification/classification.h"
#include "support/recorded_stream.h"
#include "thornbeck.h"

namespace {

using namespace thornbeck::classification;
using thornbeck::testing::DrawCounter;
using thornbeck::testing::inCall;
using thornbeck::testing::RecordedStream;

TEST(NormClassWt, UserWeightsBecomeShareOfWeightOverShareOfCases) {
    std::vector<int> labels(40, 1), counts{30, 10};
    std::vector<double> weights{1.0, 3.0};
    normClassWt(labels.data(), 40, 2, 1, weights.data(), counts.data());
    EXPECT_EQ(weights[0], (40.0 * 0.25) / 30.0);
    EXPECT_EQ(weights[1], (40.0 * 0.75) / 10.0);
    EXPECT_NEAR(weights[0], 1.0 / 3.0, 1e-15);
    EXPECT_EQ(weights[1], 3.0);
}

TEST(NormClassWt, WithoutUserWeightsClassesWithCasesWeighOne) {
    std::vector<int> labels(7, 1), counts{3, 0, 4};
    std::vector<double> weights{5.0, 5.0, 5.0};
    normClassWt(labels.data(), 7, 3, 0, weights.data(), counts.data());
    EXPECT_EQ(weights[0], (7.0 * (3.0 / 7.0)) / 3.0);
    EXPECT_NEAR(weights[0], 1.0, 1e-15);
    EXPECT_EQ(weights[1], 0.0);
    EXPECT_NEAR(weights[2], 1.0, 1e-15);
}

TEST(CreateClass, EachSyntheticValueComesFromTheDrawnRealCase) {
    // 3 real cases, 2 synthetic, 2 variables: 4 draws in case-then-variable order.
    std::vector<double> x{1, 10, 2, 20, 3, 30, -1, -1, -1, -1};
    RecordedStream stream({0.0, 0.9, 0.5, 0.34});
    createClass(x.data(), 3, 5, 2);
    EXPECT_EQ(stream.used(), 4);
    EXPECT_EQ(x, (std::vector<double>{1, 10, 2, 20, 3, 30, 1, 30, 2, 20}));
}

// A sampling fixture: cases with their labels and weights 1.
struct Sampler {
    int nCase, nClass;
    std::vector<int> label, sampleSize, stratum, pickList, strataSize, strataStart, strataCases;
    std::vector<double> weight;
    std::vector<int> inBag;
    std::vector<double> caseWeight, classTotals;
    SampleSpec spec{};

    Sampler(std::vector<int> labels, int classes, std::vector<int> sizes, bool replace, bool stratify,
            std::vector<int> strata = {})
        : nCase(static_cast<int>(labels.size())),
          nClass(classes),
          label(std::move(labels)),
          sampleSize(std::move(sizes)),
          stratum(std::move(strata)) {
        weight.assign(nClass, 1.0);
        inBag.assign(nCase, -7);
        caseWeight.assign(nCase, -7.0);
        classTotals.assign(nClass, -7.0);
        pickList.assign(nCase, 0);
        spec = SampleSpec{.nCase = nCase,
                          .nRealCase = nCase,
                          .nClass = nClass,
                          .classLabel = label.data(),
                          .classWeight = weight.data(),
                          .sampleSize = sampleSize.data(),
                          .stratum = stratum.data(),
                          .replace = replace,
                          .stratify = stratify,
                          .strata = {},
                          .pickList = pickList.data()};
        if (stratify) {
            spec.strata.nStrata = countStrata(stratum.data(), nCase);
            strataSize.assign(spec.strata.nStrata, 0);
            strataStart.assign(spec.strata.nStrata, 0);
            strataCases.assign(nCase, -1);
            spec.strata.strataSize = strataSize.data();
            spec.strata.strataStart = strataStart.data();
            spec.strata.strataCases = strataCases.data();
            layoutStrata(stratum.data(), nCase, spec.strata);
            fillStrata(stratum.data(), nCase, spec.strata);
        }
    }
    int draw() { return drawSample(spec, inBag.data(), caseWeight.data(), classTotals.data()); }
};

TEST(Sampling, WithReplacementTakesTruncatedIndicesAndCountsRepeats) {
    Sampler s({1, 2, 1, 2}, 2, {4}, true, false);
    RecordedStream stream({0.0, 0.99, 0.26, 0.1});  // cases 0, 3, 1, 0
    EXPECT_EQ(s.draw(), 1);
    EXPECT_EQ(stream.used(), 4);
    EXPECT_EQ(s.inBag, (std::vector<int>{1, 1, 0, 1}));
    EXPECT_EQ(s.caseWeight, (std::vector<double>{2, 1, 0, 1}));
    EXPECT_EQ(s.classTotals, (std::vector<double>{2, 2}));
}

TEST(Sampling, WithoutReplacementSwapsThePool) {
    Sampler s({1, 2, 1, 2, 1}, 2, {3}, false, false);
    // pool 0 1 2 3 4: u=0.2 -> k=1 take 1, pool 0 4 2 3 | 1; u=0.3 -> k=1 take 4,
    // pool 0 3 2 | 4 1; u=0.0 -> k=0 take 0.
    RecordedStream stream({0.2, 0.3, 0.0});
    s.draw();
    EXPECT_EQ(s.inBag, (std::vector<int>{1, 1, 0, 0, 1}));
    EXPECT_EQ(s.caseWeight, (std::vector<double>{1, 1, 0, 0, 1}));
}

// No case of class 3: every attempt misses it, so 11 attempts of 4 draws.
TEST(Sampling, MissingClassRedrawsElevenTimesAtMost) {
    Sampler s({1, 2, 1, 2}, 3, {4}, true, false);
    DrawCounter draws;
    inCall([&] { EXPECT_EQ(s.draw(), 11); });
    EXPECT_EQ(draws.used(), 44);
}

TEST(Sampling, RedrawStopsAtTheFirstCompleteSample) {
    Sampler s({1, 2, 1, 2}, 2, {2}, true, false);
    // first attempt misses class 2 (cases 0, 0), second has both (cases 0, 1)
    RecordedStream stream({0.0, 0.1, 0.0, 0.3});
    EXPECT_EQ(s.draw(), 2);
    EXPECT_EQ(stream.used(), 4);
    EXPECT_EQ(s.inBag, (std::vector<int>{1, 1, 0, 0}));
}

TEST(Sampling, StratifiedWithReplacementDrawsWithinEachStratum) {
    // strata: cases 0, 2, 4 in stratum 1, cases 1, 3 in stratum 2
    Sampler s({1, 2, 1, 2, 1}, 3, {2, 1}, true, true, {1, 2, 1, 2, 1});
    RecordedStream stream({0.9, 0.5, 0.6});  // stratum 1: k = 2, 1 -> cases 4, 2; stratum 2: k = 1 -> case 3
    EXPECT_EQ(s.draw(), 1);                  // no class check with strata (class 3 is missing)
    EXPECT_EQ(stream.used(), 3);
    EXPECT_EQ(s.inBag, (std::vector<int>{0, 0, 1, 1, 1}));
    EXPECT_EQ(s.strataCases, (std::vector<int>{0, 2, 4, 1, 3}));
}

TEST(Sampling, StratifiedWithoutReplacementRestoresTheListsBeforeEverySample) {
    Sampler s({1, 2, 1, 2, 1}, 2, {2, 1}, false, true, {1, 2, 1, 2, 1});
    {
        // stratum 1 list 0 2 4: u=0.0 -> k=0 take 0, list 4 2 | 0; u=0.6 ->
        // k=trunc(0.6*2)=1 take 2; stratum 2 list 1 3: u=0.0 -> take 1.
        RecordedStream stream({0.0, 0.6, 0.0});
        s.draw();
        EXPECT_EQ(s.inBag, (std::vector<int>{1, 1, 1, 0, 0}));
    }
    {
        // Same draws, same sample: the lists were ascending again.
        RecordedStream stream({0.0, 0.6, 0.0});
        s.draw();
        EXPECT_EQ(s.inBag, (std::vector<int>{1, 1, 1, 0, 0}));
        EXPECT_EQ(s.strataSize, (std::vector<int>{3, 2}));
    }
}

}  // namespace
