// The host services the core relies on, declared in one place.
//
// Built for R (THORNBECK_R_HOST defined), the R host's own headers declare
// them; otherwise these declarations, which match the R host's types and C
// linkage, are satisfied by whichever host loads the library (our standalone
// layer in src/host, or R itself when the core is dyn.load'ed).
//
// R_CheckUserInterrupt and R_chk_calloc may not return: the host abandons the
// call. No object with a destructor may be alive across those calls.
// R_ToplevelExec runs fun(data) so that an abandonment inside it returns
// false instead of leaving the caller: the calling thread of a threaded
// run polls for interrupts through it while workers hold memory and locks.
//
// Core code reaches these only through the wrappers of context/context.h.
#ifndef THORNBECK_HOST_SERVICES_H
#define THORNBECK_HOST_SERVICES_H

#include <stddef.h>

#ifdef THORNBECK_R_HOST
#include <R.h>
#include <R_ext/Utils.h>
#include <Rmath.h>
#include <R_ext/Boolean.h>
#ifdef __cplusplus
extern "C" {
#endif
Rboolean R_ToplevelExec(void (*fun)(void *), void *data);
#ifdef __cplusplus
}
#endif
#else
#ifdef __cplusplus
extern "C" {
#endif
double unif_rand(void);
void GetRNGstate(void);
void PutRNGstate(void);
char *S_alloc(long count, int size);
void *R_chk_calloc(size_t count, size_t size);
void R_chk_free(void *p);
void R_qsort_I(double *v, int *idx, int first, int last);
int Rf_imax2(int a, int b);
void Rprintf(const char *format, ...);
void R_FlushConsole(void);
void R_ProcessEvents(void);
void R_CheckUserInterrupt(void);
int R_ToplevelExec(void (*fun)(void *), void *data);
#ifdef __cplusplus
}
#endif
#endif

#endif
