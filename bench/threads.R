# Speed-up from one thread to two, and the cost of a resampled draw relative
# to one fit. Run from the package root after installing the package:
#   R_LIBS=<lib> Rscript bench/threads.R [--quick]
# Elapsed seconds, median of a few calls; on a machine shared with other work
# the speed-ups understate what two free cores give.
suppressMessages(library(partlik))
source("bench/helpers.R")
quick <- "--quick" %in% commandArgs(TRUE)
scale <- if (quick) 10 else 1

# Median elapsed seconds of fun() and the CPU seconds (user + system) of that call.
median_times <- function(fun, reps = 3) {
  fun()
  times <- vapply(seq_len(reps), function(i) {
    t <- system.time(fun())
    c(elapsed = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
  }, numeric(2))
  times[, order(times["elapsed", ])[ceiling(reps / 2)]]
}
median_elapsed <- function(fun, reps = 3) median_times(fun, reps)[["elapsed"]]

# Elapsed seconds of fun() on 1 and 2 threads, their ratio, and the CPU
# seconds per elapsed second on 2 threads (2 when both threads ran all along;
# less when the work was serial or another process held a core).
speedup <- function(label, fun) {
  t <- vapply(1:2, function(k) {
    old <- pl_threads(k)
    on.exit(pl_threads(old))
    median_times(fun)
  }, numeric(2))
  cat(sprintf("%-44s 1 thread %7.3f s   2 threads %7.3f s   speed-up %.2f   cpu/elapsed %.2f\n",
              label, t[1, 1], t[1, 2], t[1, 1] / t[1, 2], t[2, 2] / t[1, 2]))
  invisible(t)
}

d <- simulate_data(1e6 / scale, p = 0)
m <- partlik(d$stop, d$status, start = d$start)
invisible(pl_fit(m, d$eta))
V <- matrix(rnorm(d$n * 20), d$n, 20)
speedup(sprintf("information product, 20 columns, n = %g", d$n), function() pl_information(m, V))
rm(V)

strata <- rep_len(1:1000, d$n)
ms <- partlik(d$stop, d$status, start = d$start, strata = strata)
speedup(sprintf("fit with 1000 strata, n = %g", d$n), function() pl_fit(ms, d$eta))
speedup(sprintf("concordance counts, n = %g", d$n), function() pl_concordance(m, d$eta))
speedup(sprintf("concordance with shares, n = %g", d$n), function()
  partlik:::cox_concordance_counts_run(m$pointer, d$eta, m$weights, partlik:::run_control()))
rm(m, ms)

d <- simulate_data(1e5 / scale, p = 0)
m <- partlik(d$stop, d$status, start = d$start)
invisible(pl_fit(m, d$eta))
for (method in c("multinomial", "wild"))
  speedup(sprintf("200 '%s' draws, n = %g", method, d$n),
          function() pl_sample_score(m, method, 200, seed = "1", progress = FALSE))

# Per-draw cost on one thread, in fits at the same n.
old <- pl_threads(1)
cat("\nper-draw cost in fits, one thread\n")
for (n in c(1e3, 1e4, 1e5) / scale) {
  d <- simulate_data(n, p = 0)
  m <- partlik(d$stop, d$status, start = d$start)
  # Fits repeated within one timing: a fit at n = 1e3 is below the timer's resolution.
  k <- max(1, round(1e5 / n))
  fit <- median_elapsed(function() for (i in seq_len(k)) pl_fit(m, d$eta), reps = 5) / k
  draws <- max(10, round(2e6 / n))
  cost <- vapply(c("multinomial", "bernoulli", "fisher", "wild"), function(method) {
    if (method %in% c("bernoulli", "fisher") && n > 1e4) return(NA_real_)
    median_elapsed(function() pl_sample_score(m, method, draws, seed = "1", progress = FALSE)) /
      draws / fit
  }, numeric(1))
  cat(sprintf("n = %6g  fit %.2e s  %s\n", n, fit,
              paste(sprintf("%s %.2f", names(cost), cost), collapse = "  ")))
}
pl_threads(old)
