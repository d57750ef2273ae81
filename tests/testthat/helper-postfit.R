# Fixtures and brute-force references for the post-fit quantities: baseline
# hazard, expected events, residuals, risk-set variance and concordance.
#
# The brute-force functions work straight from the definitions, visiting every
# event time, every risk set and every pair, so they share no code path with
# the sorted cumulative sums of the package.

# A small data set with everything that makes risk sets awkward: tied stop
# times (events tied with events and with censorings), left truncation (some
# entries coincide with other rows' stop times), unequal and zero case
# weights, tied predictions and three strata with unsorted, negative codes.
postfit_fixture <- function(n = 60, seed = 1) {
  set.seed(seed)
  stop <- sample(1:12, n, replace = TRUE)
  start <- ifelse(runif(n) < 0.4, stop - sample(1:6, n, replace = TRUE), -Inf)
  status <- rbinom(n, 1, 0.7)
  weight <- sample(c(0, 0.5, 1, 2.5), n, replace = TRUE, prob = c(0.1, 0.3, 0.3, 0.3))
  data.frame(start = start, stop = stop, status = status, weight = weight,
             strata = sample(c(4L, -2L, 9L), n, replace = TRUE),
             x = round(rnorm(n), 1), z = sample(c(-1, 0, 1, 3), n, replace = TRUE),
             eta = round(rnorm(n, sd = 0.7), 2))
}

# Builds and fits a model on a fixture-like data frame.
pf_fit_model <- function(d, ties = "efron", stratified = FALSE, left_truncated = TRUE,
                      eta = d$eta, weights = d$weight) {
  start <- if (left_truncated) d$start else NULL
  m <- partlik(d$stop, d$status, start = start, weights = weights,
               strata = if (stratified) d$strata, ties = ties)
  pl_fit(m, eta)
  m
}

# Calls check(m, dd, cs, label) for every combination of ties, strata and left
# truncation: m is the fitted model, dd the data as the brute force should see
# them (starts at -Inf without truncation), cs the combination.
pf_for_each_case <- function(d, check) {
  cases <- expand.grid(ties = c("breslow", "efron"), stratified = c(FALSE, TRUE),
                       left_truncated = c(FALSE, TRUE), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    m <- pf_fit_model(d, cs$ties, cs$stratified, cs$left_truncated)
    dd <- d
    if (!cs$left_truncated) dd$start <- -Inf
    check(m, dd, cs, paste(cs$ties, cs$stratified, cs$left_truncated))
  }
}

# Observations at risk at time t: entered strictly before t, not yet left.
pf_bf_at_risk <- function(d, t, stratum = NULL) {
  start <- if (is.null(d$start)) rep(-Inf, nrow(d)) else d$start
  at <- start < t & d$stop >= t
  if (!is.null(stratum)) at <- at & d$strata == stratum
  at
}

# Event times as the definitions see them: per stratum, every stop time with
# at least one event of positive weight. Returns one row per (stratum, time)
# with the logical index of the tied events.
pf_bf_event_times <- function(d, stratified) {
  s <- if (stratified) d$strata else rep(0L, nrow(d))
  ev <- d$status == 1 & d$weight > 0
  keys <- unique(data.frame(stratum = s[ev], time = d$stop[ev]))
  keys[order(keys$stratum, keys$time), , drop = FALSE]
}

# For one event time, the Efron-reduced risk weights of each of the d steps
# (a list of d vectors over all observations), or the single Breslow one.
pf_bf_step_risks <- function(d, t, stratum, stratified, ties, r) {
  at <- pf_bf_at_risk(d, t, if (stratified) stratum)
  tied <- at & d$stop == t & d$status == 1 & d$weight > 0
  nd <- sum(tied)
  fractions <- if (ties == "efron") (seq_len(nd) - 1) / nd else rep(0, nd)
  lapply(fractions, function(f) r * at * (1 - f * tied))
}

# Baseline hazard at eta = 0, one row per (stratum, event time).
pf_bf_basehaz <- function(d, eta, ties, stratified) {
  r <- d$weight * exp(eta)
  keys <- pf_bf_event_times(d, stratified)
  keys$hazard <- vapply(seq_len(nrow(keys)), function(g) {
    t <- keys$time[g]
    tied <- d$stop == t & d$status == 1 & d$weight > 0 &
      (!stratified | d$strata == keys$stratum[g])
    steps <- pf_bf_step_risks(d, t, keys$stratum[g], stratified, ties, r)
    sum(mean(d$weight[tied]) / vapply(steps, sum, 0))
  }, 0)
  keys$cumulative_hazard <- ave(keys$hazard, keys$stratum, FUN = cumsum)
  keys
}

# Risk-set variance of z at every event, averaged over the tie group's steps.
pf_bf_risk_var <- function(d, eta, z, ties, stratified) {
  r <- d$weight * exp(eta)
  out <- numeric(nrow(d))
  keys <- pf_bf_event_times(d, stratified)
  for (g in seq_len(nrow(keys))) {
    t <- keys$time[g]
    tied <- d$stop == t & d$status == 1 & d$weight > 0 &
      (!stratified | d$strata == keys$stratum[g])
    steps <- pf_bf_step_risks(d, t, keys$stratum[g], stratified, ties, r)
    v <- vapply(steps, function(p) {
      p <- p / sum(p)
      sum(p * z^2) - sum(p * z)^2
    }, 0)
    out[tied] <- mean(v)
  }
  out
}

# Concordance from the pair rule: event i against every j of its stratum that
# entered before i's time and is still there (a longer stop, or a censoring at
# the same time). Returns c(concordant, comparable).
pf_bf_concordance <- function(pred, d, stratified = FALSE) {
  start <- if (is.null(d$start)) rep(-Inf, nrow(d)) else d$start
  s <- if (stratified) d$strata else rep(0L, nrow(d))
  conc <- comp <- 0
  for (i in which(d$status != 0)) {
    t <- d$stop[i]
    j <- which(s == s[i] & start < t & (d$stop > t | (d$stop == t & d$status == 0)))
    w <- d$weight[i] * d$weight[j]
    comp <- comp + sum(w)
    conc <- conc + sum(w * ((pred[j] < pred[i]) + 0.5 * (pred[j] == pred[i])))
  }
  c(conc, comp)
}

# survival's Cox fit of the same data with the coefficients held at beta
# (no iteration), so that its linear predictor is offset + X %*% beta.
pf_survival_fit <- function(d, X, beta, ties, stratified, left_truncated, offset = NULL) {
  dd <- data.frame(d, X)
  rhs <- paste(colnames(X), collapse = " + ")
  if (!is.null(offset)) {
    dd$offset_eta <- offset
    rhs <- paste(rhs, "+ offset(offset_eta)")
  }
  if (stratified) rhs <- paste(rhs, "+ strata(strata)")
  lhs <- if (left_truncated) "Surv(start, stop, status)" else "Surv(stop, status)"
  # Surv() and strata() are found by name, whether or not survival is attached.
  env <- list2env(list(Surv = survival::Surv, strata = survival::strata))
  survival::coxph(stats::as.formula(paste(lhs, "~", rhs), env = env), data = dd,
                  weights = weight, ties = ties, init = beta, iter.max = 0)
}

# Data sets shipped with survival, as (start, stop, status, weight, strata)
# with two covariates. lung is right-censored with many ties; heart is
# start/stop data whose starts coincide with earlier stop times.
pf_survival_datasets <- function() {
  set.seed(20)
  lung <- stats::na.omit(survival::lung[, c("time", "status", "age", "ph.ecog", "sex")])
  lung <- data.frame(start = 0, stop = lung$time, status = lung$status - 1,
                     weight = runif(nrow(lung), 0.3, 3), strata = as.integer(lung$sex),
                     x1 = lung$age, x2 = lung$ph.ecog)
  heart <- survival::heart
  heart <- data.frame(start = heart$start, stop = heart$stop, status = heart$event,
                      weight = runif(nrow(heart), 0.3, 3),
                      strata = as.integer(heart$transplant) + 6L,
                      x1 = heart$age, x2 = heart$surgery)
  list(lung = list(data = lung, left_truncated = FALSE, beta = c(0.017, -0.3)),
       heart = list(data = heart, left_truncated = TRUE, beta = c(0.03, -0.6)))
}

# Every combination the survival cross-checks run over.
pf_survival_cases <- function() {
  expand.grid(dataset = c("lung", "heart"), ties = c("breslow", "efron"),
              stratified = c(FALSE, TRUE), weighted = c(FALSE, TRUE),
              stringsAsFactors = FALSE)
}

# One cross-check case: the data, the model fitted at eta = X beta, and the
# matching survival fit.
pf_survival_case <- function(case) {
  ds <- pf_survival_datasets()[[case$dataset]]
  d <- ds$data
  if (!case$weighted) d$weight <- 1
  X <- as.matrix(d[, c("x1", "x2")])
  eta <- drop(X %*% ds$beta)
  m <- partlik(d$stop, d$status, start = if (ds$left_truncated) d$start,
               weights = d$weight, strata = if (case$stratified) d$strata, ties = case$ties)
  pl_fit(m, eta)
  fit <- pf_survival_fit(d, X, ds$beta, case$ties, case$stratified, ds$left_truncated)
  list(d = d, X = X, eta = eta, model = m, fit = fit,
       label = paste(case$dataset, case$ties, if (case$stratified) "stratified",
                     if (case$weighted) "weighted"))
}
