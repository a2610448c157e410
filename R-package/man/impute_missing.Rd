\name{impute_missing}
\alias{impute_missing}
\title{Fill in missing predictor values by forest proximities}
\description{
Completes the missing values of a predictor data set with the help of a
response: it starts from a rough fill (the median of a numeric column, the
most frequent level of a factor) and then, in each step, grows a forest with
proximities on the completed data and replaces each missing value by the
proximity-weighted mean of the observed values of its column (numeric, date
and date-time columns), or by the level whose observed cases have the
largest summed proximity (factors; the first such level on a tie). Each
step prints the out-of-bag error of its forest.
}
\usage{
impute_missing(x, y = NULL, iterations = 5, n_trees = 300, verbose = TRUE,
               proximity = "auto", proximity_k = 50, ...)
}
\arguments{
  \item{x}{data frame or numeric matrix of predictors with missing values
    (\code{NA}), as for \code{\link{grow_forest}}.}
  \item{y}{response without missing values: a factor, a numeric vector, or
    \code{NULL} for unsupervised forests.}
  \item{iterations}{number of imputation steps, from 1 to 1000.}
  \item{n_trees}{trees of the forest of each step.}
  \item{verbose}{print each step's out-of-bag error (as a message).}
  \item{proximity}{\code{"full"} weighs with the full proximity matrix,
    \code{"top"} with each case's \code{proximity_k} largest proximities
    only (\code{proximity = "top"} of \code{\link{grow_forest}}), which
    needs memory for cases times \code{proximity_k} values instead of cases
    squared; \code{"auto"} (the default) takes \code{"top"} above 20,000
    rows.}
  \item{proximity_k}{with \code{"top"}: proximities kept per case, from 1 to
    the number of rows (default 50, or the rows when fewer).}
  \item{...}{settings of the forests: \code{n_try}, \code{min_node_size},
    \code{max_nodes}, \code{sample_size}, \code{replace}, \code{strata},
    \code{class_weights}, \code{threads}; other arguments are refused.}
}
\details{
The weights of a missing value of case i are the proximities of case i to
the cases whose value in that column was observed. A case that shares no
terminal node with any of them keeps its value of the previous step. With
\code{proximity = "full"} the forests need memory for cases squared doubles
(their proximities). With \code{"top"} the weights are case i's largest
proximities only, those to observed cases among them; with
\code{proximity_k} of the cases less one it equals \code{"full"}. The
random numbers come from R's generator, so \code{set.seed()} before the call
makes it reproducible.
}
\value{
\code{x} with its missing values filled in, of the same shape: a matrix stays
a matrix, factors keep their levels, character and logical columns their
type; numeric columns that held missing values become double.
}
\seealso{\code{\link{grow_forest}} with \code{na_action = "impute"}, which
imputes and then grows the forest.}
\examples{
set.seed(3)
air <- airquality[!is.na(airquality$Ozone), ]
completed <- impute_missing(air[-1], air$Ozone, iterations = 3, n_trees = 100)
summary(completed$Solar.R)
}
