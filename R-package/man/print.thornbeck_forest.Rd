\name{print.thornbeck_forest}
\alias{print.thornbeck_forest}
\alias{summary.thornbeck_forest}
\alias{print.summary.thornbeck_forest}
\title{Print and summarise a forest}
\description{
\code{print} shows the kind of forest, its size, how its trees were grown
(in one run on R's stream, in blocks on the streams of a seed, or combined
from several forests), how missing values were
handled (with \code{na_action} other than \code{"fail"}: how they were
filled and how many rows were left out) and its out-of-bag error:
error rate and confusion matrix for classification, mean squared error and
percent of variance explained for regression, and the same test figures
when a labelled test set was given. \code{summary} adds node counts, error
rates per class, the bias-correction line and the importance table.
}
\usage{
\method{print}{thornbeck_forest}(x, ...)

\method{summary}{thornbeck_forest}(object, ...)

\method{print}{summary.thornbeck_forest}(x, ...)
}
\arguments{
  \item{x}{a forest, or its summary.}
  \item{object}{a forest.}
  \item{...}{not used.}
}
\value{
\code{print} returns its argument invisibly; \code{summary} an object of
class \code{"summary.thornbeck_forest"}.
}
\examples{
set.seed(3)
fit <- grow_forest(mpg ~ ., data = mtcars, n_trees = 100, importance = TRUE)
print(fit)
summary(fit)
}
