# Penalized paths and their cross-validation. The KKT conditions are checked
# from their definition on a gradient formed here (the engine's eta-gradient
# times columns standardized here), the ridge path against survival's coxph,
# lambda_max against survival's martingale residuals, and the cross-validated
# partial likelihood against the brute-force log partial likelihood.

path_fixture <- function(n = 60, p = 5, seed = 3) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("v", seq_len(p))))
  x[, 2] <- x[, 2] + 0.6 * x[, 1]  # correlated columns make coordinate descent work
  start <- sample(0:3, n, replace = TRUE)
  stop <- start + sample(1:6, n, replace = TRUE)  # many tied times
  eta <- drop(x[, 1:3] %*% c(0.8, -0.5, 0.3))
  list(x = x, start = start, stop = stop, status = rbinom(n, 1, plogis(0.5 + eta)),
       weight = round(runif(n, 0.5, 2), 1), strata = rep(1:2, length.out = n),
       offset = rnorm(n, sd = 0.4))
}

# The gradient of -loglik / W in the coordinates the penalty applies to, and
# the KKT error of every lambda relative to lambda_max.
path_kkt_error <- function(path, x, model, weights, offset) {
  W <- sum(weights)
  center <- colSums(weights * x) / W
  scale <- if (path$standardize) sqrt(colSums(weights * sweep(x, 2, center)^2) / W) else rep(1, ncol(x))
  z <- sweep(sweep(x, 2, center), 2, scale, "/")
  f <- path$penalty_factor
  vapply(seq_along(path$lambda), function(k) {
    b <- path$beta[, k] * scale
    fit <- pl_fit(model, offset + drop(x %*% path$beta[, k]), weights)
    g <- drop(crossprod(z, fit$gradient / (2 * W)))
    l1 <- path$lambda[k] * f * path$alpha
    l2 <- path$lambda[k] * f * (1 - path$alpha)
    error <- ifelse(b == 0, pmax(abs(g) - l1, 0), abs(g + l1 * sign(b) + l2 * b))
    max(error) / path$lambda_max
  }, 0)
}

test_that("the KKT conditions hold at every lambda on every kind of data", {
  d <- path_fixture()
  cases <- expand.grid(ties = c("efron", "breslow"), start = c(FALSE, TRUE), strata = c(FALSE, TRUE),
                       weighted = c(FALSE, TRUE), stringsAsFactors = FALSE)
  cases <- cases[c(1, 4, 6, 7, 10, 11, 13, 16), ]  # every feature with both ties, not every product
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    weights <- if (case$weighted) d$weight else rep(1, length(d$stop))
    offset <- if (case$weighted) d$offset else rep(0, length(d$stop))
    model <- partlik(d$stop, d$status, start = if (case$start) d$start, weights = weights,
                     strata = if (case$strata) d$strata, ties = case$ties)
    for (alpha in c(1, 0.5)) {
      factor <- c(1, 1, 0.5, 2, if (alpha == 1) 0 else 1)
      path <- pl_path(d$x, model, alpha = alpha, offset = offset, penalty_factor = factor,
                      n_lambda = 30)
      info <- paste(paste(names(case), case, collapse = " "), "alpha", alpha)
      expect_lte(max(path_kkt_error(path, d$x, model, weights, offset)), 1e-7, label = info)
      expect_true(all(path$beta[factor > 0, 1] == 0), info = info)
      expect_true(all(path$beta[, ncol(path$beta)] != 0), info = info)  # the path may end early
    }
  }
  model <- partlik(d$stop, d$status, start = d$start, weights = d$weight)
  raw <- pl_path(d$x, model, standardize = FALSE, alpha = 0.5, n_lambda = 15, thresh = 1e-9)
  expect_lte(max(path_kkt_error(raw, d$x, model, d$weight, rep(0, 60))), 1e-9)
  # More columns than rows: the active set grows by many columns per lambda.
  wide <- path_fixture(n = 30, p = 80, seed = 7)
  model <- partlik(wide$stop, wide$status, start = wide$start)
  path <- pl_path(wide$x, model, alpha = 0.8)
  expect_gt(max(path$df), 10)
  expect_lte(max(path_kkt_error(path, wide$x, model, rep(1, 30), rep(0, 30))), 1e-7)
})

test_that("lambda_max is the smallest lambda at which the penalized coefficients vanish", {
  library(survival)
  d <- path_fixture()
  surv <- Surv(d$start, d$stop, d$status)
  model <- partlik(surv, weights = d$weight)
  factor <- c(0, 1, 1, 2, 1)
  path <- pl_path(d$x, model, penalty_factor = factor, n_lambda = 5)
  # Unpenalized column fitted by coxph; lambda_max from its martingale residuals.
  fit <- coxph(surv ~ d$x[, 1], weights = d$weight, control = coxph.control(eps = 1e-10))
  W <- sum(d$weight)
  z <- scale(d$x, center = colSums(d$weight * d$x) / W,
             scale = sqrt(colSums(d$weight * sweep(d$x, 2, colSums(d$weight * d$x) / W)^2) / W))
  g <- colSums(z * d$weight * residuals(fit, "martingale")) / W
  expect_equal(path$lambda_max, max(abs(g[-1]) / factor[-1]), tolerance = 1e-7)
  expect_equal(path$beta[1, 1], unname(coef(fit)), tolerance = 1e-6)
  expect_true(all(path$beta[-1, 1] == 0))
  below <- pl_path(d$x, model, penalty_factor = factor, lambda = path$lambda_max * (1 - 1e-4))
  expect_equal(sum(below$beta[-1, 1] != 0), 1)
})

test_that("the ridge path equals coxph with a ridge() term of theta = W lambda", {
  library(survival)
  d <- path_fixture()
  lambda <- c(0.2, 0.05, 0.01)
  # coxph's penalized fitter stops short with Efron ties and fractional case
  # weights ("Inner loop failed to converge"; its objective there is higher
  # than the path's), so weights go with Breslow ties only.
  for (ties in c("efron", "breslow")) {
    w <- if (ties == "breslow") d$weight else rep(1, 60)
    model <- partlik(Surv(d$start, d$stop, d$status), weights = w, strata = d$strata, ties = ties)
    path <- pl_path(d$x, model, alpha = 0, standardize = FALSE, lambda = lambda, thresh = 1e-12)
    for (k in seq_along(lambda)) {
      fit <- coxph(Surv(d$start, d$stop, d$status) ~ ridge(d$x, theta = sum(w) * lambda[k], scale = FALSE) +
                     strata(d$strata), weights = w, ties = ties,
                   control = coxph.control(eps = 1e-10, iter.max = 100))
      expect_equal(unname(path$beta[, k]), unname(coef(fit)), tolerance = 1e-6, info = ties)
    }
  }
})

test_that("cross-validation matches a direct computation from the brute-force partial likelihood", {
  library(survival)
  d <- path_fixture(n = 36, p = 3, seed = 5)
  folds <- rep(1:3, each = 12)
  id <- rep(1:18, each = 2)
  surv <- Surv(d$start, d$stop, d$status)
  lambda <- c(0.2, 0.1, 0.03, 0.01)
  cv <- pl_cv_path(d$x, surv, weights = d$weight, fold_id = folds, lambda = lambda, alpha = 0.7)
  frame <- data.frame(start = d$start, stop = d$stop, status = d$status, weight = d$weight)
  terms <- sapply(1:3, function(k) {
    train <- folds != k
    fit <- pl_path(d$x[train, ], surv[train], weights = d$weight[train], lambda = lambda, alpha = 0.7)
    vapply(seq_along(lambda), function(j) {
      eta <- drop(d$x %*% fit$beta[, j])
      ref_fit(frame, eta, "efron")$loglik - ref_fit(frame[train, ], eta[train], "efron")$loglik
    }, 0)
  })
  expect_equal(cv$cvm, -2 * rowSums(terms) / sum(d$weight), tolerance = 1e-8)
  per_fold <- sweep(-2 * terms, 2, tapply(d$weight, folds, sum), "/")
  expect_equal(cv$cvsd, apply(per_fold, 1, function(v) {
    w <- tapply(d$weight, folds, sum)
    sqrt(sum(w * (v - sum(w * v) / sum(w))^2) / sum(w) / 2)
  }), tolerance = 1e-8)
  expect_identical(cv$lambda_min, lambda[which.min(cv$cvm)])
  expect_equal(cv$path$beta, pl_path(d$x, surv, weights = d$weight, lambda = lambda, alpha = 0.7)$beta)
  # Random folds by subject: reproducible under set.seed, each subject in one fold.
  set.seed(9)
  a <- pl_cv_path(d$x, surv, n_folds = 3, id = id, lambda = lambda)
  set.seed(9)
  b <- pl_cv_path(d$x, surv, n_folds = 3, id = id, lambda = lambda)
  expect_identical(a$cvm, b$cvm)
  expect_true(all(tapply(a$fold_id, id, function(f) length(unique(f))) == 1))
  conc <- pl_cv_path(d$x, surv, fold_id = folds, lambda = lambda, type_measure = "concordance")
  held_out <- sapply(1:3, function(k) {
    fit <- pl_path(d$x[folds != k, ], surv[folds != k], lambda = lambda)
    eta <- drop(d$x[folds == k, ] %*% fit$beta[, 3])
    concordance(surv[folds == k] ~ eta, reverse = TRUE)$concordance
  })
  expect_equal(conc$cvm[3], mean(held_out), tolerance = 1e-10)
  # A column that varies only through fold 1's rows is constant in fold 1's
  # fit, which leaves its coefficient at zero.
  rare <- cbind(d$x, rare = c(1, rep(0, 35)))
  cv_rare <- pl_cv_path(rare, surv, weights = d$weight, fold_id = folds, lambda = lambda)
  loglik_terms <- sapply(1:3, function(k) {
    train <- folds != k
    columns <- if (k == 1) 1:3 else 1:4
    fit <- pl_path(rare[train, columns], surv[train], weights = d$weight[train], lambda = lambda)
    vapply(seq_along(lambda), function(j) {
      eta <- drop(rare[, columns] %*% fit$beta[, j])
      ref_fit(frame, eta, "efron")$loglik - ref_fit(frame[train, ], eta[train], "efron")$loglik
    }, 0)
  })
  expect_equal(cv_rare$cvm, -2 * rowSums(loglik_terms) / sum(d$weight), tolerance = 1e-8)
})

test_that("the formula interface, coef and predict agree with the matrix interface", {
  library(survival)
  d <- path_fixture()
  frame <- data.frame(d$x, start = d$start, stop = d$stop, status = d$status, w = d$weight,
                      s = d$strata, o = d$offset)
  by_formula <- pl_path(Surv(start, stop, status) ~ v1 + v2 + v3 + v4 + v5 + strata(s) + offset(o),
                        data = frame, weights = w, ties = "breslow", n_lambda = 20)
  model <- partlik(Surv(d$start, d$stop, d$status), weights = d$weight, strata = d$strata,
                   ties = "breslow")
  by_matrix <- pl_path(d$x, model, offset = d$offset, n_lambda = 20)
  expect_equal(by_formula$beta, by_matrix$beta, tolerance = 1e-10)
  # The data may come second, as coxph takes them.
  positional <- pl_path(Surv(start, stop, status) ~ v1 + v2 + v3 + v4 + v5 + strata(s) + offset(o),
                        frame, weights = w, ties = "breslow", n_lambda = 20)
  expect_identical(positional$beta, by_formula$beta)
  expect_identical(unname(coef(by_matrix, s = by_matrix$lambda[7])[, 1]), unname(by_matrix$beta[, 7]))
  middle <- (by_matrix$lambda[7] + by_matrix$lambda[8]) / 2
  expect_equal(coef(by_matrix, s = middle)[, 1], (by_matrix$beta[, 7] + by_matrix$beta[, 8]) / 2)
  expect_equal(predict(by_formula, frame[1:4, ], s = middle, type = "risk"),
               exp(d$x[1:4, ] %*% coef(by_matrix, s = middle)), ignore_attr = TRUE)
})

test_that("bad input is refused with a message that names the problem", {
  library(survival)
  d <- path_fixture()
  model <- partlik(Surv(d$start, d$stop, d$status))
  surv <- Surv(d$start, d$stop, d$status)
  bad_x <- d$x
  bad_x[3, 2] <- NA
  flat_x <- cbind(d$x, constant = 2)
  calls <- list(
    list(quote(pl_path(bad_x, model)), "non-finite"),
    list(quote(pl_path(flat_x, model)), "column 'constant' of x has zero variance"),
    list(quote(pl_path(d$x, model, penalty_factor = c(1, -1, 1, 1, 1))), "non-negative"),
    list(quote(pl_path(d$x, model, alpha = 1.5)), "alpha must be one number in \\[0, 1\\]"),
    list(quote(pl_path(d$x, model, lambda = c(0.1, 0.2))), "strictly decreasing"),
    list(quote(pl_path(d$x, d$stop)), "partlik model or a Surv object"),
    list(quote(pl_path(d$x, model, ties = "exact")), "ties must be one of"),
    list(quote(pl_path(d$x, model, n_lambda = 2.5)), "n_lambda must be a positive whole number"),
    list(quote(pl_path(d$x, model, max_nonzero = 0)), "max_nonzero must be a positive whole number"),
    list(quote(pl_cv_path(d$x, surv, n_folds = 3.5)), "n_folds must be a whole number"),
    list(quote(pl_cv_path(d$x, model)), "give y as a Surv object"),
    list(quote(pl_cv_path(d$x, surv)), "give id \\(or fold_id\\)"),
    list(quote(pl_cv_path(d$x, surv, fold_id = ifelse(d$status == 1, rep(1:2, length.out = 60), 3))),
         "fold 3 has no events"),
    # nothing to fit: no event of positive weight (all weights zero among them)
    list(quote(pl_path(d$x, Surv(d$start, d$stop, 0 * d$status))), "no events of positive weight"),
    list(quote(pl_path(d$x, surv, weights = 0 * d$stop, lambda = c(0.1, 0.01))),
         "no events of positive weight"),
    list(quote(pl_cv_path(d$x, Surv(d$start, d$stop, 0 * d$status))), "no events of positive weight"),
    list(quote(pl_path(Surv(start, stop, status) ~ 1, data = data.frame(d[c("start", "stop", "status")]))),
         "the formula has no covariates"),
    # arguments that would otherwise be dropped without a word
    list(quote(pl_path(Surv(start, stop, status) ~ x, data = d, offset = d$stop)),
         "offset = is for a matrix x; with a formula, write offset"),
    list(quote(pl_path(Surv(start, stop, status) ~ x, data = d, strata = d$status)),
         "strata = is for a matrix x"),
    list(quote(pl_path(d$x, model, strata = d$status)), "give the strata to partlik\\(\\)"),
    list(quote(pl_path(d$x, model, ties = "breslow")), "build the partlik model with ties = \"breslow\""),
    list(quote(pl_path(Surv(start, stop, status) ~ x, y = surv)), "give the data frame as data"),
    # no penalty makes a coefficient nonzero: a single event whose risk set is
    # itself, or a penalized column that repeats an unpenalized one
    list(quote(pl_path(d$x[1:20, 1, drop = FALSE], Surv(1:20, rep(0:1, c(19, 1))))),
         "every penalized coefficient is zero at every lambda"),
    list(quote(pl_path(cbind(d$x[, 1:2], again = d$x[, 1]), model, penalty_factor = c(0, 0, 1))),
         "every penalized coefficient is zero at every lambda"))
  for (case in calls)
    expect_error(eval(case[[1]]), paste0("^partlik: .*", case[[2]]), info = deparse(case[[1]]))
})

test_that("the default grid ends at the first lambda where the deviance explained saturates", {
  d <- path_fixture(n = 40, p = 12, seed = 5)
  model <- partlik(d$stop, d$status, start = d$start)
  path <- pl_path(d$x, model, n_lambda = 100)
  k <- length(path$lambda)
  expect_lt(k, 100)
  expect_equal(c(ncol(path$beta), length(path$df), length(path$dev_ratio), length(path$iterations)),
               rep(k, 4))
  saturated <- function(i) path$dev_ratio[i] > 0.999 ||
    path$dev_ratio[i] - path$dev_ratio[i - 1] < 1e-5 * path$dev_ratio[i]
  expect_true(saturated(k))
  expect_false(any(vapply(5:(k - 1), saturated, TRUE)))
  full_grid <- path$lambda_max * 1e-4^(seq(0, 1, length.out = 100))
  expect_equal(path$lambda, full_grid[seq_len(k)])
  expect_lte(max(path_kkt_error(path, d$x, model, rep(1, 40), rep(0, 40))), 1e-7)
  # A grid the caller gives is solved at every lambda, with the same fits.
  given <- pl_path(d$x, model, lambda = full_grid)
  expect_equal(length(given$lambda), 100)
  expect_equal(given$beta[, seq_len(k)], path$beta, tolerance = 1e-6)
  # Or it ends at the first lambda with more than max_nonzero nonzero coefficients.
  capped <- pl_path(d$x, model, n_lambda = 100, max_nonzero = 4)
  j <- length(capped$lambda)
  expect_gt(capped$df[j], 4)
  expect_true(all(capped$df[-j] <= 4))
  expect_equal(capped$beta, given$beta[, seq_len(j)], tolerance = 1e-6)
  # Ridge keeps every coefficient from the grid's top: no cap by default, even
  # with more columns than events; a column of small values is standardized.
  wide <- path_fixture(n = 30, p = 25, seed = 2)
  wide$x[, 25] <- wide$x[, 25] * 1e-11
  wide_model <- partlik(wide$stop, wide$status, start = wide$start)
  expect_lt(sum(wide$status), 25)
  ridge <- pl_path(wide$x, wide_model, alpha = 0, n_lambda = 30)
  expect_gt(length(ridge$lambda), 5)
  expect_lte(max(path_kkt_error(ridge, wide$x, wide_model, rep(1, 30), rep(0, 30))), 1e-7)
})
