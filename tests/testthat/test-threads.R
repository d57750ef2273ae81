# Threads change no bit of any result, an interrupt leaves the model as it was,
# and long draws report their progress. The stop check is made to report a
# stop through the option partlik.stop_after, which the glue reads exactly
# where it asks R for a user's interrupt.

with_threads <- function(k, code) {
  old <- pl_threads(k)
  on.exit(pl_threads(old))
  code
}

threads_fixture <- function() {
  d <- random_fixture(n = 300, seed = 7)
  list(d = d,
       weighted = partlik(survival::Surv(d$start, d$stop, d$status), weights = d$weight,
                          strata = d$strata),
       # The model-based samplers need equal positive weights.
       equal = partlik(survival::Surv(d$start, d$stop, d$status), weights = d$weight > 0,
                       strata = d$strata),
       single = partlik(survival::Surv(d$start, d$stop, d$status), weights = d$weight > 0))
}

test_that("thread counts 1, 2 and 3 give identical bits in every routine", {
  f <- threads_fixture()
  d <- f$d
  V <- cbind(d$x, d$z, d$x * d$z, 1, d$eta)
  routines <- list(
    fit = function(m) unclass(pl_fit(m, d$eta, weights = m$weights)),
    information = function(m) pl_information(m, V),
    derivative = function(m) pl_information_derivative(m, d$x, V),
    crossprod = function(m) pl_information_crossprod(m, V),
    coxph = function(m) pl_coxph(m, cbind(x = d$x, z = d$z))[c("coefficients", "var", "loglik")],
    score = function(m) pl_residuals(m, d$x, type = "score"),
    schoenfeld = function(m) pl_residuals(m, d$z, type = "schoenfeld"),
    martingale = function(m) pl_residuals(m),
    risk_var = function(m) pl_risk_var(m, d$x),
    basehaz = function(m) pl_basehaz(m),
    concordance = function(m) pl_concordance(m, d$x),
    concordance_counts = function(m) partlik:::cox_concordance_counts_run(
      m$pointer, d$x, m$weights, partlik:::run_control()),
    wild_score = function(m) pl_wild_score(m, d$x),
    # Enough draws for several batches, so that the stream crosses batches.
    wild = function(m) pl_sample_score(m, "wild", 300, seed = "42"),
    multinomial = function(m) pl_sample_score(m, "multinomial", 600, seed = "42"),
    bernoulli = function(m) pl_sample_score(m, "bernoulli", 600, seed = "42"),
    fisher = function(m) pl_sample_score(m, "fisher", 9, seed = "42"))
  model_based <- c("multinomial", "bernoulli", "fisher")
  for (model in c("weighted", "equal", "single")) {
    m <- f[[model]]
    for (name in names(routines)) {
      if (model == "weighted" && name %in% model_based) next
      results <- lapply(1:3, function(k) with_threads(k, {
        pl_fit(m, d$eta)
        routines[[name]](m)
      }))
      expect_identical(results[[2]], results[[1]], info = paste(model, name))
      expect_identical(results[[3]], results[[1]], info = paste(model, name))
    }
  }
})

test_that("an interrupted call leaves the model exactly as it was", {
  f <- threads_fixture()
  d <- f$d
  V <- cbind(d$x, d$z, d$x * d$z)
  for (k in 1:3) with_threads(k, {
    for (model in c("equal", "single")) {
      m <- f[[model]]
      fit <- pl_fit(m, d$eta)
      before <- list(pl_information(m, V), pl_residuals(m, d$x, type = "score"),
                     pl_sample_score(m, "multinomial", 5, seed = "9"))
      # The calling thread asks before every piece it claims: its first
      # question always comes, its second only when it claims a second piece.
      for (stop_after in if (k == 1) 1:2 else 1) {
        info <- paste(model, k, "threads, stop at question", stop_after)
        old_option <- options(partlik.stop_after = stop_after)
        # A stratified fit asks between strata, an unstratified one before
        # each of its sweeps.
        expect_error(pl_fit(m, d$eta + d$x), "^partlik: interrupted$", info = info)
        expect_error(pl_information(m, V), "^partlik: interrupted$", info = info)
        expect_error(pl_information_crossprod(m, V), "^partlik: interrupted$", info = info)
        expect_error(pl_concordance(m, d$x), "^partlik: interrupted$", info = info)
        expect_error(pl_sample_score(m, "multinomial", 500, seed = "9"), "^partlik: interrupted$",
                     info = info)
        expect_error(pl_sample_score(m, "wild", 500, seed = "9"), "^partlik: interrupted$",
                     info = info)
        expect_error(pl_sample_score(m, "fisher", 5, seed = "9"), "^partlik: interrupted$",
                     info = info)
        expect_error(partlik(survival::Surv(d$start, d$stop, d$status),
                             strata = if (model == "equal") d$strata),
                     "^partlik: interrupted$", info = info)
        options(old_option)
        after <- list(pl_information(m, V), pl_residuals(m, d$x, type = "score"),
                      pl_sample_score(m, "multinomial", 5, seed = "9"))
        expect_identical(after, before, info = info)
      }
      expect_identical(unclass(pl_fit(m, d$eta)), unclass(fit))
    }
  })
})

# How many stop-check questions a call asks: it finishes when allowed one more.
questions_asked <- function(call) {
  for (allowed in 1:200) {
    old_option <- options(partlik.stop_after = allowed)
    finished <- tryCatch({
      call()
      TRUE
    }, error = function(e) {
      if (!grepl("^partlik: interrupted$", conditionMessage(e))) stop(e)
      FALSE
    }, finally = options(old_option))
    if (finished) return(allowed - 1)
  }
  stop("the call still asked after 200 questions")
}

test_that("a Newton step interrupted after its fit gives the model its last fit back", {
  f <- threads_fixture()
  d <- f$d
  X <- cbind(x = d$x, z = d$z)
  for (model in c("equal", "single")) {
    m <- f[[model]]
    with_threads(1, {
      design <- partlik:::cox_sorted_design(m$pointer, X, colMeans(X), partlik:::run_control())
      step <- function() {
        partlik:::cox_newton_terms(m$pointer, design, X, c(1, 0), d$eta, m$weights,
                                   partlik:::run_control())
      }
      # A step forms its linear predictor, fits, then forms X'IX; allowed one
      # question fewer than it asks, it stops at X'IX's last.
      in_step <- questions_asked(step)
      in_predictor <- questions_asked(function() {
        partlik:::cox_linear_predictor(X, c(1, 0), d$eta, partlik:::run_control())
      })
      in_fit <- questions_asked(function() pl_fit(m, d$eta + d$x))
      expect_gt(in_step, in_predictor + in_fit)
      expect_no_error(pl_fit(m, d$eta))
      before <- list(pl_expected(m), pl_basehaz(m))
      old_option <- options(partlik.stop_after = in_step)
      expect_error(step(), "^partlik: interrupted$", info = model)
      options(old_option)
      expect_identical(list(pl_expected(m), pl_basehaz(m)), before, info = model)
    })
  }
})

test_that("long draws report their progress on R's thread, ending at the total", {
  f <- threads_fixture()
  pl_fit(f$single, f$d$eta)
  for (method in c("wild", "multinomial")) {
    seen <- integer(0)
    record <- function(done, total) {
      expect_identical(total, 600L)
      seen <<- c(seen, done)
    }
    run <- list(threads = 2L, stop_after = -1L, progress = record)
    S <- partlik:::cox_sample_score_run(f$single$pointer, method, 600L, "5", run)
    expect_identical(S, structure(partlik:::cox_sample_score(f$single$pointer, method, 600L, "5"),
                                  seed = "5"))
    expect_identical(seen[1], 0L)
    expect_identical(seen[length(seen)], 600L)
    expect_false(is.unsorted(seen))
  }
  expect_null(partlik:::progress_bar(FALSE))
})

test_that("pl_threads sets and returns the count, and refuses what is no count", {
  old <- pl_threads(3)
  expect_identical(pl_threads(), 3L)
  expect_identical(pl_threads(old), 3L)
  for (bad in list(0, 1.5, NA, "2", c(1, 2)))
    expect_error(pl_threads(bad), "^partlik: k must be a whole number of threads")
  old_env <- Sys.getenv("PARTLIK_NUM_THREADS")
  on.exit(Sys.setenv(PARTLIK_NUM_THREADS = old_env))
  Sys.setenv(PARTLIK_NUM_THREADS = "5")
  expect_identical(partlik:::default_threads(), 5L)
  Sys.setenv(PARTLIK_NUM_THREADS = "")
  old_option <- options(partlik.threads = 2)
  on.exit(options(old_option), add = TRUE)
  expect_identical(partlik:::default_threads(), 2L)
})

test_that("fisher refuses tables beyond its bound with the bytes they need", {
  n <- 12000
  m <- partlik(rep(1, n), rep(1, n))
  pl_fit(m, rep(0, n))
  expect_error(pl_sample_score(m, "fisher", 1, seed = "1"),
               paste0("^partlik: method 'fisher' needs 2\\.3e\\+09 bytes for a failure time ",
                      "with 12000 tied failures among 12000 at risk"))
})

test_that("X'IX with the entry positions' moments formed beside the sweep", {
  # Enough start/stop rows on few entry times that the moments of each entry
  # position's rows are formed on a second thread, ahead of the sweep.
  set.seed(5)
  n <- 40000
  start <- sample(0:49, n, replace = TRUE)
  stop <- start + sample(1:30, n, replace = TRUE)
  X <- cbind(a = rnorm(n), b = runif(n), c = start / 10 + rnorm(n))
  m <- partlik(survival::Surv(start, stop, rbinom(n, 1, 0.7)))
  pl_fit(m, 0.3 * X[, "a"] - 0.01 * stop)
  by_threads <- lapply(1:2, function(k) with_threads(k, pl_information_crossprod(m, X)))
  expect_identical(by_threads[[2]], by_threads[[1]])
  centred <- sweep(X, 2, colMeans(X))
  expect_equal(by_threads[[1]], crossprod(centred, pl_information(m, centred)),
               tolerance = 1e-10, ignore_attr = TRUE)
})
