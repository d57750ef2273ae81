#' Build a Cox partial-likelihood model
#'
#' Sorts the survival data once and allocates every work buffer, so that the
#' partial likelihood and everything derived from it can then be evaluated
#' cheaply for many linear predictors with [pl_fit()] and the functions that
#' read a fit.
#'
#' @param time a [survival::Surv()] object (right-censored, or start/stop
#'   counting-process data), or a numeric vector of stop (event or censoring)
#'   times.
#' @param status event indicator when `time` is numeric: 1 or `TRUE` for an
#'   event, 0 or `FALSE` for censoring. Must be missing when `time` is a `Surv`
#'   object.
#' @param start optional numeric vector of entry times for left-truncated
#'   data (each strictly before its stop time); `NULL` means every observation
#'   is at risk from the beginning. Must be `NULL` when `time` is a `Surv`
#'   object.
#' @param weights optional non-negative case weights; `NULL` means all 1.
#'   Which weights are zero is fixed here: later fits may change the positive
#'   weights but not turn a weight into or out of zero.
#' @param strata optional vector (factor, character, integer, ...) giving each
#'   observation's stratum: risk sets never cross strata.
#' @param ties how tied event times are handled: `"efron"` (the default, as
#'   in [survival::coxph()]) or `"breslow"`.
#'
#' @return An object of class `"partlik"`. The native model lives behind an
#'   external pointer, which does not survive [saveRDS()] or a saved
#'   workspace: build the model again in a new session. Its memory (about 270
#'   bytes per observation) is freed when R's garbage collector reclaims the
#'   object; R does not see that memory, so a loop that builds many large
#'   models may want to call [gc()] now and then.
#' @seealso [pl_fit()] to evaluate the partial likelihood.
#' @export
#' @examples
#' library(survival)
#' m <- with(lung, partlik(Surv(time, status)))
#' m
#' # start/stop data with strata and Breslow ties
#' m2 <- with(heart, partlik(Surv(start, stop, event), strata = transplant,
#'                           ties = "breslow"))
#' m2
partlik <- function(time, status, start = NULL, weights = NULL, strata = NULL,
                    ties = c("efron", "breslow")) {
  ties <- match.arg(ties)
  y <- survival_data(time, status, start)
  n <- length(y$time)
  weights <- if (is.null(weights)) rep(1, n) else as_numeric_arg(weights, n, "weights")
  codes <- strata_codes(strata, n)
  pointer <- cox_new(y$start, y$time, y$status, codes$code, weights, ties == "efron")
  structure(list(pointer = pointer, n = n, status = y$status, weights = weights,
                 strata = codes$code, strata_levels = codes$levels,
                 has_start = any(y$start > -Inf), ties = ties),
            class = "partlik")
}

#' @export
print.partlik <- function(x, ...) {
  cat("Cox partial-likelihood model (partlik)\n")
  cat(sprintf("  observations: %d, events: %d%s\n", x$n, sum(x$status),
              if (any(x$weights != 1)) ", unequal case weights" else ""))
  cat(sprintf("  ties: %s; %s\n", x$ties,
              if (x$has_start) "start/stop (left-truncated) data" else "right-censored data"))
  if (length(x$strata)) cat(sprintf("  strata: %d\n", length(unique(x$strata))))
  if (!cox_valid(x$pointer))
    cat("  (the native model is no longer valid: build it again)\n")
  invisible(x)
}

# Turns the user's time/status/start into the three vectors the native model takes.
survival_data <- function(time, status, start) {
  if (inherits(time, "Surv")) {
    if (!missing(status) || !is.null(start))
      stop("partlik: give either a Surv object or time, status and start, not both", call. = FALSE)
    type <- attr(time, "type")
    if (identical(type, "right")) {
      return(list(start = rep(-Inf, nrow(time)), time = as.numeric(time[, "time"]),
                  status = as.integer(time[, "status"])))
    }
    if (identical(type, "counting")) {
      return(list(start = as.numeric(time[, "start"]), time = as.numeric(time[, "stop"]),
                  status = as.integer(time[, "status"])))
    }
    stop("partlik: only right-censored or start/stop (counting) Surv objects are supported, not '",
         type, "'", call. = FALSE)
  }
  if (!is.numeric(time)) stop("partlik: time must be a Surv object or a numeric vector", call. = FALSE)
  if (missing(status)) stop("partlik: status is missing", call. = FALSE)
  n <- length(time)
  if (!(is.numeric(status) || is.logical(status)) || length(status) != n)
    stop(sprintf("partlik: status must be a numeric or logical vector of length %d (as time)", n),
         call. = FALSE)
  start <- if (is.null(start)) rep(-Inf, n) else as_numeric_arg(start, n, "start")
  list(start = start, time = as.numeric(time), status = as.integer(status))
}

strata_codes <- function(strata, n) {
  if (is.null(strata)) return(list(code = integer(0), levels = NULL))
  if (length(strata) != n)
    stop(sprintf("partlik: strata must have one entry per observation (%d), not %d",
                 n, length(strata)), call. = FALSE)
  if (anyNA(strata)) stop(sprintf("partlik: strata is NA (observation %d)",
                                  which(is.na(strata))[1]), call. = FALSE)
  # Whole numbers keep their own values as codes; anything else is numbered by factor level.
  if (is.numeric(strata) && all(strata == round(strata)) && all(abs(strata) < .Machine$integer.max))
    return(list(code = as.integer(strata), levels = NULL))
  f <- factor(strata)
  list(code = as.integer(f), levels = levels(f))
}

as_numeric_arg <- function(x, n, name) {
  if (!(is.numeric(x) || is.logical(x)) || length(x) != n)
    stop(sprintf("partlik: %s must be a numeric vector with one entry per observation (%d)",
                 name, n), call. = FALSE)
  as.numeric(x)
}

model_pointer <- function(model) {
  if (!inherits(model, "partlik"))
    stop("partlik: model must be a partlik object (see ?partlik)", call. = FALSE)
  model$pointer
}
