# Loading, the model handle and construction of models.

example_args <- function() {
  list(start = c(0, 0, 2, 1, 2), event = c(3, 1, 3, 3, 4), status = c(1L, 0L, 1L, 0L, 1L),
       strata = integer(0), weight = c(1, 1, 2, 1, 1), efron = TRUE)
}

new_handle <- function(args = example_args()) do.call(partlik:::cox_new, args)

# Every routine that takes a handle, called with valid arguments for a model
# of five observations.
handle_calls <- function(h) {
  v <- c(0.1, -0.2, 0.3, 0, 0.5)
  list(
    compute = function() partlik:::cox_compute(h, v, rep(1, 5)),
    information = function() partlik:::cox_information_matmat(h, diag(5)),
    derivative = function() partlik:::cox_information_derivative_matmat(h, v, diag(5)),
    sample_score = function() partlik:::cox_sample_score(h, "multinomial", 2L, "7"),
    wild_score = function() partlik:::cox_wild_score(h, v),
    score_residuals = function() partlik:::cox_score_residuals(h, v),
    schoenfeld = function() partlik:::cox_schoenfeld_residuals(h, v),
    risk_set_variance = function() partlik:::cox_risk_set_variance(h, v),
    expected_events = function() partlik:::cox_expected_events(h),
    concordance = function() partlik:::cox_concordance(h, v, rep(1, 5)),
    baseline_hazard = function() partlik:::cox_baseline_hazard(h))
}

test_that("the library registers exactly the thirteen model and three path .Call routines", {
  routines <- getDLLRegisteredRoutines("partlik")
  expect_setequal(names(routines$.Call), c(paste0("_partlik_cox_", c(
    "new", "valid", "compute", "information_matmat", "information_derivative_matmat",
    "sample_score", "wild_score", "score_residuals", "schoenfeld_residuals",
    "risk_set_variance", "expected_events", "concordance", "baseline_hazard")),
    paste0("_partlik_path_", c("descend", "column_products", "linear_predictor"))))
  arity <- vapply(routines$.Call, function(r) r$numParameters, integer(1))
  expect_equal(unname(arity[paste0("_partlik_cox_", c("new", "compute", "information_derivative_matmat",
                                                      "sample_score", "expected_events"))]),
               c(6L, 3L, 3L, 4L, 1L))
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
})

test_that("cox_valid tells live handles from everything else without raising", {
  for (strata in list(integer(0), c(2L, 1L, 2L, 1L, 1L))) {
    args <- example_args()
    args$strata <- strata
    expect_true(partlik:::cox_valid(new_handle(args)))
  }
  for (x in list(NULL, "handle", 1.5, list(), new.env())) expect_false(partlik:::cox_valid(x))
})

test_that("a handle restored from a saved object is no longer valid anywhere", {
  for (strata in list(integer(0), c(2L, 1L, 2L, 1L, 1L))) {
    args <- example_args()
    args$strata <- strata
    h <- new_handle(args)
    partlik:::cox_compute(h, rep(0, 5), rep(1, 5))
    file <- tempfile(fileext = ".rds")
    saveRDS(h, file)
    restored <- readRDS(file)
    unlink(file)
    expect_false(partlik:::cox_valid(restored))
    for (call in handle_calls(restored))
      expect_error(call(), "partlik: the C++ object is no longer valid", fixed = TRUE)
    expect_true(partlik:::cox_valid(h))  # the original lives on
  }
})

test_that("a list or a number in place of a handle is refused with its type", {
  for (bad in list(list(pointer = 1), 3.5)) {
    type <- typeof(bad)
    for (call in handle_calls(bad))
      expect_error(call(), sprintf("Expecting an external pointer: [type=%s].", type),
                   fixed = TRUE)
  }
})

test_that("another package's external pointer is refused, not read as a model", {
  foreign <- getNativeSymbolInfo("_partlik_cox_valid", "partlik")$address
  expect_false(partlik:::cox_valid(foreign))
  for (call in handle_calls(foreign))
    expect_error(call(), "partlik: the external pointer is not a partlik model", fixed = TRUE)
})

test_that("a fresh handle refuses every post-fit routine until a fit succeeds", {
  for (strata in list(integer(0), c(2L, 1L, 2L, 1L, 1L))) {
    args <- example_args()
    args$strata <- strata
    h <- new_handle(args)
    calls <- handle_calls(h)
    post_fit <- setdiff(names(calls), c("compute", "concordance"))
    for (name in post_fit)
      expect_error(calls[[name]](), "partlik: compute the deviance first", fixed = TRUE)
    conc <- calls$concordance()
    expect_length(conc, 2)
    expect_true(all(is.finite(conc)))
    # A refused fit does not count as a fit.
    expect_error(partlik:::cox_compute(h, rep(0, 4), rep(1, 5)), "partlik: ")
    expect_error(calls$expected_events(), "partlik: compute the deviance first", fixed = TRUE)
    calls$compute()
    for (name in post_fit) expect_no_error(calls[[name]]())
  }
})

test_that("bad survival data are refused naming the argument and the first bad observation", {
  cases <- list(
    list(change = list(start = c(0, 0, 2, 1)), message = "partlik: start has 4 entries but status has 5"),
    list(change = list(event = c(3, 1, 3, 3, 4, 5)), message = "partlik: event has 6 entries but status has 5"),
    list(change = list(weight = c(1, 1)), message = "partlik: weight has 2 entries but status has 5"),
    list(change = list(strata = 1:3), message = "partlik: strata has 3 entries but status has 5"),
    list(change = list(strata = 1:6), message = "partlik: strata has 6 entries but status has 5"),
    list(change = list(event = c(3, NaN, 3, 3, NA)), message = "partlik: event time is NaN (observation 2)"),
    list(change = list(start = c(0, 0, 2, NA, 2)), message = "partlik: start time is NaN (observation 4)"),
    list(change = list(start = c(0, 0, 3, 1, 2)), message = "partlik: start time is not before the stop time (observation 3)"),
    list(change = list(start = c(0, 0, 2, 1, 7)), message = "partlik: start time is not before the stop time (observation 5)"),
    list(change = list(start = c(0, 0, 2, 1, Inf), event = c(3, 1, 3, 3, Inf)),
         message = "partlik: start time is not before the stop time (observation 5)"),
    list(change = list(status = c(1L, 0L, 2L, 0L, 1L)), message = "partlik: status must be 0 or 1 (observation 3)"),
    list(change = list(status = c(1L, -1L, 1L, 0L, 1L)), message = "partlik: status must be 0 or 1 (observation 2)"),
    list(change = list(status = c(1L, 0L, 1L, NA, 1L)), message = "partlik: status must be 0 or 1 (observation 4)"),
    list(change = list(weight = c(1, -0.5, 2, 1, 1)), message = "partlik: weight must be finite and non-negative (observation 2)"),
    list(change = list(weight = c(1, 1, 2, NaN, 1)), message = "partlik: weight must be finite and non-negative (observation 4)"),
    list(change = list(weight = c(1, 1, 2, 1, Inf)), message = "partlik: weight must be finite and non-negative (observation 5)"),
    # The first observation with any fault is the one named.
    list(change = list(status = c(1L, 3L, 1L, 0L, 1L), weight = c(1, 1, -2, 1, 1)),
         message = "partlik: status must be 0 or 1 (observation 2)"))
  for (strata in list(integer(0), c(2L, 1L, 2L, 1L, 1L))) {
    for (case in cases) {
      args <- example_args()
      args$strata <- strata
      args[names(case$change)] <- case$change
      result <- tryCatch(new_handle(args), error = function(e) e)
      expect_s3_class(result, "error")
      expect_identical(conditionMessage(result), case$message)
    }
  }
})

test_that("partlik() builds the native model from Surv objects, vectors and strata", {
  library(survival)
  lung1 <- lung[1:60, ]
  eta <- 0.02 * (lung1$age - 60)
  native <- function(start, event, status, strata, weight, ties) {
    h <- partlik:::cox_new(start, event, as.integer(status), strata, weight, ties == "efron")
    partlik:::cox_compute(h, eta[seq_along(event)], weight)
  }
  same_fit <- function(fit, ref) {
    expect_equal(fit$deviance, ref$deviance, tolerance = 1e-13)
    expect_equal(fit$loglik_sat, ref$loglik_sat, tolerance = 1e-13)
    expect_equal(fit$gradient, ref$gradient, tolerance = 1e-13)
    expect_equal(fit$diag_hessian, ref$diag_hessian, tolerance = 1e-13)
  }

  # Right-censored Surv (status coded 1/2) and the same as plain vectors.
  st <- lung1$status - 1
  m <- partlik(Surv(lung1$time, lung1$status))
  expect_s3_class(m, "partlik")
  expect_false(m$has_start)
  same_fit(pl_fit(m, eta), native(rep(-Inf, 60), lung1$time, st, integer(0), rep(1, 60), "efron"))
  same_fit(pl_fit(partlik(lung1$time, st == 1, ties = "breslow"), eta),
           native(rep(-Inf, 60), lung1$time, st, integer(0), rep(1, 60), "breslow"))

  # Counting-process Surv, and plain vectors with start times and weights.
  h1 <- heart[1:60, ]
  w <- seq(0.5, 2, length.out = 60)
  m <- partlik(Surv(h1$start, h1$stop, h1$event), weights = w, ties = "breslow")
  expect_true(m$has_start)
  same_fit(pl_fit(m, eta), native(h1$start, h1$stop, h1$event, integer(0), w, "breslow"))
  same_fit(pl_fit(partlik(h1$stop, h1$event, start = h1$start, weights = w, ties = "breslow"), eta),
           native(h1$start, h1$stop, h1$event, integer(0), w, "breslow"))

  # Strata: factor and character levels become codes in level order; whole
  # numbers keep their values.
  fac <- factor(rep(c("b", "a", "c"), 20))
  ref <- native(h1$start, h1$stop, h1$event, as.integer(fac), rep(1, 60), "efron")
  same_fit(pl_fit(partlik(Surv(h1$start, h1$stop, h1$event), strata = fac), eta), ref)
  same_fit(pl_fit(partlik(Surv(h1$start, h1$stop, h1$event), strata = as.character(fac)), eta), ref)
  codes <- c(5, -1, 3)[as.integer(fac)]
  m <- partlik(Surv(h1$start, h1$stop, h1$event), strata = codes)
  expect_identical(m$strata, as.integer(codes))
  same_fit(pl_fit(m, eta), ref)
})

test_that("partlik() refuses malformed arguments before building anything", {
  library(survival)
  expect_error(partlik(Surv(c(1, 2), c(1, 0)), status = c(1, 0)), "partlik: ")
  expect_error(partlik(Surv(c(1, 2), c(1, 0), type = "left")), "partlik: .*left")
  expect_error(partlik(c(1, 2, 3)), "partlik: status is missing")
  expect_error(partlik(c(1, 2, 3), c(1, 0)), "partlik: status must")
  expect_error(partlik(c(1, 2, 3), c(1, 0, 1), weights = c(1, 1)), "partlik: weights")
  expect_error(partlik(c(1, 2, 3), c(1, 0, 1), strata = c(1, 2)), "partlik: strata")
  expect_error(partlik(c(1, 2, 3), c(1, 0, 1), strata = c(1, NA, 2)), "partlik: strata is NA")
  expect_error(partlik(c(1, 2, 3), c(1, 0, 1), start = c(0, 2, 1)),
               "partlik: start time is not before the stop time (observation 2)", fixed = TRUE)
  expect_error(partlik("a", 1), "partlik: time")
})

test_that("print describes the model and notices a lost native model", {
  library(survival)
  m <- partlik(c(3, 1, 3, 3, 4), c(1, 0, 1, 0, 1), start = c(0, 0, 2, 1, 2),
               weights = c(1, 1, 2, 1, 1), strata = c(1, 1, 2, 2, 2), ties = "breslow")
  out <- capture.output(print(m))
  expect_match(out, "observations: 5, events: 3, unequal case weights", fixed = TRUE, all = FALSE)
  expect_match(out, "ties: breslow; start/stop (left-truncated) data", fixed = TRUE, all = FALSE)
  expect_match(out, "strata: 2", fixed = TRUE, all = FALSE)
  expect_false(any(grepl("no longer valid", out)))
  capture.output(shown <- withVisible(print(m)))
  expect_false(shown$visible)
  expect_identical(shown$value, m)

  plain <- capture.output(print(partlik(Surv(c(2, 5), c(1, 1)))))
  expect_match(plain, "ties: efron; right-censored data", fixed = TRUE, all = FALSE)
  expect_false(any(grepl("strata|unequal", plain)))

  file <- tempfile(fileext = ".rds")
  saveRDS(m, file)
  restored <- readRDS(file)
  unlink(file)
  expect_match(capture.output(print(restored)), "no longer valid", all = FALSE)
  expect_error(pl_fit(restored, rep(0, 5)), "partlik: the C++ object is no longer valid", fixed = TRUE)
})
