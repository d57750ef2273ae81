#' Resampled score vectors
#'
#' Draws of the vector whose entry i is observation i's contribution to the
#' score of the log partial likelihood, at the most recent [pl_fit()]. With
#' covariates `X`, `crossprod(X, S)` gives one resampled score statistic per
#' column of `S`. For the model-based methods (`"multinomial"`,
#' `"bernoulli"`, `"fisher"`) their covariance approximates the information
#' `crossprod(X, pl_information(model, X))` when the case weights are 1;
#' every entry is the common case weight times a count less its
#' compensator, so with a common weight f it is f times the information.
#' With many tied failures among few at risk, `"bernoulli"` and `"fisher"`
#' vary less than the information says, and `"bernoulli"`, whose members
#' are drawn with probability min(d r / S, 1), draws fewer failures than d
#' on average where that probability is capped at 1, so its draws are no
#' longer centred at zero; `"multinomial"` has neither limit. For `"wild"` it approximates the
#' sum of the outer products of the observations' score residuals,
#' `crossprod(U)` with column j of `U` equal to
#' `pl_residuals(model, X[, j], type = "score")` (the middle of the robust
#' sandwich variance), not the information.
#'
#' Methods: `"wild"` multiplies each observation's martingale residual by a
#' standard normal multiplier and carries the multipliers through the risk
#' sets (any case weights); `"multinomial"` redraws the failures at every
#' failure time from the risk set with replacement, `"bernoulli"` draws each
#' member of the risk set independently, and `"fisher"` draws exactly as many
#' distinct members as there were failures, with probability proportional to
#' the product of their risks. The last three need all positive case weights
#' equal.
#'
#' @param model a [partlik()] model on which [pl_fit()] has been called.
#' @param method one of `"multinomial"`, `"bernoulli"`, `"fisher"` or `"wild"`.
#' @param n_draws number of draws (columns).
#' @param seed the 64-bit seed of the package's own random number generator,
#'   as a decimal string of digits (or a whole number below 2^53). When
#'   `NULL`, a seed is drawn from R's random number generator, so that
#'   [set.seed()] makes the result reproducible.
#' @return A numeric matrix with one row per observation and `n_draws` columns;
#'   the seed used is in attribute `"seed"`.
#' @param progress whether an interactive session shows a progress bar when
#'   the draws are expected to take more than about two seconds (never in a
#'   script); the option `partlik.progress` sets the default.
#' @details The draws run on [pl_threads()] threads without changing a
#'   single one: the variates of a batch of draws are taken from the stream
#'   in a fixed order on R's thread, and the columns are formed on any
#'   thread. A user interrupt stops the call within a fraction of a second.
#'
#'   Cost of one draw, for n observations and d tied failures among V at
#'   risk at a failure time: `"wild"` about three fits, O(n), whatever the
#'   ties; `"multinomial"` one descent of a tree of the risks per failure,
#'   O(D log n) for D failures, plus O(n) to form the column (its
#'   compensator is the same for every draw and is formed once);
#'   `"bernoulli"` one variate per member of every risk set, O(sum of V)
#'   (O(n^2) in the worst case), plus one O(n) compensator; `"fisher"` O(V d)
#'   per failure time to build its tables, once for all draws, then up to V
#'   variates per failure time and draw. The tables of `"fisher"` take
#'   16 (V + 1)(d + 1) bytes for its largest failure time; beyond 1 GiB the
#'   call is refused with the bytes it would need.
#' @export
#' @examples
#' library(survival)
#' m <- with(lung, partlik(Surv(time, status)))
#' pl_fit(m, rep(0, nrow(lung)))
#' set.seed(1)
#' S <- pl_sample_score(m, "multinomial", n_draws = 200)
#' x <- lung$age - mean(lung$age)
#' var(drop(crossprod(x, S)))          # resampled variance of the score
#' crossprod(x, pl_information(m, x))  # its model-based value
pl_sample_score <- function(model, method = c("multinomial", "bernoulli", "fisher", "wild"),
                            n_draws = 1000L, seed = NULL,
                            progress = getOption("partlik.progress", TRUE)) {
  pointer <- model_pointer(model)
  method <- one_of(method, c("multinomial", "bernoulli", "fisher", "wild"), "method")
  if (!is.numeric(n_draws) || length(n_draws) != 1 || is.na(n_draws) || n_draws < 0 ||
      n_draws != round(n_draws) || n_draws > .Machine$integer.max)
    partlik_stop("n_draws must be a single non-negative whole number")
  seed <- seed_string(seed)
  # The native call sets the attribute "seed" to the seed string.
  cox_sample_score_run(pointer, method, as.integer(n_draws), seed,
                       run_control(progress_bar(progress)))
}

#' @rdname pl_sample_score
#' @param multipliers numeric multipliers, one per observation.
#' @return `pl_wild_score()`: the multiplier-perturbed score vector, one entry
#'   per observation. All-one multipliers give minus half the gradient of
#'   [pl_fit()].
#' @export
pl_wild_score <- function(model, multipliers) {
  pointer <- model_pointer(model)
  cox_wild_score_run(pointer, as_numeric_arg(multipliers, model$n, "multipliers"), run_control())
}

seed_string <- function(seed) {
  if (is.null(seed)) {
    # 32 + 21 random bits from R's generator: a whole number below 2^53, exact in a double.
    seed <- floor(stats::runif(1) * 2^32) * 2^21 + floor(stats::runif(1) * 2^21)
  }
  if (is.character(seed) && length(seed) == 1 && !is.na(seed)) return(seed)
  # abs() turns -0, which passes every test here, into the 0 it stands for:
  # "%.0f" would print it as "-0".
  if (is.numeric(seed) && length(seed) == 1 && !is.na(seed) && seed >= 0 && seed < 2^53 &&
      seed == round(seed))
    return(sprintf("%.0f", abs(seed)))
  partlik_stop("seed must be a decimal string of digits or a whole number in [0, 2^53)")
}
