\name{partial_dependence}
\alias{partial_dependence}
\alias{plot_partial}
\title{Partial dependence of a forest's predictions on one or two variables}
\description{
\code{partial_dependence} holds one or two predictors at each value of a
grid, predicts every case of \code{data} with the held values, and averages:
the average prediction for regression, and for classification the average
vote fraction (or vote count) of every class. The curve shows how the
forest's answer moves with the held variables once the others are averaged
over the data. \code{plot_partial} draws the table.
}
\usage{
partial_dependence(fit, var, data, grid = NULL, n_points = 20,
                   type = "prob")

plot_partial(x, class = NULL, main = NULL, xlab = NULL, ylab = NULL, ...)
}
\arguments{
  \item{fit}{a classification or regression forest whose trees were kept.}
  \item{var}{the names of one or two predictors of \code{fit}.}
  \item{data}{the cases to average over, usually the training data: a data
    frame (or numeric matrix) holding every predictor of \code{fit}.}
  \item{grid}{the values to hold: for one variable a vector; for two a list
    of vectors named by variable (every combination is used) or a data frame
    with a column per variable (its rows are used as they are). A vector
    must be of the kind of the variable's column in \code{data}: numbers for
    a numeric column, dates for a date column, level labels for a factor or
    character column. Variables without values get the default: every
    distinct value when there are at most \code{n_points}, else
    \code{n_points} values evenly spaced over the column's range; every level
    that occurs for a categorical column.}
  \item{n_points}{number of default grid values of a numeric variable.}
  \item{type}{classification: \code{"prob"} averages vote fractions,
    \code{"votes"} vote counts (as \code{\link{predict.thornbeck_forest}}).}
  \item{x}{a table made by \code{partial_dependence}.}
  \item{class}{classes to draw; by default every class for one variable and
    the first class for two.}
  \item{main, xlab, ylab}{titles; defaults describe the table.}
  \item{...}{passed to \code{\link[graphics]{lines}}, or to
    \code{\link[graphics]{image}} for two numeric variables.}
}
\details{
Every prediction goes through \code{predict}, in calls of a few grid values
at a time, so a grid of \eqn{g} values over \eqn{n} cases costs \eqn{g n}
case predictions. For classification, \code{predict} breaks ties between
classes with R's random numbers; the averaged fractions do not depend on
them.

One variable is drawn as one curve per class (regression: one curve);
two numeric variables as an image with contour lines; a numeric and a
categorical variable as one curve per level. Legends go where they hide no
line.
}
\value{
\code{partial_dependence}: a data frame with a column per held variable,
then \code{yhat} (regression), or \code{class} and \code{prob} (or
\code{votes}) with one row per grid point and class. Should a held variable
bear one of these names, the value column gets a suffix. \code{plot_partial}
returns its argument invisibly.
}
\seealso{\code{\link{grow_forest}}, \code{\link{predict.thornbeck_forest}}}
\examples{
set.seed(1)
fit <- grow_forest(Species ~ ., data = iris, n_trees = 100)
pd <- partial_dependence(fit, "Petal.Width", iris, n_points = 10)
head(pd)
plot_partial(pd)
plot_partial(partial_dependence(fit, c("Petal.Width", "Petal.Length"), iris,
                                n_points = 8), class = "versicolor")

cars <- transform(mtcars, am = factor(am, labels = c("automatic", "manual")))
mileage <- grow_forest(mpg ~ wt + hp + am, data = cars, n_trees = 100)
plot_partial(partial_dependence(mileage, "wt", cars))
plot_partial(partial_dependence(mileage, c("wt", "am"), cars, n_points = 10))
}
