# Exact answers for every finite eta: one table of adversarial cases (spread
# and shifted eta, weights over many orders of magnitude, start/stop rows whose
# risk rises with entry, a large covariate), each routine checked entry by
# entry against the brute-force reference of helper-reference.R, every entry
# to its own scale; then small random models in random call order. (Weights
# 1e300 next to 1e-300 in one risk set are checked in tests/cpp/test_fit.cpp,
# against long double: the reference's doubles underflow there.)

# |got - want| <= tol * scale for every entry.
expect_entrywise <- function(got, want, scale, label, tol = 1e-12) {
  bad <- which(!(abs(got - want) <= tol * scale + 1e-300))
  expect(length(bad) == 0,
         sprintf("%s: entries %s are %s, not %s", label, paste(head(bad, 3), collapse = ", "),
                 paste(signif(got[head(bad, 3)], 10), collapse = " "),
                 paste(signif(want[head(bad, 3)], 10), collapse = " ")))
}

# Start/stop rows on an integer grid whose risk rises with the entry time:
# the late small risk sets lie far below the early large ones, so a running
# difference of sums keeps none of their digits.
rising_risk <- function(n, spread, seed) {
  sampling_with_seed(seed, {
    start <- sample(0:(n %/% 4), n, replace = TRUE)
    stop <- start + sample(1:(n %/% 5), n, replace = TRUE)
    list(start = start, stop = stop, status = rbinom(n, 1, 0.7), weight = rep(1, n),
         eta = spread * start / max(start) + runif(n, 0, 0.5))
  })
}

exact_cases <- function() {
  lung <- na.omit(survival::lung[, c("time", "status", "meal.cal")])
  spread_weights <- sampling_with_seed(5, {
    n <- 60
    list(stop = sample(1:15, n, TRUE), status = rbinom(n, 1, 0.7),
         start = ifelse(runif(n) < 0.5, -Inf, sample(0:5, n, TRUE) - 0.5),
         weight = 10^runif(n, -8, 8), eta = rnorm(n))
  })
  small <- small_fixture()
  eta_small <- sin(seq_len(nrow(small)))
  cases <- list(
    "eta 0, 70" = list(d = list(stop = c(1, 2), status = c(1, 1)), eta = c(0, 70)),
    "eta 40 among censored" = list(d = list(stop = 1:5, status = c(1, 1, 1, 1, 0)),
                                   eta = c(0, 0, 0, 0, 40)),
    "lung, spread 50" = list(d = list(stop = lung$time, status = lung$status - 1),
                             eta = 0.03 * lung$meal.cal),
    "expected beyond exp()" = list(d = list(stop = 1:3, status = c(1, 1, 0)), eta = c(0, 0, 1500)),
    "underflow" = list(d = list(stop = 1:3, status = c(1, 1, 1)), eta = c(0, 0, -1600)),
    "shift +800" = list(d = small, eta = eta_small + 800),
    "shift -800" = list(d = small, eta = eta_small - 800),
    "spread 300" = list(d = small, eta = 300 * eta_small),
    "spread 1600" = list(d = small, eta = 1600 * eta_small),
    "weights 1e8, 1e-8" = list(d = list(stop = c(1, 2), status = c(1, 1), weight = c(1e8, 1e-8)),
                               eta = c(0, 0)),
    "entries, weights 1e-9, 1e8" = list(d = list(start = c(0, 1), stop = c(1, 2),
                                                 status = c(1, 1), weight = c(1e-9, 1e8)),
                                        eta = c(0, 0)),
    "entries, eta -30, 0" = list(d = list(start = c(0, 1), stop = c(1, 2), status = c(1, 1)),
                                 eta = c(-30, 0)),
    "weights over 16 orders" = list(d = spread_weights, eta = spread_weights$eta),
    "equal weights 1e-300" = list(d = list(stop = 1:3, status = c(1, 1, 0), weight = rep(1e-300, 3)),
                                  eta = c(0, 0, 0)),
    # hazards whose units lie beyond double range, and the expected events of
    # a row of weight zero far above the tiny weight that set its group's units
    "eta 710, 0" = list(d = list(stop = c(1, 2), status = c(1, 1)), eta = c(710, 0)),
    "entries, eta 1500, 0" = list(d = list(start = c(0, 0.5), stop = c(1, 2), status = c(1, 1)),
                                  eta = c(1500, 0)),
    "weight zero above 1e-9" = list(d = list(stop = c(1, 2), status = c(1, 0), weight = c(1e-9, 0)),
                                    eta = c(0, 700)),
    "weight zero near the largest double" = list(d = list(stop = c(1, 2), status = c(1, 0),
                                                          weight = c(1, 0)), eta = c(0, 709.5)))
  # Distinct stop times, most of them censored, entries between them: runs of
  # censored rows, each a group of its own, cut by the rows entering.
  censored_runs <- sampling_with_seed(11, {
    stop <- sample(80) + 0.5
    list(start = pmax(0, stop - sample(1:12, 80, TRUE)), stop = stop,
         status = rbinom(80, 1, 0.2), weight = 10^runif(80, -2, 2), eta = rnorm(80, sd = 3))
  })
  cases[["censored runs between entries"]] <- list(d = censored_runs, eta = censored_runs$eta)
  for (spread in c(25, 300, 700)) {
    d <- rising_risk(300, spread, seed = 7)
    cases[[paste("start/stop rising risk, spread", spread)]] <- list(d = d, eta = d$eta)
  }
  cases
}

build <- function(d, ties) {
  x <- ref_columns(d)
  partlik(x$stop, x$status, start = if (all(x$start == -Inf)) NULL else x$start,
          weights = x$weight, ties = ties)
}

test_that("every routine is exact on the adversarial cases, entry by entry", {
  for (name in names(cases <- exact_cases())) {
    for (ties in c("efron", "breslow")) {
      d <- cases[[name]]$d
      eta <- cases[[name]]$eta
      label <- paste(name, ties)
      x <- ref_columns(d)
      m <- build(d, ties)
      fit <- pl_fit(m, eta)
      ref <- ref_fit(d, eta, ties)
      expected <- ref_expected(d, eta, ties)
      # Each gradient entry to the size of its two terms, w status and w expected.
      scale <- 2 * x$weight * (x$status + expected)
      expect_entrywise(fit$gradient, ref$gradient, scale, paste(label, "gradient"))
      expect_entrywise(fit$diag_hessian, ref$diag_hessian, 2 * scale, paste(label, "diag"))
      expect_entrywise(fit$deviance, ref$deviance, abs(ref$deviance) + abs(ref$loglik_sat) + 1,
                       paste(label, "deviance"))
      # The log-likelihood to the size of its terms, a log-probability per unit of event weight.
      expect_entrywise(fit$loglik, ref$loglik, abs(ref$loglik) + sum(x$weight * x$status),
                       paste(label, "loglik"))
      expect_entrywise(pl_expected(m), expected, expected, paste(label, "expected"))
      # The hazard at eta = 0 where double precision holds it, else refused.
      h <- ref_basehaz(d, eta, ties)
      if (all(is.finite(h$hazard)))
        expect_entrywise(pl_basehaz(m)$hazard, h$hazard, h$hazard, paste(label, "hazard"))
      else
        expect_error(pl_basehaz(m), "^partlik: the baseline hazard at eta = 0 is beyond double")
      z <- cos(seq_along(eta)) * 10^(seq_along(eta) %% 3)
      v <- ref_risk_var(d, eta, ties, z)
      expect_entrywise(pl_risk_var(m, z), v, v + 1e-14 * max(v), paste(label, "risk var"))
      # A residual, like a product, sums w p (z - mean z) over risk sets, whose
      # terms cancel where one member dominates: each entry to its terms' size.
      terms <- x$weight * (x$status + expected) * (abs(z) + max(abs(z)))
      expect_entrywise(pl_residuals(m, z, "score"), ref_residuals(d, eta, ties, z, "score"),
                       terms, paste(label, "score residuals"))
      if (length(eta) <= 60) {
        V <- cbind(z, 1)
        I <- ref_information(d, eta, ties)
        expect_entrywise(c(pl_information(m, V)), c(I %*% V),
                         c(terms, x$weight * (x$status + expected) * 2),
                         paste(label, "information"))
      }
    }
  }
})

test_that("a dominant case weight keeps the deviance's digits", {
  # Two events, the first with weight w: the first risk set holds w exp(a) and
  # exp(b), so the deviance is 2 w log1p(exp(b - a) / w), which a difference
  # of the saturated and fitted log-likelihoods (each about w log w) loses.
  for (w in c(1e6, 1e12, 1e17)) for (b in c(0, 3)) for (ties in c("breslow", "efron")) {
    m <- partlik(c(1, 2), c(1, 1), weights = c(w, 1), ties = ties)
    expect_equal(pl_fit(m, c(0, b))$deviance, 2 * w * log1p(exp(b) / w), tolerance = 1e-14,
                 info = paste(w, b, ties))
  }
  # So it does where eta spreads too far for one unit, whatever the eta of a
  # row censored before every event; a deviance far below eps |eta| keeps its
  # digits and its sign.
  m <- partlik(c(1, 2, 0.5), c(1, 0, 0), weights = c(1e8, 1, 1))
  for (censored in c(50, 100, 1e4))
    expect_equal(pl_fit(m, c(0, 0.5, censored))$deviance, 2e8 * log1p(exp(0.5) / 1e8),
                 tolerance = 1e-14, info = censored)
  m <- partlik(c(1, 2), c(1, 1))
  expect_equal(pl_fit(m, c(710, 0))$deviance, 2 * exp(-710), tolerance = 1e-14)
  # Expected events beyond double range are refused, not returned as Inf.
  zero_weight <- partlik(c(1, 2), c(1, 0), weights = c(1, 0))
  pl_fit(zero_weight, c(0, 720))
  expect_error(pl_expected(zero_weight), "^partlik: expected events beyond double precision")
  # Two tied events 1e-6 apart: 2 (2 log((1 + e^x) / 2) - x) = x^2 / 2 - x^4 / 48,
  # second order in x, from terms of first order.
  tied <- partlik(c(1, 1), c(1, 1), ties = "breslow")
  expect_equal(pl_fit(tied, c(0, 1e-6))$deviance, 1e-12 / 2 - 1e-24 / 48, tolerance = 1e-13)
  expect_equal(pl_fit(m, c(0, 1600))$deviance, 3200, tolerance = 1e-15)
})

test_that("the large covariate keeps its risk-set variance", {
  m <- partlik(1:4, c(0, 1, 1, 1))
  pl_fit(m, rep(0, 4))
  expect_equal(pl_risk_var(m, c(1e7, 0, 1, 2))[2], 2 / 3, tolerance = 1e-14)
  # A tie whose second member holds nearly all the risk: p (1 - p) (z1 - z2)^2.
  tied <- partlik(c(1, 1), c(1, 1), ties = "breslow")
  pl_fit(tied, c(-60, 0))
  p <- exp(-60) / (1 + exp(-60))
  expect_equal(pl_risk_var(tied, c(1000.3, 0.7))[1], p * (1 - p) * 999.6^2, tolerance = 1e-14)
  # A covariate far from zero: the variances of its shift to zero (exact here).
  six <- partlik(1:6, rep(1, 6))
  pl_fit(six, rep(0, 6))
  z <- 1e8 + c(0.3, -1.2, 0.7, 2.1, -0.4, 0.9)
  expect_equal(pl_risk_var(six, z), pl_risk_var(six, z - 1e8), tolerance = 1e-14)
  # A far value of negligible risk in the risk set: the variance of the rest.
  far <- partlik(c(5, 2, 3), c(0, 1, 1), weights = c(1, 0.5, 0.5))
  pl_fit(far, c(-300, 0, 0))
  z <- c(-9e12, -2.463014e-3, 4.418813e-3)
  expect_equal(pl_risk_var(far, z)[2], 0.25 * diff(z[2:3])^2, tolerance = 1e-14)
  expect_equal(drop(pl_information_crossprod(far, z)), 0.125 * diff(z[2:3])^2, tolerance = 1e-14)
})

test_that("random small models agree with the reference, and refused calls change nothing", {
  sampling_with_seed(2026, for (trial in 1:25) {
    n <- sample(3:25, 1)
    ties <- sample(c("efron", "breslow"), 1)
    d <- list(stop = sample(1:6, n, TRUE), status = rbinom(n, 1, 0.6),
              weight = ifelse(runif(n) < 0.15, 0, 10^runif(n, -3, 3)))
    if (runif(1) < 0.5) d$start <- ifelse(runif(n) < 0.5, -Inf, d$stop - sample(1:4, n, TRUE))
    m <- build(d, ties)
    eta <- rnorm(n, sd = sample(c(1, 30, 300), 1))
    fit <- pl_fit(m, eta)
    ref <- ref_fit(d, eta, ties)
    x <- ref_columns(d)
    expected <- ref_expected(d, eta, ties)
    label <- paste("trial", trial)
    expect_entrywise(fit$gradient, ref$gradient, 2 * x$weight * (x$status + expected),
                     paste(label, "gradient"))
    # martingale = -gradient / 2, case-weighted
    expect_entrywise(x$weight * pl_residuals(m), -fit$gradient / 2,
                     x$weight * (x$status + expected), paste(label, "martingale"))
    before <- list(pl_expected(m), pl_basehaz(m), pl_information(m, diag(n)))
    bad <- switch(sample(3, 1),
                  replace(eta, sample(n, 1), NaN),
                  replace(eta, sample(n, 1), -Inf),
                  eta[-1])
    expect_error(pl_fit(m, bad), "^partlik: ", info = label)
    expect_identical(list(pl_expected(m), pl_basehaz(m), pl_information(m, diag(n))), before,
                     info = label)
  })
})

test_that("a stratified fit refused in one stratum changes no stratum", {
  m <- partlik(c(1, 1, 1, 2, 2), rep(1, 5), strata = c(1, 2, 3, 1, 2))
  pl_fit(m, rep(0, 5))
  before <- list(pl_basehaz(m), pl_expected(m), pl_information(m, diag(5)))
  expect_error(pl_fit(m, c(0, 1.5e308, 0, -1.5e308, 1.5e308)),
               "partlik: eta spreads over more than 2^28 (about 2.7e8) among rows of positive weight (observation 4)",
               fixed = TRUE)
  expect_identical(list(pl_basehaz(m), pl_expected(m), pl_information(m, diag(5))), before)
  expect_equal(before[[1]]$hazard, c(0.5, 1, 0.5, 1, 1))
})
