# Randomized differential tests: a few hundred small random data sets (ties,
# zero and unequal weights, left truncation, strata, both ties methods), each
# compared with the brute-force references of helper-reference.R.

test_that("the brute-force reference agrees with survival::coxph", {
  skip_if_not_installed("survival")
  # coxph recognises strata() only by its bare name.
  env <- list2env(list(Surv = survival::Surv, strata = survival::strata))
  full <- stats::as.formula("Surv(start, stop, status) ~ x + offset(eta) + strata(g)", env)
  null <- stats::as.formula("Surv(start, stop, status) ~ offset(eta) + strata(g)", env)
  check <- ref_comparisons()
  set.seed(20240611)
  for (case in 1:40) {
    d <- ref_random_data(sample(3:12, 1))
    keep <- d$weight > 0
    if (sum(keep) < 3 || sum(d$status[keep]) == 0) next
    x <- rnorm(length(d$eta))
    ref <- ref_cox(d$eta, d$start, d$stop, d$status, d$weight, d$strata, d$ties)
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
    check$compare(ref$gradient[keep], df$w * residuals(fit0, "martingale"), 1e-10,
                  paste(label, "gradient"))
    info <- drop(crossprod(x, ref$information %*% x))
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
    d <- ref_random_data(n)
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
      ref <- ref_cox(d$eta, d$start, d$stop, d$status, w, d$strata, d$ties)
      check$compare(fit$loglik_sat - fit$deviance / 2, ref$loglik, 1e-10,
                    paste(label, "log partial likelihood"))
      check$compare(fit$loglik_sat, ref$loglik_sat, 1e-10,
                    paste(label, "saturated log-likelihood"))
      check$compare(fit$gradient, -2 * ref$gradient, 1e-10, paste(label, "gradient"))
      check$compare(fit$diag_hessian, 2 * diag(ref$information), 1e-10,
                    paste(label, "diagonal Hessian"))
      check$compare(pl_information(m, diag(n)), ref$information, 1e-10,
                    paste(label, "information matrix"))
    }

    V <- matrix(rnorm(2 * n), n, 2)
    u <- rnorm(n)
    check$compare(pl_information_derivative(m, u, V),
                  ref_information_derivative(u, V, d$eta, d$start, d$stop, d$status, w,
                                             d$strata, d$ties),
                  1e-6, paste(label, "information derivative"))

    # Predictions with ties, and concordance weights other than the model's.
    pred <- sample(c(-1, 0, 0.5, 2), n, replace = TRUE)
    for (cw in list(d$weight, sample(c(0, 0.5, 1, 3), n, replace = TRUE))) {
      conc <- pl_concordance(m, pred, weights = cw)
      check$compare(c(conc$concordant, conc$comparable),
                    ref_concordance(pred, d$start, d$stop, d$status, cw, d$strata),
                    1e-12, paste(label, "concordance"))
    }
  }
  expect_identical(check$mismatches, character(0))
  expect_equal(check$count, 300 * 8 + 100 * 5)
})
