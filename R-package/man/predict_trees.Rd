\name{predict_trees}
\alias{predict_trees}
\alias{predict_nodes}
\alias{predict_proximity}
\title{What every tree says about new cases}
\description{
Every tree's prediction of new cases, the terminal node each case reaches
in every tree, and the proximities of the new cases (the fraction of trees
in which two of them share a terminal node).
}
\usage{
predict_trees(fit, newdata, threads = NULL)
predict_nodes(fit, newdata, threads = NULL)
predict_proximity(fit, newdata, threads = NULL)
}
\arguments{
  \item{fit}{a forest grown with \code{keep_forest = TRUE}.}
  \item{newdata}{new cases, as for \code{\link[=predict.thornbeck_forest]{predict}}.}
  \item{threads}{threads to predict on, as for \code{predict}.}
}
\value{
\code{predict_trees}: a matrix, cases by trees, of predicted values
(regression) or class labels (classification). \code{predict_nodes}: an
integer matrix, cases by trees, of terminal node numbers (as in
\code{\link{forest_tree}}). \code{predict_proximity}: a cases-by-cases
matrix. Rows are named by the rows of \code{newdata}; with no new case the
matrices have no row. The proximity matrix takes the number of cases
squared doubles.
}
\seealso{\code{\link[=predict.thornbeck_forest]{predict}}}
\examples{
air <- na.omit(airquality)
fit <- grow_forest(Ozone ~ ., data = air, n_trees = 50, seed = 1)
predict_trees(fit, air[1:3, ])[, 1:5]
predict_nodes(fit, air[1:3, ])[, 1:5]
round(predict_proximity(fit, air[1:3, ]), 2)
}
