# The penalized path's solver. In the coordinates the penalty applies to,
# z_j = (x_j - center_j) / scale_j, each lambda's problem is
#   minimize  -loglik(offset + Z b) / W + sum_j (l1_j |b_j| + l2_j / 2 b_j^2),
#   l1_j = lambda f_j alpha,  l2_j = lambda f_j (1 - alpha).
# Centring changes neither the partial likelihood (a shift of eta cancels in
# every risk set) nor the penalty, but it keeps the sums below well conditioned.
#
# Outer loop: proximal Newton steps on the columns being solved for (Lee, Sun
# & Saunders 2014). One engine fit at the current eta gives the gradient; the
# penalized quadratic with the Hessian H = Z_A' I Z_A / W of those columns is
# minimized by cyclic coordinate descent with covariance updates (Friedman,
# Hastie & Tibshirani 2010), in C++, at a cost in p_A x p_A alone; the step
# is shortened only if it fails to lower the true objective. The outer loop
# ends only when the KKT conditions hold on the true gradient.
#
# Forming H costs O(n p_A^2), far more than an engine fit, so one H serves many
# steps and lambdas: along a path the information changes slowly, a Newton
# step with a slightly stale H still cuts the KKT error by a large factor,
# and columns that join the active set add only their own rows (one
# information product each). H is formed afresh only when a step cuts the
# error by less than a factor of 4.

# Everything that stays fixed along one path.
path_problem <- function(x, model, weights, offset, alpha, penalty_factor, standardize,
                         thresh, max_iter) {
  total <- sum(weights)
  moments <- column_moments(x, weights)
  if (standardize) {
    flat <- constant_columns(moments)
    if (any(flat))
      partlik_stop("column %s of x has zero variance and cannot be standardized; drop it or use standardize = FALSE", column_label(x, which(flat)[1]))
  }
  list(x = x, model = model, weights = weights, offset = offset, total = total,
       center = moments$center, scale = if (standardize) moments$spread else rep(1, ncol(x)),
       alpha = alpha, factor = penalty_factor, thresh = thresh, max_iter = max_iter)
}

# The weighted mean and standard deviation of every column.
column_moments <- function(x, weights) {
  total <- sum(weights)
  center <- drop(crossprod(weights, x)) / total
  spread <- vapply(seq_len(ncol(x)),
                   function(j) sqrt(sum(weights * (x[, j] - center[j])^2) / total), 0)
  list(center = center, spread = spread)
}

# Columns whose spread is nil or only the rounding of their mean: a column
# with small values that do vary is not one of them.
constant_columns <- function(moments) {
  moments$spread == 0 | moments$spread <= 1e-10 * abs(moments$center)
}

column_label <- function(x, j) {
  name <- colnames(x)[j]
  if (is.null(name) || !nzchar(name)) as.character(j) else sprintf("'%s'", name)
}

penalty_at <- function(problem, lambda) {
  list(lambda = lambda, l1 = lambda * problem$factor * problem$alpha,
       l2 = lambda * problem$factor * (1 - problem$alpha))
}

penalty_value <- function(penalty, beta) sum(penalty$l1 * abs(beta) + penalty$l2 / 2 * beta^2)

# The engine's fit at b: the loss -loglik / W and its gradient u in eta.
# The model keeps the fit, so information products refer to the latest state.
path_state <- function(problem, beta, eta = NULL) {
  if (is.null(eta))
    eta <- path_linear_predictor(problem$x, problem$center, problem$scale, beta, problem$offset)
  fit <- pl_fit(problem$model, eta, problem$weights)
  # u as the one-column matrix the column products take (dim<- on a fresh
  # vector does not copy it).
  u <- fit$gradient / (2 * problem$total)
  dim(u) <- c(length(u), 1L)
  list(beta = beta, eta = eta, fit = fit, loss = -fit$loglik / problem$total, u = u)
}

column_gradient <- function(problem, state, columns = seq_len(ncol(problem$x))) {
  drop(path_column_products(problem$x, problem$center, problem$scale, state$u, columns))
}

# How far each column is from its KKT condition: a zero coefficient needs
# |g_j| <= l1_j, a nonzero one g_j + l1_j sign(b_j) + l2_j b_j = 0.
kkt_violation <- function(gradient, beta, l1, l2) {
  ifelse(beta == 0, pmax(abs(gradient) - l1, 0), abs(gradient + l1 * sign(beta) + l2 * beta))
}

# The Hessian of the loss for the columns in `columns`, rows and columns in
# that order. I 1 = 0 (a shift of eta changes no risk set's likelihood), so
# Z' I Z = D^-1 X' I X D^-1 with D the scales: the centring drops out.
no_curvature <- function() list(columns = integer(0), hessian = matrix(0, 0, 0))

fresh_curvature <- function(problem, columns) {
  x <- if (identical(columns, seq_len(ncol(problem$x)))) problem$x
       else problem$x[, columns, drop = FALSE]
  scale <- problem$scale[columns]
  information <- pl_information_crossprod(problem$model, x)
  list(columns = columns, hessian = unname(information) / outer(scale, scale) / problem$total)
}

# Adds the rows of the columns in `free` that it lacks, at the current fit:
# Z_all' (I Z_new) / W. When they are most of the set, a fresh H costs less.
extend_curvature <- function(problem, curvature, free) {
  new <- setdiff(free, curvature$columns)
  if (!length(new)) return(curvature)
  columns <- c(curvature$columns, new)
  if (2 * length(new) >= length(columns)) return(fresh_curvature(problem, sort(columns)))
  z_new <- sweep(sweep(problem$x[, new, drop = FALSE], 2, problem$center[new]), 2,
                 problem$scale[new], "/")
  cross <- path_column_products(problem$x, problem$center, problem$scale,
                                pl_information(problem$model, z_new), columns) / problem$total
  old <- seq_along(curvature$columns)
  added <- length(old) + seq_along(new)
  hessian <- matrix(0, length(columns), length(columns))
  hessian[old, old] <- curvature$hessian
  hessian[, added] <- cross
  hessian[added, ] <- t(cross)
  hessian[added, added] <- (cross[added, ] + t(cross[added, ])) / 2
  list(columns = columns, hessian = hessian)
}

# The minimizer of the penalized quadratic model on the columns in `free`,
# the others held where they are.
newton_target <- function(problem, curvature, penalty, free, gradient, beta) {
  solved <- path_descend(curvature$hessian, match(free, curvature$columns), gradient,
                         penalty$l1[free], penalty$l2[free], beta[free], problem$tol / 10, 10000L)
  beta[free] <- solved
  beta
}

objective <- function(state, penalty) state$loss + penalty_value(penalty, state$beta)

# The full step to `target` if it lowers the true objective, else halvings of
# it (the objective is convex and the step a descent direction, so one of
# them does). Differences below a relative 1e-12 are rounding in the loss's
# sums. Whatever is returned is the model's latest fit.
line_search <- function(problem, state, target, penalty) {
  before <- objective(state, penalty)
  slack <- 1e-12 * (1 + abs(before))
  direction <- target - state$beta
  eta_direction <- path_linear_predictor(problem$x, problem$center, problem$scale, direction,
                                         numeric(length(state$eta)))
  for (t in 2^-(0:30)) {
    # The full step lands on target itself, whose zeros are exact.
    beta <- if (t == 1) target else state$beta + t * direction
    candidate <- path_state(problem, beta, state$eta + t * eta_direction)
    if (objective(candidate, penalty) <= before + slack) return(candidate)
  }
  path_state(problem, state$beta, state$eta)
}

# The gradient entries of `columns` at state, written into g.
gradient_on <- function(problem, state, g, columns) {
  g[columns] <- column_gradient(problem, state, columns)
  g
}

# The BFGS update of H with the step s and the change y of the gradient it
# made: afterwards H s = y, so H holds the mean curvature along the last step
# and stays positive definite (y's > 0 for a convex loss). Between fresh
# Hessians this is what keeps Newton steps on a stale H converging
# superlinearly.
secant_update <- function(curvature, step, change) {
  s <- step[curvature$columns]
  y <- change[curvature$columns]
  hs <- drop(curvature$hessian %*% s)
  shs <- sum(s * hs)
  sy <- sum(s * y)
  if (!(shs > 0) || !(sy > 1e-12 * shs)) return(curvature)
  curvature$hessian <- curvature$hessian - tcrossprod(hs) / shs + tcrossprod(y) / sy
  curvature
}

# Outer iterations on the columns in `free` (the others stay at zero) until
# their KKT conditions hold within problem$tol. `gradient`, when given, is the
# full gradient at the starting state; the gradient returned is current on
# `free` and the columns of the curvature returned, stale elsewhere.
descend_on <- function(problem, state, penalty, free, curvature, gradient = NULL) {
  g <- gradient %||% gradient_on(problem, state, numeric(ncol(problem$x)),
                                 union(free, curvature$columns))
  previous <- Inf
  for (iter in seq_len(problem$max_iter)) {
    worst <- max(0, kkt_violation(g[free], state$beta[free], penalty$l1[free], penalty$l2[free]))
    if (worst <= problem$tol)
      return(list(state = state, gradient = g, curvature = curvature, iterations = iter - 1L))
    curvature <- if (worst > previous / 4) fresh_curvature(problem, free)
                 else extend_curvature(problem, curvature, free)
    target <- newton_target(problem, curvature, penalty, free, g[free], state$beta)
    if (!all(is.finite(target))) {
      # H pieced together at several fits need not be positive definite.
      curvature <- fresh_curvature(problem, free)
      target <- newton_target(problem, curvature, penalty, free, g[free], state$beta)
    }
    moved <- line_search(problem, state, target, penalty)
    moved_g <- gradient_on(problem, moved, g, union(free, curvature$columns))
    curvature <- secant_update(curvature, moved$beta - state$beta, moved_g - g)
    state <- moved
    g <- moved_g
    previous <- worst
  }
  warning(sprintf("partlik: no convergence at lambda = %.6g within max_iter = %d outer iterations (KKT error %.3g)",
                  penalty$lambda, problem$max_iter, worst), call. = FALSE)
  list(state = state, gradient = g, curvature = curvature, iterations = problem$max_iter)
}

# The sequential strong rule (Tibshirani et al. 2012): at lambda after
# lambda_prev, column j is set aside while |g_j(lambda_prev)| < alpha f_j
# (2 lambda - lambda_prev); the KKT check afterwards brings back any column
# the rule set aside wrongly.
strong_set <- function(problem, state, gradient, lambda, lambda_prev) {
  alpha <- problem$alpha
  keep <- problem$factor == 0 | state$beta != 0 |
    abs(gradient) >= alpha * problem$factor * (2 * lambda - lambda_prev)
  which(keep)
}

# Solves at one lambda: descent on the strong set, then the KKT check over
# every column; violators join the set and the descent resumes.
solve_lambda <- function(problem, state, gradient, penalty, free, curvature) {
  iterations <- 0L
  repeat {
    solved <- descend_on(problem, state, penalty, free, curvature, gradient)
    state <- solved$state
    curvature <- solved$curvature
    iterations <- iterations + solved$iterations
    gradient <- if (solved$iterations == 0 && !is.null(gradient)) solved$gradient
                else gradient_on(problem, state, solved$gradient,
                                 setdiff(seq_len(ncol(problem$x)), c(free, curvature$columns)))
    bad <- which(kkt_violation(gradient, state$beta, penalty$l1, penalty$l2) > problem$tol)
    bad <- setdiff(bad, free)
    if (!length(bad))
      return(list(state = state, gradient = gradient, curvature = curvature, iterations = iterations))
    free <- sort(c(free, bad))
  }
}

# The penalized coefficients all zero and the unpenalized ones fitted; its
# gradient gives lambda_max = max_j |g_j| / (alpha f_j). For alpha near 0 the
# grid's top uses alpha = 1e-3 (for a pure ridge every lambda keeps all
# coefficients nonzero). lambda_zero is the same at every coefficient zero:
# the unpenalized fit is solved to thresh * lambda_zero / 100, so a
# lambda_max below thresh * lambda_zero is that solve's rounding.
null_solution <- function(problem) {
  state <- path_state(problem, rep(0, ncol(problem$x)))
  curvature <- no_curvature()
  lambda_zero <- top_lambda(problem, column_gradient(problem, state))
  unpenalized <- which(problem$factor == 0)
  if (length(unpenalized)) {
    # Tighter than the path's tolerance, so that the first lambda finds the
    # unpenalized fit done and leaves every penalized coefficient at exactly zero.
    problem$tol <- problem$thresh * lambda_zero / 100
    solved <- descend_on(problem, state, penalty_at(problem, 0), unpenalized, curvature)
    state <- solved$state
    curvature <- solved$curvature
  }
  g <- column_gradient(problem, state)
  list(state = state, gradient = g, curvature = curvature, lambda_max = top_lambda(problem, g),
       lambda_zero = lambda_zero)
}

top_lambda <- function(problem, gradient) {
  penalized <- problem$factor > 0
  max(abs(gradient[penalized]) / (max(problem$alpha, 1e-3) * problem$factor[penalized]))
}

default_lambda <- function(lambda_max, n_lambda, lambda_min_ratio) {
  exp(seq(log(lambda_max), log(lambda_max * lambda_min_ratio), length.out = n_lambda))
}

# Whether the default grid may end after lambda k: as the penalty vanishes
# the model interpolates the ranking of the event times (with many columns)
# and the fraction of deviance explained creeps towards 1 while each lambda
# costs more than the last; such fits have no statistical meaning. The walk
# ends once that fraction exceeds 0.999, or once it grew by less than a
# relative 1e-5 since the previous lambda (not before the fifth lambda, so
# that a slow start at the top of the grid does not end it), or once more
# than max_nonzero coefficients are nonzero (with many columns and many
# events the deviance explained keeps growing, while each lambda's cost grows
# with the square of the active set).
path_ends <- function(ends, dev_ratio, df, k) {
  if (df[k] > ends$max_nonzero) return(TRUE)
  if (k < 5) return(FALSE)
  dev_ratio[k] > 0.999 || dev_ratio[k] - dev_ratio[k - 1] < 1e-5 * abs(dev_ratio[k])
}

# Walks the grid with warm starts; returns the coefficients in the penalty's
# coordinates and what each lambda's fit leaves. With `ends` (the null
# deviance and max_nonzero) the walk may end before the grid's last lambda
# (path_ends); the results then cover the lambdas solved.
walk_path <- function(problem, start, lambda, ends = NULL) {
  p <- ncol(problem$x)
  beta <- matrix(0, p, length(lambda))
  deviance <- numeric(length(lambda))
  loglik <- numeric(length(lambda))
  df <- integer(length(lambda))
  iterations <- integer(length(lambda))
  state <- start$state
  g <- start$gradient
  curvature <- start$curvature
  lambda_prev <- max(start$lambda_max, lambda[1])
  for (k in seq_along(lambda)) {
    penalty <- penalty_at(problem, lambda[k])
    free <- strong_set(problem, state, g, lambda[k], lambda_prev)
    solved <- solve_lambda(problem, state, g, penalty, free, curvature)
    state <- solved$state
    g <- solved$gradient
    curvature <- solved$curvature
    beta[, k] <- state$beta
    deviance[k] <- state$fit$deviance
    loglik[k] <- state$fit$loglik
    df[k] <- sum(state$beta != 0)
    iterations[k] <- solved$iterations
    lambda_prev <- lambda[k]
    if (!is.null(ends) &&
        path_ends(ends, 1 - deviance / ends$null_deviance, df, k)) {
      solved_lambdas <- seq_len(k)
      return(list(beta = beta[, solved_lambdas, drop = FALSE], deviance = deviance[solved_lambdas],
                  loglik = loglik[solved_lambdas], iterations = iterations[solved_lambdas],
                  lambda = lambda[solved_lambdas]))
    }
  }
  list(beta = beta, deviance = deviance, loglik = loglik, iterations = iterations, lambda = lambda)
}
