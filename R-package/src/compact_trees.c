/* A grown forest's trees in the compact form a fit keeps (R/tree_store.R
 * describes it), built here in one pass instead of by R's vector code,
 * which for a forest of millions of nodes took many seconds and held a
 * dozen temporaries of one entry a node. The trees are taken from the
 * library block by block (each block freed there as it is copied), so that
 * the library's copy and the fit's are never both held whole; the same
 * routine reads trees already in R's arrays. The packers lay the compact
 * vectors out for saving, as pack_trees() does.
 *
 * Every rule is that of the R functions named in the comments, down to the
 * order of the floating-point operations and the zeros' signs, so that a
 * fit is the same object, bit for bit, whichever path made it. */
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <R.h>
#include <Rinternals.h>

#include "thornbeck.h"
#include "transfer.h"

/* The vectors under construction, in a protected list. */
enum {
    SLOT_SPLIT_VAR, SLOT_POINT, SLOT_GAIN, SLOT_VALUE, SLOT_SUM_SQ, SLOT_CLASS, SLOT_CHILDREN,
    SLOT_STATE, SLOT_LEFT, SLOT_RIGHT, SLOT_NODE_COUNT, SLOT_COUNT
};

typedef struct {
    int regression;
    R_xlen_t total, trees;   /* nodes and trees of the whole forest */
    R_xlen_t filled, treesFilled, splits, terminals;
    /* Some tree breaks the compact form's rules (compact_trees() then
       keeps every tree whole): the per-node arrays are kept as given. */
    int whole;
    /* Every tree so far numbers its daughters as the trainers do. */
    int ordered;
    SEXP keep;
    int *splitVar, *nodeClass, *children, *state, *left, *right, *nodeCount;
    double *point, *gain, *value, *sumSq;
} Forest;

/* One block of trees as the library lays them out. */
typedef struct {
    R_xlen_t trees, nodes;
    const int *nodeCount, *state, *left, *right, *pair, *splitVar, *nodeClass;
    const double *point, *value, *sumSq, *gain;
} Block;

static int splitState(const Forest *f) { return f->regression ? -3 : 1; }

static int plainZero(double v) {
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    return bits == 0;
}

static void *slotVector(Forest *f, int slot, SEXPTYPE type, R_xlen_t length) {
    SEXP v = allocVector(type, length > 0 ? length : 1);
    SET_VECTOR_ELT(f->keep, slot, v);
    return type == REALSXP ? (void *)REAL(v) : (void *)INTEGER(v);
}

static void forestStart(Forest *f, int regression, R_xlen_t total, R_xlen_t trees, SEXP keep) {
    memset(f, 0, sizeof *f);
    f->regression = regression;
    f->total = total;
    f->trees = trees;
    f->ordered = 1;
    f->keep = keep;
    f->splitVar = slotVector(f, SLOT_SPLIT_VAR, INTSXP, total);
    f->nodeCount = slotVector(f, SLOT_NODE_COUNT, INTSXP, trees);
    /* Split points and gains by split rank, terminal classes by terminal
       rank: the vectors are sized for every node, but only the pages
       written are ever resident. */
    f->point = slotVector(f, SLOT_POINT, REALSXP, total);
    f->gain = slotVector(f, SLOT_GAIN, REALSXP, total);
    if (regression) {
        f->value = slotVector(f, SLOT_VALUE, REALSXP, total);
        f->sumSq = slotVector(f, SLOT_SUM_SQ, REALSXP, total);
    } else {
        f->nodeClass = slotVector(f, SLOT_CLASS, INTSXP, total);
    }
}

/* TRUE where some node of the block breaks a rule of the compact form
   (compact_trees()): a terminal node in a state other than -1, a split
   variable that does not tell split from terminal nodes, daughters, a
   split point or gain other than +0 at a terminal node, or a class at a
   split node. */
static int blockBreaksForm(const Forest *f, const Block *b) {
    const int split = splitState(f);
    for (R_xlen_t i = 0; i < b->nodes; ++i) {
        const int isSplit = b->state[i] == split;
        if (isSplit) {
            if (b->splitVar[i] == 0 || (!f->regression && b->nodeClass[i] != 0)) return 1;
            continue;
        }
        if (b->state[i] != -1 || b->splitVar[i] != 0 || !plainZero(b->point[i]) ||
            !plainZero(b->gain[i]))
            return 1;
        if (f->regression ? (b->left[i] != 0 || b->right[i] != 0)
                          : (b->pair[2 * i] != 0 || b->pair[2 * i + 1] != 0))
            return 1;
    }
    return 0;
}

/* The daughters (1-based within the tree) of the split node of rank r (from
   0) within its tree, in the trainers' numbering. */
static int orderedLeft(R_xlen_t r) { return (int)(2 * (r + 1)); }

/* From the first tree whose daughters are numbered otherwise on, the
   daughters of every split node are kept; those of the trees before
   follow the trainers' numbering. */
static void keepChildren(Forest *f) {
    f->children = slotVector(f, SLOT_CHILDREN, INTSXP, 2 * f->total);
    R_xlen_t node = 0, s = 0;
    for (R_xlen_t t = 0; t < f->treesFilled; ++t) {
        R_xlen_t r = 0;
        for (int j = 0; j < f->nodeCount[t]; ++j, ++node) {
            if (f->splitVar[node] == 0) continue;
            f->children[2 * s] = orderedLeft(r);
            f->children[2 * s + 1] = orderedLeft(r) + 1;
            ++r;
            ++s;
        }
    }
    f->ordered = 0;
}

/* The trees so far, which keep the compact form's rules, spread out again
   to one entry a node, as every tree from now on is kept. */
static void keepWhole(Forest *f) {
    const int split = splitState(f);
    int *state = slotVector(f, SLOT_STATE, INTSXP, f->total);
    int *left = slotVector(f, SLOT_LEFT, INTSXP, (f->regression ? 1 : 2) * f->total);
    int *right = f->regression ? slotVector(f, SLOT_RIGHT, INTSXP, f->total) : NULL;
    SEXP pointS = PROTECT(allocVector(REALSXP, f->total));
    SEXP gainS = PROTECT(allocVector(REALSXP, f->total));
    SEXP classS = PROTECT(allocVector(INTSXP, f->regression ? 1 : f->total));
    double *point = REAL(pointS), *gain = REAL(gainS);
    int *cls = INTEGER(classS);
    R_xlen_t node = 0, s = 0, term = 0;
    for (R_xlen_t t = 0; t < f->treesFilled; ++t) {
        R_xlen_t r = 0;
        for (int j = 0; j < f->nodeCount[t]; ++j, ++node) {
            const int isSplit = f->splitVar[node] != 0;
            int l = 0, rr = 0;
            if (isSplit) {
                l = f->children ? f->children[2 * s] : orderedLeft(r);
                rr = f->children ? f->children[2 * s + 1] : orderedLeft(r) + 1;
                ++r;
            }
            state[node] = isSplit ? split : -1;
            if (f->regression) {
                left[node] = l;
                right[node] = rr;
            } else {
                left[2 * node] = l;
                left[2 * node + 1] = rr;
                cls[node] = isSplit ? 0 : f->nodeClass[term];
            }
            point[node] = isSplit ? f->point[s] : 0.0;
            gain[node] = isSplit ? f->gain[s] : 0.0;
            if (isSplit) ++s; else ++term;
        }
    }
    SET_VECTOR_ELT(f->keep, SLOT_POINT, pointS);
    SET_VECTOR_ELT(f->keep, SLOT_GAIN, gainS);
    SET_VECTOR_ELT(f->keep, SLOT_CLASS, f->regression ? R_NilValue : classS);
    SET_VECTOR_ELT(f->keep, SLOT_CHILDREN, R_NilValue);
    UNPROTECT(3);
    f->point = point;
    f->gain = gain;
    f->nodeClass = f->regression ? NULL : cls;
    f->children = NULL;
    f->state = state;
    f->left = left;
    f->right = right;
    f->whole = 1;
}

static void forestAdd(Forest *f, const Block *b) {
    if (b->trees > f->trees - f->treesFilled || b->nodes > f->total - f->filled)
        error("the library handed out more trees than the forest has");
    R_xlen_t sum = 0;
    for (R_xlen_t t = 0; t < b->trees; ++t) {
        if (b->nodeCount[t] < 1) error("the library handed out a tree without nodes");
        sum += b->nodeCount[t];
    }
    if (sum != b->nodes) error("the library's node counts do not add up");
    if (!f->whole && blockBreaksForm(f, b)) keepWhole(f);
    const R_xlen_t at = f->filled;
    if (f->whole) {
        for (R_xlen_t i = 0; i < b->nodes; ++i) {
            f->state[at + i] = b->state[i];
            if (f->regression) {
                f->left[at + i] = b->left[i];
                f->right[at + i] = b->right[i];
            } else {
                f->left[2 * (at + i)] = b->pair[2 * i];
                f->left[2 * (at + i) + 1] = b->pair[2 * i + 1];
                f->nodeClass[at + i] = b->nodeClass[i];
            }
            f->point[at + i] = b->point[i];
            f->gain[at + i] = b->gain[i];
        }
    }
    memcpy(f->splitVar + at, b->splitVar, (size_t)b->nodes * sizeof(int));
    if (f->regression) {
        memcpy(f->value + at, b->value, (size_t)b->nodes * sizeof(double));
        memcpy(f->sumSq + at, b->sumSq, (size_t)b->nodes * sizeof(double));
    }
    if (!f->whole) {
        const int split = splitState(f);
        R_xlen_t i = 0;
        for (R_xlen_t t = 0; t < b->trees; ++t) {
            R_xlen_t r = 0;
            for (int j = 0; j < b->nodeCount[t]; ++j, ++i) {
                if (b->state[i] != split) {
                    if (!f->regression) f->nodeClass[f->terminals] = b->nodeClass[i];
                    ++f->terminals;
                    continue;
                }
                const int l = f->regression ? b->left[i] : b->pair[2 * i];
                const int rr = f->regression ? b->right[i] : b->pair[2 * i + 1];
                if (f->ordered && !(rr == l + 1 && l == orderedLeft(r))) {
                    /* The trees before this one are taken whole; so is this
                       one up to this node. */
                    f->treesFilled += t;
                    keepChildren(f);
                    f->treesFilled -= t;
                    /* keepChildren() numbered the finished trees only: the
                       split nodes of this tree so far follow in order. */
                    for (R_xlen_t q = 0; q < r; ++q) {
                        const R_xlen_t s = f->splits - r + q;
                        f->children[2 * s] = orderedLeft(q);
                        f->children[2 * s + 1] = orderedLeft(q) + 1;
                    }
                }
                if (f->children) {
                    f->children[2 * f->splits] = l;
                    f->children[2 * f->splits + 1] = rr;
                }
                f->point[f->splits] = b->point[i];
                f->gain[f->splits] = b->gain[i];
                ++f->splits;
                ++r;
            }
            f->nodeCount[f->treesFilled + t] = b->nodeCount[t];
        }
    } else {
        for (R_xlen_t t = 0; t < b->trees; ++t) f->nodeCount[f->treesFilled + t] = b->nodeCount[t];
    }
    f->filled += b->nodes;
    f->treesFilled += b->trees;
}

/* ---- The departures of the regression split nodes (encode_splits() and
   decode_splits() in R/tree_store.R). */

static double expectedValue(double nl, double nr, double vl, double vr) {
    return (nl * vl + nr * vr) / (nl + nr);
}
static double expectedGain(double nl, double nr, double vl, double vr, double v) {
    const double a = nl * vl, b = nr * vr, c = (nl + nr) * v;
    return (a * a / nl + b * b / nr) - c * c / (nl + nr);
}
static double expectedSumSq(double sl, double sr, double g) { return (sl + sr) + g; }

/* A departure's eight bytes, little-endian, as byte planes of n entries
   (to_planes()): the bits of the real value exclusive-or those of the
   expected one, which counts as 0 where it is not a number (NA is a number
   here, as is.nan() has it). */
static void putDeparture(unsigned char *planes, R_xlen_t n, R_xlen_t i, double real, double expected) {
    if (isnan(expected) && !R_IsNA(expected)) expected = 0;
    uint64_t a, e;
    memcpy(&a, &real, sizeof a);
    memcpy(&e, &expected, sizeof e);
    a ^= e;
    for (int k = 0; k < 8; ++k) planes[k * n + i] = (unsigned char)(a >> (8 * k));
}
static double fromDeparture(const unsigned char *planes, R_xlen_t n, R_xlen_t i, double expected) {
    if (isnan(expected) && !R_IsNA(expected)) expected = 0;
    uint64_t e, d = 0;
    memcpy(&e, &expected, sizeof e);
    for (int k = 0; k < 8; ++k) d |= (uint64_t)planes[k * n + i] << (8 * k);
    e ^= d;
    double v;
    memcpy(&v, &e, sizeof v);
    return v;
}

/* pmin(pmax(x, 0), top) as R computes it (a -0 stays). */
static double clampCases(double x, double top) {
    if (0 > x) x = 0;
    if (top < x) x = top;
    return x;
}

/* Doubles equal as identical() has them: NA only to NA, any other NaN to
   any other NaN, and otherwise ==, so that -0 equals 0. */
static int sameDouble(double x, double y) {
    if (x == y) return 1;
    if (R_IsNA(x) || R_IsNA(y)) return R_IsNA(x) && R_IsNA(y);
    if (ISNAN(x) || ISNAN(y)) return ISNAN(x) && ISNAN(y);
    return x == y;
}

/* Encodes every tree, the departures in byte planes, then decodes it
   again; returns whether every value, sum of squares and gain came back. */
static int encodeForest(Forest *f, double rootCases, int *splitCases, unsigned char *valueDep,
                        unsigned char *gainDep, unsigned char *sumSqDep, double *terminalCases) {
    int largest = 1;
    for (R_xlen_t t = 0; t < f->trees; ++t)
        if (f->nodeCount[t] > largest) largest = f->nodeCount[t];
    /* Scratch for one tree: ranks, the breadth-first order, the cases as
       the encoder and the decoder count them, and the decoded values. */
    R_xlen_t *rank = (R_xlen_t *)R_alloc(largest, sizeof(R_xlen_t));
    R_xlen_t *order = (R_xlen_t *)R_alloc(largest, sizeof(R_xlen_t));
    double *cases = (double *)R_alloc(largest, sizeof(double));
    double *value = (double *)R_alloc(largest, sizeof(double));
    double *sumSq = (double *)R_alloc(largest, sizeof(double));
    double *gainBack = (double *)R_alloc(largest, sizeof(double));
    int back = 1;
    const R_xlen_t S = f->splits;
    R_xlen_t start = 0, firstSplit = 0;
    for (R_xlen_t t = 0; t < f->trees; ++t) {
        const R_xlen_t count = f->nodeCount[t];
        const double *v = f->value + start, *sq = f->sumSq + start;
        const double *gain = f->gain + firstSplit;
        R_xlen_t splits = 0;
        for (R_xlen_t j = 0; j < count; ++j) rank[j] = f->splitVar[start + j] != 0 ? splits++ : -1;
        /* Daughters 0-based within the tree. */
#define LEFT(s) ((R_xlen_t)(f->children ? f->children[2 * (firstSplit + (s))] : orderedLeft(s)) - 1)
#define RIGHT(s) ((R_xlen_t)(f->children ? f->children[2 * (firstSplit + (s))  + 1] : orderedLeft(s) + 1) - 1)
        for (R_xlen_t s = 0; s < splits; ++s)
            if (LEFT(s) < 0 || LEFT(s) >= count || RIGHT(s) < 0 || RIGHT(s) >= count)
                error("the forest is damaged: a daughter lies outside its tree");
        /* Cases from the root down, breadth first. */
        for (R_xlen_t j = 0; j < count; ++j) cases[j] = 0;
        for (R_xlen_t s = 0; s < splits; ++s) splitCases[firstSplit + s] = 0;
        cases[0] = rootCases;
        R_xlen_t head = 0, tail = 0, reached = 0;
        order[tail++] = 0;
        while (head < tail) {
            const R_xlen_t at = order[head++], s = rank[at];
            if (s < 0) continue;
            if (++reached > splits || tail + 2 > count)
                error("the forest is damaged: its daughters lead back up");
            const R_xlen_t l = LEFT(s), r = RIGHT(s);
            const double n = clampCases(cases[at], rootCases), vl = v[l];
            double k = nearbyint(n * (v[at] - vl) / (v[r] - vl));
            if (ISNAN(k)) k = 0;
            k = clampCases(k, n);
            splitCases[firstSplit + s] = (int)k;
            cases[r] = k;
            cases[l] = n - k;
            order[tail++] = l;
            order[tail++] = r;
        }
        for (R_xlen_t j = 0; j < count; ++j) {
            const R_xlen_t s = rank[j];
            if (s < 0) continue;
            const R_xlen_t l = LEFT(s), r = RIGHT(s), g = firstSplit + s;
            const double nl = cases[l], nr = cases[r], vl = v[l], vr = v[r];
            putDeparture(valueDep, S, g, v[j], expectedValue(nl, nr, vl, vr));
            putDeparture(gainDep, S, g, gain[s], expectedGain(nl, nr, vl, vr, v[j]));
            putDeparture(sumSqDep, S, g, sq[j], expectedSumSq(sq[l], sq[r], gain[s]));
        }
        /* Decoded again: cases from the kept counts, values from the
           deepest split nodes up (the breadth-first order backwards). */
        for (R_xlen_t j = 0; j < count; ++j) {
            const int isSplit = rank[j] >= 0;
            value[j] = isSplit ? 0 : v[j];
            sumSq[j] = isSplit ? 0 : sq[j];
            cases[j] = 0;
        }
        cases[0] = rootCases;
        for (R_xlen_t q = 0; q < tail; ++q) {
            const R_xlen_t at = order[q], s = rank[at];
            if (s < 0) continue;
            const double n = clampCases(cases[at], rootCases);
            const double k = (double)splitCases[firstSplit + s];
            cases[RIGHT(s)] = k;
            cases[LEFT(s)] = n - k;
        }
        /* The terminal nodes' cases as the decoder has them, which the
           decimal code of their values divides by (terminal_cases()). */
        for (R_xlen_t j = 0; j < count; ++j)
            if (rank[j] < 0) *terminalCases++ = cases[j];
        /* Split nodes never reached keep 0, as decode_splits() leaves them. */
        for (R_xlen_t s = 0; s < splits; ++s) gainBack[s] = 0;
        for (R_xlen_t q = tail; q-- > 0;) {
            const R_xlen_t at = order[q], s = rank[at];
            if (s < 0) continue;
            const R_xlen_t l = LEFT(s), r = RIGHT(s), g = firstSplit + s;
            const double nl = cases[l], nr = cases[r], vl = value[l], vr = value[r];
            const double vv = fromDeparture(valueDep, S, g, expectedValue(nl, nr, vl, vr));
            value[at] = vv;
            const double gg = fromDeparture(gainDep, S, g, expectedGain(nl, nr, vl, vr, vv));
            gainBack[s] = gg;
            sumSq[at] = fromDeparture(sumSqDep, S, g, expectedSumSq(sumSq[l], sumSq[r], gg));
        }
        for (R_xlen_t j = 0; j < count && back; ++j)
            if (!sameDouble(value[j], v[j]) || !sameDouble(sumSq[j], sq[j])) back = 0;
        for (R_xlen_t s = 0; s < splits && back; ++s)
            if (!sameDouble(gainBack[s], gain[s])) back = 0;
#undef LEFT
#undef RIGHT
        start += count;
        firstSplit += splits;
    }
    return back;
}

static SEXP copyFront(SEXP v, R_xlen_t n) {
    SEXP out = allocVector(TYPEOF(v), n);
    if (n > 0)
        memcpy(TYPEOF(v) == REALSXP ? (void *)REAL(out) : (void *)INTEGER(out),
               TYPEOF(v) == REALSXP ? (void *)REAL(v) : (void *)INTEGER(v),
               (size_t)n * (TYPEOF(v) == REALSXP ? sizeof(double) : sizeof(int)));
    return out;
}

/* The finished forest for R/tree_store.R to lay out as compact_trees()
   does: a list with `whole` TRUE and the per-node arrays, or the compact
   vectors (and, for regression, the departures in byte planes, `decoded`
   telling whether they gave every value back, and else the values of
   every node, and the terminal nodes' cases). */
static SEXP forestResult(Forest *f, double rootCases) {
    if (f->filled != f->total || f->treesFilled != f->trees)
        error("the library handed out fewer trees than the forest has");
    if (f->whole) {
        const char *regNames[] = {"whole", "node_count", "node_state", "left_child", "right_child",
                                  "split_var", "split_point", "node_value", "node_sum_sq",
                                  "split_gain", ""};
        const char *classNames[] = {"whole", "node_count", "node_state", "child_pair", "split_var",
                                    "split_point", "node_class", "split_gain", ""};
        SEXP out = PROTECT(mkNamed(VECSXP, f->regression ? regNames : classNames));
        int i = 0;
        SET_VECTOR_ELT(out, i++, ScalarLogical(1));
        SET_VECTOR_ELT(out, i++, VECTOR_ELT(f->keep, SLOT_NODE_COUNT));
        SET_VECTOR_ELT(out, i++, VECTOR_ELT(f->keep, SLOT_STATE));
        SET_VECTOR_ELT(out, i++, VECTOR_ELT(f->keep, SLOT_LEFT));
        if (f->regression) SET_VECTOR_ELT(out, i++, VECTOR_ELT(f->keep, SLOT_RIGHT));
        SET_VECTOR_ELT(out, i++, VECTOR_ELT(f->keep, SLOT_SPLIT_VAR));
        SET_VECTOR_ELT(out, i++, VECTOR_ELT(f->keep, SLOT_POINT));
        if (f->regression) {
            SET_VECTOR_ELT(out, i++, VECTOR_ELT(f->keep, SLOT_VALUE));
            SET_VECTOR_ELT(out, i++, VECTOR_ELT(f->keep, SLOT_SUM_SQ));
        } else {
            SET_VECTOR_ELT(out, i++, VECTOR_ELT(f->keep, SLOT_CLASS));
        }
        SET_VECTOR_ELT(out, i++, VECTOR_ELT(f->keep, SLOT_GAIN));
        UNPROTECT(1);
        return out;
    }
    const char *regNames[] = {"whole", "node_count", "split_var", "split_point", "split_gain",
                              "children", "node_value", "node_sum_sq", "split_cases",
                              "value_departure", "gain_departure", "sum_sq_departure",
                              "decoded", "terminal_cases", ""};
    const char *classNames[] = {"whole", "node_count", "split_var", "split_point", "split_gain",
                                "children", "node_class", ""};
    SEXP out = PROTECT(mkNamed(VECSXP, f->regression ? regNames : classNames));
    const R_xlen_t S = f->splits, T = f->terminals;
    SET_VECTOR_ELT(out, 0, ScalarLogical(0));
    SET_VECTOR_ELT(out, 1, VECTOR_ELT(f->keep, SLOT_NODE_COUNT));
    SET_VECTOR_ELT(out, 2, VECTOR_ELT(f->keep, SLOT_SPLIT_VAR));
    SET_VECTOR_ELT(out, 3, copyFront(VECTOR_ELT(f->keep, SLOT_POINT), S));
    SET_VECTOR_ELT(f->keep, SLOT_POINT, R_NilValue);
    if (f->children) SET_VECTOR_ELT(out, 5, copyFront(VECTOR_ELT(f->keep, SLOT_CHILDREN), 2 * S));
    SET_VECTOR_ELT(f->keep, SLOT_CHILDREN, R_NilValue);
    if (!f->regression) {
        SET_VECTOR_ELT(out, 4, copyFront(VECTOR_ELT(f->keep, SLOT_GAIN), S));
        SET_VECTOR_ELT(out, 6, copyFront(VECTOR_ELT(f->keep, SLOT_CLASS), T));
        UNPROTECT(1);
        return out;
    }
    SEXP cases = allocVector(INTSXP, S > 0 ? S : 0);
    SET_VECTOR_ELT(out, 8, cases);
    SEXP dep[3];
    for (int k = 0; k < 3; ++k) {
        dep[k] = allocVector(RAWSXP, 8 * S);
        SET_VECTOR_ELT(out, 9 + k, dep[k]);
    }
    int *casesP = S > 0 ? INTEGER(cases) : (int *)R_alloc(1, sizeof(int));
    unsigned char one[3][8];
    SEXP terminalCases = allocVector(REALSXP, T);
    SET_VECTOR_ELT(out, 13, terminalCases);
    const int decoded = encodeForest(f, rootCases, casesP, S > 0 ? RAW(dep[0]) : one[0],
                                     S > 0 ? RAW(dep[1]) : one[1], S > 0 ? RAW(dep[2]) : one[2],
                                     REAL(terminalCases));
    SET_VECTOR_ELT(out, 12, ScalarLogical(decoded));
    if (decoded) {
        /* The terminal nodes' values and sums of squares alone. */
        SEXP value = PROTECT(allocVector(REALSXP, T));
        SEXP sumSq = PROTECT(allocVector(REALSXP, T));
        for (R_xlen_t i = 0, k = 0; i < f->total; ++i) {
            if (f->splitVar[i] != 0) continue;
            REAL(value)[k] = f->value[i];
            REAL(sumSq)[k++] = f->sumSq[i];
        }
        SET_VECTOR_ELT(out, 6, value);
        SET_VECTOR_ELT(out, 7, sumSq);
        UNPROTECT(2);
    } else {
        SET_VECTOR_ELT(out, 4, copyFront(VECTOR_ELT(f->keep, SLOT_GAIN), S));
        SET_VECTOR_ELT(out, 6, VECTOR_ELT(f->keep, SLOT_VALUE));
        SET_VECTOR_ELT(out, 7, VECTOR_ELT(f->keep, SLOT_SUM_SQ));
    }
    UNPROTECT(1);
    return out;
}

static double rootCasesOf(SEXP rootCasesS) {
    /* As compact_trees() takes it: 1 unless one positive finite number. */
    if (XLENGTH(rootCasesS) != 1 || (TYPEOF(rootCasesS) != REALSXP && TYPEOF(rootCasesS) != INTSXP))
        return 1;
    const double r = asReal(rootCasesS);
    return R_FINITE(r) && r >= 1 ? r : 1;
}

SEXP thornbeck_take_compact(SEXP handleS, SEXP rootCasesS) {
    int handle = asInteger(handleS);
    int info[THORNBECK_INFO_COUNT];
    thornbeck_forestInfo(&handle, info);
    const int kind = info[THORNBECK_INFO_KIND];
    if (kind != THORNBECK_KIND_REGRESSION && kind != THORNBECK_KIND_CLASSIFICATION)
        error("no forest is registered under handle %d", handle);
    if (info[THORNBECK_INFO_NODES] < 0 || info[THORNBECK_INFO_TREES] < 1)
        error("the forest has more nodes than one array can hold");
    const int regression = kind == THORNBECK_KIND_REGRESSION;
    const double rootCases = rootCasesOf(rootCasesS);
    SEXP keep = PROTECT(allocVector(VECSXP, SLOT_COUNT));
    Forest f;
    forestStart(&f, regression, info[THORNBECK_INFO_NODES], info[THORNBECK_INFO_TREES], keep);
    /* One block's arrays at a time, the scratch grown to the largest. */
    SEXP intScratch = R_NilValue, doubleScratch = R_NilValue;
    PROTECT_INDEX ii, di;
    PROTECT_WITH_INDEX(intScratch, &ii);
    PROTECT_WITH_INDEX(doubleScratch, &di);
    R_xlen_t room = 0, treeRoom = 0;
    for (;;) {
        int sizes[2] = {0, 0};
        thornbeck_treeBlockSize(&handle, sizes);
        if (sizes[0] == 0 && sizes[1] == 0) break;
        if (sizes[0] < 1 || sizes[1] < 1) error("a block of the forest is too large to take");
        const R_xlen_t m = sizes[1], trees = sizes[0];
        if (m > room || trees > treeRoom) {
            room = m > room ? m : room;
            treeRoom = trees > treeRoom ? trees : treeRoom;
            REPROTECT(intScratch = allocVector(INTSXP, 5 * room + treeRoom), ii);
            REPROTECT(doubleScratch = allocVector(REALSXP, 4 * room), di);
        }
        int *ints = INTEGER(intScratch);
        double *doubles = REAL(doubleScratch);
        Block b;
        memset(&b, 0, sizeof b);
        b.trees = trees;
        b.nodes = m;
        int *nodeCount = ints, *state = ints + treeRoom, *splitVar = state + room;
        b.nodeCount = nodeCount;
        b.state = state;
        b.splitVar = splitVar;
        double *point = doubles, *gain = doubles + room;
        b.point = point;
        b.gain = gain;
        if (regression) {
            int *left = splitVar + room, *right = left + room;
            double *value = gain + room, *sumSq = value + room;
            b.left = left;
            b.right = right;
            b.value = value;
            b.sumSq = sumSq;
            thornbeck_regTakeTrees(&handle, nodeCount, state, left, right, splitVar, point, value, sumSq,
                                   gain);
        } else {
            int *pair = splitVar + room, *cls = pair + 2 * room;
            b.pair = pair;
            b.nodeClass = cls;
            thornbeck_classTakeTrees(&handle, nodeCount, state, pair, splitVar, point, cls, gain);
        }
        forestAdd(&f, &b);
    }
    REPROTECT(intScratch = R_NilValue, ii);
    REPROTECT(doubleScratch = R_NilValue, di);
    SEXP out = forestResult(&f, rootCases);
    UNPROTECT(3);
    return out;
}

/* The same from full arrays end to end, named as the fit names them (a
   forest of trees already in R, or a test's), taken a tree at a time. */
SEXP thornbeck_compact_arrays(SEXP kindS, SEXP nodeCountS, SEXP arrays, SEXP rootCasesS) {
    const int regression = asInteger(kindS) == THORNBECK_KIND_REGRESSION;
    if (TYPEOF(nodeCountS) != INTSXP || TYPEOF(arrays) != VECSXP)
        error("the node counts must be integers and the arrays a list");
    const R_xlen_t trees = XLENGTH(nodeCountS);
    R_xlen_t nodes = 0;
    for (R_xlen_t t = 0; t < trees; ++t) nodes += INTEGER(nodeCountS)[t];
    SEXP names = getAttrib(arrays, R_NamesSymbol);
    const void *found[8] = {0};
    const char *want[] = {"node_state", "left_child", "right_child", "child_pair", "split_var",
                          "split_point", "node_value", "node_sum_sq"};
    const SEXPTYPE types[] = {INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, REALSXP, REALSXP, REALSXP};
    const R_xlen_t widths[] = {1, 1, 1, 2, 1, 1, 1, 1};
    const void *gainP = NULL, *classP = NULL;
    for (R_xlen_t i = 0; i < XLENGTH(arrays); ++i) {
        const char *name = CHAR(STRING_ELT(names, i));
        SEXP v = VECTOR_ELT(arrays, i);
        if (!strcmp(name, "split_gain") && TYPEOF(v) == REALSXP && XLENGTH(v) == nodes) gainP = REAL(v);
        if (!strcmp(name, "node_class") && TYPEOF(v) == INTSXP && XLENGTH(v) == nodes)
            classP = INTEGER(v);
        for (int k = 0; k < 8; ++k)
            if (!strcmp(name, want[k]) && TYPEOF(v) == types[k] && XLENGTH(v) == widths[k] * nodes)
                found[k] = types[k] == REALSXP ? (const void *)REAL(v) : (const void *)INTEGER(v);
    }
    Block b;
    memset(&b, 0, sizeof b);
    b.trees = trees;
    b.nodes = nodes;
    b.nodeCount = INTEGER(nodeCountS);
    b.state = found[0];
    b.splitVar = found[4];
    b.point = found[5];
    b.gain = gainP;
    if (regression) {
        b.left = found[1];
        b.right = found[2];
        b.value = found[6];
        b.sumSq = found[7];
    } else {
        b.pair = found[3];
        b.nodeClass = classP;
    }
    if (!b.state || !b.splitVar || !b.point || !b.gain ||
        (regression ? !b.left || !b.right || !b.value || !b.sumSq : !b.pair || !b.nodeClass))
        error("a tree array is missing or has the wrong type or length");
    SEXP keep = PROTECT(allocVector(VECSXP, SLOT_COUNT));
    Forest f;
    forestStart(&f, regression, nodes, trees, keep);
    /* A tree a block, as blocks come from the library: a tree may change
       the form of those before it. */
    Block one = b;
    for (R_xlen_t t = 0, at = 0; t < trees; at += b.nodeCount[t++]) {
        const R_xlen_t w = regression ? 1 : 2;
        one.trees = 1;
        one.nodes = b.nodeCount[t];
        one.nodeCount = b.nodeCount + t;
        one.state = b.state + at;
        one.splitVar = b.splitVar + at;
        one.point = b.point + at;
        one.gain = b.gain + at;
        if (regression) {
            one.left = b.left + at;
            one.right = b.right + at;
            one.value = b.value + at;
            one.sumSq = b.sumSq + at;
        } else {
            one.pair = b.pair + w * at;
            one.nodeClass = b.nodeClass + at;
        }
        forestAdd(&f, &one);
    }
    SEXP out = forestResult(&f, rootCasesOf(rootCasesS));
    UNPROTECT(1);
    return out;
}

/* ---- Packing (pack_ints(), to_planes() and pack_decimal()'s code). */

/* Entries of w bytes each, end to end, as byte planes: byte b of entry i
   at b * n + i. */
static void putPlanes(unsigned char *planes, R_xlen_t n, R_xlen_t i, uint64_t bits, int w) {
    for (int b = 0; b < w; ++b) planes[b * n + i] = (unsigned char)(bits >> (8 * b));
}

static SEXP packedInts(const int *v, R_xlen_t n) {
    const char *names[] = {"low", "width", "planes", ""};
    SEXP out = PROTECT(mkNamed(VECSXP, names));
    if (n == 0) {
        SET_VECTOR_ELT(out, 0, ScalarInteger(0));
        SET_VECTOR_ELT(out, 1, ScalarInteger(4));
        SET_VECTOR_ELT(out, 2, allocVector(RAWSXP, 0));
        UNPROTECT(1);
        return out;
    }
    int low = v[0], high = v[0];
    for (R_xlen_t i = 0; i < n; ++i) {
        if (v[i] == NA_INTEGER) {
            UNPROTECT(1);
            return R_NilValue;
        }
        if (v[i] < low) low = v[i];
        if (v[i] > high) high = v[i];
    }
    const double span = (double)high - low;
    const int width = span < 256 ? 1 : span < 65536 ? 2 : 4;
    if (width == 4) low = 0;
    SEXP planes = allocVector(RAWSXP, (R_xlen_t)width * n);
    SET_VECTOR_ELT(out, 2, planes);
    unsigned char *p = RAW(planes);
    for (R_xlen_t i = 0; i < n; ++i)
        putPlanes(p, n, i, width == 4 ? (uint32_t)v[i] : (uint32_t)(v[i] - low), width);
    SET_VECTOR_ELT(out, 0, ScalarInteger(low));
    SET_VECTOR_ELT(out, 1, ScalarInteger(width));
    UNPROTECT(1);
    return out;
}

/* pack_ints() of an integer vector; NULL where it holds NA. */
SEXP thornbeck_pack_ints(SEXP v) {
    if (TYPEOF(v) != INTSXP) return R_NilValue;
    return packedInts(INTEGER(v), XLENGTH(v));
}

/* to_planes() of entries of w bytes end to end. */
SEXP thornbeck_byte_planes(SEXP bytes, SEXP widthS) {
    const int w = asInteger(widthS);
    if (TYPEOF(bytes) != RAWSXP || w < 1 || XLENGTH(bytes) % w != 0) return R_NilValue;
    const R_xlen_t n = XLENGTH(bytes) / w;
    SEXP out = PROTECT(allocVector(RAWSXP, XLENGTH(bytes)));
    const unsigned char *from = RAW(bytes);
    unsigned char *to = RAW(out);
    for (R_xlen_t i = 0; i < n; ++i)
        for (int b = 0; b < w; ++b) to[b * n + i] = from[i * w + b];
    UNPROTECT(1);
    return out;
}

/* The decimal code of doubles v with `digits` decimals over bases `base`
   (one for all, or one an entry, already 1 where not a positive number):
   list(digits, code = pack_ints(k), departure = planes of the bits of v
   exclusive-or those of k / 10^digits / base), k = round(v * base *
   10^digits), 0 where not finite, beyond an int or -0. */
SEXP thornbeck_decimal_code(SEXP vS, SEXP baseS, SEXP digitsS) {
    const int digits = asInteger(digitsS);
    if (TYPEOF(vS) != REALSXP || TYPEOF(baseS) != REALSXP || digits < 0 || digits > 9)
        return R_NilValue;
    const R_xlen_t n = XLENGTH(vS);
    const int oneBase = XLENGTH(baseS) == 1;
    if (!oneBase && XLENGTH(baseS) != n) return R_NilValue;
    static const double power[10] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    const double scale = power[digits];
    const double *v = REAL(vS), *base = REAL(baseS);
    int *k = (int *)R_alloc(n > 0 ? n : 1, sizeof(int));
    SEXP departure = PROTECT(allocVector(RAWSXP, 8 * n));
    unsigned char *dep = RAW(departure);
    for (R_xlen_t i = 0; i < n; ++i) {
        const double by = base[oneBase ? 0 : i];
        double c = nearbyint(v[i] * by * scale);
        if (!R_FINITE(c) || fabs(c) > INT_MAX || c == 0) c = 0;
        k[i] = (int)c;
        /* As the decoder takes it: the base 1 where not a positive number. */
        const double b = (!R_FINITE(by) || by <= 0) ? 1 : by;
        double e = ((double)k[i] / scale) / b;
        if (!R_FINITE(e)) e = 0;
        uint64_t a, x;
        memcpy(&a, &v[i], sizeof a);
        memcpy(&x, &e, sizeof x);
        putPlanes(dep, n, i, a ^ x, 8);
    }
    const char *names[] = {"digits", "code", "departure", ""};
    SEXP out = PROTECT(mkNamed(VECSXP, names));
    SET_VECTOR_ELT(out, 0, ScalarInteger(digits));
    SET_VECTOR_ELT(out, 1, packedInts(k, n));
    SET_VECTOR_ELT(out, 2, departure);
    UNPROTECT(2);
    return out;
}
