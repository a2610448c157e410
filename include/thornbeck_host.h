/*
 * thornbeck standalone host: the services the core library takes from its
 * host (random numbers, transient memory, sorting, console, interrupts),
 * provided without R, plus a small API to drive them.
 *
 * libthornbeck_host.so defines the R host's own names with the R host's
 * types (unif_rand, GetRNGstate, PutRNGstate, S_alloc, R_chk_calloc,
 * R_chk_free, R_qsort_I, Rf_imax2, Rprintf, R_FlushConsole,
 * R_ProcessEvents, R_CheckUserInterrupt), so the same core binary runs here
 * and inside R.
 *
 * Random stream. Two generators of the R host, whichever was seeded last
 * (hostRandomKind() tells which):
 *   - MT19937, the R host's default, seeded as set.seed() seeds it:
 *     hostSetSeed(s) here and set.seed(s) in R give the same uniforms. It is
 *     the kind until another is chosen, as if seeded with 0.
 *   - "L'Ecuyer-CMRG" (MRG32k3a), the generator of R's parallel streams:
 *     hostSetSeedLecuyer(s) here and set.seed(s, kind = "L'Ecuyer-CMRG") in R
 *     give the same uniforms. Its state is six ints, the ones R keeps in
 *     .Random.seed after the kind code (10407). hostSetLecuyerState(seed)
 *     takes such a state, for instance a stream from
 *     parallel::nextRNGStream; it refuses, with THORNBECK_HOST_INVALID_STATE
 *     and nothing changed, a state R would throw away (a value of 4294967087
 *     or more among the first three as unsigned, of 4294944443 or more among
 *     the last three, or the first three all zero). hostGetLecuyerState(seed)
 *     writes the saved state, what .Random.seed[2:7] holds in R after the
 *     same calls; it returns THORNBECK_HOST_INVALID_STATE when the kind is
 *     not L'Ecuyer-CMRG.
 * Each generator has a live state (what unif_rand advances) and a saved
 * state (the R host's saved seed). GetRNGstate copies saved to live,
 * PutRNGstate live to saved, for the present kind; seeding sets both.
 *
 * Calls. A call of the library is bracketed like the R host's foreign call:
 *   - hostBeginCall() ... hostEndCall(): memory from S_alloc inside the
 *     bracket is zero-filled and reclaimed at hostEndCall.
 *   - hostCall(body, context): runs body(context) inside such a bracket and
 *     can also abandon it. When the library asks R_CheckUserInterrupt while
 *     an interrupt is pending, or when R_chk_calloc cannot get memory, the
 *     host does not return to the library: it jumps back (longjmp) to
 *     hostCall, frees the S_alloc memory and every R_chk_calloc block still
 *     held by the call, and hostCall returns THORNBECK_HOST_INTERRUPTED or
 *     THORNBECK_HOST_OUT_OF_MEMORY. The outputs hold what was written so
 *     far. Because of the jump, body must not hold objects with destructors
 *     (C++) across library calls.
 *   Outside hostCall an abandonment cannot return anywhere: the host prints
 *   a message on stderr and ends the process (status 130 after an
 *   interrupt, 1 when out of memory).
 *
 * Interrupts. hostRequestInterrupt() only sets a flag and is safe to call
 * from a signal handler (SIGINT); the next R_CheckUserInterrupt abandons
 * the call. hostClearInterrupt() drops a pending request.
 *
 * Console. Rprintf writes to stdout unless hostSetConsole installs a writer.
 *
 * Testing aids. hostDrawCount() counts the uniforms handed out since the
 * stream was last seeded (or program start). hostScriptUniforms() makes the next
 * `count` draws return the given values in order (the generator does not
 * advance meanwhile); hostScriptedRemaining() tells how many are left.
 *
 * Single-threaded, like the library.
 */
#ifndef THORNBECK_HOST_H
#define THORNBECK_HOST_H

#include <stddef.h>

#if defined(_WIN32)
#define THORNBECK_HOST_API __declspec(dllexport)
#else
#define THORNBECK_HOST_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
    THORNBECK_HOST_OK = 0,
    THORNBECK_HOST_INTERRUPTED = 1,
    THORNBECK_HOST_OUT_OF_MEMORY = 2,
    THORNBECK_HOST_INVALID_STATE = 3
};

/* Generator kinds, as hostRandomKind() reports them. */
enum {
    THORNBECK_HOST_MERSENNE_TWISTER = 0,
    THORNBECK_HOST_LECUYER_CMRG = 1
};

THORNBECK_HOST_API void hostSetSeed(int seed);
THORNBECK_HOST_API void hostSetSeedLecuyer(int seed);
THORNBECK_HOST_API int hostSetLecuyerState(const int seed[6]);
THORNBECK_HOST_API int hostGetLecuyerState(int seed[6]);
THORNBECK_HOST_API int hostRandomKind(void);

THORNBECK_HOST_API void hostBeginCall(void);
THORNBECK_HOST_API void hostEndCall(void);
THORNBECK_HOST_API int hostCall(void (*body)(void *context), void *context);

THORNBECK_HOST_API void hostRequestInterrupt(void);
THORNBECK_HOST_API void hostClearInterrupt(void);

/* writer(text, length, context) receives every piece of console output;
 * a null writer restores stdout. */
THORNBECK_HOST_API void hostSetConsole(
    void (*writer)(const char *text, size_t length, void *context),
    void *context);

THORNBECK_HOST_API long long hostDrawCount(void);
THORNBECK_HOST_API void hostScriptUniforms(const double *values, long long count);
THORNBECK_HOST_API long long hostScriptedRemaining(void);

/* The R host's names, as this host defines them. */
THORNBECK_HOST_API double unif_rand(void);
THORNBECK_HOST_API void GetRNGstate(void);
THORNBECK_HOST_API void PutRNGstate(void);
THORNBECK_HOST_API char *S_alloc(long count, int size);
THORNBECK_HOST_API void *R_chk_calloc(size_t count, size_t size);
THORNBECK_HOST_API void R_chk_free(void *p);
THORNBECK_HOST_API void R_qsort_I(double *v, int *idx, int first, int last);
THORNBECK_HOST_API int Rf_imax2(int a, int b);
THORNBECK_HOST_API void Rprintf(const char *format, ...);
THORNBECK_HOST_API void R_FlushConsole(void);
THORNBECK_HOST_API void R_ProcessEvents(void);
THORNBECK_HOST_API void R_CheckUserInterrupt(void);
/* Runs fun(data) in a hostCall of its own: 1 when it returned, 0 when it
 * was abandoned (an interrupt, exhausted memory). */
THORNBECK_HOST_API int R_ToplevelExec(void (*fun)(void *), void *data);

#ifdef __cplusplus
}
#endif

#endif /* THORNBECK_HOST_H */
