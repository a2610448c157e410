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
        nodes = FALSE, proximity = FALSE, threads = NULL, ...)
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
    have columns of zeros.}
  \item{per_tree, nodes, proximity}{deprecated: use \code{predict_trees},
    \code{predict_nodes} and \code{predict_proximity}. When one is
    \code{TRUE}, a list as before is returned, with a warning.}
  \item{threads}{number of threads to predict on (the cases are shared
    among them); by default as in \code{\link{grow_forest}}. The results,
    and the draws that break ties between classes, are the same for any
    number.}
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
