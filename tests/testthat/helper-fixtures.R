# Data sets and model builders shared by the test files. Every quantity they
# are checked against comes from helper-reference.R or from survival.

# A small data set with everything that makes the sums delicate: left
# truncation mixed with observations at risk from the beginning, unequal
# weights, a three-way tie with unequal weights, a tie that includes a
# zero-weight event, a censored stop at a tie, entries at event times, and an
# event whose weight is zero. With `strata = TRUE` it also gets a strata column
# splitting it into two strata that each have tied events.
small_fixture <- function(strata = FALSE) {
  d <- data.frame(
    start  = c(-Inf,  0,   1,   2, -Inf, 0,   3,   1, -Inf, 2,   0,   4,  -Inf, 1),
    stop   = c(3,     3,   3,   5,  2,   3,   5,   4,  4,   5,   6,   6,   5,   2),
    status = c(1L,    1L,  0L,  1L, 1L,  1L,  1L,  0L, 1L,  1L,  0L,  1L,  0L,  1L),
    weight = c(1,     2,   1,   0.5, 1,  0,   1.5, 1,  2,   1,   1,   3,   0.7, 1.2))
  if (strata) d$strata <- c(2L, 1L, 2L, 1L, 2L, 1L, 2L, 1L, 1L, 2L, 1L, 2L, 1L, 2L)
  d
}

# The native model of a data set in the reference's layout, through the
# registered constructor; stratified exactly when `d` has a strata column
# (integer codes).
native_model <- function(d, ties = "efron") {
  x <- ref_columns(d)
  partlik:::cox_new(as.numeric(x$start), as.numeric(x$stop), as.integer(x$status),
                    if (is.null(d$strata)) integer(0) else as.integer(d$strata),
                    as.numeric(x$weight), ties == "efron")
}

# A larger random data set with everything that makes risk sets awkward: tied
# stop times (events tied with events and with censorings), left truncation
# (some entries coincide with other rows' stop times), unequal and zero case
# weights, tied predictions and three strata with unsorted, negative codes;
# two covariates x and z and a linear predictor eta.
random_fixture <- function(n = 60, seed = 1) {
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

# A small random survival data set drawn from R's current stream, with tied
# times, zero and unequal weights, and sometimes left truncation and strata;
# with a ties method and a linear predictor.
random_data <- function(n) {
  stop <- sample(1:6, n, replace = TRUE)
  status <- rbinom(n, 1, 0.7)
  start <- rep(-Inf, n)
  if (runif(1) < 0.5) {
    # Integer starts so that some equal another observation's stop time.
    truncated <- runif(n) < 0.7
    start[truncated] <- stop[truncated] - sample(1:4, sum(truncated), replace = TRUE)
  }
  weight <- switch(sample(3, 1),
                   rep(1, n),
                   sample(c(0, 1, 2, 3), n, replace = TRUE),
                   round(runif(n, 0.2, 3), 2) * (runif(n) > 0.15))
  strata <- if (runif(1) < 0.4) sample(c(-1L, 3L, 7L), n, replace = TRUE) else NULL
  list(start = start, stop = stop, status = status, weight = weight, strata = strata,
       ties = sample(c("efron", "breslow"), 1),
       eta = round(rnorm(n), 1))
}

# Builds and fits a partlik model on a random_fixture()-like data frame.
fitted_partlik <- function(d, ties = "efron", stratified = FALSE, left_truncated = TRUE,
                           eta = d$eta, weights = d$weight) {
  m <- partlik(d$stop, d$status, start = if (left_truncated) d$start, weights = weights,
               strata = if (stratified) d$strata, ties = ties)
  pl_fit(m, eta)
  m
}

# Calls check(m, dd, cs, label) for every combination of ties, strata and left
# truncation: m is the fitted model, dd the data as the reference should see
# them (no strata column when unstratified, starts at -Inf without
# truncation), cs the combination.
for_each_case <- function(d, check) {
  cases <- expand.grid(ties = c("breslow", "efron"), stratified = c(FALSE, TRUE),
                       left_truncated = c(FALSE, TRUE), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    m <- fitted_partlik(d, cs$ties, cs$stratified, cs$left_truncated)
    dd <- d
    if (!cs$left_truncated) dd$start <- -Inf
    if (!cs$stratified) dd$strata <- NULL
    check(m, dd, cs, paste(cs$ties, cs$stratified, cs$left_truncated))
  }
}

# survival's Cox fit of the same data with the coefficients held at beta
# (no iteration), so that its linear predictor is offset + X %*% beta.
survival_fit <- function(d, X, beta, ties, stratified, left_truncated, offset = NULL) {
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
survival_datasets <- function() {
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
survival_cases <- function() {
  expand.grid(dataset = c("lung", "heart"), ties = c("breslow", "efron"),
              stratified = c(FALSE, TRUE), weighted = c(FALSE, TRUE),
              stringsAsFactors = FALSE)
}

# One cross-check case: the data, the model fitted at eta = X beta, and the
# matching survival fit.
survival_case <- function(case) {
  ds <- survival_datasets()[[case$dataset]]
  d <- ds$data
  if (!case$weighted) d$weight <- 1
  X <- as.matrix(d[, c("x1", "x2")])
  eta <- drop(X %*% ds$beta)
  m <- partlik(d$stop, d$status, start = if (ds$left_truncated) d$start,
               weights = d$weight, strata = if (case$stratified) d$strata, ties = case$ties)
  pl_fit(m, eta)
  fit <- survival_fit(d, X, ds$beta, case$ties, case$stratified, ds$left_truncated)
  list(d = d, X = X, eta = eta, model = m, fit = fit,
       label = paste(case$dataset, case$ties, if (case$stratified) "stratified",
                     if (case$weighted) "weighted"))
}
