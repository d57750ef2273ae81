# Brute-force references written straight from the definitions: every risk set
# and every pair is enumerated, nothing is sorted or accumulated. They are slow
# (quadratic or worse) and meant for small data sets only.
#
# Data are given as plain vectors: start (-Inf when an observation is at risk
# from the beginning), stop, status (0/1), case weight, and optionally strata
# (NULL or one code per observation).

# One entry per distinct (stratum, event time) with at least one event of
# positive weight: the counted events and the risk set at that time.
ref_event_groups <- function(start, stop, status, weight, strata = NULL) {
  n <- length(stop)
  if (is.null(strata) || length(strata) == 0) strata <- rep(0L, n)
  counted <- which(status == 1 & weight > 0)
  keys <- unique(cbind(stop[counted], strata[counted]))
  lapply(seq_len(nrow(keys)), function(g) {
    t <- keys[g, 1]
    s <- keys[g, 2]
    list(time = t,
         events = counted[stop[counted] == t & strata[counted] == s],
         at_risk = which(strata == s & start < t & stop >= t))
  })
}

# Cox log partial likelihood of the linear predictor eta with case weights,
# Efron's or Breslow's handling of ties, its gradient with respect to eta, the
# information matrix (minus its Hessian, in closed form) and the saturated
# log-likelihood (the value for a model that fits every tie group exactly).
#
# At an event time with counted events D (d of them, total weight W, mean
# weight W / d) and risk set R, with r = weight * exp(eta):
#   contribution = sum_{i in D} w_i eta_i - (W / d) sum_{k = 0}^{d - 1} log S_k,
#   S_k = sum_{j in R} r_j - c_k sum_{j in D} r_j,
# where c_k = k / d under Efron's method and 0 under Breslow's.
ref_cox <- function(eta, start, stop, status, weight, strata = NULL, ties = "efron") {
  n <- length(eta)
  r <- weight * exp(eta)
  loglik <- 0
  loglik_sat <- 0
  gradient <- weight * status
  information <- matrix(0, n, n)
  for (G in ref_event_groups(start, stop, status, weight, strata)) {
    D <- G$events
    d <- length(D)
    total <- sum(weight[D])
    mean_weight <- total / d
    in_risk_set <- numeric(n)
    in_risk_set[G$at_risk] <- 1
    in_group <- numeric(n)
    in_group[D] <- 1
    fractions <- if (ties == "efron") (seq_len(d) - 1) / d else rep(0, d)
    loglik <- loglik + sum(weight[D] * eta[D])
    loglik_sat <- loglik_sat - total * log(total) - mean_weight * sum(log(1 - fractions))
    for (c in fractions) {
      q <- r * (in_risk_set - c * in_group)  # derivative of S_k with respect to eta
      S <- sum(q)
      loglik <- loglik - mean_weight * log(S)
      gradient <- gradient - mean_weight * q / S
      information <- information + mean_weight * (diag(q, n) / S - tcrossprod(q) / S^2)
    }
  }
  list(loglik = loglik, loglik_sat = loglik_sat, gradient = gradient,
       information = information)
}

# Directional derivative of the information matrix along u, applied to V:
# central differences of the closed-form information.
ref_information_derivative <- function(u, V, eta, ..., h = 1e-5) {
  up <- ref_cox(eta + h * u, ...)$information
  down <- ref_cox(eta - h * u, ...)$information
  (up - down) %*% V / (2 * h)
}

# Weighted concordance over all pairs: for every event i and every other
# observation j of its stratum still at risk at i's time (started before it,
# and stopped after it or censored at it), the pair has weight w_i w_j; it is
# concordant when pred_i > pred_j and counts half when they are equal.
ref_concordance <- function(pred, start, stop, status, weight, strata = NULL) {
  n <- length(pred)
  if (is.null(strata) || length(strata) == 0) strata <- rep(0L, n)
  concordant <- 0
  comparable <- 0
  for (i in which(status != 0)) {
    for (j in seq_len(n)) {
      if (j == i || strata[j] != strata[i] || !(start[j] < stop[i])) next
      if (stop[j] < stop[i] || (stop[j] == stop[i] && status[j] != 0)) next
      w <- weight[i] * weight[j]
      comparable <- comparable + w
      concordant <- concordant + w * ((pred[i] > pred[j]) + 0.5 * (pred[i] == pred[j]))
    }
  }
  c(concordant = concordant, comparable = comparable)
}

# A small random survival data set with tied times, zero and unequal weights,
# optional left truncation and strata.
ref_random_data <- function(n) {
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

# Collects comparisons in a loop for one expectation at the end: a few thousand
# testthat expectations would cost far more than the computations. A
# difference is relative to the mean size of the target, as in all.equal.
ref_comparisons <- function() {
  self <- new.env()
  self$mismatches <- character(0)
  self$count <- 0
  self$compare <- function(current, target, tolerance, what) {
    self$count <- self$count + 1
    current <- c(current)
    target <- c(target)
    scale <- mean(abs(target))
    difference <- mean(abs(current - target)) / if (scale > tolerance) scale else 1
    if (length(current) != length(target) || !(difference <= tolerance))
      self$mismatches <- c(self$mismatches, sprintf("%s: difference %g", what, difference))
  }
  self
}
