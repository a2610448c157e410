// The core's one road to its host: random numbers, sorting, transient and
// checked memory, interrupts, console output and the stream's fetch and
// store all go through the wrappers below.
//
// On a thread with no context installed (the host's own thread, as in
// every plain call of a routine) each wrapper calls the host service exactly as the
// routines have always done. A thread growing a block installs a ThreadContext:
// its draws then come from the block's own L'Ecuyer-CMRG stream, its sort is
// the R host's order computed here, its memory is reclaimed with the block,
// console output is dropped, and an interrupt check reads the block's stop
// flag instead of the host's. Such a thread never calls a host service.
//
// A context may abandon its block (stop flag raised, memory exhausted): it
// jumps back (longjmp) to the place that installed it, as the host does for
// a foreign call. Core code therefore keeps no object with a destructor
// alive across checkInterrupt, checkedCalloc or transientAlloc.
#ifndef THORNBECK_CONTEXT_H
#define THORNBECK_CONTEXT_H

#include <atomic>
#include <csetjmp>
#include <cstddef>

#include "rcompat/index_sort.h"
#include "rcompat/lecuyer_stream.h"
#include "services/host_services.h"

namespace thornbeck::context {

// Why a context abandoned its block.
enum Failure : int { kNone = 0, kStopped = 1, kOutOfMemory = 2 };

// Memory handed out by a context: every block carries this header so that
// the context can reclaim what is still held, and can count it.
struct alignas(std::max_align_t) MemoryHeader {
    MemoryHeader *previous;
    MemoryHeader *next;
    std::size_t bytes;  // what was asked of the system, this header included
};

// A list also counts the bytes it holds and the most it has held at once
// (the headers included): the block runner's budget sizes later blocks by
// what finished ones really took.
struct MemoryList {
    MemoryHeader *first = nullptr;
    std::size_t held = 0;
    std::size_t mostHeld = 0;
    void *take(std::size_t bytes);   // zero-filled; null when exhausted
    void release(void *p);
    void releaseAll();
};

struct ThreadContext {
    rcompat::LecuyerState stream{};
    MemoryList transient;            // reclaimed when the block ends
    MemoryList checked;              // freed by its user, or reclaimed on abandonment
    const std::atomic<bool> *stop = nullptr;  // raised by the calling thread; null: never
    std::jmp_buf *exit = nullptr;    // where abandonment jumps; null: abandonment is fatal
    int failure = kNone;
    // A block's permutation importance draws from a stream of its own, so
    // that asking for importance changes none of the block's trees (see
    // beginImportanceDraws).
    bool ownImportanceStream = false;
    rcompat::LecuyerState importanceStream{};

    // Frees everything still held (transient and checked).
    void reclaim() {
        transient.releaseAll();
        checked.releaseAll();
    }

    // Bytes held now, and the most held, by both lists; the most is the sum
    // of each list's most, which bounds what they held at once.
    std::size_t heldBytes() const { return transient.held + checked.held; }
    std::size_t mostHeldBytes() const { return transient.mostHeld + checked.mostHeld; }
};

// The calling thread's context, or null. constinit and the initial-exec
// model make each access one load from the thread pointer: no wrapper call
// and no __tls_get_addr per draw (eight bytes of static TLS, which the
// loader reserves for libraries opened later, as R opens this one).
extern constinit thread_local ThreadContext *currentContext __attribute__((tls_model("initial-exec")));

// Installs ctx for the lifetime of the guard on this thread (and restores
// what was installed before).
class Installed {
public:
    explicit Installed(ThreadContext *ctx) : previous_(currentContext) { currentContext = ctx; }
    ~Installed() { currentContext = previous_; }
    Installed(const Installed &) = delete;
    Installed &operator=(const Installed &) = delete;

private:
    ThreadContext *previous_;
};

// Ends the current block (never returns): records why and jumps to ctx->exit.
[[noreturn]] void abandon(ThreadContext *ctx, int failure);

// The one place abandonable work runs: body(data) with ctx installed on this
// thread, an abandonment inside it jumping back here. Returns ctx.failure
// (kNone when body returned) with the previous context installed again.
// ctx and whatever body fills must live outside body's frames, which an
// abandonment leaves without running a destructor.
int runAbandonable(ThreadContext &ctx, void (*body)(void *), void *data);

// ---- the wrappers

inline double unifRand() {
    ThreadContext *ctx = currentContext;
    if (ctx == nullptr) return unif_rand();
    return rcompat::lecuyerUniform(ctx->stream);
}

// Between these two calls a tree's permutation importance draws: from the
// context's importance stream when it has one, otherwise from the stream
// every other draw uses (the host's, in every plain call of a routine). A plain call
// pair, not a guard object: the importance step may be abandoned.
inline void beginImportanceDraws() {
    ThreadContext *ctx = currentContext;
    if (ctx != nullptr && ctx->ownImportanceStream) {
        const rcompat::LecuyerState trees = ctx->stream;
        ctx->stream = ctx->importanceStream;
        ctx->importanceStream = trees;
    }
}
inline void endImportanceDraws() { beginImportanceDraws(); }

// The block's stream needs no fetch or store.
inline void getRNGstate() {
    if (currentContext == nullptr) GetRNGstate();
}
inline void putRNGstate() {
    if (currentContext == nullptr) PutRNGstate();
}

char *transientAllocOn(ThreadContext *ctx, long count, int size);
inline char *transientAlloc(long count, int size) {
    ThreadContext *ctx = currentContext;
    if (ctx == nullptr) return S_alloc(count, size);
    return transientAllocOn(ctx, count, size);
}

void *checkedCallocOn(ThreadContext *ctx, std::size_t count, std::size_t size);
inline void *checkedCalloc(std::size_t count, std::size_t size) {
    ThreadContext *ctx = currentContext;
    if (ctx == nullptr) return R_chk_calloc(count, size);
    return checkedCallocOn(ctx, count, size);
}

inline void checkedFree(void *p) {
    ThreadContext *ctx = currentContext;
    if (ctx == nullptr) {
        R_chk_free(p);
    } else if (p != nullptr) {
        ctx->checked.release(p);
    }
}

inline void sortWithIndex(double *v, int *index, int first, int last) {
    if (currentContext == nullptr) R_qsort_I(v, index, first, last);
    else rcompat::sortWithIndex(v, index, first, last);
}

// Console output: the host's console, or nothing on a block's thread.
void print(const char *format, ...) __attribute__((format(printf, 1, 2)));

inline void flushConsole() {
    if (currentContext == nullptr) R_FlushConsole();
}
inline void processEvents() {
    if (currentContext == nullptr) R_ProcessEvents();
}

// The host's interrupt check, or the block's stop flag (abandoning the
// block when it is raised).
inline void checkInterrupt() {
    ThreadContext *ctx = currentContext;
    if (ctx == nullptr) {
        R_CheckUserInterrupt();
    } else if (ctx->stop != nullptr && ctx->stop->load(std::memory_order_relaxed)) {
        abandon(ctx, kStopped);
    }
}

// Runs fun(data) on the host's thread so that an abandonment inside it (a
// pending interrupt) returns false instead of leaving the caller. Only for
// the calling thread of a threaded run, which must not be jumped out of.
// Inside R an error or interrupt raised there is caught, not reported: the
// caller turns it into a status and the package gives the one message.
#ifdef THORNBECK_R_HOST
bool toplevelExec(void (*fun)(void *), void *data);
#else
inline bool toplevelExec(void (*fun)(void *), void *data) { return R_ToplevelExec(fun, data) != 0; }
#endif

}  // namespace thornbeck::context

#endif
