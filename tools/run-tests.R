# Runs the testthat suite against the installed package and ends with a
# "N passed, N failed" line; exits non-zero on any failure or error.
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args)) args[1] else "tests/testthat"
suppressPackageStartupMessages(library(testthat))
library(partlik)
res <- as.data.frame(test_dir(dir, package = "partlik", load_package = "installed",
                              reporter = "summary",
                              stop_on_failure = FALSE))
failed <- sum(res$failed) + sum(res$error)
cat(sprintf("\n%d passed, %d failed, %d skipped\n", sum(res$passed), failed, sum(res$skipped)))
quit(status = if (failed > 0) 1 else 0)
