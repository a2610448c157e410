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
grow_more(fit, n_trees, data = NULL, x = NULL, y = NULL, test_x = NULL,
          threads = NULL, workers = NULL)
combine_forests(..., data = NULL, x = NULL, y = NULL, test_x = NULL,
                threads = NULL, workers = NULL)
}
\arguments{
  \item{fit}{a forest grown in blocks (not with \code{single_stream = TRUE}),
    with \code{keep_forest = TRUE}.}
  \item{n_trees}{number of trees to add.}
  \item{...}{two or more such forests.}
  \item{data}{for a forest grown from a formula: the data frame it was
    grown from (the same rows; \code{subset} and \code{na_action} are
    applied again as the fit's call gives them).}
  \item{x, y}{for a forest grown from \code{x} and \code{y}: the same
    predictors and response.}
  \item{test_x}{the test cases, for a forest grown with a test set.}
  \item{threads, workers}{where the new blocks are grown, as in
    \code{\link{grow_forest}}. \code{combine_forests} grows nothing: they
    are checked and otherwise unused.}
}
\details{
A fit grown in blocks keeps its blocks, compactly, beside its trees: the
in-bag samples of every tree and the sums that its importances and
proximities are made of, but no copy of the data. \code{grow_more} grows only
the new blocks (the time of the new trees, plus one pass of all the trees
over the training cases to recompute the out-of-bag results) and
\code{combine_forests} grows nothing.

Both need the training data again, to recompute the out-of-bag and test-set
results over all the trees. Arguments \code{data}, \code{x}, \code{y} and
\code{test_x} that are not given are found as \code{\link{update}} finds
them: the fit's call is evaluated again where \code{grow_more} is called.
So \code{grow_more(fit, 20)} works while the data are still there under the
names the call used; otherwise give them. Either way the data must be
those the forest was grown on: every block carries a fingerprint of its
data (and test set), and other data, even one value changed, are refused.
A forest grown with \code{na_action = "impute"} cannot be grown further, as
its imputed predictors cannot be rebuilt from the data; nor can one grown
with \code{keep_forest = FALSE}, whose trees were not kept.

\code{grow_more(fit, k)} equals, bit for bit, the forest of all the trees
grown at once with the same seed and \code{block_trees}, when the fit's
number of trees is a multiple of \code{block_trees}; otherwise the new trees
start a new block after the fit's short last block.

The forest's out-of-bag predictions, votes and error, its test-set results,
importances and proximities are those of one run over all the trees, up to
rounding; class ties are broken on a stream fixed by the first forest's
seed. Forests of another kind, other data or other settings are refused,
with an error that names the difference. So are forests that share a block
(the same seed and block number, whatever their block sizes): a
combination holds every stream once, so \code{combine_forests(a, a)}, or
forests of one seed with 200 and 300 trees, are refused; grow the second
forest with another seed, or add trees with \code{grow_more}.

Every part of a fit that is grown again is checked first: a fit whose
growth record or settings were changed (or damaged) is refused with an
error naming the part, before the library reads it.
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
# The data given rather than found through the call:
flowers <- iris
also_bigger <- grow_more(first, 20, data = flowers)
other <- grow_forest(Species ~ ., data = iris, n_trees = 30, seed = 2)
both <- combine_forests(first, other)
forest_error(both)[60, ]
}
