#' Build a Cox partial-likelihood model
#'
#' Sorts the survival data once and allocates every work buffer, so that the
#' partial likelihood and everything derived from it can then be evaluated
#' cheaply for many linear predictors with [pl_fit()] and the functions that
#' read a fit.
#'
#' @param time a [survival::Surv()] object (right-censored, or start/stop
#'   counting-process data), or a numeric vector of stop (event or censoring)
#'   times. Stop times must be finite.
#' @param status event indicator when `time` is numeric: 1 or `TRUE` for an
#'   event, 0 or `FALSE` for censoring; any other value (including `NA`) is
#'   refused, never rounded. Must be missing when `time` is a `Surv` object.
#' @param start optional numeric vector of entry times for left-truncated
#'   data (each strictly before its stop time, finite or `-Inf`); `NULL` means
#'   every observation is at risk from the beginning. Must be `NULL` when
#'   `time` is a `Surv` object.
#' @param weights optional non-negative case weights; `NULL` means all 1.
#'   Which weights are zero is fixed here: later fits may change the positive
#'   weights but not turn a weight into or out of zero.
#' @param strata optional vector (factor, character, integer, ...) giving each
#'   observation's stratum, without `NA`: risk sets never cross strata. A list
#'   or data frame is refused; combine several variables with
#'   [interaction()] first.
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
  ties <- one_of(ties, c("efron", "breslow"), "ties")
  y <- survival_data(time, status, start)
  n <- length(y$time)
  weights <- if (is.null(weights)) rep(1, n) else as_numeric_arg(weights, n, "weights")
  codes <- strata_codes(strata, n)
  pointer <- cox_new_run(y$start, y$time, y$status, codes$code, weights, ties == "efron",
                         run_control())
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

# Turns the user's time/status/start into the three vectors the native model
# takes, refusing what no risk set can hold: a status other than 0 or 1, a
# stop time that is not finite, a start time that is NA or +Inf. `names` says
# how the user gave each column, for the messages.
survival_data <- function(time, status, start) {
  y <- if (survival::is.Surv(time)) surv_columns(time, status, start)
       else vector_columns(time, status, start)
  refuse_first(is.na(y$status) | (y$status != 0 & y$status != 1),
               paste(y$names[["status"]], "must be 0 or 1"))
  refuse_first(!is.finite(y$time), paste(y$names[["time"]], "must be finite"))
  refuse_first(is.na(y$start) | y$start == Inf, paste(y$names[["start"]], "must be finite or -Inf"))
  list(start = y$start, time = y$time, status = as.integer(y$status))
}

# The columns of a Surv object by position: its column names depend on how it
# was made (a one-column matrix of times gives an unnamed time column).
surv_columns <- function(y, status, start) {
  if (!missing(status) || !is.null(start))
    partlik_stop("give either a Surv object or time, status and start, not both")
  type <- attr(y, "type")
  y <- unclass(y)
  if (identical(type, "right")) {
    return(list(start = rep(-Inf, nrow(y)), time = as.numeric(y[, 1]), status = y[, 2],
                names = c(start = "start", time = "the Surv time", status = "the Surv status")))
  }
  if (identical(type, "counting")) {
    return(list(start = as.numeric(y[, 1]), time = as.numeric(y[, 2]), status = y[, 3],
                names = c(start = "the Surv start time", time = "the Surv stop time",
                          status = "the Surv status")))
  }
  partlik_stop("only right-censored or start/stop (counting) Surv objects are supported, not '%s'",
               type)
}

vector_columns <- function(time, status, start) {
  # A matrix of several columns would be read column after column as one
  # long vector of times.
  if (!is.numeric(time) || (!is.null(dim(time)) && NCOL(time) != 1))
    partlik_stop("time must be a Surv object or a numeric vector")
  if (missing(status)) partlik_stop("status is missing")
  n <- length(time)
  if (!(is.numeric(status) || is.logical(status)) || length(status) != n)
    partlik_stop("status must be a numeric or logical vector of length %d (as time)", n)
  list(start = if (is.null(start)) rep(-Inf, n) else as_numeric_arg(start, n, "start"),
       time = as.numeric(time), status = as.numeric(status),
       names = c(start = "start", time = "time", status = "status"))
}

strata_codes <- function(strata, n) {
  if (is.null(strata)) return(list(code = integer(0), levels = NULL))
  if (!is.atomic(strata) && !is.factor(strata))
    partlik_stop("strata must be a factor or a vector with one entry per observation, not a %s",
                 class(strata)[1])
  if (length(strata) != n)
    partlik_stop("strata must have one entry per observation (%d), not %d", n, length(strata))
  refuse_first(is.na(strata), "strata is NA")
  # Whole numbers keep their own values as codes; anything else is numbered by factor level.
  if (is.numeric(strata) && all(strata == round(strata)) && all(abs(strata) < .Machine$integer.max))
    return(list(code = as.integer(strata), levels = NULL))
  f <- factor(strata)
  list(code = as.integer(f), levels = levels(f))
}
