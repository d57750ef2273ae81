#' Evaluate the partial likelihood at a linear predictor
#'
#' Computes the deviance \eqn{2(\ell_{sat} - \ell(\eta))}, the saturated
#' log-likelihood, and the gradient and diagonal Hessian of the deviance with
#' respect to `eta`. The fit is also kept in the model: [pl_information()],
#' [pl_basehaz()], the residuals and the score resampling all refer to the most
#' recent `pl_fit()` on the same model.
#'
#' @param model a [partlik()] model.
#' @param eta numeric linear predictor, one finite value per observation
#'   (for a Cox model with covariates `X` and coefficients `beta`, `X %*% beta`).
#' @param weights case weights; by default the model's own. They may differ
#'   from the model's in their positive values only.
#' @return An object of class `"partlik_fit"`: a list with `deviance`,
#'   `loglik_sat`, `loglik` (the log partial likelihood,
#'   `loglik_sat - deviance / 2`, as in [survival::coxph()]), `gradient` and
#'   `diag_hessian`. Minus half the gradient is the case weight times the
#'   martingale residual. Every entry is exact to about 1e-12 relative to its
#'   own scale for every finite `eta` (see "Precision" in
#'   [partlik-package]).
#' @export
#' @examples
#' library(survival)
#' m <- with(lung, partlik(Surv(time, status)))
#' f <- pl_fit(m, eta = 0.017 * (lung$age - 60))
#' f
#' f$loglik
pl_fit <- function(model, eta, weights = model$weights) {
  pointer <- model_pointer(model)
  eta <- as_numeric_arg(eta, model$n, "eta")
  weights <- as_numeric_arg(weights, model$n, "weights")
  out <- cox_compute_run(pointer, eta, weights, run_control())
  out$loglik <- out$loglik_sat - out$deviance / 2
  structure(out[c("deviance", "loglik_sat", "loglik", "gradient", "diag_hessian")],
            class = "partlik_fit")
}

#' @export
print.partlik_fit <- function(x, ...) {
  cat("Cox partial-likelihood fit\n")
  cat(sprintf("  deviance: %.8g\n  log partial likelihood: %.8g\n  saturated log-likelihood: %.8g\n",
              x$deviance, x$loglik, x$loglik_sat))
  cat(sprintf("  observations: %d\n", length(x$gradient)))
  invisible(x)
}

#' Information-matrix products
#'
#' `pl_information()` multiplies the information matrix \eqn{I(\eta)} (minus
#' the Hessian of the log partial likelihood with respect to the linear
#' predictor, half the deviance Hessian) by every column of `V`, without
#' forming the n by n matrix. `pl_information_derivative()` applies its
#' directional derivative \eqn{\frac{d}{dt} I(\eta + t u) V} at \eqn{t = 0}.
#' Both refer to the most recent [pl_fit()] on the model.
#'
#' With covariates `X` and `eta = X %*% beta`, `crossprod(X,
#' pl_information(model, X))` is the Fisher information of `beta`, the inverse
#' of the variance that [survival::coxph()] reports.
#'
#' @param model a [partlik()] model on which [pl_fit()] has been called.
#' @param V numeric matrix (or vector, taken as one column) with one row per
#'   observation.
#' @param direction numeric vector `u`, one entry per observation.
#' @return A numeric matrix of the shape of `V`.
#' @details The columns are spread over [pl_threads()] threads; a user
#'   interrupt stops the call between columns.
#' @export
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "sex")])
#' X <- cbind(age = d$age, sex = d$sex)
#' m <- with(d, partlik(Surv(time, status)))
#' beta <- c(0.017, -0.51)
#' pl_fit(m, drop(X %*% beta))
#' crossprod(X, pl_information(m, X))
#' pl_information_derivative(m, direction = X[, 1], V = X)[1:3, ]
pl_information <- function(model, V) {
  pointer <- model_pointer(model)
  V <- as_matrix_arg(V, model$n, "V")
  keep_dimnames(V, cox_information_matmat_run(pointer, V, run_control()))
}

#' @rdname pl_information
#' @export
pl_information_derivative <- function(model, direction, V) {
  pointer <- model_pointer(model)
  direction <- as_numeric_arg(direction, model$n, "direction")
  V <- as_matrix_arg(V, model$n, "V")
  keep_dimnames(V, cox_information_derivative_matmat_run(pointer, direction, V, run_control()))
}

#' Fisher information of the coefficients of a Cox model
#'
#' `pl_information_crossprod(model, X)` is `crossprod(X, pl_information(model,
#' X))`, the p by p information \eqn{X' I(\eta) X} of the coefficients at the
#' most recent [pl_fit()], formed without any n by p product: one sweep over
#' the rows carries the risk-weighted mean and covariance of the rows of `X`
#' over each risk set (joined and split by Chan's updates, never as
#' \eqn{E[xx'] - E[x]E[x]'}), and sums each event's covariance, in
#' \eqn{O(n p^2)}. Its inverse is the variance that [survival::coxph()]
#' reports.
#'
#' @param model a [partlik()] model on which [pl_fit()] has been called.
#' @param X numeric matrix (or vector, taken as one column) with one row per
#'   observation.
#' @return A symmetric numeric matrix with `ncol(X)` rows and columns, named
#'   after the columns of `X`.
#' @export
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "sex")])
#' X <- cbind(age = d$age, sex = d$sex)
#' m <- with(d, partlik(Surv(time, status)))
#' pl_fit(m, drop(X %*% c(0.017, -0.51)))
#' pl_information_crossprod(m, X)
pl_information_crossprod <- function(model, X) {
  pointer <- model_pointer(model)
  X <- as_matrix_arg(X, model$n, "X")
  out <- cox_information_crossprod(pointer, X, run_control())
  dimnames(out) <- list(colnames(X), colnames(X))
  out
}

keep_dimnames <- function(V, out) {
  dimnames(out) <- dimnames(V)
  out
}
