# Randomized differential tests: a few hundred small random data sets (ties,
# zero and unequal weights, left truncation, strata, both ties methods), each
# compared with the brute-force reference of helper-reference.R, which is
# itself checked here against finite differences and survival.

test_that("the reference's derivatives are the finite differences of its own values", {
  for (strata in c(FALSE, TRUE)) {
    d <- small_fixture(strata)
    eta <- sin(seq_len(nrow(d))) * 1.3
    u <- cos(3 * seq_len(nrow(d)))
    V <- cbind(sin(seq_len(nrow(d))), seq_len(nrow(d)) / 7, diag(nrow(d))[, c(2, 9)])
    for (ties in c("efron", "breslow")) {
      label <- paste(ties, strata)
      ref <- ref_fit(d, eta, ties)
      loglik <- function(e) ref_fit(d, e, ties)$loglik
      expect_equal(ref$deviance, 2 * (ref$loglik_sat - ref$loglik), tolerance = 1e-13, info = label)
      expect_equal(ref$gradient, -2 * fd_gradient(loglik, eta), tolerance = 1e-8, info = label)
      expect_equal(ref$diag_hessian, -2 * fd_diag_hessian(loglik, eta), tolerance = 1e-5,
                   info = label)
      info <- ref_information(d, eta, ties)
      expect_equal(diag(info), ref$diag_hessian / 2, tolerance = 1e-14, info = label)
      gradient <- function(e) ref_fit(d, e, ties)$gradient
      expect_equal(info, 0.5 * t(vapply(seq_along(eta), function(i) {
        fd_directional(gradient, eta, replace(numeric(length(eta)), i, 1))
      }, eta)), tolerance = 1e-8, info = label)
      expect_equal(ref_information_derivative(d, eta, ties, u, V),
                   fd_directional(function(e) ref_information(d, e, ties) %*% V, eta, u),
                   tolerance = 1e-8, info = label)
      # Expected events are what the gradient leaves of the events.
      expect_equal(d$weight * ref_expected(d, eta, ties), d$weight * d$status + ref$gradient / 2,
                   tolerance = 1e-13, info = label)
    }
  }
})

test_that("the reference keeps its digits where the sums are delicate", {
  # Values worked out by hand for risks far apart, weights over many orders
  # of magnitude, start/stop rows and a large covariate.
  two <- list(stop = c(1, 2), status = c(1, 1))
  expect_equal(ref_fit(two, c(0, 70), "efron")$loglik, -70 - log1p(exp(-70)), tolerance = 1e-15)
  p <- exp(-70) / (1 + exp(-70))
  expected <- ref_expected(two, c(0, 70), "efron")
  expect_equal(expected[1], p, tolerance = 1e-14)  # each entry to its own scale
  expect_equal(expected[2], 2 - p, tolerance = 1e-15)
  five <- list(stop = 1:5, status = c(1, 1, 1, 1, 0))
  expect_equal(ref_fit(five, c(0, 0, 0, 0, 40), "breslow")$loglik,
               -160 - sum(log1p(1:4 * exp(-40))), tolerance = 1e-15)
  three <- list(stop = 1:3, status = c(1, 1, 1))
  low <- ref_fit(three, c(0, 0, -1600), "efron")
  expect_equal(low$deviance, 2 * log(2), tolerance = 1e-15)
  expect_equal(low$gradient, c(-1, 1, 0), tolerance = 1e-15)
  expect_equal(ref_expected(list(stop = 1:3, status = c(1, 1, 0)), c(0, 0, 1500), "efron"),
               c(0, 0, 2), tolerance = 1e-15)
  spread <- list(stop = c(1, 2), status = c(1, 1), weight = c(1e8, 1e-8))
  expect_equal(ref_basehaz(spread, c(0, 0), "breslow")$hazard, c(1, 1), tolerance = 1e-15)
  expect_equal(ref_expected(spread, c(0, 0), "breslow"), c(1, 2), tolerance = 1e-15)
  entries <- list(start = c(0, 1), stop = c(1, 2), status = c(1, 1), weight = c(1e-9, 1e8))
  expect_equal(ref_basehaz(entries, c(0, 0), "breslow")$hazard, c(1, 1), tolerance = 1e-15)
  expect_equal(ref_fit(entries, c(0, 0), "breslow")$deviance, 0, tolerance = 1e-15)
  expect_identical(ref_fit(list(start = c(0, 1), stop = c(1, 2), status = c(1, 1)), c(-30, 0),
                           "breslow")$gradient, c(0, 0))
  expect_equal(ref_risk_var(list(stop = 1:4, status = c(0, 1, 1, 1)), rep(0, 4), "efron",
                            c(1e7, 0, 1, 2))[2], 2 / 3, tolerance = 1e-15)
  # Scaling every weight scales the deviance and its derivatives, down to 1e-300.
  d <- small_fixture(strata = TRUE)
  eta <- sin(seq_len(nrow(d)))
  unit <- ref_fit(d, eta, "efron")
  tiny <- ref_fit(transform(d, weight = weight * 1e-300), eta, "efron")
  for (name in c("deviance", "gradient", "diag_hessian"))
    expect_equal(tiny[[name]] / 1e-300, unit[[name]], tolerance = 1e-13, info = name)
  expect_equal(ref_fit(list(stop = 1, status = 0, weight = 1e300), 0, "efron")$diag_hessian, 0)
})

test_that("the brute-force reference agrees with survival::coxph", {
  skip_if_not_installed("survival")
  # coxph recognises strata() only by its bare name.
  env <- list2env(list(Surv = survival::Surv, strata = survival::strata))
  full <- stats::as.formula("Surv(start, stop, status) ~ x + offset(eta) + strata(g)", env)
  null <- stats::as.formula("Surv(start, stop, status) ~ offset(eta) + strata(g)", env)
  check <- ref_comparisons()
  set.seed(20240611)
  for (case in 1:40) {
    d <- random_data(sample(3:12, 1))
    keep <- d$weight > 0
    if (sum(keep) < 3 || sum(d$status[keep]) == 0) next
    x <- rnorm(length(d$eta))
    ref <- ref_fit(d, d$eta, d$ties)
    # Zero-weight rows change no risk set; coxph is given only the others.
    df <- data.frame(start = ifelse(is.finite(d$start), d$start, -100), stop = d$stop,
                     status = d$status, w = d$weight, eta = d$eta, x = x,
                     g = if (is.null(d$strata)) 1L else d$strata)[keep, ]
    fit <- suppressWarnings(survival::coxph(full, data = df, weights = w, ties = d$ties,
                                            init = 0, iter.max = 0))
    fit0 <- survival::coxph(null, data = df, weights = w, ties = d$ties)
    label <- sprintf("case %d", case)
    check$compare(ref$loglik, fit0$loglik, 1e-10, paste(label, "log partial likelihood"))
    # The gradient of the log partial likelihood is the case weight times the
    # martingale residual.
    check$compare(-ref$gradient[keep] / 2, df$w * residuals(fit0, "martingale"), 1e-10,
                  paste(label, "gradient"))
    info <- drop(crossprod(x, ref_information(d, d$eta, d$ties) %*% x))
    naive <- if (is.null(fit$naive.var)) fit$var else fit$naive.var
    if (info > 1e-8) check$compare(info, 1 / drop(naive), 1e-8, paste(label, "information"))
  }
  expect_identical(check$mismatches, character(0))
  expect_gt(check$count, 75)
})

test_that("fit, information products and concordance match brute force on random data", {
  check <- ref_comparisons()
  set.seed(73)
  for (case in 1:300) {
    n <- sample(c(1:15, 8:15), 1)
    d <- random_data(n)
    label <- sprintf("case %d (n = %d, %s%s%s%s)", case, n, d$ties,
                     if (any(is.finite(d$start))) ", truncated" else "",
                     if (is.null(d$strata)) "" else ", strata",
                     if (all(d$weight %in% c(0, 1))) "" else ", weights")
    m <- partlik(d$stop, d$status, start = d$start, weights = d$weight, strata = d$strata,
                 ties = d$ties)

    # Every third case refits with other positive weights, which must replace
    # everything the first fit left in the model.
    weight_sets <- list(d$weight)
    if (case %% 3 == 0) weight_sets[[2]] <- d$weight * round(runif(n, 0.5, 2), 2)
    for (w in weight_sets) {
      fit <- pl_fit(m, d$eta, weights = w)
      dw <- replace(d, "weight", list(w))
      ref <- ref_fit(dw, d$eta, d$ties)
      check$compare(fit$loglik_sat - fit$deviance / 2, ref$loglik, 1e-10,
                    paste(label, "log partial likelihood"))
      check$compare(fit$loglik_sat, ref$loglik_sat, 1e-10,
                    paste(label, "saturated log-likelihood"))
      check$compare(fit$gradient, ref$gradient, 1e-10, paste(label, "gradient"))
      check$compare(fit$diag_hessian, ref$diag_hessian, 1e-10,
                    paste(label, "diagonal Hessian"))
      check$compare(pl_information(m, diag(n)), ref_information(dw, d$eta, d$ties), 1e-10,
                    paste(label, "information matrix"))
    }

    V <- matrix(rnorm(2 * n), n, 2)
    u <- rnorm(n)
    check$compare(pl_information_derivative(m, u, V),
                  ref_information_derivative(dw, d$eta, d$ties, u, V),
                  1e-10, paste(label, "information derivative"))

    # Predictions with ties, and concordance weights other than the model's.
    pred <- sample(c(-1, 0, 0.5, 2), n, replace = TRUE)
    for (cw in list(d$weight, sample(c(0, 0.5, 1, 3), n, replace = TRUE))) {
      conc <- pl_concordance(m, pred, weights = cw)
      check$compare(c(conc$concordant, conc$comparable),
                    ref_concordance(d, pred, cw),
                    1e-12, paste(label, "concordance"))
    }
  }
  expect_identical(check$mismatches, character(0))
  expect_equal(check$count, 300 * 8 + 100 * 5)
})
