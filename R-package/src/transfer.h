/* The package's .Call routines (transfer.c, compact_trees.c). */
#ifndef THORNBECK_R_TRANSFER_H
#define THORNBECK_R_TRANSFER_H

#include <R_ext/Visibility.h>
#include <Rinternals.h>

/* Hidden: R reaches them through the registration in init.c alone. */
attribute_hidden SEXP thornbeck_grow_call(SEXP routine, SEXP args);
/* Raises an R error for an unregistered handle or an unknown field, whereas the two decoders below
   answer NULL to input they cannot use, so their callers must test the result. */
attribute_hidden SEXP thornbeck_tree_array(SEXP handle, SEXP field);
/* With children NULL the daughters follow from split order: a tree's third split node has nodes 6
   and 7. */
attribute_hidden SEXP thornbeck_terminal_cases(SEXP splitVar, SEXP nodeCount, SEXP children,
                                               SEXP splitCases, SEXP rootCases);
attribute_hidden SEXP thornbeck_decimal_values(SEXP planes, SEXP width, SEXP low, SEXP departure,
                                               SEXP digits, SEXP base);
/* compact_trees.c */
attribute_hidden SEXP thornbeck_take_compact(SEXP handle, SEXP rootCases);
attribute_hidden SEXP thornbeck_compact_arrays(SEXP kind, SEXP nodeCount, SEXP arrays, SEXP rootCases);
attribute_hidden SEXP thornbeck_pack_ints(SEXP v);
attribute_hidden SEXP thornbeck_byte_planes(SEXP bytes, SEXP width);
attribute_hidden SEXP thornbeck_decimal_code(SEXP v, SEXP base, SEXP digits);

#endif
