# Turning R data into the library's arrays, and checking it on the way.
#
# The core trusts its arguments completely, so everything it will read is
# checked here first; every message names the argument or the column at
# fault.
#
# Each predictor column has a kind, fixed by the training data and kept in
# the fit's layout, so that new data is read the same way:
#   "numeric"   numbers, as they are;
#   "date"      a Date, as days since 1970-01-01;
#   "datetime"  a POSIXct (or POSIXlt), as seconds since 1970-01-01 UTC;
#   "factor"    an unordered factor (also character and logical columns):
#               level numbers, split by sets of levels;
#   "ordered"   an ordered factor: its level number, split as a number;
#   "ranked"    only in fits made before factors of any size were split by
#               sets: an unordered factor of more than 32 levels whose
#               levels were ranked once by the response, the rank split as
#               a number. Such fits still predict; no fit is made so now.

# Largest number of levels a factor may have. Up to 32 levels a split keeps
# the levels going left as one 32-bit pattern; beyond, as a bitset of its
# own in the tree.
max_category_levels <- 1048576L
# Largest number of levels the single-stream trainers split by sets.
max_subset_levels <- 32L

# The code a factor's value takes in the core when no training case had
# its level: outside the factor's levels, so that the core routes it by the
# fit's unseen_levels policy.
unseen_level_code <- 0

# Largest element count of one array handed to the core: its indices are
# 32-bit ints.
max_core_length <- .Machine$integer.max

predictor_kinds <- c("numeric", "date", "datetime", "factor", "ordered", "ranked")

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

# One of a fixed set of strings.
check_choice <- function(value, name, choices) {
    if (!is.character(value) || length(value) != 1L || is.na(value) ||
        !(value %in% choices))
        stop_arg("'", name, "' must be one of ",
                 paste0("\"", choices, "\"", collapse = ", "),
                 if (is.character(value) && length(value) == 1L && !is.na(value))
                     paste0(" (got \"", value, "\")"))
    value
}

check_core_size <- function(elements, what) {
    if (elements > max_core_length)
        stop_arg(what, " would need ", format(elements, big.mark = ","),
                 " entries, more than one array can hold (",
                 format(max_core_length, big.mark = ","), ")")
    invisible(elements)
}

quote_names <- function(x) paste0("'", x, "'", collapse = ", ")

# The predictors as a data frame with unique, non-empty names. A matrix
# without column names gets V1, V2, ...; attribute "generated_names" says so,
# and then new data without names is matched by position.
as_predictor_frame <- function(x, what = "x") {
    if (is_sparse_matrix(x)) return(as_predictor_frame_checked(densify_sparse(x, what), what))
    generated <- FALSE
    if (is.matrix(x)) {
        if (!is.numeric(x) && !is.logical(x))
            stop_arg("'", what, "' must be a numeric matrix or a data frame")
        generated <- is.null(colnames(x))
        x <- as.data.frame(x, stringsAsFactors = FALSE)
    }
    if (!is.data.frame(x))
        stop_arg("'", what, "' must be a data frame or a numeric matrix")
    vars <- names(x)
    if (is.null(vars) || any(is.na(vars) | vars == ""))
        stop_arg("every column of '", what, "' needs a name")
    if (anyDuplicated(vars))
        stop_arg("column names of '", what, "' are not unique: ",
                 quote_names(unique(vars[duplicated(vars)])))
    attr(x, "generated_names") <- generated
    x
}

# A frame made from a sparse matrix: its names are checked as any frame's,
# its generated-names mark kept.
as_predictor_frame_checked <- function(frame, what) {
    generated <- attr(frame, "generated_names")
    frame <- as_predictor_frame(frame, what)
    attr(frame, "generated_names") <- generated
    frame
}

# Character and logical columns become factors (a logical one always with
# the levels FALSE and TRUE); every other column is left as it is.
as_factor_columns <- function(x) {
    for (j in seq_along(x)) {
        col <- x[[j]]
        if (is.character(col)) x[[j]] <- byte_order_factor(col)
        else if (is.logical(col) && is.null(dim(col)))
            x[[j]] <- factor(col, levels = c("FALSE", "TRUE"))
    }
    x
}

# A factor of character values whose levels are in the byte order of their
# UTF-8 text (the C locale's order), as the command line sorts labels: the
# locale's collation would make the forest depend on the machine (under
# many locales "a" < "B" < "c", bytewise "B" < "a" < "c"). Factors the user
# made keep their levels as given.
byte_order_factor <- function(v) {
    v <- enc2utf8(v)
    factor(v, levels = sort(unique(v[!is.na(v)]), method = "radix"))
}

# The kind of a training column (see the top of this file), or an error.
column_kind <- function(col, name) {
    if (!is.null(dim(col)))
        stop_arg("column '", name, "' has dimensions (a matrix column, or a ",
                 "transformation that gives one); use plain columns")
    if (inherits(col, "Date")) return("date")
    if (inherits(col, "POSIXt")) return("datetime")
    if (is.ordered(col)) return("ordered")
    if (is.factor(col)) {
        if (nlevels(col) > max_category_levels)
            stop_arg("column '", name, "' is a factor with ", format(nlevels(col), big.mark = ","),
                     " levels, more than the ", format(max_category_levels, big.mark = ","),
                     " a forest can split on; merge rare levels or make it an ordered factor")
        return("factor")
    }
    if (inherits(col, "integer64"))
        stop_arg("column '", name, "' is integer64; convert it with as.numeric() first")
    if (is.numeric(col)) return("numeric")
    stop_arg("column '", name, "' is ", class(col)[1L],
             "; use numbers, factors, character, logical, Date or POSIXct columns")
}

# Numbers of a numeric, date or datetime column.
column_numbers <- function(col, kind) {
    if (kind == "datetime") return(as.double(as.POSIXct(col)))
    as.double(unclass(col))
}

# Describes the predictors of a training set: names, kinds, level counts and
# the level labels of every categorical column, so that new data can be
# matched to them by label later. For each factor, `absent` holds the
# numbers of the levels that no training case has (usually none): new data
# of those levels is unseen, as a label the factor does not list (unless
# fewer than two levels have cases: such a factor is never split on).
describe_predictors <- function(x, what = "x") {
    if (ncol(x) < 1L) stop_arg("'", what, "' has no columns")
    if (nrow(x) < 1L) stop_arg("'", what, "' has no rows")
    vars <- names(x)
    n_var <- length(vars)
    levels <- vector("list", n_var)
    names(levels) <- vars
    absent <- vector("list", n_var)
    names(absent) <- vars
    level_count <- integer(n_var)
    kind <- character(n_var)
    for (j in seq_len(n_var)) {
        col <- x[[j]]
        kind[j] <- column_kind(col, vars[j])
        level_count[j] <- 1L
        switch(kind[j],
            factor = {
                levels[[j]] <- levels(col)
                # A one-level factor still counts as categorical (two slots,
                # the second never used), as the core needs at least two.
                level_count[j] <- max(2L, nlevels(col))
                # A factor with fewer than two levels present is never
                # split on, so none of its levels can matter to new data.
                present <- tabulate(as.integer(col), nlevels(col)) > 0L
                absent[[j]] <- if (sum(present) >= 2L) which(!present) else integer(0)
            },
            ordered = levels[[j]] <- levels(col))
    }
    check_core_size(as.double(nrow(x)) * ncol(x), paste0("'", what, "'"))
    list(names = vars, kind = kind, level_count = level_count, levels = levels,
         absent = absent, generated_names = isTRUE(attr(x, "generated_names")))
}

# The nVar x nCase matrix of doubles the core reads (one column per case),
# with categorical values as level numbers 1..k (ranked ones, of older
# fits, as ranks). `layout` comes from describe_predictors(); new data is
# matched to it by column name (by position only when neither has names of
# its own) and by level label. A label that no training case had is an
# error under unseen_levels = "error" (a fit without the setting, made
# before, errs on unknown labels as it did); under "right" and "mode" it
# becomes unseen_level_code, which the core routes. Missing values are
# filled from `layout$fill` where the fit keeps fill values, and refused
# otherwise.
encode_predictors <- function(x, layout, what = "x") {
    generated <- is.matrix(x) && is.null(colnames(x))
    x <- as_predictor_frame(x, what)
    if (nrow(x) < 1L) stop_arg("'", what, "' has no rows")
    vars <- layout$names
    kinds <- layout_kinds(layout)
    if (generated) {
        if (!isTRUE(layout$generated_names))
            stop_arg("'", what, "' has no column names: the forest's predictors are ",
                     quote_names(vars))
        if (ncol(x) != length(vars))
            stop_arg("'", what, "' has ", ncol(x), " unnamed column(s) but the forest ",
                     "was grown on ", length(vars))
        names(x) <- vars
    } else {
        missing <- setdiff(vars, names(x))
        if (length(missing))
            stop_arg("'", what, "' lacks the column(s) ", quote_names(missing))
        x <- x[vars]
    }
    fill <- layout$fill
    unfilled <- character(0)
    infinite <- character(0)
    out <- matrix(0, nrow = length(vars), ncol = nrow(x))
    for (j in seq_along(vars)) {
        col <- x[[j]]
        kind <- kinds[j]
        holes <- is.na(col)
        if (any(holes)) {
            if (is.null(fill[[vars[j]]])) {
                unfilled <- c(unfilled, vars[j])
                next
            }
        }
        if (kind %in% c("numeric", "date", "datetime")) {
            ok <- switch(kind,
                numeric = is.numeric(col) && is.null(dim(col)) &&
                    !inherits(col, c("Date", "POSIXt")),
                date = inherits(col, "Date"),
                datetime = inherits(col, "POSIXt"))
            if (!ok)
                stop_arg("column '", vars[j], "' of '", what, "' must be ",
                         switch(kind, numeric = "numeric", date = "a Date",
                                datetime = "a date-time (POSIXct)"),
                         ", as in the training data")
            v <- column_numbers(col, kind)
            if (any(holes)) v[holes] <- fill[[vars[j]]]
            if (!all(is.finite(v))) infinite <- c(infinite, vars[j])
            out[j, ] <- v
        } else {
            if (!is.factor(col) && !is.character(col) && !is.logical(col))
                stop_arg("column '", vars[j], "' of '", what, "' must be ",
                         # A logical training column is kept as these levels.
                         if (identical(layout$levels[[j]], c("FALSE", "TRUE")))
                             "logical (TRUE or FALSE)" else "a factor",
                         ", as in the training data")
            labels <- as.character(col)
            if (any(holes)) labels[holes] <- fill[[vars[j]]]
            lv <- layout$levels[[j]]
            code <- match(labels, lv)
            if (kind == "ranked") {
                unseen <- is.na(code) | code > layout$seen[j]
                if (any(unseen) && identical(layout$unseen_levels, "error"))
                    stop_arg("column '", vars[j], "' of '", what, "' has level(s) ",
                             "that no training case has: ",
                             quote_names(unique(labels[unseen])),
                             " (the forest was grown with unseen_levels = \"error\")")
                # A label the training data did not even list ranks after
                # every listed level.
                code[is.na(code)] <- length(lv) + 1L
            } else {
                unseen <- is.na(code)
                if (kind == "factor" && length(layout$absent[[j]]))
                    unseen <- unseen | code %in% layout$absent[[j]]
                if (any(unseen)) {
                    policy <- layout$unseen_levels
                    if (!(identical(policy, "right") || identical(policy, "mode")))
                        stop_arg("column '", vars[j], "' of '", what,
                                 "' has level(s) unknown to the forest: ",
                                 quote_names(unique(labels[unseen])),
                                 if (identical(policy, "error"))
                                     paste0(" (no training case has them; grow the forest with ",
                                            "unseen_levels = \"right\" or \"mode\" to route them)"))
                    code[unseen] <- unseen_level_code
                }
            }
            out[j, ] <- as.double(code)
        }
    }
    if (length(unfilled))
        stop_arg("missing values in column(s) ", quote_names(unfilled), " of '", what,
                 "'", switch(what,
                     x = ": choose na_action = \"omit\", \"rough\" or \"impute\"",
                     test_x = paste0(": test cases are filled in only with ",
                                     "na_action = \"rough\" or \"impute\""),
                     if (is.null(layout$fill)) paste0(": the forest keeps no fill ",
                         "values (grow it with na_action = \"rough\" or \"impute\")")))
    if (length(infinite))
        stop_arg("non-finite values in column(s) ", quote_names(infinite),
                 " of '", what, "'")
    check_core_size(as.double(length(out)), paste0("'", what, "'"))
    storage.mode(out) <- "double"
    out
}

# The column kinds of a layout; a layout without them (an older fit) has
# numeric and factor columns only.
layout_kinds <- function(layout) {
    if (is.null(layout$kind))
        return(ifelse(layout$level_count > 1L, "factor", "numeric"))
    layout$kind
}

# Rough fill values of the training predictors: the median of each numeric
# (date, datetime) column, the most frequent level of each categorical one
# (the first such level in level order on a tie). A named list, one entry
# per column; a column without any observed value cannot be filled.
rough_fill_values <- function(x, kinds) {
    fill <- vector("list", ncol(x))
    names(fill) <- names(x)
    for (j in seq_along(x)) {
        col <- x[[j]]
        if (all(is.na(col)))
            stop_arg("column '", names(x)[j], "' has no observed value to fill ",
                     "its missing values from")
        fill[[j]] <- if (kinds[j] %in% c("numeric", "date", "datetime")) {
            stats::median(column_numbers(col, kinds[j]), na.rm = TRUE)
        } else {
            lv <- levels(col)
            lv[which.max(tabulate(as.integer(col), length(lv)))]
        }
    }
    fill
}

# Fills the missing values of a predictor frame from `fill` (as made by
# rough_fill_values()), keeping each column's type.
apply_fill <- function(x, fill) {
    for (j in seq_along(x)) {
        holes <- is.na(x[[j]])
        if (!any(holes)) next
        col <- x[[j]]
        value <- fill[[names(x)[j]]]
        if (is.factor(col)) {
            col[holes] <- value
        } else if (inherits(col, "POSIXt")) {
            col <- as.POSIXct(col)
            col[holes] <- as.POSIXct(value, origin = "1970-01-01", tz = "UTC")
        } else if (inherits(col, "Date")) {
            col[holes] <- as.Date(value, origin = "1970-01-01")
        } else {
            col <- as.double(col)
            col[holes] <- value
        }
        x[[j]] <- col
    }
    x
}

# Builds the model frame of a formula fit: only the variables that the
# formula's terms name (a term removed with `-` is neither used nor
# checked), with missing values kept so that the checks name the columns
# that hold them. Transformations such as log(x) are computed here and
# again from new data; interactions and offsets are refused.
# `frame_call` is the fitting call's model.frame call with data and subset.
formula_terms <- function(formula, data) {
    if (!inherits(formula, "formula"))
        stop_arg("'formula' must be a formula")
    if (missing(data) || is.null(data))
        stop_arg("'data' is needed with a formula")
    tt <- tryCatch(stats::terms(formula, data = data),
                   error = function(e) stop_arg("the formula cannot be read: ",
                                                conditionMessage(e)))
    if (length(attr(tt, "offset")))
        stop_arg("a forest takes no offset: remove offset() from 'formula'")
    labels <- attr(tt, "term.labels")
    if (any(attr(tt, "order") > 1L))
        stop_arg("a forest finds interactions itself: interactions in 'formula' ",
                 "are not supported (",
                 quote_names(labels[attr(tt, "order") > 1L]), ")")
    if (!length(labels))
        stop_arg("'formula' names no predictor")
    response <- if (attr(tt, "response") == 1L) formula[[2L]] else NULL
    stats::reformulate(labels, response = response, env = environment(formula))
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
