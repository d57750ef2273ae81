#' Cross-validation of a penalized Cox path
#'
#' Fits [pl_path()] on the full data, then again on the data without each
#' fold at the full data's lambda sequence (each with its own
#' standardization), and measures each lambda by the cross-validated partial
#' likelihood of Verweij and van Houwelingen (1993),
#' \deqn{cvm(\lambda) = -\frac{2}{W} \sum_k \{\ell(\beta_{-k}) - \ell_{-k}(\beta_{-k})\},}{cvm(lambda) = -(2 / W) sum_k [loglik(beta_-k) - loglik_-k(beta_-k)],}
#' where \eqn{\beta_{-k}} is the fit without fold k, \eqn{\ell} the full
#' data's and \eqn{\ell_{-k}} the remaining folds' log partial likelihood;
#' or by the concordance of the held-out linear predictors (each fold's
#' concordance on its own rows, higher is better).
#'
#' @inheritParams pl_path
#' @param y with a matrix `x`, a [survival::Surv()] object: the folds need
#'   the survival times, which a [partlik()] model does not keep.
#' @param strata with a matrix `x`, optional strata (a formula takes
#'   `strata()` terms; `strata` given with a formula is refused, as is an
#'   `offset`).
#' @param ties `"efron"` or `"breslow"`.
#' @param ... further arguments of [pl_path()] (`alpha`, `lambda`,
#'   `n_lambda`, `penalty_factor`, `standardize`, `thresh`, ...).
#' @param n_folds number of folds K (at least 3) when `fold_id` is not given.
#' @param fold_id optional fold of each row, integers 1..K. Drawn at random
#'   otherwise (by subject when `id` is given), so `set.seed()` makes the
#'   folds reproducible.
#' @param id subject identifier: rows of one subject share a fold. Required
#'   for start/stop data unless `fold_id` is given; with a formula, the
#'   `cluster()` term serves by default.
#' @param type_measure `"deviance"` (the cross-validated partial likelihood)
#'   or `"concordance"`.
#' @return An object of class `"pl_cv_path"`: a list with `lambda`, `cvm`,
#'   `cvsd` (standard error of `cvm` across folds), `lambda_min` (best
#'   `cvm`), `lambda_1se` (the largest lambda whose `cvm` is within one
#'   standard error of the best), `fold_id`, `type_measure` and `path` (the
#'   full data's [pl_path()]). `plot` draws the curve with its error bars.
#' @references Verweij PJM, van Houwelingen HC (1993). Cross-validation in
#'   survival analysis. Statistics in Medicine 12, 2305-2314.
#' @export
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog", "ph.karno",
#'                       "pat.karno", "meal.cal", "wt.loss")])
#' set.seed(1)
#' cv <- pl_cv_path(Surv(time, status) ~ ., data = d, n_folds = 5, n_lambda = 30)
#' cv
#' plot(cv)
#' coef(cv$path, s = cv$lambda_min)
pl_cv_path <- function(x, y = NULL, data, ..., weights = NULL, offset = NULL, strata = NULL,
                       ties = c("efron", "breslow"), n_folds = 10, fold_id = NULL, id = NULL,
                       type_measure = c("deviance", "concordance"), subset, na.action) {
  ties <- one_of(ties, c("efron", "breslow"), "ties")
  type_measure <- one_of(type_measure, c("deviance", "concordance"), "type_measure")
  if (inherits(x, "formula")) {
    input <- path_input_formula(match.call(), parent.frame(), ties)
    if (is.null(id)) id <- input$cluster
  } else {
    if (inherits(y, "partlik"))
      partlik_stop("cross-validation needs the survival times of each fold: give y as a Surv object (or use a formula)")
    input <- path_input_matrix(x, y, weights, offset, strata, ties, ties_given = FALSE)
  }
  check_events(input)
  n <- nrow(input$x)
  folds <- cv_folds(fold_id, n_folds, id, n, has_start = input$model$has_start)
  check_fold_events(folds, input$model$status, input$weights)
  path <- fit_path_input(input, call = match.call(), ...)
  per_fold <- lapply(seq_len(max(folds)), function(k)
    fold_measure(input, k, folds == k, path, type_measure, ...))
  summarize_folds(per_fold, path, folds, type_measure)
}

cv_folds <- function(fold_id, n_folds, id, n, has_start) {
  if (!is.null(fold_id)) {
    if (!is.numeric(fold_id) || length(fold_id) != n || anyNA(fold_id) ||
        any(fold_id != round(fold_id)) || any(fold_id < 1))
      partlik_stop(paste("fold_id must be whole numbers 1..K, one per observation (%d)",
                         "used in the fit, after subset and na.action have dropped rows"), n)
    if (length(unique(fold_id)) != max(fold_id) || max(fold_id) < 2)
      partlik_stop("fold_id must use every fold 1..K, with K at least 2")
    return(as.integer(fold_id))
  }
  if (!is.numeric(n_folds) || length(n_folds) != 1 || !is.finite(n_folds) || n_folds < 3 ||
      n_folds != round(n_folds))
    partlik_stop("n_folds must be a whole number of at least 3")
  if (is.null(id)) {
    if (has_start)
      partlik_stop("with start/stop data give id (or fold_id), so that a subject's rows share a fold")
    id <- seq_len(n)
  }
  if (length(id) != n || anyNA(id))
    partlik_stop("id must have one non-missing entry per observation (%d)", n)
  subjects <- unique(id)
  if (n_folds > length(subjects))
    partlik_stop("n_folds (%d) exceeds the number of subjects (%d)", n_folds, length(subjects))
  subject_fold <- sample(rep(seq_len(n_folds), length.out = length(subjects)))
  subject_fold[match(id, subjects)]
}

# Every fold must hold events (its own term of the sum) and leave events for
# the fit without it.
check_fold_events <- function(folds, status, weights) {
  events <- status == 1 & weights > 0
  for (k in seq_len(max(folds))) {
    if (!any(events[folds == k]))
      partlik_stop("fold %d has no events; choose other folds (fewer, or stratified by status)", k)
    if (!any(events[folds != k]))
      partlik_stop("without fold %d no events are left to fit", k)
  }
}

# Fold k's term at every lambda: -2 [loglik(beta_-k) - loglik_-k(beta_-k)] for
# the deviance, or the concordance of the held-out rows' linear predictors.
fold_measure <- function(input, fold, held_out, path, type_measure, ...) {
  train <- subset_input(input, !held_out)
  controls <- list(...)
  controls$lambda <- path$lambda
  # A column that varies in the data may be constant without the fold: there
  # it cannot enter the model (standardizing it would divide by zero), so its
  # coefficient stays zero.
  kept <- rep(TRUE, ncol(train$x))
  if (!isFALSE(controls$standardize))
    kept <- !constant_columns(column_moments(train$x, train$weights))
  penalized <- (controls$penalty_factor %||% rep(1, ncol(train$x))) > 0
  if (!any(kept & penalized))
    partlik_stop("without fold %d every penalized column of x is constant; choose other folds",
                 fold)
  if (!all(kept)) {
    train$x <- train$x[, kept, drop = FALSE]
    controls$penalty_factor <- controls$penalty_factor[kept]
  }
  fit <- do.call(fit_path_input, c(list(train), controls))
  train$x <- NULL
  beta <- matrix(0, ncol(input$x), length(path$lambda))
  beta[kept, ] <- fit$beta
  # One linear predictor at a time, from the nonzero coefficients alone: an n
  # by n_lambda matrix could outgrow x.
  eta_at <- function(k) drop(path_linear_predictor(input$x, numeric(ncol(input$x)),
                                                   rep(1, ncol(input$x)), beta[, k], input$offset))
  weight <- sum(input$weights[held_out])
  if (type_measure == "deviance") {
    # The fold's own fit left loglik_-k(beta_-k) at every lambda.
    value <- vapply(seq_along(path$lambda), function(k)
      -2 * (pl_fit(input$model, eta_at(k), input$weights)$loglik - fit$loglik[k]), 0)
    return(list(value = value, weight = weight))
  }
  test <- subset_input(input, held_out)
  value <- vapply(seq_along(path$lambda), function(k)
    pl_concordance(test$model, eta_at(k)[held_out], test$weights)$concordance, 0)
  list(value = value, weight = weight)
}

subset_input <- function(input, rows) {
  model <- partlik(input$surv[rows], weights = input$weights[rows],
                   strata = if (is.null(input$strata)) NULL else input$strata[rows],
                   ties = input$ties)
  list(x = input$x[rows, , drop = FALSE], model = model, weights = input$weights[rows],
       offset = input$offset[rows], surv = input$surv[rows], ties = input$ties,
       strata = if (is.null(input$strata)) NULL else input$strata[rows])
}

# cvm is the fold-weighted mean of the per-fold values (for the deviance the
# fold's term divided by its weight, so that the mean is the sum over W); its
# standard error is the weighted spread across folds over sqrt(K - 1).
summarize_folds <- function(per_fold, path, folds, type_measure) {
  weight <- vapply(per_fold, function(f) f$weight, 0)
  raw <- do.call(rbind, lapply(per_fold, function(f)
    if (type_measure == "deviance") f$value / f$weight else f$value))
  cvm <- colSums(raw * weight) / sum(weight)
  spread <- colSums(weight * sweep(raw, 2, cvm)^2) / sum(weight)
  cvsd <- sqrt(spread / (length(weight) - 1))
  best <- if (type_measure == "deviance") which.min(cvm) else which.max(cvm)
  within <- if (type_measure == "deviance") cvm <= cvm[best] + cvsd[best]
            else cvm >= cvm[best] - cvsd[best]
  structure(list(lambda = path$lambda, cvm = cvm, cvsd = cvsd, lambda_min = path$lambda[best],
                 lambda_1se = path$lambda[min(which(within))], fold_id = folds,
                 type_measure = type_measure, path = path),
            class = "pl_cv_path")
}

#' @export
print.pl_cv_path <- function(x, ...) {
  cat(sprintf("Cross-validated penalized Cox path: %d folds, measure %s\n",
              max(x$fold_id), x$type_measure))
  at <- match(c(x$lambda_min, x$lambda_1se), x$lambda)
  print(data.frame(lambda = signif(x$lambda[at], 4), cvm = signif(x$cvm[at], 6),
                   cvsd = signif(x$cvsd[at], 4), df = x$path$df[at],
                   row.names = c("min", "1se")))
  invisible(x)
}

#' @rdname pl_cv_path
#' @export
plot.pl_cv_path <- function(x, ...) {
  log_lambda <- log(x$lambda)
  ylab <- if (x$type_measure == "deviance") "partial likelihood deviance" else "concordance"
  graphics::plot(log_lambda, x$cvm, ylim = range(x$cvm - x$cvsd, x$cvm + x$cvsd), pch = 20,
                 col = "red", xlab = "log(lambda)", ylab = ylab, ...)
  graphics::segments(log_lambda, x$cvm - x$cvsd, log_lambda, x$cvm + x$cvsd, col = "grey")
  graphics::abline(v = log(c(x$lambda_min, x$lambda_1se)), lty = 3)
  invisible(x)
}
