// Call brackets of the standalone host: transient memory (S_alloc), checked
// memory (R_chk_calloc), interrupts and the abandonment of a call, and the
// console.
//
// Abandonment jumps (longjmp) back to the innermost hostCall, as the R host
// does for its foreign calls; the core therefore keeps no object with a
// destructor alive across R_CheckUserInterrupt or R_chk_calloc.
#include <csetjmp>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "thornbeck_host.h"

namespace thornbeck::host {
namespace {

// Every block handed out carries this header, so that a bracket can reclaim
// what it owns. Aligned like malloc's result.
struct alignas(std::max_align_t) BlockHeader {
    BlockHeader *previous;
    BlockHeader *next;
};

struct BlockList {
    BlockHeader *first = nullptr;

    void *take(std::size_t bytes) {
        void *raw = std::calloc(1, sizeof(BlockHeader) + bytes);
        if (raw == nullptr) return nullptr;
        auto *header = static_cast<BlockHeader *>(raw);
        pushFront(header);
        return header + 1;
    }
    void pushFront(BlockHeader *header) {
        header->previous = nullptr;
        header->next = first;
        if (first != nullptr) first->previous = header;
        first = header;
    }
    void release(void *p) {
        auto *header = static_cast<BlockHeader *>(p) - 1;
        if (header->previous != nullptr) header->previous->next = header->next;
        else first = header->next;
        if (header->next != nullptr) header->next->previous = header->previous;
        std::free(header);
    }
    void releaseAll() {
        while (first != nullptr) {
            BlockHeader *next = first->next;
            std::free(first);
            first = next;
        }
    }
};

constexpr int kMaxDepth = 64;

struct Bracket {
    BlockList transient;   // S_alloc: reclaimed when the bracket ends
    BlockList checked;     // R_chk_calloc: reclaimed only on abandonment
    std::jmp_buf *exit;    // set for hostCall brackets, null otherwise
};

Bracket brackets[kMaxDepth + 1];  // entry 0 is the implicit outermost one
int depth = 0;
volatile std::sig_atomic_t interruptPending = 0;

void (*consoleWriter)(const char *, std::size_t, void *) = nullptr;
void *consoleContext = nullptr;

void openBracket(std::jmp_buf *exit) {
    if (depth == kMaxDepth) {
        std::fputs("thornbeck host: calls nested too deeply\n", stderr);
        std::abort();
    }
    ++depth;
    brackets[depth].exit = exit;
}

void closeBracket(bool abandoned) {
    Bracket &b = brackets[depth];
    b.transient.releaseAll();
    if (abandoned) {
        b.checked.releaseAll();
    } else {
        // Blocks still held belong to the caller now: hand them outwards.
        while (b.checked.first != nullptr) {
            BlockHeader *h = b.checked.first;
            b.checked.first = h->next;
            brackets[depth - 1].checked.pushFront(h);
        }
    }
    b.exit = nullptr;
    --depth;
}

[[noreturn]] void abandonCall(int status) {
    for (int d = depth; d > 0; --d) {
        if (brackets[d].exit != nullptr) {
            while (depth > d) closeBracket(true);
            std::longjmp(*brackets[d].exit, status);
        }
    }
    std::fputs(status == THORNBECK_HOST_INTERRUPTED ? "thornbeck: interrupted\n"
                                                    : "thornbeck: out of memory\n",
               stderr);
    std::exit(status == THORNBECK_HOST_INTERRUPTED ? 130 : 1);
}

BlockList &owner(void *p) {
    // Checked blocks may be freed by a bracket other than the one that took
    // them only after a normal return; search outwards from the innermost.
    auto *header = static_cast<BlockHeader *>(p) - 1;
    for (int d = depth; d >= 0; --d)
        for (BlockHeader *h = brackets[d].checked.first; h != nullptr; h = h->next)
            if (h == header) return brackets[d].checked;
    std::fputs("thornbeck host: R_chk_free of a block it did not hand out\n", stderr);
    std::abort();
}

}  // namespace
}  // namespace thornbeck::host

using namespace thornbeck::host;

extern "C" {

void hostBeginCall(void) { openBracket(nullptr); }

void hostEndCall(void) {
    if (depth > 0) closeBracket(false);
}

int hostCall(void (*body)(void *), void *context) {
    // volatile: the value must survive the longjmp back into this frame.
    std::jmp_buf exit;
    openBracket(&exit);
    volatile int entryDepth = depth;
    const int status = setjmp(exit);
    if (status == 0) {
        body(context);
        closeBracket(false);
        return THORNBECK_HOST_OK;
    }
    // abandonCall closed the inner brackets; close ours, reclaiming all.
    while (depth >= entryDepth) closeBracket(true);
    return status;
}

void hostRequestInterrupt(void) { interruptPending = 1; }

void hostClearInterrupt(void) { interruptPending = 0; }

void R_CheckUserInterrupt(void) {
    if (interruptPending) {
        interruptPending = 0;
        abandonCall(THORNBECK_HOST_INTERRUPTED);
    }
}

void R_ProcessEvents(void) {}

char *S_alloc(long count, int size) {
    if (count <= 0 || size <= 0) return nullptr;
    const std::size_t bytes = static_cast<std::size_t>(count) * static_cast<std::size_t>(size);
    if (bytes / static_cast<std::size_t>(size) != static_cast<std::size_t>(count))
        abandonCall(THORNBECK_HOST_OUT_OF_MEMORY);
    void *p = brackets[depth].transient.take(bytes);
    if (p == nullptr) {
        std::fprintf(stderr, "thornbeck: cannot allocate %zu bytes of working memory\n", bytes);
        abandonCall(THORNBECK_HOST_OUT_OF_MEMORY);
    }
    return static_cast<char *>(p);
}

void *R_chk_calloc(size_t count, size_t size) {
    if (count == 0) count = 1;
    if (size == 0) size = 1;
    const std::size_t bytes = count * size;
    void *p = bytes / size == count ? brackets[depth].checked.take(bytes) : nullptr;
    if (p == nullptr) {
        std::fprintf(stderr, "thornbeck: cannot allocate %zu x %zu bytes\n", count, size);
        abandonCall(THORNBECK_HOST_OUT_OF_MEMORY);
    }
    return p;
}

void R_chk_free(void *p) {
    if (p != nullptr) owner(p).release(p);
}

void hostSetConsole(void (*writer)(const char *, size_t, void *), void *context) {
    consoleWriter = writer;
    consoleContext = context;
}

void Rprintf(const char *format, ...) {
    char local[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(local, sizeof local, format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        return;
    }
    char *text = local;
    char *heap = nullptr;
    if (static_cast<std::size_t>(length) >= sizeof local) {
        heap = static_cast<char *>(std::malloc(static_cast<std::size_t>(length) + 1));
        if (heap == nullptr) {
            va_end(again);
            return;
        }
        std::vsnprintf(heap, static_cast<std::size_t>(length) + 1, format, again);
        text = heap;
    }
    va_end(again);
    if (consoleWriter != nullptr) consoleWriter(text, static_cast<std::size_t>(length), consoleContext);
    else std::fwrite(text, 1, static_cast<std::size_t>(length), stdout);
    std::free(heap);
}

void R_FlushConsole(void) {
    if (consoleWriter == nullptr) std::fflush(stdout);
}

}  // extern "C"
