#' partlik: fast Cox partial likelihood for a changing linear predictor
#'
#' Build a model once with [partlik()], then evaluate it again and again:
#' [pl_fit()] for the deviance, gradient and diagonal Hessian;
#' [pl_information()] and [pl_information_derivative()] for information-matrix
#' products; [pl_basehaz()], [pl_expected()], [pl_residuals()] and
#' [pl_risk_var()] after a fit; [pl_concordance()] at any time; and
#' [pl_sample_score()] and [pl_wild_score()] for resampled score vectors.
#'
#' @keywords internal
#' @name partlik-package
#' @aliases partlik-package
#' @useDynLib partlik, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @docType package
NULL
