# Benchmark of the penalized Cox path, side by side with one unpenalized
# survival::coxph fit on the same data.
#
#   bash tools/install-package.sh
#   R_LIBS=.build/lib Rscript bench/path.R           # full run (several minutes)
#   R_LIBS=.build/lib Rscript bench/path.R --quick   # every n divided by 10, p = 5000 by 10
#   ... bench/path.R --case=wide                      # one case: path, large or wide
#
# Cases: n = 1e5 start/stop rows with tied times and p = 100 (10 real
# effects), Efron: the 100-lambda lasso path through the formula interface,
# one coxph fit, and 10-fold cross-validation; n = 1e6 with p = 20; n = 1e4
# with p = 5000 (no coxph there). Elapsed and CPU seconds of one call each,
# and R's peak memory during the call beside the size of x. Writes
# bench/results/path.csv.

suppressPackageStartupMessages({
  library(survival)
  library(partlik)
})
quick <- "--quick" %in% commandArgs(TRUE) || nzchar(Sys.getenv("BENCH_QUICK"))
scale_n <- if (quick) 10 else 1
chosen <- sub("^--case=", "", grep("^--case=", commandArgs(TRUE), value = TRUE))
want <- function(case) length(chosen) == 0 || case %in% chosen

# Start/stop rows: entry uniform on [0, 2), exponential event and censoring
# times after it, all rounded up to a grid of 0.01 so that stop times tie.
simulate_path_data <- function(n, p, n_real = 10, seed = 1) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  beta <- c(rep(c(0.4, -0.3), length.out = min(n_real, p)), rep(0, p - min(n_real, p)))
  eta <- drop(x %*% beta)
  entry <- floor(runif(n, 0, 2) * 100)
  event <- entry / 100 + rexp(n, 0.5 * exp(eta))
  censor <- entry / 100 + rexp(n, 0.2)
  stop <- pmax(ceiling(pmin(event, censor) * 100), entry + 1)
  data.frame(start = entry / 100, stop = stop / 100, status = as.integer(event <= censor), x)
}

timed <- function(expr) {
  gc(reset = TRUE, verbose = FALSE)
  before <- sum(gc(verbose = FALSE)[, 2])
  t0 <- proc.time()
  value <- force(expr)
  d <- proc.time() - t0
  peak <- sum(gc(verbose = FALSE)[, 6])
  list(value = value, elapsed = d[["elapsed"]], cpu = d[["user.self"]] + d[["sys.self"]],
       peak_mb = peak - before)
}

results <- list()
record <- function(case, what, run, x_mb, note = "") {
  results[[length(results) + 1]] <<- data.frame(case = case, what = what,
    elapsed = round(run$elapsed, 2), cpu = round(run$cpu, 2), peak_mb = round(run$peak_mb),
    x_mb = round(x_mb), note = note)
  cat(sprintf("%-26s %-34s elapsed %7.2f s  cpu %7.2f s  peak %6.0f MB (x %4.0f MB) %s\n",
              case, what, run$elapsed, run$cpu, run$peak_mb, x_mb, note))
}
x_size <- function(n, p) 8 * n * p / 2^20
ratio <- function(run, reference)
  sprintf("to coxph: elapsed x%.2f, cpu x%.2f", run$elapsed / reference$elapsed, run$cpu / reference$cpu)

# n = 1e5, p = 100: formula path, coxph, cross-validation.
if (want("path")) {
  n <- 1e5 / scale_n
  d <- simulate_path_data(n, 100)
  rhs <- paste(paste0("x", 1:100), collapse = " + ")
  formula <- as.formula(paste("Surv(start, stop, status) ~", rhs))
  case <- sprintf("n=%g p=100 start/stop", n)
  fit <- timed(coxph(formula, data = d, ties = "efron"))
  record(case, "coxph (one Efron fit)", fit, x_size(n, 100))
  path <- timed(pl_path(formula, data = d))
  record(case, "pl_path, 100 lambdas (formula)", path, x_size(n, 100),
         sprintf("%s, outer iterations %d, lambdas returned %d", ratio(path, fit),
                 sum(path$value$iterations), length(path$value$lambda)))
  set.seed(2)
  cv <- timed(pl_cv_path(formula, data = d, id = seq_len(n), n_folds = 10))
  record(case, "pl_cv_path, 10 folds", cv, x_size(n, 100),
         ratio(cv, fit))
  rm(d, fit, path, cv)
}

# n = 1e6, p = 20 (matrix interface).
if (want("large")) {
  n <- 1e6 / scale_n
  d <- simulate_path_data(n, 20)
  x <- as.matrix(d[, -(1:3)])
  surv <- Surv(d$start, d$stop, d$status)
  case <- sprintf("n=%g p=20 start/stop", n)
  fit <- timed(coxph(surv ~ x, ties = "efron"))
  record(case, "coxph (one Efron fit)", fit, x_size(n, 20))
  model <- partlik(surv)
  path <- timed(pl_path(x, model))
  record(case, "pl_path, 100 lambdas (matrix)", path, x_size(n, 20),
         sprintf("%s, lambdas returned %d", ratio(path, fit), length(path$value$lambda)))
  rm(d, x, surv, model, fit, path)
}

# n = 1e4, p = 5000: the strong rule and the active set keep the work near
# that of the active columns.
if (want("wide")) {
  n <- 1e4
  p <- 5000 / scale_n
  d <- simulate_path_data(n, p)
  x <- as.matrix(d[, -(1:3)])
  model <- partlik(Surv(d$start, d$stop, d$status))
  case <- sprintf("n=%g p=%g start/stop", n, p)
  sparse <- timed(pl_path(x, model, lambda_min_ratio = 0.05))
  record(case, "pl_path, 100 lambdas to 0.05 lambda_max", sparse, x_size(n, p),
         sprintf("df at the end %d", sparse$value$df[length(sparse$value$df)]))
  path <- timed(pl_path(x, model))
  record(case, "pl_path, 100 lambdas (default grid)", path, x_size(n, p),
         sprintf("df at the end %d, lambdas returned %d", path$value$df[length(path$value$df)],
                 length(path$value$lambda)))
}

out <- do.call(rbind, results)
dir.create(file.path("bench", "results"), showWarnings = FALSE)
name <- paste0("path", if (quick) "-quick", if (length(chosen)) paste0("-", chosen, collapse = ""), ".csv")
write.csv(out, file.path("bench", "results", name), row.names = FALSE)
