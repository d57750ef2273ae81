#' Baseline hazard of a fitted model
#'
#' Hazard increments and the cumulative hazard at every distinct event time,
#' for a linear predictor of zero, at the most recent [pl_fit()]. Ties are
#' handled as in the fit: with Breslow ties this is the Breslow estimator, with
#' Efron ties each tied event uses its own Efron-reduced risk set. For a
#' stratified model there is one curve per stratum, each starting from zero.
#'
#' @param model a [partlik()] model on which [pl_fit()] has been called.
#' @return A data frame of class `"pl_basehaz"` with columns `time`, `hazard`,
#'   `cumulative_hazard` and `stratum` (the stratum code; for strata given as
#'   a factor or character vector, the level is in column `strata`).
#' @export
#' @examples
#' library(survival)
#' m <- with(lung, partlik(Surv(time, status), strata = sex))
#' pl_fit(m, eta = rep(0, nrow(lung)))
#' bh <- pl_basehaz(m)
#' head(bh)
#' plot(bh)
pl_basehaz <- function(model) {
  out <- as.data.frame(cox_baseline_hazard(model_pointer(model)))
  if (!is.null(model$strata_levels)) out$strata <- model$strata_levels[out$stratum]
  class(out) <- c("pl_basehaz", "data.frame")
  out
}

#' @param x a `"pl_basehaz"` object.
#' @param xlab,ylab axis labels.
#' @param ... further graphical parameters passed to [graphics::plot()].
#' @rdname pl_basehaz
#' @export
plot.pl_basehaz <- function(x, xlab = "time", ylab = "cumulative hazard", ...) {
  groups <- split(as.data.frame(x), x$stratum)
  labels <- if (!is.null(x$strata)) vapply(groups, function(g) as.character(g$strata[1]), "")
            else names(groups)
  n <- length(groups)
  cols <- if (n > 1) grDevices::hcl.colors(n, "Dark 3") else "black"
  # Every curve is 0 before its first event; start them at time 0, or earlier
  # when event times are negative, so that no step runs backwards.
  origin <- min(0, x$time)
  xlim <- range(origin, x$time)
  ylim <- range(0, x$cumulative_hazard)
  graphics::plot(NA, xlim = xlim, ylim = ylim, xlab = xlab, ylab = ylab, ...)
  for (i in seq_len(n)) {
    g <- groups[[i]]
    graphics::lines(c(origin, g$time), c(0, g$cumulative_hazard), type = "s", col = cols[i])
  }
  if (n > 1) graphics::legend("topleft", legend = labels, col = cols, lty = 1, bty = "n",
                              title = "stratum")
  invisible(x)
}

#' Expected events, residuals and risk-set variances of a fitted model
#'
#' All refer to the most recent [pl_fit()] on the model and return one value
#' per observation, in the order the data were given.
#'
#' `pl_expected()` gives each observation's expected number of events: its
#' risk \eqn{e^{\eta_i}} times the baseline hazard accumulated over the event
#' times at which it is at risk (with Efron's partial exposure inside its own
#' tie group).
#'
#' `pl_residuals()` gives martingale residuals (status minus expected events,
#' not case-weighted), or, for a covariate `x`, score residuals or Schoenfeld
#' residuals. Score residuals are case-weighted: each is the observation's
#' contribution to the score of a coefficient on `x`, its case weight
#' included, so that they sum to that score. Schoenfeld residuals are `x`
#' minus its risk-weighted mean over the risk set, at every event, and 0 for
#' other observations; they are not case-weighted. At the same coefficient
#' these equal survival's [survival::residuals.coxph()] with its defaults
#' for martingale and Schoenfeld residuals, and
#' `residuals(fit, type = "score", weighted = TRUE)` for score residuals.
#'
#' `pl_risk_var()` gives, at every event, the variance of `z` over its risk set
#' weighted by the fitted risks (averaged over the tie group), and 0 for other
#' observations. `sum(weights * pl_risk_var(model, z))` equals the quadratic
#' form `z' I z` of [pl_information()].
#'
#' @param model a [partlik()] model on which [pl_fit()] has been called.
#' @param x,z numeric covariate, one value per observation.
#' @param type `"martingale"`, `"score"` or `"schoenfeld"`.
#' @return A numeric vector with one entry per observation.
#' @export
#' @examples
#' library(survival)
#' m <- with(lung, partlik(Surv(time, status)))
#' eta <- 0.017 * (lung$age - mean(lung$age))
#' pl_fit(m, eta)
#' head(pl_expected(m))
#' head(pl_residuals(m))
#' head(pl_residuals(m, lung$age, type = "score"))
#' sum(pl_risk_var(m, lung$age))
pl_expected <- function(model) {
  cox_expected_events(model_pointer(model))
}

#' @rdname pl_expected
#' @export
pl_residuals <- function(model, x = NULL, type = c("martingale", "score", "schoenfeld")) {
  type <- one_of(type, c("martingale", "score", "schoenfeld"), "type")
  pointer <- model_pointer(model)
  if (type == "martingale") {
    if (!is.null(x)) partlik_stop("martingale residuals take no covariate x")
    return(model$status - cox_expected_events(pointer))
  }
  if (is.null(x)) partlik_stop("%s residuals need a covariate x", type)
  x <- as_numeric_arg(x, model$n, "x")
  if (type == "score") cox_score_residuals_run(pointer, x, run_control())
  else cox_schoenfeld_residuals_run(pointer, x, run_control())
}

#' @rdname pl_expected
#' @export
pl_risk_var <- function(model, z) {
  pointer <- model_pointer(model)
  cox_risk_set_variance_run(pointer, as_numeric_arg(z, model$n, "z"), run_control())
}

#' Concordance of a prediction with the survival data
#'
#' For every event and every observation still at risk at its time (entered
#' before it, and not yet left), the pair is comparable; it is concordant when
#' the observation that failed has the higher prediction (higher risk). Pairs
#' are weighted by the product of the case weights, ties in the prediction
#' count one half, tied event times are not compared with each other, and
#' pairs never cross strata. No fit is needed.
#'
#' @param model a [partlik()] model.
#' @param pred numeric prediction (a risk score such as the linear predictor),
#'   one value per observation, without `NA`.
#' @param weights case weights; by default the model's own.
#' @return An object of class `"pl_concordance"`: a list with `concordance`
#'   (`concordant / comparable`), `concordant` and `comparable`. Survival's
#'   [survival::concordance()] with `reverse = TRUE` counts the same pairs.
#' @export
#' @examples
#' library(survival)
#' m <- with(lung, partlik(Surv(time, status)))
#' pl_concordance(m, lung$age)
pl_concordance <- function(model, pred, weights = model$weights) {
  pointer <- model_pointer(model)
  pred <- as_numeric_arg(pred, model$n, "pred")
  weights <- as_numeric_arg(weights, model$n, "weights")
  # The pairs weigh products of two case weights: counted with the weights
  # scaled by a power of two (exactly) so that the largest is near 2^500, no
  # product overflows and none underflows while the weights span less than
  # 2^1000; the concordance, a ratio, does not see the scale.
  positive <- weights[weights > 0]
  k <- if (length(positive)) 500 - round(log2(max(positive))) else 0
  if (length(positive) && log2(min(positive)) + k < -500)
    partlik_stop(paste("the case weights span more than 2^1000 (about 1e301): the products of",
                       "pairs of them cannot be summed in double precision"))
  totals <- cox_concordance_run(pointer, pred, times_power_of_two(weights, k), run_control())
  counts <- times_power_of_two(times_power_of_two(totals, -k), -k)
  if (!all(is.finite(counts)) || any(totals > 0 & counts == 0))
    partlik_stop(paste("the concordant and comparable weights (sums of products of two case",
                       "weights) lie beyond double range; rescale the weights"))
  structure(list(concordance = totals[1] / totals[2], concordant = counts[1],
                 comparable = counts[2]),
            class = "pl_concordance")
}

# x 2^k, exactly, for |k| up to about 2000: in two halves, each of which
# 2^ can represent.
times_power_of_two <- function(x, k) x * 2^(k %/% 2) * 2^(k - k %/% 2)

#' @export
print.pl_concordance <- function(x, ...) {
  cat(sprintf("Concordance: %.6g (concordant weight %.8g of %.8g comparable)\n",
              x$concordance, x$concordant, x$comparable))
  invisible(x)
}
