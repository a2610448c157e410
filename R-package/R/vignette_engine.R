# A small vignette engine, so that the package's vignette builds with R
# alone (no LaTeX, no other package): the source is an HTML page whose R
# code sits in chunks
#
#   <!--begin.r            (or: <!--begin.r eval=FALSE)
#   code
#   end.r-->
#
# Weaving runs the chunks in order in one environment and writes the page
# with each chunk's code and what it printed (output, messages, warnings
# and warnings) in <pre> blocks; an error stops the build. Tangling writes
# the code alone.

html_escape <- function(text) {
    text <- gsub("&", "&amp;", text, fixed = TRUE)
    text <- gsub("<", "&lt;", text, fixed = TRUE)
    gsub(">", "&gt;", text, fixed = TRUE)
}

# The page as a list of parts: text (a character vector of lines) or a
# chunk (code lines and whether it is evaluated).
vignette_parts <- function(lines) {
    parts <- list()
    text <- character(0)
    i <- 1L
    while (i <= length(lines)) {
        line <- lines[i]
        if (grepl("^<!--begin[.]r\\b", line)) {
            if (length(text)) parts[[length(parts) + 1L]] <- list(text = text)
            text <- character(0)
            eval_it <- !grepl("eval[[:space:]]*=[[:space:]]*FALSE", line)
            end <- i + 1L
            while (end <= length(lines) && !grepl("^end[.]r-->", lines[end])) end <- end + 1L
            if (end > length(lines)) stop("a chunk of the vignette has no end.r--> line")
            parts[[length(parts) + 1L]] <- list(code = lines[seq_len(end - i - 1L) + i],
                                                eval = eval_it)
            i <- end + 1L
            next
        }
        text <- c(text, line)
        i <- i + 1L
    }
    if (length(text)) parts[[length(parts) + 1L]] <- list(text = text)
    parts
}

# Runs one expression, returning the lines it printed, as the console shows them.
run_expression <- function(expr, env) {
    printed <- character(0)
    note <- function(prefix, text) printed <<- c(printed, paste0(prefix, text))
    out <- utils::capture.output({
        value <- withCallingHandlers(
            # An error ends the build: a vignette that no longer runs must
            # not be shipped as if it did.
            tryCatch(withVisible(eval(expr, env)), error = function(e)
                stop("the vignette's code failed at `", paste(deparse(expr), collapse = " "),
                     "`: ", conditionMessage(e), call. = FALSE)),
            message = function(m) {
                note("", sub("\n$", "", conditionMessage(m)))
                invokeRestart("muffleMessage")
            },
            warning = function(w) {
                note("Warning: ", conditionMessage(w))
                invokeRestart("muffleWarning")
            })
        if (!is.null(value) && value$visible) print(value$value)
    })
    c(printed, out)
}

weave_html <- function(file, ...) {
    lines <- readLines(file, warn = FALSE, encoding = "UTF-8")
    env <- new.env(parent = globalenv())
    page <- character(0)
    for (part in vignette_parts(lines)) {
        if (!is.null(part$text)) {
            page <- c(page, part$text)
            next
        }
        page <- c(page, paste0("<pre class=\"r-code\">", paste(html_escape(part$code), collapse = "\n"),
                               "</pre>"))
        if (!part$eval) next
        exprs <- parse(text = part$code, keep.source = FALSE)
        printed <- unlist(lapply(exprs, run_expression, env = env))
        if (length(printed))
            page <- c(page, paste0("<pre class=\"r-output\">", paste(html_escape(printed), collapse = "\n"),
                                   "</pre>"))
    }
    output <- sub("[.][^.]*$", ".html", basename(file))
    writeLines(enc2utf8(page), output, useBytes = TRUE)
    invisible(output)
}

tangle_html <- function(file, ...) {
    lines <- readLines(file, warn = FALSE, encoding = "UTF-8")
    code <- character(0)
    for (part in vignette_parts(lines)) {
        if (is.null(part$code)) next
        code <- c(code, if (part$eval) part$code else paste("#", part$code), "")
    }
    output <- sub("[.][^.]*$", ".R", basename(file))
    writeLines(code, output)
    invisible(output)
}

.onLoad <- function(libname, pkgname) {
    tools::vignetteEngine("html", weave = weave_html, tangle = tangle_html,
                          pattern = "[.]Rhtml$", package = pkgname)
}
