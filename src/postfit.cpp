// Owns the quantities read off a fit (postfit.h): baseline hazard, expected events,
// score and Schoenfeld residuals, risk-set variances, and the engine's concordance.
#include "postfit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "errors.h"
#include "model.h"
#include "stratified.h"

namespace {

using partlik_detail::counted;

// A logic_error, not an invalid_argument: the arguments may be fine, but the call came before the
// fit state it reads was computed.
void require_fit(const Partlik& model, const char* method) {
  if (!model.state().fitted) throw std::logic_error(std::string(method) + ": call compute_deviance first");
}

void require_length(Eigen::Index len, Eigen::Index n, const char* message) {
  if (len != n) throw std::invalid_argument(message);
}

// Mean over each tie group of x (event order), written to every row of the group.
Eigen::VectorXd group_means(const Ordering& o, const Eigen::VectorXd& x) {
  const int n = static_cast<int>(x.size());
  Eigen::VectorXd out(n);
  // Steps from group to group through last. A group at rows 2 to 4 has f = 2 and d = 3, its mean
  // goes to all three rows, and the next group starts at 5. A row tied with nothing is a group of
  // one and keeps its value.
  for (int f = 0; f < n; f = o.last[f] + 1) {
    const int d = o.last[f] + 1 - f;
    out.segment(f, d).setConstant(x.segment(f, d).sum() / d);
  }
  return out;
}

// Risk-weighted mean of x (observation order) over the risk set of every
// counted row (0 elsewhere), event order.
Eigen::VectorXd event_means(const Partlik& m, const Eigen::VectorXd& x) {
  const int n = m.n_obs();
  const FitState& s = m.state();
  // The risk-set sums run along event order, so x is permuted first and the result stays in that
  // order. Callers index it with k, not with the observation number.
  const Eigen::VectorXd x_e = partlik_detail::to_event_order(m.ordering(), x);
  Eigen::VectorXd sums(n);
  risk_set_sums(m.layout(), m.risks(), x_e.data(), m.ordering().efron, sums.data());
  // Starting from zero and dividing only at counted rows keeps an uncounted row's risk_sum out of
  // any quotient.
  Eigen::VectorXd xbar = Eigen::VectorXd::Zero(n);
  for (int k = 0; k < n; ++k)
    if (counted(s, k)) xbar[k] = sums[k] / s.risk_sum[k];
  return xbar;
}

// The martingale residual delta * w - expected of every row, event order.
Eigen::VectorXd martingale(const Partlik& m) {
  // A censored row has status 0, so its residual is just minus its expected events.
  const FitState& s = m.state();
  return m.ordering().status.vec().cast<double>().cwiseProduct(s.weight().vec()) - s.expected.vec();
}

}  // namespace

// Returns one entry per counted tie group, in event order. The increments and the running total
// are both checked for overflow, so a caller gets an error instead of an infinite hazard.
BaselineHazard Partlik::baseline_hazard() const {
  const int n = n_obs();
  require_fit(*this, "baseline_hazard");
  const FitState& s = state_;
  std::vector<double> times, increments;
  for (int f = 0; f < n; f = order_.last[f] + 1) {
    // The group's first row decides for the whole group: when it is not counted, the loop steps
    // past every row up to last[f].
    if (!counted(s, f)) continue;
    double sum = 0.0;
    // Each tied row is divided by its own risk_sum, as the denominators can differ within a group.
    // With wbar 1 on both rows and risk sums 4 and 3, the sum is 0.25 + 0.333 = 0.583.
    for (int k = f; k <= order_.last[f]; ++k) sum += s.wbar()[k] / s.risk_sum[k];
    // Back from the group's units to the risks at eta = 0, in one step: the
    // units alone may lie beyond double range when eta_max does too.
    times.push_back(order_.event_time[f]);
    increments.push_back(times_exp(sum, -s.eta_max, -static_cast<long>(s.exponent[f])));
    if (std::isinf(increments.back()))
      partlik_detail::fail("the baseline hazard at eta = 0 is beyond double precision; shift eta towards 0");
  }
  const int m = static_cast<int>(times.size());
  BaselineHazard out;
  out.time = Eigen::Map<const Eigen::VectorXd>(times.data(), m);
  out.hazard = Eigen::Map<const Eigen::VectorXd>(increments.data(), m);
  out.cumulative_hazard.resize(m);
  double running = 0.0;
  // Finite increments can still add up to infinity. Once running is infinite, adding finite terms
  // leaves it so, and one test after the loop is enough.
  for (int i = 0; i < m; ++i) out.cumulative_hazard[i] = running += out.hazard[i];
  if (m > 0 && std::isinf(running))
    partlik_detail::fail("the cumulative baseline hazard at eta = 0 is beyond double precision; shift eta towards 0");
  // A single model labels its rows with stratum 0; the stratified version writes its own labels
  // instead of these.
  out.stratum.setZero(m);
  return out;
}

Eigen::VectorXd Partlik::expected_events() const {
  require_fit(*this, "expected_events");
  const int n = n_obs();
  const FitState& s = state_;
  // Per unit of case weight: exp(eta) times the hazard over the time at risk.
  Eigen::VectorXd h(n), per_unit(n);
  // The hazard jump of each row, with zero where the row is not counted, so that event_sums adds
  // nothing there.
  for (int k = 0; k < n; ++k) h[k] = counted(s, k) ? s.wbar()[k] / s.risk_sum[k] : 0.0;
  FitRisks unit = risks();
  // Set on a local copy, so the sums leave out the case weights. Dividing the weighted expected
  // events by the weight instead would give 0/0 for a row of weight zero.
  unit.unit_weight = true;
  event_sums(layout(), unit, h.data(), 1, order_.efron, per_unit.data());
  for (int k = 0; k < n; ++k)
    if (std::isinf(per_unit[k]))
      partlik_detail::fail("expected events beyond double precision; shift eta towards 0");
  return partlik_detail::to_observation_order(order_, per_unit);
}

// The residual w * delta * (x - xbar) minus the row's risk-weighted sum of (x - xbar) * hazard is
// regrouped by x. The x terms collect into the martingale residual times x; what remains is minus
// the event's mean xbar times w, plus acc, the accumulated xbar * hazard.
Eigen::VectorXd Partlik::score_residuals(const Eigen::VectorXd& x, const Workers&) const {
  const int n = n_obs();
  require_fit(*this, "score_residuals");
  require_length(x.size(), n, "score_residuals: x must have one entry per observation");
  const FitState& s = state_;
  const Eigen::VectorXd xbar = event_means(*this, x);
  Eigen::VectorXd g(n), acc(n);
  for (int k = 0; k < n; ++k) g[k] = counted(s, k) ? xbar[k] * s.wbar()[k] / s.risk_sum[k] : 0.0;
  event_sums(layout(), risks(), g.data(), 1, order_.efron, acc.data());
  const Eigen::VectorXd mean_xbar = group_means(order_, xbar);
  const Eigen::VectorXd mart = martingale(*this);
  Eigen::VectorXd result(n);
  for (int k = 0; k < n; ++k) {
    // Two indexings meet here: k is the event-order position used by the state and the sums, i the
    // observation that x and result are indexed by.
    const int i = order_.event_order[k];
    const double w = s.weight()[k];
    const double u = order_.status[k] == 1 && w > 0 ? mean_xbar[k] * w : 0.0;
    result[i] = mart[k] * x[i] - u + acc[k];
  }
  return result;
}

Eigen::VectorXd Partlik::schoenfeld_residuals(const Eigen::VectorXd& x, const Workers&) const {
  const int n = n_obs();
  require_fit(*this, "schoenfeld_residuals");
  require_length(x.size(), n, "schoenfeld_residuals: x must have one entry per observation");
  // Tied events share one mean, the average of their rows' risk-set means. If that average is 3.5,
  // tied events with x = 3 and x = 5 get -0.5 and 1.5. The residuals are not multiplied by the
  // case weight, and uncounted rows stay zero.
  const Eigen::VectorXd mean_xbar = group_means(order_, event_means(*this, x));
  Eigen::VectorXd result = Eigen::VectorXd::Zero(n);
  for (int k = 0; k < n; ++k) {
    if (!counted(state_, k)) continue;
    const int i = order_.event_order[k];
    result[i] = x[i] - mean_xbar[k];
  }
  return result;
}

Eigen::VectorXd Partlik::risk_set_variance(const Eigen::VectorXd& z, const Workers&) const {
  const int n = n_obs();
  require_fit(*this, "risk_set_variance");
  require_length(z.size(), n, "risk_set_variance: z must have one entry per observation");
  // Variances do not see a shift of z: about the median of the rows at risk
  // the running means round at z's spread there, not at its size
  // (z = 1e8 + small), whatever the rows at risk nowhere hold.
  Eigen::VectorXd z_e = partlik_detail::to_event_order(order_, z);
  z_e.array() -= partlik_detail::median_where(z_e, partlik_detail::at_risk_somewhere(order_, state_));
  Eigen::VectorXd v(n);
  risk_set_variances(layout(), risks(), z_e.data(), order_.efron, v.data());
  // Has to come before the group means, which average over every row of a group and would
  // otherwise take in whatever the sweep left at uncounted rows.
  for (int k = 0; k < n; ++k)
    if (!counted(state_, k)) v[k] = 0.0;
  const Eigen::VectorXd mean_v = group_means(order_, v);
  Eigen::VectorXd result = Eigen::VectorXd::Zero(n);
  for (int k = 0; k < n; ++k)
    if (counted(state_, k)) result[order_.event_order[k]] = mean_v[k];
  return result;
}

// Collects the strata's hazards first, because the output can be sized only once each one's number
// of event times is known. Strata with 3 and 2 times then fill rows 0 to 2 and 3 to 4. The
// cumulative hazard starts again in each stratum.
BaselineHazard StratifiedPartlik::baseline_hazard() const {
  std::vector<BaselineHazard> parts;
  int total = 0;
  for (const auto& model : models_) {
    parts.push_back(model->baseline_hazard());
    total += static_cast<int>(parts.back().time.size());
  }
  BaselineHazard out;
  out.time.resize(total);
  out.hazard.resize(total);
  out.cumulative_hazard.resize(total);
  out.stratum.resize(total);
  int row = 0;
  for (std::size_t s = 0; s < parts.size(); ++s) {
    const int m = static_cast<int>(parts[s].time.size());
    out.time.segment(row, m) = parts[s].time;
    out.hazard.segment(row, m) = parts[s].hazard;
    out.cumulative_hazard.segment(row, m) = parts[s].cumulative_hazard;
    out.stratum.segment(row, m).setConstant(strata_[s]);
    row += m;
  }
  return out;
}

Eigen::VectorXd StratifiedPartlik::expected_events() const {
  // One vector over all observations; each stratum's values, in that stratum's own order, are
  // scattered to the places its observations hold in the full data.
  Eigen::VectorXd result = Eigen::VectorXd::Zero(n_);
  for (int s = 0; s < static_cast<int>(strata_.size()); ++s)
    scatter(models_[s]->expected_events(), s, result);
  return result;
}

Eigen::VectorXd StratifiedPartlik::score_residuals(const Eigen::VectorXd& x,
                                                   const Workers& workers) const {
  // Checked against the full n_ here, since the check inside each stratum's model sees only that
  // stratum's part of x.
  require_length(x.size(), n_, "score_residuals: x must have one entry per observation");
  // The workers go to scatter_each; the call inside a stratum takes the default Workers.
  return scatter_each(x, workers, [](const Partlik& m, const Eigen::VectorXd& xs) {
    return m.score_residuals(xs);
  });
}

Eigen::VectorXd StratifiedPartlik::schoenfeld_residuals(const Eigen::VectorXd& x,
                                                        const Workers& workers) const {
  require_length(x.size(), n_,
                 "schoenfeld_residuals: x must have one entry per observation");
  return scatter_each(x, workers, [](const Partlik& m, const Eigen::VectorXd& xs) {
    return m.schoenfeld_residuals(xs);
  });
}

Eigen::VectorXd StratifiedPartlik::risk_set_variance(const Eigen::VectorXd& z,
                                                     const Workers& workers) const {
  require_length(z.size(), n_, "risk_set_variance: z must have one entry per observation");
  return scatter_each(z, workers, [](const Partlik& m, const Eigen::VectorXd& zs) {
    return m.risk_set_variance(zs);
  });
}

namespace {

// The lengths agree and no key is NaN; false when there is nothing to count.
bool concordance_input(ConstVecRef pred, ConstVecRef start, ConstVecRef event,
                       ConstIntRef status, ConstVecRef weight) {
  const int n = static_cast<int>(pred.size());
  if (start.size() != n || event.size() != n || status.size() != n || weight.size() != n)
    throw std::invalid_argument(
        "concordance: pred, start, event, status and weight must have the same length");
  // No observations is not an error: model_concordance turns the false into (0, 0).
  if (n == 0) return false;
  // The sorts and the tie scan need totally ordered keys.
  for (int i = 0; i < n; ++i) {
    // Infinite values pass, as they still have a place in the order; NaN compares false with
    // everything and has none.
    if (std::isnan(pred[i]))
      partlik_detail::fail_at("pred must not be NA or NaN", i);
    if (std::isnan(start[i]) || std::isnan(event[i]))
      partlik_detail::fail_at("start and stop times must not be NaN", i);
  }
  return true;
}

}  // namespace

// coxph's pair counts read as the engine's pair: concordant pairs and half
// those tied in x, over all pairs not tied in y.
std::pair<double, double> model_concordance(const Partlik& m, ConstVecRef pred, ConstVecRef weight,
                                            const Workers& workers) {
  const Ordering& o = m.ordering();
  if (!concordance_input(pred, o.start, o.event, o.status_given, weight)) return {0.0, 0.0};
  const ConcordanceCounts c = concordance_counts(m, pred, weight, false, workers);
  // Returns the two sums and leaves the division to the caller. With 6 concordant pairs, 2
  // discordant and 2 tied in x, the result is (7, 10), a concordance of 0.7.
  return {c.count[0] + 0.5 * c.count[2], c.count[0] + c.count[1] + c.count[2]};
}

std::pair<double, double> StratifiedPartlik::concordance(ConstVecRef pred, ConstVecRef weight,
                                                         const Workers& workers) const {
  const char* const message = "concordance: pred and weight must have one entry per observation";
  if (pred.size() != n_obs() || pred.size() != weight.size()) throw std::invalid_argument(message);
  std::vector<std::pair<double, double>> parts(strata_.size());
  // Each task writes only its own slot of parts, so no lock is needed. The slots are added
  // afterwards in stratum order, which keeps the rounding independent of the thread schedule.
  parallel_for(workers, n_strata(), [&](int s, int) {
    parts[static_cast<std::size_t>(s)] =
        model_concordance(*models_[s], gather(pred, s), gather(weight, s));
  });
  std::pair<double, double> result(0.0, 0.0);
  // Only pairs within a stratum are compared. Adding numerators and denominators separately
  // weights each stratum by its comparable pairs, and one with none adds nothing.
  for (const auto& part : parts) {
    result.first += part.first;
    result.second += part.second;
  }
  return result;
}

std::pair<double, double> Partlik::concordance(ConstVecRef pred, ConstVecRef weight,
                                               const Workers& workers) const {
  if (pred.size() != n_obs() || weight.size() != n_obs())
    throw std::invalid_argument("concordance: pred and weight must have one entry per observation");
  return model_concordance(*this, pred, weight, workers);
}
