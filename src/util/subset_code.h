// Subset codes of categorical splits: level flags packed into a 32-bit
// pattern, flag i at bit i. Levels past 32 have no bit.
#ifndef THORNBECK_SUBSET_CODE_H
#define THORNBECK_SUBSET_CODE_H

#include <cstdint>

namespace thornbeck {

// Wrapping 32-bit arithmetic: a flag at bit 31 gives a negative code.
inline int packLevelFlags(int nBits, const int *levelFlags) {
    std::uint32_t code = 0;
    for (int i = nBits - 1; i >= 0; --i)
        if (i < 32) code += static_cast<std::uint32_t>(levelFlags[i]) << i;
    return static_cast<int>(code);
}

}  // namespace thornbeck

#endif
