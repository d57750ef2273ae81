# Reference implementations of the Cox partial likelihood written straight from
# its definition: every risk set is found by scanning all observations, every
# sum is formed explicitly. They are slow (quadratic or worse) and meant for
# fixtures of a few dozen observations, as an oracle independent of the
# package's sorted cumulative sums.
#
# Survival data are a list or data frame `d` with `stop`, `status` and
# optionally `start` (entry time; missing or -Inf means at risk from the
# beginning), `weight` (case weights, default 1) and `strata` (any vector,
# default one stratum). Observation j is at risk at time t when
# start_j < t <= stop_j, in the same stratum. Ties are "breslow" or "efron".

brute_columns <- function(d) {
  n <- length(d$stop)
  list(n = n,
       start = if (is.null(d$start)) rep(-Inf, n) else d$start,
       stop = d$stop,
       status = d$status,
       weight = if (is.null(d$weight)) rep(1, n) else d$weight,
       strata = if (is.null(d$strata)) rep(1L, n) else d$strata)
}

# One entry per stratum and distinct time at which an observation with
# positive weight has an event: `members` are those events, `at_risk` every
# observation at risk then (members included).
brute_event_groups <- function(d) {
  x <- brute_columns(d)
  events <- which(x$status == 1 & x$weight > 0)
  keys <- unique(data.frame(s = x$strata[events], t = x$stop[events]))
  lapply(seq_len(nrow(keys)), function(g) {
    s <- keys$s[g]
    t <- keys$t[g]
    same <- x$strata == s
    list(members = which(same & x$stop == t & x$status == 1 & x$weight > 0),
         at_risk = which(same & x$start < t & x$stop >= t))
  })
}

# Efron's fractions 0, 1/d, ..., (d-1)/d of a group of d events; zeros for Breslow.
brute_fractions <- function(d, ties) if (ties == "efron") (seq_len(d) - 1) / d else rep(0, d)

# Log partial likelihood at the linear predictor eta. A group of d events with
# total weight D contributes sum(w * eta) over its members minus (D / d) times
# the sum over r of log(risk-set sum - fraction_r * the members' sum).
brute_loglik <- function(d, eta, ties) {
  x <- brute_columns(d)
  r <- x$weight * exp(eta)
  total <- 0
  for (g in brute_event_groups(d)) {
    m <- g$members
    frac <- brute_fractions(length(m), ties)
    total <- total + sum(x$weight[m] * eta[m]) -
      sum(x$weight[m]) / length(m) * sum(log(sum(r[g$at_risk]) - frac * sum(r[m])))
  }
  total
}

# Saturated log-likelihood: each group of d events with total weight D gives
# -D log D - (D / d) * sum(log(1 - fraction_r)).
brute_loglik_sat <- function(d, ties) {
  x <- brute_columns(d)
  total <- 0
  for (g in brute_event_groups(d)) {
    D <- sum(x$weight[g$members])
    k <- length(g$members)
    total <- total - D * log(D) - D / k * sum(log(1 - brute_fractions(k, ties)))
  }
  total
}

brute_deviance <- function(d, eta, ties) 2 * (brute_loglik_sat(d, ties) - brute_loglik(d, eta, ties))

# Information matrix (minus the Hessian of brute_loglik in eta), n x n. Each
# Efron step r of a group is a multinomial over its risk set with probabilities
# q_j = c_j * w_j exp(eta_j) / S_r (c_j = 1 - fraction_r for members, 1 for the
# others) and weight D / d, contributing (D / d) * (diag(q) - q q').
brute_information <- function(d, eta, ties) {
  x <- brute_columns(d)
  r <- x$weight * exp(eta)
  info <- matrix(0, x$n, x$n)
  for (g in brute_event_groups(d)) {
    m <- g$members
    k <- length(m)
    for (f in brute_fractions(k, ties)) {
      c <- numeric(x$n)
      c[g$at_risk] <- 1
      c[m] <- 1 - f
      q <- c * r / sum(c * r)
      info <- info + sum(x$weight[m]) / k * (diag(q, x$n) - tcrossprod(q))
    }
  }
  info
}

# Central finite differences. `f` maps a vector to a number (gradient, diagonal
# of the Hessian) or to a vector or matrix (directional derivative along u).
fd_gradient <- function(f, x, h = 1e-5) {
  vapply(seq_along(x), function(i) {
    e <- replace(numeric(length(x)), i, h)
    (f(x + e) - f(x - e)) / (2 * h)
  }, numeric(1))
}

fd_diag_hessian <- function(f, x, h = 1e-4) {
  fx <- f(x)
  vapply(seq_along(x), function(i) {
    e <- replace(numeric(length(x)), i, h)
    (f(x + e) - 2 * fx + f(x - e)) / h^2
  }, numeric(1))
}

fd_directional <- function(f, x, u, h = 1e-5) (f(x + h * u) - f(x - h * u)) / (2 * h)

# A small data set with everything that makes the sums delicate: left
# truncation mixed with observations at risk from the beginning, unequal
# weights, a three-way tie with unequal weights, a tie that includes a
# zero-weight event, a censored stop at a tie, entries at event times, and an
# event whose weight is zero. With `strata = TRUE` it also gets a strata column
# splitting it into two strata that each have tied events.
brute_fixture <- function(strata = FALSE) {
  d <- data.frame(
    start  = c(-Inf,  0,   1,   2, -Inf, 0,   3,   1, -Inf, 2,   0,   4,  -Inf, 1),
    stop   = c(3,     3,   3,   5,  2,   3,   5,   4,  4,   5,   6,   6,   5,   2),
    status = c(1L,    1L,  0L,  1L, 1L,  1L,  1L,  0L, 1L,  1L,  0L,  1L,  0L,  1L),
    weight = c(1,     2,   1,   0.5, 1,  0,   1.5, 1,  2,   1,   1,   3,   0.7, 1.2))
  if (strata) d$strata <- c(2L, 1L, 2L, 1L, 2L, 1L, 2L, 1L, 1L, 2L, 1L, 2L, 1L, 2L)
  d
}

# The native model of a data set in the layout above, through the registered
# constructor; stratified exactly when `d` has a strata column (integer codes).
native_model <- function(d, ties = "efron") {
  x <- brute_columns(d)
  partlik:::cox_new(as.numeric(x$start), as.numeric(x$stop), as.integer(x$status),
                    if (is.null(d$strata)) integer(0) else as.integer(d$strata),
                    as.numeric(x$weight), ties == "efron")
}
