// The index sort against the R host's own R_qsort_I (table made by
// scripts/r-reference/index_sort_reference.R): the same random tie-heavy
// cases, one digest of the companion arrays per length, for the library's
// sortWithIndex and for the standalone host's R_qsort_I built on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rcompat/index_sort.h"
#include "rcompat/sort_cases.h"
#include "thornbeck_host.h"

namespace {

using thornbeck::rcompat::sortWithIndex;

struct DigestRow {
    std::string section;
    int seed;
    int length;
    int arrays;
    int pad;
    std::uint64_t digest;
};

std::vector<DigestRow> readTable() {
    std::vector<DigestRow> rows;
    std::ifstream file(std::filesystem::path(__FILE__).parent_path() / "data" / "index_sort_reference.txt");
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream in(line);
        DigestRow row{};
        std::string hex;
        in >> row.section >> row.seed >> row.length >> row.arrays >> row.pad >> hex;
        row.digest = std::strtoull(hex.c_str(), nullptr, 16);
        rows.push_back(row);
    }
    return rows;
}

using SortFunction = void (*)(double *, int *, int, int);

// The digest of one table row's cases under `sort`; also checks that each
// result is sorted and that nothing outside the range was touched.
std::uint64_t digestOf(const DigestRow &row, SortFunction sort, bool &outsideTouched) {
    const int room = row.length + 2 * row.pad;
    std::vector<double> v(room);
    std::vector<int> idx(room);
    SortCaseStream s = sortCaseStream(static_cast<std::uint64_t>(row.seed), row.length);
    std::uint64_t digest = SORT_CASE_DIGEST_START;
    for (int c = 0; c < row.arrays; ++c) {
        const int offset = row.pad > 0 ? 1 + sortCaseBelow(&s, row.pad) : 0;
        std::fill(v.begin(), v.end(), -7.0);
        std::fill(idx.begin(), idx.end(), -7);
        sortCaseFill(&s, v.data() + offset, idx.data() + offset, row.length);
        sort(v.data(), idx.data(), 1 + offset, row.length + offset);
        for (int p = 0; p < room; ++p) {
            if (p >= offset && p < offset + row.length) continue;
            outsideTouched |= v[p] != -7.0 || idx[p] != -7;
        }
        digest = sortCaseDigest(digest, idx.data() + offset, row.length);
    }
    return digest;
}

void expectTheRHostsOrder(SortFunction sort) {
    const std::vector<DigestRow> rows = readTable();
    ASSERT_EQ(rows.size(), 3300U);
    long long arrays = 0;
    int mismatches = 0;
    for (const DigestRow &row : rows) {
        bool outsideTouched = false;
        const std::uint64_t ours = digestOf(row, sort, outsideTouched);
        EXPECT_FALSE(outsideTouched) << row.section << " length " << row.length;
        if (ours != row.digest && ++mismatches <= 5) {
            ADD_FAILURE() << row.section << " length " << row.length << ": equal keys in another order";
        }
        arrays += row.arrays;
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(arrays, 1000000);
}

TEST(IndexSort, LeavesEqualKeysInTheRHostsOrder) { expectTheRHostsOrder(sortWithIndex); }

TEST(IndexSort, TheStandaloneHostSortsAsTheRHostDoes) { expectTheRHostsOrder(R_qsort_I); }

// The digests say nothing about sortedness; check it on the same cases.
TEST(IndexSort, SortsAscendingAndCarriesTheCompanion) {
    for (int n : {1, 2, 3, 11, 12, 13, 50, 999, 3000}) {
        SortCaseStream s = sortCaseStream(9, n);
        for (int c = 0; c < 50; ++c) {
            std::vector<double> v(n);
            std::vector<int> idx(n);
            sortCaseFill(&s, v.data(), idx.data(), n);
            const std::vector<double> original = v;
            sortWithIndex(v.data(), idx.data(), 1, n);
            ASSERT_TRUE(std::is_sorted(v.begin(), v.end())) << n;
            std::vector<int> seen = idx;
            std::sort(seen.begin(), seen.end());
            for (int p = 0; p < n; ++p) {
                ASSERT_EQ(seen[p], p + 1);
                ASSERT_EQ(std::signbit(v[p]), std::signbit(original[idx[p] - 1]));
                ASSERT_EQ(v[p], original[idx[p] - 1]);
            }
        }
    }
}

// NaN keys are outside the contract; the sort still ends, stays inside its
// range and puts the numbers in order before the NaNs.
TEST(IndexSort, RangesWithNanEndSortedWithNanLast) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::uint64_t state = 77;
    for (int n : {2, 5, 11, 12, 40, 1000}) {
        for (int c = 0; c < 200; ++c) {
            std::vector<double> v(n + 2, -7.0);
            std::vector<int> idx(n + 2, -7);
            for (int p = 1; p <= n; ++p) {
                state = state * 6364136223846793005ULL + 1442695040888963407ULL;
                const int r = static_cast<int>((state >> 33) % 10);
                v[p] = r < 3 ? nan : static_cast<double>(r % 4);
                idx[p] = p;
            }
            const int nanCount = static_cast<int>(std::count_if(v.begin(), v.end(), [](double x) { return x != x; }));
            sortWithIndex(v.data(), idx.data(), 2, n + 1);
            EXPECT_EQ(v[0], -7.0);
            EXPECT_EQ(v[n + 1], -7.0);
            EXPECT_EQ(idx[0], -7);
            EXPECT_EQ(idx[n + 1], -7);
            const int numbers = n - nanCount;
            EXPECT_TRUE(std::is_sorted(v.begin() + 1, v.begin() + 1 + numbers));
            for (int p = 1 + numbers; p <= n; ++p) EXPECT_TRUE(std::isnan(v[p]));
            std::vector<int> seen(idx.begin() + 1, idx.end() - 1);
            std::sort(seen.begin(), seen.end());
            for (int p = 0; p < n; ++p) EXPECT_EQ(seen[p], p + 1);
        }
    }
}

// Runners for the sort on threads: one that runs its tasks backwards on
// the calling thread, and one that starts threads claiming them.
void runBackwards(void *, int count, void (*task)(void *, int), void *context) {
    for (int t = count - 1; t >= 0; --t) task(context, t);
}

void runOnThreads(void *, int count, void (*task)(void *, int), void *context) {
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w)
        threads.emplace_back([&] {
            for (int t = next.fetch_add(1); t < count; t = next.fetch_add(1)) task(context, t);
        });
    for (std::thread &w : threads) w.join();
}

const thornbeck::rcompat::TaskRunner kBackwards{runBackwards, nullptr, 8};
const thornbeck::rcompat::TaskRunner kThreads{runOnThreads, nullptr, 8};

TEST(IndexSort, OnThreadsLeavesEqualKeysInTheRHostsOrder) {
    expectTheRHostsOrder([](double *v, int *idx, int first, int last) {
        sortWithIndex(v, idx, first, last, kBackwards);
    });
}

// Ranges long enough to be split over rounds of tasks: every key and index
// where the plain sort leaves them, whatever the order the tasks run in,
// with ties, every layout of the case stream, and NaN.
TEST(IndexSort, OnThreadsMatchesThePlainSortOnLargeRanges) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int n : {16385, 70000, 250000}) {
        SortCaseStream s = sortCaseStream(31, n);
        for (int c = 0; c < 12; ++c) {
            std::vector<double> v(n + 2, -7.0);
            std::vector<int> idx(n + 2, -7);
            sortCaseFill(&s, v.data() + 1, idx.data() + 1, n);
            if (c == 11) v[1 + sortCaseBelow(&s, n)] = nan;
            std::vector<double> plainV = v;
            std::vector<int> plainIdx = idx;
            sortWithIndex(plainV.data(), plainIdx.data(), 2, n + 1);
            for (const thornbeck::rcompat::TaskRunner *runner : {&kBackwards, &kThreads}) {
                std::vector<double> sharedV = v;
                std::vector<int> sharedIdx = idx;
                sortWithIndex(sharedV.data(), sharedIdx.data(), 2, n + 1, *runner);
                ASSERT_EQ(sharedIdx, plainIdx) << "n " << n << " case " << c;
                for (int p = 0; p < n + 2; ++p)
                    ASSERT_TRUE(std::memcmp(&sharedV[p], &plainV[p], sizeof(double)) == 0) << p;
            }
        }
    }
}

TEST(IndexSort, EmptyAndSingleRangesAreLeftAlone) {
    double v[] = {3.0, 1.0};
    int idx[] = {1, 2};
    sortWithIndex(v, idx, 2, 1);
    sortWithIndex(v, idx, 1, 1);
    EXPECT_EQ(v[0], 3.0);
    EXPECT_EQ(idx[1], 2);
}

}  // namespace
