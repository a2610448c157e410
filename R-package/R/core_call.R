# The one place where the package calls into the compiled library.
#
# Arguments are passed as a named list whose names are the core's argument
# names; .C copies every array, so the call's results come back as a list
# of the same shape. Every argument has been checked by the caller.
#
# For the cross-host reproducibility test, option "thornbeck.call_recorder"
# may hold a function(stage, routine, args) that sees the exact arrays
# before ("before") and after ("after") the call.
core_call <- function(routine, args) {
    recorder <- getOption("thornbeck.call_recorder")
    if (is.function(recorder)) recorder("before", routine, args)
    result <- do.call(.C, c(list(routine), args,
                            list(NAOK = TRUE, PACKAGE = "thornbeck")))
    if (is.function(recorder)) recorder("after", routine, result)
    result
}
