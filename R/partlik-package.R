#' partlik: fast Cox partial likelihood for a changing linear predictor
#'
#' Build a model once with [partlik()], then evaluate it again and again:
#' [pl_fit()] for the deviance, gradient and diagonal Hessian;
#' [pl_information()] and [pl_information_derivative()] for information-matrix
#' products; [pl_basehaz()], [pl_expected()], [pl_residuals()] and
#' [pl_risk_var()] after a fit; [pl_concordance()] at any time; and
#' [pl_sample_score()] and [pl_wild_score()] for resampled score vectors.
#'
#' @section Precision:
#' Every entry the package returns is exact to about 1e-12 relative to its
#' own scale (not merely to the largest entry of its vector), for every
#' finite linear predictor, however widely spread. The risks
#' \eqn{w_i e^{\eta_i}} are formed relative to the largest risk of the risk
#' sets they enter, so that no exponential overflows and no risk set loses its
#' value to underflow; nothing is clamped, and tie-group totals, risk-set
#' sums and variances are formed without cancellation. On start/stop data,
#' where a risk set is what has entered minus what has left, the same holds
#' up to very large spreads of the linear predictor; beyond what the
#' arithmetic can represent, the call is refused with an error that says so
#' rather than returning an altered value. A result is never `NaN` or
#' infinite where the exact value is finite.
#'
#' An entry's own scale is that of the terms it is formed from. Where an
#' entry is a difference of two of them, its digits are those of the
#' terms: the gradient and the martingale residual (the case weight times
#' the status, less the expected events), the diagonal Hessian (the second
#' event sums less the expected events), the products with the
#' information, and the score and Schoenfeld residuals, whose terms are of
#' the size of the case weight times the covariate (a covariate far from
#' zero is best centred before they are asked for; the risk-set variances
#' and \eqn{X'IX} centre their covariates themselves). An observation that
#' holds nearly all the risk of its risk
#' set at its own event time has a residual near zero (about
#' \eqn{e^{-d}} for a gap \eqn{d} in the linear predictor to the rest of the
#' set) that is exact only to about 1e-16 of its expected events, and is
#' returned as 0 from a gap of about 37 on. The deviance is a sum of
#' nonnegative terms, one per event time, each formed without the
#' difference of a saturated and a fitted log-likelihood, so it keeps its
#' digits however far the linear predictor spreads, up to the rounding of
#' the linear predictor's differences within a tie group at the size of its
#' largest value; the log-likelihood is the saturated one less half of it.
#' The baseline hazard is that at a linear predictor of 0, and is refused
#' where it lies beyond double range (a linear predictor far below 0 at
#' every row: shift it).
#'
#' @keywords internal
#' @aliases NULL partlik-package
#' @useDynLib partlik, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
