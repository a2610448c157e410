/* The package's .Call routines (transfer.c). */
#ifndef THORNBECK_R_TRANSFER_H
#define THORNBECK_R_TRANSFER_H

#include <Rinternals.h>

SEXP thornbeck_grow_call(SEXP routine, SEXP args);
SEXP thornbeck_tree_array(SEXP handle, SEXP field);

#endif
