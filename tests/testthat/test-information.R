# Information-matrix products and their directional derivative.

fitted_fixture <- function(ties, eta = NULL, d = small_fixture()) {
  if (is.null(eta)) eta <- sin(seq_len(nrow(d))) * 1.3
  h <- native_model(d, ties)
  fit <- partlik:::cox_compute(h, eta, d$weight)
  list(h = h, d = d, eta = eta, fit = fit, n = nrow(d))
}

test_that("crossprod(X, I X) is the inverse of survival's variance at beta", {
  library(survival)
  lung_d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog")])
  set.seed(11)
  sets <- list(
    lung = list(surv = with(lung_d, Surv(time, status)),
                X = as.matrix(lung_d[, c("age", "sex", "ph.ecog")]), beta = c(0.012, -0.55, 0.46)),
    heart = list(surv = with(heart, Surv(start, stop, event)),
                 X = cbind(age = heart$age, year = heart$year, surgery = heart$surgery,
                           transplant = as.numeric(heart$transplant == "1")),
                 beta = c(0.03, -0.14, -0.6, -0.01)))
  for (name in names(sets)) {
    s <- sets[[name]]
    n <- nrow(s$X)
    for (weights in list(rep(1, n), runif(n, 0.3, 2.5))) {
      for (ties in c("efron", "breslow")) {
        X <- s$X
        ref <- suppressWarnings(coxph(s$surv ~ X, init = s$beta, ties = ties, weights = weights,
                                      robust = FALSE, control = coxph.control(iter.max = 0)))
        m <- partlik(s$surv, weights = weights, ties = ties)
        pl_fit(m, drop(X %*% s$beta))
        info <- crossprod(X, pl_information(m, X))
        expect_equal(unname(info), unname(solve(ref$var)), tolerance = 1e-9,
                     info = paste(name, ties))
      }
    }
  }
})

test_that("the full information matches the definition and has its structure", {
  for (ties in c("efron", "breslow")) {
    f <- fitted_fixture(ties)
    info <- partlik:::cox_information_matmat(f$h, diag(f$n))
    expect_identical(dim(info), c(f$n, f$n))
    expect_equal(info, ref_information(f$d, f$eta, ties), tolerance = 1e-12)
    expect_equal(info, t(info), tolerance = 1e-14)
    expect_equal(diag(info), f$fit$diag_hessian / 2, tolerance = 1e-12)
    expect_equal(drop(info %*% rep(1, f$n)), rep(0, f$n), tolerance = 1e-12)
    zero <- f$d$weight == 0
    expect_true(all(info[zero, ] == 0) && all(info[, zero] == 0))
    # Columns are independent products: any matrix gives info %*% V.
    V <- cbind(rep(1, f$n), seq_len(f$n), 0, cos(seq_len(f$n)))
    expect_equal(partlik:::cox_information_matmat(f$h, V), info %*% V, tolerance = 1e-12)
    expect_identical(partlik:::cox_information_matmat(f$h, V[, 3, drop = FALSE]), matrix(0, f$n, 1))
  }
})

test_that("products read the last fit and leave it intact", {
  f <- fitted_fixture("efron")
  first <- partlik:::cox_information_matmat(f$h, diag(f$n))
  # Products and derivatives interleaved with nothing else do not move the fit.
  partlik:::cox_information_derivative_matmat(f$h, seq_len(f$n), diag(f$n))
  expect_identical(partlik:::cox_information_matmat(f$h, diag(f$n)), first)
  eta2 <- rev(f$eta)
  partlik:::cox_compute(f$h, eta2, f$d$weight)
  expect_equal(partlik:::cox_information_matmat(f$h, diag(f$n)),
               ref_information(f$d, eta2, "efron"), tolerance = 1e-12)
})

test_that("the derivative of the information matches the reference and central differences", {
  for (ties in c("efron", "breslow")) {
    f <- fitted_fixture(ties)
    u <- cos(3 * seq_len(f$n))
    V <- cbind(sin(seq_len(f$n)), seq_len(f$n) / 7, diag(f$n)[, c(2, 9)])
    got <- partlik:::cox_information_derivative_matmat(f$h, u, V)
    expect_identical(dim(got), dim(V))
    expect_equal(got, ref_information_derivative(f$d, f$eta, ties, u, V), tolerance = 1e-12,
                 info = ties)
    # The package's own products at shifted predictors tell the same story.
    product_at <- function(e) {
      g <- native_model(f$d, ties)
      partlik:::cox_compute(g, e, f$d$weight)
      partlik:::cox_information_matmat(g, V)
    }
    expect_equal(got, fd_directional(product_at, f$eta, u, h = 1e-5), tolerance = 1e-7)

    # Symmetric in direction and vector: D_u[I] v = D_v[I] u.
    v <- V[, 1]
    expect_equal(drop(partlik:::cox_information_derivative_matmat(f$h, u, cbind(v))),
                 drop(partlik:::cox_information_derivative_matmat(f$h, v, cbind(u))), tolerance = 1e-12)
    # A constant direction moves nothing; zero direction or zero V give zeros.
    expect_equal(partlik:::cox_information_derivative_matmat(f$h, rep(2, f$n), V),
                 matrix(0, f$n, ncol(V)), tolerance = 1e-12)
    expect_identical(partlik:::cox_information_derivative_matmat(f$h, numeric(f$n), V),
                     matrix(0, f$n, ncol(V)))
    expect_identical(partlik:::cox_information_derivative_matmat(f$h, u, matrix(0, f$n, 2)),
                     matrix(0, f$n, 2))
  }
})

test_that("malformed matrices and directions are refused with the fixed messages", {
  f <- fitted_fixture("efron")
  n <- f$n
  before <- partlik:::cox_information_matmat(f$h, diag(n))
  u <- seq_len(n) / n
  # Conversion comes first, even before the handle is looked at.
  expect_error(partlik:::cox_information_matmat(f$h, rep(1, n)), "Not a matrix.", fixed = TRUE)
  expect_error(partlik:::cox_information_matmat(list(), rep(1, n)), "Not a matrix.", fixed = TRUE)
  expect_error(partlik:::cox_information_derivative_matmat(f$h, u, rep(1, n)), "Not a matrix.",
               fixed = TRUE)
  # Zero columns: a rows x 0 matrix.
  for (rows in c(n, 3L)) {
    expect_identical(partlik:::cox_information_matmat(f$h, matrix(0, rows, 0)), matrix(0, rows, 0))
  }
  expect_identical(partlik:::cox_information_derivative_matmat(f$h, u, matrix(0, n, 0)),
                   matrix(0, n, 0))
  # Wrong row counts.
  expect_error(partlik:::cox_information_matmat(f$h, diag(n)[-1, ]),
               "reverse_cumsums: event_buffer size must be one more than input's.", fixed = TRUE)
  expect_error(partlik:::cox_information_matmat(f$h, rbind(diag(n), 1)),
               "reverse_cumsums: event_buffer size must be one more than input's.", fixed = TRUE)
  msg <- "direction must have one entry per observation"
  expect_error(partlik:::cox_information_derivative_matmat(f$h, u, diag(n)[-1, ]), msg, fixed = TRUE)
  expect_error(partlik:::cox_information_derivative_matmat(f$h, u[-1], diag(n)[-1, ]), msg, fixed = TRUE)
  expect_error(partlik:::cox_information_derivative_matmat(f$h, c(u, 1), rbind(diag(n), 1)), msg,
               fixed = TRUE)
  # None of this disturbed the fitted model.
  expect_identical(partlik:::cox_information_matmat(f$h, diag(n)), before)
})

test_that("pl_information and pl_information_derivative accept vectors and keep dimnames", {
  d <- small_fixture()
  m <- partlik(d$stop, d$status, start = d$start, weights = d$weight, ties = "breslow")
  eta <- seq(-1, 1, length.out = nrow(d))
  pl_fit(m, eta)
  info <- ref_information(d, eta, "breslow")
  v <- cos(seq_len(nrow(d)))
  expect_equal(pl_information(m, v), info %*% v, tolerance = 1e-12)
  V <- cbind(a = v, b = 1)
  rownames(V) <- letters[seq_len(nrow(d))]
  got <- pl_information(m, V)
  expect_identical(dimnames(got), dimnames(V))
  expect_equal(unname(got), unname(info %*% V), tolerance = 1e-12)
  expect_identical(dimnames(pl_information_derivative(m, v, V)), dimnames(V))
  expect_error(pl_information(m, V[-1, ]), "^partlik: V")
  expect_error(pl_information_derivative(m, v[-1], V), "^partlik: direction")
})

test_that("the native X'IX is the brute-force information of the coefficients", {
  d <- random_fixture()
  # A column far from zero: I 1 = 0 in every stratum, so the references are
  # formed from the centred columns, while the native product must not lose
  # the digits its mean would cancel.
  X <- cbind(x = d$x, z = d$z, far = 1e4 + d$x - d$z)
  centred <- sweep(X, 2, colMeans(X))
  for_each_case(d, function(m, dd, cs, label) {
    info <- pl_information_crossprod(m, X)
    expect_identical(dimnames(info), list(colnames(X), colnames(X)))
    reference <- crossprod(centred, ref_information(dd, d$eta, cs$ties) %*% centred)
    expect_equal(info, reference, tolerance = 1e-12, info = label)
    expect_equal(info, crossprod(centred, pl_information(m, centred)), tolerance = 1e-12,
                 info = label)
  })
  m <- partlik(d$stop, d$status, weights = d$weight)
  expect_error(pl_information_crossprod(m, X), "compute the deviance first")
  pl_fit(m, d$eta)
  expect_error(pl_information_crossprod(m, X[-1, ]), "one row per observation")
  X[3, 2] <- NA
  expect_error(pl_information_crossprod(m, X), "finite")
  # A far value outside every risk set moves no value at risk: the sum over
  # events of the plain variance of x over the rows at risk.
  x <- c(1e12, 0.3, 1.7, -0.2, 0.9, 0.4)
  outlier <- partlik(c(0.5, 1:5), c(0, 1, 1, 1, 1, 1))
  pl_fit(outlier, rep(0, 6))
  variances <- vapply(2:6, function(k) mean(x[k:6]^2) - mean(x[k:6])^2, 0)
  expect_equal(drop(pl_information_crossprod(outlier, x)), sum(variances), tolerance = 1e-14)
  # Nor do the values of rows at risk nowhere move the others' digits; and
  # a tie whose first member holds nearly all the risk: 2 p (1 - p) 2.4^2.
  nowhere <- partlik(c(1, 1, 2, 0.5, 0.5), c(1, 1, 0, 0, 0), ties = "breslow")
  pl_fit(nowhere, c(-40, 0, 0, 0, 0))
  X <- cbind(c(5, 1, -1, 0, 0), c(1, 0, 0, 1, 1))
  X0 <- X
  X0[4:5, 2] <- 0
  expect_equal(pl_information_crossprod(nowhere, X), pl_information_crossprod(nowhere, X0),
               tolerance = 1e-14)
  tie <- partlik(c(1, 1, 0.5), c(1, 1, 0), ties = "breslow")
  pl_fit(tie, c(-3.1, -100, 400))
  p <- exp(-96.9) / (1 + exp(-96.9))
  expect_equal(drop(pl_information_crossprod(tie, c(2.4, 0, 0.7))), 2 * p * (1 - p) * 2.4^2,
               tolerance = 1e-13)
})

test_that("the product is linear in v even where v's terms alone would overflow", {
  m <- partlik(1:4, c(1, 1, 0, 1))
  pl_fit(m, c(0.1, -0.3, 0.2, 0))
  v <- c(1, -2, 0.3, 5)
  for (scale in c(1e300, 1e-300))
    expect_equal(pl_information(m, v * scale), pl_information(m, v) * scale, tolerance = 1e-14,
                 info = scale)
  # I 1 = 0: zero to the rounding of terms of 1e308, never Inf or NaN.
  expect_true(all(abs(pl_information(m, rep(1e308, 4))) <= 1e-15 * 1e308))
})

test_that("the native X'IX keeps its digits as risk sets empty, refill and change units", {
  # Late rows at risk for long and with the largest risks, early rows briefly:
  # going down the times, the weight at risk falls far below its peak and the
  # largest risks leave, so the running moments are taken apart and formed
  # anew; eta spreading over 700 puts the risks beyond one double's range.
  set.seed(11)
  n <- 240
  stop <- sample(1:80, n, replace = TRUE)
  d <- data.frame(stop = stop, status = rbinom(n, 1, 0.8),
                  start = stop - ifelse(stop > 50, sample(20:60, n, replace = TRUE), 1),
                  weight = sample(c(0, 1, 2.5), n, replace = TRUE, prob = c(0.1, 0.6, 0.3)),
                  strata = sample(1:2, n, replace = TRUE))
  # Three columns have the moments of each entry position formed ahead of the
  # sweep; ten are too many for that, and the leaving rows are read again.
  X <- cbind(x = rnorm(n), far = 1e5 + round(rnorm(n), 2), step = as.numeric(stop > 60))
  designs <- list(narrow = X, wide = cbind(X, matrix(rnorm(n * 7), n)))
  for (eta in list(0.05 * stop + rnorm(n, sd = 0.3), 9 * stop)) {
    d$eta <- eta
    for_each_case(d, function(m, dd, cs, label) {
      information <- ref_information(dd, eta, cs$ties)
      for (name in names(designs)) {
        centred <- sweep(designs[[name]], 2, colMeans(designs[[name]]))
        expect_equal(pl_information_crossprod(m, designs[[name]]),
                     crossprod(centred, information %*% centred), tolerance = 1e-12,
                     ignore_attr = TRUE, info = paste(label, name))
      }
    })
  }
})

test_that("the native X'IX keeps its digits when the rows that leave carry the spread", {
  # Distinct times, entries between them, weights over four orders: going down
  # the times, the entry cohorts leave with most of each column's spread while
  # the weight left stays near its peak, so a downdate of the squared
  # deviations alone would cancel.
  d <- sampling_with_seed(1, {
    stop <- sample(80) + 0.5
    list(start = pmax(0, stop - sample(1:12, 80, TRUE)), stop = stop,
         status = rbinom(80, 1, 0.3), weight = 10^runif(80, -2, 2), eta = rnorm(80, sd = 3))
  })
  X <- cbind(cohort = d$start * 10 + sin(seq_along(d$stop)) / 100,
             late = (d$start > 30) * 100 + cos(seq_along(d$stop)) / 1000)
  m <- partlik(d$stop, d$status, start = d$start, weights = d$weight)
  pl_fit(m, d$eta)
  reference <- ref_information_crossprod(d, d$eta, "efron", X)
  scale <- sqrt(outer(diag(reference), diag(reference)))
  expect_lt(max(abs(pl_information_crossprod(m, X) - reference) / scale), 1e-10)
})
