# Resident-memory footprint of one model, run by bench/run.R in a child process:
#   MALLOC_MMAP_THRESHOLD_=131072 Rscript bench/memory.R <n> <helpers.R>
# The fixed mmap threshold makes every large block (R vectors and native
# buffers alike) its own mapping that is returned to the system when freed, so
# the growth of VmRSS is the memory the model keeps. The model is built from
# data already in memory; its growth is read after construction and again after
# a fit, an information product and the post-fit calls have touched every work
# buffer (their results are dropped before reading), and after a second fit,
# which the model writes into a spare state it then keeps for the fits after
# it. Prints key=value lines.
args <- commandArgs(trailingOnly = TRUE)
n <- as.numeric(args[1])
source(args[2])
suppressPackageStartupMessages(library(partlik))

d <- simulate_data(n, p = 0)
x <- rnorm(n)
# warm-up on a small model so that code pages and R's own state are resident
s <- simulate_data(1000, p = 0)
h0 <- partlik:::cox_new(s$start, s$stop, s$status, integer(0), s$weight, TRUE)
invisible(partlik:::cox_compute(h0, s$eta, s$weight))
invisible(partlik:::cox_information_matmat(h0, matrix(s$eta)))
rm(h0, s)

settle <- function() { for (i in 1:3) gc(FALSE); rss_bytes() }
r0 <- settle()
h <- partlik:::cox_new(d$start, d$stop, d$status, integer(0), d$weight, TRUE)
r1 <- settle()
f <- partlik:::cox_compute(h, d$eta, d$weight)
rm(f)
r2 <- settle()
v <- partlik:::cox_information_matmat(h, matrix(x))
b <- partlik:::cox_baseline_hazard(h)
e <- partlik:::cox_expected_events(h)
sr <- partlik:::cox_score_residuals(h, x)
sc <- partlik:::cox_schoenfeld_residuals(h, x)
rv <- partlik:::cox_risk_set_variance(h, x)
rm(v, b, e, sr, sc, rv)
r3 <- settle()
f <- partlik:::cox_compute(h, d$eta / 2, d$weight)
rm(f)
r_refit <- settle()
# the same through a second model, to check that the growth repeats
h2 <- partlik:::cox_new(d$start, d$stop, d$status, integer(0), d$weight, TRUE)
f <- partlik:::cox_compute(h2, d$eta, d$weight)
rm(f)
r4 <- settle()

cat(sprintf("n=%.0f\n", n))
cat(sprintf("construct=%.0f\n", r1 - r0))
cat(sprintf("after_fit=%.0f\n", r2 - r0))
cat(sprintf("after_use=%.0f\n", r3 - r0))
cat(sprintf("after_refit=%.0f\n", r_refit - r0))
cat(sprintf("second_model=%.0f\n", r4 - r_refit))
