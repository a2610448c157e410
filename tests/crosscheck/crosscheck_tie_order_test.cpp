// The regression trainer and the host's order of equal keys. This program
// defines R_qsort_I itself, in front of the host's, which it calls first:
// by default it changes nothing; a test can have it log each call's range,
// or reorder every run of equal keys afterwards (reversed, or rotated by
// one), which is still a valid sort with another order of ties. Whatever
// the order, the trainer, which sorts only where the order of ties can
// change a result, must agree bit for bit with the reference trainer,
// which sorts every candidate of every node; and where equal values carry
// equal responses it must not sort at all.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "crosscheck_support.h"
#include "reference_regression.h"
#include "thornbeck.h"
#include "thornbeck_host.h"

namespace {

enum class TieOrder { kHost, kReversed, kRotated };

TieOrder gTieOrder = TieOrder::kHost;
std::vector<std::pair<int, int>> *gSortCalls = nullptr;

using SortFunction = void (*)(double *, int *, int, int);

SortFunction hostSort() {
    static const auto next = reinterpret_cast<SortFunction>(dlsym(RTLD_NEXT, "R_qsort_I"));
    return next;
}

// Reorders each run of equal keys of v[first - 1 .. last - 1] (sorted),
// with its companions.
void reorderTies(double *v, int *idx, int first, int last) {
    for (int i = first - 1; i < last;) {
        int j = i;
        while (j + 1 < last && v[j + 1] == v[i]) ++j;
        if (gTieOrder == TieOrder::kReversed) {
            std::reverse(v + i, v + j + 1);
            std::reverse(idx + i, idx + j + 1);
        } else {
            std::rotate(v + i, v + i + 1, v + j + 1);
            std::rotate(idx + i, idx + i + 1, idx + j + 1);
        }
        i = j + 1;
    }
}

// Sets the tie order and logs sort calls while it lives.
class SortWatch {
public:
    explicit SortWatch(TieOrder order) {
        gTieOrder = order;
        gSortCalls = &calls_;
    }
    ~SortWatch() {
        gTieOrder = TieOrder::kHost;
        gSortCalls = nullptr;
    }
    SortWatch(const SortWatch &) = delete;
    SortWatch &operator=(const SortWatch &) = delete;
    const std::vector<std::pair<int, int>> &calls() const { return calls_; }

private:
    std::vector<std::pair<int, int>> calls_;
};

}  // namespace

extern "C" void R_qsort_I(double *v, int *idx, int first, int last) {
    hostSort()(v, idx, first, last);
    if (gSortCalls != nullptr) gSortCalls->emplace_back(first, last);
    if (gTieOrder != TieOrder::kHost) reorderTies(v, idx, first, last);
}

namespace oracle {
namespace {

// One regRF call's inputs and outputs, run by the library or the reference.
struct TrainerRun {
    int nCase = 0, nVar = 0;
    std::vector<double> x, y;
    std::vector<int> levelCount;
    int maxLevels = 1, sampleSize = 0, minNodeSize = 1, maxNodes = 0, ntree = 3, nVarTry = 1;
    int impOptions[3] = {0, 0, 1};
    int replace = 1;

    std::vector<double> oobPred, importance, localImportance, importanceSD, nodeValue, splitPoint,
        oobMse, nodeSumSq, splitGain, lastPermutedX;
    std::vector<int> nodeCount, nodeState, leftChild, rightChild, splitVar, oobCount, keptInBag,
        lastGroupCode;
    long long draws = 0;

    template <typename Trainer>
    void run(Trainer trainer, int seed) {
        if (sampleSize == 0) sampleSize = nCase;
        if (maxNodes == 0) maxNodes = 2 * sampleSize + 1;
        const size_t forest = static_cast<size_t>(maxNodes) * ntree;
        oobPred.assign(nCase, 0.0);
        importance.assign(2 * nVar, 0.0);
        localImportance.assign(static_cast<size_t>(nVar) * nCase, 0.0);
        importanceSD.assign(nVar, 0.0);
        nodeValue.assign(forest, 0.0);
        splitPoint.assign(forest, 0.0);
        nodeSumSq.assign(forest, 0.0);
        splitGain.assign(forest, 0.0);
        nodeState.assign(forest, 0);
        leftChild.assign(forest, 0);
        rightChild.assign(forest, 0);
        splitVar.assign(forest, 0);
        oobMse.assign(ntree, 0.0);
        nodeCount.assign(ntree, 0);
        oobCount.assign(nCase, 0);
        keptInBag.assign(static_cast<size_t>(nCase) * ntree, 0);
        lastGroupCode.assign(static_cast<size_t>(nCase) * nVar, 0);
        lastPermutedX.assign(static_cast<size_t>(nCase) * nVar, 0.0);
        std::vector<double> proximity(1), testPred(1), proxTest(1), testMse(ntree), biasCoef(2),
            xTest(1), yTest(1);
        std::vector<int> condVarMask(static_cast<size_t>(nVar) * nVar, 0);
        int dims[2] = {nCase, nVar};
        int traceEvery = 0, zero = 0, condMaxSplits = 0;
        int keepOptions[3] = {1, 1, 1};
        hostSetSeed(seed);
        hostBeginCall();
        trainer(x.data(), y.data(), dims, &sampleSize, &minNodeSize, &maxNodes, &ntree, &nVarTry,
                impOptions, levelCount.data(), &maxLevels, &traceEvery, &zero, &zero, &zero,
                oobPred.data(), importance.data(), localImportance.data(), importanceSD.data(),
                proximity.data(), nodeCount.data(), nodeState.data(), leftChild.data(),
                rightChild.data(), nodeValue.data(), splitVar.data(), splitPoint.data(),
                oobMse.data(), keepOptions, &replace, &zero, xTest.data(), &zero, yTest.data(),
                &zero, testPred.data(), proxTest.data(), testMse.data(), biasCoef.data(),
                oobCount.data(), keptInBag.data(), nodeSumSq.data(), splitGain.data(),
                &condMaxSplits, lastGroupCode.data(), lastPermutedX.data(), condVarMask.data());
        hostEndCall();
        draws = hostDrawCount();
    }
};

void expectSameRun(const TrainerRun &lib, const TrainerRun &ref) {
    CROSSCHECK_DOUBLES("oobPred", lib.oobPred, ref.oobPred);
    CROSSCHECK_DOUBLES("importance", lib.importance, ref.importance);
    CROSSCHECK_DOUBLES("importanceSD", lib.importanceSD, ref.importanceSD);
    CROSSCHECK_DOUBLES("localImportance", lib.localImportance, ref.localImportance);
    CROSSCHECK_DOUBLES("nodeValue", lib.nodeValue, ref.nodeValue);
    CROSSCHECK_DOUBLES("splitPoint", lib.splitPoint, ref.splitPoint);
    CROSSCHECK_DOUBLES("oobMse", lib.oobMse, ref.oobMse);
    CROSSCHECK_DOUBLES("nodeSumSq", lib.nodeSumSq, ref.nodeSumSq);
    CROSSCHECK_DOUBLES("splitGain", lib.splitGain, ref.splitGain);
    CROSSCHECK_INTS("nodeCount", lib.nodeCount, ref.nodeCount);
    CROSSCHECK_INTS("nodeState", lib.nodeState, ref.nodeState);
    CROSSCHECK_INTS("leftChild", lib.leftChild, ref.leftChild);
    CROSSCHECK_INTS("splitVar", lib.splitVar, ref.splitVar);
    CROSSCHECK_INTS("oobCount", lib.oobCount, ref.oobCount);
    EXPECT_EQ(lib.draws, ref.draws);
}

// Tie-heavy inputs: predictors of a few distinct values (or levels), and
// responses that are spread, of a few values, or equal within each run of
// the first predictor. Larger than the general cross-check's, so that
// nodes hold long runs.
TrainerRun tieHeavyInput(std::uint64_t seed) {
    InputRng rng(seed);
    TrainerRun in;
    in.nCase = rng.range(2, 400);
    in.nVar = rng.range(1, 6);
    in.levelCount.assign(in.nVar, 1);
    for (int v = 0; v < in.nVar; ++v) {
        if (rng.chance(25)) {
            in.levelCount[v] = rng.pick(std::vector<int>{2, 3, 7, 32});
            in.maxLevels = std::max(in.maxLevels, in.levelCount[v]);
        }
    }
    std::vector<int> distinct(in.nVar);
    for (int v = 0; v < in.nVar; ++v) distinct[v] = rng.pick(std::vector<int>{1, 2, 3, 11, 40, 1000});
    in.x.resize(static_cast<size_t>(in.nVar) * in.nCase);
    for (int n = 0; n < in.nCase; ++n)
        for (int v = 0; v < in.nVar; ++v)
            in.x[v + static_cast<size_t>(n) * in.nVar] =
                in.levelCount[v] > 1 ? rng.range(1, in.levelCount[v])
                                     : rng.range(0, distinct[v] - 1) / 10.0 - 0.5;
    const int yStyle = rng.range(0, 2);
    in.y.resize(in.nCase);
    for (int n = 0; n < in.nCase; ++n) {
        const double first = in.x[static_cast<size_t>(n) * in.nVar];
        in.y[n] = yStyle == 0   ? rng.unit() * 10.0 + first
                  : yStyle == 1 ? rng.range(0, 3) * 0.1
                                : first * first * 3.0;
    }
    in.replace = rng.chance(70) ? 1 : 0;
    in.sampleSize = in.replace != 0 ? in.nCase : rng.range(1, in.nCase);
    in.minNodeSize = rng.range(1, 6);
    in.ntree = rng.range(1, 4);
    in.nVarTry = rng.range(1, in.nVar);
    in.impOptions[0] = rng.chance(30) ? 1 : 0;
    in.impOptions[1] = in.impOptions[0];
    return in;
}

TEST(TieOrder, TheTrainerFollowsTheHostSortOnTies) {
    constexpr int kInputs = 120;
    int changedByOrder = 0;
    for (std::uint64_t seed = 1; seed <= kInputs; ++seed) {
        TrainerRun hostOrder = tieHeavyInput(seed);
        hostOrder.run(::regRF, static_cast<int>(seed));
        for (TieOrder order : {TieOrder::kReversed, TieOrder::kRotated}) {
            SCOPED_TRACE("input " + std::to_string(seed) +
                         (order == TieOrder::kReversed ? ", ties reversed" : ", ties rotated"));
            TrainerRun lib = tieHeavyInput(seed);
            TrainerRun ref = tieHeavyInput(seed);
            {
                SortWatch watch(order);
                lib.run(::regRF, static_cast<int>(seed));
                ref.run(oracle::regRF, static_cast<int>(seed));
            }
            expectSameRun(lib, ref);
            if (lib.splitGain != hostOrder.splitGain || lib.oobPred != hostOrder.oobPred)
                ++changedByOrder;
        }
    }
    // The order of ties does reach the results on such data; else this test
    // would show nothing.
    EXPECT_GT(changedByOrder, kInputs / 10);
}

// One numeric variable, no bootstrap (the root holds every case once), one
// tree: which nodes the trainer sorts.
struct DecisionCase {
    const char *name;
    std::vector<double> x;
    std::vector<double> y;
    bool rootSorted;  // the root's candidate goes to the host sort
    bool splits;      // the root splits
};

// 100 distinct values, more than the trainer counts by rank, so that the
// presorted order is scanned: each value twice, with equal or different
// responses, in a shuffled order.
DecisionCase manyValuesInPairs(const char *name, bool equalResponses) {
    DecisionCase c{name, {}, {}, !equalResponses, true};
    InputRng rng(equalResponses ? 21 : 22);
    for (int i = 0; i < 200; ++i) {
        const int value = (i * 37) % 100;
        c.x.push_back(value * 0.25);
        c.y.push_back(value * 0.5 + (equalResponses || i < 100 ? 0.0 : rng.unit()));
    }
    return c;
}

class SortDecision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(SortDecision, TheHostSortsOnlyWhereEqualValuesHaveDifferentResponses) {
    const DecisionCase &c = GetParam();
    auto input = [&c] {
        TrainerRun in;
        in.nCase = static_cast<int>(c.y.size());
        in.nVar = 1;
        in.x = c.x;
        in.y = c.y;
        in.levelCount = {1};
        in.replace = 0;
        in.ntree = 1;
        return in;
    };
    TrainerRun lib = input();
    TrainerRun ref = input();
    std::vector<std::pair<int, int>> calls;
    {
        SortWatch watch(TieOrder::kReversed);
        lib.run(::regRF, 7);
        calls = watch.calls();
    }
    {
        SortWatch watch(TieOrder::kReversed);
        ref.run(oracle::regRF, 7);
    }
    expectSameRun(lib, ref);
    const std::pair<int, int> root{1, lib.nCase};
    EXPECT_EQ(std::count(calls.begin(), calls.end(), root), c.rootSorted ? 1 : 0);
    if (!c.rootSorted) {
        EXPECT_TRUE(calls.empty());
    }
    EXPECT_EQ(lib.nodeState[0], c.splits ? -3 : -1);
}

INSTANTIATE_TEST_SUITE_P(
    PresortedScan, SortDecision,
    ::testing::Values(
        DecisionCase{"DistinctValues", {5, 3, 8, 1, 9, 2, 7, 4}, {1, 0, 3, 2, 5, 4, 7, 6}, false, true},
        DecisionCase{"TiesWithEqualResponses",
                     {2, 1, 2, 3, 1, 3, 4, 4},
                     {0.7, 0.1, 0.7, 0.3, 0.1, 0.3, 0.9, 0.9},
                     false,
                     true},
        DecisionCase{"TiesWithDifferentResponses",
                     {2, 1, 2, 3, 1, 3, 4, 4},
                     {0.7, 0.1, 0.6, 0.3, 0.2, 0.3, 0.9, 0.8},
                     true,
                     true},
        DecisionCase{"AllEqual", {4, 4, 4, 4, 4, 4}, {0.1, 0.5, 0.2, 0.9, 0.3, 0.4}, false, false},
        DecisionCase{"TwoRuns",
                     {0, 1, 0, 1, 1, 0, 0, 1},
                     {0.1, 0.6, 0.3, 0.7, 0.35, 0.2, 0.15, 0.8},
                     true,
                     true},
        manyValuesInPairs("ManyValuesTiesWithEqualResponses", true),
        manyValuesInPairs("ManyValuesTiesWithDifferentResponses", false)),
    [](const ::testing::TestParamInfo<DecisionCase> &info) { return std::string(info.param.name); });

TEST(SortDecision, TwoRunsAreSortedAtTheRootOnlyAndSplitBetweenThem) {
    TrainerRun in;
    in.nCase = 10;
    in.nVar = 1;
    in.x = {0, 1, 0, 1, 1, 0, 0, 1, 0, 1};
    in.y = {0.1, 0.6, 0.3, 0.7, 0.35, 0.2, 0.15, 0.8, 0.25, 0.65};
    in.levelCount = {1};
    in.replace = 0;
    in.ntree = 1;
    std::vector<std::pair<int, int>> calls;
    {
        SortWatch watch(TieOrder::kHost);
        in.run(::regRF, 3);
        calls = watch.calls();
    }
    // The daughters are constant in the variable: nothing to sort there.
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{1, 10}}));
    EXPECT_EQ(in.splitPoint[0], 0.5);
}

// Of two candidates with tied values, one far weaker: only the stronger is
// sorted at the root, as the weaker cannot win whatever the order.
TEST(SortDecision, ACandidateThatCannotWinIsNotSorted) {
    TrainerRun in;
    in.nCase = 200;
    in.nVar = 2;
    in.levelCount = {1, 1};
    in.x.resize(400);
    in.y.resize(200);
    InputRng rng(11);
    for (int n = 0; n < 200; ++n) {
        in.x[2 * n] = rng.range(0, 3);      // drives the response
        in.x[2 * n + 1] = rng.range(0, 3);  // unrelated
        in.y[n] = in.x[2 * n] * 10.0 + rng.unit();
    }
    in.replace = 0;
    in.ntree = 1;
    in.nVarTry = 2;
    in.minNodeSize = 200;  // the root alone is searched
    TrainerRun ref = in;
    std::vector<std::pair<int, int>> calls;
    {
        SortWatch watch(TieOrder::kRotated);
        in.run(::regRF, 5);
        calls = watch.calls();
        ref.run(oracle::regRF, 5);
    }
    expectSameRun(in, ref);
    EXPECT_EQ(in.splitVar[0], 1);
    EXPECT_EQ(calls.size(), 1U);
}

// A categorical candidate whose every level has a single response is
// scanned level by level without a sort; with mixed responses it is
// sorted.
TEST(SortDecision, CategoricalLevelsWithOneResponseEachNeedNoSort) {
    for (bool mixed : {false, true}) {
        SCOPED_TRACE(mixed ? "mixed responses" : "one response per level");
        TrainerRun in;
        in.nCase = 12;
        in.nVar = 1;
        in.levelCount = {3};
        in.maxLevels = 3;
        in.x = {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3};
        in.y = {1.5, 4.0, 0.5, 1.5, 4.0, 0.5, 1.5, 4.0, 0.5, 1.5, 4.0, 0.5};
        if (mixed) in.y[3] = 1.25;
        in.replace = 0;
        in.ntree = 1;
        in.minNodeSize = 12;
        TrainerRun ref = in;
        std::vector<std::pair<int, int>> calls;
        {
            SortWatch watch(TieOrder::kReversed);
            in.run(::regRF, 9);
            calls = watch.calls();
            ref.run(oracle::regRF, 9);
        }
        expectSameRun(in, ref);
        EXPECT_EQ(calls.size(), mixed ? 1U : 0U);
    }
}

// NaN keys are outside the contract; a variable holding one is always
// sorted by the host, and the trainer neither crashes nor loops.
TEST(SortDecision, AVariableWithNaNIsSortedByTheHost) {
    TrainerRun in;
    in.nCase = 30;
    in.nVar = 2;
    in.levelCount = {1, 1};
    in.x.resize(60);
    in.y.resize(30);
    InputRng rng(4);
    for (int n = 0; n < 30; ++n) {
        in.x[2 * n] = n % 7 == 3 ? NAN : rng.range(0, 4);
        in.x[2 * n + 1] = rng.range(0, 4);
        in.y[n] = rng.unit();
    }
    in.replace = 0;
    in.ntree = 2;
    in.nVarTry = 2;
    TrainerRun ref = in;
    {
        SortWatch watch(TieOrder::kHost);
        in.run(::regRF, 2);
        EXPECT_FALSE(watch.calls().empty());
    }
    ref.run(oracle::regRF, 2);
    CROSSCHECK_DOUBLES("splitGain", in.splitGain, ref.splitGain);
    CROSSCHECK_DOUBLES("splitPoint", in.splitPoint, ref.splitPoint);
    CROSSCHECK_INTS("splitVar", in.splitVar, ref.splitVar);
    EXPECT_EQ(in.draws, ref.draws);
}

// Two adjacent doubles whose midpoint rounds up to the larger: a split
// between them sends every case of a node holding only those two values
// left, so the grower gives the right daughter the node's last position
// alone. When that case was drawn more than once its other draws stay on
// the left, and the presorted order, which holds each drawn case once,
// must not be read for the daughters. Each value has one response, so the
// presorted scans are exact and their gains are what the trees record.
TEST(SortDecision, DaughtersThatAreNotTheWinnersSidesMatchTheReference) {
    const double low = std::nextafter(1.0, 2.0);
    const double high = std::nextafter(low, 2.0);
    ASSERT_EQ((low + high) * 0.5, high);
    int clamped = 0;
    for (int seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        InputRng rng(static_cast<std::uint64_t>(seed));
        TrainerRun in;
        in.nCase = 200;
        in.nVar = 1;
        in.levelCount = {1};
        in.x.resize(200);
        in.y.resize(200);
        for (int n = 0; n < 200; ++n) {
            // 80 cases of the two close values, 120 of 100 others (more
            // than the trainer counts by rank).
            const int kind = rng.range(0, 4);
            in.x[n] = kind == 0 ? low : kind == 1 ? high : 2.0 + rng.range(0, 99) * 0.01;
            in.y[n] = kind == 0 ? 0.25 : kind == 1 ? 1.5 : in.x[n] * 3.0;
        }
        in.replace = 1;
        in.ntree = 3;
        in.minNodeSize = 1;
        TrainerRun ref = in;
        in.run(::regRF, seed);
        ref.run(oracle::regRF, seed);
        expectSameRun(in, ref);
        CROSSCHECK_INTS("rightChild", in.rightChild, ref.rightChild);
        for (size_t k = 0; k < in.splitPoint.size(); ++k)
            clamped += in.nodeState[k] == -3 && in.splitPoint[k] == high ? 1 : 0;
    }
    // Such splits were made; else this test would show nothing.
    EXPECT_GT(clamped, 12);
}

}  // namespace
}  // namespace oracle
