\name{plot.thornbeck_forest}
\alias{plot.thornbeck_forest}
\alias{plot_importance}
\alias{plot_proximity}
\title{Plots of a forest}
\description{
\code{plot} draws the out-of-bag error against the number of trees (for
classification overall and per class), with the test error dashed when a
labelled test set was given. \code{plot_importance} draws a dot chart of one
importance measure. \code{plot_proximity} draws the two-dimensional
classical scaling (\code{\link[stats]{cmdscale}}) of one minus the
proximities, coloured by class.
}
\usage{
\method{plot}{thornbeck_forest}(x, test = TRUE, main = NULL, ...)

plot_importance(forest, measure = NULL, n_vars = 30, main = NULL, ...)

plot_proximity(forest, groups = NULL, main = NULL, ...)
}
\arguments{
  \item{x, forest}{a forest.}
  \item{test}{also draw the test error.}
  \item{main}{title.}
  \item{measure}{a column of \code{\link{forest_importance}}; default the
    permutation importance when computed, else the gain.}
  \item{n_vars}{most variables shown.}
  \item{groups}{colours of the points (a factor with one value per
    training case); default the classes of a classification forest.}
  \item{...}{passed to the underlying graphics function.}
}
\value{
The plotted values, invisibly.
}
\examples{
set.seed(4)
fit <- grow_forest(Species ~ ., data = iris, n_trees = 150,
                   importance = TRUE, proximity = TRUE)
plot(fit)
plot_importance(fit)
plot_proximity(fit)
}
