\name{plot.thornbeck_forest}
\alias{plot.thornbeck_forest}
\alias{plot_importance}
\alias{plot_proximity}
\title{Plots of a forest}
\description{
\code{plot} draws the out-of-bag error against the number of trees (for
classification overall and per class), with the test error dashed when a
labelled test set was given. \code{plot_importance} draws a dot chart of one
importance measure, largest at the top, with bars of \code{n_se} standard
errors either side when the measure has standard errors (the permutation
importances). \code{plot_proximity} draws the two-dimensional classical
scaling (\code{\link[stats]{cmdscale}}) of one minus the proximities,
coloured by class.

A legend goes into the first corner of the plot (top right, top left,
bottom right, bottom left) that no point or line enters; when every corner
is taken, the plot gains room above the data for it.
}
\usage{
\method{plot}{thornbeck_forest}(x, test = TRUE, main = NULL, xlim = NULL,
     ylim = NULL, ...)

plot_importance(forest, measure = NULL, n_vars = 30, n_se = 1, main = NULL,
                ...)

plot_proximity(forest, groups = NULL, main = NULL, ...)
}
\arguments{
  \item{x, forest}{a forest.}
  \item{test}{also draw the test error.}
  \item{main}{title.}
  \item{xlim, ylim}{ranges of the axes; default the ranges of the curves.}
  \item{measure}{a column of \code{\link{forest_importance}} other than the
    standard errors; default the permutation importance when computed, else
    the gain.}
  \item{n_vars}{most variables shown.}
  \item{n_se}{half-width of the error bars in standard errors, as the
    trainer reports them; 0 draws none.}
  \item{groups}{colours of the points (a factor with one value per
    training case); default the classes of a classification forest.}
  \item{...}{passed to the underlying graphics function
    (\code{\link[graphics]{matlines}}, \code{\link[graphics]{dotchart}},
    \code{\link[graphics]{points}}).}
}
\value{
The plotted values, invisibly: the error curves, the importances shown
(named by variable), or the scaled coordinates.
}
\examples{
set.seed(4)
fit <- grow_forest(Species ~ ., data = iris, n_trees = 150,
                   importance = TRUE, proximity = TRUE)
plot(fit)
plot_importance(fit)
plot_proximity(fit)
}
