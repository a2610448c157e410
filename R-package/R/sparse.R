# Sparse predictor matrices (the Matrix package's classes). The core grows
# trees on dense columns, so a sparse matrix is expanded column by column
# into the predictor data frame, without a dense copy of the whole matrix on
# the way; the memory that takes is announced when it is large.

is_sparse_matrix <- function(x) isS4(x) && methods::is(x, "sparseMatrix")

# Announce an expansion from this many bytes on.
sparse_notice_bytes <- 2^30

densify_sparse <- function(x, what = "x") {
    if (!methods::is(x, "dgCMatrix")) {
        if (!requireNamespace("Matrix", quietly = TRUE))
            stop_arg("'", what, "' is a sparse matrix of class '", class(x)[1],
                     "'; the Matrix package is needed to read it")
        x <- tryCatch(methods::as(methods::as(x, "CsparseMatrix"), "generalMatrix"),
                      error = function(e) NULL)
        if (!is.null(x) && !methods::is(x, "dgCMatrix"))
            x <- tryCatch(methods::as(x, "dMatrix"), error = function(e) NULL)
        if (is.null(x) || !methods::is(x, "dgCMatrix"))
            stop_arg("'", what, "' is a sparse matrix that cannot be read as numbers ",
                     "(give a numeric sparse matrix, such as a \"dgCMatrix\")")
    }
    dims <- methods::slot(x, "Dim")
    n_row <- dims[1]
    n_col <- dims[2]
    bytes <- 8 * as.double(n_row) * n_col
    if (bytes >= sparse_notice_bytes)
        message("'", what, "' is sparse: its ", format(n_col, big.mark = ","),
                " columns are expanded to dense numbers, ",
                format(round(bytes / 2^30, 1), nsmall = 1), " GB")
    starts <- methods::slot(x, "p")
    rows <- methods::slot(x, "i")
    values <- methods::slot(x, "x")
    names <- methods::slot(x, "Dimnames")
    columns <- vector("list", n_col)
    for (j in seq_len(n_col)) {
        col <- double(n_row)
        k <- seq.int(starts[j] + 1L, length.out = starts[j + 1L] - starts[j])
        col[rows[k] + 1L] <- values[k]
        columns[[j]] <- col
    }
    col_names <- names[[2]]
    generated <- is.null(col_names)
    if (generated) col_names <- paste0("V", seq_len(n_col))
    names(columns) <- col_names
    frame <- as.data.frame(columns, optional = TRUE, stringsAsFactors = FALSE)
    names(frame) <- col_names
    if (!is.null(names[[1]])) rownames(frame) <- names[[1]]
    attr(frame, "generated_names") <- generated
    frame
}
