// The standalone host's MT19937 stream against the R host's own uniforms
// (made by scripts/r-reference/mersenne_reference.R), over block boundaries
// and a million draws, and its draw count and saved state across blocks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "thornbeck_host.h"

namespace {

// seed -> (position -> uniform)
std::map<int, std::map<long, double>> reference() {
    std::map<int, std::map<long, double>> table;
    std::ifstream file(std::filesystem::path(__FILE__).parent_path() / "data" / "mersenne_reference.txt");
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream in(line);
        int seed = 0;
        long n = 0;
        std::string hex;
        in >> seed >> n >> hex;
        table[seed][n] = std::strtod(hex.c_str(), nullptr);
    }
    return table;
}

TEST(MersenneStream, MatchesTheRHostOverAMillionDraws) {
    const auto table = reference();
    ASSERT_EQ(table.size(), 7U);
    for (const auto &[seed, draws] : table) {
        hostSetSeed(seed);
        const long last = draws.rbegin()->first;
        for (long n = 1; n <= last; ++n) {
            const double u = unif_rand();
            const auto it = draws.find(n);
            if (it == draws.end()) continue;
            ASSERT_EQ(u, it->second) << "seed " << seed << " draw " << n;
        }
        EXPECT_EQ(hostDrawCount(), last);
    }
}

TEST(MersenneStream, SavedStateAndCountAcrossBlocksAndScriptedValues) {
    const auto table = reference();
    const auto &draws = table.at(42);
    hostSetSeed(42);
    for (int n = 1; n <= 620; ++n) unif_rand();
    PutRNGstate();  // saved: 620 drawn, four before the block ends
    for (int n = 621; n <= 1248; ++n) unif_rand();
    EXPECT_EQ(hostDrawCount(), 1248);
    EXPECT_EQ(unif_rand(), draws.at(1249));
    GetRNGstate();  // back to 620 drawn; the count goes on
    for (int n = 621; n <= 623; ++n) unif_rand();
    const double scripted[] = {0.5, 0.25};
    hostScriptUniforms(scripted, 2);
    EXPECT_EQ(unif_rand(), 0.5);
    EXPECT_EQ(unif_rand(), 0.25);
    EXPECT_EQ(unif_rand(), draws.at(624));  // the stream resumes untouched
    EXPECT_EQ(unif_rand(), draws.at(625));  // across the block boundary
    EXPECT_EQ(hostDrawCount(), 1249 + 3 + 2 + 2);
    hostSetSeedLecuyer(1);
    unif_rand();
    EXPECT_EQ(hostDrawCount(), 1);
    hostSetSeed(42);
    EXPECT_EQ(hostDrawCount(), 0);
    EXPECT_EQ(unif_rand(), draws.at(1));
    EXPECT_EQ(hostDrawCount(), 1);
}

}  // namespace
