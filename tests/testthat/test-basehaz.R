test_that("the raw baseline hazard is a named list stacked by stratum code, as given", {
  # Stratum 3: events at 1, 1, 2. Stratum 7: event at 2, censoring at 3, event at 4.
  # The codes arrive interleaved and 7 first; the result must still put 3 first.
  stop <- c(2, 1, 3, 1, 2, 4)
  status <- c(1, 1, 0, 1, 1, 1)
  strata <- c(7L, 3L, 7L, 3L, 3L, 7L)
  expected <- list(
    breslow = c(2 / 3, 1, 1 / 3, 1),
    # The tied pair at time 1 sees risk sums 3 and 3 - 2/2.
    efron = c(1 / 3 + 1 / 2, 1, 1 / 3, 1)
  )
  for (ties in names(expected)) {
    m <- partlik(stop, status, strata = strata, ties = ties)
    pl_fit(m, rep(0.4, 6))
    raw <- partlik:::cox_baseline_hazard(m$pointer)
    expect_identical(names(attributes(raw)), "names")
    expect_named(raw, c("time", "hazard", "cumulative_hazard", "stratum"))
    expect_type(raw$time, "double")
    expect_type(raw$hazard, "double")
    expect_type(raw$cumulative_hazard, "double")
    expect_identical(raw$stratum, c(3L, 3L, 7L, 7L))
    expect_identical(raw$time, c(1, 2, 2, 4))
    # The constant eta is undone by the centring: the hazard is for eta = 0.
    expect_equal(raw$hazard, expected[[ties]] * exp(-0.4), tolerance = 1e-14, info = ties)
    h <- expected[[ties]] * exp(-0.4)
    expect_equal(raw$cumulative_hazard, c(cumsum(h[1:2]), cumsum(h[3:4])), tolerance = 1e-14)
  }
})

test_that("pl_basehaz returns a pl_basehaz data frame, with the level beside the code", {
  m <- partlik(c(1, 2, 3, 4), c(1, 1, 1, 1), strata = c("b", "a", "b", "a"))
  pl_fit(m, rep(0, 4))
  bh <- pl_basehaz(m)
  expect_s3_class(bh, c("pl_basehaz", "data.frame"), exact = TRUE)
  expect_named(bh, c("time", "hazard", "cumulative_hazard", "stratum", "strata"))
  expect_identical(bh$stratum, c(1L, 1L, 2L, 2L))
  expect_identical(bh$strata, c("a", "a", "b", "b"))
  expect_identical(bh$time, c(2, 4, 1, 3))

  m0 <- partlik(c(1, 2), c(1, 1))
  pl_fit(m0, c(0, 0))
  expect_named(pl_basehaz(m0), c("time", "hazard", "cumulative_hazard", "stratum"))
  expect_identical(pl_basehaz(m0)$stratum, c(0L, 0L))
})

test_that("only counted events make rows: no events, or only zero-weight ones, give none", {
  empty <- list(time = double(), hazard = double(), cumulative_hazard = double(),
                stratum = integer())
  cases <- list(
    no_events = partlik(c(1, 2, 3), c(0, 0, 0)),
    no_events_stratified = partlik(c(1, 2, 3), c(0, 0, 0), strata = c(1, 2, 1)),
    zero_weight_events = partlik(c(1, 2, 3), c(1, 1, 0), weights = c(0, 0, 1)),
    no_observations = partlik(numeric(0), numeric(0))
  )
  for (name in names(cases)) {
    m <- cases[[name]]
    pl_fit(m, rep(0.3, m$n))
    expect_identical(partlik:::cox_baseline_hazard(m$pointer), empty, info = name)
  }

  # A zero-weight event tied with a positive one adds nothing to that row, and
  # one alone at its own time makes no row.
  m <- partlik(c(1, 1, 2, 3, 4), c(1, 1, 1, 1, 0), weights = c(2, 0, 0, 1, 1), ties = "breslow")
  pl_fit(m, rep(0, 5))
  bh <- pl_basehaz(m)
  expect_identical(bh$time, c(1, 3))
  expect_equal(bh$hazard, c(2 / 4, 1 / 2))
})

test_that("the baseline hazard agrees with the reference", {
  d <- random_fixture(70, seed = 11)
  for_each_case(d, function(m, dd, cs, label) {
    ref <- ref_basehaz(dd, d$eta, cs$ties)
    bh <- pl_basehaz(m)
    expect_identical(bh$time, as.numeric(ref$time), info = label)
    expect_identical(bh$stratum, as.integer(ref$stratum), info = label)
    expect_equal(bh$hazard, ref$hazard, tolerance = 1e-12, info = label)
    expect_equal(bh$cumulative_hazard, ref$cumulative_hazard, tolerance = 1e-12, info = label)
  })
})

test_that("the baseline hazard refers to eta = 0 and to the weights of the latest fit", {
  d <- random_fixture(50, seed = 12)
  m <- fitted_partlik(d, "efron", stratified = TRUE)
  base <- pl_basehaz(m)
  pl_fit(m, d$eta + 3)
  expect_equal(pl_basehaz(m)$hazard, base$hazard * exp(-3), tolerance = 1e-12)

  # Refitting with other positive weights gives what a model built with them gives.
  w2 <- ifelse(d$weight > 0, 1 + seq_along(d$weight) %% 3, 0)
  pl_fit(m, d$eta, weights = w2)
  fresh <- fitted_partlik(d, "efron", stratified = TRUE, weights = w2)
  expect_equal(pl_basehaz(m), pl_basehaz(fresh), tolerance = 1e-14)
})

test_that("the cumulative hazard matches survival's survfit at a zero linear predictor", {
  skip_if_not_installed("survival")
  # Breslow ties give survival's Nelson-Aalen increments (ctype = 1), Efron ties
  # its Fleming-Harrington ones (ctype = 2). survival's basehaz() is not used:
  # it evaluates at the mean covariates unless told otherwise; here the curve
  # is asked for at x = 0, which is eta = 0.
  cases <- survival_cases()
  for (i in seq_len(nrow(cases))) {
    cs <- survival_case(cases[i, ])
    sf <- survival::survfit(cs$fit, newdata = data.frame(x1 = 0, x2 = 0),
                            ctype = if (cases$ties[i] == "breslow") 1 else 2)
    s <- summary(sf, censored = FALSE)
    keep <- s$n.event > 0
    bh <- pl_basehaz(cs$model)
    expect_equal(bh$time, s$time[keep], info = cs$label)
    expect_equal(bh$cumulative_hazard, s$cumhaz[keep], tolerance = 1e-10, info = cs$label)
    if (cases$stratified[i]) {
      codes <- sort(unique(cs$d$strata))
      expect_identical(bh$stratum, codes[as.integer(s$strata[keep])], info = cs$label)
    }
  }
})

test_that("the baseline hazard plots to a file device, one curve per stratum", {
  png_file <- function(expr) {
    path <- tempfile(fileext = ".png")
    grDevices::png(path, width = 480, height = 360)
    on.exit(grDevices::dev.off())
    force(expr)
    path
  }
  d <- random_fixture(60, seed = 13)
  stratified <- pl_basehaz(fitted_partlik(d, "efron", stratified = TRUE))
  single <- pl_basehaz(fitted_partlik(d, "breslow"))
  negative <- partlik(c(-5, -3, -2, -1), c(1, 1, 0, 1), strata = c(1, 1, 2, 2))
  pl_fit(negative, rep(0, 4))
  none <- partlik(c(1, 2), c(0, 0))
  pl_fit(none, c(0, 0))
  for (bh in list(stratified, single, pl_basehaz(negative), pl_basehaz(none))) {
    path <- png_file(expect_invisible(plot(bh, main = "baseline")))
    expect_gt(file.size(path), 0)
  }
})
