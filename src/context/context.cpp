// The per-thread context's memory, abandonment and console.
#include "context/context.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>

#ifdef THORNBECK_R_HOST
#define R_NO_REMAP
#include <Rinternals.h>
#endif

namespace thornbeck::context {

constinit thread_local ThreadContext *currentContext __attribute__((tls_model("initial-exec"))) = nullptr;

void *MemoryList::take(std::size_t bytes) {
    void *raw = std::calloc(1, sizeof(MemoryHeader) + bytes);
    if (raw == nullptr) return nullptr;
    auto *header = static_cast<MemoryHeader *>(raw);
    header->previous = nullptr;
    header->next = first;
    header->bytes = sizeof(MemoryHeader) + bytes;
    if (first != nullptr) first->previous = header;
    first = header;
    held += header->bytes;
    if (held > mostHeld) mostHeld = held;
    return header + 1;
}

void MemoryList::release(void *p) {
    auto *header = static_cast<MemoryHeader *>(p) - 1;
    if (header->previous != nullptr) header->previous->next = header->next;
    else first = header->next;
    if (header->next != nullptr) header->next->previous = header->previous;
    held -= header->bytes;
    std::free(header);
}

void MemoryList::releaseAll() {
    while (first != nullptr) {
        MemoryHeader *next = first->next;
        std::free(first);
        first = next;
    }
    held = 0;
}

void abandon(ThreadContext *ctx, int failure) {
    ctx->failure = failure;
    // Every context that can be stopped or run out of memory is installed
    // with a place to return to; one without is a defect, and carrying on
    // would corrupt results.
    if (ctx->exit == nullptr) std::terminate();
    std::longjmp(*ctx->exit, 1);
}

int runAbandonable(ThreadContext &ctx, void (*body)(void *), void *data) {
    std::jmp_buf exit;
    ThreadContext *const previous = currentContext;
    ctx.exit = &exit;
    currentContext = &ctx;
    if (setjmp(exit) == 0) body(data);
    currentContext = previous;
    ctx.exit = nullptr;
    return ctx.failure;
}

char *transientAllocOn(ThreadContext *ctx, long count, int size) {
    // As the host's transient allocator: nothing for an empty request.
    if (count <= 0 || size <= 0) return nullptr;
    const auto n = static_cast<std::size_t>(count);
    const auto s = static_cast<std::size_t>(size);
    if (n > static_cast<std::size_t>(-1) / s - sizeof(MemoryHeader)) abandon(ctx, kOutOfMemory);
    void *p = ctx->transient.take(n * s);
    if (p == nullptr) abandon(ctx, kOutOfMemory);
    return static_cast<char *>(p);
}

void *checkedCallocOn(ThreadContext *ctx, std::size_t count, std::size_t size) {
    if (count == 0) count = 1;
    if (size == 0) size = 1;
    if (count > (static_cast<std::size_t>(-1) - sizeof(MemoryHeader)) / size) abandon(ctx, kOutOfMemory);
    void *p = ctx->checked.take(count * size);
    if (p == nullptr) abandon(ctx, kOutOfMemory);
    return p;
}

void print(const char *format, ...) {
    if (currentContext != nullptr) return;
    // The host's printf takes a variable list only; format once here and
    // pass the text through "%s".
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
    if (static_cast<std::size_t>(length) < sizeof local) {
        va_end(again);
        Rprintf("%s", local);
        return;
    }
    char *heap = static_cast<char *>(std::malloc(static_cast<std::size_t>(length) + 1));
    if (heap != nullptr) {
        std::vsnprintf(heap, static_cast<std::size_t>(length) + 1, format, again);
        Rprintf("%s", heap);
        std::free(heap);
    }
    va_end(again);
}

#ifdef THORNBECK_R_HOST
namespace {

// R_ToplevelExec alone lets R's default handler print an error raised
// inside it (a time limit reached at the interrupt check) before it
// returns false. Caught by a handler set up inside, nothing is printed.
struct Quiet {
    void (*fun)(void *);
    void *data;
    bool caught;
};

SEXP quietBody(void *p) {
    auto *q = static_cast<Quiet *>(p);
    q->fun(q->data);
    return R_NilValue;
}

SEXP quietHandler(SEXP, void *p) {
    static_cast<Quiet *>(p)->caught = true;
    return R_NilValue;
}

void quietTop(void *p) {
    SEXP conditions = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(conditions, 0, Rf_mkChar("error"));
    SET_STRING_ELT(conditions, 1, Rf_mkChar("interrupt"));
    R_tryCatch(quietBody, p, conditions, quietHandler, p, nullptr, nullptr);
    UNPROTECT(1);
}

}  // namespace

bool toplevelExec(void (*fun)(void *), void *data) {
    Quiet q{fun, data, false};
    const bool returned = R_ToplevelExec(quietTop, &q) != FALSE;
    return returned && !q.caught;
}
#endif

}  // namespace thornbeck::context
