\name{grow_more}
\alias{grow_more}
\alias{combine_forests}
\title{Add trees to a forest, or join forests}
\description{
\code{grow_more} adds trees to a forest grown in blocks: more blocks of the
same size on the next streams of its seed. \code{combine_forests} joins
forests grown in blocks on the same data with the same settings (for
example on different seeds, in different sessions) into one forest of all
their trees.
}
\usage{
grow_more(fit, n_trees, threads = NULL, workers = NULL)
combine_forests(..., threads = NULL, workers = NULL)
}
\arguments{
  \item{fit}{a forest grown in blocks (not with \code{single_stream = TRUE}).}
  \item{n_trees}{number of trees to add.}
  \item{...}{two or more such forests.}
  \item{threads, workers}{where the blocks are grown, as in
    \code{\link{grow_forest}}.}
}
\details{
The library does not keep a forest's blocks once the fit has them, so both
functions grow the blocks of the given forests again from the data kept in
the fit and their streams (the same trees, bit for bit), then the new ones.
The forest's out-of-bag predictions, votes and error, its test-set results,
importances and proximities are those of one run over all the trees, up to
rounding; class ties are broken on a stream fixed by the first forest's
seed. Forests of another kind, other data or other settings are refused,
with an error that names the difference.

Every part of a fit that is grown again is checked first: a fit whose
growth record, stored data or settings were changed (or damaged) is
refused with an error naming the part, before the library reads it.
}
\value{
A forest (class \code{"thornbeck_forest"}) of all the trees: the given
forests' trees in order, then the new ones.
}
\seealso{\code{\link{grow_forest}}}
\examples{
first <- grow_forest(Species ~ ., data = iris, n_trees = 30, seed = 1)
bigger <- grow_more(first, 20, threads = 2)
bigger$options$n_trees
other <- grow_forest(Species ~ ., data = iris, n_trees = 30, seed = 2)
both <- combine_forests(first, other, threads = 2)
forest_error(both)[60, ]
}
