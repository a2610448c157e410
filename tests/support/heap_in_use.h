// The heap a test's process holds, as the allocator counts it: for tests
// that weigh a stated size against what a run really allocates.
#ifndef THORNBECK_TESTS_SUPPORT_HEAP_IN_USE_H
#define THORNBECK_TESTS_SUPPORT_HEAP_IN_USE_H

#include <malloc.h>

namespace thornbeck::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kHeapIsCounted = false;  // the sanitizer's allocator keeps its own books
#else
inline constexpr bool kHeapIsCounted = true;
#endif

// Bytes in use: the allocator's arenas and its mapped blocks.
inline double heapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks) + static_cast<double>(m.hblkhd);
}

}  // namespace thornbeck::testing

#endif
