# Resampled score vectors: the wild score, the seeded samplers and their laws.

wild_raw <- function(m, xi) partlik:::cox_wild_score(m$pointer, xi)

# ---- wild score -------------------------------------------------------------

test_that("wild score: X' times it is the multiplier-weighted sum of the score residuals", {
  skip_if_not_installed("survival")
  d <- sampling_data()
  n <- nrow(d)
  X <- cbind(d$x1, d$x2)
  beta <- c(0.4, -0.3)
  eta <- drop(X %*% beta)
  cd <- data.frame(start = ifelse(is.finite(d$start), d$start, -1), stop = d$stop,
                   status = d$status, x1 = d$x1, x2 = d$x2, w = d$weight, st = d$stratum)
  ctl <- survival::coxph.control(iter.max = 0, timefix = FALSE)
  xi <- sampling_with_seed(1, stats::rnorm(n))
  strata <- survival::strata  # found by name in the formula
  for (ties in c("efron", "breslow")) {
    for (stratified in c(FALSE, TRUE)) {
      form <- if (stratified) {
        survival::Surv(start, stop, status) ~ x1 + x2 + strata(st)
      } else {
        survival::Surv(start, stop, status) ~ x1 + x2
      }
      oracle <- survival::coxph(form, data = cd, weights = w, init = beta, ties = ties,
                                control = ctl)
      L <- stats::residuals(oracle, type = "score")
      m <- fitted_model(d, eta, strata = if (stratified) d$stratum, ties = ties)
      expect_equal(drop(crossprod(X, pl_wild_score(m, xi))), unname(colSums(xi * d$weight * L)),
                   tolerance = 1e-10, info = paste(ties, stratified))
      # pl_residuals' score residuals are survival's case-weighted ones.
      U <- vapply(1:2, function(j) pl_residuals(m, X[, j], "score"), numeric(n))
      expect_equal(U, unname(stats::residuals(oracle, type = "score", weighted = TRUE)),
                   tolerance = 1e-10, info = paste(ties, stratified))
    }
  }
})

test_that("wild score: ones give minus half the gradient, zeros give zeros, and it is linear", {
  d <- sampling_data()
  n <- nrow(d)
  d$weight[c(3, 17)] <- 0
  eta <- 0.5 * d$x1 - 0.2 * d$x2
  xi <- sampling_with_seed(2, stats::rnorm(n))
  zeta <- sampling_with_seed(3, stats::rexp(n))
  for (strata in list(NULL, d$stratum)) {
    for (ties in c("efron", "breslow")) {
      m <- partlik(d$stop, d$status, start = d$start, weights = d$weight, strata = strata,
                   ties = ties)
      fit <- pl_fit(m, eta)
      expect_equal(wild_raw(m, rep(1, n)), -0.5 * fit$gradient, tolerance = 1e-12)
      expect_identical(wild_raw(m, rep(0, n)), rep(0, n))
      expect_equal(wild_raw(m, 2.5 * xi - 0.7 * zeta),
                   2.5 * wild_raw(m, xi) - 0.7 * wild_raw(m, zeta), tolerance = 1e-12)
      expect_identical(pl_wild_score(m, xi), wild_raw(m, xi))
    }
  }
})

test_that("wild score: a stratum's block is that stratum's own model", {
  d <- sampling_data()
  eta <- 0.5 * d$x1 - 0.2 * d$x2
  xi <- sampling_with_seed(4, stats::rnorm(nrow(d)))
  m <- fitted_model(d, eta, strata = d$stratum)
  whole <- pl_wild_score(m, xi)
  for (s in unique(d$stratum)) {
    rows <- which(d$stratum == s)
    own <- fitted_model(d[rows, ], eta[rows])
    expect_equal(whole[rows], pl_wild_score(own, xi[rows]), tolerance = 1e-14)
  }
})

test_that("seeds: any string of digits below 2^64 is accepted, leading zeros ignored", {
  # The refusals are in test-bad-input.R's table.
  d <- sampling_data(n = 12)
  m <- fitted_model(d, d$x1)
  for (seed in c("0", "007", "18446744073709551615"))
    expect_equal(dim(sample_raw(m, "wild", 2L, seed)), c(12, 2), info = seed)
  expect_identical(sample_raw(m, "wild", 3L, "007"), sample_raw(m, "wild", 3L, "7"))
})

test_that("draws are reproducible from the seed, and only fisher is not drawn column by column", {
  d <- sampling_data(n = 30)
  d$weight <- 1
  eta <- 0.5 * d$x1
  for (strata in list(NULL, d$stratum)) {
    m <- fitted_model(d, eta, strata = strata)
    for (method in methods_all) {
      a <- sample_raw(m, method, 6L, "2024")
      expect_identical(a, sample_raw(m, method, 6L, "2024"))
      expect_false(identical(a, sample_raw(m, method, 6L, "2025")))
      expect_null(dimnames(a))
      # Wild, multinomial and bernoulli use the variates draw by draw; fisher
      # goes through the failure times once, drawing every column at each.
      prefix <- identical(sample_raw(m, method, 4L, "2024"), a[, 1:4])
      expect_identical(prefix, method != "fisher", info = method)
      expect_identical(dim(sample_raw(m, method, 0L, "1")), c(30L, 0L))
    }
  }
})

# ---- refusals ---------------------------------------------------------------

test_that("model-based methods refuse unequal weights beyond rounding, within a stratum", {
  # Wrong methods and draw counts are refused in test-bad-input.R's table.
  d <- sampling_data(n = 12)
  d$weight <- 2
  unequal <- "partlik: the model-based methods need equal positive weights; use method 'wild'"
  m <- fitted_model(d, d$x1)
  for (w2 in c(2 * (1 + 1e-13), 2 * (1 + 1e-11))) {
    pl_fit(m, d$x1, weights = c(w2, rep(2, 11)))
    for (method in methods_model) {
      if (w2 < 2 * (1 + 1e-12)) {
        expect_equal(dim(sample_raw(m, method, 1L, "1")), c(12, 1))
      } else {
        expect_error(sample_raw(m, method, 1L, "1"), unequal, fixed = TRUE)
        expect_error(sample_raw(m, method, 0L, "1"), unequal, fixed = TRUE)
      }
    }
    expect_equal(dim(sample_raw(m, "wild", 1L, "1")), c(12, 1))
  }

  # The weights need only be equal within each stratum.
  by_stratum <- ifelse(d$stratum == 7, 1, 3)
  m <- fitted_model(d, d$x1, weights = by_stratum, strata = d$stratum)
  for (method in methods_model) expect_equal(dim(sample_raw(m, method, 2L, "1")), c(12, 2))
  by_stratum[which(d$stratum == 4)[2]] <- 6
  pl_fit(m, d$x1, weights = by_stratum)
  for (method in methods_model) expect_error(sample_raw(m, method, 2L, "1"), unequal, fixed = TRUE)
  expect_equal(dim(sample_raw(m, "wild", 2L, "1")), c(12, 2))
})

test_that("a failure time whose members' risks all underflow is refused by every model-based method", {
  # eta is finite but spread so far that the risk of observations 2 and 3
  # underflows to 0: nobody is at risk at time 3, where observation 3 fails.
  m <- partlik(c(1, 2, 3), c(0, 0, 1))
  pl_fit(m, c(3000, 0, 0))
  for (method in c("multinomial", "bernoulli"))
    expect_error(sample_raw(m, method, 1L, "1"),
                 "sample_score: a failure time with an empty risk set", fixed = TRUE)
  expect_error(sample_raw(m, "fisher", 0L, "1"),
               "sample_score: more failures than subjects at risk", fixed = TRUE)
  # A fitted failure with zero risk still has others at risk at its time.
  m <- partlik(c(1, 2, 3), c(1, 1, 0))
  pl_fit(m, c(0, 3000, 3000))
  for (method in methods_model) expect_equal(colSums(sample_raw(m, method, 3L, "1")), rep(0, 3))
})

test_that("model-based draws are zero without a failure of positive weight", {
  no_events <- partlik(c(1, 2, 3), c(0, 0, 0))
  pl_fit(no_events, c(0.1, 0.2, 0.3))
  no_weight <- partlik(c(1, 2, 3), c(1, 1, 0), weights = c(0, 0, 0))
  pl_fit(no_weight, c(0.1, 0.2, 0.3))
  for (m in list(no_events, no_weight))
    for (method in methods_model)
      expect_identical(sample_raw(m, method, 2L, "1"), matrix(0, 3, 2))
})

# ---- the laws of the model-based draws --------------------------------------

test_that("model-based draws follow their laws at every failure time", {
  d <- block_data()
  m <- fitted_model(d, d$eta)
  n_draws <- 20000L
  f <- 2
  groups <- split(seq_len(nrow(d)), d$group)
  times <- failure_times(d, d$eta)
  expect_identical(lapply(times, `[[`, "members"), unname(groups))
  fails <- vapply(times, `[[`, 0, "d")

  for (method in methods_model) {
    S <- sample_raw(m, method, n_draws, "31337")
    expect_identical(S[is.na(d$group), ], rep(0, n_draws))
    for (g in seq_along(groups)) {
      rows <- groups[[g]]
      r <- times[[g]]$p
      k <- fails[g]
      e <- S[rows, , drop = FALSE]
      expect_lt(max(abs(colSums(e))), 1e-10)
      counts <- switch(method,
        multinomial = counts_given(e, f, k * r / sum(r)),
        fisher = counts_given(e, f, subset_law(r, k)$inclusion),
        bernoulli = bernoulli_counts(e, f, r))
      expect_lt(max(abs(counts - round(counts))), 1e-8)
      counts <- round(counts)
      info <- paste(method, "time", times[[g]]$time)
      if (method == "bernoulli") {
        p <- pmin(k * r / sum(r), 1)
        expect_true(all(counts %in% 0:1), info = info)
        expect_frequency(rowMeans(counts), p, n_draws)
        expect_true(all(counts[p == 1, ] == 1), info = info)
        if (times[[g]]$time == 15) expect_true(any(p == 1))
      } else {
        expect_true(all(colSums(counts) == k), info = info)
      }
      if (method == "multinomial") {
        expect_true(all(counts >= 0), info = info)
        expect_frequency(rowMeans(counts) / k, r / sum(r), n_draws * k)
        if (k > 1) expect_true(any(counts == 2), info = info)
      }
      if (method == "fisher") {
        law <- subset_law(r, k)
        expect_true(all(counts %in% 0:1), info = info)
        # A set is coded by the sum of 2^(member - 1).
        drawn <- colSums(counts * 2^(seq_along(r) - 1))
        sets <- colSums(matrix(2^(law$sets - 1), nrow = k))
        expect_frequency(as.vector(table(factor(drawn, levels = sets))) / n_draws, law$p, n_draws)
      }
    }
  }
  # When all members fail, each is certain to be drawn and its entries cancel.
  expect_lt(max(abs(sample_raw(m, "fisher", 50L, "5")[groups[[4]], ])), 1e-12)
})

test_that("fisher and multinomial compensators on overlapping risk sets match brute force", {
  d <- sampling_data(n = 25, seed = 5)
  d$weight <- 3
  d$weight[c(4, 9)] <- 0
  eta <- d$x1 - 0.5 * d$x2
  m <- fitted_model(d, eta, ties = "breslow")
  compensator <- list(fisher = numeric(nrow(d)), multinomial = numeric(nrow(d)))
  times <- failure_times(d, eta)
  for (ft in times) {
    rows <- ft$members
    compensator$fisher[rows] <- compensator$fisher[rows] + subset_law(ft$p, ft$d)$inclusion
    compensator$multinomial[rows] <- compensator$multinomial[rows] + ft$d * ft$p
  }
  total <- sum(vapply(times, `[[`, 0, "d"))
  for (method in names(compensator)) {
    counts <- sample_raw(m, method, 200L, "8") / 3 + compensator[[method]]
    expect_lt(max(abs(counts - round(counts))), 1e-9)
    expect_true(all(round(colSums(counts)) == total))
    expect_true(all(counts[c(4, 9), ] == 0))
  }
})

test_that("columns average zero and their covariance through X is the information", {
  n <- 150
  sim <- sampling_with_seed(5, {
    start <- ifelse(stats::runif(n) < 0.3, sample(0:1000, n, TRUE), -Inf)
    list(start = start, stop = pmax(start, 0) + sample(1:1500, n),
         status = stats::rbinom(n, 1, 0.7), X = cbind(stats::rnorm(n), stats::rbinom(n, 1, 0.4)),
         strata = sample(1:2, n, TRUE))
  })
  X <- sim$X
  eta <- drop(X %*% c(0.5, -0.7))
  standardised <- function(C, I) (C - I) / sqrt(outer(diag(I), diag(I)))
  for (st in list(NULL, sim$strata)) {
    m <- partlik(sim$stop, sim$status, start = sim$start, strata = st, ties = "breslow")
    pl_fit(m, eta)
    info <- crossprod(X, pl_information(m, X))
    # The wild draws' covariance is the sum of the outer products of the
    # observations' (case-weighted) score residuals, not the information.
    U <- vapply(1:2, function(j) pl_residuals(m, X[, j], "score"), numeric(n))
    for (method in methods_all) {
      T <- crossprod(X, sample_raw(m, method, 2000L, "99"))
      target <- if (method == "wild") crossprod(U) else info
      expect_lt(max(abs(rowMeans(T)) / sqrt(diag(target))), 0.12)
      expect_lt(max(abs(standardised(stats::cov(t(T)), target))), 0.15)
    }
  }
})

# ---- the R function ---------------------------------------------------------

test_that("pl_sample_score draws its seed from R's generator unless given one", {
  d <- sampling_data(n = 20)
  d$weight <- 1
  m <- fitted_model(d, d$x1)
  set.seed(9)
  a <- pl_sample_score(m, "bernoulli", n_draws = 5)
  set.seed(9)
  b <- pl_sample_score(m, "bernoulli", n_draws = 5)
  expect_identical(a, b)
  seed <- attr(a, "seed")
  expect_match(seed, "^[0-9]+$")
  attr(b, "seed") <- NULL
  expect_identical(b, sample_raw(m, "bernoulli", 5L, seed))
  expect_identical(as.numeric(seed) < 2^53, TRUE)

  # With a seed R's generator is left alone.
  set.seed(10)
  before <- .Random.seed
  c7 <- pl_sample_score(m, "wild", n_draws = 3, seed = 7)
  expect_identical(.Random.seed, before)
  expect_identical(attr(c7, "seed"), "7")
  expect_identical(c(c7), c(pl_sample_score(m, "wild", n_draws = 3, seed = "007")))
  expect_identical(dim(pl_sample_score(m, n_draws = 0, seed = 1)), c(20L, 0L))

  for (bad in list(-1, 1.5, NA, "3", c(1, 2), 2^31))
    expect_error(pl_sample_score(m, "wild", n_draws = bad, seed = 1), "^partlik: ")
  for (bad in list(-1, 1.5, 2^53, NA))
    expect_error(pl_sample_score(m, "wild", n_draws = 1, seed = bad), "^partlik: ")
  expect_error(pl_sample_score(m, "wild", n_draws = 1, seed = "x"),
               "partlik: seed must be a nonnegative integer below 2^64", fixed = TRUE)
  # -0 passes every check a seed must pass: it is seed 0.
  zero <- pl_sample_score(m, "wild", n_draws = 2, seed = -0)
  expect_identical(attr(zero, "seed"), "0")
  expect_identical(c(zero), c(sample_raw(m, "wild", 2L, "0")))
  expect_error(pl_sample_score(m, "poisson", n_draws = 1, seed = 1),
               "partlik: method must be one of \"multinomial\", \"bernoulli\", \"fisher\", \"wild\"",
               fixed = TRUE)
})
