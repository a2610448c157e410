// extern "C" adapters of the utility routines: each names its positional
// arguments and calls the internal function that does the work.
#include <cstdint>
#include <cstring>

#include "context/context.h"
#include "thornbeck.h"
#include "util/array_view.h"
#include "util/subset_code.h"

using thornbeck::clearArray;

// ---- zeroing, subset codes, uniforms (utilities)

extern "C" {

void zeroInt(int *a, int length) { clearArray(a, length); }

void zeroDouble(double *a, int length) { clearArray(a, length); }

void zerv_(int *a, int *length) { clearArray(a, *length); }

void zervr_(double *a, int *length) { clearArray(a, *length); }

void zerm_(int *a, int *nRow, int *nCol) {
    if (*nRow > 0 && *nCol > 0) clearArray(a, static_cast<long>(*nRow) * *nCol);
}

void zermr_(double *a, int *nRow, int *nCol) {
    if (*nRow > 0 && *nCol > 0) clearArray(a, static_cast<long>(*nRow) * *nCol);
}

void zermd_(double *a, int *nRow, int *nCol) {
    if (*nRow > 0 && *nCol > 0) clearArray(a, static_cast<long>(*nRow) * *nCol);
}

void rrand_(double *u) { *u = thornbeck::context::unifRand(); }

int pack(int nBits, int *levelFlags) { return thornbeck::packLevelFlags(nBits, levelFlags); }

void unpack(unsigned int code, int *levelFlags) {
    // Writes only up to the highest set bit; the caller clears the flags.
    for (int i = 0; code != 0; ++i, code >>= 1) levelFlags[i] = static_cast<int>(code & 1u);
}

void myunpack_(int *nBits, int *code, int *levelFlags) {
    const std::uint32_t pattern = static_cast<std::uint32_t>(*code);
    std::memset(levelFlags, 0, 32 * sizeof(int));
    levelFlags[0] = static_cast<int>(pattern & 1u);
    for (int k = 1; k < *nBits; ++k)
        levelFlags[k] = k < 32 ? static_cast<int>((pattern >> k) & 1u) : 0;
}

}  // extern "C"
