#' Cox proportional hazards regression on the partlik engine
#'
#' A drop-in for [survival::coxph()]: the same call with `coxph` replaced by
#' `pl_coxph` fits the same model by the same Newton-Raphson iteration and
#' returns an object of class `c("pl_coxph", "coxph")` with coxph's
#' components, so that `print`, `summary`, `coef`, `vcov`, `logLik`, `AIC`,
#' `BIC`, `nobs`, `anova`, `predict`, `residuals`, [survival::survfit()],
#' [survival::cox.zph()] and [survival::concordance()] work on it and give what
#' they give for the coxph fit. The model is sorted once; each Newton step is
#' one evaluation of the partial likelihood and one information product.
#'
#' The formula takes `Surv(time, status)` or `Surv(start, stop, status)`
#' responses, numeric, factor and interaction terms, `strata()` of one or
#' several variables, `offset()` and `cluster()`. Other `Surv` types, `tt()`,
#' `frailty()`, `ridge()`, `pspline()` and `ties = "exact"` are not supported.
#'
#' `pl_coxph(model, X, ...)` is the programmatic entry for code that already
#' holds a [partlik()] model (bootstrap, cross-validation, simulation): `X` is
#' a numeric matrix with one row per observation of the model, and the model's
#' case weights, strata and ties are used. Its result has no formula, terms or
#' response, so only the methods that read the coefficients and variances
#' (print, summary, coef, vcov, logLik, AIC, nobs) apply.
#'
#' @param formula a formula with a `Surv` response, as for
#'   [survival::coxph()]; or a [partlik()] model for the programmatic entry.
#' @param data,weights,subset,na.action,init,robust,x,y,model as for
#'   [survival::coxph()]. `robust` defaults to `TRUE` when there is a
#'   `cluster()` term or non-integer case weights, as in coxph.
#' @param control the result of [survival::coxph.control()]; by default its
#'   defaults (`eps = 1e-9`, `iter.max = 20`, `timefix = TRUE`, ...).
#' @param ties `"efron"` (the default) or `"breslow"`.
#' @param X for the programmatic entry, the covariate matrix (one row per
#'   observation of `model`).
#' @param offset for the programmatic entry, an optional offset (one value per
#'   observation).
#' @param cluster for the programmatic entry, an optional cluster variable for
#'   the robust variance.
#' @param ... arguments of [survival::coxph.control()] when `control` is not
#'   given.
#' @return An object of class `c("pl_coxph", "coxph")`; see
#'   [survival::coxph.object] for its components.
#' @seealso [partlik()] and [pl_fit()] for the engine underneath.
#' @export
#' @examples
#' library(survival)
#' fit <- pl_coxph(Surv(time, status) ~ age + sex + ph.ecog, data = lung)
#' fit
#' summary(fit)
#' # the same numbers as coxph
#' all.equal(coef(fit), coef(coxph(Surv(time, status) ~ age + sex + ph.ecog, data = lung)))
#' # start/stop data, strata and a robust variance grouped by patient
#' fit2 <- pl_coxph(Surv(tstart, tstop, status) ~ treat + age + strata(hos.cat) + cluster(id),
#'                  data = cgd)
#' fit2
#' head(predict(fit2, type = "risk"))
#' plot(survfit(fit, newdata = data.frame(age = c(50, 70), sex = 1, ph.ecog = 1)))
#' # the programmatic entry on a prebuilt model
#' d <- na.omit(lung[, c("time", "status", "age", "sex")])
#' m <- with(d, partlik(Surv(time, status)))
#' coef(pl_coxph(m, cbind(age = d$age, sex = d$sex)))
pl_coxph <- function(formula, data, weights, subset, na.action, init, control,
                     ties = c("efron", "breslow"), robust, x = FALSE, y = TRUE,
                     model = FALSE, ...) {
  if (inherits(formula, "partlik")) {
    args <- list(model = formula, ...)
    if (!missing(data)) args$X <- data
    if (!missing(init)) args$init <- init
    if (!missing(control)) args$control <- control
    if (!missing(robust)) args$robust <- robust
    fit <- do.call(pl_coxph_model, args)
    fit$call <- match.call()
    return(fit)
  }
  ties <- cox_ties(ties)
  if (missing(control)) control <- survival::coxph.control(...)
  call <- match.call()
  frame_call <- call
  frame_call[[1L]] <- cox_model_frame
  frame_call$timefix <- control$timefix
  frame <- eval(frame_call, parent.frame())
  if (!is.null(frame$cluster_call)) {
    call$formula <- frame$formula
    call$cluster <- frame$cluster_call
  }
  robust <- if (missing(robust) || is.null(robust)) implied_robust(frame) else robust
  if (!is.logical(robust) || length(robust) != 1 || is.na(robust))
    stop("partlik: robust must be TRUE or FALSE", call. = FALSE)
  if (robust && frame$has_start && is.null(frame$cluster) && !missing(robust))
    stop("partlik: a robust variance for start/stop data needs a cluster() term that identifies the subjects",
         call. = FALSE)
  cluster <- if (robust) frame$cluster %||% seq_len(frame$n)
  if (!robust && !is.null(frame$cluster))
    warning("partlik: cluster() is ignored when robust = FALSE", call. = FALSE)
  engine <- partlik(frame$time, frame$status, start = if (frame$has_start) frame$start,
                    weights = frame$weights, strata = frame$strata, ties = ties)
  fit <- cox_fit_object(engine, frame$x, frame$offset, if (!missing(init)) init, control,
                        cluster, rownames(frame$model))
  fit$concordance <- fit_concordance(frame, fit$linear.predictors, cluster %||% frame$cluster)
  fit$n <- frame$n
  fit$nevent <- sum(frame$status)
  fit$terms <- frame$terms
  fit$assign <- frame$assign
  fit$na.action <- frame$na.action
  if (model) fit$model <- frame$model
  if (x) {
    fit$x <- frame$x
    if (!is.null(frame$strata_factor)) fit$strata <- frame$strata_factor
  }
  if (y) fit$y <- frame$y
  fit$timefix <- control$timefix
  if (any(frame$weights != 1)) fit$weights <- frame$weights
  fit$method <- ties
  fit$formula <- frame$formula
  if (length(frame$xlevels)) fit$xlevels <- frame$xlevels
  fit$contrasts <- frame$contrasts
  fit$call <- call
  fit
}

cox_ties <- function(ties) {
  if (identical(ties, "exact"))
    stop("partlik: ties = \"exact\" is not supported; use \"efron\" or \"breslow\"", call. = FALSE)
  if (!is.character(ties) || is.na(pmatch(ties[1], c("efron", "breslow"))))
    stop("partlik: ties must be \"efron\" or \"breslow\"", call. = FALSE)
  c("efron", "breslow")[pmatch(ties[1], c("efron", "breslow"))]
}

# coxph's default: a sandwich variance whenever there are clusters or case
# weights that are not whole numbers (sampling weights).
implied_robust <- function(frame) {
  !is.null(frame$cluster) || any(frame$weights != floor(frame$weights))
}

fit_concordance <- function(frame, lp, cluster) {
  weights <- if (frame$has_weights) frame$weights
  out <- if (is.null(cluster))
    survival::concordancefit(frame$y, lp, frame$strata, weights, reverse = TRUE, timefix = FALSE)
  else
    survival::concordancefit(frame$y, lp, frame$strata, weights, cluster = cluster,
                             reverse = TRUE, timefix = FALSE)
  count <- if (is.matrix(out$count)) colSums(out$count) else out$count
  c(count, concordance = out$concordance, std = sqrt(out$var))
}

# coxph's centring: columns that take only the values -1, 0 and 1 are left
# as they are, every other column is centred at its mean (weighted by the
# case weights for right-censored data, unweighted for start/stop data).
cox_means <- function(X, weights, has_start) {
  indicator <- colSums(abs(X) > 1) == 0
  for (j in which(indicator)) indicator[j] <- all(X[, j] == round(X[, j]))
  means <- if (has_start) colMeans(X) else drop(crossprod(weights, X)) / sum(weights)
  ifelse(indicator, 0, means)
}

# The fit and the components of a coxph object that depend on it alone.
cox_fit_object <- function(engine, X, offset, init, control, cluster, row_names) {
  p <- ncol(X)
  if (p == 0) stop("partlik: the model has no covariates; pl_coxph fits at least one", call. = FALSE)
  if (sum(engine$status * (engine$weights > 0)) == 0)
    stop("partlik: there are no events to fit a Cox model to", call. = FALSE)
  init <- if (is.null(init)) numeric(p) else check_init(init, p)
  means <- cox_means(X, engine$weights, engine$has_start)
  centred <- X - rep(means, each = nrow(X))
  offset <- if (any(offset != 0)) offset - mean(offset) else offset
  newton <- cox_newton(engine, centred, offset, init, control)
  singular <- singular_columns(newton$state$information, control$toler.chol)
  variance <- information_inverse(newton$state$information, singular)
  coef <- newton$beta
  if (control$iter.max > 1) {
    if (!newton$converged)
      warning(sprintf("partlik: ran out of iterations (iter.max = %d) and did not converge",
                      control$iter.max), call. = FALSE)
    else warn_infinite(newton$state$score, variance, coef, control, colnames(X))
  }
  if (control$iter.max > 0) coef[singular] <- NA
  names(coef) <- colnames(X)
  lp <- unname(offset + drop(centred %*% ifelse(is.na(coef), 0, coef)))
  residuals <- pl_residuals(engine)
  names(residuals) <- row_names
  fit <- list(coefficients = coef, var = variance,
              loglik = c(newton$initial$loglik, newton$state$loglik),
              score = score_test(newton$initial, control$toler.chol), iter = newton$iter,
              linear.predictors = lp, residuals = residuals, means = setNames(means, colnames(X)),
              first = newton$state$score,
              info = c(rank = sum(!singular), rescale = 0, `step halving` = newton$halvings,
                       convergence = if (newton$converged) 0 else 1000))
  if (!is.null(cluster) && !all(is.na(coef))) {
    eta_initial <- drop(X %*% init)
    robust <- robust_variance(engine, centred, lp, eta_initial, variance, cluster, control$toler.chol)
    fit$naive.var <- variance
    fit$var <- robust$var
    fit$rscore <- robust$rscore
  }
  estimable <- !is.na(coef)
  fit$wald.test <- survival::coxph.wtest(fit$var[estimable, estimable, drop = FALSE],
                                          (coef - init)[estimable], control$toler.chol)$test
  if (any(offset != 0)) fit$offset <- offset
  class(fit) <- c("pl_coxph", "coxph")
  fit
}

check_init <- function(init, p) {
  if (!is.numeric(init) || length(init) != p || any(!is.finite(init)))
    stop(sprintf("partlik: init must be %d finite starting values, one per coefficient", p),
         call. = FALSE)
  as.numeric(init)
}

# The programmatic entry: a prebuilt partlik model and a covariate matrix.
pl_coxph_model <- function(model, X, init = NULL, control = survival::coxph.control(),
                           robust = FALSE, offset = NULL, cluster = NULL, ...) {
  X <- as_matrix_arg(X, model$n, "X")
  if (is.null(colnames(X))) colnames(X) <- paste0("X", seq_len(ncol(X)))
  offset <- if (is.null(offset)) numeric(model$n) else as_numeric_arg(offset, model$n, "offset")
  if (!is.null(cluster) && length(cluster) != model$n)
    stop(sprintf("partlik: cluster must have one entry per observation (%d)", model$n),
         call. = FALSE)
  if (robust || !is.null(cluster)) cluster <- cluster %||% seq_len(model$n)
  fit <- cox_fit_object(model, X, offset, init, control, cluster, NULL)
  # The engine counts concordant pairs (ties in the prediction as one half)
  # and comparable pairs, not coxph's separate counts nor the standard error.
  fit$concordance <- c(concordant = NA, discordant = NA, tied.x = NA, tied.y = NA, tied.xy = NA,
                       concordance = pl_concordance(model, fit$linear.predictors)$concordance,
                       std = NA)
  fit$n <- model$n
  fit$nevent <- sum(model$status)
  fit$method <- model$ties
  if (any(model$weights != 1)) fit$weights <- model$weights
  fit
}
