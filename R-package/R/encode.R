# Turning R data into the library's arrays, and checking it on the way.
#
# The core trusts its arguments completely, so everything it will read is
# checked here first; every message names the argument or the column at
# fault.

# Largest number of levels a categorical variable may have: a split stores
# the set of levels going left as a 32-bit pattern.
max_category_levels <- 32L

# Largest element count of one array handed to the core: its indices are
# 32-bit ints.
max_core_length <- .Machine$integer.max

stop_arg <- function(...) stop(paste0(...), call. = FALSE)

check_flag <- function(value, name) {
    if (!is.logical(value) || length(value) != 1L || is.na(value))
        stop_arg("'", name, "' must be TRUE or FALSE")
    value
}

# A whole number held in a double or an int, within [lower, upper].
check_count <- function(value, name, lower = 1, upper = max_core_length) {
    if (!is.numeric(value) || length(value) != 1L || !is.finite(value) ||
        value != trunc(value))
        stop_arg("'", name, "' must be a single whole number")
    if (value < lower || value > upper)
        stop_arg("'", name, "' must lie between ", format(lower), " and ",
                 format(upper), " (got ", format(value), ")")
    as.integer(value)
}

check_core_size <- function(elements, what) {
    if (elements > max_core_length)
        stop_arg(what, " would need ", format(elements, big.mark = ","),
                 " entries, more than one array can hold (",
                 format(max_core_length, big.mark = ","), ")")
    invisible(elements)
}

quote_names <- function(x) paste0("'", x, "'", collapse = ", ")

# Describes the predictors of a training set: names, level counts and the
# level labels of every categorical column, so that new data can be matched
# to them by label later.
describe_predictors <- function(x, what = "x") {
    if (is.matrix(x)) {
        if (!is.numeric(x))
            stop_arg("'", what, "' must be a numeric matrix or a data frame")
        x <- as.data.frame(x, stringsAsFactors = FALSE)
        if (is.null(colnames(x)) || any(colnames(x) == ""))
            names(x) <- paste0("x", seq_len(ncol(x)))
    }
    if (!is.data.frame(x))
        stop_arg("'", what, "' must be a data frame or a numeric matrix")
    if (ncol(x) < 1L) stop_arg("'", what, "' has no columns")
    if (nrow(x) < 1L) stop_arg("'", what, "' has no rows")
    vars <- names(x)
    if (is.null(vars) || any(is.na(vars) | vars == ""))
        stop_arg("every column of '", what, "' needs a name")
    if (anyDuplicated(vars))
        stop_arg("column names of '", what, "' are not unique: ",
                 quote_names(unique(vars[duplicated(vars)])))
    levels <- vector("list", length(vars))
    names(levels) <- vars
    level_count <- integer(length(vars))
    for (j in seq_along(vars)) {
        col <- x[[j]]
        if (is.factor(col)) {
            k <- nlevels(col)
            if (k > max_category_levels)
                stop_arg("column '", vars[j], "' is a factor with ", k,
                         " levels; at most ", max_category_levels,
                         " levels are supported")
            levels[[j]] <- levels(col)
            # A one-level factor still counts as categorical (two slots, the
            # second never used), as the core needs at least two levels.
            level_count[j] <- max(2L, k)
        } else if (is.numeric(col) && is.null(dim(col))) {
            level_count[j] <- 1L
        } else {
            stop_arg("column '", vars[j], "' is ", class(col)[1L],
                     "; use numeric columns or factors")
        }
    }
    check_core_size(as.double(nrow(x)) * ncol(x), paste0("'", what, "'"))
    list(names = vars, level_count = level_count, levels = levels)
}

# The nVar x nCase matrix of doubles the core reads (one column per case),
# with categorical values as level numbers 1..k. `layout` comes from
# describe_predictors(); new data is matched to it by column name and by
# level label.
encode_predictors <- function(x, layout, what = "x") {
    if (is.matrix(x)) {
        if (!is.numeric(x))
            stop_arg("'", what, "' must be a numeric matrix or a data frame")
        x <- as.data.frame(x, stringsAsFactors = FALSE)
    }
    if (!is.data.frame(x))
        stop_arg("'", what, "' must be a data frame or a numeric matrix")
    if (nrow(x) < 1L) stop_arg("'", what, "' has no rows")
    vars <- layout$names
    have <- names(x)
    if (!is.null(have) && all(vars %in% have)) {
        x <- x[vars]
    } else if ((is.null(have) || all(grepl("^V[0-9]+$", have))) &&
               ncol(x) == length(vars)) {
        names(x) <- vars
    } else {
        missing <- setdiff(vars, have)
        stop_arg("'", what, "' lacks the column(s) ", quote_names(missing))
    }
    bad_values <- character(0)
    out <- matrix(0, nrow = length(vars), ncol = nrow(x))
    for (j in seq_along(vars)) {
        col <- x[[j]]
        if (layout$level_count[j] == 1L) {
            if (!is.numeric(col) || !is.null(dim(col)))
                stop_arg("column '", vars[j], "' of '", what,
                         "' must be numeric, as in the training data")
            col <- as.double(col)
            if (!all(is.finite(col))) bad_values <- c(bad_values, vars[j])
            out[j, ] <- col
        } else {
            if (!is.factor(col) && !is.character(col))
                stop_arg("column '", vars[j], "' of '", what,
                         "' must be a factor, as in the training data")
            labels <- as.character(col)
            if (anyNA(labels)) {
                bad_values <- c(bad_values, vars[j])
                next
            }
            code <- match(labels, layout$levels[[j]])
            if (anyNA(code))
                stop_arg("column '", vars[j], "' of '", what,
                         "' has level(s) unknown to the forest: ",
                         quote_names(unique(labels[is.na(code)])))
            out[j, ] <- as.double(code)
        }
    }
    if (length(bad_values))
        stop_arg("missing or non-finite values in column(s) ",
                 quote_names(bad_values), " of '", what,
                 "': thornbeck has no support for missing values; ",
                 "remove or impute them first")
    check_core_size(as.double(length(out)), paste0("'", what, "'"))
    storage.mode(out) <- "double"
    out
}

# Frames a formula, keeping missing values so that the check above can
# name the columns that hold them.
frame_formula <- function(formula, data, what = "data") {
    if (!inherits(formula, "formula"))
        stop_arg("'formula' must be a formula")
    if (missing(data) || is.null(data))
        stop_arg("'", what, "' is needed with a formula")
    if (!is.data.frame(data)) data <- as.data.frame(data)
    if (any(all.names(formula[[length(formula)]]) %in% c(":", "*", "^", "%in%")))
        stop_arg("a forest takes plain variables: interactions in 'formula' ",
                 "are not supported")
    stats::model.frame(formula, data = data, na.action = stats::na.pass,
                       drop.unused.levels = FALSE)
}

# The last tree's group codes (conditional importance only) and permuted
# values, one column per variable, as the trainers return them.
last_permutation_of <- function(out, opts, n_case, vars) {
    n_var <- length(vars)
    list(group_code = if (opts$cond_max_splits > 0L)
             matrix(out$lastGroupCode, n_case, n_var, dimnames = list(NULL, vars))
             else NULL,
         permuted_x = matrix(out$lastPermutedX, n_case, n_var,
                             dimnames = list(NULL, vars)))
}
