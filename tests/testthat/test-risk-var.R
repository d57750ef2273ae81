test_that("risk-set variances agree with the reference", {
  d <- random_fixture(70, seed = 31)
  for_each_case(d, function(m, dd, cs, label) {
    for (z in list(d$x, d$z)) {
      expect_equal(pl_risk_var(m, z), ref_risk_var(dd, d$eta, cs$ties, z),
                   tolerance = 1e-12, info = label)
    }
  })
})

test_that("case-weighted risk-set variances sum to the information quadratic form", {
  d <- random_fixture(80, seed = 32)
  for (ties in c("breslow", "efron")) for (stratified in c(FALSE, TRUE)) {
    m <- fitted_partlik(d, ties, stratified)
    for (z in list(d$x, d$z)) {
      quad <- drop(crossprod(z, pl_information(m, z)))
      expect_equal(sum(d$weight * pl_risk_var(m, z)), quad, tolerance = 1e-10,
                   info = paste(ties, stratified))
    }
  }
})

test_that("the information quadratic form matches survival's information at fixed beta", {
  skip_if_not_installed("survival")
  # survival reports the inverse information as naive.var when case weights
  # make its var a sandwich estimate; both are 1x1 here.
  cases <- survival_cases()
  for (i in seq_len(nrow(cases))) {
    cs <- survival_case(cases[i, ])
    z <- cs$X[, 1]
    fit <- survival_fit(cs$d, cbind(z = z), 0, cases$ties[i], cases$stratified[i],
                        cases$dataset[i] == "heart", offset = cs$eta)
    v <- if (is.null(fit$naive.var)) fit$var else fit$naive.var
    expect_equal(sum(cs$d$weight * pl_risk_var(cs$model, z)), 1 / drop(v), tolerance = 1e-9,
                 info = cs$label)
  }
})

test_that("risk-set variances are shift-invariant, shared by ties, zero off events", {
  d <- random_fixture(60, seed = 33)
  for (ties in c("breslow", "efron")) {
    m <- fitted_partlik(d, ties, stratified = TRUE)
    v <- pl_risk_var(m, d$x)
    expect_equal(pl_risk_var(m, d$x + 100), v, tolerance = 1e-9)
    expect_identical(pl_risk_var(m, rep(2.5, nrow(d))), numeric(nrow(d)))
    expect_true(all(v[d$status == 0 | d$weight == 0] == 0))
    expect_true(all(v >= 0))
    # All members of a tie group (events of one time, stratum, positive weight) share a value.
    counted <- d$status == 1 & d$weight > 0
    groups <- split(v[counted], paste(d$strata, d$stop)[counted])
    expect_true(all(vapply(groups, function(g) diff(range(g)) < 1e-14, TRUE)))

    pl_fit(m, d$eta - 7)
    expect_equal(pl_risk_var(m, d$x), v, tolerance = 1e-12)
  }

  # An event alone in its risk set has nothing to vary against.
  m <- partlik(c(1, 2, 3), c(1, 0, 1), start = c(-Inf, -Inf, 2.5))
  pl_fit(m, c(0.1, -0.4, 2))
  v <- pl_risk_var(m, c(1, 5, 9))
  expect_gte(v[3], 0)
  expect_equal(v[3], 0, tolerance = 1e-14)
  expect_identical(v[2], 0)
  expect_gt(v[1], 0)
})

