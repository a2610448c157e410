// The standalone host: the uniform stream, saved and live generator state,
// the index sort, call brackets, abandonment and the console.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "thornbeck_host.h"

namespace {

// These are the values R's runif gives after set.seed(42), so the host has to reproduce R's
// seeding as well as its generator. The final count is exact, not a minimum: three calls, three
// draws.
TEST(UniformStream, SeedFortyTwoGivesTheKnownVector) {
    hostSetSeed(42);
    EXPECT_DOUBLE_EQ(unif_rand(), 0.91480604349635541);
    EXPECT_DOUBLE_EQ(unif_rand(), 0.93707541329786181);
    EXPECT_DOUBLE_EQ(unif_rand(), 0.28613953478634357);
    EXPECT_EQ(hostDrawCount(), 3);
}

TEST(UniformStream, SeedOneGivesTheKnownVector) {
    hostSetSeed(1);
    // The expected values carry eight decimals, so the tolerance of 5e-9 is half a unit in their
    // last place.
    const double expected[] = {0.26550866, 0.37212390, 0.57285336};
    for (double e : expected) EXPECT_NEAR(unif_rand(), e, 5e-9);
}

// Comparing -1 with itself shows that the seeding is repeatable. Comparing it with 1 rules out a
// seed whose sign is simply dropped.
TEST(UniformStream, NegativeSeedIsTakenAsUnsigned) {
    hostSetSeed(-1);
    const double a = unif_rand();
    hostSetSeed(-1);
    EXPECT_EQ(a, unif_rand());
    hostSetSeed(1);
    EXPECT_NE(a, unif_rand());
}

// R's default generator refills 624 words at a time, so 5000 draws cross the refill boundary eight
// times. ASSERT stops at the first bad value instead of reporting thousands.
TEST(UniformStream, StaysInsideTheOpenUnitIntervalOverManyRegenerations) {
    hostSetSeed(7);
    for (int i = 0; i < 5000; ++i) {
        const double u = unif_rand();
        ASSERT_GT(u, 0.0);
        ASSERT_LT(u, 1.0);
    }
}

// hostSetSeed has to set the saved state as well as the live one, or the first GetRNGstate could
// not bring back the first draw.
TEST(UniformStream, GetRngStateReloadsTheSavedStateAndPutStoresTheLiveOne) {
    hostSetSeed(42);
    const double first = unif_rand();
    GetRNGstate();  // back to the saved state: the seed's
    EXPECT_EQ(unif_rand(), first);
    const double second = unif_rand();
    PutRNGstate();  // saved = after two draws
    const double third = unif_rand();
    GetRNGstate();
    // A generator stuck on one value would pass the reload check below, so two successive draws
    // must differ first.
    EXPECT_NE(second, third);
    EXPECT_EQ(unif_rand(), third);
}

// The third draw equals the first value of seed 42, which shows that scripted values do not
// advance the generator. The draw count does include them: two scripted plus one generated make 3.
TEST(UniformStream, ScriptedValuesComeFirstAndTheGeneratorResumesUntouched) {
    hostSetSeed(42);
    const double values[] = {0.25, 0.75};
    hostScriptUniforms(values, 2);
    EXPECT_EQ(unif_rand(), 0.25);
    EXPECT_EQ(hostScriptedRemaining(), 1);
    EXPECT_EQ(unif_rand(), 0.75);
    EXPECT_DOUBLE_EQ(unif_rand(), 0.91480604349635541);
    EXPECT_EQ(hostDrawCount(), 3);
}

struct SortCase {
    // The name becomes the suffix of the generated test's name, so it must be unique and hold only
    // letters, digits and underscores.
    const char *name;
    std::vector<double> keys;
};

class IndexSort : public ::testing::TestWithParam<SortCase> {};

// The companion starts as 1..n, so after the sort idx[p] - 1 is the place where key p stood. Equal
// keys may come out in either order, since only their values are compared.
TEST_P(IndexSort, SortsAscendingAndCarriesTheCompanion) {
    std::vector<double> keys = GetParam().keys;
    const std::vector<double> original = keys;
    std::vector<int> idx(keys.size());
    std::iota(idx.begin(), idx.end(), 1);
    // Both bounds are one-based and inclusive, so the whole array is 1 to n.
    R_qsort_I(keys.data(), idx.data(), 1, static_cast<int>(keys.size()));
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    for (std::size_t p = 0; p < keys.size(); ++p) EXPECT_EQ(keys[p], original[idx[p] - 1]);
    // This shows that idx is still a permutation. With 100 equal keys, an idx filled with 1 alone
    // would pass the check above.
    std::vector<int> seen = idx;
    std::sort(seen.begin(), seen.end());
    for (std::size_t p = 0; p < seen.size(); ++p) EXPECT_EQ(seen[p], static_cast<int>(p) + 1);
}

// A linear congruential generator on wrapping unsigned arithmetic, the same on each run. The low 8
// bits are dropped because they repeat with short periods. Values lie in 0..distinct - 1, and
// distinct must be positive, as it is the divisor.
std::vector<double> pseudoRandom(int n, int distinct) {
    std::vector<double> v(n);
    unsigned s = 12345;
    for (double &d : v) {
        s = s * 1103515245U + 12345U;
        d = static_cast<double>((s >> 8) % static_cast<unsigned>(distinct));
    }
    return v;
}

// Keys rise and then fall, a pattern that is hard on some quicksort pivots. For n = 5 they are 0,
// 1, 3, 2, 1.
std::vector<double> organPipe(int n) {
    std::vector<double> v(n);
    for (int i = 0; i < n; ++i) v[i] = i < n / 2 ? i : n - i;
    return v;
}

// Sizes run from one key to 5000, with heavy ties (3000 keys of three values) and already ordered
// input. 0.0 and -0.0 compare equal, so either may come first.
INSTANTIATE_TEST_SUITE_P(
    Inputs, IndexSort,
    ::testing::Values(SortCase{"single", {3.0}}, SortCase{"pair", {2.0, 1.0}},
                      SortCase{"ascending", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
                      SortCase{"descending", {20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
                      SortCase{"all_equal", std::vector<double>(100, 1.5)},
                      SortCase{"few_distinct", pseudoRandom(3000, 3)},
                      SortCase{"many_distinct", pseudoRandom(5000, 1000000)},
                      SortCase{"organ_pipe", organPipe(2001)},
                      SortCase{"negative_and_zero", {0.0, -0.0, -3.5, 2.0, -1e300, 1e300, 0.5}}),
    [](const auto &info) { return std::string(info.param.name); });

// Positions 2 to 4 hold 5, 4, 3 and become 3, 4, 5. The outer keys 9 and 0 are both out of order,
// so a range one too wide at either end would move them.
TEST(IndexSortRange, SortsOnlyTheGivenOneBasedRange) {
    double keys[] = {9, 5, 4, 3, 0};
    int idx[] = {1, 2, 3, 4, 5};
    R_qsort_I(keys, idx, 2, 4);
    const double expected[] = {9, 3, 4, 5, 0};
    const int expectedIdx[] = {1, 4, 3, 2, 5};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(keys[i], expected[i]);
        EXPECT_EQ(idx[i], expectedIdx[i]);
    }
}

// NaN compares false with everything, so a sort built on plain comparisons can leave the numbers
// around it unordered. The companion is not checked here, and isnan is needed because NaN is
// unequal to itself.
TEST(IndexSortRange, NanKeysDoNotBreakTheSortAndGoLast) {
    double keys[] = {2.0, NAN, 1.0, NAN, 0.5};
    int idx[] = {1, 2, 3, 4, 5};
    R_qsort_I(keys, idx, 1, 5);
    EXPECT_EQ(keys[0], 0.5);
    EXPECT_EQ(keys[1], 1.0);
    EXPECT_EQ(keys[2], 2.0);
    EXPECT_TRUE(std::isnan(keys[3]) && std::isnan(keys[4]));
}

// The two allocators differ in lifetime: S_alloc memory belongs to the call and needs no free,
// while the R_chk_calloc block is released by hand before the bracket closes.
TEST(CallBracket, TransientMemoryIsZeroFilled) {
    hostBeginCall();
    auto *a = reinterpret_cast<double *>(S_alloc(1000, sizeof(double)));
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(a[i], 0.0);
    auto *b = static_cast<int *>(R_chk_calloc(100, sizeof(int)));
    for (int i = 0; i < 100; ++i) ASSERT_EQ(b[i], 0);
    R_chk_free(b);
    hostEndCall();
}

struct InterruptProbe {
    // The probe lives in the test's own frame, outside the abandoned call, so it can still be read
    // afterwards. A value of 0 means that control did not come back from the interrupt check.
    int reachedAfterCheck = 0;
    int *written = nullptr;
};

void interruptedBody(void *context) {
    auto *probe = static_cast<InterruptProbe *>(context);
    probe->written = reinterpret_cast<int *>(S_alloc(4, sizeof(int)));
    (void)R_chk_calloc(1000, 8);  // held when the call is abandoned
    // The request only sets up the interrupt; control leaves the body at the check that follows.
    hostRequestInterrupt();
    R_CheckUserInterrupt();
    probe->reachedAfterCheck = 1;
}

TEST(CallBracket, InterruptAbandonsTheCallAndReturnsToTheBracket) {
    InterruptProbe probe;
    EXPECT_EQ(hostCall(interruptedBody, &probe), THORNBECK_HOST_INTERRUPTED);
    EXPECT_EQ(probe.reachedAfterCheck, 0);
    // The request was consumed: a following call runs to its end.
    R_CheckUserInterrupt();
}

void normalBody(void *context) {
    R_CheckUserInterrupt();
    *static_cast<int *>(context) = 1;
}

// The flag tells a body that really ran to its end from a bracket that merely reports success.
TEST(CallBracket, WithoutInterruptTheCallCompletes) {
    int done = 0;
    EXPECT_EQ(hostCall(normalBody, &done), THORNBECK_HOST_OK);
    EXPECT_EQ(done, 1);
}

// 2^62 elements of 16 bytes are 2^66 bytes, which wraps to 0 in a 64-bit size_t. An unchecked
// product would therefore ask for nothing and seem to succeed.
void hugeAllocationBody(void *) { (void)R_chk_calloc(static_cast<size_t>(1) << 62, 16); }

TEST(CallBracket, AllocationFailureAbandonsTheCallInsteadOfReturningNull) {
    EXPECT_EQ(hostCall(hugeAllocationBody, nullptr), THORNBECK_HOST_OUT_OF_MEMORY);
}

// The length is passed on explicitly, so the text need not end in a null character. Successive
// pieces are joined in the string that context points to.
void collect(const char *text, size_t length, void *context) {
    static_cast<std::string *>(context)->append(text, length);
}

TEST(Console, RprintfGoesToTheInstalledWriterAndLongLinesArriveWhole) {
    std::string out;
    hostSetConsole(collect, &out);
    Rprintf("%4d |", 7);
    Rprintf(" %8.2f%%\n", 12.5);
    // 2000 characters exceed a small fixed formatting buffer. The pieces are joined before
    // comparison, so the writer may be called more than once for one line.
    const std::string longText(2000, 'x');
    Rprintf("%s", longText.c_str());
    // The writer holds a pointer to the local string, so it must be removed before that string
    // goes out of scope.
    hostSetConsole(nullptr, nullptr);
    EXPECT_EQ(out, "   7 |    12.50%\n" + longText);
}

TEST(HostMisc, Imax2) {
    EXPECT_EQ(Rf_imax2(3, -4), 3);
    // With two negatives the larger is the one nearer zero, which a comparison of magnitudes would
    // get wrong.
    EXPECT_EQ(Rf_imax2(-3, -2), -2);
}

}  // namespace
