// Owns the unstratified model's construction, its fit (deviance, gradient and
// diagonal Hessian) and the products of its information matrix.
#include "model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "errors.h"
#include "large_pages.h"

namespace partlik_detail {

void check_fit_lengths(ConstVecRef eta, ConstVecRef weight, int n) {
  const std::string expected = " must have one entry per observation (" + std::to_string(n) + ")";
  if (eta.size() != n) fail("eta" + expected + ", not " + std::to_string(eta.size()));
  if (weight.size() != n) fail("weight" + expected + ", not " + std::to_string(weight.size()));
}

void check_fit_values(ConstVecRef eta, ConstVecRef weight) {
  for (Eigen::Index i = 0; i < eta.size(); ++i) {
    if (!std::isfinite(eta[i])) fail_at("eta must be finite", static_cast<int>(i));
    if (!(weight[i] >= 0) || !std::isfinite(weight[i]))
      fail_at("weight must be finite and non-negative", static_cast<int>(i));
  }
}

// The tie groups and the row order were fixed from the construction weights, so a
// fit may change positive weights but not which weights are zero.
void zero_pattern_error(int observation) {
  fail_at("weight must be zero exactly where the model's construction weights are zero",
          observation, "; build a new model for another pattern of zero weights");
}

void to_observation_order(const Ordering& o, ConstVecRef x, LargeVectorXd& staged, VecRef out) {
  const Eigen::Index n = x.size();
  staged.resize(n);
  for (Eigen::Index k = 0; k < n; ++k) staged[o.slot[k]] = x[k];
  for (Eigen::Index j = 0; j < n; ++j) out[o.target[j]] = staged[j];
}

namespace {
// x into event order through the blocked order; visit(k, value) sees each
// entry as it arrives, for a caller that would otherwise read it again.
template <typename Visit>
void event_order_into(const Ordering& o, ConstVecRef x, LargeVectorXd& staged, double* out,
                      Visit visit) {
  const Eigen::Index n = x.size();
  staged.resize(n);
  for (Eigen::Index j = 0; j < n; ++j) staged[j] = x[o.target[j]];
  for (Eigen::Index k = 0; k < n; ++k) visit(k, out[k] = staged[o.slot[k]]);
}

void event_order_into(const Ordering& o, ConstVecRef x, LargeVectorXd& staged, double* out) {
  event_order_into(o, x, staged, out, [](Eigen::Index, double) {});
}
}  // namespace

void to_event_order(const Ordering& o, ConstVecRef x, LargeVectorXd& staged, LargeVectorXd& out) {
  out.resize(x.size());
  event_order_into(o, x, staged, out.data());
}

const char* const kSpread =
    "eta spreads over more than 2^28 (about 2.7e8) among rows of positive weight";

void check_spread(ConstVecRef eta, ConstVecRef weight, const std::vector<int>& rows) {
  double top = -std::numeric_limits<double>::infinity();
  for (int i : rows)
    if (weight[i] > 0) top = std::max(top, eta[i]);
  for (int i : rows)
    if (weight[i] > 0 && !(eta[i] - top >= -268435456.0)) fail_at(kSpread, i);
}

// The results below are written in full before anyone reads them: under the
// advice for large arrays.
Eigen::VectorXd to_observation_order(const Ordering& o, const Eigen::VectorXd& x) {
  LargeVectorXd staged(Pages::reused);
  Eigen::VectorXd out(x.size());
  advise_large(out);
  to_observation_order(o, x, staged, out);
  return out;
}

std::vector<char> at_risk_somewhere(const Ordering& o, const FitState& s) {
  // Row j is at risk at the groups that begin in [start_map[j], j]: it is at
  // some counted one when the first counted group from its entry begins by j.
  const int n = static_cast<int>(o.first.size());
  std::vector<int> next_counted(static_cast<std::size_t>(n) + 1, n);
  for (int p = n - 1; p >= 0; --p)
    next_counted[static_cast<std::size_t>(p)] =
        o.first[p] == p && counted(s, p) ? p : next_counted[static_cast<std::size_t>(p) + 1];
  std::vector<char> out(static_cast<std::size_t>(n));
  for (int j = 0; j < n; ++j)
    out[static_cast<std::size_t>(j)] = next_counted[static_cast<std::size_t>(o.start_map[j])] <= j;
  return out;
}

double median_where(ConstVecRef x, const std::vector<char>& keep) {
  std::vector<double> kept;
  for (Eigen::Index i = 0; i < x.size(); ++i)
    if (keep[static_cast<std::size_t>(i)]) kept.push_back(x[i]);
  if (kept.empty()) return 0.0;
  auto middle = kept.begin() + static_cast<std::ptrdiff_t>(kept.size() / 2);
  std::nth_element(kept.begin(), middle, kept.end());
  return *middle;
}

Eigen::VectorXd to_event_order(const Ordering& o, ConstVecRef x) {
  LargeVectorXd staged(Pages::reused);
  Eigen::VectorXd out(x.size());
  advise_large(out);
  event_order_into(o, x, staged, out.data());
  return out;
}

}  // namespace partlik_detail

namespace {

using partlik_detail::counted;

// The distinct entry positions: how many lie before each position, and the
// rank of each row's own.
void plan_entries(Ordering& o) {
  const int n = static_cast<int>(o.start_map.size());
  std::vector<char> entry(static_cast<std::size_t>(n) + 1, 0);
  for (int k = 0; k < n; ++k) entry[static_cast<std::size_t>(o.start_map[k])] = 1;
  o.entries_before.resize(n + 1);
  int entries = 0;
  for (int p = 0; p <= n; ++p) {
    o.entries_before[p] = entries;
    entries += entry[static_cast<std::size_t>(p)];
  }
  o.n_entries = entries;
  o.entry_rank.resize(n);
  for (int k = 0; k < n; ++k) o.entry_rank[k] = o.entries_before[o.start_map[k]];
}

// Blocks of 2^14 observations: 128 KB of doubles, within the second-level cache.
void plan_blocks(Ordering& o) {
  const int n = static_cast<int>(o.event_order.size()), shift = 14;
  std::vector<int> next(static_cast<std::size_t>(n >> shift) + 2, 0);
  for (int k = 0; k < n; ++k) ++next[static_cast<std::size_t>(o.event_order[k] >> shift) + 1];
  for (std::size_t b = 1; b < next.size(); ++b) next[b] += next[b - 1];
  o.slot.resize(n);
  o.target.resize(n);
  for (int k = 0; k < n; ++k) {
    const int j = next[static_cast<std::size_t>(o.event_order[k] >> shift)]++;
    o.slot[k] = j;
    o.target[j] = o.event_order[k];
  }
}

Ordering make_ordering(ConstVecRef start, ConstVecRef event, ConstIntRef status,
                       ConstVecRef weight, bool efron, const Workers& workers) {
  Ordering o;
  static_cast<SortedRows&>(o) = sort_survival_rows({start, event, status, weight}, workers);
  workers.check();
  const double lowest = std::numeric_limits<double>::lowest();
  for (Eigen::Index i = 0; i < start.size(); ++i)
    if (start[i] >= lowest) o.have_start_times = true;
  plan_entries(o);
  workers.check();
  plan_blocks(o);
  const Eigen::Index n = status.size();
  o.positive.resize(n);
  for (Eigen::Index k = 0; k < n; ++k) o.positive[k] = weight[o.event_order[k]] > 0;
  o.efron = efron;
  o.start = start;
  o.event = event;
  o.status_given = status;
  return o;
}

// log 2 in two parts, so that e * log 2 keeps its digits.
double times_ln2(int e) {
  return e * 6.93147180369123816490e-01 + e * 1.90821492927058770002e-10;
}

// The mean event weight of every counted tie group (0 elsewhere), each group's
// weight summed directly, and the saturated log-likelihood.
double saturated_loglik(const Ordering& o, const LargeVectorXd& w, LargeVectorXd& wbar) {
  const int n = static_cast<int>(w.size());
  double sum = 0.0;
  for (int f = 0; f < n; f = o.last[f] + 1) {
    const int l = o.last[f], d = l + 1 - f;
    double total = 0.0;
    for (int k = f; k <= l; ++k) total += o.status[k] * w[k];
    const double mean = o.status[f] == 1 && total > 0 ? total / d : 0.0;
    wbar.vec().segment(f, d).setConstant(mean);
    if (!(mean > 0)) continue;
    sum -= std::log(total) * total;
    // Efron's term: the sum of log(1 - j / d) over j < d, log((d - 1)! / d^(d - 1)).
    if (o.efron && d > 1) sum -= mean * (std::lgamma(static_cast<double>(d)) - (d - 1) * std::log(d));
  }
  return sum;
}

bool same_values(ConstVecRef a, const LargeVectorXd& b) {
  const std::size_t bytes = sizeof(double) * static_cast<std::size_t>(a.size());
  return a.size() == b.size() && (bytes == 0 || std::memcmp(a.data(), b.data(), bytes) == 0);
}

// The terms of checked weights: event order, the zero pattern of construction,
// the tie groups' mean event weights and the saturated log-likelihood.
std::shared_ptr<const WeightTerms> weight_terms(const Ordering& o, ConstVecRef weight,
                                                LargeVectorXd& staged) {
  auto terms = std::make_shared<WeightTerms>();
  terms->given = weight;
  partlik_detail::to_event_order(o, weight, staged, terms->weight);
  for (Eigen::Index k = 0; k < weight.size(); ++k) {
    const double w = terms->weight[k];
    if ((w > 0) != (o.positive[k] != 0)) partlik_detail::zero_pattern_error(o.event_order[k]);
    if (w > 0) {
      terms->heaviest = std::max(terms->heaviest, w);
      terms->lightest = std::min(terms->lightest, w);
    }
  }
  terms->wbar.resize(weight.size());
  terms->loglik_sat = saturated_loglik(o, terms->weight, terms->wbar);
  return terms;
}

// The sum of log(x[j]) over j < d, as one logarithm of their product kept as
// mantissa and binary exponent (one rounding per factor, like adding rounded
// logarithms, at the cost of one logarithm per tie group).
template <typename Factor>
double log_product(Factor x, int d) {
  double mantissa = 1.0;
  long exponent = 0;
  for (int j = 0; j < d; ++j) {
    mantissa *= x(j);
    if (!(mantissa >= 1e-150 && mantissa <= 1e150)) {
      int e;
      mantissa = std::frexp(mantissa, &e);
      exponent += e;
    }
  }
  return std::log(mantissa) + times_ln2(static_cast<int>(exponent));
}

// The deviance group by group, without the difference of the saturated and
// the fitted log-likelihood (each about w log w, which cancel when one case
// weight dominates). With G the risk of a counted group's own rows, T their
// weight and `outside` the rest of their risk set, the group contributes
//   2 wbar sum_k log1p(outside / ((1 - s_k) G)) + 2 gap
// (s_k = 0 under Breslow); the saturated terms and Efron's log((d - 1)! / d^(d-1))
// cancel exactly on paper. The first sum has positive terms. The gap is
// sum_k w_k log(w_k G / (T rho_k)) = T log(sum_k (w_k / T) e^(eta_k)) - sum_k w_k eta_k,
// zero when the group's eta are equal; taken relative to the row r of largest
// weight, with D_k = eta_k - eta_r it is
//   T log1p(sum_{k != r} w_k (e^(D_k) - 1) / T) - sum_{k != r} w_k D_k,
// whose two parts, and their errors, are of the size of the other rows'
// weights, not of T. Both parts are first order in D and the gap second
// order where the D_k are small, so there it is formed from second-order
// pieces: with q = sum_k w_k (e^(D_k) - 1 - D_k) >= 0 and x = (linear + q) / T,
//   gap = T (log1p(x) - x) + q,
// each piece by its series where D_k or x is small. Elsewhere w_k e^(D_k)
// is read off the risks as rho_k (w_r / rho_r), a product and a difference
// rounded at the size of w_k e^(D_k). A fit in several units may keep a
// group's risks as subnormal numbers, so there it is formed from eta as
// w_k expm1(D_k); where some e^(D_k) lies beyond double range,
// T log(sum_k (w_k / T) e^(D_k)) is taken about the largest D_k.
const double kSeries = 1.0 / 32;

// e^D - 1 - D for |D| <= kSeries, to a unit in the last place.
double expm1_less_linear(double D) {
  double term = D * D / 2, sum = 0.0;
  for (int j = 3; j <= 11; ++j) sum += term, term *= D / j;
  return sum;
}

// log1p(x) - x for |x| <= kSeries.
double log1p_less_linear(double x) {
  double power = x * x, sum = 0.0;
  for (int j = 2; j <= 12; ++j, power *= x) sum += (j % 2 == 0 ? -power : power) / j;
  return sum;
}

double group_gap(const FitState& s, int f, int l, double T) {
  if (l == f) return 0.0;
  const LargeVectorXd& w = s.weight();
  int r = f;
  for (int k = f; k <= l; ++k)
    if (w[k] > w[r]) r = k;
  const double per_risk = w[r] / s.rho[r];
  double second = 0.0, linear = 0.0;
  for (int k = f; k <= l; ++k) {
    if (k == r) continue;
    const double D = s.eta[k] - s.eta[r];
    if (std::fabs(D) <= kSeries) second += w[k] * expm1_less_linear(D);
    else if (s.uniform) second += (s.rho[k] * per_risk - w[k]) - w[k] * D;
    else second += w[k] * (std::expm1(D) - D);
    linear += w[k] * D;
  }
  const double x = (linear + second) / T;
  if (std::fabs(x) <= kSeries) return T * log1p_less_linear(x) + second;
  // Farther out the two first-order parts no longer nearly cancel.
  if (std::isfinite(x)) return T * std::log1p(x) - linear;
  double top = 0.0;
  for (int k = f; k <= l; ++k) top = std::max(top, s.eta[k] - s.eta[r]);
  double sum = 0.0;
  for (int k = f; k <= l; ++k) sum += (w[k] / T) * std::exp(s.eta[k] - s.eta[r] - top);
  return T * (top + std::log(sum)) - linear;
}

// sum_k log1p(y / share_k) over the rows of group [f, l], share_k = 1 - s_k
// (1 under Breslow): one logarithm of the product of the factors where y is
// not small against 1, where the factors keep y's digits; else term by term.
double outside_terms(const Ordering& o, int f, int l, double y) {
  const int d = l + 1 - f;
  if (!o.efron) return d * std::log1p(y);
  const double* s = o.scaling.data() + f;
  if (y >= 1.0 / 64) return log_product([=](int j) { return 1.0 + y / (1.0 - s[j]); }, d);
  double sum = 0.0;
  for (int j = 0; j < d; ++j) sum += std::log1p(y / (1.0 - s[j]));
  return sum;
}

// outside / G for a group [f, l] of a fit in several units, whose own risk G
// may lie far below its units (a larger risk at risk set them): G is formed
// anew in units of its own, 2^g, and the ratio carried as its logarithm where
// it would overflow.
struct OutsideRatio {
  double value, log;  // log is used where value overflows
};

OutsideRatio outside_ratio(const FitState& s, int f, int l, double outside) {
  int g = kNoRisk;
  for (int k = f; k <= l; ++k) g = std::max(g, risk_exponent(s.eta[k], s.weight()[k]));
  double own = 0.0;
  for (int k = f; k <= l; ++k) own += scaled_risk(s.eta[k], s.weight()[k], g);
  const long shift = static_cast<long>(s.exponent[f]) - g;
  const double ratio = outside / own;
  return OutsideRatio{times_power_of_two(ratio, shift), std::log(ratio) + shift * std::log(2.0)};
}

// sum_k log1p(y / share_k) where y overflows: log y - log share_k, the
// remaining log1p(share_k / y) below 2^-1000.
double outside_terms_of_log(const Ordering& o, int f, int l, double log_y) {
  double sum = 0.0;
  for (int k = f; k <= l; ++k) sum += log_y - (o.efron ? std::log1p(-o.scaling[k]) : 0.0);
  return sum;
}

double deviance_by_groups(const Ordering& o, const FitState& s, const double* outside) {
  const int n = static_cast<int>(s.eta.size());
  double sum = 0.0;
  for (int f = 0; f < n; f = o.last[f] + 1) {
    if (!counted(s, f)) continue;
    // Every row of a counted group is an event of positive weight.
    const int l = o.last[f];
    double T = 0.0;
    for (int k = f; k <= l; ++k) T += s.weight()[k];
    double terms;
    if (s.uniform) {
      double G = 0.0;
      for (int k = f; k <= l; ++k) G += s.rho[k];
      terms = outside_terms(o, f, l, outside[f] / G);
    } else {
      const OutsideRatio y = outside_ratio(s, f, l, outside[f]);
      terms = std::isinf(y.value) ? outside_terms_of_log(o, f, l, y.log)
                                  : outside_terms(o, f, l, y.value);
    }
    sum += 2.0 * (s.wbar()[f] * terms + group_gap(s, f, l, T));
  }
  return sum;
}

// The second half of to_observation_order: x already in the blocked order
// (entry slot[k] for event-order position k) into observation order.
void unstage(const Ordering& o, const LargeVectorXd& staged, VecRef out) {
  const Eigen::Index n = staged.size();
  for (Eigen::Index j = 0; j < n; ++j) out[o.target[j]] = staged[j];
}

// The largest and least eta over the rows of positive weight.
struct EtaSpan {
  double top = -HUGE_VAL, bottom = HUGE_VAL;
};

// eta into the fit's event order, through the blocked order, and its span,
// found on the way rather than in passes of their own.
EtaSpan eta_into_event_order(const Ordering& o, ConstVecRef eta, LargeVectorXd& staged,
                             FitState& s) {
  s.eta.resize(eta.size());
  EtaSpan span;
  partlik_detail::event_order_into(o, eta, staged, s.eta.data(), [&](Eigen::Index k, double x) {
    if (s.weight()[k] > 0) {
      span.top = std::max(span.top, x);
      span.bottom = std::min(span.bottom, x);
    }
  });
  return span;
}

// eta (event order) less its largest value over the rows of positive weight,
// and the span of those rows' risks. Spreads beyond 2^28 are refused: the
// groups' exponents are 32-bit integers.
RiskRange centre(const Ordering& o, FitState& s, const EtaSpan& span) {
  const Eigen::Index n = s.eta.size();
  const double top = std::isfinite(span.top) ? span.top : 0.0;
  s.eta_max = top;
  for (Eigen::Index k = 0; k < n; ++k) {
    s.eta[k] -= top;
    if (s.weight()[k] > 0 && !(s.eta[k] >= -268435456.0))
      partlik_detail::fail_at(partlik_detail::kSpread, o.event_order[k]);
  }
  // Rounding is monotone, so the least of the differences is the difference
  // of the least.
  const double lowest = std::isfinite(span.bottom) ? span.bottom - top : 0.0;
  return RiskRange{lowest, s.weights->heaviest, s.weights->lightest};
}

}  // namespace

Partlik::Partlik(ConstVecRef start, ConstVecRef event, ConstIntRef status, ConstVecRef weight,
                 bool efron, const Workers& workers)
    : order_(make_ordering(start, event, status, weight, efron, workers)) {}

RiskSetLayout Partlik::layout() const {
  return RiskSetLayout{order_.first.data(),     order_.last.data(),        order_.scaling.data(),
                       order_.start_map.data(), order_.entries_before.data(),
                       order_.entry_rank.data(), n_obs(), order_.n_entries,
                       order_.have_start_times};
}

FitRisks Partlik::risks() const {
  FitRisks r{state_.eta.data(), state_.weight().data(), state_.exponent.data(),
              state_.rho.data(), false};
  r.uniform = state_.uniform;
  return r;
}

FitOutput Partlik::fit(ConstVecRef eta, ConstVecRef weight) {
  FitOutput out;
  out.gradient.resize(n_obs());
  out.diag_hessian.resize(n_obs());
  const FitValues values = fit_into(eta, weight, out.gradient, out.diag_hessian);
  out.deviance = values.deviance;
  out.loglik_sat = values.loglik_sat;
  return out;
}

FitValues Partlik::fit_into(ConstVecRef eta, ConstVecRef weight, VecRef gradient,
                            VecRef diag_hessian, const Workers& workers) {
  const FitValues out = fit_pending(eta, weight, gradient, diag_hessian, workers);
  commit();
  return out;
}

FitValues Partlik::fit_pending(ConstVecRef eta, ConstVecRef weight, VecRef gradient_out,
                               VecRef hessian_out, const Workers& workers) {
  const int n = n_obs();
  partlik_detail::check_fit_lengths(eta, weight, n);
  // The weights of the last fit, as every step of a Newton fit passes them,
  // keep their terms and their checks; then an eta whose sum is finite has no
  // NaN or infinite entry. Anything else goes through the checks that name
  // the first offending entry.
  const bool kept = state_.weights && same_values(weight, state_.weights->given);
  if (!(kept && std::isfinite(eta.sum()))) partlik_detail::check_fit_values(eta, weight);
  FitState& s = spare_;
  s.fitted = false;
  // One staging vector serves every move between the two orders; the last
  // moves two vectors, the second of which the spent `outside` stages.
  LargeVectorXd& staged = fit_scratch_.staged;
  s.weights = kept ? state_.weights : weight_terms(order_, weight, staged);
  const RiskRange range = centre(order_, s, eta_into_event_order(order_, eta, staged, s));
  s.exponent.resize(n);
  s.rho.resize(n);
  s.risk_sum.resize(n);
  // Its buffer first holds each group's risk set outside the group, which
  // the deviance reads before the gradient takes it.
  LargeVectorXd& outside = fit_scratch_.outside;
  outside.resize(n);
  workers.check();
  s.uniform = fit_risk_sums(layout(), s.eta.data(), s.weight().data(), range, order_.efron,
                            s.exponent.data(), s.rho.data(), s.risk_sum.data(),
                            outside.data());
  FitValues out;
  out.loglik_sat = s.loglik_sat();
  out.deviance = deviance_by_groups(order_, s, outside.data());
  if (!std::isfinite(out.deviance))
    partlik_detail::fail("the deviance at this eta is beyond double precision");

  const RiskSetLayout L = layout();
  FitRisks r{s.eta.data(), s.weight().data(), s.exponent.data(), s.rho.data(), false};
  r.uniform = s.uniform;
  s.expected.resize(n);
  workers.check();
  // Without the per-row outputs (a Newton step) the second sums are not formed.
  // With them, the event sums write the gradient and the diagonal Hessian
  // straight into the blocked order as they reach each row, and both leave
  // for observation order in one pass.
  const bool per_row = gradient_out.size() > 0;
  const RowOutputs rows{order_.slot.data(), order_.status.data(), outside.data(), staged.data()};
  fit_event_sums(L, r, s.wbar().data(), s.risk_sum.data(), order_.efron, s.expected.data(),
                 per_row ? &rows : nullptr);

  s.fitted = true;
  if (per_row) unstage_row_outputs(gradient_out, hessian_out);
  return out;
}

// The gradient and diagonal Hessian, staged in the blocked order by the event
// sums, into observation order.
void Partlik::unstage_row_outputs(VecRef gradient_out, VecRef hessian_out) const {
  const int n = n_obs();
  const LargeVectorXd& hessian = fit_scratch_.staged;
  const LargeVectorXd& gradient = fit_scratch_.outside;
  for (int j = 0; j < n; ++j) {
    const int i = order_.target[j];
    hessian_out[i] = hessian[j];
    gradient_out[i] = gradient[j];
  }
}

void Partlik::information_product(ConstVecRef v, VecRef out, ProductScratch& w) const {
  const int n = n_obs();
  if (v.size() != n)
    throw std::length_error("reverse_cumsums: event_buffer size must be one more than input's.");
  const FitState& s = state_;
  partlik_detail::to_event_order(order_, v, w.staged, w.v);
  w.hazard.resize(n);
  // The risk-set sums t of v * risk give the hazard terms wbar t / R^2; the
  // event sums of those, less expected * v, are the product (blocked order).
  const FitSums sums{s.wbar().data(), s.risk_sum.data(), s.expected.data()};
  information_sums(layout(), risks(), sums, w.v.data(), order_.efron, order_.slot.data(),
                   w.hazard.data(), w.staged.data());
  unstage(order_, w.staged, out);
}

void Partlik::information_derivative_product(ConstVecRef u, ConstVecRef v, VecRef out) const {
  const int n = n_obs();
  if (u.size() != n || v.size() != n)
    throw std::length_error("reverse_cumsums: event_buffer size must be one more than input's.");
  const FitState& s = state_;
  const RiskSetLayout L = layout();
  const FitRisks r = risks();
  const Eigen::VectorXd u_e = partlik_detail::to_event_order(order_, u);
  const Eigen::VectorXd v_e = partlik_detail::to_event_order(order_, v);
  const Eigen::VectorXd uv_e = u_e.cwiseProduct(v_e);
  Eigen::VectorXd T_v(n), T_u(n), T_uv(n);
  risk_set_sums(L, r, v_e.data(), order_.efron, T_v.data());
  risk_set_sums(L, r, u_e.data(), order_.efron, T_u.data());
  risk_set_sums(L, r, uv_e.data(), order_.efron, T_uv.data());

  // The event sums of wbar * c / R^2 for the three moments c.
  Eigen::VectorXd y(n), A(n), B(n), K(n);
  auto event_sum = [&](Eigen::VectorXd& result, auto moment) {
    for (int k = 0; k < n; ++k) {
      const double R = s.risk_sum[k];
      y[k] = counted(s, k) ? s.wbar()[k] * moment(k, R) / (R * R) : 0.0;
    }
    event_sums(L, r, y.data(), 1, order_.efron, result.data());
  };
  event_sum(A, [&](int k, double) { return T_v[k]; });
  event_sum(B, [&](int k, double) { return T_u[k]; });
  event_sum(K, [&](int k, double R) { return (2.0 * T_v[k] * T_u[k]) / R - T_uv[k]; });
  for (int k = 0; k < n; ++k)
    K[k] = s.expected[k] * u_e[k] * v_e[k] + ((K[k] - u_e[k] * A[k]) - v_e[k] * B[k]);
  out = partlik_detail::to_observation_order(order_, K);
}
