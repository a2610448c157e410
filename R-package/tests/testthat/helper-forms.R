# A fit as earlier versions of the package saved it: every tree array in
# full, one column of max_nodes slots per tree (max_nodes the largest tree),
# zeros past a tree's last node.
as_padded_fit <- function(fit) {
    f <- fit$forest
    full <- thornbeck:::full_trees(f)
    rows <- max(f$node_count)
    padded <- list(kind = f$kind, n_trees = f$n_trees, max_nodes = as.integer(rows),
                   node_count = f$node_count)
    for (name in names(full)) {
        per <- if (name == "child_pair") 2L else 1L
        m <- matrix(vector(typeof(full[[name]]), per * rows * f$n_trees), per * rows)
        at <- 0
        for (t in seq_len(f$n_trees)) {
            n <- per * f$node_count[t]
            m[seq_len(n), t] <- full[[name]][at + seq_len(n)]
            at <- at + n
        }
        padded[[name]] <- m
    }
    fit$forest <- padded
    fit
}
