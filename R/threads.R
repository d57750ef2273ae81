# How the native calls run: the number of threads the package uses, kept on
# the R side and handed to every call that can use more than one, and the
# progress of long calls.

the <- new.env(parent = emptyenv())

#' Number of threads
#'
#' `pl_threads()` returns the number of threads the package's native calls
#' use; `pl_threads(k)` sets it to `k` and returns the previous number
#' invisibly. Results are bit for bit the same for every number of threads:
#' the work is split into fixed pieces (columns of a product, strata, draws)
#' and every sum over pieces is taken in the same order.
#'
#' Spread over threads: [pl_fit()], the residuals and [pl_risk_var()] of a
#' stratified model (strata), [pl_information()] and
#' [pl_information_derivative()] (columns), [pl_information_crossprod()] and
#' the Newton steps of [pl_coxph()] (strata, the sort of the covariates and,
#' with start times, the moments of the rows entering at each time, formed
#' beside the sweep), the sort of the concordance, and [pl_sample_score()]
#' (draws, or strata of a stratified model) and [pl_wild_score()] of a
#' stratified model. One thread is exactly the single-threaded computation.
#'
#' When the package is loaded, the number is taken from the environment
#' variable `PARTLIK_NUM_THREADS`, else from the option `partlik.threads`,
#' else it is the number of cores, at most 8.
#'
#' @param k a whole number of threads, at least 1; missing to only ask.
#' @return `pl_threads()`: the current number. `pl_threads(k)`: the previous
#'   number, invisibly.
#' @export
#' @examples
#' old <- pl_threads(1)
#' pl_threads()
#' pl_threads(old)
pl_threads <- function(k) {
  if (missing(k)) return(the$threads)
  old <- the$threads
  the$threads <- thread_count(k, "k")
  invisible(old)
}

thread_count <- function(k, name) {
  if (!is.numeric(k) || length(k) != 1 || is.na(k) || k < 1 || k != round(k) || k > 1024)
    partlik_stop("%s must be a whole number of threads between 1 and 1024", name)
  as.integer(k)
}

default_threads <- function() {
  from_env <- Sys.getenv("PARTLIK_NUM_THREADS")
  if (nzchar(from_env))
    return(thread_count(suppressWarnings(as.numeric(from_env)), "PARTLIK_NUM_THREADS"))
  from_option <- getOption("partlik.threads")
  if (!is.null(from_option)) return(thread_count(from_option, "option partlik.threads"))
  cores <- parallel::detectCores(logical = TRUE)
  if (is.na(cores)) 1L else as.integer(max(1, min(cores, 8)))
}

# A malformed PARTLIK_NUM_THREADS or option must not keep the package from
# loading: it is named in a warning and one thread is used.
.onLoad <- function(libname, pkgname) {
  the$threads <- tryCatch(default_threads(), error = function(e) {
    warning(conditionMessage(e), "; using 1 thread", call. = FALSE)
    1L
  })
}

# What the *_run routines take after their namesake's arguments. The option
# partlik.stop_after makes the native stop check report a stop at its k-th
# question, as a user's interrupt would: for tests of what an interrupt
# leaves behind.
run_control <- function(progress = NULL) {
  stop_after <- getOption("partlik.stop_after", -1L)
  list(threads = the$threads, stop_after = as.integer(stop_after), progress = progress)
}

# A progress function for a long native call, or NULL: shown in interactive
# sessions only, unless `show` (an argument or the option partlik.progress)
# is FALSE. It draws a text bar once the call has run about a second and its
# expected length is above two seconds.
progress_bar <- function(show = getOption("partlik.progress", TRUE)) {
  if (!isTRUE(show) || !interactive()) return(NULL)
  started <- proc.time()[["elapsed"]]
  bar <- NULL
  function(done, total) {
    if (is.null(bar)) {
      elapsed <- proc.time()[["elapsed"]] - started
      expected <- if (done > 0) elapsed * total / done else 0
      if (elapsed < 1 || expected < 2) return(invisible())
      bar <<- utils::txtProgressBar(min = 0, max = total, style = 3)
    }
    utils::setTxtProgressBar(bar, done)
    if (done >= total) close(bar)
    invisible()
  }
}
