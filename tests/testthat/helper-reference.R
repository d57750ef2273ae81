# The brute-force reference of the whole suite, written from the definitions:
# every risk set is found by scanning all observations and summed directly over
# its members, every pair is visited. Nothing is sorted or accumulated across
# risk sets, so it shares no code path with the package's running sums. It is
# slow (quadratic in n, the information matrix cubic) and meant for fixtures
# of up to a few thousand observations.
#
# Survival data are a list or data frame `d` with `stop`, `status` and
# optionally `start` (entry time; missing or -Inf means at risk from the
# beginning), `weight` (case weights, default 1) and `strata` (any vector,
# default one stratum). Observation j is at risk at time t when
# start_j < t <= stop_j, in the same stratum. Ties are "breslow" or "efron".
#
# Numerics. A risk set's risks w_j exp(eta_j) are formed relative to its own
# largest one: shift = max(eta_j + log w_j) over its members of positive weight,
# risk_j = exp(eta_j + log w_j - shift) in (0, 1]. So no exponential overflows,
# the largest risk is 1 and the sum never underflows, for any finite eta and
# any positive weights down to the subnormals. Every quantity is then built
# from the probabilities risk_j / sum(risk) and from log(sum) + shift, sums of
# non-negative terms only: Efron's reduced sums are summed over the members
# with their reduced factors (never a total minus a fraction of the tied
# ones), tie-group weight totals are summed over the group, variances are
# centred sums of squares, and 1 - p is formed as the sum of the other
# probabilities where p is large.

ref_columns <- function(d) {
  n <- length(d$stop)
  list(n = n,
       start = if (is.null(d$start)) rep(-Inf, n) else d$start,
       stop = d$stop,
       status = d$status,
       weight = if (is.null(d$weight)) rep(1, n) else d$weight,
       strata = if (is.null(d$strata) || length(d$strata) == 0) rep(0L, n) else d$strata)
}

# One entry per stratum and distinct time at which an observation with
# positive weight has an event, ordered by stratum and time: `events` are
# those counted events, `at_risk` every observation at risk then (events and
# zero weights included).
ref_event_groups <- function(d) {
  x <- ref_columns(d)
  counted <- which(x$status == 1 & x$weight > 0)
  keys <- unique(data.frame(stratum = x$strata[counted], time = x$stop[counted]))
  keys <- keys[order(keys$stratum, keys$time), , drop = FALSE]
  lapply(seq_len(nrow(keys)), function(g) {
    s <- keys$stratum[g]
    t <- keys$time[g]
    same <- x$strata == s
    list(stratum = s, time = t,
         events = counted[x$strata[counted] == s & x$stop[counted] == t],
         at_risk = which(same & x$start < t & x$stop >= t))
  })
}

# Efron's fractions 0, 1/d, ..., (d-1)/d of a group of d events; zeros for Breslow.
ref_fractions <- function(d, ties) if (ties == "efron") (seq_len(d) - 1) / d else rep(0, d)

# The steps of one event group at eta. A group of d events with total weight W
# contributes d steps of weight W / d. Step k is a multinomial over the risk
# set: member j has risk factor c_j = 1 - fraction_k if it is one of the
# group's events and 1 otherwise, and probability
#   p_j = c_j w_j exp(eta_j) / S_k,   S_k = sum over the risk set of c_j w_j exp(eta_j).
# Each step holds `p` (over all n observations, 0 outside the risk set),
# `c` (the risk factors, 0 outside), `log_sum` = log S_k, and `shift` and
# `log_relative_sum` with log S_k = shift + log_relative_sum.
ref_steps <- function(x, eta, group, ties) {
  R <- group$at_risk
  D <- group$events
  positive <- R[x$weight[R] > 0]
  shift <- max(eta[positive] + log(x$weight[positive]))
  risk <- numeric(x$n)
  risk[positive] <- exp(eta[positive] + log(x$weight[positive]) - shift)
  lapply(ref_fractions(length(D), ties), function(fraction) {
    c <- numeric(x$n)
    c[R] <- 1
    c[D] <- 1 - fraction
    q <- c * risk
    total <- sum(q)
    list(p = q / total, c = c, log_sum = log(total) + shift, shift = shift,
         log_relative_sum = log(total))
  })
}

# Every event group at eta with its total weight `W`, its number of events
# `d` and its `steps`; each step weighs W / d.
ref_walk <- function(d, eta, ties) {
  x <- ref_columns(d)
  lapply(ref_event_groups(d), function(g) {
    g$W <- sum(x$weight[g$events])
    g$d <- length(g$events)
    g$steps <- ref_steps(x, eta, g, ties)
    g
  })
}

# p_i (1 - p_i) for every entry of a probability vector, with 1 - p_i summed
# over the other entries where p_i is large (at most one entry exceeds 1/2).
ref_p_one_minus_p <- function(p) {
  rest <- 1 - p
  for (i in which(p > 0.5)) rest[i] <- sum(p[-i])
  p * rest
}

# The fit as pl_fit() reports it: log partial likelihood, saturated
# log-likelihood, deviance 2 (loglik_sat - loglik), and the gradient and
# diagonal Hessian of the deviance in eta.
#
# A group with events D (d of them, total weight W) contributes
#   sum_{i in D} w_i eta_i - (W / d) sum_k log S_k
# to the log partial likelihood and -W log W - (W / d) sum_k log(1 - fraction_k)
# to the saturated one. The gradient of the log partial likelihood is
# w_i status_i - sum over steps of (W / d) p_i, minus its Hessian is the
# information, the sum over steps of (W / d) (diag(p) - p p').
ref_fit <- function(d, eta, ties) {
  w <- ref_columns(d)$weight
  loglik <- 0
  loglik_sat <- 0
  deviance <- 0
  score <- numeric(length(eta))
  information_diag <- numeric(length(eta))
  for (g in ref_walk(d, eta, ties)) {
    D <- g$events
    fractions <- ref_fractions(g$d, ties)
    loglik <- loglik + sum(w[D] * eta[D])
    loglik_sat <- loglik_sat - g$W * log(g$W) - g$W / g$d * sum(log(1 - fractions))
    deviance <- deviance + ref_group_deviance(g, eta, w, fractions)
    score[D] <- score[D] + w[D]
    for (step in g$steps) {
      loglik <- loglik - g$W / g$d * step$log_sum
      score <- score - g$W / g$d * step$p
      information_diag <- information_diag + g$W / g$d * ref_p_one_minus_p(step$p)
    }
  }
  list(deviance = deviance, loglik_sat = loglik_sat, loglik = loglik,
       gradient = -2 * score, diag_hessian = 2 * information_diag)
}

# A group's share of the deviance, 2 (its saturated minus its own log
# likelihood), written free of the scale of the weights and of the shift so
# that neither cancels: with a_i = eta_i + log w_i - shift (<= 0) and the
# relative sums s_k = S_k / exp(shift), it is
#   2 [(W / d) sum_k log(s_k / (1 - fraction_k)) - sum_D w_i a_i - sum_D w_i log(W / w_i)].
ref_group_deviance <- function(g, eta, w, fractions) {
  D <- g$events
  shift <- g$steps[[1]]$shift
  log_relative <- vapply(g$steps, function(step) step$log_relative_sum, 0)
  2 * (g$W / g$d * sum(log_relative - log(1 - fractions)) -
         sum(w[D] * (eta[D] + log(w[D]) - shift)) - sum(w[D] * log(g$W / w[D])))
}

# Information matrix, minus the Hessian of the log partial likelihood in eta
# (n x n).
ref_information <- function(d, eta, ties) {
  info <- matrix(0, length(eta), length(eta))
  for (g in ref_walk(d, eta, ties)) {
    for (step in g$steps) {
      term <- -tcrossprod(step$p)
      diag(term) <- ref_p_one_minus_p(step$p)
      info <- info + g$W / g$d * term
    }
  }
  info
}

# Directional derivative of the information along u, applied to V:
# d/dt I(eta + t u) V at t = 0. A step's probabilities move by
# dp = p (u - sum(p u)), so its term diag(p) - p p' moves by
# diag(dp) - dp p' - p dp'.
ref_information_derivative <- function(d, eta, ties, u, V) {
  V <- as.matrix(V)
  out <- matrix(0, nrow(V), ncol(V))
  for (g in ref_walk(d, eta, ties)) {
    for (step in g$steps) {
      p <- step$p
      dp <- p * (u - sum(p * u))
      out <- out + g$W / g$d * (dp * V - tcrossprod(dp, crossprod(V, p)) -
                                  tcrossprod(p, crossprod(V, dp)))
    }
  }
  out
}

# Expected events of every observation: exp(eta_i) times the baseline hazard
# over the times at which it is at risk, with Efron's reduced factor in its
# own tie group; that is the sum over steps of (W / d) c_i exp(eta_i) / S_k,
# formed as one exponential so that nothing overflows or underflows on the way.
ref_expected <- function(d, eta, ties) {
  out <- numeric(length(eta))
  for (g in ref_walk(d, eta, ties)) {
    for (step in g$steps) {
      R <- which(step$c > 0)
      out[R] <- out[R] + exp(log(g$W / g$d * step$c[R]) + eta[R] - step$log_sum)
    }
  }
  out
}

# Baseline hazard (eta = 0) at each event group, ordered by stratum and time:
# the increment is the sum over steps of (W / d) / S_k.
ref_basehaz <- function(d, eta, ties) {
  groups <- ref_walk(d, eta, ties)
  hazard <- vapply(groups, function(g) {
    sum(vapply(g$steps, function(step) exp(log(g$W / g$d) - step$log_sum), 0))
  }, 0)
  stratum <- vapply(groups, function(g) as.integer(g$stratum), 0L)
  data.frame(time = vapply(groups, function(g) g$time, 0), hazard = hazard,
             cumulative_hazard = ave(hazard, stratum, FUN = cumsum), stratum = stratum)
}

# Risk-weighted mean of x over a step's risk set.
ref_step_mean <- function(step, x) sum(step$p * x)

# Residuals of a covariate x at eta, as pl_residuals() gives them:
# "schoenfeld": at every counted event x_i minus the mean over the group's
#   steps of the risk-weighted mean of x, 0 for every other observation;
# "score": case-weighted, each observation's share of the derivative of the
#   log partial likelihood along x: w_i times its Schoenfeld residual, minus
#   the sum over steps of (W / d) p_i (x_i - step mean);
# "martingale": status minus expected events.
ref_residuals <- function(d, eta, ties, x = NULL, type = "martingale") {
  cols <- ref_columns(d)
  if (type == "martingale")
    return(cols$status - ref_expected(d, eta, ties))
  event_part <- numeric(length(eta))
  risk_part <- numeric(length(eta))
  for (g in ref_walk(d, eta, ties)) {
    for (step in g$steps) {
      centred <- x - ref_step_mean(step, x)
      event_part[g$events] <- event_part[g$events] + centred[g$events] / g$d
      risk_part <- risk_part + g$W / g$d * step$p * centred
    }
  }
  if (type == "schoenfeld") event_part else cols$weight * event_part - risk_part
}

# Risk-set variance of z at every counted event (the risk-weighted variance
# over each step's risk set, averaged over the group's steps), 0 elsewhere.
ref_risk_var <- function(d, eta, ties, z) {
  out <- numeric(length(eta))
  for (g in ref_walk(d, eta, ties)) {
    for (step in g$steps) {
      v <- sum(step$p * (z - ref_step_mean(step, z))^2)
      out[g$events] <- out[g$events] + v / g$d
    }
  }
  out
}

# Weighted concordance over all pairs: for every event i and every other
# observation j of its stratum still at risk at i's time (started before it,
# and stopped after it or censored at it), the pair has weight w_i w_j; it is
# concordant when pred_i > pred_j and counts half when they are equal.
# Returns c(concordant, comparable).
ref_concordance <- function(d, pred, weight = ref_columns(d)$weight) {
  x <- ref_columns(d)
  totals <- c(0, 0)
  for (i in which(x$status != 0)) {
    t <- x$stop[i]
    j <- which(x$strata == x$strata[i] & x$start < t &
                 (x$stop > t | (x$stop == t & x$status == 0)))
    w <- weight[i] * weight[j]
    totals <- totals + c(sum(w * ((pred[i] > pred[j]) + 0.5 * (pred[i] == pred[j]))), sum(w))
  }
  totals
}

# Each observation's shares of the pairs behind coxph's concordance standard
# error, every pair visited: the weight of its partners in concordant pairs
# less that in discordant ones, and the weight of its partners in all pairs
# not tied in y (an event i and a row j at risk at i's time that is not an
# event at that time).
ref_concordance_shares <- function(d, pred, weight = ref_columns(d)$weight) {
  x <- ref_columns(d)
  difference <- comparable <- numeric(x$n)
  for (i in which(x$status != 0)) {
    t <- x$stop[i]
    for (j in which(x$strata == x$strata[i] & x$start < t &
                      (x$stop > t | (x$stop == t & x$status == 0)))) {
      sign <- sign(pred[i] - pred[j])
      difference[c(i, j)] <- difference[c(i, j)] + sign * weight[c(j, i)]
      comparable[c(i, j)] <- comparable[c(i, j)] + weight[c(j, i)]
    }
  }
  list(difference = difference, comparable = comparable)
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

# X' I X by its definition: each step's risk-weighted covariance of the rows
# of X over its risk set, formed in two passes (the mean, then the deviations
# about it), so that it keeps its digits however far the rows that left
# spread.
ref_information_crossprod <- function(d, eta, ties, X) {
  X <- as.matrix(X)
  info <- matrix(0, ncol(X), ncol(X))
  for (g in ref_walk(d, eta, ties)) {
    for (step in g$steps) {
      deviation <- sweep(X, 2, colSums(step$p * X))
      info <- info + g$W / g$d * crossprod(deviation, step$p * deviation)
    }
  }
  info
}
