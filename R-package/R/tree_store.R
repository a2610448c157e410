# How a fit holds its trees. The library hands them out compactly (tree t
# holds node_count[t] entries of each per-node array, the trees end to end);
# of those arrays the fit keeps only what cannot be derived again, exactly:
#   split_var               per node, 0 for a terminal node, so that the
#                           node states follow from it;
#   split_point             per split node (a terminal node holds 0);
#   split_gain              per split node (classification; a terminal node
#                           holds 0);
#   node_value, node_sum_sq per terminal node (regression; a split node's,
#                           and its gain, as departures from what its
#                           daughters give, below);
#   node_class              per terminal node (classification; a split node
#                           holds 0);
#   children                NULL when every tree numbers its daughters as
#                           the trainers do (at its j-th split node, j from
#                           0 in node order, the left daughter 2j + 2 and the
#                           right one after it); otherwise the left and
#                           right daughter of every split node, in pairs.
# Such a forest is marked form = "compact"; a fit keeps it laid out for
# saving (form "packed", below) wherever that gives it back exactly. The
# full arrays are rebuilt only when something asks for them (prediction,
# forest_tree(), growing more), bit for bit as the library gave them:
# trees that would not come back so are kept whole instead (form "full").
# Fits saved by earlier versions hold the full arrays, end to end or in
# columns of max_nodes slots per tree, or the compact form; they are read
# as they are.

# The node state of a split node, by kind of tree.
split_state <- c(regression = -3L, classification = 1L)

# The per-node arrays of each kind of tree, with their entries per node.
full_tree_arrays <- list(
    regression = c(node_state = 1L, left_child = 1L, right_child = 1L, split_var = 1L,
                   split_point = 1L, node_value = 1L, node_sum_sq = 1L, split_gain = 1L),
    classification = c(node_state = 1L, child_pair = 2L, split_var = 1L, split_point = 1L,
                       node_class = 1L, split_gain = 1L))

# TRUE where a double is +0 (not -0, whose bits differ).
plain_zero <- function(v) v == 0 & 1 / v > 0

# The rank (1-based) of each split node among its tree's split nodes.
split_ranks <- function(split, node_count) {
    before <- cumsum(split)
    first <- cumsum(c(1, node_count[-length(node_count)]))
    offset <- before[first] - split[first]
    (before - rep.int(offset, node_count))[split]
}

# A forest's compact form from its full arrays end to end (named as the
# fit names them), or the full arrays when they would not come back
# exactly. Fits are made by compact_from_library(), which follows these
# rules in C; this is their statement in R, which tests hold it to. `full` is a list of the arrays or a function that gives one by
# name: each is then asked for once, and dropped once what is kept of it is
# taken, so that a large forest is never held in full twice; `fetched` is
# called once every array has been asked for.
compact_trees <- function(kind, node_count, full, root_cases = 1, fetched = function() NULL) {
    get <- if (is.function(full)) full else function(name) full[[name]]
    whole <- function() c(list(form = "full"), lapply(stats::setNames(
        nm = names(full_tree_arrays[[kind]])), get))
    node_count <- as.integer(node_count)
    regression <- kind == "regression"
    state <- get("node_state")
    split <- state == split_state[[kind]]
    if (!all(state[!split] == -1L)) return(whole())
    rm(state)
    sv <- get("split_var")
    if (!all(sv[!split] == 0L) || !all(sv[split] != 0L)) return(whole())
    # Daughters: a terminal node has none, and the trainers' numbering
    # needs none kept.
    if (regression) {
        left <- get("left_child")
        if (!all(left[!split] == 0L)) return(whole())
        left <- left[split]
        right <- get("right_child")
        if (!all(right[!split] == 0L)) return(whole())
        right <- right[split]
    } else {
        pair <- get("child_pair")
        odd <- c(TRUE, FALSE)
        if (!all(pair[rep(!split, each = 2L)] == 0L)) return(whole())
        pair <- pair[rep(split, each = 2L)]
        left <- pair[odd]
        right <- pair[!odd]
        rm(pair)
    }
    ordered <- all(right == left + 1L) && all(left == 2L * split_ranks(split, node_count))
    children <- if (!ordered) as.vector(rbind(left, right))
    rm(left, right)
    split_only <- function(name) {
        v <- get(name)
        if (!isTRUE(all(plain_zero(v[!split])))) return(NULL)
        v[split]
    }
    point <- split_only("split_point")
    gain <- split_only("split_gain")
    if (is.null(point) || is.null(gain)) return(whole())
    out <- list(form = "compact", split_var = sv, split_point = point, split_gain = gain)
    out$children <- children
    rm(sv, point)
    if (regression) {
        value <- get("node_value")
        sum_sq <- get("node_sum_sq")
        fetched()
        # The split nodes' values, sums of squares and gains as departures,
        # decoded again once, so that a fit never holds trees that would not
        # come back bit for bit; where they would not, the values are kept
        # as they are.
        root_cases <- as.double(root_cases)
        if (length(root_cases) != 1L || !is.finite(root_cases) || root_cases < 1)
            root_cases <- 1
        shape <- forest_shape(split, node_count, out$children)
        coded <- c(out[c("split_var", "split_point", "children")],
                   list(node_value = value[!split], node_sum_sq = sum_sq[!split],
                        root_cases = root_cases),
                   encode_splits(shape, value, sum_sq, gain, root_cases))
        # The encoder's scratch goes before the decoder's is taken.
        invisible(gc(verbose = FALSE))
        back <- decode_splits(coded, split, shape)
        if (identical(back$value, value) && identical(back$sum_sq, sum_sq) &&
            identical(back$gain, gain)) {
            out$split_gain <- NULL
            out <- c(out, coded[setdiff(names(coded), names(out))])
        } else {
            out$node_value <- value
            out$node_sum_sq <- sum_sq
        }
    } else {
        cls <- get("node_class")
        if (!all(cls[split] == 0L)) return(whole())
        fetched()
        out$node_class <- cls[!split]
    }
    pack_trees(out, node_count)
}

# The form that compact_trees() gives (packed where it packs) of the trees
# of a registered result, taken from the library block by block (each freed
# there as it is copied) and compacted in one pass in C
# (src/compact_trees.c); or, with `arrays`, of those full arrays end to end.
# Returns the node counts and the trees.
compact_from_library <- function(kind, handle = NULL, root_cases = 1, arrays = NULL,
                                 node_count = NULL) {
    root_cases <- as.double(root_cases)
    if (length(root_cases) != 1L || !is.finite(root_cases) || root_cases < 1)
        root_cases <- 1
    made <- if (is.null(arrays)) {
        .Call("thornbeck_take_compact", as.integer(handle), root_cases, PACKAGE = "thornbeck")
    } else {
        .Call("thornbeck_compact_arrays", forest_kind[[kind]], as.integer(node_count), arrays,
              root_cases, PACKAGE = "thornbeck")
    }
    node_count <- made$node_count
    if (made$whole)
        return(list(node_count = node_count, trees = c(list(form = "full"),
                                                      made[names(full_tree_arrays[[kind]])])))
    # Laid out as compact_trees() lays its list, element by element.
    out <- list(form = "compact", split_var = made$split_var, split_point = made$split_point,
                split_gain = made$split_gain)
    out$children <- made$children
    if (kind == "regression") {
        if (made$decoded) {
            coded <- c(out[c("split_var", "split_point", "children")],
                       list(node_value = made$node_value, node_sum_sq = made$node_sum_sq,
                            root_cases = root_cases),
                       made[c("split_cases", "value_departure", "gain_departure",
                              "sum_sq_departure")])
            out$split_gain <- NULL
            out <- c(out, coded[setdiff(names(coded), names(out))])
            rm(coded)
        } else {
            out$node_value <- made$node_value
            out$node_sum_sq <- made$node_sum_sq
        }
    } else {
        out$node_class <- made$node_class
    }
    cases <- made$terminal_cases
    rm(made)
    list(node_count = node_count, trees = pack_taken(out, node_count, cases))
}

# pack_trees() of a forest as compact_from_library() lays it out, its
# departures already in byte planes: each vector is replaced by its packed
# form in turn, so that the compact and the packed forest are not both held
# whole. The packers give every vector back exactly by their construction.
# `cases` are the terminal nodes' cases (terminal_cases()), which the
# encoder counted.
pack_taken <- function(f, node_count, cases) {
    if (!is.null(f$value_departure)) {
        value <- pack_decimal(f$node_value, cases)
        if (!is.null(value)) f$node_value <- value
        rm(value)
    }
    for (a in intersect(packed_ints, names(f))) f[[a]] <- pack_ints(f[[a]])
    point <- pack_decimal(f$split_point, 2)
    if (!is.null(point)) f$split_point <- point
    f$form <- "packed"
    f
}

# The full arrays `which` of a forest end to end, whatever its form; only
# those asked for are built.
full_trees <- function(f, which = names(full_tree_arrays[[f$kind]])) {
    f <- unpack_trees(f)
    if (identical(f$form, "compact")) return(expand_trees(f, which))
    if (is.null(f$max_nodes)) return(lapply(stats::setNames(which, which), function(a) f[[a]]))
    # Node k of tree t in column t of max_nodes (or 2 max_nodes) rows.
    node_count <- as.integer(f$node_count)
    slots <- rep(seq_along(node_count) - 1L, node_count) * as.double(f$max_nodes) +
        sequence(node_count)
    lapply(stats::setNames(which, which), function(a) {
        v <- f[[a]]
        v <- if (a == "child_pair") v[rep(2 * (slots - 1), each = 2L) + 1:2] else v[slots]
        dim(v) <- NULL
        v
    })
}

# The full arrays of a compact forest (see compact_trees()).
expand_trees <- function(f, which) {
    kind <- f$kind
    node_count <- as.integer(f$node_count)
    split <- f$split_var != 0L
    n <- length(split)
    spread <- function(values, at, zero) {
        v <- rep(zero, n)
        v[at] <- values
        v
    }
    lr <- NULL
    children <- function() {
        if (is.null(lr)) lr <<- if (!is.null(f$children)) {
            m <- matrix(as.integer(f$children), 2L)
            list(left = m[1L, ], right = m[2L, ])
        } else {
            left <- 2L * split_ranks(split, node_count)
            list(left = left, right = left + 1L)
        }
        lr
    }
    # A regression forest's split nodes come back from their departures.
    decoded <- NULL
    splits <- function() {
        if (is.null(decoded))
            decoded <<- decode_splits(f, split, forest_shape(split, node_count, f$children))
        decoded
    }
    departures <- kind == "regression" && !is.null(f$value_departure)
    out <- list()
    for (a in which) {
        if (departures && a %in% c("node_value", "node_sum_sq", "split_gain")) {
            out[[a]] <- switch(a, node_value = splits()$value, node_sum_sq = splits()$sum_sq,
                               split_gain = spread(splits()$gain, split, 0))
            next
        }
        out[[a]] <- switch(a,
            # The terminal values alone, split nodes 0: what the predictors
            # read.
            leaf_value = if (departures) spread(as.double(f$node_value), !split, 0)
                         else ifelse(split, 0, as.double(f$node_value)),
            node_state = ifelse(split, split_state[[kind]], -1L),
            split_var = as.integer(f$split_var),
            split_point = spread(as.double(f$split_point), split, 0),
            split_gain = spread(as.double(f$split_gain), split, 0),
            node_value = as.double(f$node_value),
            node_sum_sq = as.double(f$node_sum_sq),
            node_class = spread(as.integer(f$node_class), !split, 0L),
            left_child = spread(children()$left, split, 0L),
            right_child = spread(children()$right, split, 0L),
            child_pair = {
                lr <- children()
                pair <- integer(2 * n)
                at <- which(split)
                pair[2L * at - 1L] <- lr$left
                pair[2L * at] <- lr$right
                pair
            })
    }
    out
}

# The shapes of a compact forest's vectors, checked before they are
# expanded: a message naming the first that is wrong, or NULL. The trees'
# own invariants are the core checker's (checked_forest()).
compact_fault <- function(f, n_var) {
    n <- sum(as.double(f$node_count))
    whole <- function(v) is.numeric(v) && !anyNA(v) && all(v == trunc(v))
    sv <- f$split_var
    if (!whole(sv) || length(sv) != n || any(sv < 0 | sv > n_var))
        return(paste0("'split_var' must hold ", n, " variable numbers (0: terminal)"))
    splits <- sum(sv != 0)
    terminals <- n - splits
    need <- list(split_point = splits, split_gain = splits)
    if (identical(f$kind, "regression")) {
        if (is.null(f$value_departure)) {
            need$node_value <- n
            need$node_sum_sq <- n
        } else {
            need <- list(split_point = splits, node_value = terminals,
                         node_sum_sq = terminals, split_cases = splits)
            rc <- f$root_cases
            if (!is.numeric(rc) || length(rc) != 1L || !is.finite(rc) || rc < 1)
                return("'root_cases' must be a positive number")
            if (!is.integer(f$split_cases)) return("'split_cases' must hold integers")
            for (a in c("value_departure", "gain_departure", "sum_sq_departure"))
                if (!is.raw(f[[a]]) || length(f[[a]]) != 8 * splits)
                    return(paste0("'", a, "' must hold ", 8 * splits, " bytes"))
        }
    } else {
        need$node_class <- terminals
    }
    for (a in names(need)) {
        v <- f[[a]]
        if (!is.numeric(v) || length(v) != need[[a]])
            return(paste0("'", a, "' must hold ", need[[a]], " numbers"))
    }
    if (!is.null(f$node_class) && !whole(f$node_class))
        return("'node_class' must hold whole numbers")
    ch <- f$children
    if (!is.null(ch) && (!whole(ch) || length(ch) != 2 * splits ||
                         any(abs(ch) > .Machine$integer.max)))
        return(paste0("'children' must hold ", 2 * splits, " node numbers"))
    NULL
}

# The forest a fit keeps from a trainer's results `out`: the trees a grow
# routine handed out (out$trees, already compact), or the trainer's own
# arrays of max_nodes slots per tree.
kept_forest <- function(kind, out, max_nodes) {
    node_count <- as.integer(out$nodeCount)
    trees <- out$trees
    if (is.null(trees)) {
        names <- names(fit_tree_names)[fit_tree_names %in% names(full_tree_arrays[[kind]])]
        padded <- stats::setNames(lapply(names, function(a) out[[a]]), fit_tree_names[names])
        padded$max_nodes <- max_nodes
        padded$node_count <- node_count
        padded$kind <- kind
        trees <- compact_from_library(kind, root_cases = out$sampleSize,
                                      arrays = full_trees(padded), node_count = node_count)$trees
    }
    c(list(kind = kind, n_trees = length(node_count), node_count = node_count), trees)
}

# The full arrays of tree k alone, whatever the forest's form.
one_tree <- function(f, k) {
    f <- unpack_trees(f)
    node_count <- as.integer(f$node_count)
    start <- sum(as.double(node_count[seq_len(k - 1L)]))
    nodes <- start + seq_len(node_count[k])
    if (!is.null(f$max_nodes)) {
        rows <- seq_len(node_count[k])
        return(lapply(stats::setNames(nm = names(full_tree_arrays[[f$kind]])), function(a)
            if (a == "child_pair") f[[a]][seq_len(2L * node_count[k]), k] else f[[a]][rows, k]))
    }
    if (!identical(f$form, "compact"))
        return(lapply(stats::setNames(nm = names(full_tree_arrays[[f$kind]])), function(a)
            if (a == "child_pair") f[[a]][rep(2 * nodes, each = 2L) + c(-1, 0)] else f[[a]][nodes]))
    # The tree's own slice of every compact vector.
    split <- f$split_var != 0L
    splits_before <- sum(split[seq_len(start)])
    tree_split <- split[nodes]
    at_split <- splits_before + seq_len(sum(tree_split))
    at_terminal <- (start - splits_before) + seq_len(sum(!tree_split))
    one <- list(kind = f$kind, form = "compact", node_count = node_count[k],
                split_var = f$split_var[nodes], split_point = f$split_point[at_split],
                split_gain = f$split_gain[at_split],
                children = if (!is.null(f$children))
                    f$children[rep(2 * at_split, each = 2L) + c(-1, 0)])
    if (f$kind == "regression") {
        bytes <- rep(8 * (at_split - 1), each = 8L) + 1:8
        one$split_gain <- NULL
        one$node_value <- f$node_value[at_terminal]
        one$node_sum_sq <- f$node_sum_sq[at_terminal]
        one$root_cases <- f$root_cases
        one$split_cases <- f$split_cases[at_split]
        for (a in c("value_departure", "gain_departure", "sum_sq_departure"))
            one[[a]] <- f[[a]][bytes]
    } else {
        one$node_class <- f$node_class[at_terminal]
    }
    full_trees(one)
}

# A forest's full arrays in columns of `rows` slots per tree, rows being
# its largest node count (as the restore routines take them), or NULL when
# some array does not have the length its node counts give.
padded_trees <- function(f) {
    node_count <- as.integer(f$node_count)
    widths <- full_tree_arrays[[f$kind]]
    full <- full_trees(f)
    types <- c(split_point = "double", node_value = "double", node_sum_sq = "double",
               split_gain = "double")
    n <- sum(as.double(node_count))
    rows <- max(node_count)
    if (rows * as.double(length(node_count)) * 2 > max_core_length) return(NULL)
    arrays <- list()
    slots <- list()
    for (a in names(widths)) {
        w <- widths[[a]]
        v <- full[[a]]
        type <- if (a %in% names(types)) "double" else "integer"
        if (!is.numeric(v) || length(v) != w * n) return(NULL)
        key <- as.character(w)
        if (is.null(slots[[key]]))
            slots[[key]] <- rep(seq_along(node_count) - 1L, w * node_count) * (w * rows) +
                sequence(w * node_count)
        padded <- vector(type, w * rows * length(node_count))
        padded[slots[[key]]] <- if (type == "double") as.double(v) else as.integer(v)
        arrays[[a]] <- padded
    }
    list(rows = as.integer(rows), arrays = arrays)
}

# ---- Regression split nodes: value, gain and sum of squares as departures
#
# A regression split node's value, gain and sum of squares follow, up to
# rounding, from its daughters' and the number of cases each daughter got,
# so a compact regression forest keeps of each only its departure: the bits
# of the real value exclusive-or the bits of the expected one, as eight
# bytes (little-endian), mostly zero, which is what makes a saved fit small.
# Every bit comes back, whatever the values. The cases a split node hands
# to its right daughter are kept (split_cases); the root of every tree has
# root_cases. With n the cases of a node (at most root_cases), nL and nR
# its daughters', vL, vR their values and sL, sR their sums of squares, the
# expected values, in this order and in double precision, are
#   value  (nL vL + nR vR) / (nL + nR),
#   gain   (a a / nL + b b / nR) - c c / (nL + nR), a = nL vL, b = nR vR,
#          c = (nL + nR) v with the node's own value v,
#   sum of squares (sL + sR) + g with the node's own gain g,
# an expected value that is not a number taken as 0 (a NaN's payload may
# differ between machines). The encoder takes split_cases as n (v - vL) /
# (vR - vL) rounded (half to even) and kept within 0 .. n (0 when it is
# not a number); the decoder only reads them.

# The bits of doubles as bytes (little-endian), exclusive-or those of the
# expected values, and back.
double_bytes <- function(v) writeBin(as.double(v), raw(), endian = "little")
departure <- function(real, expected) {
    expected[is.nan(expected)] <- 0
    xor(double_bytes(real), double_bytes(expected))
}
from_departure <- function(dep, expected) {
    expected[is.nan(expected)] <- 0
    readBin(xor(dep, double_bytes(expected)), "double", n = length(expected), endian = "little")
}

# How the nodes of a forest hang together: each tree's root, for each
# split node (in node order) its own and its daughters' global numbers, and
# the split nodes (their ranks) level by level from the roots.
forest_shape <- function(split, node_count, children) {
    roots <- cumsum(c(1, node_count[-length(node_count)]))
    start <- rep.int(roots - 1, node_count)
    at <- which(split)
    if (is.null(children)) {
        left <- 2L * split_ranks(split, node_count)
        right <- left + 1L
    } else {
        lr <- matrix(as.integer(children), 2L)
        left <- lr[1L, ]
        right <- lr[2L, ]
    }
    left <- start[at] + left
    right <- start[at] + right
    rank <- cumsum(split)
    levels <- list()
    frontier <- roots
    reached <- 0
    while (length(frontier)) {
        s <- rank[frontier[split[frontier]]]
        if (!length(s)) break
        # Daughters that lead back up reach more split nodes than there are.
        reached <- reached + length(s)
        if (anyNA(s) || reached > length(at)) stop("the forest is damaged: its daughters lead back up")
        levels[[length(levels) + 1L]] <- s
        frontier <- c(left[s], right[s])
    }
    list(roots = roots, at = at, left = left, right = right, levels = levels)
}

expected_value <- function(nl, nr, vl, vr) (nl * vl + nr * vr) / (nl + nr)
expected_gain <- function(nl, nr, vl, vr, v) {
    a <- nl * vl
    b <- nr * vr
    c <- (nl + nr) * v
    (a * a / nl + b * b / nr) - c * c / (nl + nr)
}
expected_sum_sq <- function(sl, sr, g) (sl + sr) + g

# The departures of a regression forest's split nodes (see above), from
# every node's value and sum of squares and the split nodes' gains.
encode_splits <- function(shape, value, sum_sq, gain, root_cases) {
    cases <- double(length(value))
    cases[shape$roots] <- root_cases
    split_cases <- double(length(shape$at))
    for (s in shape$levels) {
        n <- pmin(pmax(cases[shape$at[s]], 0), root_cases)
        vl <- value[shape$left[s]]
        r <- round(n * (value[shape$at[s]] - vl) / (value[shape$right[s]] - vl))
        r[is.na(r)] <- 0
        r <- pmin(pmax(r, 0), n)
        split_cases[s] <- r
        cases[shape$right[s]] <- r
        cases[shape$left[s]] <- n - r
    }
    nl <- cases[shape$left]
    nr <- cases[shape$right]
    vl <- value[shape$left]
    vr <- value[shape$right]
    v <- value[shape$at]
    list(split_cases = as.integer(split_cases),
         value_departure = departure(v, expected_value(nl, nr, vl, vr)),
         gain_departure = departure(gain, expected_gain(nl, nr, vl, vr, v)),
         sum_sq_departure = departure(sum_sq[shape$at],
                                      expected_sum_sq(sum_sq[shape$left], sum_sq[shape$right],
                                                      gain)))
}

# A compact regression forest's value and sum of squares of every node and
# gain of every split node, rebuilt from the deepest split nodes up.
decode_splits <- function(f, split, shape) {
    n <- length(split)
    value <- double(n)
    sum_sq <- double(n)
    value[!split] <- as.double(f$node_value)
    sum_sq[!split] <- as.double(f$node_sum_sq)
    gain <- double(length(shape$at))
    # The cases of every node, from the roots down.
    cases <- double(n)
    cases[shape$roots] <- as.double(f$root_cases)
    split_cases <- as.double(f$split_cases)
    for (s in shape$levels) {
        nn <- pmin(pmax(cases[shape$at[s]], 0), as.double(f$root_cases))
        cases[shape$right[s]] <- split_cases[s]
        cases[shape$left[s]] <- nn - split_cases[s]
    }
    bytes <- function(s) rep(8L * (s - 1L), each = 8L) + 1:8
    for (s in rev(shape$levels)) {
        l <- shape$left[s]
        r <- shape$right[s]
        at <- shape$at[s]
        nl <- cases[l]
        nr <- cases[r]
        vl <- value[l]
        vr <- value[r]
        v <- from_departure(f$value_departure[bytes(s)], expected_value(nl, nr, vl, vr))
        value[at] <- v
        g <- from_departure(f$gain_departure[bytes(s)], expected_gain(nl, nr, vl, vr, v))
        gain[s] <- g
        sum_sq[at] <- from_departure(f$sum_sq_departure[bytes(s)],
                                     expected_sum_sq(sum_sq[l], sum_sq[r], g))
    }
    list(value = value, sum_sq = sum_sq, gain = gain)
}

# ---- The packed form: a compact forest laid out to take little room saved
#
# saveRDS() compresses a fit with gzip, which finds repeated byte strings
# but knows nothing of numbers, so a compact forest is kept (form
# "packed") in vectors that it can compress:
#   integers (split_var, split_cases, node_class, children) as their
#     offsets from the smallest, in the fewest bytes (1, 2 or 4) that hold
#     them, byte plane by byte plane (the first bytes of every entry, then
#     the second bytes, ...);
#   departures (eight bytes a split node, mostly zero) likewise in planes;
#   split points, and a regression forest's terminal values, as decimals
#     where most of them are: a split point is mostly halfway between two
#     values of the data and a terminal value the mean of its cases, and
#     data are mostly written with a few decimals, so that such a double is
#     mostly k / 10^d / b for a whole k, with b = 2 for split points and b
#     the node's cases for terminal values; k is kept as an integer as
#     above, and the bits of the double exclusive-or those of k / 10^d / b,
#     mostly zero, in planes. Doubles that are not (not numbers, beyond
#     the integers) have k = 0, so that their own bits are kept.
# Every bit comes back: a forest is packed only when unpack_trees() gives
# the compact form again identically. Other entries are kept as they are.

packed_ints <- c("split_var", "split_cases", "node_class", "children")
packed_departures <- c("value_departure", "gain_departure", "sum_sq_departure")

# Bytes of w-byte entries end to end, as planes (src/compact_trees.c), and
# back.
to_planes <- function(bytes, w) {
    if (w == 1L) bytes else .Call("thornbeck_byte_planes", bytes, as.integer(w), PACKAGE = "thornbeck")
}
from_planes <- function(bytes, w) if (w == 1L) bytes else as.vector(t(matrix(bytes, ncol = w)))

pack_ints <- function(v) {
    p <- .Call("thornbeck_pack_ints", as.integer(v), PACKAGE = "thornbeck")
    if (is.null(p)) stop("an integer vector of the forest holds NA")
    p
}
unpack_ints <- function(p) {
    width <- as.integer(p$width)
    v <- readBin(from_planes(p$planes, width), "integer", n = length(p$planes) %/% width,
                 size = width, signed = width == 4L, endian = "little")
    if (width == 4L) v else v + as.integer(p$low)
}

# The double k / 10^d / b that a decimal code stands for.
decimal_expected <- function(k, digits, base) {
    e <- (k / 10^digits) / base
    e[!is.finite(e)] <- 0
    e
}
# A base of every entry (or one for all), 1 where that is not a positive
# number.
decimal_base <- function(base) {
    base <- as.double(base)
    bad <- !is.finite(base) | base <= 0
    if (any(bad)) base[bad] <- 1
    base
}
# The decimal code of doubles v (see above), or NULL where too few of them
# are such decimals for the code to be smaller. The digits are those that
# make most of a sample of v exact.
pack_decimal <- function(v, base) {
    n <- length(v)
    if (!n) return(NULL)
    base <- decimal_base(base)
    at <- unique(round(seq(1, n, length.out = min(n, 20000))))
    base_at <- function(at) if (length(base) == 1L) base else base[at]
    code <- function(digits, at) {
        k <- round(v[at] * base_at(at) * 10^digits)
        # k as unpack_ints() gives it back: -0 is 0.
        k[!is.finite(k) | abs(k) > .Machine$integer.max | k == 0] <- 0
        k
    }
    exact <- vapply(0:9, function(d)
        mean(decimal_expected(code(d, at), d, base_at(at)) == v[at] &
                 !is.na(v[at])), 0)
    if (max(exact) < 0.25) return(NULL)
    # Every entry coded in one pass (src/compact_trees.c), by the same
    # arithmetic as the sample above.
    .Call("thornbeck_decimal_code", as.double(v), base, which.max(exact) - 1L,
          PACKAGE = "thornbeck")
}
# The doubles back from their decimal code, by the arithmetic of
# decimal_expected() (in src/transfer.c, in one pass).
unpack_decimal <- function(p, base) {
    v <- .Call("thornbeck_decimal_values", p$code$planes, as.integer(p$code$width),
               as.integer(p$code$low), p$departure, as.integer(p$digits), as.double(base),
               PACKAGE = "thornbeck")
    if (is.null(v)) stop("the forest is damaged: a decimal code does not fit its departures")
    v
}

# The cases of every terminal node of a compact regression forest, as the
# departures are decoded with (decode_splits(), which keeps them within
# 0 .. root_cases), walked from each root (src/transfer.c).
terminal_cases <- function(f, node_count) {
    cases <- .Call("thornbeck_terminal_cases", as.integer(f$split_var), as.integer(node_count),
                   if (!is.null(f$children)) as.integer(f$children), as.integer(f$split_cases),
                   as.double(f$root_cases), PACKAGE = "thornbeck")
    if (is.null(cases)) stop("the forest is damaged: its daughters do not make trees")
    cases
}

# A compact forest (the compact_trees() list, with or without kind and
# node_count) packed, or as it is when packing would not give it back.
pack_trees <- function(f, node_count = f$node_count) {
    if (!identical(f$form, "compact")) return(f)
    packed <- function() {
        p <- f
        p$form <- "packed"
        for (a in intersect(packed_ints, names(f))) p[[a]] <- pack_ints(f[[a]])
        for (a in intersect(packed_departures, names(f))) p[[a]] <- to_planes(f[[a]], 8L)
        point <- pack_decimal(f$split_point, 2)
        if (!is.null(point)) p$split_point <- point
        if (!is.null(f$value_departure)) {
            value <- pack_decimal(f$node_value, terminal_cases(f, node_count))
            if (!is.null(value)) p$node_value <- value
        }
        p
    }
    p <- tryCatch(packed(), error = function(e) NULL, warning = function(w) NULL)
    back <- if (!is.null(p)) tryCatch(unpack_trees(p, node_count), error = function(e) NULL,
                                      warning = function(w) NULL)
    if (identical(back, f)) p else f
}

# The compact form of a packed forest (any other form as it is). Throws an
# error where the packed vectors are damaged. For prediction alone
# (predicting = TRUE) the departures, which prediction does not read, stay
# as they are: such a forest is only for reading terminal values from.
unpack_trees <- function(p, node_count = p$node_count, predicting = FALSE) {
    if (!identical(p$form, "packed")) return(p)
    f <- p
    f$form <- "compact"
    for (a in intersect(packed_ints, names(p))) f[[a]] <- unpack_ints(p[[a]])
    if (!predicting)
        for (a in intersect(packed_departures, names(p))) f[[a]] <- from_planes(p[[a]], 8L)
    if (is.list(p$split_point)) f$split_point <- unpack_decimal(p$split_point, 2)
    if (is.list(p$node_value))
        f$node_value <- unpack_decimal(p$node_value, terminal_cases(f, node_count))
    f
}

# unpack_trees() of a fit's forest, or NULL where its packed vectors are
# damaged.
unpacked_trees <- function(f, predicting = FALSE) {
    if (!identical(f$form, "packed")) return(f)
    tryCatch(unpack_trees(f, predicting = predicting), error = function(e) NULL,
             warning = function(w) NULL)
}
