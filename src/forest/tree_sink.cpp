// The compact tree store of a trainer run (see tree_sink.h).
#include "forest/tree_sink.h"

#include <cstdlib>
#include <cstring>
#include <exception>

#include "forest/block_result.h"
#include "context/context.h"

namespace thornbeck::forest {

void *sinkAllocate(std::size_t bytes) {
    // malloc may answer a request for 0 bytes with null, which would read as exhaustion below, so
    // ask for one byte.
    if (bytes == 0) bytes = 1;
    void *p = std::malloc(bytes);
    if (p != nullptr) return p;
    context::ThreadContext *ctx = context::currentContext;
    if (ctx != nullptr) context::abandon(ctx, context::kOutOfMemory);
    // The host's checked allocator ends the call when it cannot serve the
    // request; when it can after all, memory was freed meanwhile: retry.
    R_chk_free(R_chk_calloc(bytes, 1));
    p = std::malloc(bytes);
    if (p != nullptr) return p;
    (void)R_chk_calloc(static_cast<std::size_t>(-1) / 2, 4);  // cannot be served: ends the call
    std::terminate();
}

// The values must not lie in this array itself: enlarging frees the old memory before they are
// copied. A null pointer appends zeros, which is how appendZeros works.
template <typename T>
void GrowArray<T>::append(const T *values, long count) {
    if (count <= 0) return;
    if (size + count > capacity) {
        // Growing by half keeps repeated appends cheap. A full array of 1024 entries goes to 1536
        // for 10 more, but to 2024 for 1000 more, where half as much again falls short.
        long wanted = capacity < 1024 ? 1024 : capacity + capacity / 2;
        if (wanted < size + count) wanted = size + count;
        T *grown = static_cast<T *>(sinkAllocate(static_cast<std::size_t>(wanted) * sizeof(T)));
        if (size > 0) std::memcpy(grown, data, static_cast<std::size_t>(size) * sizeof(T));
        std::free(data);
        data = grown;
        capacity = wanted;
    }
    if (values != nullptr) std::memcpy(data + size, values, static_cast<std::size_t>(count) * sizeof(T));
    else std::memset(data + size, 0, static_cast<std::size_t>(count) * sizeof(T));
    size += count;
}

template <typename T>
bool GrowArray<T>::reserve(long wanted) {
    if (wanted <= capacity) return true;
    // Fresh zeroed memory, not realloc and a fill: the room stays pages the
    // process has not touched until a tree grows into it.
    T *grown = static_cast<T *>(std::calloc(static_cast<std::size_t>(wanted), sizeof(T)));
    if (grown == nullptr) return false;
    // The whole capacity is copied, not just size entries, because a tree being grown in place
    // lies past size and is not counted in yet.
    if (capacity > 0) std::memcpy(grown, data, static_cast<std::size_t>(capacity) * sizeof(T));
    std::free(data);
    data = grown;
    capacity = wanted;
    return true;
}

template <typename T>
void GrowArray<T>::appendZeros(long count) {
    append(nullptr, count);
}

template <typename T>
T *GrowArray<T>::room(long count, long kept) {
    if (size + count > capacity) {
        long wanted = size == 0 ? 0 : capacity + capacity / 2;
        if (wanted < size + count) wanted = size + count;
        T *grown = static_cast<T *>(sinkAllocate(static_cast<std::size_t>(wanted) * sizeof(T)));
        // With size 400, capacity 500, count 200 and kept 150, the new capacity is 750 and keep is
        // 550, cut to 500 because the old memory ends there.
        long keep = size + (kept < count ? kept : count);
        if (keep > capacity) keep = capacity;
        if (keep > 0) std::memcpy(grown, data, static_cast<std::size_t>(keep) * sizeof(T));
        std::free(data);
        data = grown;
        capacity = wanted;
    }
    return data + size;
}

template <typename T>
void GrowArray<T>::release() {
    // Freeing null does nothing, so releasing twice is harmless, and the emptied array can grow
    // again.
    std::free(data);
    data = nullptr;
    size = capacity = 0;
}

// The member templates are defined only in this source, so another element type needs a line here
// and its extern twin in the header.
template struct GrowArray<int>;
template struct GrowArray<double>;
template struct GrowArray<std::uint32_t>;

void TreeSink::appendInBag(const int *flags, int nCase) {
    const long start = inBag.size;
    inBag.appendZeros(inBagWords(nCase));
    // Taken only after the append, which may move the array; start is an index for that reason.
    // The new words must begin at zero since bits are only ever set: case 37 sets bit 5 of the
    // tree's word 1.
    std::uint32_t *words = inBag.data + start;
    for (int n = 0; n < nCase; ++n)
        if (flags[n] != 0) words[n >> 5] |= 1U << (n & 31);
}

// Only the arrays are emptied; factors and keepLeafCases keep their values.
void TreeSink::release() {
    nodeCount.release();
    nodeState.release();
    splitVar.release();
    splitPoint.release();
    splitGain.release();
    leftChild.release();
    rightChild.release();
    nodeValue.release();
    nodeSumSq.release();
    childPair.release();
    nodeClass.release();
    inBag.release();
    levelSetWords.release();
    levelSets.release();
    nodeInBag.release();
    leafCases.release();
}

}  // namespace thornbeck::forest
