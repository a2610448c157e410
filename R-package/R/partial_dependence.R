# Partial dependence: the forest's prediction averaged over the cases of a
# data set while one or two predictors are held at each value of a grid.
# Everything goes through predict(), so a forest predicts here exactly as
# it predicts elsewhere.

partial_dependence <- function(fit, var, data, grid = NULL, n_points = 20,
                               type = "prob") {
    check_model(fit, "fit")
    if (!(fit$type %in% c("classification", "regression")))
        stop_arg("partial dependence needs a classification or regression ",
                 "forest, not an ", fit$type, " one")
    if (is.null(fit$forest))
        stop_arg("'fit' was grown with keep_forest = FALSE: its trees were ",
                 "not kept, so it cannot predict")
    if (!is.character(type) || length(type) != 1L || !(type %in% c("prob", "votes")))
        stop_arg("'type' must be one of 'prob', 'votes'")
    vars <- input_variables(fit)
    if (!is.character(var) || length(var) < 1L || length(var) > 2L || anyNA(var))
        stop_arg("'var' must name one or two predictors of the forest")
    if (anyDuplicated(var))
        stop_arg("'var' names the same predictor twice")
    unknown <- setdiff(var, vars)
    if (length(unknown))
        stop_arg("'var' names ", quote_names(unknown), ", not a predictor of ",
                 "the forest (its predictors: ", quote_names(vars), ")")
    if (missing(data) || is.null(data))
        stop_arg("'data' is needed: the cases to average over (the training ",
                 "data, usually)")
    if (is.matrix(data)) data <- as.data.frame(data, stringsAsFactors = FALSE)
    if (!is.data.frame(data))
        stop_arg("'data' must be a data frame or a numeric matrix")
    if (nrow(data) < 1L) stop_arg("'data' has no rows")
    lacking <- setdiff(vars, names(data))
    if (length(lacking))
        stop_arg("'data' lacks the predictor column(s) ", quote_names(lacking))
    n_points <- check_count(n_points, "n_points", lower = 2, upper = 1e4)
    data <- data[vars]
    grid <- partial_grid(grid, var, data, n_points, fit$layout$levels)

    value <- partial_values(fit, data, grid, var, type)
    n_grid <- nrow(grid)
    classes <- response_levels(fit)
    # The value columns are "yhat" or "class" and "prob" (or "votes"),
    # suffixed should a held predictor bear one of these names.
    out <- grid
    if (fit$type == "regression") {
        names_out <- value_column_names(var, "yhat")
        out[[names_out[1L]]] <- value[, 1L]
    } else {
        names_out <- value_column_names(var, c("class", type))
        out <- out[rep(seq_len(n_grid), times = length(classes)), , drop = FALSE]
        out[[names_out[1L]]] <- factor(rep(classes, each = n_grid), levels = classes)
        out[[names_out[2L]]] <- as.vector(value)
    }
    rownames(out) <- NULL
    attr(out, "partial") <- list(var = var, kind = fit$type,
                                 value = names_out[length(names_out)],
                                 class = if (fit$type != "regression") names_out[1L],
                                 n_cases = nrow(data))
    out
}

# The averaged predictions, one row per grid point (one column per class
# for classification). A few grid points at a time go through one predict
# call, so that the core sees few but long calls while the stacked copy of
# 'data' stays near `chunk` values whatever the size of the grid.
partial_values <- function(fit, data, grid, var, type, chunk = 4e6) {
    n <- nrow(data)
    n_grid <- nrow(grid)
    per_call <- max(1L, floor(chunk / (n * ncol(data))))
    value <- if (fit$type == "regression") matrix(0, n_grid, 1L)
             else matrix(0, n_grid, length(response_levels(fit)))
    for (first in seq(1L, n_grid, by = per_call)) {
        points <- first:min(n_grid, first + per_call - 1L)
        stacked <- data[rep(seq_len(n), length(points)), , drop = FALSE]
        for (v in var) stacked[[v]] <- rep(grid[[v]][points], each = n)
        rownames(stacked) <- NULL
        block <- rep(seq_along(points), each = n)
        pred <- tryCatch(
            if (fit$type == "regression") stats::predict(fit, stacked)
            else unname(stats::predict(fit, stacked, type = type)),
            # predict() names its argument 'newdata'; here the cases came
            # in as 'data'.
            error = function(e)
                stop_arg(gsub("'newdata'", "'data'", conditionMessage(e), fixed = TRUE)))
        value[points, ] <- rowsum(as.matrix(pred), block, reorder = FALSE) / n
    }
    value
}

# The columns of the data a fit reads: the variables its formula's terms
# use (a term log(b) reads b, which is the column to hold, predict()
# computing the term), else the predictor columns themselves.
input_variables <- function(fit) {
    if (is.null(fit$terms)) return(fit$layout$names)
    labels <- attr(fit$terms, "term.labels")
    unique(unlist(lapply(labels, function(t) all.vars(str2lang(t)))))
}

value_column_names <- function(var, wanted) {
    all <- make.unique(c(var, wanted), sep = "_")
    all[-seq_along(var)]
}

# The grid as a data frame with one column per held predictor: all
# combinations of the values given (or chosen) for each.
partial_grid <- function(grid, var, data, n_points, forest_levels) {
    if (is.data.frame(grid)) {
        lacking <- setdiff(var, names(grid))
        if (length(lacking))
            stop_arg("'grid' lacks the column(s) ", quote_names(lacking))
        if (nrow(grid) < 1L) stop_arg("'grid' has no rows")
        out <- grid[var]
        for (v in var)
            out[[v]] <- checked_grid_values(out[[v]], data[[v]], v, forest_levels[[v]])
        rownames(out) <- NULL
        return(out)
    }
    if (length(var) == 1L && !is.null(grid) && !is.list(grid))
        grid <- stats::setNames(list(grid), var)
    if (!is.null(grid)) {
        if (!is.list(grid) || is.null(names(grid)))
            stop_arg("'grid' must be a vector of values (one variable), a list ",
                     "of them named by variable, or a data frame")
        unknown <- setdiff(names(grid), var)
        if (length(unknown))
            stop_arg("'grid' names ", quote_names(unknown), ", not in 'var'")
    }
    values <- lapply(var, function(v) {
        if (is.null(grid[[v]])) default_grid(data[[v]], n_points)
        else checked_grid_values(grid[[v]], data[[v]], v, forest_levels[[v]])
    })
    names(values) <- var
    expand.grid(values, KEEP.OUT.ATTRS = FALSE, stringsAsFactors = FALSE)
}

# Values of a column where it matters most: every value when there are few,
# else evenly spaced over its range; every level of a categorical column
# that occurs in the data.
default_grid <- function(col, n_points) {
    if (is.factor(col)) {
        present <- levels(col)[levels(col) %in% as.character(col)]
        return(factor(present, levels = levels(col)))
    }
    if (is.character(col) || is.logical(col)) return(sort(unique(col[!is.na(col)])))
    seen <- sort(unique(col[!is.na(col)]))
    if (length(seen) <= n_points) return(seen)
    seq(seen[1L], seen[length(seen)], length.out = n_points)
}

# A grid column must be of the held column's own kind: numbers for a
# numeric column (dates for a date column), labels for a categorical one,
# among the levels the forest knows when it keeps them for this column.
checked_grid_values <- function(g, col, v, forest_levels = NULL) {
    what <- paste0("'grid' for '", v, "'")
    if (is.list(g) || !is.null(dim(g)) || length(g) < 1L)
        stop_arg(what, " must be a non-empty vector of values")
    if (anyNA(g)) stop_arg(what, " holds missing values")
    if (is.factor(col) || is.character(col)) {
        if (!is.factor(g) && !is.character(g))
            stop_arg(what, " must hold level labels (character or factor), ",
                     "as '", v, "' is categorical")
        known <- if (is.character(forest_levels)) forest_levels
                 else if (is.factor(col)) levels(col) else unique(col)
        odd <- setdiff(as.character(g), known)
        if (length(odd))
            stop_arg(what, " holds level(s) ", quote_names(odd), " that the ",
                     "forest does not know for '", v, "'")
        return(if (is.factor(col)) factor(as.character(g),
                                          levels = union(levels(col), known))
               else as.character(g))
    }
    if (is.logical(col)) {
        if (!is.logical(g)) stop_arg(what, " must be TRUE or FALSE values, as '",
                                     v, "' is logical")
        return(g)
    }
    if (!identical(class(g), class(col)) &&
        !(is.numeric(g) && is.numeric(col) && !is.object(g) && !is.object(col)))
        stop_arg(what, " must be ", if (is.object(col)) paste0("of class '",
                 class(col)[1L], "'") else "numeric", ", as '", v, "' is")
    if (is.numeric(g) && !all(is.finite(g))) stop_arg(what, " must be finite")
    g
}

# Draws a partial-dependence table: a curve per class (or the regression
# curve) against one predictor; for two predictors an image with contours
# when both are numeric, else a curve per level of the categorical one.
plot_partial <- function(x, class = NULL, main = NULL, xlab = NULL, ylab = NULL,
                         ...) {
    info <- attr(x, "partial")
    if (!is.data.frame(x) || is.null(info))
        stop_arg("'x' must be a table made by partial_dependence()")
    table <- x
    var <- info$var
    value <- x[[info$value]]
    if (info$kind != "regression") {
        classes <- levels(x[[info$class]])
        if (is.null(class)) {
            class <- if (length(var) == 1L) classes else classes[1L]
        } else {
            if (!is.character(class) || anyNA(class) || !all(class %in% classes))
                stop_arg("'class' must name classes of the forest: ",
                         quote_names(classes))
            if (length(var) == 2L && length(class) != 1L)
                stop_arg("'class' must name one class when two variables are held")
        }
        keep <- x[[info$class]] %in% class
        x <- x[keep, , drop = FALSE]
        value <- value[keep]
        groups <- factor(x[[info$class]], levels = class)
    }
    value_label <- switch(info$value, yhat = "average prediction",
                          prob = "average class probability",
                          votes = "average class votes", info$value)
    if (length(var) == 1L) {
        if (is.null(main)) main <- paste("partial dependence on", var)
        if (info$kind == "regression") groups <- factor(rep("", nrow(x)))
        curves <- split(data.frame(at = x[[var]], value = value), groups)
        labels <- if (info$kind == "regression") NULL else names(curves)
        draw_curves(curves, labels, xlab = if (is.null(xlab)) var else xlab,
                    ylab = if (is.null(ylab)) value_label else ylab, main = main, ...)
        return(invisible(table))
    }
    if (is.null(main))
        main <- paste0("partial dependence on ", var[1L], " and ", var[2L],
                       if (info$kind != "regression") paste0(" (class ", class, ")"))
    a <- x[[var[1L]]]
    b <- x[[var[2L]]]
    if (is_categorical(a) && !is_categorical(b)) {
        var <- rev(var)
        t <- a; a <- b; b <- t
    }
    if (is_categorical(b)) {
        curves <- split(data.frame(at = a, value = value), factor(b, levels = unique(b)))
        draw_curves(curves, paste(var[2L], "=", names(curves)),
                    xlab = if (is.null(xlab)) var[1L] else xlab,
                    ylab = if (is.null(ylab)) value_label else ylab, main = main, ...)
    } else {
        ua <- sort(unique(a))
        ub <- sort(unique(b))
        z <- matrix(NA_real_, length(ua), length(ub))
        z[cbind(match(a, ua), match(b, ub))] <- value
        graphics::image(as.numeric(ua), as.numeric(ub), z,
                        xlab = if (is.null(xlab)) var[1L] else xlab,
                        ylab = if (is.null(ylab)) var[2L] else ylab,
                        main = main, ...)
        graphics::contour(as.numeric(ua), as.numeric(ub), z, add = TRUE)
    }
    invisible(table)
}

is_categorical <- function(v) is.factor(v) || is.character(v) || is.logical(v)
