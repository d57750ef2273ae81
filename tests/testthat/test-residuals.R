test_that("expected events and residuals match survival at fixed coefficients", {
  skip_if_not_installed("survival")
  # survival's conventions: martingale residuals are not case-weighted, so
  # status - martingale is the unweighted expected count; score residuals are
  # asked for weighted (ours carry the case weight); Schoenfeld residuals are
  # unweighted and come only for events, ordered by stratum and time.
  cases <- survival_cases()
  for (i in seq_len(nrow(cases))) {
    cs <- survival_case(cases[i, ])
    d <- cs$d
    m <- cs$model
    mart <- residuals(cs$fit, type = "martingale")
    expect_equal(pl_expected(m), unname(d$status - mart), tolerance = 1e-10, info = cs$label)
    expect_equal(pl_residuals(m), unname(mart), tolerance = 1e-10, info = cs$label)

    score <- residuals(cs$fit, type = "score", weighted = TRUE)
    scho <- residuals(cs$fit, type = "schoenfeld")
    ev <- which(d$status == 1)
    s_ev <- d$strata[ev]
    t_ev <- d$stop[ev]
    scho_strata <- if (cases$stratified[i]) sort(s_ev) else rep(0L, length(ev))
    scho_time <- as.numeric(rownames(scho))
    for (j in 1:2) {
      x <- cs$X[, j]
      expect_equal(pl_residuals(m, x, "score"), unname(score[, j]), tolerance = 1e-10,
                   info = paste(cs$label, j))
      ours <- pl_residuals(m, x, "schoenfeld")
      expect_true(all(ours[-ev] == 0))
      # Within a tie group the rows' order is survival's own business: compare
      # each group's values as sorted sets.
      key <- if (cases$stratified[i]) s_ev else rep(0L, length(ev))
      expect_equal(ours[ev][order(key, t_ev, ours[ev])],
                   unname(scho[order(scho_strata, scho_time, scho[, j]), j]),
                   tolerance = 1e-10, info = paste(cs$label, j))
    }
  }
})

test_that("expected events and residuals agree with the reference", {
  d <- random_fixture(70, seed = 25)
  for_each_case(d, function(m, dd, cs, label) {
    expect_equal(pl_expected(m), ref_expected(dd, d$eta, cs$ties), tolerance = 1e-12,
                 info = label)
    expect_equal(pl_residuals(m), ref_residuals(dd, d$eta, cs$ties), tolerance = 1e-12,
                 info = label)
    for (type in c("score", "schoenfeld")) {
      expect_equal(pl_residuals(m, d$x, type), ref_residuals(dd, d$eta, cs$ties, d$x, type),
                   tolerance = 1e-12, info = paste(label, type))
    }
  })
})

test_that("score residuals add up to the derivative of the log partial likelihood", {
  d <- random_fixture(80, seed = 21)
  cases <- expand.grid(ties = c("breslow", "efron"), stratified = c(FALSE, TRUE),
                       stringsAsFactors = FALSE)
  loglik_at <- function(m, eta) pl_fit(m, eta)$loglik
  for (i in seq_len(nrow(cases))) {
    label <- paste(cases$ties[i], cases$stratified[i])
    m <- fitted_partlik(d, cases$ties[i], cases$stratified[i])
    h <- 1e-5
    slope <- (loglik_at(m, d$eta + h * d$x) - loglik_at(m, d$eta - h * d$x)) / (2 * h)
    pl_fit(m, d$eta)
    score <- pl_residuals(m, d$x, "score")
    expect_equal(sum(score), slope, tolerance = 1e-7, info = label)
    # Schoenfeld residuals, case-weighted, give the same score.
    expect_equal(sum(d$weight * pl_residuals(m, d$x, "schoenfeld")), sum(score),
                 tolerance = 1e-10, info = label)
    # Expected events and events balance, weight by weight.
    expect_equal(sum(d$weight * pl_expected(m)), sum(d$weight * d$status),
                 tolerance = 1e-10, info = label)
  }
})

test_that("zero-weight observations drop out of everyone else's residuals", {
  d <- random_fixture(80, seed = 22)
  keep <- d$weight > 0
  for (ties in c("breslow", "efron")) {
    full <- fitted_partlik(d, ties, stratified = TRUE)
    part <- fitted_partlik(d[keep, ], ties, stratified = TRUE)
    expect_equal(pl_expected(full)[keep], pl_expected(part), tolerance = 1e-12, info = ties)
    for (type in c("score", "schoenfeld")) {
      r <- pl_residuals(full, d$x, type)
      expect_equal(r[keep], pl_residuals(part, d$x[keep], type), tolerance = 1e-12,
                   info = paste(ties, type))
      expect_true(all(r[!keep] == 0), info = paste(ties, type))
    }
  }
})

test_that("a stratified model gives each observation its own stratum's values, in place", {
  d <- random_fixture(90, seed = 23)
  for (ties in c("breslow", "efron")) {
    m <- fitted_partlik(d, ties, stratified = TRUE)
    got <- list(expected = pl_expected(m), score = pl_residuals(m, d$x, "score"),
                schoenfeld = pl_residuals(m, d$x, "schoenfeld"))
    for (s in unique(d$strata)) {
      rows <- d$strata == s
      ms <- fitted_partlik(d[rows, ], ties)
      expect_equal(got$expected[rows], pl_expected(ms), tolerance = 1e-12)
      expect_equal(got$score[rows], pl_residuals(ms, d$x[rows], "score"), tolerance = 1e-12)
      expect_equal(got$schoenfeld[rows], pl_residuals(ms, d$x[rows], "schoenfeld"),
                   tolerance = 1e-12)
    }
  }
})

test_that("observations outside every risk set, and events alone in theirs, get zeros", {
  # 1: censored before any event; 2: event alone at risk at its time (the
  # others entered later); 3, 4: events at 5 with 5 still at risk; 5: enters
  # at 6, after every event, and is censored.
  start <- c(-Inf, -Inf, 2, 2, 6)
  stop <- c(0.5, 1, 5, 5, 8)
  status <- c(0, 1, 1, 1, 0)
  x <- c(4, 7, 1, 2, 3)
  for (ties in c("breslow", "efron")) {
    m <- partlik(stop, status, start = start, ties = ties)
    pl_fit(m, c(0.2, -0.1, 0.3, 0.3, 0.5))
    e <- pl_expected(m)
    expect_identical(e[c(1, 5)], c(0, 0))
    expect_equal(e[2], 1, tolerance = 1e-14)
    sch <- pl_residuals(m, x, "schoenfeld")
    expect_identical(sch[c(1, 5)], c(0, 0))
    expect_equal(sch[2], 0, tolerance = 1e-14)
    # Equal risks in a risk set of the tied pair alone: residuals about their mean.
    expect_equal(sch[3:4], c(-0.5, 0.5), tolerance = 1e-14)
  }

  none <- partlik(c(1, 2, 3), c(0, 0, 0), strata = c(1, 2, 1))
  pl_fit(none, c(1, 2, 3))
  expect_identical(pl_expected(none), c(0, 0, 0))
  expect_identical(pl_residuals(none, c(1, 5, 2), "score"), c(0, 0, 0))
  expect_identical(pl_residuals(none, c(1, 5, 2), "schoenfeld"), c(0, 0, 0))
})

test_that("the raw residual and variance routines return plain vectors in observation order", {
  d <- random_fixture(30, seed = 24)
  m <- fitted_partlik(d, "efron", stratified = TRUE)
  for (r in list(partlik:::cox_expected_events(m$pointer),
                 partlik:::cox_score_residuals(m$pointer, d$x),
                 partlik:::cox_schoenfeld_residuals(m$pointer, d$x),
                 partlik:::cox_risk_set_variance(m$pointer, d$x))) {
    expect_type(r, "double")
    expect_length(r, 30)
    expect_null(attributes(r))
  }
  # Reversing the data reverses the results.
  rev_d <- d[30:1, ]
  mr <- fitted_partlik(rev_d, "efron", stratified = TRUE)
  expect_equal(rev(pl_residuals(mr, rev_d$x, "score")), pl_residuals(m, d$x, "score"),
               tolerance = 1e-12)
})

