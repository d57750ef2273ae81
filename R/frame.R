# The one door through which formulas reach the package: pl_coxph() and the
# penalized path both turn what users write for survival::coxph into a
# response, a model matrix and the special terms here.

#' Model frame, response and design of a Cox model formula
#'
#' Call it by re-evaluating the caller's own matched call with the function
#' replaced, in the caller's parent frame, so that `weights`, `subset` and the
#' variables of the formula are found in `data` or in the user's environment
#' just as [stats::model.frame()] finds them:
#' ```
#' mc <- match.call(expand.dots = FALSE)
#' mc[[1]] <- cox_model_frame
#' frame <- eval(mc, parent.frame())
#' ```
#' Arguments of the caller that this function does not take (ties, control,
#' ...) fall into `...` unevaluated and are ignored.
#'
#' The formula takes a `Surv(time, status)` or `Surv(start, stop, status)`
#' response, numeric, factor and interaction terms, `offset()`, `strata()` of
#' one or several variables (several `strata()` terms combine into one
#' stratum per combination, as in coxph) and one `cluster()`. Other Surv
#' types, `tt()`, `frailty()`, `ridge()` and `pspline()` are refused. Rows
#' with missing values are handled by `na.action` (a cluster that is NA
#' drops its row like any other missing value); what is left must be free of
#' missing values.
#'
#' @param formula,data,weights,subset,na.action as for [survival::coxph()].
#' @param call_env environment in which the expressions of the call are
#'   evaluated (the user's).
#' @param timefix whether near-ties of times are merged by
#'   [survival::aeqSurv()], as coxph does under `coxph.control(timefix =
#'   TRUE)`.
#' @return A list with
#'   `y` (the Surv object, after timefix), `time`, `start` (-Inf for
#'   right-censored data), `status`, `has_start`;
#'   `x` (model matrix without intercept, coxph's column names and `assign`
#'   attribute), `assign` (coxph's list form, term label to columns),
#'   `xlevels`, `contrasts`;
#'   `weights` (numeric, all 1 when none were given) and `has_weights`;
#'   `offset` (numeric, zeros when none) and `has_offset`;
#'   `strata` (integer codes 1..k or NULL), `strata_levels`, `strata_factor`
#'   (the factor coxph keeps as `strata`);
#'   `cluster` (the cluster variable as given, or NULL);
#'   `terms` (without the cluster term), `formula` (the formula of those
#'   terms), `cluster_call` (the cluster expression, or NULL), `model` (the
#'   model frame), `na.action` and `n`.
#' @noRd
cox_model_frame <- function(formula, data, weights, subset, na.action,
                            call_env = parent.frame(), timefix = TRUE, ...) {
  call <- match.call(expand.dots = FALSE)
  if (missing(formula) || !inherits(formula, "formula"))
    partlik_stop("formula must be a model formula such as Surv(time, status) ~ age + sex")
  formula <- with_survival_specials(formula)
  specials <- c("strata", "cluster", unsupported_specials)
  terms0 <- if (missing(data)) terms(formula, specials = specials)
            else terms(formula, specials = specials, data = data)
  check_terms(terms0)
  cluster_call <- cluster_expression(terms0)
  if (!is.null(cluster_call)) formula <- formula_without_cluster(terms0)
  # coxph's cluster argument, which its call carries once a formula's
  # cluster() term has moved there.
  if (!is.null(call$...$cluster)) {
    if (!is.null(cluster_call))
      partlik_stop("the clusters are given twice, by cluster() in the formula and by cluster =")
    cluster_call <- call$...$cluster
  }
  # model.frame keeps the strata() special in the terms it returns.
  formula <- if (missing(data)) terms(formula, specials = "strata")
             else terms(formula, specials = "strata", data = data)

  frame <- evaluate_model_frame(call, formula, cluster_call, call_env)
  if (nrow(frame) == 0) explain_empty_frame(call, formula, cluster_call, call_env)
  terms <- terms(frame)
  # Kept with an intercept, as coxph keeps its terms: survival's methods
  # rebuild the design from them (a "- 1" would add a column).
  attr(terms, "intercept") <- 1L
  y <- survival_response(frame, timefix)
  design <- cox_design(terms, frame)
  strata <- strata_of_frame(terms, frame)
  columns <- unclass(y)
  out <- list(y = y, time = unname(columns[, ncol(y) - 1]),
              start = if (ncol(y) == 3) unname(columns[, 1]) else rep(-Inf, nrow(y)),
              status = as.integer(columns[, ncol(y)]), has_start = ncol(y) == 3)
  out <- c(out, design, frame_weights_offset(frame), strata)
  out$cluster <- frame_cluster(frame)
  out$terms <- terms
  out$formula <- formula(terms)
  out$cluster_call <- cluster_call
  out$model <- frame
  out$na.action <- attr(frame, "na.action")
  out$n <- nrow(frame)
  out
}

unsupported_specials <- c("tt", "frailty", "frailty.gamma", "frailty.gaussian",
                          "frailty.t", "ridge", "pspline")

# Surv(), strata() and cluster() are found even when survival is not attached.
with_survival_specials <- function(formula) {
  env <- new.env(parent = environment(formula) %||% globalenv())
  for (name in c("Surv", "strata", "cluster"))
    assign(name, getExportedValue("survival", name), envir = env)
  environment(formula) <- env
  formula
}

`%||%` <- function(a, b) if (is.null(a)) b else a

check_terms <- function(terms) {
  if (attr(terms, "response") == 0)
    partlik_stop("the formula needs a Surv response, as in Surv(time, status) ~ x")
  used <- vapply(unsupported_specials, function(s) length(attr(terms, "specials")[[s]]) > 0, NA)
  if (any(used))
    partlik_stop("%s() terms are not supported; fit such models with survival::coxph",
                 names(used)[used][1])
  if (length(attr(terms, "specials")$cluster) > 1)
    partlik_stop("the formula has more than one cluster() term; combine them into one")
}

cluster_expression <- function(terms) {
  index <- attr(terms, "specials")$cluster
  if (length(index) == 0) return(NULL)
  factors <- attr(terms, "factors")
  if (any(factors[index, ] > 0 & attr(terms, "order") > 1))
    partlik_stop("cluster() cannot be part of an interaction")
  attr(terms, "variables")[[1 + index]][[2]]
}

# The formula without its cluster() term, in the formula's environment.
formula_without_cluster <- function(terms) {
  index <- attr(terms, "specials")$cluster
  label <- rownames(attr(terms, "factors"))[index]
  keep <- setdiff(attr(terms, "term.labels"), label)
  offsets <- vapply(attr(terms, "offset"), function(i)
    deparse(attr(terms, "variables")[[1 + i]], width.cutoff = 500L)[1], "")
  rhs <- c(keep, offsets)
  if (length(rhs) == 0) rhs <- "1"
  if (attr(terms, "intercept") == 0) rhs <- c(rhs, "-1")
  out <- reformulate(rhs, response = attr(terms, "variables")[[2]],
                     intercept = attr(terms, "intercept") == 1)
  environment(out) <- environment(terms)
  out
}

# model.frame on the user's expressions, evaluated where the user wrote them.
# na_action, when given, replaces the user's na.action: an expression or value
# (list(NULL) for the value NULL).
frame_call <- function(call, formula, cluster_call, na_action = NULL) {
  keep <- match(c("data", "weights", "subset", "na.action"), names(call), 0L)
  mf <- call[c(1L, keep)]
  mf[[1L]] <- quote(stats::model.frame)
  mf$formula <- formula
  if (!is.null(cluster_call)) mf$cluster <- cluster_call
  if (!is.null(na_action)) mf["na.action"] <- if (is.list(na_action)) na_action else list(na_action)
  mf
}

# na.omit and na.exclude copy the whole frame even when no value is missing.
# When the action in force is one of R's four standard ones, the frame is
# built with an action that hands it to the standard one only when it could
# change the frame, which leaves the same frame without the copy. Any other
# action is model.frame's to apply. The user's na.action is evaluated once,
# here, and its value passed on.
evaluate_model_frame <- function(call, formula, cluster_call, env) {
  tryCatch({
    action <- na_action_in_force(call, env)
    standard <- standard_na_action(action$value)
    na_action <- if (!is.null(standard)) {
      function(frame) if (frame_needs_action(frame)) standard(frame) else frame
    } else if (action$given) {
      list(action$value)
    }
    eval(frame_call(call, formula, cluster_call, na_action), env)
  }, error = function(e) {
    message <- conditionMessage(e)
    if (grepl("weights", message))
      partlik_stop("weights must be a numeric vector with one case weight per row")
    partlik_stop("could not build the model frame: %s", message)
  })
}

# The na.action model.frame would apply: the argument's value when given,
# else the data frame's own "na.action" attribute when it is not a record of
# omitted rows, else the option. The data are looked at only when they are a
# name, so that no expression is evaluated twice; otherwise value is NULL and
# given FALSE, which leaves the choice to model.frame.
na_action_in_force <- function(call, env) {
  if ("na.action" %in% names(call)) return(list(value = eval(call$na.action, env), given = TRUE))
  from_data <- if (is.name(call$data)) attr(eval(call$data, env), "na.action")
  if (!is.null(call$data) && !is.name(call$data) ||
      !is.null(from_data) && mode(from_data) != "numeric")
    return(list(value = NULL, given = FALSE))
  list(value = getOption("na.action"), given = FALSE)
}

# The action if it is na.omit, na.exclude, na.fail or na.pass, else NULL. A
# name is found as model.frame finds it, from the stats namespace.
standard_na_action <- function(action) {
  if (is.character(action) && length(action) == 1)
    action <- get0(action, envir = environment(stats::model.frame.default), mode = "function")
  standard <- list(stats::na.omit, stats::na.exclude, stats::na.fail, stats::na.pass)
  if (is.function(action) && any(vapply(standard, identical, NA, action))) action
}

# Whether the standard action could change the frame: a column has a missing
# value, is not atomic, or is a time series (whose subsetting drops its
# time-series attributes).
frame_needs_action <- function(frame) {
  for (column in frame) {
    if (!is.atomic(column) || inherits(column, "ts") || !is.null(attr(column, "tsp")))
      return(TRUE)
    missing <- if (inherits(column, "Surv") || !is.object(column)) anyNA(unclass(column))
               else any(is.na(column))
    if (missing) return(TRUE)
  }
  FALSE
}

# No row survived na.action: name a variable that is missing everywhere, if any.
explain_empty_frame <- function(call, formula, cluster_call, env) {
  full <- eval(frame_call(call, formula, cluster_call, quote(stats::na.pass)), env)
  if (nrow(full) > 0) {
    all_na <- vapply(full, function(v) all(is.na(v)), NA)
    if (any(all_na))
      partlik_stop("variable '%s' is missing (NA) in every row, so no observation is left",
                   names(full)[all_na][1])
    partlik_stop("every row has a missing value, so no observation is left")
  }
  partlik_stop("no rows to fit: the data, or the rows that subset selects, are empty")
}

survival_response <- function(frame, timefix) {
  y <- model.response(frame)
  if (!inherits(y, "Surv"))
    partlik_stop("the response must be a Surv object, as in Surv(time, status) ~ x")
  type <- attr(y, "type")
  if (!type %in% c("right", "counting"))
    partlik_stop(paste0("Surv type '%s' is not supported; use right-censored ",
                        "Surv(time, status) or counting-process Surv(start, stop, status) data"),
                 type)
  if (anyNA(unclass(y)))
    partlik_stop("the Surv response has missing values that na.action kept")
  if (timefix) y <- survival::aeqSurv(y)
  y
}

# The model matrix as coxph forms it: treatment contrasts coded against an
# intercept that is then dropped; strata() main effects leave no column, but a
# stratum's interactions with covariates do.
cox_design <- function(terms, frame) {
  attr(terms, "intercept") <- 1
  strata_terms <- if (length(attr(terms, "specials")$strata))
                    survival::untangle.specials(terms, "strata", 1)$terms
  if (length(strata_terms) && !strata_interact(terms, strata_terms)) {
    # The design of the other terms alone, so that the strata's contrasts are
    # not recorded; assign is renumbered to the full terms.
    x <- design_without_intercept(terms[-strata_terms], frame)
    assign <- attr(x, "assign")
    for (dropped in sort(strata_terms)) assign <- assign + (dropped <= assign)
    attr(x, "assign") <- assign
    drop <- integer(0)
  } else {
    x <- design_without_intercept(terms, frame)
    drop <- strata_terms
  }
  attributes_x <- attributes(x)
  if (length(drop)) {
    keep <- !(attributes_x$assign %in% drop)
    x <- x[, keep, drop = FALSE]
    attr(x, "assign") <- attributes_x$assign[keep]
    attr(x, "contrasts") <- attributes_x$contrasts
  }
  # A finite sum rules out missing and infinite entries in one pass that
  # allocates nothing; only a sum that is not finite needs the entries read.
  if (!is.finite(sum(x))) {
    if (anyNA(x))
      partlik_stop("covariates have missing values that na.action kept")
    if (!all(is.finite(x)))
      partlik_stop("covariates have infinite values")
  }
  list(x = x, assign = survival::attrassign(x, terms), xlevels = .getXlevels(terms, frame),
       contrasts = attributes_x$contrasts)
}

# The model matrix of terms coded as with an intercept (which decides the
# contrasts of factors), without the intercept's column. When every variable
# is numeric no column depends on the intercept, so the matrix is formed
# without it instead of being copied to drop it.
design_without_intercept <- function(terms, frame) {
  factors <- attr(terms, "factors")
  variables <- if (length(factors)) rownames(factors)[rowSums(factors) > 0] else character(0)
  if (length(variables) &&
      all(vapply(variables, function(v) is.numeric(frame[[v]]), logical(1)))) {
    attr(terms, "intercept") <- 0
    return(model.matrix(terms, frame))
  }
  x <- model.matrix(terms, frame)
  assign <- attr(x, "assign")
  contrasts <- attr(x, "contrasts")
  x <- x[, assign != 0, drop = FALSE]
  attr(x, "assign") <- assign[assign != 0]
  attr(x, "contrasts") <- contrasts
  x
}

strata_interact <- function(terms, strata_terms) {
  factors <- attr(terms, "factors")
  strata_variables <- rownames(factors)[rowSums(factors[, strata_terms, drop = FALSE]) > 0]
  any(attr(terms, "order")[colSums(factors[strata_variables, , drop = FALSE]) > 0] > 1)
}

frame_weights_offset <- function(frame) {
  n <- nrow(frame)
  weights <- model.weights(frame)
  has_weights <- !is.null(weights)
  if (has_weights && (!is.numeric(weights) || anyNA(weights) || any(!is.finite(weights)) ||
                      any(weights < 0)))
    partlik_stop("weights must be finite, non-negative numbers")
  offset <- model.offset(frame)
  has_offset <- !is.null(offset) && any(offset != 0)
  if (!is.null(offset) && (anyNA(offset) || any(!is.finite(offset))))
    partlik_stop("the offset must be finite")
  list(weights = if (has_weights) as.numeric(weights) else rep(1, n), has_weights = has_weights,
       offset = if (has_offset) as.numeric(offset) else rep(0, n), has_offset = has_offset)
}

# One stratum per combination of the strata() variables, numbered by level.
strata_of_frame <- function(terms, frame) {
  if (!length(attr(terms, "specials")$strata))
    return(list(strata = NULL, strata_levels = NULL, strata_factor = NULL))
  stemp <- survival::untangle.specials(terms, "strata", 1)
  f <- if (length(stemp$vars) == 1) frame[[stemp$vars]]
       else survival::strata(frame[, stemp$vars], shortlabel = TRUE)
  if (anyNA(f)) partlik_stop("strata have missing values that na.action kept")
  f <- as.factor(f)
  list(strata = as.integer(f), strata_levels = levels(f), strata_factor = f)
}

frame_cluster <- function(frame) {
  cluster <- model.extract(frame, "cluster")
  if (length(cluster) == 0) return(NULL)
  if (anyNA(cluster))
    partlik_stop("cluster has missing values that na.action kept; drop those rows or give them a cluster")
  cluster
}
