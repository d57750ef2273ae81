# Construction of models: partlik() and the native constructor behind it.

example_args <- function() {
  list(start = c(0, 0, 2, 1, 2), event = c(3, 1, 3, 3, 4), status = c(1L, 0L, 1L, 0L, 1L),
       strata = integer(0), weight = c(1, 1, 2, 1, 1), efron = TRUE)
}

new_handle <- function(args = example_args()) do.call(partlik:::cox_new, args)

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

test_that("partlik() refuses malformed survival data naming the argument and observation", {
  library(survival)
  time <- c(1, 2, 3)
  status <- c(1, 0, 1)
  cases <- list(
    list(quote(partlik(Surv(time, status), status = status)),
         "partlik: give either a Surv object or time, status and start, not both"),
    list(quote(partlik(Surv(time, status, type = "left"))),
         "partlik: only right-censored or start/stop (counting) Surv objects are supported, not 'left'"),
    list(quote(partlik(time)), "partlik: status is missing"),
    list(quote(partlik(time, c(1, 0))),
         "partlik: status must be a numeric or logical vector of length 3 (as time)"),
    list(quote(partlik("a", 1)), "partlik: time must be a Surv object or a numeric vector"),
    # several columns of times would be read as one long vector
    list(quote(partlik(matrix(c(1, 2, 3, 4), 2), c(1, 1, 0, 0))),
         "partlik: time must be a Surv object or a numeric vector"),
    # A status is refused, never truncated or rounded.
    list(quote(partlik(time, c(1.7, 0.5, 1))), "partlik: status must be 0 or 1 (observation 1)"),
    list(quote(partlik(time, c(1, 0, 2))), "partlik: status must be 0 or 1 (observation 3)"),
    list(quote(partlik(time, c(1, -1, 1))), "partlik: status must be 0 or 1 (observation 2)"),
    list(quote(partlik(time, c(1, NA, 1))), "partlik: status must be 0 or 1 (observation 2)"),
    list(quote(partlik(time, c(TRUE, NA, FALSE))), "partlik: status must be 0 or 1 (observation 2)"),
    list(quote(suppressWarnings(partlik(Surv(time, c(1, 0.5, 1))))),
         "partlik: the Surv status must be 0 or 1 (observation 2)"),
    # Stop times are finite, start times finite or -Inf.
    list(quote(partlik(c(1, Inf, 3), status)), "partlik: time must be finite (observation 2)"),
    list(quote(partlik(c(1, 2, -Inf), status)), "partlik: time must be finite (observation 3)"),
    list(quote(partlik(c(NA, 2, 3), status)), "partlik: time must be finite (observation 1)"),
    list(quote(partlik(c(1, 2, NaN), status)), "partlik: time must be finite (observation 3)"),
    list(quote(partlik(Surv(c(1, Inf, 3), status))),
         "partlik: the Surv time must be finite (observation 2)"),
    list(quote(partlik(Surv(c(0, 0, 1), c(1, Inf, 3), status))),
         "partlik: the Surv stop time must be finite (observation 2)"),
    list(quote(partlik(Surv(c(0, NA, 1), c(1, 2, 3), status))),
         "partlik: the Surv start time must be finite or -Inf (observation 2)"),
    list(quote(partlik(time, status, start = c(0, Inf, 1))),
         "partlik: start must be finite or -Inf (observation 2)"),
    list(quote(partlik(time, status, start = c(0, 0, NaN))),
         "partlik: start must be finite or -Inf (observation 3)"),
    list(quote(partlik(time, status, start = c(0, 2, 1))),
         "partlik: start time is not before the stop time (observation 2)"),
    list(quote(partlik(time, status, start = c(0, 1))),
         "partlik: start must be a numeric vector with one entry per observation (3)"),
    list(quote(partlik(time, status, weights = c(1, 1))),
         "partlik: weights must be a numeric vector with one entry per observation (3)"),
    # Strata: one atomic entry per observation.
    list(quote(partlik(time, status, strata = c(1, 2))),
         "partlik: strata must have one entry per observation (3), not 2"),
    list(quote(partlik(time, status, strata = c(1, NA, 2))), "partlik: strata is NA (observation 2)"),
    list(quote(partlik(time, status, strata = list(1, 2, 1))),
         "partlik: strata must be a factor or a vector with one entry per observation, not a list"),
    list(quote(partlik(time, status, strata = data.frame(s = c(1, 2, 1)))),
         "partlik: strata must be a factor or a vector with one entry per observation, not a data.frame"),
    list(quote(partlik(time, status, ties = "exact")),
         "partlik: ties must be one of \"efron\", \"breslow\""))
  for (case in cases) {
    result <- tryCatch(eval(case[[1]]), error = function(e) e)
    expect_s3_class(result, "error")
    expect_identical(conditionMessage(result), case[[2]], label = deparse(case[[1]]))
  }
})

test_that("partlik() takes a Surv object of a one-column time matrix, and logical status", {
  library(survival)
  m <- partlik(Surv(matrix(c(1, 2, 3)), c(1, 0, 1)))
  expect_identical(m$status, c(1L, 0L, 1L))
  fit <- pl_fit(m, c(0.2, -0.1, 0.4))
  expect_equal(fit$deviance, pl_fit(partlik(c(1, 2, 3), c(1, 0, 1)), c(0.2, -0.1, 0.4))$deviance,
               tolerance = 1e-15)
  expect_identical(partlik(c(1, 2, 3), c(TRUE, FALSE, TRUE))$status, c(1L, 0L, 1L))
  expect_identical(partlik(c(1, 2, 3), c(1, 0, 1), ties = "bres")$ties, "breslow")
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
