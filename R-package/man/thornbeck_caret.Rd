\name{thornbeck_caret}
\alias{thornbeck_caret}
\title{A forest model for caret}
\description{
The description of a thornbeck forest that \pkg{caret}'s \code{train()}
takes as its \code{method}: the tuning parameter is \code{n_try}.
}
\usage{
thornbeck_caret()
}
\details{
Any other \code{\link{grow_forest}} argument is given to \code{train()}
and passed on (for example \code{n_trees = 300}, \code{threads = 2});
permutation importance is computed unless \code{importance = FALSE} is
given, and \code{varImp()} reports it (otherwise the split gains).
Class probabilities (\code{classProbs = TRUE}) are the forest's vote
shares. Each resampled fit takes its seed from R's generator, which
\code{set.seed()} before \code{train()} fixes.
}
\value{A list in the form \code{caret::train(method = )} expects.}
\examples{
if (requireNamespace("caret", quietly = TRUE)) {
  set.seed(1)
  m <- caret::train(Species ~ ., data = iris, method = thornbeck_caret(),
                    tuneLength = 2, n_trees = 50,
                    trControl = caret::trainControl(method = "cv", number = 3))
  m$bestTune
}
}
