# Wrong inputs to every registered routine, called directly as the R functions
# do. Each must end in an R error (never a crash, a hang or a silent wrong
# result) with its fixed message, or one beginning "partlik: " where no message
# is fixed, and the model must give exactly the same results afterwards.

routine <- function(name) get(name, envir = asNamespace("partlik"))
cox_new <- routine("cox_new")
cox_valid <- routine("cox_valid")
cox_compute <- routine("cox_compute")
cox_information_matmat <- routine("cox_information_matmat")
cox_information_derivative_matmat <- routine("cox_information_derivative_matmat")
cox_sample_score <- routine("cox_sample_score")
cox_wild_score <- routine("cox_wild_score")
cox_score_residuals <- routine("cox_score_residuals")
cox_schoenfeld_residuals <- routine("cox_schoenfeld_residuals")
cox_risk_set_variance <- routine("cox_risk_set_variance")
cox_expected_events <- routine("cox_expected_events")
cox_concordance <- routine("cox_concordance")
cox_baseline_hazard <- routine("cox_baseline_hazard")

# Ties, a zero weight, left truncation; all positive weights equal so that the
# model-based samplers run too.
bad_input_data <- list(
  start = c(-Inf, 0, -Inf, 1, -Inf, 2, 0.5, -Inf),
  stop = c(1, 2, 2, 3, 4, 4, 5, 6),
  status = c(1L, 1L, 1L, 0L, 1L, 0L, 1L, 1L),
  weight = c(1, 1, 1, 1, 0, 1, 1, 1),
  strata = c(1L, 2L, 1L, 2L, 1L, 2L, 1L, 2L),
  eta = c(0.3, -0.2, 0.5, 0, 1, -1, 0.1, 0.2)
)

fitted_models <- function() {
  d <- bad_input_data
  models <- list(
    unstratified = partlik(d$stop, d$status, start = d$start, weights = d$weight),
    stratified = partlik(d$stop, d$status, start = d$start, weights = d$weight,
                         strata = d$strata))
  for (m in models) cox_compute(m$pointer, d$eta, d$weight)
  models
}

# Everything the routines can tell about a fitted model, from fixed arguments.
snapshot <- function(m) {
  p <- m$pointer
  n <- m$n
  x <- seq_len(n) / n
  list(valid = cox_valid(p),
       information = cox_information_matmat(p, diag(n)),
       derivative = cox_information_derivative_matmat(p, x, diag(n)[, 1:2]),
       samples = lapply(c("multinomial", "bernoulli", "fisher", "wild"),
                        function(method) cox_sample_score(p, method, 3L, "42")),
       wild = cox_wild_score(p, x),
       score = cox_score_residuals(p, x),
       schoenfeld = cox_schoenfeld_residuals(p, x),
       variance = cox_risk_set_variance(p, x),
       expected = cox_expected_events(p),
       concordance = cox_concordance(p, x, m$weights),
       hazard = cox_baseline_hazard(p))
}

# Runs every case on both model kinds and returns a description of each
# failure: no error, another message, or a model that changed. A case's
# `message` is NULL for "begins with partlik: ", a string for a fixed message,
# or a list with one of those per model kind.
bad_case_problems <- function(cases, models = fitted_models()) {
  problems <- character(0)
  for (kind in names(models)) {
    m <- models[[kind]]
    before <- snapshot(m)
    for (name in names(cases)) {
      case <- cases[[name]]
      expected <- if (is.list(case$message)) case$message[[kind]] else case$message
      label <- sprintf("%s model, %s", kind, name)
      outcome <- tryCatch({
        suppressWarnings(case$call(m$pointer, m$n))
        NULL
      }, error = conditionMessage)
      if (is.null(outcome)) {
        problems <- c(problems, paste0(label, ": no error"))
      } else if (if (is.null(expected)) !startsWith(outcome, "partlik: ")
                 else !identical(outcome, expected)) {
        problems <- c(problems, sprintf("%s: message \"%s\"", label, outcome))
      }
      if (!identical(snapshot(m), before))
        problems <- c(problems, paste0(label, ": the model's results changed"))
    }
  }
  problems
}

# Names every case of a table "<prefix> <case>".
prefixed <- function(prefix, cases) setNames(cases, paste(prefix, names(cases)))

not_double <- function(type) {
  sprintf("Not compatible with requested type: [type=%s; target=double].", type)
}

# Wrong vectors where a double vector with one entry per observation is
# expected: wrong lengths (`length_message`), non-finite entries
# (`value_message`) and wrong types. `call(p, n, v)` passes v in the slot.
bad_vector_cases <- function(call, length_message = NULL, value_message = NULL,
                             allow = character(0)) {
  x <- function(n) seq_len(n) / n
  values <- list(
    "one entry short" = list(function(n) x(n - 1), length_message),
    "one entry too many" = list(function(n) x(n + 1), length_message),
    "no entries" = list(function(n) numeric(0), length_message),
    "an NA" = list(function(n) replace(x(n), 3, NA), value_message),
    "a NaN" = list(function(n) replace(x(n), 3, NaN), value_message),
    "an Inf" = list(function(n) replace(x(n), 3, Inf), value_message),
    "a -Inf" = list(function(n) replace(x(n), 3, -Inf), value_message),
    "character" = list(function(n) as.character(x(n)), not_double("character")),
    "a list" = list(function(n) as.list(x(n)), not_double("list")),
    "NULL" = list(function(n) NULL, not_double("NULL")))
  values <- values[setdiff(names(values), allow)]
  lapply(values, function(v) {
    list(call = function(p, n) call(p, n, v[[1]](n)), message = v[[2]])
  })
}

not_a_handle <- list(
  "NULL" = list(NULL, "Expecting an external pointer: [type=NULL]."),
  "a number" = list(1, "Expecting an external pointer: [type=double]."),
  "a string" = list("handle", "Expecting an external pointer: [type=character]."),
  "a list" = list(list(), "Expecting an external pointer: [type=list]."),
  "an environment" = list(emptyenv(), "Expecting an external pointer: [type=environment]."))

# Handles of fitted models of both kinds brought back by saveRDS() and
# serialize(); the originals stay in `models`.
restored_handles <- function(models = fitted_models()) {
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  out <- list()
  for (kind in names(models)) {
    saveRDS(models[[kind]], file)
    out[[paste("saveRDS of the", kind, "model")]] <- readRDS(file)$pointer
    out[[paste("serialize of the", kind, "model")]] <-
      unserialize(serialize(models[[kind]]$pointer, NULL))
  }
  out
}

# The call of every routine but cox_new with valid other arguments, for any handle.
handle_calls <- list(
  cox_compute = function(h, n) cox_compute(h, bad_input_data$eta, bad_input_data$weight),
  cox_information_matmat = function(h, n) cox_information_matmat(h, diag(n)),
  cox_information_derivative_matmat =
    function(h, n) cox_information_derivative_matmat(h, rep(1, n), diag(n)),
  cox_sample_score = function(h, n) cox_sample_score(h, "wild", 2L, "1"),
  cox_wild_score = function(h, n) cox_wild_score(h, rep(1, n)),
  cox_score_residuals = function(h, n) cox_score_residuals(h, rep(1, n)),
  cox_schoenfeld_residuals = function(h, n) cox_schoenfeld_residuals(h, rep(1, n)),
  cox_risk_set_variance = function(h, n) cox_risk_set_variance(h, rep(1, n)),
  cox_expected_events = function(h, n) cox_expected_events(h),
  cox_concordance = function(h, n) cox_concordance(h, rep(1, n), rep(1, n)),
  cox_baseline_hazard = function(h, n) cox_baseline_hazard(h))

test_that("every routine taking a handle refuses non-handles, foreign and restored handles", {
  models <- fitted_models()
  restored <- restored_handles(models)
  # Another package's external pointer: here the address of a native symbol.
  foreign <- getNativeSymbolInfo("_partlik_cox_valid", "partlik")$address
  cases <- list()
  for (r in names(handle_calls)) {
    for (h in names(not_a_handle)) {
      cases[[paste(r, "given", h)]] <- local({
        call <- handle_calls[[r]]
        handle <- not_a_handle[[h]][[1]]
        list(call = function(p, n) call(handle, n), message = not_a_handle[[h]][[2]])
      })
    }
    for (h in names(restored)) {
      cases[[paste(r, "given a handle restored by", h)]] <- local({
        call <- handle_calls[[r]]
        handle <- restored[[h]]
        list(call = function(p, n) call(handle, n),
             message = "partlik: the C++ object is no longer valid")
      })
    }
    cases[[paste(r, "given a foreign external pointer")]] <- local({
      call <- handle_calls[[r]]
      list(call = function(p, n) call(foreign, n),
           message = "partlik: the external pointer is not a partlik model")
    })
  }
  expect_identical(bad_case_problems(cases), character(0))

  # cox_valid never fails: false for everything but a live handle, and the
  # originals of the restored handles live on.
  for (h in c(lapply(not_a_handle, `[[`, 1), restored, foreign)) expect_false(cox_valid(h))
  for (m in models) expect_true(cox_valid(m$pointer))
})

test_that("routines that need a fit refuse a fresh handle before any length, until a fit", {
  d <- bad_input_data
  needs_fit <- setdiff(names(handle_calls), c("cox_compute", "cox_concordance"))
  for (strata in list(integer(0), d$strata)) {
    h <- cox_new(d$start, d$stop, d$status, strata, d$weight, TRUE)
    # A refused fit does not count as a fit.
    expect_error(cox_compute(h, d$eta, replace(d$weight, 1, NA)), "^partlik: ")
    expect_error(cox_compute(h, d$eta[-1], d$weight[-1]), "^partlik: ")
    for (r in needs_fit) for (n in c(8, 7))
      expect_error(handle_calls[[r]](h, n), "^partlik: compute the deviance first$",
                   info = paste(r, n))
    expect_error(cox_information_matmat(h, matrix(0, 2, 0)),
                 "^partlik: compute the deviance first$")
    # Concordance reads only the survival data.
    conc <- cox_concordance(h, d$eta, d$weight)
    expect_length(conc, 2)
    expect_true(all(is.finite(conc)))
    cox_compute(h, d$eta, d$weight)
    for (r in needs_fit) expect_no_error(handle_calls[[r]](h, 8))
  }
})

test_that("the R functions that read a fit refuse an unfitted model, then bad arguments", {
  v <- function(n) seq_len(n) / n
  reads_fit <- list(
    pl_information = function(m, n) pl_information(m, v(n)),
    pl_information_derivative = function(m, n) pl_information_derivative(m, v(n), diag(n)),
    pl_expected = function(m, n) pl_expected(m),
    "martingale residuals" = function(m, n) pl_residuals(m),
    "score residuals" = function(m, n) pl_residuals(m, v(n), "score"),
    "Schoenfeld residuals" = function(m, n) pl_residuals(m, v(n), "schoenfeld"),
    pl_risk_var = function(m, n) pl_risk_var(m, v(n)),
    pl_wild_score = function(m, n) pl_wild_score(m, v(n)),
    pl_basehaz = function(m, n) pl_basehaz(m),
    pl_sample_score = function(m, n) pl_sample_score(m, "wild", 2, seed = 1))
  refused <- list(
    list(function(m, n) pl_information(m, v(n - 1)), "^partlik: V must be"),
    list(function(m, n) pl_information_derivative(m, v(n - 1), diag(n)),
         "^partlik: direction must be"),
    list(function(m, n) pl_information_derivative(m, v(n), diag(n)[-1, ]), "^partlik: V must be"),
    list(function(m, n) pl_residuals(m, v(n - 1), "score"), "^partlik: x must be"),
    list(function(m, n) pl_residuals(m, v(n + 1), "schoenfeld"), "^partlik: x must be"),
    list(function(m, n) pl_residuals(m, type = "score"),
         "^partlik: score residuals need a covariate x"),
    list(function(m, n) pl_residuals(m, v(n)), "^partlik: martingale residuals take no covariate"),
    list(function(m, n) pl_residuals(m, v(n), "deviance"), "^partlik: type must be one of"),
    list(function(m, n) pl_risk_var(m, v(n - 1)), "^partlik: z must be"),
    list(function(m, n) pl_wild_score(m, v(n + 1)), "^partlik: multipliers must be"))
  d <- bad_input_data
  for (strata in list(NULL, d$strata)) {
    m <- partlik(d$stop, d$status, start = d$start, weights = d$weight, strata = strata)
    expect_error(pl_fit(m, replace(d$eta, 1, NA)), "^partlik: eta must be finite")
    for (name in names(reads_fit))
      expect_error(reads_fit[[name]](m, m$n), "^partlik: compute the deviance first$", info = name)
    pl_fit(m, d$eta)
    for (name in names(reads_fit)) expect_no_error(reads_fit[[name]](m, m$n))
    for (case in refused) expect_error(case[[1]](m, m$n), case[[2]])
  }
})

# cox_new with one argument replaced; `slot` is its position in the argument list.
cox_new_cases <- function(strata) {
  d <- bad_input_data
  with_argument <- function(slot, value) {
    args <- list(d$start, d$stop, d$status, strata, d$weight, TRUE)
    args[slot] <- list(value)
    do.call(cox_new, args)
  }
  vector_slot <- function(slot) function(p, n, v) with_argument(slot, v)
  not_integer <- function(type) {
    sprintf("Not compatible with requested type: [type=%s; target=integer].", type)
  }
  others <- list(
    "status 2" = list(3, replace(d$status, 2, 2L), NULL),
    "status -1" = list(3, replace(d$status, 2, -1L), NULL),
    "status NA" = list(3, replace(d$status, 2, NA), NULL),
    "status one entry short" = list(3, d$status[-1], NULL),
    "status one entry too many" = list(3, c(d$status, 1L), NULL),
    "status character" = list(3, as.character(d$status), not_integer("character")),
    "status NULL" = list(3, NULL, not_integer("NULL")),
    "weight negative" = list(5, replace(d$weight, 2, -1), NULL),
    "start equal to its stop" = list(1, replace(d$start, 2, d$stop[2]), NULL),
    "start after its stop" = list(1, replace(d$start, 2, d$stop[2] + 1), NULL),
    "efron empty" = list(6, logical(0), "Expecting a single value: [extent=0]."),
    "efron of length 2" = list(6, c(TRUE, FALSE), "Expecting a single value: [extent=2]."),
    "efron a string" = list(6, "efron",
                            "Not compatible with requested type: [type=character; target=logical]."),
    "efron NULL" = list(6, NULL, "Expecting a single value: [extent=0]."))
  if (length(strata)) {
    others <- c(others, list(
      "strata NA" = list(4, replace(strata, 2, NA), NULL),
      "strata one entry short" = list(4, strata[-1], NULL),
      "strata one entry too many" = list(4, c(strata, 1L), NULL),
      "strata character" = list(4, letters[strata], not_integer("character"))))
  }
  c(prefixed("start with", bad_vector_cases(vector_slot(1), allow = "a -Inf")),
    prefixed("stop with", bad_vector_cases(vector_slot(2), allow = "an Inf")),
    prefixed("weight with", bad_vector_cases(vector_slot(5))),
    lapply(others, function(o) {
      list(call = function(p, n) with_argument(o[[1]], o[[2]]), message = o[[3]])
    }))
}

test_that("cox_new refuses malformed survival data and arguments of the wrong kind", {
  expect_identical(bad_case_problems(cox_new_cases(bad_input_data$strata)), character(0))
  expect_identical(bad_case_problems(cox_new_cases(integer(0))), character(0))
})

test_that("cox_compute refuses wrong linear predictors and weights and keeps the last fit", {
  d <- bad_input_data
  cases <- c(
    prefixed("eta with", bad_vector_cases(function(p, n, v) cox_compute(p, v, d$weight))),
    prefixed("weight with",
             bad_vector_cases(function(p, n, v) cox_compute(p, d$eta, v))),
    list("a negative weight" = list(
           call = function(p, n) cox_compute(p, d$eta, replace(d$weight, 2, -1))),
         "a weight turned to zero" = list(
           call = function(p, n) cox_compute(p, d$eta, replace(d$weight, 2, 0))),
         "a zero weight turned positive" = list(
           call = function(p, n) cox_compute(p, d$eta, replace(d$weight, 5, 1)))))
  expect_identical(bad_case_problems(cases), character(0))
})

test_that("information products refuse wrong matrices and directions", {
  x <- function(n) seq_len(n) / n
  matrices <- list(
    "a vector" = list(function(n) x(n), "Not a matrix."),
    "a list" = list(function(n) as.list(x(n)), "Not a matrix."),
    "a data frame" = list(function(n) data.frame(v = x(n)), "Not a matrix."),
    "NULL" = list(function(n) NULL, "Not a matrix."),
    "a 3-d array" = list(function(n) array(x(n), c(n, 1, 1)), "Not a matrix."),
    "a character matrix" = list(function(n) matrix(as.character(x(n)), n),
                                not_double("character")),
    "one row short" = list(function(n) matrix(x(n - 1), n - 1, 2), "length"),
    "one row too many" = list(function(n) matrix(x(n + 1), n + 1, 2), "length"),
    "no rows" = list(function(n) matrix(0, 0, 2), "length"),
    "an NA" = list(function(n) cbind(x(n), replace(x(n), 3, NA)), NULL),
    "a NaN" = list(function(n) cbind(x(n), replace(x(n), 3, NaN)), NULL),
    "an Inf" = list(function(n) cbind(x(n), replace(x(n), 3, Inf)), NULL),
    "a -Inf" = list(function(n) cbind(x(n), replace(x(n), 3, -Inf)), NULL))
  direction_length <- "direction must have one entry per observation"
  matrix_cases <- function(call, length_message) {
    lapply(matrices, function(v) {
      message <- if (identical(v[[2]], "length")) length_message else v[[2]]
      list(call = function(p, n) call(p, n, v[[1]](n)), message = message)
    })
  }
  cases <- c(
    prefixed("product with V", matrix_cases(
      function(p, n, V) cox_information_matmat(p, V),
      list(unstratified = "reverse_cumsums: event_buffer size must be one more than input's.",
           stratified = NULL))),
    prefixed("derivative with V", matrix_cases(
      function(p, n, V) cox_information_derivative_matmat(p, x(n), V), direction_length)),
    prefixed("derivative with direction", bad_vector_cases(
      function(p, n, v) cox_information_derivative_matmat(p, v, diag(n)), direction_length)))
  expect_identical(bad_case_problems(cases), character(0))
})

test_that("residuals, risk-set variances and the wild score refuse wrong vectors", {
  cases <- c(
    prefixed("wild score with", bad_vector_cases(
      function(p, n, v) cox_wild_score(p, v),
      "wild_score: multipliers must have one entry per observation")),
    prefixed("score residuals with", bad_vector_cases(
      function(p, n, v) cox_score_residuals(p, v),
      "score_residuals: x must have one entry per observation")),
    prefixed("Schoenfeld residuals with", bad_vector_cases(
      function(p, n, v) cox_schoenfeld_residuals(p, v),
      "schoenfeld_residuals: x must have one entry per observation")),
    prefixed("risk-set variance with", bad_vector_cases(
      function(p, n, v) cox_risk_set_variance(p, v),
      "risk_set_variance: z must have one entry per observation")))
  expect_identical(bad_case_problems(cases), character(0))
})

test_that("concordance refuses wrong predictions and weights, and takes infinite predictions", {
  length_message <- "concordance: pred and weight must have one entry per observation"
  w <- bad_input_data$weight
  cases <- c(
    prefixed("pred with", bad_vector_cases(function(p, n, v) cox_concordance(p, v, w),
                                           length_message, allow = c("an Inf", "a -Inf"))),
    prefixed("weight with", bad_vector_cases(
      function(p, n, v) cox_concordance(p, seq_len(n), v), length_message)),
    list("a negative weight" = list(
      call = function(p, n) cox_concordance(p, seq_len(n), replace(w, 2, -1)))))
  expect_identical(bad_case_problems(cases), character(0))

  # Observations are numbered in the caller's order, also across strata.
  for (m in fitted_models()) {
    expect_error(cox_concordance(m$pointer, replace(seq_len(8), 4, NA), w),
                 "partlik: pred must not be NA or NaN (observation 4)", fixed = TRUE)
  }
  # Only the order of the predictions matters, and infinities have one.
  for (m in fitted_models()) {
    expect_identical(cox_concordance(m$pointer, c(-Inf, 1, Inf, 2, Inf, -Inf, 0, 3), w),
                     cox_concordance(m$pointer, c(-9, 1, 9, 2, 9, -9, 0, 3), w))
  }
})

test_that("score sampling refuses wrong methods, draw counts and seeds", {
  sample_with <- function(method = "multinomial", n_draws = 2L, seed = "1") {
    force(method)
    force(n_draws)
    force(seed)
    list(call = function(p, n) cox_sample_score(p, method, n_draws, seed),
         message = NULL)
  }
  method_message <-
    "sample_score: method must be one of 'multinomial', 'bernoulli', 'fisher' or 'wild'"
  seed_message <- "partlik: seed must be a nonnegative integer below 2^64"
  table <- list(
    "method 'poisson'" = list(method = "poisson", method_message),
    "method ''" = list(method = "", method_message),
    "method NA" = list(method = NA_character_, method_message),
    "method 'Wild'" = list(method = "Wild", method_message),
    "method 'wild '" = list(method = "wild ", method_message),
    "two methods" = list(method = c("wild", "fisher"),
                         "Expecting a single string value: [type=character; extent=2]."),
    "no method" = list(method = character(0),
                       "Expecting a single string value: [type=character; extent=0]."),
    "a numeric method" = list(method = 1,
                              "Expecting a single string value: [type=double; extent=1]."),
    "method NULL" = list(method = NULL, "Expecting a single string value: [type=NULL; extent=0]."),
    "n_draws -1" = list(n_draws = -1L, "sample_score: n_draws must be nonnegative"),
    "n_draws NA" = list(n_draws = NA_integer_, "sample_score: n_draws must be nonnegative"),
    "n_draws 2^31" = list(n_draws = 2^31, "sample_score: n_draws must be nonnegative"),
    "two n_draws" = list(n_draws = 1:2, "Expecting a single value: [extent=2]."),
    "n_draws NULL" = list(n_draws = NULL, "Expecting a single value: [extent=0]."),
    "n_draws a string" = list(n_draws = "2",
                              "Not compatible with requested type: [type=character; target=integer]."),
    "seed ''" = list(seed = "", seed_message),
    "seed '-1'" = list(seed = "-1", seed_message),
    "seed '+1'" = list(seed = "+1", seed_message),
    "seed ' 1'" = list(seed = " 1", seed_message),
    "seed '1 '" = list(seed = "1 ", seed_message),
    "seed '1e3'" = list(seed = "1e3", seed_message),
    "seed '0x10'" = list(seed = "0x10", seed_message),
    "seed '1.0'" = list(seed = "1.0", seed_message),
    "seed 2^64" = list(seed = "18446744073709551616", seed_message),
    "seed 10^30" = list(seed = strrep("9", 30), seed_message),
    "seed NA" = list(seed = NA_character_, seed_message),
    "a numeric seed" = list(seed = 1, "Expecting a single string value: [type=double; extent=1]."),
    "two seeds" = list(seed = c("1", "2"),
                       "Expecting a single string value: [type=character; extent=2]."))
  cases <- lapply(table, function(row) {
    case <- do.call(sample_with, row[names(row) != ""])
    case$message <- row[[which(names(row) == "")]]
    case
  })
  expect_identical(bad_case_problems(cases), character(0))
  # The fit test comes before the seed is read.
  d <- bad_input_data
  h <- cox_new(d$start, d$stop, d$status, integer(0), d$weight, TRUE)
  expect_error(cox_sample_score(h, "multinomial", 1L, "not a seed"),
               "partlik: compute the deviance first", fixed = TRUE)
})

test_that("absurd numbers of draws are refused with the bytes they need and change nothing", {
  # n times 2^31 - 1 doubles exceeds any address space once n > 8192, so the
  # allocation fails whatever the machine's memory and overcommit policy.
  set.seed(11)
  n <- 10000
  stop <- sample(1:50, n, replace = TRUE)
  status <- rbinom(n, 1, 0.5)
  for (strata in list(integer(0), rep(1:2, n / 2))) {
    h <- cox_new(rep(-Inf, n), stop, status, strata, rep(1, n), TRUE)
    cox_compute(h, rnorm(n), rep(1, n))
    before <- cox_sample_score(h, "multinomial", 2L, "5")
    for (method in c("multinomial", "bernoulli", "fisher", "wild"))
      expect_error(cox_sample_score(h, method, .Machine$integer.max, "5"),
                   "^partlik: n_draws = 2147483647 needs [0-9.e+]+ bytes")
    expect_identical(cox_sample_score(h, "multinomial", 2L, "5"), before)
  }
})

test_that("empty matrices and draw counts give empty results of the right shape", {
  for (m in fitted_models()) {
    p <- m$pointer
    x <- seq_len(8) / 8
    expect_identical(cox_information_matmat(p, matrix(0, 8, 0)), matrix(0, 8, 0))
    expect_identical(cox_information_matmat(p, matrix(0, 3, 0)), matrix(0, 3, 0))
    expect_identical(cox_information_matmat(p, matrix(0, 0, 0)), matrix(0, 0, 0))
    expect_identical(cox_information_derivative_matmat(p, x, matrix(0, 8, 0)), matrix(0, 8, 0))
    for (method in c("multinomial", "bernoulli", "fisher", "wild"))
      expect_identical(cox_sample_score(p, method, 0L, "3"), matrix(0, 8, 0))
    # Integer and logical input is converted, not refused.
    expect_identical(cox_information_matmat(p, matrix(1:16, 8)),
                     cox_information_matmat(p, matrix(as.numeric(1:16), 8)))
    expect_identical(cox_score_residuals(p, 1:8), cox_score_residuals(p, as.numeric(1:8)))
  }
})

test_that("a model without observations answers every routine with empty results", {
  h <- cox_new(numeric(0), numeric(0), integer(0), integer(0), numeric(0), TRUE)
  fit <- cox_compute(h, numeric(0), numeric(0))
  expect_identical(fit, list(deviance = 0, loglik_sat = 0, gradient = numeric(0),
                             diag_hessian = numeric(0)))
  expect_identical(cox_information_matmat(h, matrix(0, 0, 2)), matrix(0, 0, 2))
  expect_identical(cox_information_derivative_matmat(h, numeric(0), matrix(0, 0, 2)),
                   matrix(0, 0, 2))
  for (method in c("multinomial", "bernoulli", "fisher", "wild"))
    expect_identical(cox_sample_score(h, method, 2L, "1"), matrix(0, 0, 2))
  for (f in list(cox_wild_score, cox_score_residuals, cox_schoenfeld_residuals,
                 cox_risk_set_variance))
    expect_identical(f(h, numeric(0)), numeric(0))
  expect_identical(cox_expected_events(h), numeric(0))
  expect_identical(cox_concordance(h, numeric(0), numeric(0)), c(0, 0))
  expect_identical(cox_baseline_hazard(h), list(time = numeric(0), hazard = numeric(0),
                                                cumulative_hazard = numeric(0),
                                                stratum = integer(0)))
  expect_error(cox_compute(h, 1, 1), "^partlik: ")
  expect_error(cox_wild_score(h, 1), "wild_score: multipliers must have one entry per observation",
               fixed = TRUE)
})

# Resident memory of this process in bytes, or NA where /proc is missing.
resident_bytes <- function() {
  status <- "/proc/self/status"
  if (!file.exists(status)) return(NA_real_)
  line <- grep("^VmRSS:", readLines(status), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) * 1024
}

test_that("creating, fitting and dropping models does not grow memory", {
  set.seed(5)
  n <- 10000
  stop <- sample(1:500, n, replace = TRUE)
  status <- rbinom(n, 1, 0.6)
  start <- ifelse(runif(n) < 0.5, stop - sample(1:20, n, replace = TRUE), -Inf)
  strata <- sample(1:4, n, replace = TRUE)
  eta <- rnorm(n)
  x <- rnorm(n)
  # R's collector does not see the native memory behind a handle, so a (quick)
  # collection follows every model: otherwise dozens of dropped models can
  # pile up before one, and the allocator keeps the peak.
  cycle <- function(times) {
    for (i in seq_len(times)) {
      m <- partlik(stop, status, start = start, strata = if (i %% 2) strata)
      pl_fit(m, eta)
      pl_information(m, x)
      pl_sample_score(m, "wild", 2, seed = i)
      rm(m)
      gc(full = FALSE)
    }
    invisible(gc())
  }
  # The first cycles settle R's heap and the allocator; growth is measured after.
  cycle(5)
  used_before <- gc()[, "used"]
  resident_before <- resident_bytes()
  cycle(25)
  used_after <- gc()[, "used"]
  resident_after <- resident_bytes()
  # R's own objects: everything made in the cycles is garbage again.
  expect_lt(used_after[["Ncells"]] - used_before[["Ncells"]], 5e4)
  expect_lt(used_after[["Vcells"]] - used_before[["Vcells"]], 5e4)
  # The native models: each holds about 3 MB, so 25 models that were never
  # freed would add some 75 MB. Sanitizers and valgrind keep freed memory
  # aside on purpose, and check leaks themselves.
  skip_if(is.na(resident_before), "no /proc/self/status")
  skip_if(nzchar(Sys.getenv("PARTLIK_MEMCHECK")), "running under a memory checker")
  expect_lt(resident_after - resident_before, 25 * 2^20)
})
