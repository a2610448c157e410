# Fits in the tests grow on at most 2 threads unless a test asks for more,
# as R CMD check asks of packages: the machine running the tests is shared.
if (!nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_"))) Sys.setenv("_R_CHECK_LIMIT_CORES_" = "TRUE")
