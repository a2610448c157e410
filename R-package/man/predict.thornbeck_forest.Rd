\name{predict.thornbeck_forest}
\alias{predict.thornbeck_forest}
\title{Predict new cases with a forest}
\description{
Classes, vote fractions or vote counts of a classification forest, or the
predictions of a regression forest, for new cases. Every tree's
prediction, the cases' terminal nodes and their proximities come from
\code{\link{predict_trees}}, \code{\link{predict_nodes}} and
\code{\link{predict_proximity}}.
}
\usage{
\method{predict}{thornbeck_forest}(object, newdata,
        type = "response", per_tree = FALSE,
        nodes = FALSE, proximity = FALSE, threads = NULL,
        quantiles = c(0.1, 0.5, 0.9), values = NULL, level = 0.9,
        interval = "quantile", ...)
}
\arguments{
  \item{object}{a forest grown with \code{keep_forest = TRUE}.}
  \item{newdata}{data frame (or matrix) with the training columns, matched
    by name; other columns are ignored, and a missing one is an error. A
    formula fit computes its predictors from \code{newdata} alone. Only a
    forest grown on a matrix without column names takes a matrix without
    them, by position. Factor levels are matched to the training levels by
    label; a level that no training case had is an error, unless the forest
    was grown with \code{unseen_levels = "right"} or \code{"mode"}, which
    route such cases (see \code{\link{grow_forest}}). Missing values are
    filled with the fit's fill values when it was grown with
    \code{na_action = "rough"} or \code{"impute"}, and are an error
    otherwise.}
  \item{type}{\code{"response"}: classes or predicted values;
    \code{"prob"}: vote fractions per class; \code{"votes"}: vote counts
    (classification only). Levels of the response without training cases
    have columns of zeros. For a regression forest grown with
    \code{keep_leaf_cases = TRUE} (a quantile regression forest) also
    \code{"quantiles"}, \code{"cdf"}, \code{"weights"} and
    \code{"interval"}; see Details. Without \code{newdata} these describe
    the training cases out of bag.}
  \item{per_tree, nodes, proximity}{deprecated: use \code{predict_trees},
    \code{predict_nodes} and \code{predict_proximity}. When one is
    \code{TRUE}, a list as before is returned, with a warning.}
  \item{threads}{number of threads to predict on (the cases are shared
    among them); by default as in \code{\link{grow_forest}}. The results,
    and the draws that break ties between classes, are the same for any
    number.}
  \item{quantiles}{for \code{type = "quantiles"}: increasing
    probabilities in [0, 1], without repeats.}
  \item{values}{for \code{type = "cdf"}: the responses at which the
    distribution function is given.}
  \item{level}{for \code{type = "interval"}: the interval's level, strictly
    between 0 and 1.}
  \item{interval}{for \code{type = "interval"}: \code{"quantile"} or
    \code{"residual"}.}
  \item{...}{not used; other arguments are refused.}
}
\details{
The prediction of a regression forest grown with
\code{bias_correction = TRUE} is corrected as the fit's own out-of-bag and
test predictions are. The arrays of the forest are checked before prediction, so a damaged forest
object is refused with an error instead of being read out of bounds. Ties
between classes are broken by random draws from R's generator, which move
its stream on as any other draws do: after \code{set.seed()}, a sequence of
calls gives the same results every time.

Quantile regression forests (Meinshausen, 2006). A forest grown with
\code{keep_leaf_cases = TRUE} keeps, for every tree, the training cases in
each terminal node with the number of times its sample drew them. At a case,
tree \eqn{t} gives a training case drawn \eqn{c} times into the case's leaf
the weight \eqn{c/N}, \eqn{N} being the leaf's draws; a case's weight is the
sum over the trees divided by their number. With weights by multiplicity the
weighted mean of the responses is the forest's prediction (within rounding;
before any bias correction, which the distributions do not apply).
The weighted distribution of the training responses gives
\code{"quantiles"} (a matrix with a column per probability; the quantile at
\eqn{p} is the smallest training response \eqn{y} with \eqn{F(y) \ge p},
Meinshausen's definition; no other type is offered), \code{"cdf"}
(\eqn{F} at \code{values}) and \code{"weights"} (cases by training cases,
a sparse \code{dgCMatrix} when the Matrix package is installed). The sums
are taken in a fixed order (over the trees in order, then over the training
responses in increasing order, ties by case), so the results do not depend
on \code{threads}. The cases reach their leaves as for the forest's own
prediction: factors of any number of levels by their splits' level sets,
and a level no training case had as \code{unseen_levels} of the fit says
(an error by default). Out of bag (no \code{newdata}), a training case's
distribution comes from the trees whose sample did not draw it; the forest's
data are then rebuilt from its call, as \code{\link{grow_more}} rebuilds
them.

\code{type = "interval"} returns a matrix with columns \code{fit},
\code{lower} and \code{upper}, and attributes \code{level} and
\code{coverage}. With \code{interval = "quantile"} the bounds are the
quantiles at \eqn{(1 - level)/2} and \eqn{(1 + level)/2}, and
\code{coverage} is the share of training cases whose response lies in their
out-of-bag interval: an honest estimate of the coverage on new cases from the
same population, but not a guarantee. With \code{interval = "residual"} the
bounds are the prediction plus and minus the
\eqn{\lceil level (m + 1) \rceil}-th smallest of the \eqn{m} absolute
out-of-bag residuals, as a split-conformal interval takes it. A held-out
calibration set would make its coverage at least \code{level} for an
exchangeable new case; out-of-bag residuals are not held out (every case
helped grow the other trees), so the guarantee holds only approximately,
usually conservatively; \code{coverage} is the share of residuals within
the bound.
}
\value{
A factor (classes), a numeric vector (regression) or a matrix (cases by
classes, for \code{"prob"} and \code{"votes"}), named by the rows of
\code{newdata}; of length 0 (or with 0 rows) when \code{newdata} has no
row.
}
\examples{
set.seed(2)
rows <- sample(nrow(iris), 100)
fit <- grow_forest(Species ~ ., data = iris[rows, ], n_trees = 100)
table(predict(fit, iris[-rows, ]), iris$Species[-rows])
head(predict(fit, iris[-rows, ], type = "prob"))

air <- na.omit(airquality)
ozone <- grow_forest(Ozone ~ ., data = air, n_trees = 100)
predict(ozone, air[1:5, ])
predict_trees(ozone, air[1:5, ])[, 1:4]
}
