# Newton-Raphson for the Cox coefficients on one partlik model, built once:
# the covariates are sorted once into the model's order (cox_sorted_design),
# and every step is one native call that fits the engine at the linear
# predictor and returns the log-likelihood, the score X'(status w - expected)
# and the information X' I X from one sweep over the rows.

# Log-likelihood, score and information at beta. The linear predictor is
# formed natively from the uncentred X: the partial likelihood does not see a
# shift of eta within a stratum, and the design carries the centring.
cox_evaluate <- function(model, design, X, offset, beta) {
  cox_newton_terms(model$pointer, design, X, beta, offset, model$weights, run_control())
}

# Columns whose information, after removing what earlier columns explain, is
# below toler times the largest diagonal entry: the symmetric elimination
# that coxph's Cholesky performs, which decides which coefficients are NA.
# The information is that of the columns in the units `scale` puts them in
# (cox_centring).
singular_columns <- function(information, toler, scale) {
  A <- information * tcrossprod(scale)
  p <- nrow(A)
  largest <- max(abs(diag(A)))
  eps <- if (largest == 0) toler else largest * toler
  singular <- logical(p)
  for (i in seq_len(p)) {
    pivot <- A[i, i]
    if (!is.finite(pivot) || pivot < eps) {
      singular[i] <- TRUE
      next
    }
    if (i < p) {
      rest <- (i + 1):p
      A[rest, rest] <- A[rest, rest] - tcrossprod(A[rest, i]) / pivot
    }
  }
  singular
}

# Inverse of the information on its non-singular columns, zero elsewhere.
information_inverse <- function(information, singular) {
  keep <- !singular
  inverse <- matrix(0, nrow(information), ncol(information))
  if (any(keep)) inverse[keep, keep] <- chol2inv(chol(information[keep, keep, drop = FALSE]))
  inverse
}

# A state's collinear columns, found once and carried with it: the step,
# the rank test, the score test and the variance all read them.
with_singular <- function(state, toler, scale) {
  state$singular <- singular_columns(state$information, toler, scale)
  state
}

newton_step <- function(state) {
  drop(information_inverse(state$information, state$singular) %*% state$score)
}

# The terms at a candidate beta, or NULL where the step failed: the engine
# refused the linear predictor (an overshooting step can spread eta beyond
# what it represents) or the terms are not finite. Either way coxph halves.
cox_try_evaluate <- function(model, design, X, offset, beta) {
  state <- tryCatch(cox_evaluate(model, design, X, offset, beta), error = function(e) {
    if (!startsWith(conditionMessage(e), "partlik: ")) stop(e)
    NULL
  })
  if (is.null(state) || !is.finite(state$loglik) || !all(is.finite(state$score)) ||
      !all(is.finite(state$information))) return(NULL)
  state
}

# coxph's iteration, with the conventions of its two fitters. A step that
# fails or lowers the log-likelihood is pulled back towards the last
# accepted point, to (new + h old) / (h + 1) at the h-th failure in a row.
# It has converged when the log-likelihood changes by a relative eps: for
# right-censored data even straight after a pulled-back step; for start/stop
# data only after a full step, and a change of the information's rank counts
# as a failed step. Out of iterations, right-censored fits return the last
# accepted point and report iter.max + 1 iterations; start/stop fits return
# the last point tried (after more than one iteration, the last accepted one
# if that was worse by more than a relative eps) and report iter.max.
cox_newton <- function(model, design, X, offset, init, control, scale) {
  singular_of <- function(state) {
    if (is.null(state)) NULL else with_singular(state, control$toler.chol, scale)
  }
  evaluate <- function(beta) singular_of(cox_evaluate(model, design, X, offset, beta))
  start_stop <- model$has_start
  beta <- init
  state <- evaluate(beta)
  initial <- accepted <- state
  rank <- sum(!state$singular)
  best <- state$loglik
  out <- list(beta = beta, state = state, iter = 0L, converged = TRUE, halvings = 0L,
              initial = initial)
  if (control$iter.max == 0) return(out)
  candidate <- beta + newton_step(state)
  halving <- 0L
  for (iter in seq_len(control$iter.max)) {
    state <- singular_of(cox_try_evaluate(model, design, X, offset, candidate))
    failed <- is.null(state) || (start_stop && sum(!state$singular) != rank)
    change <- if (failed) NA else abs(1 - best / state$loglik)
    tried <- candidate
    if (isTRUE(change <= control$eps) && (!start_stop || halving == 0L)) {
      out[c("beta", "state", "iter")] <- list(candidate, state, iter)
      return(out)
    }
    if (iter == control$iter.max && start_stop) {
      worse <- is.null(state) ||
        (control$iter.max > 1 && (state$loglik - best) / abs(best) < -control$eps)
      if (!worse) {
        out[c("beta", "state", "iter", "converged")] <- list(candidate, state, iter, FALSE)
        return(out)
      }
      break
    }
    if (failed || state$loglik < best) {
      halving <- halving + 1L
      out$halvings <- out$halvings + 1L
      candidate <- (candidate + halving * beta) / (halving + 1)
    } else {
      halving <- 0L
      best <- state$loglik
      beta <- candidate
      accepted <- state
      candidate <- candidate + newton_step(state)
    }
  }
  # Out of iterations: the last accepted point, fitted again so that the
  # model's state (and so the residuals) is its own.
  if (!identical(beta, tried)) accepted <- evaluate(beta)
  out[c("beta", "state", "converged", "iter")] <-
    list(beta, accepted, FALSE, if (start_stop) control$iter.max else control$iter.max + 1L)
  out
}

# Score test at the initial coefficients: U' I^- U.
score_test <- function(state) sum(state$score * newton_step(state))

# coxph's warnings, given only when it iterated more than once; their rules
# differ between its right-censored and start/stop fitters.
warn_newton <- function(newton, variance, control, names, lp, start_stop) {
  if (control$iter.max <= 1) return(invisible())
  steps <- abs(drop(newton$state$score %*% variance))
  if (!newton$converged) {
    warning(sprintf("partlik: ran out of iterations (iter.max = %d) and did not converge",
                    control$iter.max), call. = FALSE)
    if (!start_stop && (max(lp) > 500 || any(!is.finite(steps))))
      warning("partlik: one or more coefficients may be infinite", call. = FALSE)
    return(invisible())
  }
  # A coefficient whose Newton step stays large against its size when the
  # log-likelihood has already converged is heading to infinity (a covariate
  # that separates events from survivors).
  coef <- newton$beta
  infinite <- !is.finite(newton$state$score) |
    if (start_stop) steps > control$toler.inf * (1 + abs(coef))
    else steps > control$eps & steps > control$toler.inf * abs(coef)
  if (any(infinite))
    warning(sprintf(paste0("partlik: the log-likelihood converged before coefficient %s did; ",
                           "it may be infinite (a covariate that separates events from survivors?)"),
                    paste(names[infinite], collapse = ", ")), call. = FALSE)
}

# Score residuals, one column per covariate, at the model's most recent fit,
# times the case weights.
score_residuals <- function(model, X) {
  out <- vapply(seq_len(ncol(X)), function(j) pl_residuals(model, X[, j], type = "score"),
                numeric(nrow(X)))
  matrix(out, nrow(X), ncol(X), dimnames = list(NULL, colnames(X)))
}

# Sandwich variance D'D from the dfbeta residuals D = R V summed within
# clusters, and the robust score test at the initial coefficients (coxph's
# rscore: score residuals at the initial X beta, without the offset).
robust_variance <- function(model, X, eta_final, eta_initial, variance, cluster, toler) {
  collapse <- function(r) if (is.null(cluster)) r else rowsum(r, cluster, reorder = FALSE)
  pl_fit(model, eta_initial)
  r0 <- collapse(score_residuals(model, X))
  pl_fit(model, eta_final)
  dfbeta <- collapse(score_residuals(model, X) %*% variance)
  u <- colSums(r0)
  rscore <- survival::coxph.wtest(crossprod(r0), u, toler)$test
  list(var = crossprod(dfbeta), rscore = rscore)
}
