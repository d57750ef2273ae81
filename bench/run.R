# Benchmarks of partlik side by side with the survival package.
#
# Run from the repository root, with partlik installed where R finds it:
#
#   PARTLIK_BUILD=/tmp/pl_bench bash tools/install-package.sh
#   R_LIBS=/tmp/pl_bench/lib Rscript bench/run.R            # full run (about 5 min of CPU time)
#   R_LIBS=/tmp/pl_bench/lib Rscript bench/run.R --quick    # smaller n (about 1 min)
#
# (Without R_LIBS the script also looks in .build/lib, where tools/test.sh and
# tools/demo.sh install the package.)
#
# Options (arguments or environment variables):
#   --quick   or BENCH_QUICK=1       every n divided by 10
#   --reps=K  or BENCH_REPS=K        repetitions of the fast calls (median; default 5)
#   --clock=cpu or BENCH_CLOCK=cpu   judge targets on CPU time instead of elapsed
#   --out=DIR or BENCH_OUT=DIR       output directory (default bench/results)
#
# Writes DIR/results.csv (every timing), DIR/summary.csv and DIR/table.md
# (ratios against their targets, and the machine), and DIR/scaling.png (time
# against n, log-log, for the fit, the information product and the
# concordance, survival beside partlik).
#
# Native work is timed through the package's registered routines
# (partlik:::cox_new, cox_compute, ...) to leave out the argument checks of the
# R wrappers; survival is timed through its user-level functions. The fast
# calls report the median of several repetitions, survival's calls at the
# largest n of the comparison run once. Data are simulated with a fixed seed: start/stop rows
# (left truncation) with stop times rounded to 0.01, hence many ties, unit
# case weights, Efron ties throughout.

local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  here <- if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1])))
          else normalizePath("bench")
  assign("BENCH_DIR", here, envir = globalenv())
})
source(file.path(BENCH_DIR, "helpers.R"))

if (!requireNamespace("partlik", quietly = TRUE)) {
  fallback <- file.path(dirname(BENCH_DIR), ".build", "lib")
  if (dir.exists(fallback)) .libPaths(c(fallback, .libPaths()))
  if (!requireNamespace("partlik", quietly = TRUE))
    stop("partlik is not installed: run tools/install-package.sh and set R_LIBS ",
         "(see the top of bench/run.R)", call. = FALSE)
}
suppressPackageStartupMessages({
  library(partlik)
  library(survival)
})

# ---- options -----------------------------------------------------------------
args <- commandArgs(trailingOnly = TRUE)
arg_value <- function(name, env, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) return(sub(paste0("^--", name, "="), "", hit[1]))
  v <- Sys.getenv(env, "")
  if (nzchar(v)) v else default
}
quick <- "--quick" %in% args || Sys.getenv("BENCH_QUICK", "") %in% c("1", "true", "TRUE", "yes")
BENCH <- list(
  quick = quick,
  reps = as.integer(arg_value("reps", "BENCH_REPS", "5")),
  clock = match.arg(arg_value("clock", "BENCH_CLOCK", "elapsed"), c("elapsed", "cpu")),
  out = arg_value("out", "BENCH_OUT", file.path(BENCH_DIR, "results"))
)
scale <- if (quick) 10 else 1
N_SCALING <- c(1e4, 1e5, 1e6) / scale       # fit, information and concordance, both packages
N_MAIN <- max(N_SCALING)                    # construction, columns, strata, post-fit, memory
N_LARGE <- 1e7 / scale                      # fit growth: ours only
N_SAMPLE_FAST <- 1e5 / scale                # multinomial and wild
N_SAMPLE_SLOW <- c(1e3, 1e4) / scale        # bernoulli and fisher
N_DRAWS <- 100L
INFO_COLS <- c(1, 5, 10, 20)
N_STRATA <- 1000 / scale
dir.create(BENCH$out, showWarnings = FALSE, recursive = TRUE)

machine <- machine_info()
started <- proc.time()
cat(sprintf("partlik %s vs survival %s | %s | %d CPUs: %s | load %s\n",
            machine$partlik, machine$survival, machine$r, machine$nproc, machine$cpu, machine$load))
cat(sprintf("mode: %s, reps %d, targets judged on %s time, output %s\n\n",
            if (quick) "quick" else "full", BENCH$reps, BENCH$clock, BENCH$out))

cox_new <- partlik:::cox_new
cox_compute <- partlik:::cox_compute
cox_info <- partlik:::cox_information_matmat
cox_concordance <- partlik:::cox_concordance

new_model <- function(d, strata = integer(0))
  cox_new(d$start, d$stop, d$status, strata, d$weight, TRUE)

AGREEMENT <- list()                         # one row per n
section <- function(title)
  cat(sprintf("\n== %s == [%.0f s]\n", title, (proc.time() - started)[["elapsed"]]))

# ---- 1. scaling: fit, information product, concordance at each n ------------
section("fit, information product (10 columns) and concordance, both packages")
for (n in N_SCALING) {
  d <- simulate_data(n, p = 10)
  h <- new_model(d)
  df <- data.frame(start = d$start, stop = d$stop, status = d$status, eta = d$eta)
  X <- d$X
  once <- n == N_MAIN                       # survival's calls at the largest n run once

  keep <- new.env()                         # last result of each timed call, for the agreement check
  t_fit <- record("fit", "cox_compute (efron, start/stop)", "partlik", n, 1,
                  time_call(function() keep$fit <- cox_compute(h, d$eta, d$weight)))
  t_sfit <- record("fit", "coxph(~offset(eta)) + martingale", "survival", n, 1,
                   time_call(function() {
                     keep$sfit <- coxph(Surv(start, stop, status) ~ offset(eta), data = df,
                                        ties = "efron")
                     keep$martingale <- residuals(keep$sfit, "martingale")
                   }, once = once, reps = 3))

  t_info <- record("information", "cox_information_matmat", "partlik", n, 10,
                   time_call(function() cox_info(h, X)))
  t_info_all <- record("information", "fit + matmat + crossprod", "partlik", n, 10,
                       time_call(function() {
                         cox_compute(h, d$eta, d$weight)
                         keep$info <- crossprod(X, cox_info(h, X))
                       }))
  t_sinfo <- record("information", "coxph(10 covariates, iter.max=0)", "survival", n, 10,
                    time_call(function() keep$sinfo <- suppressWarnings(
                      coxph(Surv(start, stop, status) ~ X, data = df, ties = "efron",
                            init = d$beta, control = coxph.control(iter.max = 0))),
                      once = once, reps = 3))

  t_conc <- record("concordance", "cox_concordance (start/stop)", "partlik", n, 1,
                   time_call(function() keep$conc <- cox_concordance(h, d$eta, d$weight)))
  t_sconc <- record("concordance", "concordance(Surv(start,stop,status)~pred)", "survival", n, 1,
                    time_call(function() keep$sconc <- concordance(Surv(start, stop, status) ~ eta,
                                                                   data = df),
                              once = once, reps = 3))

  # agreement of the compared results: our concordance counts the pairs ordered
  # as a risk score predicts, survival's as a survival time predicts
  AGREEMENT[[length(AGREEMENT) + 1L]] <- data.frame(
    n = n,
    loglik = abs(keep$sfit$loglik[1] - (keep$fit$loglik_sat - keep$fit$deviance / 2)) /
      abs(keep$sfit$loglik[1]),
    martingale = max(abs(keep$martingale + keep$fit$gradient / 2)),
    information = max(abs(solve(keep$sinfo$var) - keep$info)) / max(abs(keep$info)),
    concordance = abs((1 - keep$sconc$concordance) - keep$conc[1] / keep$conc[2]))
  rm(keep)

  if (n == N_MAIN) {
    MAIN <- list(d = d, h = h, df = df, t_fit = t_fit, t_sfit = t_sfit, t_info = t_info,
                 t_info_all = t_info_all, t_sinfo = t_sinfo, t_conc = t_conc, t_sconc = t_sconc)
  } else {
    rm(h)
  }
  rm(d, df, X)
  invisible(gc(FALSE))
}

AGREEMENT <- do.call(rbind, AGREEMENT)
agreement_ok <- with(AGREEMENT, loglik < 1e-10 & martingale < 1e-8 & information < 1e-8 &
                       concordance < 1e-10)
if (!all(agreement_ok))
  warning("partlik and survival disagree at n = ", paste(AGREEMENT$n[!agreement_ok], collapse = ", "),
          ": the timed calls may not compute the same thing", call. = FALSE)

r <- ratio(MAIN$t_sfit, MAIN$t_fit)
add_metric(sprintf("fit: survival / partlik at n=%s", fmt_n(N_MAIN)), r[1], r[2], 100)
r <- ratio(MAIN$t_sinfo, MAIN$t_info)
add_metric(sprintf("information, 10 cols: survival / matmat at n=%s", fmt_n(N_MAIN)), r[1], r[2], 50)
r <- ratio(MAIN$t_sinfo, MAIN$t_info_all)
add_metric(sprintf("information, 10 cols: survival / (fit + matmat + crossprod) at n=%s",
                   fmt_n(N_MAIN)), r[1], r[2])
r <- ratio(MAIN$t_sconc, MAIN$t_conc)
add_metric(sprintf("concordance: survival / partlik at n=%s", fmt_n(N_MAIN)), r[1], r[2], 10)

d <- MAIN$d
h <- MAIN$h

# ---- 2. construction against R's order() on the same 2n rows ---------------
section("construction vs order() on 2n rows, four keys")
key_time <- c(d$stop, d$start)
key_not_event <- c(1L - d$status, rep(1L, d$n))
key_neg_weight <- -c(d$weight, d$weight)
key_is_start <- c(rep(0L, d$n), rep(1L, d$n))
t_order <- record("construction", "order(time, !event, -weight, is_start)", "R", N_MAIN, 2,
                  time_call(function() order(key_time, key_not_event, key_neg_weight, key_is_start)))
rm(key_time, key_not_event, key_neg_weight, key_is_start)
t_new <- record("construction", "cox_new (start/stop, ties)", "partlik", N_MAIN, 1,
                time_call(function() new_model(d)))
r <- ratio(t_new, t_order)
add_metric(sprintf("construction / order() at n=%s", fmt_n(N_MAIN)), r[1], r[2], 2, "le")

# ---- 3. fit growth in n (ours only beyond the scaling range) ---------------
section("fit and construction growth")
d_large <- simulate_data(N_LARGE, p = 0)
t_new_large <- record("fit-growth", "cox_new (start/stop, ties)", "partlik", N_LARGE, 1,
                      time_call(function() new_model(d_large), once = TRUE))
h_large <- new_model(d_large)
t_fit_large <- record("fit-growth", "cox_compute (efron, start/stop)", "partlik", N_LARGE, 1,
                      time_call(function() cox_compute(h_large, d_large$eta, d_large$weight)))
rm(h_large)
key_time <- c(d_large$stop, d_large$start)
key_not_event <- c(1L - d_large$status, rep(1L, d_large$n))
key_neg_weight <- -c(d_large$weight, d_large$weight)
key_is_start <- c(rep(0L, d_large$n), rep(1L, d_large$n))
rm(d_large)
t_order_large <- record("fit-growth", "order(time, !event, -weight, is_start)", "R", N_LARGE, 2,
                        time_call(function() order(key_time, key_not_event, key_neg_weight,
                                                   key_is_start), once = TRUE))
rm(key_time, key_not_event, key_neg_weight, key_is_start)
invisible(gc(FALSE))
r <- ratio(t_new_large, t_order_large)
add_metric(sprintf("construction / order() at n=%s (single runs)", fmt_n(N_LARGE)), r[1], r[2])
r <- ratio(t_new_large, t_new)
add_metric(sprintf("construction growth n=%s -> n=%s (10 = linear)", fmt_n(N_MAIN), fmt_n(N_LARGE)),
           r[1], r[2])
fit_times <- subset(timings(), section == "fit" & impl == "partlik")
for (k in seq_len(nrow(fit_times)))
  add_metric(sprintf("fit time per observation at n=%s", fmt_n(fit_times$n[k])),
             1e9 * fit_times$elapsed_s[k] / fit_times$n[k], 1e9 * fit_times$cpu_s[k] / fit_times$n[k],
             unit = "ns")
add_metric(sprintf("fit time per observation at n=%s", fmt_n(N_LARGE)),
           1e9 * t_fit_large[["elapsed"]] / N_LARGE, 1e9 * t_fit_large[["cpu"]] / N_LARGE,
           unit = "ns")
r <- ratio(t_fit_large, MAIN$t_fit)
add_metric(sprintf("fit growth n=%s -> n=%s (10 = linear)", fmt_n(N_MAIN), fmt_n(N_LARGE)),
           r[1], r[2])

# ---- 4. information product: columns and strata ----------------------------
section("information product: number of columns")
set.seed(7)
V <- cbind(d$X, matrix(rnorm(d$n * 10), d$n, 10))
invisible(cox_compute(h, d$eta, d$weight))
col_times <- list()
for (k in INFO_COLS) {
  Vk <- V[, seq_len(k), drop = FALSE]
  col_times[[as.character(k)]] <- record("info-columns", "cox_information_matmat", "partlik",
                                         N_MAIN, k, time_call(function() cox_info(h, Vk)))
}
rm(Vk)
per_col <- sapply(col_times, function(t) t[["elapsed"]]) / INFO_COLS
per_col_cpu <- sapply(col_times, function(t) t[["cpu"]]) / INFO_COLS
add_metric(sprintf("information: time per column, 20 cols / 1 col at n=%s (1 = linear)",
                   fmt_n(N_MAIN)), per_col[length(per_col)] / per_col[1],
           per_col_cpu[length(per_col)] / per_col_cpu[1])
add_metric(sprintf("information: one column / one fit at n=%s", fmt_n(N_MAIN)),
           per_col[1] / MAIN$t_fit[["elapsed"]], per_col_cpu[1] / MAIN$t_fit[["cpu"]])

section("strata: equal-sized strata vs one stratum")
strata <- rep(seq_len(N_STRATA), length.out = d$n)
t_new_s <- record("strata", "cox_new", "partlik", N_MAIN, N_STRATA,
                  time_call(function() new_model(d, strata), reps = 3))
hs <- new_model(d, strata)
t_fit_s <- record("strata", "cox_compute", "partlik", N_MAIN, N_STRATA,
                  time_call(function() cox_compute(hs, d$eta, d$weight)))
t_info_s <- record("strata", "cox_information_matmat (10 cols)", "partlik", N_MAIN, N_STRATA,
                   time_call(function() cox_info(hs, d$X)))
rm(hs)
invisible(gc(FALSE))
r <- ratio(t_new_s, t_new)
add_metric(sprintf("strata overhead (%d strata / 1): construction", N_STRATA), r[1], r[2])
r <- ratio(t_fit_s, MAIN$t_fit)
add_metric(sprintf("strata overhead (%d strata / 1): fit", N_STRATA), r[1], r[2])
r <- ratio(t_info_s, MAIN$t_info)
add_metric(sprintf("strata overhead (%d strata / 1): information, 10 cols", N_STRATA), r[1], r[2])

# ---- 5. post-fit routines, relative to one fit -----------------------------
section("post-fit routines")
invisible(cox_compute(h, d$eta, d$weight))
x <- d$X[, 1]
set.seed(11)
xi <- rnorm(d$n)
postfit <- list(
  "baseline hazard" = function() partlik:::cox_baseline_hazard(h),
  "expected events" = function() partlik:::cox_expected_events(h),
  "score residuals" = function() partlik:::cox_score_residuals(h, x),
  "Schoenfeld residuals" = function() partlik:::cox_schoenfeld_residuals(h, x),
  "risk-set variance" = function() partlik:::cox_risk_set_variance(h, x),
  "information derivative (1 col)" = function()
    partlik:::cox_information_derivative_matmat(h, x, matrix(xi)),
  "wild score (one multiplier vector)" = function() partlik:::cox_wild_score(h, xi),
  "pl_fit (R wrapper, own model)" = function() pl_fit(m_wrapped, d$eta)
)
m_wrapped <- partlik(d$stop, d$status, start = d$start, weights = d$weight, ties = "efron")
for (name in names(postfit)) {
  t <- record("post-fit", name, "partlik", N_MAIN, 1, time_call(postfit[[name]]))
  r <- ratio(t, MAIN$t_fit)
  add_metric(sprintf("%s / one fit at n=%s", name, fmt_n(N_MAIN)), r[1], r[2])
}
rm(x, xi, V, m_wrapped)

# ---- 6. resampled scores: time per draw relative to one fit -----------------
section("resampled score vectors")
sample_case <- function(method, n) {
  ds <- simulate_data(n, p = 0)                 # unit weights: model-based methods need equal weights
  hm <- new_model(ds)
  tf <- record("sampling", "cox_compute (reference fit)", "partlik", n, 1,
               time_call(function() cox_compute(hm, ds$eta, ds$weight)))
  invisible(cox_compute(hm, ds$eta, ds$weight))
  ts <- record("sampling", sprintf("cox_sample_score %s", method), "partlik", n, N_DRAWS,
               time_call(function() partlik:::cox_sample_score(hm, method, N_DRAWS, "20240601"),
                         once = TRUE))
  r <- ratio(ts, tf) / N_DRAWS
  list(elapsed = r[["elapsed"]], cpu = r[["cpu"]])
}
for (method in c("multinomial", "wild")) {
  r <- sample_case(method, N_SAMPLE_FAST)
  add_metric(sprintf("sampling %s: per draw / one fit at n=%s", method, fmt_n(N_SAMPLE_FAST)),
             r$elapsed, r$cpu, 5, "le")
}
for (method in c("bernoulli", "fisher")) for (n in N_SAMPLE_SLOW) {
  r <- sample_case(method, n)
  add_metric(sprintf("sampling %s: per draw / one fit at n=%s", method, fmt_n(n)), r$elapsed, r$cpu)
}

# ---- 7. memory footprint ----------------------------------------------------
section("memory footprint (child process)")
rm(h, d, MAIN)
invisible(gc(FALSE))
mem_out <- system2(file.path(R.home("bin"), "Rscript"),
                   c(shQuote(file.path(BENCH_DIR, "memory.R")), format(N_MAIN, scientific = FALSE),
                     shQuote(file.path(BENCH_DIR, "helpers.R"))),
                   stdout = TRUE, stderr = TRUE,
                   env = c(paste0("R_LIBS=", paste(.libPaths(), collapse = ":")),
                           "MALLOC_MMAP_THRESHOLD_=131072"))
mem <- suppressWarnings(as.numeric(sub("^[a-z_]+=", "", grep("^[a-z_]+=[0-9.e+-]+$", mem_out, value = TRUE))))
names(mem) <- sub("=.*$", "", grep("^[a-z_]+=[0-9.e+-]+$", mem_out, value = TRUE))
if (!all(c("construct", "after_fit", "after_use", "after_refit", "second_model") %in% names(mem))) {
  cat(mem_out, sep = "\n")
  warning("memory measurement failed")
} else {
  for (key in c("construct", "after_fit", "after_use", "after_refit", "second_model"))
    cat(sprintf("  %-14s %8.1f bytes per observation\n", key, mem[[key]] / N_MAIN))
  add_metric(sprintf("memory after construction at n=%s", fmt_n(N_MAIN)),
             mem[["construct"]] / N_MAIN, mem[["construct"]] / N_MAIN, unit = "B/obs")
  add_metric(sprintf("memory after fit and post-fit calls at n=%s", fmt_n(N_MAIN)),
             mem[["after_use"]] / N_MAIN, mem[["after_use"]] / N_MAIN, 300, "le", unit = "B/obs")
  add_metric(sprintf("memory after a second fit (the spare state) at n=%s", fmt_n(N_MAIN)),
             mem[["after_refit"]] / N_MAIN, mem[["after_refit"]] / N_MAIN, unit = "B/obs")
  add_metric(sprintf("memory of a second model (built + fit) at n=%s", fmt_n(N_MAIN)),
             mem[["second_model"]] / N_MAIN, mem[["second_model"]] / N_MAIN, unit = "B/obs")
}

# ---- outputs ----------------------------------------------------------------
tim <- timings()
summ <- summary_table()
write.csv(tim, file.path(BENCH$out, "results.csv"), row.names = FALSE)
write.csv(summ, file.path(BENCH$out, "summary.csv"), row.names = FALSE)

# scaling plot
png(file.path(BENCH$out, "scaling.png"), width = 1500, height = 520, res = 110)
op <- par(mfrow = c(1, 3), mar = c(4.2, 4.4, 3, 1))
panels <- list(
  list(section = "fit", title = "Fit (Efron, start/stop, ties)",
       ours = "cox_compute (efron, start/stop)", ref = "coxph(~offset(eta)) + martingale"),
  list(section = "information", title = "Information product, 10 columns",
       ours = "cox_information_matmat", ref = "coxph(10 covariates, iter.max=0)"),
  list(section = "concordance", title = "Concordance (start/stop)",
       ours = "cox_concordance (start/stop)", ref = "concordance(Surv(start,stop,status)~pred)"))
for (p in panels) {
  ours <- tim[tim$section == p$section & tim$what == p$ours, ]
  if (p$section == "fit")
    ours <- rbind(ours, tim[tim$section == "fit-growth" & tim$what == p$ours, ])
  ref <- tim[tim$section == p$section & tim$what == p$ref, ]
  ours <- ours[order(ours$n), ]
  ref <- ref[order(ref$n), ]
  yr <- range(c(ours$elapsed_s, ref$elapsed_s))
  yr <- c(yr[1] / 2, yr[2] * 2)
  plot(ours$n, ours$elapsed_s, log = "xy", type = "b", pch = 19, col = "#1f5fa8", lwd = 2,
       xlim = range(c(ours$n, ref$n)), ylim = yr, xlab = "n (observations)",
       ylab = "elapsed seconds (median)", main = p$title, xaxt = "n", yaxt = "n")
  axis(1, at = 10^(0:8), labels = parse(text = paste0("10^", 0:8)))
  axis(2, at = 10^(-5:3), labels = parse(text = paste0("10^", -5:3)), las = 1)
  lines(ref$n, ref$elapsed_s, type = "b", pch = 17, col = "#c0392b", lwd = 2)
  # slope-one guide through our largest point
  nn <- range(c(ours$n, ref$n))
  top <- ours[nrow(ours), ]
  lines(nn, top$elapsed_s * nn / top$n, lty = 3, col = "grey40")
  common <- intersect(ours$n, ref$n)
  for (m in common) {
    rr <- ref$elapsed_s[ref$n == m] / ours$elapsed_s[ours$n == m]
    text(m, ref$elapsed_s[ref$n == m], sprintf("%.0fx", rr), pos = 3, cex = 0.85, col = "#c0392b")
  }
  legend("topleft", c("partlik", "survival", "linear in n"), col = c("#1f5fa8", "#c0392b", "grey40"),
         pch = c(19, 17, NA), lty = c(1, 1, 3), lwd = c(2, 2, 1), bty = "n")
}
par(op)
invisible(dev.off())

# markdown table
machine_end <- machine_info()
fmt_val <- function(v, unit) {
  if (is.na(v)) return("")
  if (unit == "x") sprintf("%.3g×", v) else sprintf("%.0f %s", v, unit)
}
md <- c(
  "# partlik benchmarks",
  "",
  sprintf("- Machine: %d CPUs, %s; %s; partlik %s, survival %s",
          machine$nproc, machine$cpu, machine$r, machine$partlik, machine$survival),
  sprintf("- Load average at start / end: %s / %s", machine$load, machine_end$load),
  sprintf("- Mode: %s; median of %d repetitions for fast calls, survival once at n = %s; targets judged on %s time",
          if (quick) "quick" else "full", BENCH$reps, fmt_n(N_MAIN), BENCH$clock),
  "- Elapsed time includes waiting for the CPU: when the load average exceeds the number of CPUs, compare the CPU column.",
  sprintf("- Run time: %.0f s", (proc.time() - started)[["elapsed"]]),
  "",
  "| metric | elapsed | CPU | target | met |",
  "|---|---:|---:|---|---|",
  sprintf("| %s | %s | %s | %s | %s |", summ$metric,
          mapply(fmt_val, summ$value_elapsed, summ$unit), mapply(fmt_val, summ$value_cpu, summ$unit),
          summ$target, summ$met),
  "",
  "Agreement of the compared results (survival vs partlik): relative difference of the log",
  "partial likelihood, largest difference of the martingale residuals, relative difference",
  "of the 10 × 10 information matrix, difference of the concordance:",
  "",
  "| n | log-likelihood | martingale | information | concordance |",
  "|---:|---:|---:|---:|---:|",
  sprintf("| %s | %.1e | %.1e | %.1e | %.1e |", fmt_n(AGREEMENT$n), AGREEMENT$loglik,
          AGREEMENT$martingale, AGREEMENT$information, AGREEMENT$concordance),
  "",
  "Elapsed seconds (median) of the side-by-side calls:",
  "",
  "| n | fit partlik | fit survival | info partlik | info survival | concordance partlik | concordance survival |",
  "|---:|---:|---:|---:|---:|---:|---:|")
get_t <- function(section, what, n) {
  v <- tim$elapsed_s[tim$section == section & tim$what == what & tim$n == n]
  if (length(v)) sprintf("%.4g", v[1]) else "—"
}
for (n in c(N_SCALING, N_LARGE)) {
  md <- c(md, sprintf("| %s | %s | %s | %s | %s | %s | %s |", fmt_n(n),
    get_t(if (n == N_LARGE) "fit-growth" else "fit", "cox_compute (efron, start/stop)", n),
    get_t("fit", "coxph(~offset(eta)) + martingale", n),
    get_t("information", "cox_information_matmat", n),
    get_t("information", "coxph(10 covariates, iter.max=0)", n),
    get_t("concordance", "cox_concordance (start/stop)", n),
    get_t("concordance", "concordance(Surv(start,stop,status)~pred)", n)))
}
md <- c(md, "", "All timings are in `results.csv`; the plot is `scaling.png`.")
writeLines(md, file.path(BENCH$out, "table.md"))

# printed summary
section("summary")
w <- max(nchar(summ$metric))
cat(sprintf("%-*s %12s %12s  %-8s %s\n", w, "metric", "elapsed", "cpu", "target", "met"))
for (i in seq_len(nrow(summ)))
  cat(sprintf("%-*s %12s %12s  %-8s %s\n", w, summ$metric[i],
              fmt_val(summ$value_elapsed[i], summ$unit[i]), fmt_val(summ$value_cpu[i], summ$unit[i]),
              summ$target[i], summ$met[i]))
cat("\n")
cat(sprintf("agreement at n=%s: loglik %.1e, martingale %.1e, information %.1e, concordance %.1e\n",
            fmt_n(AGREEMENT$n), AGREEMENT$loglik, AGREEMENT$martingale, AGREEMENT$information,
            AGREEMENT$concordance), sep = "")
cat(sprintf("machine: %d CPUs, %s, %s; load at start %s, at end %s\n", machine$nproc,
            machine$cpu, machine$r, machine$load, machine_end$load))
cat(sprintf("wrote %s/{results.csv, summary.csv, table.md, scaling.png} in %.0f s\n", BENCH$out,
            (proc.time() - started)[["elapsed"]]))
