\name{predict.thornbeck_forest}
\alias{predict.thornbeck_forest}
\title{Predict new cases with a forest}
\description{
Classes, vote fractions or vote counts of a classification forest, or the
predictions of a regression forest, for new cases; optionally also every
tree's prediction, every case's terminal nodes and the proximities of the
new cases.
}
\usage{
\method{predict}{thornbeck_forest}(object, newdata,
        type = c("response", "prob", "votes"), per_tree = FALSE,
        nodes = FALSE, proximity = FALSE, ...)
}
\arguments{
  \item{object}{a forest grown with \code{keep_forest = TRUE}.}
  \item{newdata}{data frame (or matrix) with the training columns, matched
    by name. Factor levels are matched to the training levels by label; a
    level the forest has not seen is an error.}
  \item{type}{\code{"response"}: classes or predicted values;
    \code{"prob"}: vote fractions per class; \code{"votes"}: vote counts
    (classification only).}
  \item{per_tree}{also return every tree's prediction (one column per
    tree).}
  \item{nodes}{also return every case's terminal node in every tree.}
  \item{proximity}{also return the proximities of the new cases.}
  \item{...}{not used; other arguments are refused.}
}
\details{
The arrays of the forest are checked before prediction, so a damaged forest
object is refused with an error instead of being read out of bounds. Ties
between classes are broken by random draws from R's generator.
}
\value{
With none of \code{per_tree}, \code{nodes}, \code{proximity}: a factor,
a numeric vector or a matrix (cases by classes). Otherwise a list with
\code{predicted} and the requested \code{per_tree}, \code{nodes} and
\code{proximity}.
}
\examples{
set.seed(2)
rows <- sample(nrow(iris), 100)
fit <- grow_forest(Species ~ ., data = iris[rows, ], n_trees = 100)
table(predict(fit, iris[-rows, ]), iris$Species[-rows])
head(predict(fit, iris[-rows, ], type = "prob"))

air <- na.omit(airquality)
ozone <- grow_forest(Ozone ~ ., data = air, n_trees = 100)
p <- predict(ozone, air[1:5, ], per_tree = TRUE)
p$predicted
}
