// [[Rcpp::depends(RcppEigen)]]
// Owns the .Call entry points: argument conversion, the model handle, and the
// one call of either model kind per entry point.
#include "interface.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "postfit.h"
#include "sampling.h"

namespace {

// Marks our handles: an external pointer of another package would otherwise be
// taken for a model and its memory read as one.
SEXP handle_tag() { return Rf_install("partlik_model"); }

bool is_partlik_pointer(SEXP handle) {
  return TYPEOF(handle) == EXTPTRSXP && R_ExternalPtrTag(handle) == handle_tag();
}

void finalize_handle(SEXP handle) {
  if (!is_partlik_pointer(handle)) return;
  ModelHandle* h = static_cast<ModelHandle*>(R_ExternalPtrAddr(handle));
  if (h == nullptr) return;
  R_ClearExternalPtr(handle);
  delete h;
}

ModelHandle* computed_handle(SEXP handle) {
  ModelHandle* h = handle_from_xptr(handle);
  if (!h->computed) Rcpp::stop("partlik: compute the deviance first");
  return h;
}

// Products, residuals and scores of non-finite input would be silent NaN.
void require_finite(const Eigen::VectorXd& x, const char* name) {
  for (Eigen::Index i = 0; i < x.size(); ++i)
    if (!std::isfinite(x[i]))
      Rcpp::stop("partlik: %s must be finite (observation %d)", name, static_cast<int>(i + 1));
}

// A matrix argument read in place: a double matrix is not copied (an integer or
// logical one is converted first), and the product writes straight into the R
// result. The checks and messages are those of the usual conversion.
struct MatrixArg {
  explicit MatrixArg(SEXP V) : r(checked(V)), m(r.begin(), r.nrow(), r.ncol()) {}
  static SEXP checked(SEXP V) {
    if (!Rf_isMatrix(V)) throw Rcpp::not_a_matrix();
    return V;
  }
  Rcpp::NumericMatrix r;
  Eigen::Map<const Eigen::MatrixXd> m;
};

// A vector argument read in place, the same way.
struct VectorArg {
  explicit VectorArg(SEXP x) : r(x), v(r.begin(), r.size()) {}
  Rcpp::NumericVector r;
  Eigen::Map<const Eigen::VectorXd> v;
};

SEXP copy_to_r(ConstVecRef x) {
  Rcpp::NumericVector out(Rcpp::no_init(x.size()));
  std::copy(x.data(), x.data() + x.size(), out.begin());
  return out;
}

void require_finite_matrix(const Eigen::Ref<const Eigen::MatrixXd>& V, const char* name) {
  // x * 0 is 0 for a finite x and NaN otherwise: one vectorised sum clears the
  // common case, and only a refused matrix is searched for the entry to name.
  if (std::isfinite((V.array() * 0.0).sum())) return;
  for (Eigen::Index c = 0; c < V.cols(); ++c)
    for (Eigen::Index r = 0; r < V.rows(); ++r)
      if (!std::isfinite(V(r, c)))
        Rcpp::stop("partlik: %s must be finite (row %d, column %d)", name, static_cast<int>(r + 1),
                   static_cast<int>(c + 1));
}

// call(model) on the handle's model, whichever kind it is: each entry point
// is written once for both.
template <typename Call>
auto on_model(const ModelHandle* h, Call call) -> decltype(call(*h->unstratified)) {
  if (h->unstratified) return call(*h->unstratified);
  return call(*h->stratified);
}

int n_obs(const ModelHandle* h) {
  return on_model(h, [](const auto& m) { return m.n_obs(); });
}

FitOutput fit_model(Partlik& m, ConstVecRef eta, ConstVecRef weight) {
  FitState fresh;
  FitOutput out = m.fit(eta, weight, fresh);
  m.commit(fresh);
  return out;
}
FitOutput fit_model(StratifiedPartlik& m, ConstVecRef eta, ConstVecRef weight) {
  return m.fit(eta, weight);
}

}  // namespace

ModelHandle* handle_from_xptr(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP)
    throw Rcpp::not_compatible("Expecting an external pointer: [type=%s].",
                               Rf_type2char(TYPEOF(handle)));
  if (R_ExternalPtrTag(handle) != handle_tag())
    Rcpp::stop("partlik: the external pointer is not a partlik model");
  void* address = R_ExternalPtrAddr(handle);
  if (address == nullptr) Rcpp::stop("partlik: the C++ object is no longer valid");
  return static_cast<ModelHandle*>(address);
}

// [[Rcpp::export]]
SEXP cox_new(Eigen::VectorXd start, Eigen::VectorXd event, Eigen::VectorXi status,
             Eigen::VectorXi strata, Eigen::VectorXd weight, bool efron) {
  check_survival_data(start, event, status, strata, weight);
  std::unique_ptr<ModelHandle> h(new ModelHandle());
  if (strata.size() > 0)
    h->stratified.reset(new StratifiedPartlik(start, event, status, strata, weight, efron));
  else
    h->unstratified.reset(new Partlik(start, event, status, weight, efron));
  SEXP ptr = PROTECT(R_MakeExternalPtr(h.get(), handle_tag(), R_NilValue));
  R_RegisterCFinalizerEx(ptr, finalize_handle, FALSE);
  h.release();
  UNPROTECT(1);
  return ptr;
}

// [[Rcpp::export]]
bool cox_valid(SEXP handle) {
  return is_partlik_pointer(handle) && R_ExternalPtrAddr(handle) != nullptr;
}

// [[Rcpp::export]]
Rcpp::List cox_compute(SEXP handle, SEXP eta, SEXP weight) {
  const VectorArg eta_arg(eta), weight_arg(weight);
  ModelHandle* h = handle_from_xptr(handle);
  const FitOutput fit = h->unstratified ? fit_model(*h->unstratified, eta_arg.v, weight_arg.v)
                                         : fit_model(*h->stratified, eta_arg.v, weight_arg.v);
  h->computed = true;
  return Rcpp::List::create(Rcpp::Named("deviance") = fit.deviance,
                            Rcpp::Named("loglik_sat") = fit.loglik_sat,
                            Rcpp::Named("gradient") = copy_to_r(fit.gradient),
                            Rcpp::Named("diag_hessian") = copy_to_r(fit.diag_hessian));
}

namespace {

// product(x, y) applied to every column x of V, each written straight into its
// column y of the result.
template <typename Product>
Rcpp::NumericMatrix column_products(const MatrixArg& V, Product product) {
  Rcpp::NumericMatrix result(Rcpp::no_init(V.r.nrow(), V.r.ncol()));  // every column is written
  Eigen::Map<Eigen::MatrixXd> out(result.begin(), result.nrow(), result.ncol());
  for (Eigen::Index c = 0; c < V.m.cols(); ++c) product(V.m.col(c), out.col(c));
  return result;
}

}  // namespace

// [[Rcpp::export]]
Rcpp::NumericMatrix cox_information_matmat(SEXP handle, SEXP V) {
  const MatrixArg arg(V);
  ModelHandle* h = computed_handle(handle);
  require_finite_matrix(arg.m, "V");
  return column_products(arg, [h](ConstVecRef x, VecRef y) {
    on_model(h, [&](const auto& m) { m.information_product(x, y); });
  });
}

// [[Rcpp::export]]
Eigen::MatrixXd cox_information_crossprod(SEXP handle, SEXP X) {
  const MatrixArg arg(X);
  ModelHandle* h = computed_handle(handle);
  if (arg.m.rows() != n_obs(h))
    Rcpp::stop("partlik: X must have one row per observation (%d)", n_obs(h));
  require_finite_matrix(arg.m, "X");
  return on_model(h, [&](const auto& m) { return m.information_crossprod(arg.m); });
}

// [[Rcpp::export]]
Rcpp::NumericMatrix cox_information_derivative_matmat(SEXP handle, Eigen::VectorXd direction,
                                                      SEXP V) {
  const MatrixArg arg(V);
  ModelHandle* h = computed_handle(handle);
  if (arg.m.rows() != direction.size() || direction.size() != n_obs(h))
    Rcpp::stop("direction must have one entry per observation");
  require_finite(direction, "direction");
  require_finite_matrix(arg.m, "V");
  return column_products(arg, [h, &direction](ConstVecRef x, VecRef y) {
    on_model(h, [&](const auto& m) { m.information_derivative_product(direction, x, y); });
  });
}

// The arguments arrive unconverted so that they are converted in a fixed order:
// method, seed, then n_draws.
// [[Rcpp::export]]
Eigen::MatrixXd cox_sample_score(SEXP handle, SEXP method, SEXP n_draws, SEXP seed) {
  const std::string method_name = Rcpp::as<std::string>(method);
  const std::string seed_text = Rcpp::as<std::string>(seed);
  const int draws = Rcpp::as<int>(n_draws);
  ModelHandle* h = computed_handle(handle);
  const std::uint64_t value = parse_seed(seed_text);
  return on_model(h, [&](const auto& m) { return m.sample_score(method_name, draws, value); });
}

// [[Rcpp::export]]
Eigen::VectorXd cox_wild_score(SEXP handle, Eigen::VectorXd multipliers) {
  ModelHandle* h = computed_handle(handle);
  require_finite(multipliers, "multipliers");
  return on_model(h, [&](const auto& m) { return m.wild_score(multipliers); });
}

// [[Rcpp::export]]
Eigen::VectorXd cox_score_residuals(SEXP handle, Eigen::VectorXd x) {
  ModelHandle* h = computed_handle(handle);
  require_finite(x, "x");
  return on_model(h, [&](const auto& m) { return m.score_residuals(x); });
}

// [[Rcpp::export]]
Eigen::VectorXd cox_schoenfeld_residuals(SEXP handle, Eigen::VectorXd x) {
  ModelHandle* h = computed_handle(handle);
  require_finite(x, "x");
  return on_model(h, [&](const auto& m) { return m.schoenfeld_residuals(x); });
}

// [[Rcpp::export]]
Eigen::VectorXd cox_risk_set_variance(SEXP handle, Eigen::VectorXd z) {
  ModelHandle* h = computed_handle(handle);
  require_finite(z, "z");
  return on_model(h, [&](const auto& m) { return m.risk_set_variance(z); });
}

// [[Rcpp::export]]
Eigen::VectorXd cox_expected_events(SEXP handle) {
  ModelHandle* h = computed_handle(handle);
  return on_model(h, [](const auto& m) { return m.expected_events(); });
}

namespace {

// Checked here so that observations are numbered in the caller's order, not a stratum's.
void check_concordance_input(const Eigen::VectorXd& pred, const Eigen::VectorXd& weight) {
  for (Eigen::Index i = 0; i < pred.size(); ++i)
    if (std::isnan(pred[i]))
      Rcpp::stop("partlik: pred must not be NA or NaN (observation %d)", static_cast<int>(i + 1));
  for (Eigen::Index i = 0; i < weight.size(); ++i)
    if (!(weight[i] >= 0) || !std::isfinite(weight[i]))
      Rcpp::stop("partlik: weight must be finite and non-negative (observation %d)",
                 static_cast<int>(i + 1));
}

}  // namespace

// [[Rcpp::export]]
Eigen::VectorXd cox_concordance(SEXP handle, Eigen::VectorXd pred, Eigen::VectorXd weight) {
  ModelHandle* h = handle_from_xptr(handle);
  check_concordance_input(pred, weight);
  const std::pair<double, double> totals =
      on_model(h, [&](const auto& m) { return m.concordance(pred, weight); });
  Eigen::VectorXd result(2);
  result << totals.first, totals.second;
  return result;
}

// [[Rcpp::export]]
Rcpp::List cox_concordance_counts(SEXP handle, Eigen::VectorXd pred, Eigen::VectorXd weight) {
  ModelHandle* h = handle_from_xptr(handle);
  check_concordance_input(pred, weight);
  const ConcordanceCounts c =
      on_model(h, [&](const auto& m) { return m.concordance_counts(pred, weight); });
  return Rcpp::List::create(
      Rcpp::Named("count") = Rcpp::NumericVector(c.count.data(), c.count.data() + 5),
      Rcpp::Named("difference") = copy_to_r(c.difference),
      Rcpp::Named("comparable") = copy_to_r(c.comparable));
}

// [[Rcpp::export]]
Rcpp::List cox_baseline_hazard(SEXP handle) {
  ModelHandle* h = computed_handle(handle);
  const BaselineHazard b = on_model(h, [](const auto& m) { return m.baseline_hazard(); });
  const double* t = b.time.data();
  const double* hz = b.hazard.data();
  const double* ch = b.cumulative_hazard.data();
  const Eigen::Index m = b.time.size();
  Rcpp::IntegerVector stratum(m);
  for (Eigen::Index i = 0; i < m; ++i) stratum[i] = b.stratum[i];
  return Rcpp::List::create(Rcpp::Named("time") = Rcpp::NumericVector(t, t + m),
                            Rcpp::Named("hazard") = Rcpp::NumericVector(hz, hz + m),
                            Rcpp::Named("cumulative_hazard") = Rcpp::NumericVector(ch, ch + m),
                            Rcpp::Named("stratum") = stratum);
}
