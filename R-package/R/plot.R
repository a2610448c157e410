# Base-graphics plots of a trained forest, and the legend placement they
# share: a legend goes where it covers no point and no line.

# Error against the number of trees: out-of-bag (solid) and, when a labelled
# test set was given, test (dashed); for classification one line overall
# and one per class.
plot.thornbeck_forest <- function(x, test = TRUE, main = NULL, xlim = NULL,
                                  ylim = NULL, ...) {
    test <- check_flag(test, "test")
    if (x$type == "regression") {
        curves <- cbind(OOB = x$mse)
        if (test && !is.null(x$test$mse)) curves <- cbind(curves, Test = x$test$mse)
        ylab <- "mean squared error"
    } else {
        curves <- x$error
        if (test && !is.null(x$test$error)) curves <- cbind(curves, x$test$error)
        ylab <- "error rate"
    }
    k <- ncol(curves)
    per <- if (x$type == "regression") 1L else ncol(x$error)
    is_test <- seq_len(k) > per
    lty <- ifelse(is_test, 2L, 1L)
    col <- rep(seq_len(per), length.out = k)
    if (is.null(main)) main <- paste("thornbeck", describe_kind(x))
    labels <- colnames(curves)
    relabel <- is_test & !grepl("^Test", labels)
    labels[relabel] <- paste("test", labels[relabel])
    trees <- seq_len(nrow(curves))
    shapes <- lapply(seq_len(k), function(j) list(x = trees, y = curves[, j]))
    legend_args <- if (k > 1L) list(legend = labels, lty = lty, col = col, bty = "n")
    if (is.null(xlim)) xlim <- range(trees)
    if (is.null(ylim)) ylim <- finite_range(curves)
    corner <- open_frame(xlim, ylim, shapes, legend_args)
    frame_decor(main, "trees", ylab)
    graphics::matlines(trees, curves, lty = lty, col = col, ...)
    if (!is.null(corner)) do.call(graphics::legend, c(list(corner), legend_args))
    invisible(curves)
}

# Dot chart of one importance measure, largest at the top, with bars of
# `n_se` standard errors either side when the measure has them.
plot_importance <- function(forest, measure = NULL, n_vars = 30, n_se = 1,
                            main = NULL, ...) {
    imp <- forest_importance(forest)
    if (is.null(measure))
        measure <- if ("permutation" %in% names(imp)) "permutation" else "gain"
    measures <- names(imp)[!grepl("_se$", names(imp))]
    if (!is.character(measure) || length(measure) != 1L || !(measure %in% measures))
        stop_arg("'measure' must be one of ", quote_names(measures))
    n_vars <- check_count(n_vars, "n_vars")
    if (!is.numeric(n_se) || length(n_se) != 1L || !is.finite(n_se) || n_se < 0)
        stop_arg("'n_se' must be a single number of 0 or more")
    v <- stats::setNames(imp[[measure]], rownames(imp))
    se_col <- paste0(measure, "_se")
    se <- if (se_col %in% names(imp)) stats::setNames(imp[[se_col]], rownames(imp))
    shown <- utils_head(order(v, decreasing = TRUE), n_vars)
    v <- v[shown]
    bars <- !is.null(se) && n_se > 0
    if (bars) se <- se[shown]
    if (is.null(main)) main <- paste("variable importance:", measure)
    xlim <- if (bars) finite_range(c(v - n_se * se, v + n_se * se, v)) else finite_range(v)
    # dotchart draws its first value at the bottom.
    graphics::dotchart(rev(v), main = main, xlab = measure, xlim = xlim, ...)
    if (bars) {
        at <- seq_along(v)
        graphics::segments(rev(v - n_se * se), at, rev(v + n_se * se), at)
        if (xlim[1L] < 0 && xlim[2L] > 0) graphics::abline(v = 0, lty = 3L)
    }
    invisible(v)
}

utils_head <- function(v, n) v[seq_len(min(length(v), n))]

# Two-dimensional classical scaling of 1 - proximity, coloured by class.
plot_proximity <- function(forest, groups = NULL, main = NULL, ...) {
    prox <- forest_proximity(forest)
    if (!is.matrix(prox))
        stop_arg("scaling needs the full proximity matrix (proximity = TRUE), not ",
                 "each case's largest")
    if (nrow(prox) < 3L) stop_arg("scaling needs at least 3 cases")
    points <- stats::cmdscale(1 - prox, k = 2L)
    if (is.null(groups) && forest$type == "classification") groups <- forest$y
    if (!is.null(groups)) {
        if (length(groups) != nrow(prox))
            stop_arg("'groups' must give one value per training case")
        groups <- as.factor(groups)
        col <- as.integer(groups)
    } else col <- 1L
    if (is.null(main)) main <- "scaling of proximities"
    legend_args <- if (!is.null(groups))
        list(legend = levels(groups), col = seq_len(nlevels(groups)), pch = 19, bty = "n")
    shapes <- list(list(x = points[, 1L], y = points[, 2L], lines = FALSE))
    corner <- open_frame(finite_range(points[, 1L]), finite_range(points[, 2L]),
                         shapes, legend_args)
    frame_decor(main, "dimension 1", "dimension 2")
    graphics::points(points, col = col, pch = 19, ...)
    if (!is.null(corner)) do.call(graphics::legend, c(list(corner), legend_args))
    invisible(points)
}

# Curves against one predictor, numeric or categorical: `curves` is a list
# of data frames with columns `at` and `value`, one per curve; `labels`
# (NULL for a single curve) names them in the legend.
draw_curves <- function(curves, labels, xlab, ylab, main, ...) {
    all_at <- do.call(rbind, unname(curves))$at
    categorical <- is_categorical(all_at)
    if (categorical) {
        lv <- if (is.factor(all_at)) levels(all_at)[levels(all_at) %in% as.character(all_at)]
              else sort(unique(all_at))
        position <- function(a) match(as.character(a), as.character(lv))
    } else {
        position <- function(a) as.numeric(a)
    }
    n <- length(curves)
    col <- seq_len(n)
    shapes <- lapply(curves, function(d) {
        o <- order(position(d$at))
        list(x = position(d$at)[o], y = d$value[o])
    })
    legend_args <- if (!is.null(labels) && n > 1L)
        list(legend = labels, col = col, lty = 1L,
             pch = if (categorical) 19 else NA, bty = "n")
    xlim <- if (categorical) c(0.5, length(lv) + 0.5) else finite_range(all_at)
    ylim <- finite_range(unlist(lapply(curves, function(d) d$value)))
    corner <- open_frame(xlim, ylim, shapes, legend_args)
    graphics::box()
    graphics::axis(2L)
    if (categorical) graphics::axis(1L, at = seq_along(lv), labels = as.character(lv))
    else graphics::Axis(all_at, side = 1L)
    graphics::title(main = main, xlab = xlab, ylab = ylab)
    for (j in seq_len(n))
        graphics::lines(shapes[[j]]$x, shapes[[j]]$y, col = col[j],
                        type = if (categorical) "b" else "l",
                        pch = 19, ...)
    if (!is.null(corner)) do.call(graphics::legend, c(list(corner), legend_args))
    invisible(NULL)
}

frame_decor <- function(main, xlab, ylab) {
    graphics::box()
    graphics::axis(1L)
    graphics::axis(2L)
    graphics::title(main = main, xlab = xlab, ylab = ylab)
}

finite_range <- function(v) {
    v <- as.numeric(v)
    v <- v[is.finite(v)]
    if (!length(v)) return(c(0, 1))
    range(v)
}

# Opens a new plot with coordinates xlim x ylim and says where its legend
# goes (NULL when there is none): the first corner whose legend box no
# shape enters, tried in the order top right, top left, bottom right,
# bottom left. When every corner is taken, the top of the y range rises
# until a band above the data holds the legend. A shape is list(x, y) of a
# polyline, or list(x, y, lines = FALSE) of points.
open_frame <- function(xlim, ylim, shapes, legend_args) {
    graphics::plot.new()
    graphics::plot.window(xlim, ylim)
    if (is.null(legend_args)) return(NULL)
    corners <- c("topright", "topleft", "bottomright", "bottomleft")
    free <- function(corner) {
        r <- do.call(graphics::legend, c(list(corner), legend_args,
                                          list(plot = FALSE)))$rect
        # Points have a size: a symbol half a character from the box
        # would still touch it.
        pad <- graphics::par("cxy") / 2
        box <- c(r$left - pad[1L], r$left + r$w + pad[1L],
                 r$top - r$h - pad[2L], r$top + pad[2L])
        !any(vapply(shapes, shape_enters, logical(1L), box = box))
    }
    for (corner in corners) if (free(corner)) return(corner)
    for (attempt in seq_len(12L)) {
        r <- do.call(graphics::legend, c(list("topright"), legend_args,
                                          list(plot = FALSE)))$rect
        ylim <- c(ylim[1L], ylim[2L] + r$h)
        graphics::plot.window(xlim, ylim)
        for (corner in corners[1:2]) if (free(corner)) return(corner)
    }
    "topright"
}

# Whether a polyline (or a set of points) enters the box
# c(left, right, bottom, top): each segment is clipped against the box
# (Liang-Barsky); a point is a segment of length zero.
shape_enters <- function(shape, box) {
    x <- as.numeric(shape$x)
    y <- as.numeric(shape$y)
    n <- length(x)
    if (!n) return(FALSE)
    if (isFALSE(shape$lines) || n == 1L) {
        x0 <- x; y0 <- y; x1 <- x; y1 <- y
    } else {
        # Every segment, and every point so that a lone finite point
        # between missing ones counts too.
        x0 <- c(x[-n], x); y0 <- c(y[-n], y)
        x1 <- c(x[-1L], x); y1 <- c(y[-1L], y)
    }
    ok <- is.finite(x0) & is.finite(y0) & is.finite(x1) & is.finite(y1)
    x0 <- x0[ok]; y0 <- y0[ok]; x1 <- x1[ok]; y1 <- y1[ok]
    if (!length(x0)) return(FALSE)
    dx <- x1 - x0
    dy <- y1 - y0
    p <- list(-dx, dx, -dy, dy)
    q <- list(x0 - box[1L], box[2L] - x0, y0 - box[3L], box[4L] - y0)
    t0 <- numeric(length(x0))
    t1 <- rep(1, length(x0))
    inside <- rep(TRUE, length(x0))
    for (k in 1:4) {
        pk <- p[[k]]
        qk <- q[[k]]
        inside[pk == 0 & qk < 0] <- FALSE
        r <- qk / pk
        entering <- pk < 0
        leaving <- pk > 0
        t0[entering] <- pmax(t0[entering], r[entering])
        t1[leaving] <- pmin(t1[leaving], r[leaving])
    }
    any(inside & t0 <= t1)
}
