library(testthat)
library(partlik)
test_check("partlik")
