# The penalized path's solver. In the coordinates the penalty applies to,
# z_j = (x_j - center_j) / scale_j, each lambda's problem is
#   minimize  -loglik(offset + Z b) / W + sum_j (l1_j |b_j| + l2_j / 2 b_j^2),
#   l1_j = lambda f_j alpha,  l2_j = lambda f_j (1 - alpha).
# Centring changes neither the partial likelihood (a shift of eta cancels in
# every risk set) nor the penalty, but it makes the diagonal quadratic
# approximation below much closer to the true one.
#
# Outer loop (Simon, Friedman, Hastie & Tibshirani 2011): one engine fit at the
# current eta gives u = d(-loglik / W) / d eta and h, the diagonal of its
# Hessian; the quadratic sum_i u_i d_i + h_i d_i^2 / 2 in d = delta eta is
# minimized with the penalty by cyclic coordinate descent (Friedman, Hastie &
# Tibshirani 2010), in C++. The diagonal h is neither the true Hessian nor a
# bound on it, so each step's length is chosen on the true objective
# (damped_step), and the outer loop ends only when the KKT conditions hold on
# the true gradient.

# Everything that stays fixed along one path.
path_problem <- function(x, model, weights, offset, alpha, penalty_factor, standardize,
                         thresh, max_iter) {
  total <- sum(weights)
  center <- drop(crossprod(weights, x)) / total
  spread <- vapply(seq_len(ncol(x)), function(j) sqrt(sum(weights * (x[, j] - center[j])^2) / total), 0)
  if (standardize) {
    flat <- spread <= 1e-10 * pmax(1, abs(center))
    if (any(flat))
      partlik_stop("column %s of x has zero variance and cannot be standardized; drop it or use standardize = FALSE", column_label(x, which(flat)[1]))
  }
  list(x = x, model = model, weights = weights, offset = offset, total = total,
       center = center, scale = if (standardize) spread else rep(1, ncol(x)),
       alpha = alpha, factor = penalty_factor, thresh = thresh, max_iter = max_iter)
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

# The engine's fit at b: the loss -loglik / W and its derivatives in eta.
# The model keeps the fit, so information products refer to the latest state.
path_state <- function(problem, beta, eta = NULL) {
  if (is.null(eta))
    eta <- path_linear_predictor(problem$x, problem$center, problem$scale, beta, problem$offset)
  fit <- pl_fit(problem$model, eta, problem$weights)
  list(beta = beta, eta = eta, fit = fit, loss = -fit$loglik / problem$total,
       u = fit$gradient / (2 * problem$total), h = fit$diag_hessian / (2 * problem$total))
}

column_gradient <- function(problem, state, columns = seq_len(ncol(problem$x))) {
  path_column_products(problem$x, problem$center, problem$scale, state$u, columns)
}

# How far each column is from its KKT condition: a zero coefficient needs
# |g_j| <= l1_j, a nonzero one g_j + l1_j sign(b_j) + l2_j b_j = 0.
kkt_violation <- function(gradient, beta, l1, l2) {
  ifelse(beta == 0, pmax(abs(gradient) - l1, 0), abs(gradient + l1 * sign(beta) + l2 * beta))
}

# Outer iterations on the columns in `free` (the others stay at zero) until
# their KKT conditions hold within problem$tol. `gradient`, when given, is the
# full gradient at the starting state.
descend_on <- function(problem, state, penalty, free, gradient = NULL) {
  state$iterations <- 0L
  for (iter in seq_len(problem$max_iter)) {
    g <- if (iter == 1 && !is.null(gradient)) gradient[free] else column_gradient(problem, state, free)
    worst <- max(0, kkt_violation(g, state$beta[free], penalty$l1[free], penalty$l2[free]))
    if (worst <= problem$tol) return(state)
    # The quadratic need not be solved much past the true KKT error it is to cut.
    inner_tol <- max(problem$tol / 10, worst / 10)
    step <- path_descend(problem$x, problem$center, problem$scale, free, penalty$l1, penalty$l2,
                         state$h, -state$u, state$beta, inner_tol, 10000L)
    state <- damped_step(problem, state, step$beta, penalty)
    state$iterations <- iter
  }
  warning(sprintf("partlik: no convergence at lambda = %.6g within max_iter = %d outer iterations (KKT error %.3g)",
                  penalty$lambda, problem$max_iter, worst), call. = FALSE)
  state
}

# The step towards `target` (the coordinate-descent solution of the diagonal
# model) is taken at lengths chosen on the true objective's second-order
# expansion, from one information product: the diagonal model overstates the
# curvature and ignores the cross terms, so its own steps fall short and
# outer iterations would only converge linearly. First the best combination
# of this direction and the previous step (a two-dimensional subspace, as in
# conjugate gradients, while no coefficient changes sign), then Newton's
# length along the direction alone, then halvings of the plain step, until one
# lowers the true objective; the objective is convex, so a descent direction
# always yields some decrease. Differences below a relative 1e-12 are
# rounding in the loss's sums.
damped_step <- function(problem, state, target, penalty) {
  before <- state$loss + penalty_value(penalty, state$beta)
  slack <- 1e-12 * (1 + abs(before))
  directions <- cbind(target - state$beta, state$previous$beta)
  eta_directions <- cbind(path_linear_predictor(problem$x, problem$center, problem$scale,
                                                directions[, 1], numeric(length(state$eta))),
                          state$previous$eta)
  model <- step_model(problem, state, penalty, directions, eta_directions)
  for (weights in step_proposals(state, model, directions)) {
    k <- seq_along(weights)
    step <- list(beta = drop(directions[, k, drop = FALSE] %*% weights),
                 eta = drop(eta_directions[, k, drop = FALSE] %*% weights))
    candidate <- path_state(problem, state$beta + step$beta, state$eta + step$eta)
    if (candidate$loss + penalty_value(penalty, candidate$beta) <= before + slack) {
      candidate$previous <- step
      return(candidate)
    }
  }
  path_state(problem, state$beta, state$eta)
}

# Slope and curvature of loss + penalty along the given directions at the
# current state, for signs as they are (a zero coefficient moves with the
# sign of its direction).
step_model <- function(problem, state, penalty, directions, eta_directions) {
  sign_now <- ifelse(state$beta == 0, sign(directions[, 1]), sign(state$beta))
  slope <- drop(crossprod(eta_directions, state$u)) +
    drop(crossprod(directions, penalty$l1 * sign_now + penalty$l2 * state$beta))
  curvature <- crossprod(eta_directions, pl_information(problem$model, eta_directions)) /
    problem$total + crossprod(directions * sqrt(penalty$l2))
  list(slope = slope, curvature = curvature)
}

# Candidate step weights, best first: the subspace minimizer (when every
# coefficient that moves is nonzero and keeps its sign), Newton's length along
# the direction (exact in the penalty up to the first coefficient that would
# cross zero; a crossing before 1 leaves the plain step), then halvings.
step_proposals <- function(state, model, directions) {
  proposals <- list()
  if (ncol(directions) == 2) {
    moving <- directions[, 1] != 0 | directions[, 2] != 0
    weights <- tryCatch(solve(model$curvature, -model$slope), error = function(e) NULL)
    if (!is.null(weights) && all(is.finite(weights)) && all(state$beta[moving] != 0)) {
      after <- state$beta + drop(directions %*% weights)
      if (all(sign(after[moving]) == sign(state$beta[moving]))) proposals <- list(weights)
    }
  }
  c(proposals, list(newton_length(state$beta, directions[, 1], model$slope[1],
                                  model$curvature[1, 1])), as.list(2^-(0:30)))
}

newton_length <- function(beta, direction, slope, curvature) {
  if (!(curvature > 0) || !(slope < 0)) return(1)
  t <- -slope / curvature
  crossing <- -beta / direction
  crossing <- min(crossing[beta != 0 & crossing > 0], Inf)
  if (t <= crossing) t else if (crossing >= 1) crossing else 1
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
solve_lambda <- function(problem, state, gradient, penalty, free) {
  iterations <- 0L
  repeat {
    state <- descend_on(problem, state, penalty, free, gradient)
    iterations <- iterations + state$iterations
    if (state$iterations > 0 || is.null(gradient)) gradient <- column_gradient(problem, state)
    bad <- which(kkt_violation(gradient, state$beta, penalty$l1, penalty$l2) > problem$tol)
    bad <- setdiff(bad, free)
    if (!length(bad)) return(list(state = state, gradient = gradient, iterations = iterations))
    free <- sort(c(free, bad))
  }
}

# The penalized coefficients all zero and the unpenalized ones fitted; its
# gradient gives lambda_max = max_j |g_j| / (alpha f_j). For alpha near 0 the
# grid's top uses alpha = 1e-3 (for a pure ridge every lambda keeps all
# coefficients nonzero).
null_solution <- function(problem) {
  state <- path_state(problem, rep(0, ncol(problem$x)))
  unpenalized <- which(problem$factor == 0)
  if (length(unpenalized)) {
    # Tighter than the path's tolerance, so that the first lambda finds the
    # unpenalized fit done and leaves every penalized coefficient at exactly zero.
    problem$tol <- problem$thresh * top_lambda(problem, column_gradient(problem, state)) / 100
    state <- descend_on(problem, state, penalty_at(problem, 0), unpenalized)
  }
  g <- column_gradient(problem, state)
  list(state = state, gradient = g, lambda_max = top_lambda(problem, g))
}

top_lambda <- function(problem, gradient) {
  penalized <- problem$factor > 0
  max(abs(gradient[penalized]) / (max(problem$alpha, 1e-3) * problem$factor[penalized]))
}

default_lambda <- function(lambda_max, n_lambda, lambda_min_ratio) {
  exp(seq(log(lambda_max), log(lambda_max * lambda_min_ratio), length.out = n_lambda))
}

# Whether the path may end after lambda k: as the penalty vanishes the model
# interpolates the ranking of the event times (with many columns) and the
# fraction of deviance explained creeps towards 1 while each lambda costs more
# than the last; such fits have no statistical meaning. The walk ends once
# that fraction exceeds 0.999, or once it grew by less than a relative 1e-5
# since the previous lambda (not before the fifth lambda, so that a slow start
# at the top of the grid does not end it).
path_saturated <- function(dev_ratio, k) {
  if (k < 5) return(FALSE)
  dev_ratio[k] > 0.999 || dev_ratio[k] - dev_ratio[k - 1] < 1e-5 * abs(dev_ratio[k])
}

# Walks the grid with warm starts; returns the coefficients in the penalty's
# coordinates and what each lambda's fit leaves. With stop_early the walk may
# end before the grid's last lambda (path_saturated); the results then cover
# the lambdas solved.
walk_path <- function(problem, start, lambda, stop_early = FALSE, null_deviance = NA) {
  p <- ncol(problem$x)
  beta <- matrix(0, p, length(lambda))
  deviance <- numeric(length(lambda))
  iterations <- integer(length(lambda))
  state <- start$state
  g <- start$gradient
  lambda_prev <- max(start$lambda_max, lambda[1])
  for (k in seq_along(lambda)) {
    penalty <- penalty_at(problem, lambda[k])
    free <- strong_set(problem, state, g, lambda[k], lambda_prev)
    solved <- solve_lambda(problem, state, g, penalty, free)
    state <- solved$state
    g <- solved$gradient
    beta[, k] <- state$beta
    deviance[k] <- state$fit$deviance
    iterations[k] <- solved$iterations
    lambda_prev <- lambda[k]
    if (stop_early && path_saturated(1 - deviance / null_deviance, k)) {
      solved_lambdas <- seq_len(k)
      return(list(beta = beta[, solved_lambdas, drop = FALSE], deviance = deviance[solved_lambdas],
                  iterations = iterations[solved_lambdas], lambda = lambda[solved_lambdas]))
    }
  }
  list(beta = beta, deviance = deviance, iterations = iterations, lambda = lambda)
}
