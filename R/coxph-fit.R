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

newton_step <- function(state, toler, scale) {
  singular <- singular_columns(state$information, toler, scale)
  drop(information_inverse(state$information, singular) %*% state$score)
}

# coxph's iteration: stop when the log-likelihood changes by a relative eps
# (never straight after a halved step), halve the step towards the last
# accepted point whenever the log-likelihood falls. Like coxph, a run that
# ends without converging reports one iteration more than it was allowed.
cox_newton <- function(model, design, X, offset, init, control, scale) {
  beta <- init
  state <- cox_evaluate(model, design, X, offset, beta)
  initial <- state
  best <- state$loglik
  out <- list(beta = beta, state = state, iter = 0L, converged = TRUE, halvings = 0L)
  if (control$iter.max == 0) return(c(out, list(initial = initial)))
  candidate <- beta + newton_step(state, control$toler.chol, scale)
  halving <- FALSE
  for (iter in seq_len(control$iter.max)) {
    state <- cox_evaluate(model, design, X, offset, candidate)
    out[c("beta", "state", "iter")] <- list(candidate, state, iter)
    if (abs(1 - best / state$loglik) <= control$eps && !halving) break
    if (iter == control$iter.max) {
      out$converged <- FALSE
      out$iter <- iter + 1L
      break
    }
    if (state$loglik < best) {
      halving <- TRUE
      out$halvings <- out$halvings + 1L
      candidate <- (candidate + beta) / 2
    } else {
      halving <- FALSE
      best <- state$loglik
      beta <- candidate
      candidate <- candidate + newton_step(state, control$toler.chol, scale)
    }
  }
  c(out, list(initial = initial))
}

# Score test at the initial coefficients: U' I^- U.
score_test <- function(state, toler, scale) {
  singular <- singular_columns(state$information, toler, scale)
  sum(state$score * drop(information_inverse(state$information, singular) %*% state$score))
}

# coxph's warnings, given only when it iterated more than once.
warn_newton <- function(newton, variance, control, names) {
  if (control$iter.max <= 1) return(invisible())
  if (!newton$converged)
    warning(sprintf("partlik: ran out of iterations (iter.max = %d) and did not converge",
                    control$iter.max), call. = FALSE)
  else warn_infinite(newton$state$score, variance, newton$beta, control, names)
}

# A coefficient whose Newton step stays large against its size when the
# log-likelihood has already converged is heading to infinity (a covariate
# that separates events from survivors).
warn_infinite <- function(score, variance, coef, control, names) {
  steps <- abs(drop(score %*% variance))
  infinite <- !is.finite(score) | steps > control$toler.inf * (1 + abs(coef))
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
