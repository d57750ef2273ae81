#' Cox proportional hazards regression on the partlik engine
#'
#' A drop-in for [survival::coxph()]: the same call with `coxph` replaced by
#' `pl_coxph` fits the same model by the same Newton-Raphson iteration and
#' returns an object of class `c("pl_coxph", "coxph")` with coxph's
#' components, so that `print`, `summary`, `coef`, `vcov`, `logLik`, `AIC`,
#' `BIC`, `nobs`, `anova`, `predict`, `residuals`, [survival::survfit()],
#' [survival::cox.zph()] and [survival::concordance()] work on it and give what
#' they give for the coxph fit. The model and the covariates are sorted once;
#' each Newton step is one native call that evaluates the partial likelihood
#' and forms the score and \eqn{X' I X} ([pl_information_crossprod()]) in one
#' sweep over the rows.
#'
#' Collinear columns get `NA` coefficients, as in coxph; collinearity is
#' judged with every column that takes values other than -1, 0 and 1 in
#' units of its mean absolute deviation, so that it does not depend on the
#' units of the data.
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
#' (print, summary, coef, vcov, logLik, AIC, nobs) apply, with the martingale
#' residuals; `predict` and the other residuals are refused,
#' and survival's methods that rebuild the data (survfit, cox.zph, anova,
#' concordance) cannot serve it. Its concordance component has coxph's pair
#' counts and standard error. The arguments of the formula entry that
#' describe the data (`weights`, `subset`, `na.action`, `ties`, `x`, `y`,
#' `model`) are refused: the model carries its own. `robust` defaults as in
#' coxph, to `TRUE` when `cluster` is given or the model's case weights are
#' not whole numbers. Afterwards the model holds the fit at the final linear predictor, so
#' that [pl_basehaz()], [pl_residuals()] and the other post-fit routines refer
#' to it.
#'
#' @param formula a formula with a `Surv` response, as for
#'   [survival::coxph()]; or a [partlik()] model for the programmatic entry.
#' @param data,weights,subset,na.action,init,robust,x,y,model as for
#'   [survival::coxph()]. Case weights must be positive, as coxph requires.
#'   `robust` defaults to `TRUE` when there is a `cluster()` term or
#'   non-integer case weights, as in coxph.
#' @param control the result of [survival::coxph.control()]; by default its
#'   defaults (`eps = 1e-9`, `iter.max = 20`, `timefix = TRUE`, ...).
#' @param ties `"efron"` (the default) or `"breslow"`.
#' @param ... arguments of [survival::coxph.control()] when `control` is not
#'   given; also coxph's `method` (another name for `ties`),
#'   `singular.ok = TRUE` and `cluster` (the same as a `cluster()` term).
#'   coxph's other arguments (`id`, `tt`, `istate`, `statedata`, `nocenter`)
#'   are refused with what to write instead. For the
#'   programmatic entry also `X` (the second argument: the
#'   covariate matrix, one row per observation of the model), `offset` (one
#'   value per observation) and `cluster` (a cluster variable for the robust
#'   variance).
#' @return An object of class `c("pl_coxph", "coxph")`; see
#'   [survival::coxph.object] for its components.
#' @seealso [partlik()] and [pl_fit()] for the engine underneath.
#' @importFrom stats formula model.extract model.frame model.matrix model.offset
#'   model.response model.weights naresid reformulate setNames terms .getXlevels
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
  # pl_coxph(model = m, X = X): `model` is also coxph's flag.
  if (missing(formula) && inherits(model, "partlik")) {
    formula <- model
    model <- FALSE
  }
  if (inherits(formula, "partlik")) {
    formula_only <- c(weights = missing(weights), subset = missing(subset),
                      na.action = missing(na.action), ties = missing(ties), x = isFALSE(x),
                      y = isTRUE(y), model = isFALSE(model))
    if (!all(formula_only))
      partlik_stop(paste("%s is for the formula entry; a partlik model carries its own data,",
                         "weights, strata and ties (give them to partlik())"),
                   names(formula_only)[!formula_only][1])
    args <- list(model = formula, ...)
    if (!missing(data)) args$X <- data
    if (!missing(init)) args$init <- init
    if (!missing(control)) args$control <- control
    if (!missing(robust)) args$robust <- robust
    fit <- do.call(pl_coxph_model, args)
    fit$call <- match.call()
    return(fit)
  }
  dots <- cox_extra_arguments(match.call(expand.dots = FALSE)$...)
  # As in coxph, `method` is the name that wins when both are given.
  if (!is.null(dots$method)) ties <- eval(dots$method, parent.frame())
  ties <- cox_ties(ties)
  if (missing(control)) {
    control_args <- lapply(dots$control, eval, parent.frame())
    control <- do.call("coxph.control", control_args, envir = asNamespace("survival"))
  }
  call <- match.call()
  frame_call <- call
  frame_call[[1L]] <- cox_model_frame
  frame_call$timefix <- control$timefix
  frame <- eval(frame_call, parent.frame())
  # coxph refuses them, and survival's methods that read the object (survfit,
  # cox.zph) would count their events.
  if (any(frame$weights == 0))
    partlik_stop("case weights must be positive; drop the %d rows of weight zero",
                 sum(frame$weights == 0))
  if (!is.null(frame$cluster_call)) {
    call$formula <- frame$formula
    call$cluster <- frame$cluster_call
  }
  cluster <- robust_cluster(frame, if (!missing(robust)) robust)
  engine <- partlik(frame$time, frame$status, start = if (frame$has_start) frame$start,
                    weights = frame$weights, strata = frame$strata, ties = ties)
  fit <- cox_fit_object(engine, frame$x, frame$offset, if (!missing(init)) init, control,
                        cluster, rownames(frame$model))
  fit$concordance <- concordance_component(engine, fit$linear.predictors,
                                           cluster %||% frame$cluster)
  fit <- add_frame_components(fit, frame, x, y, model)
  fit$timefix <- control$timefix
  fit$method <- ties
  fit$call <- call
  fit
}

# The arguments in pl_coxph's ... (unevaluated): those of coxph.control
# (their names partially matched, as coxph matches them), and coxph's
# `method` (its other name for ties), `singular.ok` (TRUE being what
# pl_coxph does) and `cluster` (which the model frame reads). Every other
# argument of coxph is refused by name, with what to write instead, before
# anything is evaluated.
cox_extra_arguments <- function(dots) {
  if (length(dots) == 0) return(list(control = list(), method = NULL))
  given <- names(dots) %||% rep("", length(dots))
  if (any(given == ""))
    partlik_stop("every argument after the formula must be named (see ?pl_coxph)")
  control_names <- names(formals(survival::coxph.control))
  matched <- pmatch(given, control_names, duplicates.ok = TRUE)
  given[!is.na(matched)] <- control_names[matched[!is.na(matched)]]
  names(dots) <- given
  hints <- c(
    id = "for a robust variance by subject, write cluster(%s) in the formula",
    tt = "time-transforming terms (tt) are not supported",
    istate = "multi-state models are not supported",
    statedata = "multi-state models are not supported",
    nocenter = "pl_coxph centres every column but those of only -1, 0 and 1, as coxph does by default")
  for (name in setdiff(given, c(control_names, "method", "singular.ok", "cluster"))) {
    hint <- if (name %in% names(hints)) hints[[name]]
            else "it is an argument of neither pl_coxph nor coxph.control"
    if (grepl("%s", hint, fixed = TRUE)) hint <- sprintf(hint, deparse(dots[[name]]))
    partlik_stop("argument '%s' is not supported: %s", name, hint)
  }
  if ("singular.ok" %in% given && !isTRUE(eval(dots$singular.ok, parent.frame(2))))
    partlik_stop("singular.ok = FALSE is not supported: collinear columns get NA coefficients")
  list(control = dots[given %in% control_names], method = dots$method)
}

# The clusters of the sandwich variance (each row its own when none are
# given), or NULL for the model-based variance. Without an explicit robust,
# coxph's default: robust whenever there are clusters or case weights that
# are not whole numbers (sampling weights).
robust_cluster <- function(frame, robust) {
  if (is.null(robust)) {
    robust <- !is.null(frame$cluster) || any(frame$weights != floor(frame$weights))
  } else {
    if (!is.logical(robust) || length(robust) != 1 || is.na(robust))
      partlik_stop("robust must be TRUE or FALSE")
    if (robust && frame$has_start && is.null(frame$cluster))
      partlik_stop(paste("a robust variance for start/stop data needs a cluster() term",
                         "that identifies the subjects"))
  }
  if (!robust && !is.null(frame$cluster))
    warning("partlik: cluster() is ignored when robust = FALSE", call. = FALSE)
  if (robust) frame$cluster %||% seq_len(frame$n)
}

# What coxph keeps of the data: always the terms and their bookkeeping, the
# design, response and model frame when asked for.
add_frame_components <- function(fit, frame, x, y, model) {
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
  if (any(frame$weights != 1)) fit$weights <- frame$weights
  fit$formula <- frame$formula
  if (length(frame$xlevels)) fit$xlevels <- frame$xlevels
  fit$contrasts <- frame$contrasts
  fit
}

cox_ties <- function(ties) {
  if (identical(ties, "exact"))
    partlik_stop("ties = \"exact\" is not supported; use \"efron\" or \"breslow\"")
  if (!is.character(ties) || is.na(pmatch(ties[1], c("efron", "breslow"))))
    partlik_stop("ties must be \"efron\" or \"breslow\"")
  c("efron", "breslow")[pmatch(ties[1], c("efron", "breslow"))]
}

# coxph's concordance component from the engine's pair counts (an event
# whose linear predictor is the larger is concordant) and the
# infinitesimal-jackknife standard error: each observation's (or cluster's)
# influence on Somers' d = (concordant - discordant) / pairs, from the
# weights of its partners in concordant, discordant and comparable pairs.
concordance_component <- function(engine, lp, cluster) {
  out <- cox_concordance_counts_run(engine$pointer, lp, engine$weights, run_control())
  count <- setNames(out$count, c("concordant", "discordant", "tied.x", "tied.y", "tied.xy"))
  pairs <- sum(count[1:3])
  somers <- (count[[1]] - count[[2]]) / pairs
  influence <- engine$weights * (out$difference - somers * out$comparable) / pairs
  if (!is.null(cluster)) influence <- rowsum(influence, cluster, reorder = FALSE)
  c(count, concordance = (somers + 1) / 2, std = sqrt(sum(influence^2)) / 2)
}

# coxph's centring and scaling: columns that take only the values -1, 0 and
# 1 are left as they are; every other column is centred at its mean and,
# where the fit asks whether a column is collinear with the others,
# measured in units of its mean absolute deviation, so that the answer does
# not depend on the units of the data (a date in seconds beside a 0/1
# covariate). Both are weighted by the case weights for right-censored data
# and unweighted for start/stop data, as coxph's are. A column's first rows
# settle most columns without copying the column.
cox_centring <- function(X, weights, has_start) {
  levels <- c(-1, 0, 1)
  head_rows <- seq_len(min(nrow(X), 64L))
  indicator <- vapply(seq_len(ncol(X)), function(j) {
    all(X[head_rows, j] %in% levels) && all(X[, j] %in% levels)
  }, logical(1))
  if (has_start) weights <- rep(1, nrow(X))
  means <- ifelse(indicator, 0, drop(crossprod(weights, X)) / sum(weights))
  deviation <- cox_absolute_deviations(X, means, weights)
  scale <- ifelse(indicator | !(deviation > 0), 1, sum(weights) / deviation)
  list(means = means, scale = scale)
}

# X less its column means, column by column: one n x p result and no n x p
# temporaries.
centre_columns <- function(X, means) {
  for (j in which(means != 0)) X[, j] <- X[, j] - means[j]
  X
}

# The fit and the components of a coxph object that depend on it alone.
cox_fit_object <- function(engine, X, offset, init, control, cluster, row_names) {
  p <- ncol(X)
  if (p == 0) partlik_stop("the model has no covariates; pl_coxph fits at least one")
  if (sum(engine$status * (engine$weights > 0)) == 0)
    partlik_stop("there are no events to fit a Cox model to")
  init <- if (is.null(init)) numeric(p) else check_init(init, p)
  centring <- cox_centring(X, engine$weights, engine$has_start)
  means <- centring$means
  design <- cox_sorted_design(engine$pointer, X, means, run_control())
  offset <- if (any(offset != 0)) offset - mean(offset) else offset
  newton <- cox_newton(engine, design, X, offset, init, control, centring$scale)
  singular <- newton$state$singular
  variance <- information_inverse(newton$state$information, singular)
  # The linear predictor, like the residuals, is that of the coefficients as
  # iterated: a column found collinear keeps its value as iterated there,
  # and is reported NA only among the coefficients.
  beta <- newton$beta
  lp <- cox_linear_predictor(X, beta, offset, run_control()) - sum(beta * means)
  coef <- beta
  warn_newton(newton, variance, control, colnames(X), lp, engine$has_start)
  if (control$iter.max > 0) coef[singular] <- NA
  names(coef) <- colnames(X)
  residuals <- pl_residuals(engine)
  names(residuals) <- row_names
  fit <- list(coefficients = coef, var = variance,
              loglik = c(newton$initial$loglik, newton$state$loglik),
              score = score_test(newton$initial),
              iter = newton$iter,
              linear.predictors = lp, residuals = residuals, means = setNames(means, colnames(X)),
              first = newton$state$score,
              info = c(rank = sum(!singular), rescale = 0, `step halving` = newton$halvings,
                       convergence = if (newton$converged) 0 else 1))
  if (!is.null(cluster) && !all(is.na(coef))) {
    eta_initial <- drop(X %*% init)
    robust <- robust_variance(engine, centre_columns(X, means), lp, eta_initial, variance, cluster,
                              control$toler.chol)
    fit$naive.var <- variance
    fit$var <- robust$var
    fit$rscore <- robust$rscore
  }
  estimable <- !is.na(coef)
  # As coxph forms it: one coefficient gives a named number, not a 1 x 1 matrix.
  fit$wald.test <- survival::coxph.wtest(fit$var[estimable, estimable],
                                          (coef - init)[estimable], control$toler.chol)$test
  if (any(offset != 0)) fit$offset <- offset
  class(fit) <- c("pl_coxph", "coxph")
  fit
}

check_init <- function(init, p) {
  if (!is.numeric(init) || length(init) != p || any(!is.finite(init)))
    partlik_stop("init must be %d finite starting values, one per coefficient", p)
  as.numeric(init)
}

# The programmatic entry: a prebuilt partlik model and a covariate matrix.
pl_coxph_model <- function(model, X, init = NULL, control = survival::coxph.control(...),
                           robust = NULL, offset = NULL, cluster = NULL, ...) {
  X <- as_matrix_arg(X, model$n, "X")
  if (is.null(colnames(X))) colnames(X) <- paste0("X", seq_len(ncol(X)))
  offset <- if (is.null(offset)) numeric(model$n) else as_numeric_arg(offset, model$n, "offset")
  if (!is.null(cluster) && length(cluster) != model$n)
    partlik_stop("cluster must have one entry per observation (%d)", model$n)
  # coxph's default: robust with clusters or with weights that are not whole numbers.
  if (is.null(robust)) robust <- !is.null(cluster) || any(model$weights != floor(model$weights))
  if (!is.logical(robust) || length(robust) != 1 || is.na(robust))
    partlik_stop("robust must be TRUE or FALSE")
  if (!robust && !is.null(cluster)) {
    warning("partlik: cluster is ignored when robust = FALSE", call. = FALSE)
    cluster <- NULL
  }
  if (robust || !is.null(cluster)) cluster <- cluster %||% seq_len(model$n)
  fit <- cox_fit_object(model, X, offset, init, control, cluster, NULL)
  fit$concordance <- concordance_component(model, fit$linear.predictors, cluster)
  fit$n <- model$n
  fit$nevent <- sum(model$status)
  fit$method <- model$ties
  if (any(model$weights != 1)) fit$weights <- model$weights
  fit
}

#' Residuals of a pl_coxph fit
#'
#' Score, dfbeta and dfbetas residuals come from the engine (one sort of the
#' data and one linear pass per covariate); the other types are survival's
#' [survival::residuals.coxph()]. The results are the same numbers.
#' Predictions are survival's [survival::predict.coxph()]. A fit of the
#' programmatic entry `pl_coxph(model, X)` keeps no data: it has martingale
#' residuals and no predictions.
#'
#' @param object a [pl_coxph()] fit.
#' @param type,collapse,weighted as for [survival::residuals.coxph()].
#' @param ... unused by residuals; for predict, the arguments of
#'   [survival::predict.coxph()].
#' @return As [survival::residuals.coxph()].
#' @export
#' @examples
#' library(survival)
#' fit <- pl_coxph(Surv(time, status) ~ age + sex, data = lung)
#' head(residuals(fit, type = "dfbeta"))
residuals.pl_coxph <- function(object, type = c("martingale", "deviance", "score", "schoenfeld",
                                                "dfbeta", "dfbetas", "scaledsch", "partial"),
                               collapse = FALSE, weighted = (type %in% c("dfbeta", "dfbetas")),
                               ...) {
  kind <- match.arg(type)
  if (is.null(object$terms) && kind != "martingale")
    partlik_stop(paste("%s residuals need the formula entry: a fit of pl_coxph(model, X) keeps",
                       "no data to form them from"), kind)
  if (!kind %in% c("score", "dfbeta", "dfbetas")) return(NextMethod())
  if (missing(weighted)) weighted <- kind != "score"
  data <- fit_data(object)
  engine <- partlik(data$y, weights = data$weights, strata = data$strata, ties = object$method)
  pl_fit(engine, object$linear.predictors)
  # the engine's score residuals carry the case weights
  r <- score_residuals(engine, data$x)
  if (!weighted) r <- r / ifelse(data$weights > 0, data$weights, 1)
  dimnames(r) <- list(names(object$residuals), names(object$coefficients))
  variance <- object$naive.var %||% object$var
  if (kind != "score") r <- r %*% variance
  if (kind == "dfbetas") r <- r %*% diag(sqrt(1 / diag(variance)), ncol(variance))
  if (ncol(r) == 1) r <- setNames(r[, 1], names(object$residuals))
  if (!is.null(object$na.action)) r <- naresid(object$na.action, r)
  if (!missing(collapse)) {
    if (NROW(r) != length(collapse))
      partlik_stop("collapse must have one entry per row of the residuals (%d)", NROW(r))
    r <- drop(rowsum(r, collapse))
  }
  r
}

#' @rdname residuals.pl_coxph
#' @export
predict.pl_coxph <- function(object, ...) {
  if (is.null(object$terms))
    partlik_stop(paste("predictions need the formula entry: a fit of pl_coxph(model, X) keeps",
                       "no terms or strata to predict from"))
  NextMethod()
}

# The response, design, strata and weights a fit was made from: kept in the
# object when x = TRUE, otherwise rebuilt from its call as survival does.
fit_data <- function(object) {
  weights <- object$weights
  has_strata <- length(attr(object$terms, "specials")$strata) > 0
  # [[ ]], not $: "x" would match the xlevels component partially
  x <- object[["x"]]
  y <- object[["y"]]
  if (!is.null(x) && !is.null(y) && (!has_strata || !is.null(object$strata))) {
    strata <- if (has_strata) as.integer(as.factor(object$strata))
    return(list(x = x, y = y, strata = strata, weights = weights %||% rep(1, nrow(y))))
  }
  frame <- stats::model.frame(object)
  y <- model.response(frame)
  if (!isFALSE(object$timefix)) y <- survival::aeqSurv(y)
  list(x = model.matrix(object, data = frame), y = y,
       strata = strata_of_frame(object$terms, frame)$strata,
       weights = weights %||% rep(1, nrow(y)))
}
