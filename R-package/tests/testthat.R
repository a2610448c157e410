library(testthat)
library(thornbeck)

test_check("thornbeck")
