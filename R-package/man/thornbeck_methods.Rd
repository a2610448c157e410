\name{thornbeck_methods}
\alias{fitted.thornbeck_forest}
\alias{residuals.thornbeck_forest}
\alias{formula.thornbeck_forest}
\alias{nobs.thornbeck_forest}
\alias{variable.names.thornbeck_forest}
\alias{tidy.thornbeck_forest}
\alias{glance.thornbeck_forest}
\alias{augment.thornbeck_forest}
\title{A forest among R's model tools}
\description{
Methods of R's model generics, and tidiers for the \pkg{broom} family.
Fitted values and residuals are the out-of-bag ones: each training case is
predicted only by the trees that did not see it.
}
\usage{
\method{fitted}{thornbeck_forest}(object, ...)
\method{residuals}{thornbeck_forest}(object, ...)
\method{formula}{thornbeck_forest}(x, ...)
\method{nobs}{thornbeck_forest}(object, ...)
\method{variable.names}{thornbeck_forest}(object, ...)
tidy.thornbeck_forest(x, ...)
glance.thornbeck_forest(x, ...)
augment.thornbeck_forest(x, data = NULL, newdata = NULL, ...)
}
\arguments{
  \item{object, x}{a forest from \code{\link{grow_forest}}.}
  \item{data}{for \code{augment}: the data the forest was grown on.}
  \item{newdata}{for \code{augment}: new cases, predicted by every tree.}
  \item{...}{not used.}
}
\value{
\code{fitted}: the out-of-bag predictions (classes for classification), one
per row of the training data, named by its row names; \code{NA} for a case
that was never out of bag and, after \code{na_action = "omit"}, for each
row left out (as \code{na.exclude} does). \code{residuals}: the response
minus \code{fitted}, for regression. \code{formula}: the model formula with
its response (forests grown from a formula only). \code{nobs}: the number
of training cases. \code{variable.names}: the predictors' names.

\code{tidy}: one row per predictor, with its split \code{gain} and, when
the forest was grown with \code{importance = TRUE}, its \code{permutation}
importance and \code{std.error}. \code{glance}: one row with the kind of
forest, its settings, \code{nobs} and the out-of-bag error
(\code{oob_mse} and \code{oob_rsq}, or \code{oob_error}). \code{augment}:
\code{data} with \code{.fitted} (and \code{.resid} for regression) beside
it, or \code{newdata} with its predictions.

The tidiers are registered when the \pkg{generics} package (which
\pkg{broom} loads) is installed; call them as \code{broom::tidy(fit)}.
}
\seealso{\code{\link{forest_oob}}, \code{\link{forest_importance}},
  \code{\link{thornbeck_caret}}}
\examples{
fit <- grow_forest(mpg ~ ., data = mtcars, n_trees = 50, seed = 1)
head(residuals(fit))
formula(fit)
}
