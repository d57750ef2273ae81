# The fit: deviance, saturated log-likelihood, gradient and diagonal Hessian.

worked_example <- function() {
  data.frame(start = c(0, 0, 2, 1, 2), stop = c(3, 1, 3, 3, 4), status = c(1L, 0L, 1L, 0L, 1L),
             weight = c(1, 1, 2, 1, 1))
}

test_that("the worked example at eta = 0 gives the tabulated fit", {
  expected <- list(
    breslow = list(loglik_sat = -3.2958369, deviance = 3.0649537,
                   gradient = c(-0.8, 0, -1.6, 1.2, 1.2),
                   diag_hessian = c(0.96, 0, 1.44, 0.96, 0.96)),
    efron = list(loglik_sat = -2.2561161, deviance = 4.0743705,
                 gradient = c(-0.9714286, 0, -1.9428571, 1.4571429, 1.4571429),
                 diag_hessian = c(0.8473469, 0, 1.3322449, 1.0922449, 1.0922449)))
  for (ties in names(expected)) {
    for (strata in c(FALSE, TRUE)) {
      d <- worked_example()
      if (strata) d$strata <- 7L  # one stratum: the same as no strata
      h <- native_model(d, ties)
      fit <- partlik:::cox_compute(h, rep(0, 5), d$weight)
      expect_identical(names(fit), c("deviance", "loglik_sat", "gradient", "diag_hessian"))
      expect_identical(lengths(fit, use.names = FALSE), c(1L, 1L, 5L, 5L))
      expect_true(all(vapply(fit, is.double, logical(1))))
      expect_null(dim(fit$gradient))
      for (name in names(expected[[ties]]))
        expect_equal(fit[[name]], expected[[ties]][[name]], tolerance = 1e-7, info = paste(ties, name))
      expect_identical(partlik:::cox_compute(h, rep(0, 5), d$weight), fit)
    }
  }
})

test_that("the fit agrees with survival on shipped data sets, both ties, with and without weights", {
  library(survival)
  lung_d <- na.omit(lung[, c("time", "status", "age", "sex")])
  set.seed(42)
  # lung: right-censored with tied times; heart and cgd: start/stop data.
  sets <- list(
    lung = list(surv = with(lung_d, Surv(time, status)),
                eta = with(lung_d, 0.017 * (age - 62) - 0.5 * (sex - 1.4))),
    heart = list(surv = with(heart, Surv(start, stop, event)),
                 eta = with(heart, 0.03 * age - 0.1 * year + 0.2 * (transplant == "1"))),
    cgd = list(surv = with(cgd, Surv(tstart, tstop, status)),
               eta = with(cgd, -1.1 * (treat == "rIFN-g") + 0.03 * (age - 15))))
  for (name in names(sets)) {
    s <- sets[[name]]
    n <- nrow(s$surv)
    for (weights in list(rep(1, n), runif(n, 0.2, 3))) {
      for (ties in c("efron", "breslow")) {
        eta <- s$eta
        ref <- coxph(s$surv ~ offset(eta), ties = ties, weights = weights)
        fit <- pl_fit(partlik(s$surv, weights = weights, ties = ties), eta)
        info <- paste(name, ties, if (all(weights == 1)) "unit" else "weighted")
        expect_equal(fit$loglik, ref$loglik, tolerance = 1e-10, info = info)
        expect_equal(fit$loglik_sat - fit$deviance / 2, ref$loglik, tolerance = 1e-10, info = info)
        expect_equal(-fit$gradient / 2, weights * unname(residuals(ref, type = "martingale")),
                     tolerance = 1e-9, info = info)
      }
    }
  }
})

test_that("the fit matches the partial likelihood computed from its definition", {
  set.seed(3)
  for (strata in c(FALSE, TRUE)) {
    d <- small_fixture(strata)
    eta <- rnorm(nrow(d), sd = 0.7)
    for (ties in c("efron", "breslow")) {
      fit <- partlik:::cox_compute(native_model(d, ties), eta, d$weight)
      ref <- ref_fit(d, eta, ties)
      for (name in names(fit))
        expect_equal(fit[[name]], ref[[name]], tolerance = 1e-12, info = paste(ties, name))
      expect_equal(sum(fit$gradient), 0, tolerance = 1e-12)
    }
  }
})

test_that("zero-weight observations have zero derivatives and change nothing else", {
  d <- small_fixture()
  d$weight[c(3, 13)] <- 0  # two censored rows at event times, besides the zero-weight event
  zero <- d$weight == 0
  eta <- seq(-1, 1, length.out = nrow(d))
  for (ties in c("efron", "breslow")) {
    fit <- partlik:::cox_compute(native_model(d, ties), eta, d$weight)
    kept <- partlik:::cox_compute(native_model(d[!zero, ], ties), eta[!zero], d$weight[!zero])
    expect_identical(fit$gradient[zero], rep(0, sum(zero)))
    expect_identical(fit$diag_hessian[zero], rep(0, sum(zero)))
    expect_equal(fit$gradient[!zero], kept$gradient, tolerance = 1e-12)
    expect_equal(fit$diag_hessian[!zero], kept$diag_hessian, tolerance = 1e-12)
    expect_equal(fit$deviance, kept$deviance, tolerance = 1e-12)
  }
})

test_that("adding a constant to eta changes nothing", {
  eta <- seq(-2, 2, length.out = 14)
  for (ties in c("efron", "breslow")) {
    for (strata in c(FALSE, TRUE)) {
      d <- small_fixture(strata)
      h <- native_model(d, ties)
      base <- partlik:::cox_compute(h, eta, d$weight)
      for (shift in c(-40, 3.5, 1e3)) {
        shifted <- partlik:::cox_compute(h, eta + shift, d$weight)
        expect_equal(shifted$deviance, base$deviance, tolerance = 1e-10)
        expect_equal(shifted$gradient, base$gradient, tolerance = 1e-10)
        expect_equal(shifted$diag_hessian, base$diag_hessian, tolerance = 1e-10)
      }
    }
  }
})

test_that("a refit depends only on its own arguments; positive weights may change freely", {
  eta1 <- seq(1, -1, length.out = 14)
  eta2 <- cos(seq_len(14))
  for (ties in c("efron", "breslow")) {
    for (strata in c(FALSE, TRUE)) {
      d <- small_fixture(strata)
      w2 <- ifelse(d$weight > 0, rev(seq_len(nrow(d))) / 3, 0)  # reorders tied weights
      d2 <- transform(d, weight = w2)
      h <- native_model(d, ties)
      partlik:::cox_compute(h, eta1, d$weight)
      refit <- partlik:::cox_compute(h, eta2, w2)
      fresh <- partlik:::cox_compute(native_model(d2, ties), eta2, w2)
      expect_equal(refit, fresh, tolerance = 1e-12)
      expect_equal(refit$deviance, ref_fit(d2, eta2, ties)$deviance, tolerance = 1e-12)
      # Later products read the new fit too.
      partlik:::cox_compute(other <- native_model(d2, ties), eta2, w2)
      expect_equal(partlik:::cox_information_matmat(h, diag(nrow(d))),
                   partlik:::cox_information_matmat(other, diag(nrow(d))), tolerance = 1e-12)
      # A fit keeps what depends on its weights alone for the next fit with the
      # same weights: back to the first weights (a copy of them), after a
      # product and a refused fit, and again with them, it is a fresh model's fit.
      expect_error(partlik:::cox_compute(h, replace(eta1, 2, NA), w2), "^partlik: ")
      for (eta in list(eta2, eta1)) {
        fresh <- native_model(d, ties)
        expect_identical(partlik:::cox_compute(h, eta, d$weight + 0),
                         partlik:::cox_compute(fresh, eta, d$weight))
        expect_identical(partlik:::cox_information_matmat(h, diag(nrow(d))),
                         partlik:::cox_information_matmat(fresh, diag(nrow(d))))
      }
    }
  }
})

test_that("bad fit arguments are refused and leave the handle as it was", {
  n <- 14
  eta <- seq(-1, 1, length.out = n)
  w <- small_fixture()$weight
  cases <- list(
    list(eta = eta[-1], weight = w),
    list(eta = c(eta, 0), weight = w),
    list(eta = eta, weight = w[-n]),
    list(eta = eta, weight = c(w, 1)),
    list(eta = replace(eta, 4, NaN), weight = w),
    list(eta = replace(eta, 2, NA), weight = w),
    list(eta = replace(eta, 7, Inf), weight = w),
    list(eta = replace(eta, 7, -Inf), weight = w),
    list(eta = replace(eta, 1:2, 1e308), weight = w),
    list(eta = eta, weight = replace(w, 2, -1)),
    list(eta = eta, weight = replace(w, 2, NaN)),
    list(eta = eta, weight = replace(w, 2, Inf)),
    list(eta = numeric(0), weight = numeric(0)))
  for (strata in c(FALSE, TRUE)) {
    d <- small_fixture(strata)
    fresh <- native_model(d, "efron")
    fitted <- native_model(d, "efron")
    good <- partlik:::cox_compute(fitted, eta, w)
    info <- partlik:::cox_information_matmat(fitted, diag(n))
    for (case in cases) {
      for (h in list(fresh, fitted))
        expect_error(partlik:::cox_compute(h, case$eta, case$weight), "^partlik: ")
      expect_error(partlik:::cox_expected_events(fresh), "partlik: compute the deviance first",
                   fixed = TRUE)
      expect_identical(partlik:::cox_information_matmat(fitted, diag(n)), info)
    }
    expect_identical(partlik:::cox_compute(fitted, eta, w), good)
  }
  # Through the R function too, before reaching the native model.
  d <- small_fixture()
  m <- partlik(d$stop, d$status, start = d$start, weights = d$weight)
  expect_error(pl_fit(m, eta[-1]), "^partlik: eta")
  expect_error(pl_fit(m, eta, weights = w[-1]), "^partlik: weights")
  expect_error(pl_fit(m, replace(eta, 1, NA)), "^partlik: eta must be finite")
})

test_that("a fit may not move weights into or out of zero", {
  eta <- numeric(14)
  for (strata in c(FALSE, TRUE)) {
    d <- small_fixture(strata)
    zero <- which(d$weight == 0)
    positive <- which(d$weight > 0)
    h <- native_model(d, "breslow")
    to_positive <- replace(d$weight, zero[1], 1)
    to_zero <- replace(d$weight, positive[3], 0)
    for (w in list(to_positive, to_zero)) {
      expect_error(partlik:::cox_compute(h, eta, w),
                   "weight must be zero exactly where the model's construction weights are zero",
                   fixed = TRUE)
    }
    expect_error(partlik:::cox_compute(h, eta, to_zero), sprintf("(observation %d)", positive[3]),
                 fixed = TRUE)
    expect_error(partlik:::cox_expected_events(h), "partlik: compute the deviance first", fixed = TRUE)
    # The same pattern with other positive values is fine, again and again; a
    # common factor on all weights scales the deviance by that factor.
    base <- partlik:::cox_compute(h, eta, d$weight)$deviance
    for (scale in c(0.5, 3, 1)) {
      expect_equal(partlik:::cox_compute(h, eta, d$weight * scale)$deviance, scale * base,
                   tolerance = 1e-12)
    }
  }
})

test_that("a model without observations fits to deviance 0", {
  for (ties in c(TRUE, FALSE)) {
    h <- partlik:::cox_new(numeric(0), numeric(0), integer(0), integer(0), numeric(0), ties)
    fit <- partlik:::cox_compute(h, numeric(0), numeric(0))
    expect_identical(fit, list(deviance = 0, loglik_sat = 0, gradient = numeric(0),
                               diag_hessian = numeric(0)))
  }
  fit <- pl_fit(partlik(numeric(0), numeric(0)), numeric(0))
  expect_identical(fit$deviance, 0)
})

test_that("pl_fit returns the log partial likelihood and prints it", {
  d <- worked_example()
  m <- partlik(d$stop, d$status, start = d$start, weights = d$weight, ties = "breslow")
  fit <- pl_fit(m, rep(0, 5))
  expect_s3_class(fit, "partlik_fit")
  expect_identical(names(fit), c("deviance", "loglik_sat", "loglik", "gradient", "diag_hessian"))
  expect_equal(fit$loglik, -3.2958369 - 3.0649537 / 2, tolerance = 1e-7)
  # Default weights are the model's own.
  expect_identical(pl_fit(m, rep(0, 5), weights = d$weight), fit)
  out <- capture.output(print(fit))
  expect_match(out, "deviance: 3.0649537", fixed = TRUE, all = FALSE)
  expect_match(out, "observations: 5", fixed = TRUE, all = FALSE)
})
