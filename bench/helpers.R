# Helpers for bench/run.R: simulated data, timing, resident memory, records.

# Simulated counting-process data with left truncation and tied stop times.
# Entry times are uniform on [0, 2), event and censoring times are exponential
# after entry; times are rounded to 0.01 so that stop times tie heavily at
# large n (about 2000 distinct values at n = 1e6). With p > 0 the linear
# predictor comes from p standard-normal covariates; with p = 0 it is drawn
# directly (used for the largest n, where a covariate matrix is not needed).
simulate_data <- function(n, p = 10, seed = 20240601) {
  set.seed(seed)
  n <- as.integer(n)
  if (p > 0) {
    X <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
    beta <- rep(c(0.3, -0.2), length.out = p)
    eta <- drop(X %*% beta)
  } else {
    X <- NULL
    beta <- numeric(0)
    eta <- rnorm(n, sd = 0.5)
  }
  entry <- runif(n, 0, 2)
  event_time <- entry + rexp(n, 0.5 * exp(eta))
  censor_time <- entry + rexp(n, 0.2)
  status <- as.integer(event_time <= censor_time)
  # round on an integer grid of 0.01, so that equal grid points give identical
  # doubles (the reference package treats nearly equal times as tied)
  start_tick <- floor(entry * 100)
  stop_tick <- pmax(ceiling(pmin(event_time, censor_time) * 100), start_tick + 1)
  start <- start_tick / 100
  stop <- stop_tick / 100
  list(n = n, start = start, stop = stop, status = status, weight = rep(1, n),
       X = X, beta = beta, eta = eta)
}

# Median elapsed and CPU (user + system) seconds of fun() over repetitions,
# after a garbage collection. The first call is a warm-up that is dropped when it is fast; when it takes
# longer than `slow` seconds it is kept and only `slow_reps` calls are made in
# all. Calls faster than `min_time` are repeated in an inner loop and divided.
# once = TRUE times a single call (used for the slow reference calls); collect
# = TRUE collects before every repetition whatever its time.
time_call <- function(fun, reps = BENCH$reps, once = FALSE, slow = 2, slow_reps = 3,
                      min_time = 0.05, collect = NULL) {
  one <- function(inner, collect) {
    if (collect) gc(FALSE)
    t0 <- proc.time()
    for (i in seq_len(inner)) fun()
    d <- proc.time() - t0
    c(elapsed = d[["elapsed"]], cpu = d[["user.self"]] + d[["sys.self"]]) / inner
  }
  first <- one(1L, TRUE)
  if (once) return(c(first, reps = 1))
  # a full collection costs tens of milliseconds with large data in memory:
  # collect before each repetition only of the slower calls
  if (is.null(collect)) collect <- first[["elapsed"]] > 0.5
  if (first[["elapsed"]] > slow) {
    runs <- rbind(first, t(vapply(seq_len(slow_reps - 1L), function(i) one(1L, TRUE), numeric(2))))
  } else {
    inner <- if (first[["elapsed"]] < min_time)
      as.integer(min(1000, ceiling(min_time / max(first[["elapsed"]], 1e-4)))) else 1L
    runs <- t(vapply(seq_len(reps), function(i) one(inner, collect), numeric(2)))
  }
  c(elapsed = median(runs[, "elapsed"]), cpu = median(runs[, "cpu"]), reps = nrow(runs))
}

# Collected timings: one row per measurement.
TIMINGS <- new.env()
TIMINGS$rows <- list()
record <- function(section, what, impl, n, k, t) {
  TIMINGS$rows[[length(TIMINGS$rows) + 1L]] <- data.frame(
    section = section, what = what, impl = impl, n = n, k = k,
    elapsed_s = unname(t[["elapsed"]]), cpu_s = unname(t[["cpu"]]), reps = unname(t[["reps"]]),
    stringsAsFactors = FALSE)
  cat(sprintf("  %-14s %-34s %-9s n=%-9s k=%-5s %9.4f s elapsed %9.4f s cpu (%d reps)\n",
              section, what, impl, format(n, scientific = TRUE), k, t[["elapsed"]], t[["cpu"]],
              as.integer(t[["reps"]])))
  flush.console()
  invisible(t)
}
timings <- function() do.call(rbind, TIMINGS$rows)

# Summary metrics: a ratio (or other figure) with its target.
SUMMARY <- new.env()
SUMMARY$rows <- list()
# value_* are the figures on the elapsed and the CPU clock; `better` says which
# side of the target passes ("ge": value >= target, "le": value <= target).
add_metric <- function(metric, value_elapsed, value_cpu, target = NA_real_, better = "ge",
                       unit = "x") {
  judged <- if (BENCH$clock == "cpu") value_cpu else value_elapsed
  met <- if (is.na(target)) NA else if (better == "ge") judged >= target else judged <= target
  SUMMARY$rows[[length(SUMMARY$rows) + 1L]] <- data.frame(
    metric = metric, value_elapsed = value_elapsed, value_cpu = value_cpu, unit = unit,
    target = if (is.na(target)) "" else paste(if (better == "ge") ">=" else "<=", format(target)),
    met = if (is.na(met)) "" else if (met) "yes" else "NO",
    stringsAsFactors = FALSE)
}
summary_table <- function() do.call(rbind, SUMMARY$rows)

# Ratio a / b of two timings, on both clocks.
ratio <- function(a, b) c(elapsed = a[["elapsed"]] / b[["elapsed"]], cpu = a[["cpu"]] / b[["cpu"]])

# Resident set size of this process in bytes (Linux).
rss_bytes <- function() {
  line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^VmRSS:\\s*([0-9]+).*$", "\\1", line)) * 1024
}

machine_info <- function() {
  cpu <- tryCatch({
    l <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
    if (length(l)) trimws(sub("^model name\\s*:", "", l[1])) else NA_character_
  }, error = function(e) NA_character_)
  nproc <- tryCatch(as.integer(system("nproc", intern = TRUE)),
                    error = function(e) parallel::detectCores())
  load <- tryCatch(paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " "),
                   error = function(e) NA_character_)
  list(cpu = cpu, nproc = nproc, r = R.version.string, load = load,
       partlik = as.character(utils::packageVersion("partlik")),
       survival = as.character(utils::packageVersion("survival")))
}

fmt_n <- function(n) formatC(n, format = "e", digits = 0)
