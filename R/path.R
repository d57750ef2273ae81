#' Lasso, elastic-net and ridge paths for the Cox model
#'
#' Fits the penalized Cox model along a decreasing sequence of lambda: for each
#' lambda it minimizes
#' \deqn{-\ell(\beta) / W + \lambda \sum_j f_j \{\alpha |\beta_j| + (1 - \alpha) \beta_j^2 / 2\}}{-loglik(beta) / W + lambda * sum_j f_j (alpha |beta_j| + (1 - alpha) / 2 beta_j^2)}
#' where \eqn{\ell} is the log partial likelihood of the model (Efron or
#' Breslow ties, strata, start/stop data, case weights \eqn{w} with total
#' \eqn{W}, offset) at \eqn{\eta = o + X\beta}, and \eqn{f_j} are the penalty
#' factors.
#'
#' @section Algorithm: Pathwise coordinate descent (Friedman, Hastie and
#'   Tibshirani 2010) inside proximal Newton steps (Lee, Sun and Saunders
#'   2014) on the partial likelihood: an outer loop evaluates the partial
#'   likelihood and its gradient at the current linear predictor with the
#'   engine ([pl_fit()]); an inner loop (in C++) minimizes the penalized
#'   quadratic model whose Hessian is the information \eqn{X_A' I X_A / W} of
#'   the columns being solved for ([pl_information_crossprod()]), by cyclic
#'   coordinate updates with soft-thresholding on that small matrix alone
#'   (the diagonal approximation of the Hessian of Simon, Friedman, Hastie and
#'   Tibshirani 2011 needs no such matrix but converges only linearly). A
#'   Hessian serves many steps and lambdas: columns that join add their own
#'   rows, BFGS updates keep it current along the steps taken, and it is
#'   formed afresh when a step cuts the KKT error by less than a factor of 4.
#'   A step that raises the true objective is halved. Each lambda starts from
#'   the previous solution; columns are screened by the sequential strong
#'   rule (Tibshirani, Bien, Friedman, Hastie, Simon, Taylor and Tibshirani
#'   2012), and a lambda is accepted only when the KKT conditions hold for
#'   every column on the true gradient, within `thresh * lambda_max` (in the
#'   standardized coordinates when `standardize = TRUE`); the gradient over
#'   all columns is formed once per lambda. Besides x itself the memory used
#'   is a few vectors of length n and p and the Hessian of the columns that
#'   entered the strong set; no n by n matrix is formed.
#'
#' @param x a model formula with a `Surv` response, as for `pl_coxph()`
#'   (`strata()`, `offset()`, `cluster()` terms allowed; every column of the
#'   model matrix is penalized unless `penalty_factor` says otherwise), or a
#'   numeric matrix of covariates, one row per observation.
#' @param y with a matrix `x`: a [partlik()] model (whose weights, strata and
#'   ties the path uses), or a [survival::Surv()] object (with `weights`,
#'   `strata` and `ties` from the arguments).
#' @param data,subset,na.action with a formula, as for [survival::coxph()].
#' @param alpha the elastic-net mixing, in \eqn{[0, 1]}: 1 the lasso, 0 ridge.
#' @param lambda optional decreasing sequence of positive penalties; by
#'   default `n_lambda` values running log-linearly from `lambda_max`, the
#'   smallest lambda at which every penalized coefficient is zero (the
#'   unpenalized ones fitted), down to `lambda_max * lambda_min_ratio`. For
#'   `alpha` below 0.001 the grid's top is computed with `alpha = 0.001`.
#'   The default grid ends early, as soon as the fraction of null deviance
#'   explained exceeds 0.999 or grows by less than a relative 1e-5 from one
#'   lambda to the next (from the fifth lambda on): past that point smaller
#'   penalties change the fit little, and near 1 it only interpolates the
#'   data; or as soon as more than `max_nonzero`
#'   coefficients are nonzero. `lambda` then holds fewer than `n_lambda`
#'   values, the last one that which ended the walk. A `lambda` given here
#'   is solved at every value.
#' @param n_lambda length of the default grid.
#' @param lambda_min_ratio smallest lambda of the default grid as a fraction
#'   of `lambda_max`: by default 1e-4 when there are more observations than
#'   columns, else 1e-2.
#' @param max_nonzero the default grid ends at the first lambda with more
#'   nonzero coefficients than this. By default the smaller of the number of
#'   events (with positive weight) and 1000: a model with as many
#'   coefficients as events can order the event times perfectly (it is
#'   saturated), and with many columns and many events each lambda's cost
#'   grows with the square of the number of nonzero coefficients while the
#'   fit only adds noise columns. For `alpha` below 0.001, whose coefficients
#'   are all nonzero from the grid's top, there is no cap by default. Set it
#'   to `ncol(x)` for no cap.
#' @param penalty_factor non-negative factors \eqn{f_j}, one per column (0
#'   leaves a column unpenalized); used as given. By default all 1.
#' @param standardize whether the penalty applies to the columns centred and
#'   scaled by their weighted mean and standard deviation (divisor W);
#'   coefficients are reported on the original scale either way.
#' @param weights case weights: for a formula, a variable of `data` as in
#'   coxph; for a matrix `x`, a numeric vector (by default the model's own,
#'   or all 1).
#' @param offset with a matrix `x`, an optional offset added to the linear
#'   predictor (a formula takes `offset()` terms).
#' @param strata with a matrix `x` and a `Surv` response, optional strata (a
#'   formula takes `strata()` terms, a [partlik()] model its own strata;
#'   `strata` given with either is refused, as is an `offset` with a formula).
#' @param ties `"efron"` or `"breslow"` (with a formula or a `Surv` response;
#'   a [partlik()] model keeps its own, and another is refused).
#' @param thresh relative KKT tolerance: every lambda is solved until the
#'   KKT conditions hold within `thresh * lambda_max`.
#' @param max_iter maximum number of outer iterations (engine evaluations
#'   with a coordinate-descent solve) per lambda.
#' @return An object of class `"pl_path"`: a list with `lambda`, `beta` (the
#'   coefficients on the original scale, one row per column of x and one
#'   column per lambda), `df` (number of nonzero coefficients), `dev_ratio`
#'   (fraction of the null deviance explained), `null_deviance`, `loglik`
#'   (the log partial likelihood at each lambda),
#'   `lambda_max`, `iterations` (outer iterations per lambda), and what the
#'   methods need. Methods: `print`, `coef`, `predict`, `plot`.
#' @references Friedman J, Hastie T, Tibshirani R (2010). Regularization
#'   paths for generalized linear models via coordinate descent. Journal of
#'   Statistical Software 33(1), 1-22.
#'
#'   Lee JD, Sun Y, Saunders MA (2014). Proximal Newton-type methods for
#'   minimizing composite functions. SIAM Journal on Optimization 24(3),
#'   1420-1443.
#'
#'   Simon N, Friedman J, Hastie T, Tibshirani R (2011). Regularization paths
#'   for Cox's proportional hazards model via coordinate descent. Journal of
#'   Statistical Software 39(5), 1-13.
#'
#'   Tibshirani R, Bien J, Friedman J, Hastie T, Simon N, Taylor J,
#'   Tibshirani RJ (2012). Strong rules for discarding predictors in
#'   lasso-type problems. Journal of the Royal Statistical Society B 74(2),
#'   245-266.
#' @seealso [pl_cv_path()] to choose lambda by cross-validation.
#' @export
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog", "ph.karno",
#'                       "pat.karno", "meal.cal", "wt.loss")])
#' path <- pl_path(Surv(time, status) ~ ., data = d, n_lambda = 30)
#' path
#' coef(path, s = path$lambda[10])
#' plot(path)
#' # a matrix with start/stop data, strata and Breslow ties
#' h <- heart
#' m <- partlik(Surv(h$start, h$stop, h$event), strata = h$surgery, ties = "breslow")
#' path2 <- pl_path(cbind(age = h$age, year = h$year, transplant = h$transplant), m,
#'                  alpha = 0.5, n_lambda = 20)
#' predict(path2, newx = cbind(age = c(-10, 5), year = c(1, 4), transplant = 0:1),
#'         s = 0.01, type = "risk")
pl_path <- function(x, y = NULL, data, alpha = 1, lambda = NULL, n_lambda = 100,
                    lambda_min_ratio = NULL, penalty_factor = NULL, standardize = TRUE,
                    weights = NULL, offset = NULL, strata = NULL, ties = c("efron", "breslow"),
                    thresh = 1e-7, max_iter = 100, max_nonzero = NULL, subset, na.action) {
  ties_given <- !missing(ties)
  ties <- one_of(ties, c("efron", "breslow"), "ties")
  input <- if (inherits(x, "formula")) path_input_formula(match.call(), parent.frame(), ties)
           else path_input_matrix(x, y, weights, offset, strata, ties, ties_given)
  fit_path_input(input, alpha = alpha, lambda = lambda, n_lambda = n_lambda,
                 lambda_min_ratio = lambda_min_ratio, penalty_factor = penalty_factor,
                 standardize = standardize, thresh = thresh, max_iter = max_iter,
                 max_nonzero = max_nonzero, call = match.call())
}

# The formula interface: the model matrix and the survival data from the
# formula front end shared with pl_coxph.
path_input_formula <- function(call, env, ties) {
  if ("y" %in% names(call)) {
    # pl_path(formula, data): the second argument holds the data, as coxph's does.
    if ("data" %in% names(call) || !is.data.frame(eval(call$y, env)))
      partlik_stop(paste("with a formula the response is the formula's left side;",
                         "give the data frame as data"))
    names(call)[names(call) == "y"] <- "data"
  }
  for (name in intersect(c("offset", "strata"), names(call)))
    partlik_stop("%s = is for a matrix x; with a formula, write %s(...) in the formula", name, name)
  keep <- match(c("x", "data", "weights", "subset", "na.action"), names(call), 0L)
  frame_call <- call[c(1L, keep)]
  names(frame_call)[names(frame_call) == "x"] <- "formula"
  frame_call[[1L]] <- cox_model_frame
  frame <- eval(frame_call, env)
  x <- frame$x  # the model matrix's attributes stay: stripping them would copy it
  if (ncol(x) == 0) partlik_stop("the formula has no covariates; a path needs at least one")
  model <- partlik(frame$y, weights = frame$weights, strata = frame$strata, ties = ties)
  list(x = x, model = model, weights = frame$weights, offset = frame$offset, surv = frame$y,
       strata = frame$strata, ties = ties, cluster = frame$cluster, terms = frame$terms,
       xlevels = frame$xlevels, contrasts = frame$contrasts)
}

path_input_matrix <- function(x, y, weights, offset, strata, ties, ties_given) {
  if (inherits(y, "partlik")) {
    # The model carries its own strata and ties.
    if (!is.null(strata))
      partlik_stop("strata = is for a Surv y; give the strata to partlik() when building the model")
    if (ties_given && ties != y$ties)
      partlik_stop("the model's ties are \"%s\"; build the partlik model with ties = \"%s\"",
                   y$ties, ties)
    model <- y
    surv <- NULL
  } else if (inherits(y, "Surv")) {
    model <- partlik(y, weights = weights, strata = strata, ties = ties)
    surv <- y
  } else {
    partlik_stop("with a matrix x, y must be a partlik model or a Surv object")
  }
  x <- path_matrix(x, model$n)
  weights <- if (is.null(weights)) model$weights else as_numeric_arg(weights, model$n, "weights")
  offset <- if (is.null(offset)) rep(0, model$n) else as_numeric_arg(offset, model$n, "offset")
  if (!all(is.finite(offset))) partlik_stop("offset must be finite")
  list(x = x, model = model, weights = weights, offset = offset, surv = surv,
       strata = if (is.null(surv)) NULL else strata, ties = model$ties)
}

path_matrix <- function(x, n) {
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x)) || nrow(x) != n || ncol(x) == 0)
    partlik_stop("x must be a numeric matrix with one row per observation (%d) and at least one column",
                 n)
  if (!is.double(x)) storage.mode(x) <- "double"
  # A finite sum settles it without an n by p logical matrix.
  if (!is.finite(sum(x)) && !all(is.finite(x)))
    partlik_stop("x has non-finite values (NA, NaN or Inf)")
  x
}

fit_path_input <- function(input, alpha = 1, lambda = NULL, n_lambda = 100, lambda_min_ratio = NULL,
                           penalty_factor = NULL, standardize = TRUE, thresh = 1e-7,
                           max_iter = 100, max_nonzero = NULL, call = NULL) {
  x <- input$x
  n <- nrow(x)
  p <- ncol(x)
  check_path_controls(alpha, standardize, thresh, max_iter)
  check_events(input)
  penalty_factor <- check_penalty_factor(penalty_factor, p)
  max_nonzero <- check_max_nonzero(max_nonzero, input$model$status, input$weights, alpha)
  problem <- path_problem(x, input$model, input$weights, input$offset, alpha, penalty_factor,
                          standardize, thresh, as.integer(max_iter))
  # Before null_solution: the model keeps its latest fit for the information
  # products of the walk, which must be the null solution's.
  null_deviance <- pl_fit(input$model, input$offset, input$weights)$deviance
  start <- null_solution(problem)
  default_grid <- is.null(lambda)
  signal <- start$lambda_max > thresh * start$lambda_zero
  if (default_grid && !signal)
    partlik_stop(paste("every penalized coefficient is zero at every lambda: at the fit without",
                       "them their gradient is zero to the solver's precision (they add nothing",
                       "to the unpenalized columns)"))
  # Without signal (a grid the caller gave), to the precision of the unpenalized fit.
  problem$tol <- thresh * max(if (signal) start$lambda_max else start$lambda_zero / 100,
                              .Machine$double.eps)
  lambda <- if (default_grid)
              default_lambda(start$lambda_max, check_n_lambda(n_lambda),
                             check_min_ratio(lambda_min_ratio, n, p))
            else check_lambda(lambda)
  # Only the default grid ends early: a grid the caller gave (cross-validation's
  # folds use the full-data one) is solved at every lambda.
  ends <- if (default_grid) list(null_deviance = null_deviance, max_nonzero = max_nonzero)
  walked <- walk_path(problem, start, lambda, ends)
  lambda <- walked$lambda
  beta <- walked$beta / problem$scale
  dimnames(beta) <- list(colnames(x) %||% paste0("x", seq_len(p)), paste0("s", seq_along(lambda) - 1))
  structure(list(lambda = lambda, beta = beta, df = colSums(beta != 0),
                 dev_ratio = 1 - walked$deviance / null_deviance, null_deviance = null_deviance,
                 loglik = walked$loglik,
                 lambda_max = start$lambda_max, iterations = walked$iterations, alpha = alpha,
                 penalty_factor = penalty_factor, standardize = standardize,
                 center = problem$center, scale = problem$scale, weight_total = problem$total,
                 tol = problem$tol, n = n, ties = input$model$ties, terms = input$terms,
                 xlevels = input$xlevels, contrasts = input$contrasts, call = call),
            class = "pl_path")
}

check_events <- function(input) {
  if (!any(input$model$status == 1 & input$weights > 0))
    partlik_stop("there are no events of positive weight: the partial likelihood is constant")
}

check_path_controls <- function(alpha, standardize, thresh, max_iter) {
  if (!is.numeric(alpha) || length(alpha) != 1 || !is.finite(alpha) || alpha < 0 || alpha > 1)
    partlik_stop("alpha must be one number in [0, 1] (1 the lasso, 0 ridge)")
  if (!is.logical(standardize) || length(standardize) != 1 || is.na(standardize))
    partlik_stop("standardize must be TRUE or FALSE")
  if (!is.numeric(thresh) || length(thresh) != 1 || !is.finite(thresh) || thresh <= 0)
    partlik_stop("thresh must be one positive number")
  if (!is.numeric(max_iter) || length(max_iter) != 1 || !is.finite(max_iter) || max_iter < 1 ||
      max_iter != round(max_iter))
    partlik_stop("max_iter must be a positive whole number")
}

check_penalty_factor <- function(penalty_factor, p) {
  if (is.null(penalty_factor)) return(rep(1, p))
  if (!is.numeric(penalty_factor) || length(penalty_factor) != p || !all(is.finite(penalty_factor)))
    partlik_stop("penalty_factor must be %d finite numbers, one per column of x", p)
  if (any(penalty_factor < 0))
    partlik_stop("penalty_factor must be non-negative (entry %d is %g)",
                 which(penalty_factor < 0)[1], penalty_factor[penalty_factor < 0][1])
  if (all(penalty_factor == 0))
    partlik_stop("every penalty_factor is 0, so nothing is penalized; fit such a model with pl_coxph")
  as.numeric(penalty_factor)
}

# By default none for alpha below 0.001, whose grid keeps every coefficient
# nonzero from its top.
check_max_nonzero <- function(max_nonzero, status, weights, alpha) {
  if (is.null(max_nonzero))
    return(if (alpha < 1e-3) Inf else min(sum(status == 1 & weights > 0), 1000))
  if (!is.numeric(max_nonzero) || length(max_nonzero) != 1 || !is.finite(max_nonzero) ||
      max_nonzero < 1 || max_nonzero != round(max_nonzero))
    partlik_stop("max_nonzero must be a positive whole number")
  max_nonzero
}

check_lambda <- function(lambda) {
  if (!is.numeric(lambda) || length(lambda) == 0 || !all(is.finite(lambda)) || any(lambda <= 0))
    partlik_stop("lambda must be positive finite numbers")
  if (any(diff(lambda) >= 0))
    partlik_stop("lambda must be strictly decreasing (the path starts at the largest penalty)")
  as.numeric(lambda)
}

check_n_lambda <- function(n_lambda) {
  if (!is.numeric(n_lambda) || length(n_lambda) != 1 || !is.finite(n_lambda) || n_lambda < 1 ||
      n_lambda != round(n_lambda))
    partlik_stop("n_lambda must be a positive whole number")
  as.integer(n_lambda)
}

check_min_ratio <- function(ratio, n, p) {
  if (is.null(ratio)) return(if (n > p) 1e-4 else 1e-2)
  if (!is.numeric(ratio) || length(ratio) != 1 || !is.finite(ratio) || ratio <= 0 || ratio >= 1)
    partlik_stop("lambda_min_ratio must be one number strictly between 0 and 1")
  ratio
}

#' @export
print.pl_path <- function(x, ...) {
  cat(sprintf("Penalized Cox path (alpha = %g, %s ties): %d columns, %d lambdas\n",
              x$alpha, x$ties, nrow(x$beta), length(x$lambda)))
  shown <- unique(round(seq(1, length(x$lambda), length.out = min(10, length(x$lambda)))))
  print(data.frame(lambda = signif(x$lambda[shown], 4), df = x$df[shown],
                   dev_pct = round(100 * x$dev_ratio[shown], 2), row.names = shown))
  invisible(x)
}

#' Coefficients and predictions of a penalized path
#'
#' @param object a [pl_path()] result.
#' @param s values of lambda; by default the whole grid. Values on the grid
#'   give that lambda's coefficients exactly; others are interpolated linearly
#'   in lambda between the neighbouring grid values (and taken from the end of
#'   the grid outside its range).
#' @param newx new covariates: a matrix with the columns of x, or a data
#'   frame when the path was fitted with a formula.
#' @param type `"link"` for the linear predictor `newx %*% beta`, `"risk"`
#'   for its exponential.
#' @param newoffset optional offset added to the linear predictor.
#' @param ... unused.
#' @return `coef`: a matrix, one row per column of x and one column per
#'   value of `s`. `predict`: a matrix, one row per row of `newx` and one
#'   column per value of `s`.
#' @export
#' @examples
#' library(survival)
#' path <- pl_path(Surv(time, status) ~ age + sex + ph.ecog, data = lung, n_lambda = 20)
#' coef(path, s = c(0.05, 0.01))
#' predict(path, newx = lung[1:3, ], s = 0.01, type = "risk")
coef.pl_path <- function(object, s = NULL, ...) {
  if (is.null(s)) return(object$beta)
  out <- vapply(check_s(s), function(value) coefficients_at(object, value), numeric(nrow(object$beta)))
  out <- matrix(out, nrow = nrow(object$beta), dimnames = list(rownames(object$beta), format(s)))
  out
}

check_s <- function(s) {
  if (!is.numeric(s) || length(s) == 0 || !all(is.finite(s)) || any(s < 0))
    partlik_stop("s must be non-negative finite values of lambda")
  s
}

coefficients_at <- function(object, s) {
  lambda <- object$lambda
  exact <- which(lambda == s)
  if (length(exact)) return(object$beta[, exact[1]])
  if (s >= lambda[1]) return(object$beta[, 1])
  if (s <= lambda[length(lambda)]) return(object$beta[, length(lambda)])
  upper <- max(which(lambda > s))
  w <- (lambda[upper] - s) / (lambda[upper] - lambda[upper + 1])
  (1 - w) * object$beta[, upper] + w * object$beta[, upper + 1]
}

#' @rdname coef.pl_path
#' @export
predict.pl_path <- function(object, newx, s = NULL, type = c("link", "risk"),
                            newoffset = NULL, ...) {
  type <- one_of(type, c("link", "risk"), "type")
  x <- new_design(object, newx)
  eta <- x %*% coef(object, s)
  if (!is.null(newoffset)) eta <- eta + as_numeric_arg(newoffset, nrow(x), "newoffset")
  if (type == "risk") exp(eta) else eta
}

# The rows of newx as columns of the fitted model matrix.
new_design <- function(object, newx) {
  if (is.data.frame(newx)) {
    if (is.null(object$terms))
      partlik_stop("newx must be a matrix for a path fitted to a matrix")
    terms <- delete.response(object$terms)
    frame <- model.frame(terms, newx, xlev = object$xlevels, na.action = na.pass)
    newx <- cox_design(terms, frame)$x
  }
  if (!is.matrix(newx) || ncol(newx) != nrow(object$beta))
    partlik_stop("newx must have the %d columns of x", nrow(object$beta))
  newx
}

#' Plot of a penalized path
#'
#' The coefficients (original scale) against log lambda, one line per column;
#' the number of nonzero coefficients along the top.
#' @param x a [pl_path()] result.
#' @param ... passed to [graphics::matplot()].
#' @export
plot.pl_path <- function(x, ...) {
  log_lambda <- log(x$lambda)
  graphics::matplot(log_lambda, t(x$beta), type = "l", lty = 1, xlab = "log(lambda)",
                    ylab = "coefficient", ...)
  graphics::abline(h = 0, col = "grey")
  ticks <- pretty(log_lambda)
  ticks <- ticks[ticks >= min(log_lambda) & ticks <= max(log_lambda)]
  at <- vapply(ticks, function(t) which.min(abs(log_lambda - t)), 1L)
  graphics::axis(3, at = log_lambda[at], labels = x$df[at], tick = FALSE, line = -0.5)
  invisible(x)
}
