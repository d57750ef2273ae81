# The stratified model: one unstratified model per stratum code.

# Codes that are neither contiguous nor positive, interleaved over the fixture.
strata_fixture <- function() {
  d <- small_fixture()
  d$strata <- c(5L, -1L, 5L, 3L, -1L, 5L, 3L, -1L, 5L, 3L, -1L, 5L, 3L, 3L)
  d
}

test_that("a stratified model is its strata's unstratified models side by side", {
  d <- strata_fixture()
  n <- nrow(d)
  eta <- sin(2 * seq_len(n))
  u <- cos(seq_len(n))
  V <- cbind(seq_len(n) / n, diag(n))
  for (ties in c("efron", "breslow")) {
    h <- native_model(d, ties)
    fit <- partlik:::cox_compute(h, eta, d$weight)
    info <- partlik:::cox_information_matmat(h, V)
    deriv <- partlik:::cox_information_derivative_matmat(h, u, V)
    expected_info <- matrix(0, n, ncol(V))
    expected_deriv <- matrix(0, n, ncol(V))
    deviance <- 0
    sat <- 0
    for (code in sort(unique(d$strata))) {
      rows <- which(d$strata == code)
      ds <- d[rows, names(d) != "strata"]
      g <- native_model(ds, ties)
      part <- partlik:::cox_compute(g, eta[rows], d$weight[rows])
      expect_equal(fit$gradient[rows], part$gradient, tolerance = 1e-13)
      expect_equal(fit$diag_hessian[rows], part$diag_hessian, tolerance = 1e-13)
      deviance <- deviance + part$deviance
      sat <- sat + part$loglik_sat
      expected_info[rows, ] <- partlik:::cox_information_matmat(g, V[rows, , drop = FALSE])
      expected_deriv[rows, ] <- partlik:::cox_information_derivative_matmat(g, u[rows],
                                                                           V[rows, , drop = FALSE])
    }
    expect_equal(fit$deviance, deviance, tolerance = 1e-13)
    expect_equal(fit$loglik_sat, sat, tolerance = 1e-13)
    expect_equal(info, expected_info, tolerance = 1e-13)
    expect_equal(deriv, expected_deriv, tolerance = 1e-13)
    # And the definition agrees: risk sets never cross strata.
    expect_equal(fit$deviance, ref_fit(d, eta, ties)$deviance, tolerance = 1e-12)
    expect_equal(info[, -1], ref_information(d, eta, ties), tolerance = 1e-12)
    # The indicator of any one stratum is a direction and a vector of no effect.
    for (code in unique(d$strata)) {
      ind <- as.numeric(d$strata == code)
      expect_equal(drop(partlik:::cox_information_matmat(h, cbind(ind))), numeric(n), tolerance = 1e-12)
      expect_equal(partlik:::cox_information_derivative_matmat(h, ind, V), matrix(0, n, ncol(V)),
                   tolerance = 1e-12)
    }
  }
})

test_that("stratified fits and information agree with survival's strata()", {
  library(survival)
  set.seed(5)
  n <- nrow(cgd)
  X <- cbind(treat = as.numeric(cgd$treat == "rIFN-g"), age = cgd$age,
             steroids = cgd$steroids)
  beta <- c(-1.0, -0.03, 1.2)
  eta <- drop(X %*% beta)
  surv <- with(cgd, Surv(tstart, tstop, status))
  for (weights in list(rep(1, n), runif(n, 0.4, 2))) {
    for (ties in c("efron", "breslow")) {
      m <- partlik(surv, weights = weights, strata = cgd$hos.cat, ties = ties)
      fit <- pl_fit(m, eta)
      ref <- coxph(surv ~ offset(eta) + strata(cgd$hos.cat), ties = ties, weights = weights)
      expect_equal(fit$loglik, ref$loglik, tolerance = 1e-10)
      expect_equal(-fit$gradient / 2, weights * unname(residuals(ref, type = "martingale")),
                   tolerance = 1e-9)
      refx <- suppressWarnings(coxph(surv ~ X + strata(cgd$hos.cat), init = beta, ties = ties,
                                     weights = weights, robust = FALSE,
                                     control = coxph.control(iter.max = 0)))
      expect_equal(unname(crossprod(X, pl_information(m, X))), unname(solve(refx$var)),
                   tolerance = 1e-9)
    }
  }
})

test_that("strata codes {5, -1, 5, 3} make strata -1, 3, 5 in that order", {
  d <- data.frame(start = -Inf, stop = c(4, 2, 1, 3), status = 1L, weight = c(1, 2, 1, 0.5),
                  strata = c(5L, -1L, 5L, 3L))
  h <- native_model(d, "breslow")
  fit <- partlik:::cox_compute(h, c(0.3, -0.2, 0.1, 0.4), d$weight)
  expect_equal(fit$deviance, ref_fit(d, c(0.3, -0.2, 0.1, 0.4), "breslow")$deviance,
               tolerance = 1e-13)
  # Single-observation strata contribute nothing.
  expect_identical(fit$gradient[c(2, 4)], c(0, 0))
  expect_identical(partlik:::cox_baseline_hazard(h)$stratum, c(-1L, 3L, 5L, 5L))
})

test_that("one stratum, permuted rows and event-free strata behave", {
  d <- small_fixture()
  n <- nrow(d)
  eta <- seq(-1.5, 1, length.out = n)
  for (ties in c("efron", "breslow")) {
    plain <- partlik:::cox_compute(native_model(d, ties), eta, d$weight)
    one <- partlik:::cox_compute(native_model(transform(d, strata = -7L), ties), eta, d$weight)
    expect_equal(one, plain, tolerance = 1e-13)

    s <- strata_fixture()
    base <- partlik:::cox_compute(native_model(s, ties), eta, s$weight)
    p <- c(9, 2, 14, 1, 7, 12, 3, 5, 11, 4, 8, 13, 6, 10)
    moved <- partlik:::cox_compute(native_model(s[p, ], ties), eta[p], s$weight[p])
    expect_equal(moved$deviance, base$deviance, tolerance = 1e-12)
    expect_equal(moved$loglik_sat, base$loglik_sat, tolerance = 1e-12)
    expect_equal(moved$gradient, base$gradient[p], tolerance = 1e-12)
    expect_equal(moved$diag_hessian, base$diag_hessian[p], tolerance = 1e-12)

    # A stratum without events adds three censored rows and changes nothing.
    quiet <- rbind(s, data.frame(start = c(-Inf, 0, 1), stop = c(2, 4, 6), status = 0L,
                                 weight = c(1, 2, 0.5), strata = 99L))
    with_quiet <- partlik:::cox_compute(native_model(quiet, ties), c(eta, 1, -1, 2), quiet$weight)
    expect_equal(with_quiet$deviance, base$deviance, tolerance = 1e-13)
    expect_equal(with_quiet$loglik_sat, base$loglik_sat, tolerance = 1e-13)
    expect_identical(with_quiet$gradient[n + 1:3], c(0, 0, 0))
    expect_identical(with_quiet$diag_hessian[n + 1:3], c(0, 0, 0))
    expect_equal(with_quiet$gradient[1:n], base$gradient, tolerance = 1e-13)
  }
})

test_that("wrong lengths never reach the strata, and the model is unchanged after", {
  d <- strata_fixture()
  n <- nrow(d)
  eta <- cos(seq_len(n))
  u <- seq_len(n) / n
  h <- native_model(d, "efron")
  fit <- partlik:::cox_compute(h, eta, d$weight)
  info <- partlik:::cox_information_matmat(h, diag(n))
  deriv <- partlik:::cox_information_derivative_matmat(h, u, diag(n))

  for (k in c(n - 1, n + 1, 0)) {
    e <- rep(0.5, k)
    w <- rep(1, k)
    expect_error(partlik:::cox_compute(h, e, d$weight), "^partlik: ")
    expect_error(partlik:::cox_compute(h, eta, w), "^partlik: ")
    expect_error(partlik:::cox_compute(h, e, w), "^partlik: ")
    expect_error(partlik:::cox_information_matmat(h, matrix(1, k, 2)), "^partlik: ")
    expect_error(partlik:::cox_information_derivative_matmat(h, e, matrix(1, k, 2)),
                 "direction must have one entry per observation", fixed = TRUE)
    expect_error(partlik:::cox_information_derivative_matmat(h, u, matrix(1, k, 2)),
                 "direction must have one entry per observation", fixed = TRUE)
  }
  expect_identical(partlik:::cox_information_matmat(h, diag(n)), info)
  expect_identical(partlik:::cox_information_derivative_matmat(h, u, diag(n)), deriv)
  expect_identical(partlik:::cox_compute(h, eta, d$weight), fit)
})
