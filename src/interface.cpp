// [[Rcpp::depends(RcppEigen)]]
// Owns the .Call entry points: argument conversion, the model handle, and the
// one call of either model kind per entry point.
#include "interface.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <string>

#include "information_crossprod.h"
#include "large_pages.h"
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

// And an integer one.
struct IntVectorArg {
  explicit IntVectorArg(SEXP x) : r(x), v(r.begin(), r.size()) {}
  Rcpp::IntegerVector r;
  Eigen::Map<const Eigen::VectorXi> v;
};

// R vectors that the call writes in full before returning them: left
// unwritten, under the advice for large arrays.
Rcpp::NumericVector result_vector(Eigen::Index n) {
  Rcpp::NumericVector out(Rcpp::no_init(n));
  advise_large(out.begin(), sizeof(double) * static_cast<std::size_t>(n));
  return out;
}

Rcpp::NumericMatrix result_matrix(Eigen::Index rows, Eigen::Index cols) {
  Rcpp::NumericMatrix out(Rcpp::no_init(rows, cols));
  advise_large(out.begin(), sizeof(double) * static_cast<std::size_t>(rows * cols));
  return out;
}

SEXP copy_to_r(ConstVecRef x) {
  Rcpp::NumericVector out = result_vector(x.size());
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

void check_interrupt(void*) { R_CheckUserInterrupt(); }

// R's interrupt asked without letting R jump over C++ frames: R_ToplevelExec
// returns FALSE when R_CheckUserInterrupt (or anything under it) would have
// jumped.
bool user_interrupted() { return !R_ToplevelExec(check_interrupt, nullptr); }

struct ProgressCall {
  SEXP call;
};
void call_progress(void* data) { Rf_eval(static_cast<ProgressCall*>(data)->call, R_GlobalEnv); }

// How R runs a long call: run = list(threads, stop_after, progress). The
// core asks the stop check on R's thread only; it asks R at most every 50 ms
// (a check costs microseconds, an item of work may cost less). stop_after,
// for tests, makes the check report a stop at its stop_after-th question
// (never when negative), exactly as a user's interrupt would. progress is
// NULL or an R function(done, total), called at most every 200 ms and at the
// start, under R_ToplevelExec: an interrupt while it draws stops the call too.
class RunControl {
 public:
  explicit RunControl(SEXP run) {
    const Rcpp::List args(run);
    workers_.threads = std::max(1, Rcpp::as<int>(args["threads"]));
    stop_after_ = Rcpp::as<int>(args["stop_after"]);
    progress_fn_ = args["progress"];
    stop_ = [this]() { return stop_requested(); };
    progress_ = [this](int done, int total) { report(done, total); };
    workers_.stop = &stop_;
    if (progress_fn_ != R_NilValue) workers_.progress = &progress_;
  }
  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;

  const Workers& workers() const { return workers_; }

  // After the core threw Interrupted and every frame of it is gone: R's own
  // interrupt for the user's, an error for a test's.
  [[noreturn]] void raise() const {
    if (user_) throw Rcpp::internal::InterruptedException();
    Rcpp::stop("partlik: interrupted");
  }

 private:
  using Clock = std::chrono::steady_clock;

  bool stop_requested() {
    if (stop_after_ >= 0 && ++questions_ >= stop_after_) return true;
    if (user_) return true;
    const Clock::time_point now = Clock::now();
    if (now - last_check_ < std::chrono::milliseconds(50)) return false;
    last_check_ = now;
    user_ = user_interrupted();
    return user_;
  }

  void report(int done, int total) {
    const Clock::time_point now = Clock::now();
    if (reported_ && done < total && now - last_report_ < std::chrono::milliseconds(200)) return;
    reported_ = true;
    last_report_ = now;
    SEXP done_arg = PROTECT(Rf_ScalarInteger(done));
    SEXP total_arg = PROTECT(Rf_ScalarInteger(total));
    SEXP call = PROTECT(Rf_lang3(progress_fn_, done_arg, total_arg));
    ProgressCall data{call};
    const bool finished = R_ToplevelExec(call_progress, &data);
    UNPROTECT(3);
    if (!finished) user_ = true;
  }

  Workers workers_;
  StopCheck stop_;
  Progress progress_;
  SEXP progress_fn_ = R_NilValue;
  int stop_after_ = -1;
  long questions_ = 0;
  bool user_ = false;
  bool reported_ = false;
  Clock::time_point last_check_ = Clock::now(), last_report_;
};

// call() under the run control, R's interrupt raised once the core has unwound.
template <typename Call>
auto with_run(const RunControl& run, Call call) -> decltype(call()) {
  try {
    return call();
  } catch (const Interrupted&) {
    run.raise();
  }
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

namespace {

// The survival data of a new model, read where R holds them (R converts a
// vector of another type first) rather than copied into Eigen vectors before
// construction makes the copies it keeps.
struct SurvivalArgs {
  SurvivalArgs(SEXP start, SEXP event, SEXP status, SEXP strata, SEXP weight)
      : start(start), event(event), weight(weight), status(status), strata(strata) {}
  VectorArg start, event, weight;
  IntVectorArg status, strata;
};

SEXP new_model(const SurvivalArgs& data, bool efron, const Workers& workers) {
  const auto &start = data.start.v, &event = data.event.v, &weight = data.weight.v;
  const auto &status = data.status.v, &strata = data.strata.v;
  check_survival_data(start, event, status, strata, weight);
  std::unique_ptr<ModelHandle> h(new ModelHandle());
  if (strata.size() > 0)
    h->stratified.reset(
        new StratifiedPartlik(start, event, status, strata, weight, efron, workers));
  else
    h->unstratified.reset(new Partlik(start, event, status, weight, efron, workers));
  SEXP ptr = PROTECT(R_MakeExternalPtr(h.get(), handle_tag(), R_NilValue));
  R_RegisterCFinalizerEx(ptr, finalize_handle, FALSE);
  h.release();
  UNPROTECT(1);
  return ptr;
}

}  // namespace

// [[Rcpp::export]]
SEXP cox_new(SEXP start, SEXP event, SEXP status, SEXP strata, SEXP weight, bool efron) {
  return new_model(SurvivalArgs(start, event, status, strata, weight), efron, Workers());
}

// [[Rcpp::export]]
SEXP cox_new_run(SEXP start, SEXP event, SEXP status, SEXP strata, SEXP weight, bool efron,
                 SEXP run) {
  const RunControl control(run);
  const SurvivalArgs data(start, event, status, strata, weight);
  return with_run(control, [&] { return new_model(data, efron, control.workers()); });
}

// [[Rcpp::export]]
bool cox_valid(SEXP handle) {
  return is_partlik_pointer(handle) && R_ExternalPtrAddr(handle) != nullptr;
}

namespace {

Rcpp::List compute(SEXP handle, SEXP eta, SEXP weight, const Workers& workers) {
  const VectorArg eta_arg(eta), weight_arg(weight);
  ModelHandle* h = handle_from_xptr(handle);
  // The fit writes its gradient and diagonal Hessian straight into R's vectors.
  const int n = n_obs(h);
  Rcpp::NumericVector gradient = result_vector(n), diag_hessian = result_vector(n);
  Eigen::Map<Eigen::VectorXd> g(gradient.begin(), n), d(diag_hessian.begin(), n);
  const FitValues fit = on_model(
      h, [&](auto& m) { return m.fit_into(eta_arg.v, weight_arg.v, g, d, workers); });
  h->computed = true;
  return Rcpp::List::create(Rcpp::Named("deviance") = fit.deviance,
                            Rcpp::Named("loglik_sat") = fit.loglik_sat,
                            Rcpp::Named("gradient") = gradient,
                            Rcpp::Named("diag_hessian") = diag_hessian);
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List cox_compute(SEXP handle, SEXP eta, SEXP weight) {
  return compute(handle, eta, weight, Workers());
}

// The routines named *_run take, after the arguments of their namesake, how to
// run: threads, the stop check and progress (RunControl).
// [[Rcpp::export]]
Rcpp::List cox_compute_run(SEXP handle, SEXP eta, SEXP weight, SEXP run) {
  const RunControl control(run);
  return with_run(control, [&] { return compute(handle, eta, weight, control.workers()); });
}

namespace {

// product(x, y, scratch) applied to every column x of V, each written straight
// into its column y of the result; columns on several threads, each thread
// with its own scratch.
template <typename Product>
Rcpp::NumericMatrix column_products(const MatrixArg& V, const Workers& workers, Product product) {
  Rcpp::NumericMatrix result = result_matrix(V.r.nrow(), V.r.ncol());
  Eigen::Map<Eigen::MatrixXd> out(result.begin(), result.nrow(), result.ncol());
  const int columns = static_cast<int>(V.m.cols());
  std::vector<ProductScratch> scratch(static_cast<std::size_t>(workers.threads_for(columns)));
  parallel_for(workers, columns,
               [&](int c, int worker) { product(V.m.col(c), out.col(c), scratch[worker]); });
  return result;
}

Rcpp::NumericMatrix information_matmat(SEXP handle, SEXP V, const Workers& workers) {
  const MatrixArg arg(V);
  ModelHandle* h = computed_handle(handle);
  require_finite_matrix(arg.m, "V");
  return column_products(arg, workers, [h](ConstVecRef x, VecRef y, ProductScratch& scratch) {
    on_model(h, [&](const auto& m) { m.information_product(x, y, scratch); });
  });
}

Rcpp::NumericMatrix information_derivative_matmat(SEXP handle, const Eigen::VectorXd& direction,
                                                  SEXP V, const Workers& workers) {
  const MatrixArg arg(V);
  ModelHandle* h = computed_handle(handle);
  if (arg.m.rows() != direction.size() || direction.size() != n_obs(h))
    Rcpp::stop("direction must have one entry per observation");
  require_finite(direction, "direction");
  require_finite_matrix(arg.m, "V");
  return column_products(arg, workers, [h, &direction](ConstVecRef x, VecRef y, ProductScratch&) {
    on_model(h, [&](const auto& m) { m.information_derivative_product(direction, x, y); });
  });
}

}  // namespace

// [[Rcpp::export]]
Rcpp::NumericMatrix cox_information_matmat(SEXP handle, SEXP V) {
  return information_matmat(handle, V, Workers());
}

// [[Rcpp::export]]
Eigen::MatrixXd cox_information_crossprod(SEXP handle, SEXP X, SEXP run) {
  const RunControl control(run);
  const MatrixArg arg(X);
  ModelHandle* h = computed_handle(handle);
  if (arg.m.rows() != n_obs(h))
    Rcpp::stop("partlik: X must have one row per observation (%d)", n_obs(h));
  require_finite_matrix(arg.m, "X");
  const Workers workers = control.workers();
  return with_run(control, [&] {
    return on_model(h, [&](const auto& m) { return m.information_crossprod(arg.m, workers); });
  });
}

// X beta + offset for the Newton steps of pl_coxph, read in place.
// [[Rcpp::export]]
Eigen::VectorXd cox_linear_predictor(SEXP X, Eigen::VectorXd beta, SEXP offset, SEXP run) {
  const RunControl control(run);
  const MatrixArg arg(X);
  const VectorArg offset_arg(offset);
  return with_run(control,
                  [&] { return linear_predictor(arg.m, beta, offset_arg.v, control.workers()); });
}

// The weighted absolute deviations of X's columns from `centre`.
// [[Rcpp::export]]
Eigen::VectorXd cox_absolute_deviations(SEXP X, Eigen::VectorXd centre, SEXP weight) {
  const MatrixArg arg(X);
  const VectorArg weight_arg(weight);
  return absolute_deviations(arg.m, centre, weight_arg.v);
}

namespace {

// A design is held by R beside its model; its tag tells it from a model.
SEXP design_tag() { return Rf_install("partlik_design"); }

void finalize_design(SEXP handle) {
  CoxDesign* d = static_cast<CoxDesign*>(R_ExternalPtrAddr(handle));
  if (d == nullptr) return;
  R_ClearExternalPtr(handle);
  delete d;
}

CoxDesign& design_from_xptr(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != design_tag() ||
      R_ExternalPtrAddr(handle) == nullptr)
    Rcpp::stop("partlik: the design is not a valid partlik design");
  return *static_cast<CoxDesign*>(R_ExternalPtrAddr(handle));
}

}  // namespace

// X sorted once into the model's event order, centred at `centre`, for the
// Newton iterations of cox_newton_terms.
// [[Rcpp::export]]
SEXP cox_sorted_design(SEXP handle, SEXP X, Eigen::VectorXd centre, SEXP run) {
  const RunControl control(run);
  const MatrixArg arg(X);
  ModelHandle* h = handle_from_xptr(handle);
  if (arg.m.rows() != n_obs(h))
    Rcpp::stop("partlik: X must have one row per observation (%d)", n_obs(h));
  if (centre.size() != arg.m.cols()) Rcpp::stop("partlik: centre must have one entry per column of X");
  require_finite_matrix(arg.m, "X");
  const Workers workers = control.workers();
  std::unique_ptr<CoxDesign> d(new CoxDesign(with_run(control, [&] {
    return on_model(h, [&](const auto& m) { return sorted_design(m, arg.m, centre, workers); });
  })));
  SEXP ptr = PROTECT(R_MakeExternalPtr(d.get(), design_tag(), R_NilValue));
  R_RegisterCFinalizerEx(ptr, finalize_design, TRUE);
  d.release();
  UNPROTECT(1);
  return ptr;
}

// One Newton step's terms at beta: the fit at eta = X beta + offset (kept in
// the model), its log partial likelihood, and the score and information of
// the coefficients of the design made from X.
// [[Rcpp::export]]
Rcpp::List cox_newton_terms(SEXP handle, SEXP design, SEXP X, SEXP beta, SEXP offset,
                            SEXP weight, SEXP run) {
  const RunControl control(run);
  const Workers workers = control.workers();
  const MatrixArg x_arg(X);
  const VectorArg beta_arg(beta), offset_arg(offset), weight_arg(weight);
  ModelHandle* h = handle_from_xptr(handle);
  CoxDesign& d = design_from_xptr(design);
  // Refused before the fit, which would otherwise be kept.
  require_design(on_model(h, [](const auto& m) { return static_cast<const void*>(&m); }), d);
  if (x_arg.m.rows() != d.n || x_arg.m.cols() != d.p)
    Rcpp::stop("partlik: X must have the rows and columns of the matrix the design was made from");
  // The step reads the fit's score and information of the coefficients, not
  // the per-observation gradient and Hessian: empty vectors ask for neither.
  Eigen::VectorXd gradient, diag_hessian;
  const FitValues fit = with_run(control, [&] {
    linear_predictor(x_arg.m, beta_arg.v, offset_arg.v, d.step_eta, workers);
    return on_model(h, [&](auto& m) {
      return m.fit_into(d.step_eta, weight_arg.v, gradient, diag_hessian, workers);
    });
  });
  // An interrupted or failed X'IX gives the model its last fit back.
  const bool was_computed = h->computed;
  h->computed = true;
  const ScoreInformation terms = with_run(control, [&] {
    try {
      return on_model(h, [&](const auto& m) { return score_information(m, d, workers); });
    } catch (...) {
      on_model(h, [](auto& m) { m.restore_replaced(); });
      h->computed = was_computed;
      throw;
    }
  });
  return Rcpp::List::create(Rcpp::Named("loglik") = fit.loglik_sat - fit.deviance / 2,
                            Rcpp::Named("score") = terms.score,
                            Rcpp::Named("information") = terms.information);
}

// [[Rcpp::export]]
Rcpp::NumericMatrix cox_information_matmat_run(SEXP handle, SEXP V, SEXP run) {
  const RunControl control(run);
  return with_run(control, [&] { return information_matmat(handle, V, control.workers()); });
}

// [[Rcpp::export]]
Rcpp::NumericMatrix cox_information_derivative_matmat(SEXP handle, Eigen::VectorXd direction,
                                                      SEXP V) {
  return information_derivative_matmat(handle, direction, V, Workers());
}

// [[Rcpp::export]]
Rcpp::NumericMatrix cox_information_derivative_matmat_run(SEXP handle, Eigen::VectorXd direction,
                                                          SEXP V, SEXP run) {
  const RunControl control(run);
  return with_run(control, [&] {
    return information_derivative_matmat(handle, direction, V, control.workers());
  });
}

namespace {

struct DrawsAllocation {
  int rows, cols;
  SEXP matrix;
};
SEXP allocate_matrix(void* data) {
  const DrawsAllocation* a = static_cast<const DrawsAllocation*>(data);
  return Rf_allocMatrix(REALSXP, a->rows, a->cols);
}
SEXP refused_allocation(SEXP, void*) { return R_NilValue; }
// R's errors in the allocation come back as R_NilValue; preserved, the
// matrix outlives the top-level context, whose ending may allocate.
void allocate_caught(void* data) {
  DrawsAllocation* a = static_cast<DrawsAllocation*>(data);
  a->matrix = R_tryCatchError(allocate_matrix, a, refused_allocation, nullptr);
  R_PreserveObject(a->matrix);
}

// R's own matrix for a call's draws, allocated when the core asks for it (on
// R's thread, before the call starts its threads), so that the draws are
// written once, where R reads them. The allocation runs in a top-level
// context, so that nothing R does there (an interrupt included) jumps over
// C++ frames; R's refusal to allocate becomes the core's message. The
// condition handler leaves the matrix marked as shared, so R copies it on its
// first change (its attributes are therefore set here).
class RDraws : public DrawsTarget {
 public:
  Eigen::Map<Eigen::MatrixXd> allocate(Eigen::Index rows, int n_draws) override {
    DrawsAllocation a{static_cast<int>(rows), n_draws, R_NilValue};
    if (!R_ToplevelExec(allocate_caught, &a)) throw Interrupted();
    PROTECT(a.matrix);
    R_ReleaseObject(a.matrix);
    if (a.matrix == R_NilValue) {
      UNPROTECT(1);
      throw std::bad_alloc();
    }
    result = Rcpp::NumericMatrix(a.matrix);
    UNPROTECT(1);
    advise_large(result.begin(), sizeof(double) * static_cast<std::size_t>(result.size()));
    return Eigen::Map<Eigen::MatrixXd>(result.begin(), rows, n_draws);
  }
  Rcpp::NumericMatrix result;
};

// The arguments arrive unconverted so that they are converted in a fixed order:
// method, seed, then n_draws.
Rcpp::NumericMatrix sample_score(SEXP handle, SEXP method, SEXP n_draws, SEXP seed,
                                 const Workers& workers) {
  const std::string method_name = Rcpp::as<std::string>(method);
  const std::string seed_text = Rcpp::as<std::string>(seed);
  const int draws = Rcpp::as<int>(n_draws);
  ModelHandle* h = computed_handle(handle);
  const std::uint64_t value = parse_seed(seed_text);
  RDraws target;
  on_model(h, [&](const auto& m) { m.sample_score(method_name, draws, value, target, workers); });
  return target.result;
}

// call(model, x) after the checks every vector call shares.
template <typename Call>
Eigen::VectorXd vector_call(SEXP handle, const Eigen::VectorXd& x, const char* name, Call call) {
  ModelHandle* h = computed_handle(handle);
  require_finite(x, name);
  return on_model(h, [&](const auto& m) { return call(m, x); });
}

Eigen::VectorXd wild_score(SEXP h, const Eigen::VectorXd& x, const Workers& w) {
  return vector_call(h, x, "multipliers",
                     [&w](const auto& m, const Eigen::VectorXd& v) { return m.wild_score(v, w); });
}
Eigen::VectorXd score_residuals(SEXP h, const Eigen::VectorXd& x, const Workers& w) {
  return vector_call(h, x, "x", [&w](const auto& m, const Eigen::VectorXd& v) {
    return m.score_residuals(v, w);
  });
}
Eigen::VectorXd schoenfeld_residuals(SEXP h, const Eigen::VectorXd& x, const Workers& w) {
  return vector_call(h, x, "x", [&w](const auto& m, const Eigen::VectorXd& v) {
    return m.schoenfeld_residuals(v, w);
  });
}
Eigen::VectorXd risk_set_variance(SEXP h, const Eigen::VectorXd& z, const Workers& w) {
  return vector_call(h, z, "z", [&w](const auto& m, const Eigen::VectorXd& v) {
    return m.risk_set_variance(v, w);
  });
}

}  // namespace

// [[Rcpp::export]]
Rcpp::NumericMatrix cox_sample_score(SEXP handle, SEXP method, SEXP n_draws, SEXP seed) {
  return sample_score(handle, method, n_draws, seed, Workers());
}

// [[Rcpp::export]]
Rcpp::NumericMatrix cox_sample_score_run(SEXP handle, SEXP method, SEXP n_draws, SEXP seed,
                                         SEXP run) {
  const RunControl control(run);
  Rcpp::NumericMatrix draws = with_run(
      control, [&] { return sample_score(handle, method, n_draws, seed, control.workers()); });
  draws.attr("seed") = seed;  // here, not in R: see RDraws
  return draws;
}

// [[Rcpp::export]]
Eigen::VectorXd cox_wild_score(SEXP handle, Eigen::VectorXd multipliers) {
  return wild_score(handle, multipliers, Workers());
}

// [[Rcpp::export]]
Eigen::VectorXd cox_wild_score_run(SEXP handle, Eigen::VectorXd multipliers, SEXP run) {
  const RunControl control(run);
  return with_run(control, [&] { return wild_score(handle, multipliers, control.workers()); });
}

// [[Rcpp::export]]
Eigen::VectorXd cox_score_residuals(SEXP handle, Eigen::VectorXd x) {
  return score_residuals(handle, x, Workers());
}

// [[Rcpp::export]]
Eigen::VectorXd cox_score_residuals_run(SEXP handle, Eigen::VectorXd x, SEXP run) {
  const RunControl control(run);
  return with_run(control, [&] { return score_residuals(handle, x, control.workers()); });
}

// [[Rcpp::export]]
Eigen::VectorXd cox_schoenfeld_residuals(SEXP handle, Eigen::VectorXd x) {
  return schoenfeld_residuals(handle, x, Workers());
}

// [[Rcpp::export]]
Eigen::VectorXd cox_schoenfeld_residuals_run(SEXP handle, Eigen::VectorXd x, SEXP run) {
  const RunControl control(run);
  return with_run(control, [&] { return schoenfeld_residuals(handle, x, control.workers()); });
}

// [[Rcpp::export]]
Eigen::VectorXd cox_risk_set_variance(SEXP handle, Eigen::VectorXd z) {
  return risk_set_variance(handle, z, Workers());
}

// [[Rcpp::export]]
Eigen::VectorXd cox_risk_set_variance_run(SEXP handle, Eigen::VectorXd z, SEXP run) {
  const RunControl control(run);
  return with_run(control, [&] { return risk_set_variance(handle, z, control.workers()); });
}

// [[Rcpp::export]]
Eigen::VectorXd cox_expected_events(SEXP handle) {
  ModelHandle* h = computed_handle(handle);
  return on_model(h, [](const auto& m) { return m.expected_events(); });
}

namespace {

// Checked here so that observations are numbered in the caller's order, not a stratum's.
void check_concordance_input(ConstVecRef pred, ConstVecRef weight) {
  for (Eigen::Index i = 0; i < pred.size(); ++i)
    if (std::isnan(pred[i]))
      Rcpp::stop("partlik: pred must not be NA or NaN (observation %d)", static_cast<int>(i + 1));
  for (Eigen::Index i = 0; i < weight.size(); ++i)
    if (!(weight[i] >= 0) || !std::isfinite(weight[i]))
      Rcpp::stop("partlik: weight must be finite and non-negative (observation %d)",
                 static_cast<int>(i + 1));
}

// pred and weight are read where R holds them.
Eigen::VectorXd concordance(SEXP handle, SEXP pred, SEXP weight, const Workers& workers) {
  ModelHandle* h = handle_from_xptr(handle);
  const VectorArg p(pred), w(weight);
  check_concordance_input(p.v, w.v);
  const std::pair<double, double> totals =
      on_model(h, [&](const auto& m) { return m.concordance(p.v, w.v, workers); });
  Eigen::VectorXd result(2);
  result << totals.first, totals.second;
  return result;
}

Rcpp::List concordance_counts(SEXP handle, SEXP pred, SEXP weight, const Workers& workers) {
  ModelHandle* h = handle_from_xptr(handle);
  const VectorArg p(pred), w(weight);
  check_concordance_input(p.v, w.v);
  const ConcordanceCounts c =
      on_model(h, [&](const auto& m) { return m.concordance_counts(p.v, w.v, workers); });
  return Rcpp::List::create(
      Rcpp::Named("count") = Rcpp::NumericVector(c.count.data(), c.count.data() + 5),
      Rcpp::Named("difference") = copy_to_r(c.difference),
      Rcpp::Named("comparable") = copy_to_r(c.comparable));
}

}  // namespace

// [[Rcpp::export]]
Eigen::VectorXd cox_concordance(SEXP handle, SEXP pred, SEXP weight) {
  return concordance(handle, pred, weight, Workers());
}

// [[Rcpp::export]]
Eigen::VectorXd cox_concordance_run(SEXP handle, SEXP pred, SEXP weight, SEXP run) {
  const RunControl control(run);
  return with_run(control, [&] { return concordance(handle, pred, weight, control.workers()); });
}

// [[Rcpp::export]]
Rcpp::List cox_concordance_counts(SEXP handle, SEXP pred, SEXP weight) {
  return concordance_counts(handle, pred, weight, Workers());
}

// [[Rcpp::export]]
Rcpp::List cox_concordance_counts_run(SEXP handle, SEXP pred, SEXP weight, SEXP run) {
  const RunControl control(run);
  return with_run(control,
                  [&] { return concordance_counts(handle, pred, weight, control.workers()); });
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
