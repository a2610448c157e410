\name{grow_forest}
\alias{grow_forest}
\alias{grow_forest.formula}
\alias{grow_forest.default}
\alias{thornbeck_forest}
\title{Grow a random forest}
\description{
Grows a forest of classification or regression trees, each on its own
random sample of the cases, trying a random subset of the variables at every
node. A factor response grows a classification forest, a numeric response a
regression forest, and no response an unsupervised forest that tells the
real cases from a synthetic class drawn from the product of their marginal
distributions (useful for its proximities).
}
\usage{
grow_forest(x, ...)

\method{grow_forest}{formula}(x, data, subset, test_x = NULL, ...)

\method{grow_forest}{default}(x, y = NULL, n_trees = 500, n_try = NULL,
            min_node_size = NULL, max_nodes = NULL, sample_size = NULL,
            replace = TRUE, strata = NULL, class_weights = NULL,
            case_weights = NULL, weighted_error = FALSE, cutoff = NULL, importance = FALSE, perm_repeats = 1,
            local_importance = FALSE, condition_on = NULL,
            cond_max_splits = 10, proximity = FALSE, proximity_k = 50,
            test_x = NULL, test_y = NULL, bias_correction = FALSE, keep_forest = TRUE,
            keep_inbag = FALSE, keep_last_permutation = FALSE,
            keep_leaf_cases = FALSE,
            trace_every = 0, subset = NULL, na_action = "fail",
            unseen_levels = "error", factor_splits = "exact",
            threads = NULL, seed = NULL,
            single_stream = FALSE, block_trees = NULL, workers = NULL,
            memory_limit = NULL, ...)
}
\arguments{
  \item{x}{for the formula method a formula such as \code{y ~ .},
    \code{y ~ . - id}, \code{log(y) ~ a + log(b)} or \code{~ .}
    (unsupervised), which may also be given as \code{formula =}, as for
    \code{\link{lm}}; otherwise a data frame or numeric matrix of
    predictors, one row per case, or a sparse matrix of the \pkg{Matrix}
    package (such as a \code{"dgCMatrix"}), which is expanded to dense
    columns (with a message when that takes a gigabyte or more). See
    \sQuote{Column types}.}
  \item{data}{data frame holding the variables of the formula.}
  \item{subset}{rows to grow the forest on, as in \code{\link{lm}}: for
    the formula method an expression evaluated in \code{data} (such as
    \code{subset = year > 2000}); for the default method a logical vector
    (\code{NA} counts as \code{FALSE}) or row numbers.}
  \item{y}{response: a factor (classification), a numeric vector
    (regression) or \code{NULL} (unsupervised). At least two classes must
    have cases; levels without cases stay in the levels of every result,
    with no votes. A numeric response of only 0 and 1 grows a regression
    forest, with a message: give \code{factor(y)} for classification.}
  \item{n_trees}{number of trees.}
  \item{n_try}{number of variables tried at each split, from 1 to the number
    of variables. Default: the square root of the number of variables
    (rounded down) for classification, a third of them for regression.}
  \item{min_node_size}{a node with at most this many cases is not split
    further. Default 1 for classification, 5 for regression.}
  \item{max_nodes}{node capacity of one tree. A tree stops growing when it
    is full. Default: room for a tree that splits down to single cases, so
    no tree is ever cut short (the stored forest is trimmed to its largest
    tree). For classification it must be odd and at least 3 (a tree with k
    splits has 2k + 1 nodes); for regression at least 1.}
  \item{sample_size}{cases drawn for each tree: a number (at least 2 for
    classification), or with \code{strata} one whole number per stratum
    (named by stratum or in the order of its levels). Without replacement
    it may not exceed the number of cases (of the stratum). Default: all
    cases with replacement, 63.2\% (rounded up) without.}
  \item{replace}{draw with replacement.}
  \item{strata}{classification only: a factor giving every case a stratum;
    each tree then draws \code{sample_size[s]} cases from stratum s.}
  \item{class_weights}{classification only: one positive weight per class
    (named by class or in the order of the levels), normalised so that the
    average case weighs 1. Weights so uneven that a case would weigh less
    than 1e-5 are refused: such a case could not be separated by any split.}
  \item{case_weights}{one weight per row of \code{x} (before \code{subset}),
    finite and not negative, not all 0: each draw of a tree's sample takes
    a case with probability proportional to its weight (among the cases
    not yet drawn when \code{replace = FALSE}). A draw takes one number of
    the random stream, as without weights, and weights all equal grow
    exactly the forest grown without them. A case of weight 0 is never in a
    bag. The weights change only the samples: the out-of-bag error,
    importance and votes count every case alike. Without replacement at
    least \code{sample_size} cases need a positive weight, with
    \code{strata} every stratum drawn from one (and as many as its sample
    size without replacement). Unequal weights need the forest grown in
    blocks (\code{single_stream = FALSE}), and do not apply to an
    unsupervised forest, whose synthetic cases have none.
    Forests grown with other weights cannot be combined.}
  \item{weighted_error}{with \code{case_weights}: also give the out-of-bag
    error with each case counted by its weight, as \code{$weighted_error}
    (regression \code{mse} and \code{pct_var_explained} against the
    weighted variance of \code{y}; classification \code{error}, overall
    and per class), over the cases out of bag at least once. The error per
    tree and the importance stay unweighted.}
  \item{cutoff}{classification only: one positive divisor per class; a case
    goes to the class with the largest vote fraction divided by its cutoff.
    Default \code{1/k} for each of k classes.}
  \item{importance}{compute permutation importance (the split-gain
    importance is always computed).}
  \item{perm_repeats}{regression only: number of permutations per variable
    and tree, from 1 to 10000.}
  \item{local_importance}{also compute importance per case; implies
    \code{importance = TRUE}.}
  \item{condition_on}{conditional permutation importance: a character
    vector naming the variables whose splits condition the permutation of
    every variable, or a list, named by variable, of such vectors. Values
    are then permuted only among cases on the same sides of those splits.}
  \item{cond_max_splits}{most conditioning splits per tree, from 0 (plain
    permutation) to 30.}
  \item{proximity}{\code{TRUE} for case proximities (the fraction of trees
    in which two cases share a terminal node), \code{"oob"} to count, in
    every tree, only the pairs with exactly one case in its sample. Needs
    memory for cases squared doubles; proximities that would not fit in the
    memory available are refused before anything is grown. \code{"top"}
    (or \code{"top_oob"}, counting as \code{"oob"} does) keeps only each
    case's \code{proximity_k} largest proximities to the other cases, exactly
    the largest of its row of the full matrix (equal ones by case number),
    computed from the grown trees without the full matrix: memory for cases
    times \code{proximity_k} values. \code{forest_proximity()} then gives a
    sparse matrix whose row i holds case i's (a \code{Matrix::sparseMatrix},
    or without the Matrix package a data frame of \code{row}, \code{col},
    \code{proximity} triplets); the diagonal is left out. Needs a forest
    grown in blocks.}
  \item{proximity_k}{with \code{proximity = "top"} or \code{"top_oob"}, how
    many proximities each case keeps: a whole number from 1 to the number of
    cases (default 50, or the cases when fewer).}
  \item{test_x}{optional test cases, with the columns of \code{x}; for the
    formula method a data frame from which the formula's terms are computed,
    as \code{predict} computes them from \code{newdata}.}
  \item{test_y}{optional responses of the test cases (classes by label).}
  \item{bias_correction}{regression only: correct the predictions by the
    least-squares line of the response on the out-of-bag prediction.}
  \item{keep_forest}{keep every tree, so that the forest can predict (and,
    grown in blocks, be grown further or combined: see
    \code{\link{grow_more}}).}
  \item{keep_inbag}{keep which cases were in the sample of every tree.}
  \item{keep_leaf_cases}{regression, grown in blocks: keep every tree's
    training cases in each terminal node with their in-bag counts (4 bytes
    per draw), for the quantiles, distribution functions, weights and
    intervals of \code{\link{predict.thornbeck_forest}}.}
  \item{keep_last_permutation}{keep, for the last tree, the permuted values
    and (with \code{condition_on}) the group codes of every variable.}
  \item{trace_every}{print progress every that many trees (grown in blocks:
    a line after every finished block of those trees); 0 prints nothing.}
  \item{na_action}{what to do with missing values (\code{NA}) of the
    predictors and the response: \code{"fail"} (an error naming the
    columns), \code{"omit"} (leave out every row with a missing value in a
    predictor or the response), \code{"rough"} (fill a numeric column with
    its median, a factor with its most frequent level, the first one on a
    tie) or \code{"impute"} (start from the rough fill, then five steps of
    proximity-weighted imputation as in \code{\link{impute_missing}}, with
    this fit's settings for the forests, from each case's
    \code{proximity_k} largest proximities above 20,000 cases or with
    \code{proximity = "top"}; each step prints its out-of-bag
    error). With \code{"rough"} and \code{"impute"} the rough fill values
    are kept in the fit and fill the missing values of new data in
    \code{predict}; rows with a missing response are left out. Non-finite
    values (\code{Inf}) are always an error.}
  \item{unseen_levels}{what \code{predict} (and \code{test_x}) does with a
    factor level that no training case has (a label the factor does not
    list, or a listed level without training cases): \code{"error"} (the
    default) refuses the data, naming the column and the labels;
    \code{"right"} sends such a case to the right daughter at every split on
    that factor; \code{"mode"} sends it to the daughter that held more of
    the tree's in-bag cases when the tree grew (the right one on a tie).
    \code{"mode"} needs a forest grown in blocks.}
  \item{factor_splits}{how a split orders the levels of an unordered
    factor: \code{"exact"} (the default, see \sQuote{Column types}) or
    \code{"order"}, the levels in their order, as for an ordered factor
    (every split sends levels 1 to some \eqn{a} left), or \code{"tree"}:
    a factor of more than 32 levels has its levels ordered by their mean
    response (regression), first-class share (two classes) or score on the
    node's first component of the class shares (more classes) over the
    tree's in-bag cases, not the node's; this is not the exact in-node
    search, and often predicts better on wide factors. Smaller factors are
    split as with \code{"exact"}. \code{"order"} and \code{"tree"} need
    a forest grown in blocks.}
  \item{threads}{threads that grow the blocks, from 1 to 1024; with
    \code{single_stream = TRUE}, threads that share the growth of each
    regression tree (a classification or unsupervised forest then grows on
    one thread); the command-line program's \option{--threads} means the
    same. The forest does not depend on it. Default: all cores, or at most 2 when
    \env{_R_CHECK_LIMIT_CORES_} is set (as by \command{R CMD check --as-cran}).}
  \item{seed}{a whole number that fixes the streams of the blocks. Default:
    drawn from R's random stream, so that \code{set.seed()} before the fit
    makes it reproducible.}
  \item{single_stream}{\code{TRUE} grows the forest in one trainer run on
    R's own random stream, as earlier versions did; then \code{seed} and
    \code{block_trees} do not apply.}
  \item{block_trees}{trees per block. Default: \code{n_trees / 64} rounded up,
    between 1 and 10, as the command-line program chooses, with or without
    proximities: the blocks add their proximity counts into the forest's one
    matrix.}
  \item{workers}{other R processes that grow the blocks: a number of local
    processes (started and stopped by the fit), a cluster made by
    \code{parallel::makeCluster()} (for example PSOCK workers on machines you
    can reach, each with the package installed), or \code{"future"} to use
    \pkg{future.apply} under your \code{future::plan()}. Each worker grows
    runs of consecutive blocks on \code{threads} threads (default 1) and
    sends them back; the forest is the same as grown here. A worker that
    fails or dies makes the fit an error. On a cluster the package is
    loaded on every node from the library this session loaded it from,
    where that folder exists on the node, and otherwise from the node's own
    libraries; a node without it is named in the error. Blocks are
    reported as they come back: through \pkg{progressr} when it is
    installed (shown under your progress handlers, for example
    \code{progressr::handlers(global = TRUE)}), otherwise as
    \code{trace_every} asks. When the fit is interrupted or fails, no
    worker goes on computing for it: local workers are ended, the tasks on
    a cluster's nodes on this machine and those of futures are interrupted
    (the nodes stay usable), and a cluster has sent back everything it
    still owed before the call returns.}
  \item{memory_limit}{the memory the library may take while it grows the
    blocks: bytes, or a size such as \code{"6G"} or \code{"500M"} (powers of
    1024). Blocks grow at once only while the forest's shared data, the
    blocks grown and those growing fit in it; the threads that cannot start
    a block help the growing ones, so the forest is the same whatever the
    limit. Default: what the system (and the process's memory cgroup) can
    still give, less a twentieth. A fit that cannot grow even one block within
    it is refused before any is grown, with the memory it would need. With
    \code{workers}, each worker has its own default; with
    \code{single_stream = TRUE} it does not apply.}
  \item{...}{for the formula method, the arguments of the default method;
    other arguments are refused.}
}
\details{
All input is checked before the compiled library sees it, and a bad value is
an error naming its argument or column. Sizes whose arrays would take more
memory than the system can still give (\code{sample_size},
\code{max_nodes}, \code{n_trees}) are refused with an estimate of what
they would need.

A forest is grown in blocks of \code{block_trees} trees, each block a trainer
run on its own random stream: stream b of \code{seed} is the L'Ecuyer-CMRG
stream that \code{set.seed(seed, kind = "L'Ecuyer-CMRG")} followed by b
calls of \code{parallel::nextRNGStream()} gives. The blocks run on
\code{threads} threads; the forest depends only on the data, the settings,
\code{seed} and \code{block_trees}, and is the same as the command-line
program's for the same seed and block size. The out-of-bag results are
those of one run over all the trees (see \code{\link{combine_forests}}).
With \code{single_stream = TRUE} the fit is one trainer run on R's own
stream: \code{set.seed(s)} before it gives the same forest as the library's
standalone host seeded with s.

Every fit can be interrupted (Ctrl-C, or R's time limits): the trainers
check after every tree, and then no forest is returned. An interrupted fit
in blocks ends with one error of class \code{"interrupt"} (also when a time
limit stopped it), and nothing else is printed; the workers' evaluations
are stopped with it (see \code{workers}). The only draw from R's stream is the seed, when it is not given.

A formula uses exactly the variables its terms name: \code{. - wt} leaves
\code{wt} out and does not look at it. Transformations such as
\code{log(x)} are computed from \code{data}, and in \code{predict} from
the new data. Interactions and offsets are refused: the trees find
interactions themselves.
}
\section{Column types}{
\itemize{
  \item Numeric (double or integer) columns are numeric variables.
  \item \code{Date} columns are used as days since 1970-01-01, \code{POSIXct}
    and \code{POSIXlt} columns as seconds since 1970-01-01 UTC; new data
    must have the same type.
  \item Unordered factors are categorical variables of any number of
    levels up to 1,048,576, split by sets of levels. Up to 32 levels every
    node searches the subsets of its levels as before; beyond, a node orders
    the levels its in-bag cases have by their mean response (regression),
    their share of the first class (two classes) or their score on the first
    principal component of their class shares, weighted by their case counts
    (more classes), ties in level order, and takes the best cut of that
    order. For regression and two classes that cut is the best of all
    subsets of the node's levels; for more classes it is a heuristic. The
    ordering uses only the node's in-bag cases, so the out-of-bag error is
    not optimistic. Levels that no case of the node has go right. Factors of
    more than 32 levels need a forest grown in blocks (the default). Character columns become factors whose levels are
    in the byte order of their UTF-8 text (as \code{sort(method =
    "radix")} orders them, the C locale's order, whatever the session's
    locale: \code{"B" < "D" < "a" < "c"}), so that the forest depends on
    the data alone and the command-line program grows the same forest;
    logical columns become factors with levels \code{FALSE} and
    \code{TRUE}. The levels of a factor you made are used as given, in
    their order. A character \code{strata} is ordered the same way.
  \item An ordered factor is used as its level number, so it may have any
    number of levels and is split by the order of its levels.
}
New data is always matched by label. A level of a categorical variable that
no training case has is an error unless the fit was grown with
\code{unseen_levels = "right"} or \code{"mode"}. Fits made by earlier
versions, whose factors of more than 32 levels were ranked once by the
response, still predict as they did.
}
\value{
An object of class \code{"thornbeck_forest"}; see \code{\link{forest_error}}
and the other accessors, \code{\link{predict.thornbeck_forest}},
\code{\link{print.thornbeck_forest}} and \code{\link{plot.thornbeck_forest}}.
The fit keeps no copy of the predictors. It holds its trees compactly: of
each node only what cannot be derived from the others (a regression split
node's value, gain and sum of squares as their small departures from what
its daughters give); \code{\link{forest_tree}}, prediction and growing more
trees rebuild the full arrays when they need them, bit for bit. Fits saved
by earlier versions, which hold the full arrays, are read as they are.
}
\examples{
set.seed(1)
iris_forest <- grow_forest(Species ~ ., data = iris, n_trees = 200,
                           importance = TRUE, proximity = TRUE)
iris_forest

cars_forest <- grow_forest(mtcars[-1], mtcars$mpg, n_trees = 200)
cars_forest

ozone_forest <- grow_forest(Ozone ~ . - Day, data = airquality, n_trees = 100,
                            na_action = "rough", subset = Month > 5)
ozone_forest$na_action$fill

air <- na.omit(airquality)
air_forest <- grow_forest(Ozone ~ ., data = air, n_trees = 200,
                          importance = TRUE, condition_on = "Temp",
                          cond_max_splits = 4)
forest_importance(air_forest)

unsupervised <- grow_forest(iris[-5], n_trees = 100, proximity = TRUE)

# The same forest on one thread or two, for the same seed.
one <- grow_forest(Species ~ ., data = iris, n_trees = 40, seed = 5, threads = 1)
two <- grow_forest(Species ~ ., data = iris, n_trees = 40, seed = 5, threads = 2)
identical(one$forest, two$forest)
}
