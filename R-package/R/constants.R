# Positions in the library's vectors, and its status codes: generated from
# src/settings/layout_list.h by tests/settings/settings_constants --write;
# a test fails when this file drifts. Positions are 1-based.

# An entry of the settings vector that the library is to decide.
choose_setting <- -1L

# classRF's options vector (1-based positions).
class_option <- c(
    add_synthetic_class = 1L,  # unsupervised: a synthetic second class
    do_importance = 2L,  # permutation importance
    do_local_importance = 3L,  # per-case importance (with importance)
    do_proximity = 4L,  # proximities
    oob_prox = 5L,  # proximities of out-of-bag pairs only
    trace_every = 6L,  # a progress row every so many trees (0: none)
    keep_forest = 7L,  # keep every tree
    replace = 8L,  # draw with replacement
    stratify = 9L,  # draw per stratum
    keep_in_bag = 10L,  # keep every tree's in-bag flags
    keep_last_permutation = 11L)  # keep the last tree's permutation
class_option_count <- 11L

# regRF's impOptions vector (1-based positions).
imp_option <- c(
    do_importance = 1L,  # permutation importance
    do_local_importance = 2L,  # per-case importance
    perm_repeats = 3L)  # shuffles per variable and tree
imp_option_count <- 3L

# regRF's keepOptions vector (1-based positions).
keep_option <- c(
    keep_forest = 1L,  # keep every tree
    keep_in_bag = 2L,  # keep every tree's in-bag flags
    keep_last_permutation = 3L)  # keep the last tree's permutation
keep_option_count <- 3L

# the growth vector of the grow routines (1-based positions).
growth_entry <- c(
    single_stream = 1L,  # nonzero: one run on the host's stream
    ntree = 2L,  # trees of the whole forest
    block_trees = 3L,  # trees per block
    first_block = 4L,  # first block to grow (0-based)
    block_count = 5L,  # blocks to grow (0: up to the forest's last)
    threads = 6L,  # threads
    trace_every = 7L,  # progress: trees (single stream) or finished blocks
    seed = 8L,  # seed of the blocks' streams
    factor_splits = 9L,  # how factors are split (THORNBECK_FACTOR_SPLITS_)
    keep_leaf_cases = 10L,  # regression: keep every tree's leaf cases
    memory_limit = 11L)  # MiB the run may hold (0: what the system can give, less a margin)
growth_entry_count <- 11L

# the info vector of thornbeck_forestInfo (1-based positions).
info_entry <- c(
    kind = 1L,  # 1 regression, 2 classification, 0 no such handle
    blocks = 2L,  # blocks
    trees = 3L,  # trees
    nodes = 4L,  # nodes of all trees (-1 beyond an int)
    cases = 5L,  # cases trained on
    real_cases = 6L,  # real cases
    variables = 7L,  # variables
    classes = 8L,  # classes
    test_cases = 9L,  # test cases
    first_block = 10L)  # first block's number (-1 single stream)
info_entry_count <- 10L

# the settings vector of thornbeck_settings (1-based positions).
setting_entry <- c(
    kind = 1L,  # in: the kind of forest (THORNBECK_KIND_)
    n_var = 2L,  # in: variables
    n_real_case = 3L,  # in: real cases (rows of the data)
    ntree = 4L,  # in: trees
    replace = 5L,  # in: draw with replacement
    n_strata = 6L,  # in: strata (0: unstratified)
    proximity = 7L,  # in: proximities
    oob_prox = 8L,  # in: proximities of out-of-bag pairs only
    single_stream = 9L,  # in: one run on the host's stream
    n_test = 10L,  # in: test cases
    n_class = 11L,  # in: classes with weights to check (0: none)
    n_try = 12L,  # in-out: variables tried at each node
    min_node_size = 13L,  # in-out: node size limit
    max_nodes = 14L,  # in-out: node capacity of one tree
    block_trees = 15L,  # in-out: trees per block
    threads = 16L,  # in: threads asked (at least 1); out: threads the trainer uses
    cases_per_tree = 17L,  # out: most distinct cases one tree holds
    cases_drawn = 18L,  # out: draws per tree (over every stratum)
    blocks = 19L,  # out: blocks (1 single stream)
    proximity_fits = 20L,  # out: 0 when the forest's proximities exceed the memory
    light_class = 21L)  # out: a class whose cases weigh under the bound (1-based), -1 an overflowing sum, 0 none
setting_entry_count <- 21L

# the memory vector of thornbeck_settings (1-based positions).
memory_entry <- c(
    available = 1L,  # in: bytes the system can give (0: unknown)
    proximity_need = 2L,  # out: bytes of the forest's proximity matrices
    min_case_weight = 3L)  # out: least weight of a case, the average 1
memory_entry_count <- 3L

# kinds of forest.
forest_kind <- c(
    none = 0L,  # no forest (info: no such handle)
    regression = 1L,  # regression
    classification = 2L,  # classification (info: also unsupervised)
    unsupervised = 3L)  # unsupervised (settings only)

# how the grow routines split factors.
factor_splits_code <- c(
    exact = 0L,  # the best split of each node's levels (the default)
    order = 1L,  # splits of the levels in the order of their numbers
    tree = 2L)  # splits of the levels ordered by their in-bag keys over the tree

# where prediction sends a level a split does not know.
unseen_levels_code <- c(
    right = 0L,  # to the right daughter
    mode = 1L)  # to the daughter that held more in-bag cases

# limits of the data.
limit <- c(
    max_levels = 1048576L)  # most levels a factor may have

# status codes.
status_code <- c(
    ok = 0L,  # done
    interrupted = 1L,  # interrupted, or abandoned by the host
    out_of_memory = 2L,  # out of memory
    not_registered = 10L,  # a handle not registered, or none given
    kind_differs = 11L,  # regression with classification
    cases_differ = 12L,  # numbers of cases differ
    variables_differ = 13L,  # numbers of variables differ
    levels_differ = 14L,  # level counts differ
    classes_differ = 15L,  # numbers of classes differ
    test_differs = 16L,  # test sets differ
    settings_differ = 17L,  # settings differ
    data_differs = 18L,  # the data differ
    unsound_block = 19L,  # a block's arrays do not fit its settings
    block_repeated = 20L,  # two blocks of the same seed and block index
    memory_limit = 21L)  # the shared data and one block exceed the memory limit
