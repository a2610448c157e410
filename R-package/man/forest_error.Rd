\name{forest_error}
\alias{forest_error}
\alias{forest_importance}
\alias{forest_proximity}
\alias{forest_oob}
\alias{forest_test}
\alias{forest_inbag}
\alias{forest_last_permutation}
\alias{forest_tree}
\title{Results of a trained forest}
\description{
Accessors of a forest grown by \code{\link{grow_forest}}.
}
\usage{
forest_error(forest, test = FALSE)
forest_importance(forest, local = FALSE)
forest_proximity(forest, test = FALSE)
forest_oob(forest, type = "response")
forest_test(forest)
forest_inbag(forest)
forest_last_permutation(forest)
forest_tree(forest, k = 1)
}
\arguments{
  \item{forest}{a forest.}
  \item{test}{the test-set figures instead of the out-of-bag ones.}
  \item{local}{the per-case importance (cases by variables) instead of the
    table.}
  \item{type}{\code{"response"}, \code{"prob"} or \code{"votes"}: out-of-bag classes, vote fractions or vote counts.}
  \item{k}{number of the tree.}
}
\value{
\describe{
  \item{forest_error}{error after every tree, as a data frame with one row
    per tree, led by the number of trees \code{trees}: for classification
    the overall rate (\code{OOB}, or \code{Test}) and one column per class,
    for regression the mean squared error \code{mse} and the percent of
    variance explained.}
  \item{forest_importance}{a data frame, one row per variable: \code{gain}
    (mean split gain per tree) and, with permutation importance,
    \code{permutation} with its standard error \code{permutation_se}, and
    for classification the same per class.}
  \item{forest_proximity}{the cases-by-cases proximity matrix (with
    \code{proximity = "top"}, the sparse matrix of each case's largest); with
    \code{test = TRUE} the test cases against the test cases (first
    columns) and the training cases.}
  \item{forest_oob}{out-of-bag prediction of every training case (\code{NA}
    for a case that was in the sample of every tree), named by the rows of
    the training data; after \code{na_action = "omit"} it has one entry per
    row given, \code{NA} for those left out (as \code{na.exclude} gives
    them). Vote fractions and counts are matrices with one row per case.}
  \item{forest_test}{the test-set results.}
  \item{forest_inbag}{cases by trees, 1 when the case was in the tree's
    sample.}
  \item{forest_last_permutation}{the permuted values and group codes of the
    last tree.}
  \item{forest_tree}{one tree as a data frame, one row per node: its
    daughters' node numbers (\code{left}, \code{right}), the split's
    variable and \code{split_point}, its gain, and the node's value or class.
    A numeric split sends a case left when its value is at most the split
    point. For a split on a factor, \code{left_levels} lists the labels of
    the levels that go left; every other level goes right (a level no
    training case has goes as the fit's \code{unseen_levels} says). Its
    \code{split_point} holds the levels' set as the library keeps it: for
    a factor of at most 32 levels the subset code (bit \eqn{k-1} set for
    level \eqn{k}, read as a signed 32-bit integer), for a larger factor
    the offset of the set in the tree's pool of 32-bit words
    (\code{fit$forest$level_sets}, each tree's pool of
    \code{fit$forest$level_set_words[t]} words after the pools of the trees
    before it), level \eqn{l} at bit \eqn{(l-1) \bmod 32} of word
    \eqn{\lfloor (l-1)/32 \rfloor} of the set.}
}
}
\examples{
set.seed(5)
fit <- grow_forest(Species ~ ., data = iris, n_trees = 100,
                   importance = TRUE, proximity = TRUE, keep_inbag = TRUE)
tail(forest_error(fit), 3)
forest_importance(fit)
dim(forest_proximity(fit))
head(forest_oob(fit, type = "prob"))
forest_tree(fit, 1)
}
