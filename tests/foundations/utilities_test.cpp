// Zeroing routines, the by-reference draw and subset codes.
#include <gtest/gtest.h>

#include <vector>

#include "thornbeck.h"
#include "thornbeck_host.h"

namespace {

// Flag i stands for bit i, so 1, 0, 1 packs to 1 + 4 = 5. Unpacking stops after the highest set
// bit, so a caller who needs the later flags at zero must clear them first.
TEST(SubsetCode, PackAndUnpackAgree) {
    int flags[] = {1, 0, 1};
    EXPECT_EQ(pack(3, flags), 5);
    int out[32] = {};
    out[3] = 7;  // beyond the highest set bit: untouched
    unpack(5U, out);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 1);
    EXPECT_EQ(out[3], 7);
}

TEST(SubsetCode, LevelThirtyTwoIsTheSignBit) {
    int flags[32] = {};
    flags[31] = 1;
    // The smallest int is written as a difference because 2147483648 does not fit an int literal.
    EXPECT_EQ(pack(32, flags), -2147483647 - 1);
    // The extra 33rd element shows a write past level 32.
    int out[33];
    for (int &f : out) f = 9;
    unpack(static_cast<unsigned>(pack(32, flags)), out);
    for (int i = 0; i < 31; ++i) EXPECT_EQ(out[i], 0) << i;
    EXPECT_EQ(out[31], 1);
    EXPECT_EQ(out[32], 9);
}

// A code of 0 has no highest bit, so no flag is written, not even a zero. A count of zero or less
// packs to 0 without looking at the flags.
TEST(SubsetCode, EmptyCasesWriteNothing) {
    int flags[4] = {5, 5, 5, 5};
    unpack(0U, flags);
    for (int f : flags) EXPECT_EQ(f, 5);
    EXPECT_EQ(pack(0, flags), 0);
    EXPECT_EQ(pack(-3, flags), 0);
}

TEST(SubsetCode, MyunpackClearsThirtyTwoFlagsAndWritesOnlyNBits) {
    int flags[32];
    for (int &f : flags) f = 4;
    // Code 6 is binary 110. With one bit asked for, only its lowest bit, 0, is used, so the two
    // set bits must not show up.
    int nBits = 1, code = 6;
    myunpack_(&nBits, &code, flags);
    for (int f : flags) EXPECT_EQ(f, 0);

    nBits = 32;
    code = -2147483647;  // levels 1 and 32
    myunpack_(&nBits, &code, flags);
    EXPECT_EQ(flags[0], 1);
    for (int i = 1; i < 31; ++i) EXPECT_EQ(flags[i], 0);
    EXPECT_EQ(flags[31], 1);
}

// Each array is longer than the part to be cleared, or holds a known value, so both a short and an
// excessive write show. The routines ending in an underscore take their counts by pointer.
TEST(Zeroing, VectorsAndMatrices) {
    std::vector<int> a(6, 3);
    std::vector<double> d(6, 2.5);
    zeroInt(a.data(), 2);
    EXPECT_EQ(a, (std::vector<int>{0, 0, 3, 3, 3, 3}));
    zeroDouble(d.data(), 6);
    EXPECT_EQ(d, std::vector<double>(6, 0.0));

    int n = 3, zero = 0, minus = -1;
    a.assign(6, 3);
    // A negative length must act like an empty one and write nothing.
    zerv_(a.data(), &minus);
    EXPECT_EQ(a[0], 3);
    zerv_(a.data(), &n);
    EXPECT_EQ(a, (std::vector<int>{0, 0, 0, 3, 3, 3}));
    d.assign(6, 2.5);
    zervr_(d.data(), &n);
    EXPECT_EQ(d[2], 0.0);
    EXPECT_EQ(d[3], 2.5);

    int rows = 2, cols = 2;
    a.assign(6, 3);
    zerm_(a.data(), &rows, &zero);
    EXPECT_EQ(a[0], 3);
    zerm_(a.data(), &rows, &cols);
    EXPECT_EQ(a, (std::vector<int>{0, 0, 0, 0, 3, 3}));
    d.assign(6, 2.5);
    zermd_(d.data(), &zero, &cols);
    EXPECT_EQ(d[0], 2.5);
    // Here the dimensions are 2 by 3, so all six elements are cleared.
    zermd_(d.data(), &cols, &n);
    EXPECT_EQ(d, std::vector<double>(6, 0.0));
    d.assign(6, 2.5);
    zermr_(d.data(), &rows, &cols);
    EXPECT_EQ(d[3], 0.0);
    EXPECT_EQ(d[4], 2.5);
}

// The count matters as much as the value: a second hidden draw would shift each later random
// choice.
TEST(Draws, RrandTakesExactlyOneUniform) {
    hostSetSeed(42);
    double u = 0;
    rrand_(&u);
    EXPECT_DOUBLE_EQ(u, 0.91480604349635541);
    EXPECT_EQ(hostDrawCount(), 1);
}

}  // namespace
