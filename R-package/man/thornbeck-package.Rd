\name{thornbeck-package}
\alias{thornbeck-package}
\alias{thornbeck}
\docType{package}
\title{thornbeck: exact random-forest ensembles}
\description{
Random forests of classification and regression trees, and unsupervised
forests against a synthetic class, grown exactly: the same data, settings
and seed give the same forest, bit for bit, on any number of threads or
worker processes, from R, from the command-line program and from Python.
}
\details{
\subsection{A whole analysis}{
\itemize{
  \item Fit: \code{\link{grow_forest}} (formula or matrix), with class
    weights, strata, cutoffs, bias correction, a test set, proximities.
    \code{\link{tune_n_try}} searches the number of variables tried per
    split; \code{\link{thornbeck_caret}} does it inside caret.
  \item Out-of-bag error after every tree: \code{print(fit)},
    \code{\link{forest_error}}, \code{plot(fit)}; out-of-bag predictions:
    \code{\link{forest_oob}}, \code{fitted(fit)}, \code{residuals(fit)}.
  \item Importance: \code{\link{forest_importance}} (split gains,
    permutation importance with standard errors, plain or conditional, per
    class and per case), \code{\link{plot_importance}}.
  \item Effects: \code{\link{partial_dependence}}.
  \item Proximities and outliers: \code{\link{forest_proximity}},
    \code{\link{plot_proximity}}, \code{\link{outlier_score}},
    \code{\link{forest_margin}}.
  \item Missing values: \code{na_action} of \code{\link{grow_forest}},
    \code{\link{impute_missing}}.
  \item Prediction: \code{\link[=predict.thornbeck_forest]{predict}}.
  \item More trees, forests grown apart: \code{\link{grow_more}},
    \code{\link{combine_forests}}.
  \item Trees: \code{\link{forest_tree}}.
}
}
\subsection{Growing in parallel}{
By default a forest is grown in blocks of trees, each on a random stream of
its own derived from \code{seed}; blocks run on \code{threads} threads or on
\code{workers} (local processes, a \pkg{parallel} cluster, or futures).
The forest depends on the data, the settings, \code{seed} and
\code{block_trees} only. \code{single_stream = TRUE} grows it on R's own
random stream instead, one tree after another.
}
\subsection{Other hosts}{
The command-line program \code{thornbeck} and the Python package of the
same name grow the same forest for the same data, seed and block size; a
forest moves between them through the command line's model file.
}
}
\seealso{\code{vignette("thornbeck")} walks through an analysis.}
\keyword{package}
