\name{importance_test}
\alias{importance_test}
\title{p-values and confidence intervals for permutation importance}
\description{
Tests each variable's permutation importance against the importance a
variable without any relation to the response would have, and gives a
confidence interval for it.
}
\usage{
importance_test(fit, method = c("janitza", "altmann"), n_permutations = 100,
                level = 0.95, data = NULL, x = NULL, y = NULL,
                threads = NULL, workers = NULL)
}
\arguments{
  \item{fit}{a classification or regression forest grown with
    \code{importance = TRUE}.}
  \item{method}{\code{"janitza"} (the default) or \code{"altmann"}; see
    Details.}
  \item{n_permutations}{\code{"altmann"} only: how many times the response
    is permuted and the forest grown again (a whole number, at least 1).}
  \item{level}{the confidence level of the intervals.}
  \item{data, x, y}{\code{"altmann"} only: the training data, as for
    \code{\link{grow_more}}, when the fit's call cannot find them again.}
  \item{threads, workers}{\code{"altmann"} only: how the forests of the
    permuted responses are grown, as in \code{\link{grow_forest}}.}
}
\details{
The importance tested is the overall permutation importance of
\code{\link{forest_importance}} (the mean over the trees, not divided by
its standard error).

\code{"janitza"} (Janitza, Celik and Boulesteix, 2018) takes the null
distribution from the forest itself: the importances below 0, those equal
to 0, and the ones below 0 with their sign turned. The importance of a
variable without relation to the response scatters symmetrically around
0, so the variables below 0 show how far that scatter reaches. The p-value
is the share of that distribution above the variable's importance. It needs
no further forest, but it needs many such variables: with fewer than 100
values in the distribution a warning says its p-values are coarse, and with
none it is refused.

\code{"altmann"} (Altmann, Tolosi, Sander and Lengauer, 2010) permutes the
response \code{n_permutations} times, grows the forest again with the fit's
settings (in blocks, its trees on \code{threads} threads or on
\code{workers}) and keeps each variable's importance under every permuted
response. The p-value is \eqn{(1 + k) / (B + 1)}, with \eqn{k} the number
of the \eqn{B} permuted importances that reach the observed one, so it is at
least \eqn{1 / (B + 1)}. The permutations and the forests' seeds are drawn
from R's random stream: \code{set.seed()} before the call fixes them.

The interval is the importance plus or minus \eqn{z} times its standard
error over the trees, \eqn{z} being the normal quantile of \code{level}.
}
\value{
A data frame with one row per variable (named by it) and the columns
\code{importance}, \code{p_value}, \code{lower} and \code{upper}.
}
\references{
Janitza, S., Celik, E. and Boulesteix, A.-L. (2018). A computationally fast
variable importance test for random forests for high-dimensional data.
\emph{Advances in Data Analysis and Classification} 12, 885--915.

Altmann, A., Tolosi, L., Sander, O. and Lengauer, T. (2010). Permutation
importance: a corrected feature importance measure. \emph{Bioinformatics}
26, 1340--1347.
}
\examples{
set.seed(1)
x <- data.frame(matrix(runif(100 * 20), 100, 20))
y <- 2 * x$X1 + rnorm(100, sd = 0.2)
fit <- grow_forest(x, y, n_trees = 100, importance = TRUE, seed = 1)
suppressWarnings(head(importance_test(fit)))
}
