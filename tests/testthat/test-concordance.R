test_that("small hand-counted examples give the expected pair totals", {
  # Stop times 1, 2, 3 with statuses 1, 1, 0; a pair is (concordant, comparable).
  cases <- list(
    list(start = c(0, 0, 0), pred = c(3, 2, 1), want = c(3, 3)),
    list(start = c(0, 0, 0), pred = c(1, 2, 3), want = c(0, 3)),
    list(start = c(0, 0, 0), pred = c(5, 5, 5), want = c(1.5, 3)),
    # The third observation enters at 1.5, after the first event.
    list(start = c(0, 0, 1.5), pred = c(3, 2, 1), want = c(2, 2))
  )
  for (cs in cases) {
    m <- partlik(c(1, 2, 3), c(1, 1, 0), start = cs$start)
    got <- partlik:::cox_concordance(m$pointer, cs$pred, c(1, 1, 1))
    expect_identical(got, cs$want, info = paste(cs$pred, collapse = " "))
  }

  pairs <- function(stop, status, pred, start = NULL, weights = NULL) {
    m <- partlik(stop, status, start = start, weights = weights)
    unlist(pl_concordance(m, pred)[c("concordant", "comparable")], use.names = FALSE)
  }
  # Tied events are not compared; a censoring at an event's time is at risk for it.
  expect_identical(pairs(c(2, 2), c(1, 1), c(2, 1)), c(0, 0))
  expect_identical(pairs(c(2, 2), c(1, 0), c(2, 1)), c(1, 1))
  # Entering at the event's time is too late to be at risk for it.
  expect_identical(pairs(c(2, 5), c(1, 0), c(2, 1), start = c(-Inf, 2)), c(0, 0))
  # Weights multiply; a zero weight removes the pairs.
  expect_identical(pairs(c(1, 2, 3), c(1, 1, 0), c(3, 1, 2), weights = c(2, 1, 0)), c(2, 2))
  expect_identical(pairs(c(1, 2, 3), c(0, 0, 0), c(3, 2, 1)), c(0, 0))
  expect_identical(pairs(numeric(0), numeric(0), numeric(0)), c(0, 0))
})

test_that("concordance equals an all-pairs count with tied times and predictions", {
  d <- random_fixture(120, seed = 41)
  preds <- list(continuous = d$x, coarse = d$z,
                infinite = ifelse(d$z == 3, Inf, ifelse(d$z == -1, -Inf, d$x)),
                constant = rep(1, nrow(d)))
  cases <- expand.grid(stratified = c(FALSE, TRUE), left_truncated = c(FALSE, TRUE),
                       pred = names(preds), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    dd <- d
    if (!cs$left_truncated) dd$start <- -Inf
    if (!cs$stratified) dd$strata <- NULL
    m <- partlik(dd$stop, dd$status, start = if (cs$left_truncated) dd$start,
                 weights = dd$weight, strata = if (cs$stratified) dd$strata)
    pred <- preds[[cs$pred]]
    expect_equal(partlik:::cox_concordance(m$pointer, pred, dd$weight),
                 ref_concordance(dd, pred), tolerance = 1e-12,
                 info = paste(cs, collapse = " "))
  }
})

test_that("weights passed to concordance replace the model's, and strata add up", {
  d <- random_fixture(90, seed = 42)
  m <- partlik(d$stop, d$status, start = d$start, strata = d$strata)
  w <- d$weight * 3
  got <- pl_concordance(m, d$x, weights = w)
  expect_equal(c(got$concordant, got$comparable),
               ref_concordance(d, d$x, w), tolerance = 1e-12)
  expect_equal(got$concordance, got$concordant / got$comparable)
  expect_s3_class(got, "pl_concordance")
  expect_output(print(got), "Concordance")

  per_stratum <- Reduce(`+`, lapply(split(seq_len(nrow(d)), d$strata), function(rows) {
    ms <- partlik(d$stop[rows], d$status[rows], start = d$start[rows])
    partlik:::cox_concordance(ms$pointer, d$x[rows], w[rows])
  }))
  expect_equal(c(got$concordant, got$comparable), per_stratum, tolerance = 1e-12)
  # Weights whose pair products over- or underflow: the same concordance as
  # at any other scale, the counts refused where they cannot be represented.
  three <- partlik(c(1, 2, 3), c(1, 1, 0))
  for (scale in c(1e-200, 1e200))
    expect_error(pl_concordance(three, c(3, 2, 1), weights = rep(scale, 3)),
                 "^partlik: the concordant and comparable weights .* beyond double range")
  spread <- pl_concordance(partlik(c(1, 2, 0.5), c(1, 0, 0)), c(2, 1, 0),
                           weights = c(1e150, 1e-140, 1e100))
  expect_equal(unlist(spread[c("concordance", "comparable")]), c(concordance = 1, comparable = 1e10))
  expect_error(pl_concordance(partlik(c(1, 2, 0.5), c(1, 0, 0)), c(2, 1, 0),
                              weights = c(1e200, 1e-200, 1e300)),
               "^partlik: the case weights span more than 2\\^1000")
  tiny <- pl_concordance(partlik(1:12, rep(1, 12)), 12:1, weights = rep(1e-154, 12))
  expect_equal(unlist(tiny[c("concordance", "comparable")]), c(concordance = 1, comparable = 66e-308))
  scaled <- pl_concordance(m, d$x, weights = w * 1e150)
  expect_equal(scaled$concordance, got$concordance, tolerance = 1e-14)
  expect_equal(scaled$comparable, got$comparable * 1e300, tolerance = 1e-12)
})

test_that("concordance counts agree with survival's with reverse = TRUE", {
  skip_if_not_installed("survival")
  # survival calls a pair concordant when the longer survivor has the larger
  # prediction; reverse = TRUE flips that to our "higher risk fails first".
  # timewt = "n" keeps pairs unweighted by time. Its tied.x pairs count half
  # here, and its tied.y pairs (events at one time) are not comparable.
  env <- list2env(list(Surv = survival::Surv, strata = survival::strata))
  cases <- survival_cases()
  for (i in seq_len(nrow(cases))) {
    ds <- survival_datasets()[[cases$dataset[i]]]
    d <- ds$data
    if (!cases$weighted[i]) d$weight <- 1
    d$pred <- round(d$x1 / 4)
    lhs <- if (ds$left_truncated) "Surv(start, stop, status)" else "Surv(stop, status)"
    rhs <- if (cases$stratified[i]) "pred + strata(strata)" else "pred"
    cc <- survival::concordance(stats::as.formula(paste(lhs, "~", rhs), env = env), data = d,
                                weights = weight, reverse = TRUE, timewt = "n")
    count <- if (is.matrix(cc$count)) colSums(cc$count) else cc$count
    m <- partlik(d$stop, d$status, start = if (ds$left_truncated) d$start,
                 weights = d$weight, strata = if (cases$stratified[i]) d$strata)
    got <- pl_concordance(m, d$pred)
    expect_equal(c(got$concordant, got$comparable),
                 unname(c(count["concordant"] + count["tied.x"] / 2,
                          count["concordant"] + count["discordant"] + count["tied.x"])),
                 tolerance = 1e-10, info = paste(cases[i, ], collapse = " "))
  }
})

test_that("the raw concordance is an unnamed pair and needs no fit", {
  for (strata in list(NULL, c(2, 1, 2))) {
    m <- partlik(c(1, 2, 3), c(1, 1, 0), strata = strata)
    got <- partlik:::cox_concordance(m$pointer, c(3, 2, 1), c(1, 1, 1))
    expect_type(got, "double")
    expect_length(got, 2)
    expect_null(attributes(got))
    # Without a fit to check, the handle's own validity is the only guard.
    restored <- unserialize(serialize(m, NULL))
    expect_error(pl_concordance(restored, c(3, 2, 1)),
                 "^partlik: the C\\+\\+ object is no longer valid$")
  }
})

test_that("missing predictions and wrong lengths are refused", {
  message <- "^concordance: pred and weight must have one entry per observation$"
  for (strata in list(NULL, c(2, 1, 2, 1))) {
    m <- partlik(c(1, 2, 3, 4), c(1, 1, 0, 1), strata = strata)
    p <- m$pointer
    for (bad in c(NA, NaN)) for (where in c(1, 4)) {
      pred <- c(4, 3, 2, 1)
      pred[where] <- bad
      expect_error(pl_concordance(m, pred), "^partlik: ")
      expect_error(partlik:::cox_concordance(p, pred, rep(1, 4)), "^partlik: ")
    }
    expect_error(partlik:::cox_concordance(p, c(1, 2, 3), rep(1, 4)), message)
    expect_error(partlik:::cox_concordance(p, c(1, 2, 3, 4), rep(1, 3)), message)
    expect_error(partlik:::cox_concordance(p, numeric(0), numeric(0)), message)
    expect_error(pl_concordance(m, c(1, 2, 3)), "^partlik: pred must be")
    expect_error(pl_concordance(m, 1:4, weights = c(1, 1)), "^partlik: weights must be")
  }
})

test_that("concordance over thousands of distinct predictions equals a direct count", {
  # Enough distinct ranks for a deep prefix-sum tree over the predictions.
  set.seed(44)
  n <- 3000
  start <- round(runif(n, 0, 5), 1)
  stop <- start + round(rexp(n), 1) + 0.1
  status <- rbinom(n, 1, 0.6)
  weight <- runif(n, 0.5, 2)
  pred <- ifelse(runif(n) < 0.1, 0, rnorm(n))
  m <- partlik(stop, status, start = start, weights = weight)
  expect_equal(partlik:::cox_concordance(m$pointer, pred, weight),
               ref_concordance(list(start = start, stop = stop, status = status), pred, weight),
               tolerance = 1e-12)
})

test_that("coxph's concordance component: survival's pair counts and standard error", {
  library(survival)
  set.seed(5)
  d <- random_fixture(n = 80, seed = 3)
  cases <- list(
    lung = list(y = with(lung, Surv(time, status)), x = 0.01 * lung$age + lung$sex),
    heart = list(y = with(heart, Surv(start, stop, event)), x = heart$age),
    cgd = list(y = with(cgd, Surv(tstart, tstop, status)), x = round(cgd$age / 5),
               strata = cgd$hos.cat, weights = runif(nrow(cgd), 0.2, 3), cluster = cgd$id),
    # ties in x, in y and in both, zero weights, left truncation, three strata
    fixture = list(y = with(d, Surv(ifelse(is.finite(start), start, -100), stop, status)),
                   x = d$eta, strata = d$strata, weights = d$weight,
                   cluster = rep(1:20, length.out = nrow(d))))
  for (name in names(cases)) {
    s <- cases[[name]]
    weights <- if (is.null(s$weights)) rep(1, length(s$x)) else s$weights
    m <- partlik(s$y, weights = weights, strata = s$strata)
    for (cluster in list(NULL, s$cluster)) {
      ours <- partlik:::concordance_component(m, s$x, cluster)
      theirs <- concordancefit(s$y, s$x, s$strata, s$weights, cluster = cluster, reverse = TRUE,
                               timefix = FALSE)
      count <- if (is.matrix(theirs$count)) colSums(theirs$count) else theirs$count
      expect_equal(ours, c(count, concordance = theirs$concordance, std = sqrt(theirs$var)),
                   tolerance = 1e-10, info = paste(name, is.null(cluster)))
    }
  }
})

test_that("a weight of 1e17 that leaves the risk set takes only itself away", {
  # Rows 1 and 2 carry 1e17: an event at risk alone, and a censored row at
  # risk where no event falls. Plain sums would lose the unit weights beside
  # them: every pair and share below is between the small rows.
  d <- data.frame(start = c(5.5, 3, 0, 0, 0, 0, 0), stop = c(6, 5, 4, 4.5, 2, 1, 3),
                  status = c(1, 0, 0, 0, 1, 1, 0), weight = c(1e17, 1e17, 1, 1, 1, 1, 0.5))
  pred <- c(0, 0, 1, -1, 0.5, 2, 0)
  m <- partlik(d$stop, d$status, start = d$start, weights = d$weight)
  expect_equal(partlik:::cox_concordance(m$pointer, pred, d$weight), ref_concordance(d, pred),
               tolerance = 1e-12)
  got <- partlik:::cox_concordance_counts(m$pointer, pred, d$weight)
  expect_equal(got[c("difference", "comparable")], ref_concordance_shares(d, pred),
               tolerance = 1e-12)
})

test_that("the pair shares behind the standard error equal an all-pairs count", {
  d <- random_fixture(90, seed = 45)
  for (stratified in c(FALSE, TRUE)) {
    dd <- d
    if (!stratified) dd$strata <- NULL
    m <- partlik(dd$stop, dd$status, start = dd$start, weights = dd$weight, strata = dd$strata)
    got <- partlik:::cox_concordance_counts(m$pointer, d$z, d$weight)
    expect_equal(got[c("difference", "comparable")], ref_concordance_shares(dd, d$z),
                 tolerance = 1e-12, info = stratified)
  }
})
