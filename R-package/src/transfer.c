/* Calls through which large vectors pass without being copied. .C copies
 * every argument on the way in and again on the way out, which for the
 * training data and the trees of a large forest means two more copies of
 * each held at once. These routines hand the library pointers into R's own
 * vectors instead (the grow and combine routines only read their inputs)
 * and copy the trees of a result out one array at a time. Two more
 * decode a fit's packed trees (R/tree_store.R) in one pass each, without
 * the temporaries R would make.
 *
 * Nothing here outlives the call: scratch comes from R_alloc, which R
 * reclaims when the call returns, also when it ends in an error. */
#include <stdint.h>
#include <string.h>

#include <R.h>
#include <Rinternals.h>

#include "thornbeck.h"
#include "transfer.h"

/* The argument types of the four grow and combine routines, in order; the
 * last two (handle, status) are outputs and are not passed in. */
static const SEXPTYPE regGrowArgs[25] = {
    REALSXP, REALSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP,
    INTSXP,  INTSXP,  INTSXP, REALSXP, INTSXP, REALSXP, INTSXP, INTSXP, INTSXP, INTSXP, REALSXP, INTSXP};
static const SEXPTYPE classGrowArgs[26] = {
    REALSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP,  INTSXP, INTSXP, INTSXP, REALSXP,
    REALSXP, INTSXP, INTSXP, INTSXP, REALSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, REALSXP, INTSXP};
static const SEXPTYPE regCombineArgs[28] = {
    REALSXP, REALSXP, INTSXP, INTSXP, INTSXP,  INTSXP, INTSXP, INTSXP, INTSXP, INTSXP,
    INTSXP,  INTSXP,  INTSXP, INTSXP, INTSXP,  INTSXP, REALSXP, INTSXP, REALSXP, INTSXP,
    INTSXP,  INTSXP,  INTSXP, REALSXP, INTSXP, INTSXP, INTSXP, INTSXP};
static const SEXPTYPE classCombineArgs[29] = {
    REALSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP,  INTSXP, INTSXP, INTSXP, INTSXP,
    INTSXP,  INTSXP, REALSXP, REALSXP, INTSXP, INTSXP, INTSXP, REALSXP, INTSXP, INTSXP,
    INTSXP,  INTSXP, INTSXP, INTSXP,  REALSXP, INTSXP, INTSXP, INTSXP, INTSXP};

static void *argPointer(SEXP args, int i, SEXPTYPE type) {
    SEXP v = VECTOR_ELT(args, i);
    if (TYPEOF(v) != type || XLENGTH(v) < 1)
        error("argument %d of the grow call must be a non-empty %s vector", i + 1,
              type == REALSXP ? "double" : "integer");
    return type == REALSXP ? (void *)REAL(v) : (void *)INTEGER(v);
}

SEXP thornbeck_grow_call(SEXP routine, SEXP args) {
    static const SEXPTYPE *types[4] = {regGrowArgs, classGrowArgs, regCombineArgs, classCombineArgs};
    static const int counts[4] = {25, 26, 28, 29};
    const int which = asInteger(routine);
    if (which < 0 || which > 3) error("unknown grow routine %d", which);
    if (TYPEOF(args) != VECSXP || XLENGTH(args) != counts[which])
        error("the grow call needs a list of %d inputs", counts[which]);
    void *p[29];
    for (int i = 0; i < counts[which]; ++i) p[i] = argPointer(args, i, types[which][i]);
    int handle = 0, status = 0;
#define D(i) ((double *)p[i])
#define I(i) ((int *)p[i])
    switch (which) {
    case 0:
        thornbeck_regGrow(D(0), D(1), I(2), I(3), I(4), I(5), I(6), I(7), I(8), I(9), I(10), I(11), I(12),
                          I(13), I(14), I(15), D(16), I(17), D(18), I(19), I(20), I(21), I(22), D(23),
                          I(24), &handle, &status);
        break;
    case 1:
        thornbeck_classGrow(D(0), I(1), I(2), I(3), I(4), I(5), I(6), I(7), I(8), I(9), I(10), I(11), D(12),
                            D(13), I(14), I(15), I(16), D(17), I(18), I(19), I(20), I(21), I(22), I(23),
                            D(24), I(25), &handle, &status);
        break;
    case 2:
        thornbeck_regCombine(D(0), D(1), I(2), I(3), I(4), I(5), I(6), I(7), I(8), I(9), I(10), I(11),
                             I(12), I(13), I(14), I(15), D(16), I(17), D(18), I(19), I(20), I(21), I(22),
                             D(23), I(24), I(25), I(26), I(27), &handle, &status);
        break;
    default:
        thornbeck_classCombine(D(0), I(1), I(2), I(3), I(4), I(5), I(6), I(7), I(8), I(9), I(10), I(11),
                               D(12), D(13), I(14), I(15), I(16), D(17), I(18), I(19), I(20), I(21),
                               I(22), I(23), D(24), I(25), I(26), I(27), I(28), &handle, &status);
        break;
    }
#undef D
#undef I
    SEXP out = PROTECT(allocVector(INTSXP, 2));
    INTEGER(out)[0] = handle;
    INTEGER(out)[1] = status;
    UNPROTECT(1);
    return out;
}

/* One tree array of a registered result, as thornbeck_regTrees or
 * thornbeck_classTrees lay it out (field: their argument's position after
 * the handle, 0 the node counts); the other arrays are written to scratch
 * shared among them and dropped. */
SEXP thornbeck_tree_array(SEXP handleS, SEXP fieldS) {
    int handle = asInteger(handleS);
    const int field = asInteger(fieldS);
    int info[THORNBECK_INFO_COUNT];
    thornbeck_forestInfo(&handle, info);
    const int kind = info[THORNBECK_INFO_KIND];
    const int ntree = info[THORNBECK_INFO_TREES];
    const int nodes = info[THORNBECK_INFO_NODES];
    if (kind != THORNBECK_KIND_REGRESSION && kind != THORNBECK_KIND_CLASSIFICATION)
        error("no forest is registered under handle %d", handle);
    if (nodes < 0 || ntree < 1) error("the forest has more nodes than one array can hold");
    const int regression = kind == THORNBECK_KIND_REGRESSION;
    const int fields = regression ? 9 : 7;
    if (field < 0 || field >= fields) error("unknown tree array %d", field);
    /* Doubles: regression fields 5 to 8, classification 4 and 6. */
    const int isDouble = regression ? field >= 5 : (field == 4 || field == 6);
    const R_xlen_t width = (!regression && field == 2) ? 2 : 1;
    const R_xlen_t length = field == 0 ? ntree : width * (R_xlen_t)nodes;
    SEXP out = PROTECT(allocVector(isDouble ? REALSXP : INTSXP, length));
    int *intScratch = (int *)R_alloc((size_t)2 * (size_t)nodes + (size_t)ntree, sizeof(int));
    double *doubleScratch = (double *)R_alloc((size_t)nodes + 1, sizeof(double));
    int *ints[9];
    double *doubles[9];
    for (int i = 0; i < 9; ++i) {
        ints[i] = i == 0 ? intScratch + 2 * (size_t)nodes : intScratch;
        doubles[i] = doubleScratch;
    }
    if (isDouble)
        doubles[field] = REAL(out);
    else
        ints[field] = INTEGER(out);
    if (regression)
        thornbeck_regTrees(&handle, ints[0], ints[1], ints[2], ints[3], ints[4], doubles[5], doubles[6],
                           doubles[7], doubles[8]);
    else
        thornbeck_classTrees(&handle, ints[0], ints[1], ints[2], ints[3], doubles[4], ints[5], doubles[6]);
    UNPROTECT(1);
    return out;
}

/* The cases of every terminal node of a compact regression forest, by the
   rule of terminal_cases() in R/tree_store.R: a root holds rootCases, a
   split node's right daughter its split_cases entry and its left one the
   rest of the node's cases (kept within 0 .. rootCases). Walks each tree
   from its root; NULL where a daughter lies outside its tree or a tree
   reaches more nodes than it has (daughters that lead back up). */
SEXP thornbeck_terminal_cases(SEXP splitVarS, SEXP nodeCountS, SEXP childrenS, SEXP splitCasesS,
                              SEXP rootCasesS) {
    if (TYPEOF(splitVarS) != INTSXP || TYPEOF(nodeCountS) != INTSXP ||
        TYPEOF(splitCasesS) != INTSXP || TYPEOF(rootCasesS) != REALSXP ||
        XLENGTH(rootCasesS) != 1 ||
        (childrenS != R_NilValue && TYPEOF(childrenS) != INTSXP))
        return R_NilValue;
    const int *splitVar = INTEGER(splitVarS), *nodeCount = INTEGER(nodeCountS);
    const int *splitCases = INTEGER(splitCasesS);
    const int *children = childrenS == R_NilValue ? NULL : INTEGER(childrenS);
    const double rootCases = REAL(rootCasesS)[0];
    const R_xlen_t nodes = XLENGTH(splitVarS), trees = XLENGTH(nodeCountS);
    R_xlen_t splits = 0, total = 0;
    for (R_xlen_t i = 0; i < nodes; ++i) splits += splitVar[i] != 0;
    for (R_xlen_t t = 0; t < trees; ++t) {
        if (nodeCount[t] < 1) return R_NilValue;
        total += nodeCount[t];
    }
    if (total != nodes || XLENGTH(splitCasesS) != splits ||
        (children != NULL && XLENGTH(childrenS) != 2 * splits))
        return R_NilValue;
    /* Scratch from R (freed with the call): every node's cases, its rank
       among the split nodes, and the stack of the walk. */
    double *cases = (double *) R_alloc(nodes > 0 ? nodes : 1, sizeof(double));
    R_xlen_t *rank = (R_xlen_t *) R_alloc(nodes > 0 ? nodes : 1, sizeof(R_xlen_t));
    /* A walk pops at most count nodes of a tree, each pushing two: the
       stack holds at most count + 1. */
    R_xlen_t *stack = (R_xlen_t *) R_alloc(nodes + 2, sizeof(R_xlen_t));
    for (R_xlen_t i = 0, r = 0; i < nodes; ++i) {
        cases[i] = 0;
        rank[i] = splitVar[i] != 0 ? r++ : -1;
    }
    R_xlen_t start = 0;
    for (R_xlen_t t = 0; t < trees; ++t) {
        const R_xlen_t count = nodeCount[t];
        R_xlen_t top = 0, reached = 0, firstRank = -1;
        for (R_xlen_t i = start; i < start + count && firstRank < 0; ++i)
            if (rank[i] >= 0) firstRank = rank[i];
        cases[start] = rootCases;
        stack[top++] = start;
        while (top > 0) {
            const R_xlen_t at = stack[--top];
            if (++reached > count) return R_NilValue;
            const R_xlen_t s = rank[at];
            if (s < 0) continue;
            /* The trainers' numbering: the tree's j-th split node (from 0)
               has its left daughter at 2j + 2 (from 1). */
            const double left = children != NULL ? children[2 * s] : 2.0 * (s - firstRank + 1),
                         right = children != NULL ? children[2 * s + 1] : left + 1;
            if (!(left >= 1 && left <= count && right >= 1 && right <= count)) return R_NilValue;
            double n = cases[at] < 0 ? 0 : cases[at];
            if (n > rootCases) n = rootCases;
            const R_xlen_t l = start + (R_xlen_t) left - 1, r = start + (R_xlen_t) right - 1;
            cases[r] = splitCases[s];
            cases[l] = n - splitCases[s];
            stack[top++] = l;
            stack[top++] = r;
        }
        start += count;
    }
    SEXP out = PROTECT(allocVector(REALSXP, nodes - splits));
    double *o = REAL(out);
    for (R_xlen_t i = 0, k = 0; i < nodes; ++i)
        if (rank[i] < 0) o[k++] = cases[i];
    UNPROTECT(1);
    return out;
}

/* The doubles of a decimal code (pack_decimal() in R/tree_store.R): entry
   i is the bits of k / 10^digits / base exclusive-or its departure (eight
   byte planes), k the code's entry (planes of width 1, 2 or 4, offset by
   low below width 4), base one for all or one an entry (1 where it is not
   a positive number), an expected value that is not finite taken as 0.
   The same arithmetic as decimal_expected(), in one pass. NULL where the
   lengths do not agree. */
SEXP thornbeck_decimal_values(SEXP planesS, SEXP widthS, SEXP lowS, SEXP departureS, SEXP digitsS,
                              SEXP baseS) {
    if (TYPEOF(planesS) != RAWSXP || TYPEOF(departureS) != RAWSXP || TYPEOF(baseS) != REALSXP ||
        TYPEOF(widthS) != INTSXP || TYPEOF(lowS) != INTSXP || TYPEOF(digitsS) != INTSXP ||
        XLENGTH(widthS) != 1 || XLENGTH(lowS) != 1 || XLENGTH(digitsS) != 1)
        return R_NilValue;
    const int width = INTEGER(widthS)[0], low = INTEGER(lowS)[0], digits = INTEGER(digitsS)[0];
    if ((width != 1 && width != 2 && width != 4) || digits < 0 || digits > 9) return R_NilValue;
    const R_xlen_t n = XLENGTH(planesS) / width;
    if (XLENGTH(planesS) != n * width || XLENGTH(departureS) != 8 * n ||
        (XLENGTH(baseS) != 1 && XLENGTH(baseS) != n))
        return R_NilValue;
    static const double power[10] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    const double scale = power[digits];
    const unsigned char *planes = RAW(planesS), *departure = RAW(departureS);
    const double *base = REAL(baseS);
    const int oneBase = XLENGTH(baseS) == 1;
    SEXP out = PROTECT(allocVector(REALSXP, n));
    double *o = REAL(out);
    for (R_xlen_t i = 0; i < n; ++i) {
        uint32_t u = 0;
        for (int b = 0; b < width; ++b) u |= (uint32_t) planes[b * n + i] << (8 * b);
        const double k = width == 4 ? (double) (int32_t) u : (double) u + low;
        double by = base[oneBase ? 0 : i];
        if (!R_FINITE(by) || by <= 0) by = 1;
        double e = (k / scale) / by;
        if (!R_FINITE(e)) e = 0;
        uint64_t bits;
        memcpy(&bits, &e, sizeof bits);
        uint64_t dep = 0;
        for (int b = 0; b < 8; ++b) dep |= (uint64_t) departure[b * n + i] << (8 * b);
        bits ^= dep;
        memcpy(&o[i], &bits, sizeof bits);
    }
    UNPROTECT(1);
    return out;
}
