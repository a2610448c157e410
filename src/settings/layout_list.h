/* The one definition of the library's positional vectors and status codes:
 * classRF's options, regRF's impOptions and keepOptions, the growth and
 * info vectors of forests grown in blocks, the settings vector of
 * thornbeck_settings, and the status codes of our own routines.
 *
 * Each list is an X-macro: X(NAME, position, r_name, "meaning"). Positions
 * are 0-based here and in C; R uses position + 1. The constants section of
 * include/thornbeck.h and R-package/R/constants.R are generated from these
 * lists (tests/settings/settings_constants --write), and a ctest entry fails
 * when either, or R-package/src/init.c's registration, no longer matches.
 * Plain C, so that C hosts and the generator can include it too. */
#ifndef THORNBECK_SETTINGS_LAYOUT_LIST_H
#define THORNBECK_SETTINGS_LAYOUT_LIST_H

/* classRF's options vector. */
#define THORNBECK_CLASS_OPTIONS(X)                                                           \
    X(ADD_SYNTHETIC_CLASS, 0, add_synthetic_class, "unsupervised: a synthetic second class") \
    X(DO_IMPORTANCE, 1, do_importance, "permutation importance")                             \
    X(DO_LOCAL_IMPORTANCE, 2, do_local_importance, "per-case importance (with importance)")  \
    X(DO_PROXIMITY, 3, do_proximity, "proximities")                                          \
    X(OOB_PROX, 4, oob_prox, "proximities of out-of-bag pairs only")                         \
    X(TRACE_EVERY, 5, trace_every, "a progress row every so many trees (0: none)")           \
    X(KEEP_FOREST, 6, keep_forest, "keep every tree")                                        \
    X(REPLACE, 7, replace, "draw with replacement")                                          \
    X(STRATIFY, 8, stratify, "draw per stratum")                                             \
    X(KEEP_IN_BAG, 9, keep_in_bag, "keep every tree's in-bag flags")                         \
    X(KEEP_LAST_PERMUTATION, 10, keep_last_permutation, "keep the last tree's permutation")

/* regRF's impOptions vector. */
#define THORNBECK_IMP_OPTIONS(X)                                          \
    X(DO_IMPORTANCE, 0, do_importance, "permutation importance")          \
    X(DO_LOCAL_IMPORTANCE, 1, do_local_importance, "per-case importance") \
    X(PERM_REPEATS, 2, perm_repeats, "shuffles per variable and tree")

/* regRF's keepOptions vector. */
#define THORNBECK_KEEP_OPTIONS(X)                                    \
    X(KEEP_FOREST, 0, keep_forest, "keep every tree")                \
    X(KEEP_IN_BAG, 1, keep_in_bag, "keep every tree's in-bag flags") \
    X(KEEP_LAST_PERMUTATION, 2, keep_last_permutation, "keep the last tree's permutation")

/* The growth vector of thornbeck_regGrow and thornbeck_classGrow. */
#define THORNBECK_GROWTH(X)                                                              \
    X(SINGLE_STREAM, 0, single_stream, "nonzero: one run on the host's stream")          \
    X(NTREE, 1, ntree, "trees of the whole forest")                                      \
    X(BLOCK_TREES, 2, block_trees, "trees per block")                                    \
    X(FIRST_BLOCK, 3, first_block, "first block to grow (0-based)")                      \
    X(BLOCK_COUNT, 4, block_count, "blocks to grow (0: up to the forest's last)")        \
    X(THREADS, 5, threads, "threads")                                                    \
    X(TRACE_EVERY, 6, trace_every, "progress: trees (single stream) or finished blocks") \
    X(SEED, 7, seed, "seed of the blocks' streams")                                      \
    X(FACTOR_SPLITS, 8, factor_splits, "how factors are split (THORNBECK_FACTOR_SPLITS_)") \
    X(KEEP_LEAF_CASES, 9, keep_leaf_cases, "regression: keep every tree's leaf cases")                   \
    X(MEMORY_LIMIT, 10, memory_limit, "MiB the run may hold (0: what the system can give, less a margin)")

/* The info vector of thornbeck_forestInfo. */
#define THORNBECK_INFO(X)                                                \
    X(KIND, 0, kind, "1 regression, 2 classification, 0 no such handle") \
    X(BLOCKS, 1, blocks, "blocks")                                       \
    X(TREES, 2, trees, "trees")                                          \
    X(NODES, 3, nodes, "nodes of all trees (-1 beyond an int)")          \
    X(CASES, 4, cases, "cases trained on")                               \
    X(REAL_CASES, 5, real_cases, "real cases")                           \
    X(VARIABLES, 6, variables, "variables")                              \
    X(CLASSES, 7, classes, "classes")                                    \
    X(TEST_CASES, 8, test_cases, "test cases")                           \
    X(FIRST_BLOCK, 9, first_block, "first block's number (-1 single stream)")

/* The settings vector of thornbeck_settings. In: what the host knows and
 * the settings given; an entry of THORNBECK_CHOOSE (-1) asks the library
 * to choose. Out: every entry decided. */
#define THORNBECK_SETTINGS_VECTOR(X)                                                               \
    X(KIND, 0, kind, "in: the kind of forest (THORNBECK_KIND_)")                                   \
    X(N_VAR, 1, n_var, "in: variables")                                                            \
    X(N_REAL_CASE, 2, n_real_case, "in: real cases (rows of the data)")                            \
    X(NTREE, 3, ntree, "in: trees")                                                                \
    X(REPLACE, 4, replace, "in: draw with replacement")                                            \
    X(N_STRATA, 5, n_strata, "in: strata (0: unstratified)")                                       \
    X(PROXIMITY, 6, proximity, "in: proximities")                                                  \
    X(OOB_PROX, 7, oob_prox, "in: proximities of out-of-bag pairs only")                           \
    X(SINGLE_STREAM, 8, single_stream, "in: one run on the host's stream")                         \
    X(N_TEST, 9, n_test, "in: test cases")                                                         \
    X(N_CLASS, 10, n_class, "in: classes with weights to check (0: none)")                         \
    X(N_TRY, 11, n_try, "in-out: variables tried at each node")                                    \
    X(MIN_NODE_SIZE, 12, min_node_size, "in-out: node size limit")                                 \
    X(MAX_NODES, 13, max_nodes, "in-out: node capacity of one tree")                               \
    X(BLOCK_TREES, 14, block_trees, "in-out: trees per block")                                     \
    X(THREADS, 15, threads, "in: threads asked (at least 1); out: threads the trainer uses")       \
    X(CASES_PER_TREE, 16, cases_per_tree, "out: most distinct cases one tree holds")               \
    X(CASES_DRAWN, 17, cases_drawn, "out: draws per tree (over every stratum)")                    \
    X(BLOCKS, 18, blocks, "out: blocks (1 single stream)")                                         \
    X(PROXIMITY_FITS, 19, proximity_fits, "out: 0 when the forest's proximities exceed the memory") \
    X(LIGHT_CLASS, 20, light_class,                                                                \
      "out: a class whose cases weigh under the bound (1-based), -1 an overflowing sum, 0 none")

/* The memory vector of thornbeck_settings (doubles). */
#define THORNBECK_MEMORY_VECTOR(X)                                                  \
    X(AVAILABLE, 0, available, "in: bytes the system can give (0: unknown)")        \
    X(PROXIMITY_NEED, 1, proximity_need, "out: bytes of the forest's proximity matrices") \
    X(MIN_CASE_WEIGHT, 2, min_case_weight, "out: least weight of a case, the average 1")

/* Kinds of forest, as the settings vector and the info vector give them. */
#define THORNBECK_FOREST_KINDS(X)                                                    \
    X(NONE, 0, none, "no forest (info: no such handle)")                             \
    X(REGRESSION, 1, regression, "regression")                                       \
    X(CLASSIFICATION, 2, classification, "classification (info: also unsupervised)") \
    X(UNSUPERVISED, 3, unsupervised, "unsupervised (settings only)")

/* How the grow routines split factors (the growth vector's FACTOR_SPLITS):
 * exact, on the levels ordered inside each node (at most 32 levels: every
 * subset, as the plain trainers), in the order of the level numbers, or
 * (beyond 32 levels) on the levels ordered by their keys over the tree's
 * in-bag cases. */
#define THORNBECK_FACTOR_SPLITS(X)                                                \
    X(EXACT, 0, exact, "the best split of each node's levels (the default)") \
    X(ORDER, 1, order, "splits of the levels in the order of their numbers") \
    X(TREE, 2, tree, "splits of the levels ordered by their in-bag keys over the tree")

/* Where prediction sends a case whose level a factor split does not know
 * (a level code outside 1 .. the factor's levels). */
#define THORNBECK_UNSEEN_LEVELS(X)                                        \
    X(RIGHT, 0, right, "to the right daughter")                           \
    X(MODE, 1, mode, "to the daughter that held more in-bag cases")

/* Limits of the data. */
#define THORNBECK_LIMITS(X) X(MAX_LEVELS, 1048576, max_levels, "most levels a factor may have")

/* Status codes of the grow, combine and unpack routines. */
#define THORNBECK_STATUS_CODES(X)                                                   \
    X(OK, 0, ok, "done")                                                            \
    X(INTERRUPTED, 1, interrupted, "interrupted, or abandoned by the host")         \
    X(OUT_OF_MEMORY, 2, out_of_memory, "out of memory")                             \
    X(NOT_REGISTERED, 10, not_registered, "a handle not registered, or none given") \
    X(KIND_DIFFERS, 11, kind_differs, "regression with classification")             \
    X(CASES_DIFFER, 12, cases_differ, "numbers of cases differ")                    \
    X(VARIABLES_DIFFER, 13, variables_differ, "numbers of variables differ")        \
    X(LEVELS_DIFFER, 14, levels_differ, "level counts differ")                      \
    X(CLASSES_DIFFER, 15, classes_differ, "numbers of classes differ")              \
    X(TEST_DIFFERS, 16, test_differs, "test sets differ")                           \
    X(SETTINGS_DIFFER, 17, settings_differ, "settings differ")                      \
    X(DATA_DIFFERS, 18, data_differs, "the data differ")                            \
    X(UNSOUND_BLOCK, 19, unsound_block, "a block's arrays do not fit its settings")        \
    X(BLOCK_REPEATED, 20, block_repeated, "two blocks of the same seed and block index")   \
    X(MEMORY_LIMIT, 21, memory_limit, "the shared data and one block exceed the memory limit")

/* Every list: its constants' prefix, its R vector's name, what R adds to
 * a position (1; status codes are values and stay as they are) and a title. */
#define THORNBECK_LAYOUT_LISTS(L)                                                                         \
    L(THORNBECK_CLASS_OPTIONS, "THORNBECK_CLASS_OPTION_", "class_option", 1, "classRF's options vector")  \
    L(THORNBECK_IMP_OPTIONS, "THORNBECK_IMP_OPTION_", "imp_option", 1, "regRF's impOptions vector")       \
    L(THORNBECK_KEEP_OPTIONS, "THORNBECK_KEEP_OPTION_", "keep_option", 1, "regRF's keepOptions vector")   \
    L(THORNBECK_GROWTH, "THORNBECK_GROWTH_", "growth_entry", 1, "the growth vector of the grow routines") \
    L(THORNBECK_INFO, "THORNBECK_INFO_", "info_entry", 1, "the info vector of thornbeck_forestInfo")      \
    L(THORNBECK_SETTINGS_VECTOR, "THORNBECK_SETTING_", "setting_entry", 1,                                \
      "the settings vector of thornbeck_settings")                                                        \
    L(THORNBECK_MEMORY_VECTOR, "THORNBECK_MEMORY_", "memory_entry", 1,                                    \
      "the memory vector of thornbeck_settings")                                                          \
    L(THORNBECK_FOREST_KINDS, "THORNBECK_KIND_", "forest_kind", 0, "kinds of forest")                     \
    L(THORNBECK_FACTOR_SPLITS, "THORNBECK_FACTOR_SPLITS_", "factor_splits_code", 0,                         \
      "how the grow routines split factors")                                                              \
    L(THORNBECK_UNSEEN_LEVELS, "THORNBECK_UNSEEN_", "unseen_levels_code", 0,                              \
      "where prediction sends a level a split does not know")                                            \
    L(THORNBECK_LIMITS, "THORNBECK_LIMIT_", "limit", 0, "limits of the data")                             \
    L(THORNBECK_STATUS_CODES, "THORNBECK_STATUS_", "status_code", 0, "status codes")

#endif
