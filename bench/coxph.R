# pl_coxph side by side with survival::coxph in one run.
#
#   PARTLIK_BUILD=/tmp/pl_bench bash tools/install-package.sh
#   R_LIBS=/tmp/pl_bench/lib Rscript bench/coxph.R            # n = 1e6 (about 5 min)
#   R_LIBS=/tmp/pl_bench/lib Rscript bench/coxph.R --quick    # every n divided by 10
#   R_LIBS=/tmp/pl_bench/lib Rscript bench/coxph.R --large    # also pl_coxph alone at 1e7 (about 8 min)
#
# Data: bench/helpers.R's simulated start/stop rows with stop times on a 0.01
# grid (heavily tied), Efron ties, default coxph.control for both.
#   1. n = 1e6, p = 10: the whole call pl_coxph(formula, data) against
#      coxph(formula, data), each run twice, alternating (the first calls of
#      the process, then the second), and the programmatic entry
#      pl_coxph(model, X) on a model built beforehand;
#   2. where pl_coxph's time goes: model frame, construction, the sorted
#      covariates, one Newton step (fit, score and X'IX in one native call),
#      concordance;
#   3. n = 1e5, p = 100: the whole call against coxph;
#   4. with --large, the growth of pl_coxph from 1e6 to 1e7 (p = 10; coxph is
#      not run there).
# Every call is timed once per round (elapsed and CPU), after a garbage collection.
# Writes DIR/coxph.csv (default bench/results) and prints a table.

local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  here <- if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1])))
          else normalizePath("bench")
  assign("BENCH_DIR", here, envir = globalenv())
})
source(file.path(BENCH_DIR, "helpers.R"))
if (!requireNamespace("partlik", quietly = TRUE)) {
  .libPaths(c(file.path(dirname(BENCH_DIR), ".build", "lib"), .libPaths()))
}
suppressPackageStartupMessages({
  library(partlik)
  library(survival)
})

args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
large <- "--large" %in% args
out_dir <- sub("^--out=", "", c(grep("^--out=", args, value = TRUE), file.path(BENCH_DIR, "results"))[1])
BENCH <- list(quick = quick, reps = 1L, clock = "elapsed", out = out_dir)
scale <- if (quick) 10 else 1
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

machine <- machine_info()
cat(sprintf("partlik %s vs survival %s | %s | %d CPUs: %s | load %s\n", machine$partlik,
            machine$survival, machine$r, machine$nproc, machine$cpu, machine$load))

as_frame <- function(sim) {
  data.frame(start = sim$start, stop = sim$stop, status = sim$status, sim$X)
}
formula_for <- function(p) {
  reformulate(paste0("x", seq_len(p)), response = quote(Surv(start, stop, status)))
}
once <- function(fun) time_call(fun, once = TRUE)

compare_calls <- function(n, p) {
  sim <- simulate_data(n, p)
  data <- as_frame(sim)
  formula <- formula_for(p)
  section <- sprintf("p=%d", p)
  # Each call runs twice, alternating with the other. At the first size,
  # pl_coxph's first call is the first of the process: it pays for the
  # memory R maps for its copies of the data, which coxph's call after it
  # finds mapped. The second calls compare like with like.
  fit <- reference <- NULL
  t_pl <- t_ref <- list()
  for (round in c("first", "second")) {
    t_pl[[round]] <- record(section, sprintf("pl_coxph(formula, data), %s", round), "partlik",
                            n, p, once(function() fit <<- pl_coxph(formula, data = data)))
    t_ref[[round]] <- record(section, sprintf("coxph(formula, data), %s", round), "survival",
                             n, p, once(function() reference <<- coxph(formula, data = data)))
  }
  cat(sprintf("  max |coef difference| %.2e, loglik %.10g vs %.10g, iterations %d vs %d\n",
              max(abs(coef(fit) - coef(reference))), fit$loglik[2], reference$loglik[2],
              fit$iter, reference$iter))
  list(sim = sim, data = data, fit = fit, t_pl = t_pl, t_ref = t_ref)
}

# Where the whole call spends its time, piece by piece at the same size.
breakdown <- function(run, p) {
  n <- run$sim$n
  section <- sprintf("p=%d parts", p)
  mf <- NULL
  record(section, "model frame + model matrix", "partlik", n, p, once(function()
    mf <<- partlik:::cox_model_frame(formula_for(p), run$data)))
  model <- NULL
  record(section, "construction partlik()", "partlik", n, p, once(function()
    model <<- partlik(mf$y, ties = "efron")))
  eta <- run$fit$linear.predictors
  beta <- coef(run$fit)
  record(section, "one fit pl_fit()", "partlik", n, p, once(function() pl_fit(model, eta)))
  design <- NULL
  record(section, "covariates sorted once (cox_sorted_design)", "partlik", n, p, once(function()
    design <<- partlik:::cox_sorted_design(model$pointer, mf$x, colMeans(mf$x),
                                           partlik:::run_control())))
  record(section, "one Newton step: fit, score and X'IX", "partlik", n, p, once(function()
    partlik:::cox_newton_terms(model$pointer, design, mf$x, beta, mf$offset, model$weights,
                               partlik:::run_control())))
  record(section, "concordance (concordancefit)", "survival", n, p, once(function()
    survival::concordancefit(mf$y, eta, reverse = TRUE, timefix = FALSE)))
  record(section, "concordance (coxph's counts and std, native)", "partlik", n, p, once(function()
    partlik:::concordance_component(model, eta, NULL)))
  prog <- record(section, "pl_coxph(model, X) prebuilt", "partlik", n, p, once(function()
    pl_coxph(model, mf$x)))
  prog
}

cat(sprintf("\n1. n = %s start/stop rows, 10 covariates, Efron\n", fmt_n(1e6 / scale)))
main <- compare_calls(1e6 / scale, 10)
programmatic <- breakdown(main, 10)
cat(sprintf("\n2. n = %s, 100 covariates\n", fmt_n(1e5 / scale)))
wide <- compare_calls(1e5 / scale, 100)

if (large) {
  cat(sprintf("\n3. growth to n = %s, 10 covariates (pl_coxph alone)\n", fmt_n(1e7 / scale)))
  wide$sim <- wide$data <- main$data <- NULL
  invisible(gc())
  big <- as_frame(simulate_data(1e7 / scale, 10))
  # Twice as well: the first call at this size maps its memory afresh.
  t_big <- list()
  for (round in c("first", "second"))
    t_big[[round]] <- record("p=10 large", sprintf("pl_coxph(formula, data), %s", round),
                             "partlik", 1e7 / scale, 10,
                             once(function() pl_coxph(formula_for(10), data = big)))
  for (round in c("second", "first")) {
    growth <- ratio(t_big[[round]], main$t_pl[[round]])
    add_metric(sprintf("growth of the whole call from n=%s to n=%s, %s calls", fmt_n(1e6 / scale),
                       fmt_n(1e7 / scale), round), growth[["elapsed"]], growth[["cpu"]])
  }
}

call_ratio <- function(run, round, what, target = NA_real_) {
  r <- ratio(run$t_ref[[round]], run$t_pl[[round]])
  add_metric(what, r[["elapsed"]], r[["cpu"]], target)
}
call_ratio(main, "second", sprintf("whole call, n=%s p=10: coxph / pl_coxph", fmt_n(1e6 / scale)), 15)
call_ratio(main, "first", "  the same, pl_coxph's call the first of the process")
add_metric(sprintf("prebuilt model, n=%s p=10: coxph / pl_coxph(model, X)", fmt_n(1e6 / scale)),
           ratio(main$t_ref$second, programmatic)[["elapsed"]],
           ratio(main$t_ref$second, programmatic)[["cpu"]], 50)
call_ratio(wide, "second", sprintf("whole call, n=%s p=100: coxph / pl_coxph", fmt_n(1e5 / scale)))
call_ratio(wide, "first", "  the same, the first calls at this size")

write.csv(timings(), file.path(out_dir, "coxph.csv"), row.names = FALSE)
cat("\n")
print(summary_table(), row.names = FALSE, digits = 3)
