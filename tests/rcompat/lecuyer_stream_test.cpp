// The L'Ecuyer-CMRG generator against the R host's own results (made by
// scripts/r-reference/lecuyer_reference.R): seeding, uniforms, stream
// advance, long runs and the states R accepts; then the standalone host's
// use of it as a second generator kind.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rcompat/lecuyer_stream.h"
#include "thornbeck_host.h"

namespace {

using thornbeck::rcompat::LecuyerState;
using thornbeck::rcompat::lecuyerNextStream;
using thornbeck::rcompat::lecuyerSeeded;
using thornbeck::rcompat::lecuyerStateValid;
using thornbeck::rcompat::lecuyerUniform;

using Words = std::array<int, 6>;

// One "S" row: the six state words at the start of a stream of the seed, and the first three
// uniforms drawn from that state.
struct StreamRow {
    int seed;
    int stream;
    Words state;
    double draws[3];
};
// One "L" row: u is the n-th uniform after seeding, with n counted from 1.
struct LongDraw {
    int seed;
    long n;
    double u;
};
// One "F" row: the state left after exactly n draws from the seed.
struct LongState {
    int seed;
    long n;
    Words state;
};
struct ChainRow {
    int seed;
    int stream;
    Words state;
};
// One "V" row: six words and whether R keeps them as a state; both outcomes occur, so tests must
// look at the flag.
struct ValidityRow {
    bool accepted;
    Words state;
};

struct Reference {
    std::vector<StreamRow> streams;
    std::vector<LongDraw> longDraws;
    std::vector<LongState> longStates;
    std::vector<ChainRow> chain;
    std::vector<ValidityRow> validity;
};

// strtod also reads hexadecimal floating text, which carries a double without decimal rounding, so
// the tests can compare with EXPECT_EQ. Text that is not a number gives 0.
double hexDouble(const std::string &text) { return std::strtod(text.c_str(), nullptr); }

// Takes the next six integers of the line, so the fields before them must already be read. A line
// that ends early leaves the remaining words 0 and raises no error.
Words readWords(std::istringstream &in) {
    Words w{};
    for (int &v : w) in >> v;
    return w;
}

// Parsed once, on the first call, and shared by every test afterwards. Rows keep the order of the
// file, which the stream and chain tests depend on; lines with another tag are skipped.
const Reference &reference() {
    static const Reference table = [] {
        Reference r;
        // Found beside this source file, so the source tree must be present at run time. If the
        // file does not open, the loop reads nothing and the table stays empty.
        std::ifstream file(std::filesystem::path(__FILE__).parent_path() / "data" /
                           "lecuyer_reference.txt");
        std::string line;
        while (std::getline(file, line)) {
            std::istringstream in(line);
            std::string tag;
            in >> tag;
            if (tag == "S") {
                StreamRow row{};
                in >> row.seed >> row.stream;
                row.state = readWords(in);
                for (double &u : row.draws) {
                    std::string text;
                    in >> text;
                    u = hexDouble(text);
                }
                r.streams.push_back(row);
            } else if (tag == "L") {
                LongDraw row{};
                std::string text;
                in >> row.seed >> row.n >> text;
                row.u = hexDouble(text);
                r.longDraws.push_back(row);
            } else if (tag == "F") {
                LongState row{};
                in >> row.seed >> row.n;
                row.state = readWords(in);
                r.longStates.push_back(row);
            } else if (tag == "C") {
                ChainRow row{};
                in >> row.seed >> row.stream;
                row.state = readWords(in);
                r.chain.push_back(row);
            } else if (tag == "V") {
                ValidityRow row{};
                int accepted = 0;
                in >> accepted;
                row.accepted = accepted != 0;
                row.state = readWords(in);
                r.validity.push_back(row);
            }
        }
        return r;
    }();
    return table;
}

Words words(const LecuyerState &s) { return {s.seed[0], s.seed[1], s.seed[2], s.seed[3], s.seed[4], s.seed[5]}; }

// Copies the words without checking them, so it can also build states that lecuyerStateValid must
// refuse.
LecuyerState stateOf(const Words &w) {
    LecuyerState s{};
    for (int j = 0; j < 6; ++j) s.seed[j] = w[j];
    return s;
}

// Guards the tests that loop over the table: with no rows they would compare nothing and still
// pass.
TEST(LecuyerReference, TableIsComplete) {
    const Reference &r = reference();
    EXPECT_GE(r.streams.size(), 1000U);
    EXPECT_EQ(r.longDraws.size(), 30U);
    EXPECT_EQ(r.longStates.size(), 3U);
    EXPECT_EQ(r.chain.size(), 13U);
    EXPECT_GE(r.validity.size(), 30U);
}

TEST(LecuyerStream, SeedsStreamsAndUniformsMatchTheRHost) {
    // Carried from row to row, since each stream is reached by one step from the one before it.
    LecuyerState stream{};
    for (const StreamRow &row : reference().streams) {
        // Rows of one seed come in stream order, starting at stream 0.
        stream = row.stream == 0 ? lecuyerSeeded(row.seed) : lecuyerNextStream(stream);
        // Stops at the first mismatch, because every later stream of the seed is computed from
        // this state.
        ASSERT_EQ(words(stream), row.state) << "seed " << row.seed << " stream " << row.stream;
        // Draws go to a copy: lecuyerUniform changes its argument, and the next row must step from
        // the start of this stream, not from three draws into it.
        LecuyerState drawing = stream;
        for (double expected : row.draws) {
            ASSERT_EQ(lecuyerUniform(drawing), expected) << "seed " << row.seed << " stream " << row.stream;
        }
    }
}

TEST(LecuyerStream, LongRunsMatchTheRHost) {
    for (const LongState &end : reference().longStates) {
        LecuyerState state = lecuyerSeeded(end.seed);
        // Keeping all the draws lets one run serve both the end state and every single draw listed
        // for the seed.
        std::vector<double> drawn(end.n);
        for (double &u : drawn) u = lecuyerUniform(state);
        EXPECT_EQ(words(state), end.state) << "seed " << end.seed;
        for (const LongDraw &d : reference().longDraws) {
            if (d.seed != end.seed) continue;
            // Draw numbers start at 1, so draw 1 is drawn[0] and draw n of the last row allowed is
            // drawn[end.n - 1].
            EXPECT_EQ(drawn[d.n - 1], d.u) << "seed " << d.seed << " draw " << d.n;
        }
    }
}

TEST(LecuyerStream, ALongChainOfStreamsMatchesTheRHost) {
    const auto &chain = reference().chain;
    ASSERT_FALSE(chain.empty());
    // The whole chain is taken to belong to the first row's seed; the seeds of later rows are not
    // looked at.
    LecuyerState state = lecuyerSeeded(chain.front().seed);
    int at = 0;
    for (const ChainRow &row : chain) {
        // Steps only forward, so rows must come in rising stream order. Going from a row at stream
        // 10 to one at 100 takes 90 more steps.
        while (at < row.stream) {
            state = lecuyerNextStream(state);
            ++at;
        }
        EXPECT_EQ(words(state), row.state) << "stream " << row.stream;
    }
}

TEST(LecuyerStream, SubstreamsMatchTheRHost) {
    // parallel::nextRNGSubStream(.Random.seed) after set.seed(seed) under
    // "L'Ecuyer-CMRG", read from R.
    struct Row {
        int seed;
        Words next;
    };
    const Row rows[] = {
        {1, {1758599292, 395847541, 373354099, -1616541142, 1293554115, -1180290192}},
        {42, {-1871565002, 1968597656, -505666782, 1055078269, 658163990, 1090264187}},
        {-12345, {1870314797, 705365876, -1823030534, 1517440933, -438389940, 432392495}},
    };
    for (const Row &row : rows) {
        const LecuyerState next = thornbeck::rcompat::lecuyerNextSubstream(lecuyerSeeded(row.seed));
        for (int j = 0; j < 6; ++j) EXPECT_EQ(next.seed[j], row.next[static_cast<size_t>(j)]) << row.seed << " " << j;
    }
}

// Advancing by n steps is n draws, and long advances add up.
TEST(LecuyerStream, AdvancingIsDrawing) {
    for (int seed : {1, -77}) {
        LecuyerState drawn = lecuyerSeeded(seed);
        std::uint64_t done = 0;
        for (std::uint64_t steps : {0ULL, 1ULL, 2ULL, 3ULL, 64ULL, 1000ULL, 65537ULL, 250001ULL}) {
            // The drawn state goes on from the previous length, so the lengths must rise: after
            // 1000, reaching 65537 takes 64537 more draws. Length 0 checks that advancing by
            // nothing leaves the seeded state.
            for (; done < steps; ++done) lecuyerUniform(drawn);
            const LecuyerState advanced = thornbeck::rcompat::lecuyerAdvanced(lecuyerSeeded(seed), steps);
            for (int j = 0; j < 6; ++j) EXPECT_EQ(advanced.seed[j], drawn.seed[j]) << seed << " " << steps;
        }
        // Far too many steps to draw one by one, so one long advance is checked against two
        // shorter ones. The sum stays below 2^63 and does not wrap.
        const std::uint64_t a = (1ULL << 40) + 12345, b = (1ULL << 62) + 7;
        const LecuyerState once = thornbeck::rcompat::lecuyerAdvanced(lecuyerSeeded(seed), a + b);
        const LecuyerState twice =
            thornbeck::rcompat::lecuyerAdvanced(thornbeck::rcompat::lecuyerAdvanced(lecuyerSeeded(seed), a), b);
        for (int j = 0; j < 6; ++j) EXPECT_EQ(once.seed[j], twice.seed[j]) << seed;
    }
}

TEST(LecuyerStream, AcceptsExactlyTheStatesTheRHostKeeps) {
    for (const ValidityRow &row : reference().validity) {
        EXPECT_EQ(lecuyerStateValid(stateOf(row.state)), row.accepted)
            << row.state[0] << " " << row.state[1] << " " << row.state[2] << " " << row.state[3] << " "
            << row.state[4] << " " << row.state[5];
    }
}

TEST(LecuyerStream, UniformsStayInsideTheOpenUnitInterval) {
    LecuyerState state = lecuyerSeeded(3);
    for (int i = 0; i < 200000; ++i) {
        const double u = lecuyerUniform(state);
        ASSERT_GT(u, 0.0);
        ASSERT_LT(u, 1.0);
    }
}

// ---- the standalone host's L'Ecuyer-CMRG kind ------------------------------

const StreamRow &rowFor(int seed, int stream) {
    // The reference returned points into the static table, so it stays valid for the rest of the
    // run.
    for (const StreamRow &row : reference().streams) {
        if (row.seed == seed && row.stream == stream) return row;
    }
    std::fprintf(stderr, "no reference row for seed %d stream %d\n", seed, stream);
    // There is no row to return a reference to, so a missing one ends the whole test program.
    std::abort();
}

TEST(HostLecuyer, SetSeedGivesTheRHostsUniformsAndSavedState) {
    const StreamRow &row = rowFor(12345, 0);
    hostSetSeedLecuyer(12345);
    EXPECT_EQ(hostRandomKind(), THORNBECK_HOST_LECUYER_CMRG);
    Words saved{};
    ASSERT_EQ(hostGetLecuyerState(saved.data()), THORNBECK_HOST_OK);
    EXPECT_EQ(saved, row.state);
    // Reading the saved state above must not move the stream: the first draw here is still the
    // seed's first.
    for (double expected : row.draws) EXPECT_EQ(unif_rand(), expected);
    EXPECT_EQ(hostDrawCount(), 3);
}

TEST(HostLecuyer, AStreamStateSetByHandGivesThatStreamsUniforms) {
    const StreamRow &row = rowFor(12345, 3);
    // No seeding comes first: the six words alone must select the generator and its position.
    ASSERT_EQ(hostSetLecuyerState(row.state.data()), THORNBECK_HOST_OK);
    for (double expected : row.draws) EXPECT_EQ(unif_rand(), expected);
}

TEST(HostLecuyer, GetAndPutRngStateWorkOnTheLecuyerState) {
    const StreamRow &row = rowFor(3, 0);
    hostSetSeedLecuyer(3);
    EXPECT_EQ(unif_rand(), row.draws[0]);
    GetRNGstate();  // back to the saved state: the seed's
    EXPECT_EQ(unif_rand(), row.draws[0]);
    PutRNGstate();  // saved = after one draw
    Words saved{};
    ASSERT_EQ(hostGetLecuyerState(saved.data()), THORNBECK_HOST_OK);
    // The expected saved state is worked out apart from the host: the seed's state moved on by one
    // uniform.
    LecuyerState expected = stateOf(row.state);
    lecuyerUniform(expected);
    EXPECT_EQ(saved, words(expected));
    EXPECT_EQ(unif_rand(), row.draws[1]);
    EXPECT_EQ(unif_rand(), row.draws[2]);
    // Two draws were made after the save, and both are undone, so the second uniform comes again.
    GetRNGstate();
    EXPECT_EQ(unif_rand(), row.draws[1]);
}

TEST(HostLecuyer, RefusesAStateTheRHostWouldDiscardAndKeepsTheStream) {
    const StreamRow &row = rowFor(5, 0);
    hostSetSeedLecuyer(5);
    // One draw first, so that a refused state which restarted the stream would show up as draws[0]
    // instead of draws[1] below.
    EXPECT_EQ(unif_rand(), row.draws[0]);
    int refused = 0;
    for (const ValidityRow &bad : reference().validity) {
        if (bad.accepted) continue;
        EXPECT_EQ(hostSetLecuyerState(bad.state.data()), THORNBECK_HOST_INVALID_STATE);
        ++refused;
    }
    // Makes sure the loop above really met refused states.
    EXPECT_GE(refused, 10);
    EXPECT_EQ(unif_rand(), row.draws[1]);
    // One draw before the refusals and one after: a refused call adds nothing to the count.
    EXPECT_EQ(hostDrawCount(), 2);

    hostSetSeed(42);
    // The first row may be of either outcome, so the host's answer is compared with the row's own
    // flag.
    EXPECT_EQ(hostSetLecuyerState(reference().validity.front().state.data()) == THORNBECK_HOST_OK,
              reference().validity.front().accepted);
    const int allZero[6] = {0, 0, 0, 0, 0, 0};
    // Seeded again, because the call above may have been accepted and changed the kind.
    hostSetSeed(42);
    EXPECT_EQ(hostSetLecuyerState(allZero), THORNBECK_HOST_INVALID_STATE);
    EXPECT_EQ(hostRandomKind(), THORNBECK_HOST_MERSENNE_TWISTER);
    // The first uniform R gives after set.seed(42), so the refusal left both the kind and the
    // position alone.
    EXPECT_DOUBLE_EQ(unif_rand(), 0.91480604349635541);
}

TEST(HostLecuyer, SeedingTheDefaultKindSwitchesBack) {
    hostSetSeedLecuyer(42);
    unif_rand();
    hostSetSeed(42);
    EXPECT_EQ(hostRandomKind(), THORNBECK_HOST_MERSENNE_TWISTER);
    EXPECT_DOUBLE_EQ(unif_rand(), 0.91480604349635541);
    Words saved{};
    // Asking for the L'Ecuyer state while the default kind is active is refused.
    EXPECT_EQ(hostGetLecuyerState(saved.data()), THORNBECK_HOST_INVALID_STATE);
}

TEST(HostLecuyer, ScriptedValuesComeFirstAndTheStreamResumesUntouched) {
    const StreamRow &row = rowFor(1, 0);
    hostSetSeedLecuyer(1);
    const double values[] = {0.25};
    hostScriptUniforms(values, 1);
    EXPECT_EQ(unif_rand(), 0.25);
    EXPECT_EQ(unif_rand(), row.draws[0]);
    // A scripted value counts as a draw too: one scripted and one from the stream.
    EXPECT_EQ(hostDrawCount(), 2);
}

}  // namespace
