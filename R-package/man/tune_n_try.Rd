\name{tune_n_try}
\alias{tune_n_try}
\alias{tune_n_try.formula}
\alias{tune_n_try.default}
\alias{plot.thornbeck_tuning}
\title{Out-of-bag error against the number of variables tried per split}
\description{
Grows one forest for each value of \code{n_try} and reports its out-of-bag
error after the last tree: the error rate for classification, the mean
squared error for regression. The table plots itself.
}
\usage{
tune_n_try(x, ...)

\method{tune_n_try}{formula}(x, data, n_try = NULL, plot = TRUE,
           trace = FALSE, ...)

\method{tune_n_try}{default}(x, y, n_try = NULL, plot = TRUE,
           trace = FALSE, ...)

\method{plot}{thornbeck_tuning}(x, main = NULL, ...)
}
\arguments{
  \item{x}{a formula and \code{data}, or predictors and \code{y}, as for
    \code{\link{grow_forest}}; for \code{plot}, the table.}
  \item{data}{data frame holding the variables of the formula.}
  \item{y}{the response: a factor or a numeric vector.}
  \item{n_try}{the values to try, whole numbers from 1 to the number of
    variables. Default: every value when there are at most 8 variables,
    else a quarter, half, once, 1.5, twice and three times the default
    \code{n_try} (rounded, within range).}
  \item{plot}{draw the table.}
  \item{trace}{report each forest's error as a message once grown.}
  \item{main}{title.}
  \item{...}{for \code{tune_n_try}, further arguments of
    \code{\link{grow_forest}} (\code{n_trees}, \code{min_node_size}, ...),
    the same for every forest (their trees are not kept unless
    \code{keep_forest} is given); for \code{plot}, passed to
    \code{\link[graphics]{plot}}.}
}
\details{
The forests are grown in increasing order of \code{n_try}, one after the
other on R's random stream, so \code{set.seed()} before the call makes the
table reproducible. Without \code{n_try}, the forest with the default value
is grown first (it tells how many variables there are). Out-of-bag errors of
forests of a few hundred trees differ by chance as well: look for a clear
trend rather than the single smallest value.
}
\value{
A data frame of class \code{"thornbeck_tuning"} with columns \code{n_try}
and \code{oob_error}, and for regression \code{pct_var_explained}; its
attribute \code{"default_n_try"} is the default value (\code{NA} when
\code{n_try} was given), marked by a dotted line in the plot. \code{plot}
returns the table invisibly.
}
\seealso{\code{\link{grow_forest}}, \code{\link{forest_error}}}
\examples{
set.seed(2)
tune_n_try(Species ~ ., data = iris, n_trees = 100)
set.seed(2)
tab <- tune_n_try(mtcars[-1], mtcars$mpg, n_try = c(1, 3, 6, 10),
                  n_trees = 100, plot = FALSE)
tab[which.min(tab$oob_error), ]
plot(tab)
}
