\name{forest_margin}
\alias{forest_margin}
\alias{outlier_score}
\title{Margins and outlier scores of the training cases}
\description{
\code{forest_margin} gives each training case of a classification forest
its out-of-bag margin: the share of its out-of-bag votes for its own class
minus the largest share for any other class. \code{outlier_score} measures
from the proximities how far each case lies from the other cases of its
class.
}
\usage{
forest_margin(fit)

outlier_score(fit, groups = NULL)
}
\arguments{
  \item{fit}{a forest: a classification forest for \code{forest_margin}; a
    forest grown with \code{proximity = TRUE} for \code{outlier_score}, or,
    with many cases, with \code{proximity = "top"} (each case's largest
    proximities only).}
  \item{groups}{the group of every training case (a vector or factor);
    default the classes of a classification forest, else one group of all
    cases.}
}
\details{
A margin lies between \eqn{-1} and 1: positive when the out-of-bag vote
for the case's class beats every other class, near 1 when the trees
agree, negative when the forest would misclassify the case. Votes count as
they are, without class weights or cutoffs. A case that was in the sample
of every tree has no out-of-bag vote and gets \code{NA}.

The outlier score of case \eqn{i} in group \eqn{g} starts from the raw
measure \eqn{n / \sum_{j \in g} p_{ij}^2}{n / sum(p[i, j]^2, j in g)},
where \eqn{n} is the number of training cases and \eqn{p_{ij}}{p[i, j]} the
proximities, the case's proximity to itself counted as 1. A case close to
many cases of its group has a large sum and a small raw measure. The raw
measures of each group are then centred on their median and divided by
their median absolute deviation (\code{\link[stats]{mad}}, with its usual
constant 1.4826), so that scores of different groups compare; where the
deviation is 0 (most of a group alike) the mean absolute deviation from
the median divides instead, and a group of equal raw measures scores 0.
Large scores mark cases that the
forest places apart from their class: mislabelled cases, or unusual ones.
With \code{proximity = "top"} the sum runs over the case's largest
proximities to cases of its group only, and its own 1.
}
\value{
A numeric vector with one value per training case, in the order of the
training data.
}
\seealso{\code{\link{grow_forest}}, \code{\link{forest_oob}},
  \code{\link{forest_proximity}}}
\examples{
set.seed(3)
fit <- grow_forest(Species ~ ., data = iris, n_trees = 200, proximity = TRUE)
m <- forest_margin(fit)
tapply(m, iris$Species, mean)
table(margin_positive = m > 0, correct = forest_oob(fit) == iris$Species)

score <- outlier_score(fit)
plot(score, col = as.integer(iris$Species), pch = 19, ylab = "outlier score")
head(iris[order(score, decreasing = TRUE), ], 3)
}
