#include "postfit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels.h"
#include "model.h"
#include "stratified.h"

namespace {

void require_fit(const Partlik& model, const char* method) {
  if (model.eta.size() != model.n_obs())
    throw std::logic_error(std::string(method) + ": call compute_deviance first");
}

void require_length(Eigen::Index len, Eigen::Index n, const char* message) {
  if (len != n) throw std::invalid_argument(message);
}

double mean_of(const Eigen::VectorXd& x) {
  return x.size() > 0 ? x.sum() / static_cast<double>(x.size()) : 0.0;
}

// Risk-set sums of an observation-order vector, with temporaries of their own.
Eigen::VectorXd risk_set_sums(ConstVecRef x, const CoxContext& ctx) {
  const Eigen::Index n = x.size();
  Eigen::VectorXd out(n), event_buffer(n + 1), start_buffer(n + 1);
  sum_over_risk_set(x, ctx, out, event_buffer, start_buffer);
  return out;
}

// Status 1, positive case weight, positive risk-set sum.
bool counted_event(const Partlik& m, int k, double risk_sum) {
  return m.status_sorted[k] == 1 && m.sample_weight[m.event_order[k]] > 0 && risk_sum > 0;
}

// Mean over k's tie group of a quantity given by its forward cumulative sum F.
double group_mean(const Eigen::VectorXd& F, const CoxContext& ctx, int k) {
  const int f = ctx.first[k], l = ctx.last[k];
  return (F[l + 1] - F[f]) / static_cast<double>(l + 1 - f);
}

// Risk-weighted mean of x at every counted event (0 elsewhere), event order.
Eigen::VectorXd event_means(const Partlik& m, const CoxContext& ctx, const Eigen::VectorXd& x) {
  const int n = m.n_obs();
  const Eigen::VectorXd S = risk_set_sums(x.cwiseProduct(m.weighted_risk), ctx);
  const WorkBuffer& R = m.risk_sum_buffers[0];
  Eigen::VectorXd xbar = Eigen::VectorXd::Zero(n);
  for (int k = 0; k < n; ++k)
    if (counted_event(m, k, R[k])) xbar[k] = S[k] / R[k];
  return xbar;
}

Eigen::VectorXd cumsum_of(const Eigen::VectorXd& x) {
  Eigen::VectorXd F(x.size() + 1);
  forward_cumsum(x, F);
  return F;
}

}  // namespace

BaselineHazard Partlik::baseline_hazard() const {
  const int n = n_obs();
  require_fit(*this, "baseline_hazard");
  const CoxContext ctx = get_context();
  const Eigen::VectorXd R = risk_set_sums(weighted_risk, ctx);
  Eigen::VectorXd y(n);
  for (int k = 0; k < n; ++k) y[k] = status_sorted[k] * sample_weight[event_order[k]];
  const Eigen::VectorXd F = cumsum_of(y);
  const double e = n > 0 ? std::exp(-mean_of(eta)) : 1.0;

  std::vector<double> times, increments;
  int remembered = -1;
  for (int k = 0; k < n; ++k) {
    if (!counted_event(*this, k, R[k])) continue;
    const double inc = group_mean(F, ctx, k) * e / R[k];
    if (first[k] == remembered) {
      increments.back() += inc;
    } else {
      times.push_back(event_sorted[k]);
      increments.push_back(0.0 + inc);
      remembered = first[k];
    }
  }
  const int m = static_cast<int>(times.size());
  BaselineHazard out;
  out.time = Eigen::Map<const Eigen::VectorXd>(times.data(), m);
  out.hazard = Eigen::Map<const Eigen::VectorXd>(increments.data(), m);
  out.cumulative_hazard.resize(m);
  double running = 0.0;
  for (int i = 0; i < m; ++i) out.cumulative_hazard[i] = running += out.hazard[i];
  out.stratum.setZero(m);
  return out;
}

Eigen::VectorXd Partlik::expected_events() const {
  const int n = n_obs();
  require_fit(*this, "expected_events");
  const CoxContext ctx = get_context();
  const WorkBuffer& R = risk_sum_buffers[0];
  Eigen::VectorXd h = Eigen::VectorXd::Zero(n);
  for (int k = 0; k < n; ++k)
    if (counted_event(*this, k, R[k])) h[k] = tie_weight_mean[k] / R[k];
  const Eigen::VectorXd acc = partlik_detail::risk_set_accumulate(ctx, h, efron);
  const double eta_mean = mean_of(eta);
  Eigen::VectorXd result(n);
  for (int k = 0; k < n; ++k) {
    const int i = event_order[k];
    result[i] = std::exp(eta[i] - eta_mean) * acc[k];
  }
  return result;
}

Eigen::VectorXd Partlik::score_residuals(const Eigen::VectorXd& x) const {
  const int n = n_obs();
  require_fit(*this, "score_residuals");
  require_length(x.size(), n, "score_residuals: x must have one entry per observation");
  const CoxContext ctx = get_context();
  const WorkBuffer& R = risk_sum_buffers[0];
  const WorkBuffer& W = event_order_copies[1];
  const WorkBuffer& V = event_order_copies[2];
  const Eigen::VectorXd xbar = event_means(*this, ctx, x);
  Eigen::VectorXd g = Eigen::VectorXd::Zero(n);
  for (int k = 0; k < n; ++k)
    if (counted_event(*this, k, R[k])) g[k] = xbar[k] * tie_weight_mean[k] / R[k];
  const Eigen::VectorXd acc = partlik_detail::risk_set_accumulate(ctx, g, efron);
  const Eigen::VectorXd G = cumsum_of(xbar);

  Eigen::VectorXd result(n);
  for (int k = 0; k < n; ++k) {
    const int i = event_order[k];
    const int f = first[k], l = last[k];
    const double u = (status_sorted[k] == 1 && W[k] > 0)
                         ? (G[l + 1] - G[f]) * W[k] / static_cast<double>(l + 1 - f)
                         : 0.0;
    result[i] = gradient[i] * (-0.5) * x[i] - u + V[k] * acc[k];
  }
  return result;
}

Eigen::VectorXd Partlik::schoenfeld_residuals(const Eigen::VectorXd& x) const {
  const int n = n_obs();
  require_fit(*this, "schoenfeld_residuals");
  require_length(x.size(), n, "schoenfeld_residuals: x must have one entry per observation");
  const CoxContext ctx = get_context();
  const WorkBuffer& R = risk_sum_buffers[0];
  const Eigen::VectorXd D = cumsum_of(event_means(*this, ctx, x));
  Eigen::VectorXd result = Eigen::VectorXd::Zero(n);
  for (int k = 0; k < n; ++k) {
    if (!counted_event(*this, k, R[k])) continue;
    const int i = event_order[k];
    result[i] = x[i] - group_mean(D, ctx, k);
  }
  return result;
}

Eigen::VectorXd Partlik::risk_set_variance(const Eigen::VectorXd& z) const {
  const int n = n_obs();
  require_fit(*this, "risk_set_variance");
  require_length(z.size(), n, "risk_set_variance: z must have one entry per observation");
  const CoxContext ctx = get_context();
  const Eigen::VectorXd zc = z.array() - mean_of(z);
  const Eigen::VectorXd a = zc.cwiseProduct(weighted_risk);
  const Eigen::VectorXd A = risk_set_sums(a, ctx);
  const Eigen::VectorXd B = risk_set_sums(zc.cwiseProduct(a), ctx);
  const WorkBuffer& S = risk_sum_buffers[0];
  const WorkBuffer& W = event_order_copies[1];
  auto counted = [&](int k) { return status_sorted[k] == 1 && W[k] > 0 && S[k] > 0; };

  Eigen::VectorXd u = Eigen::VectorXd::Zero(n);
  for (int k = 0; k < n; ++k) {
    if (!counted(k)) continue;
    const double q = B[k] / S[k] - (A[k] / S[k]) * (A[k] / S[k]);
    u[k] = q < 0 ? 0.0 : q;
  }
  const Eigen::VectorXd U = cumsum_of(u);
  Eigen::VectorXd result = Eigen::VectorXd::Zero(n);
  for (int k = 0; k < n; ++k)
    if (counted(k)) result[event_order[k]] = group_mean(U, ctx, k);
  return result;
}

BaselineHazard StratifiedPartlik::baseline_hazard() const {
  std::vector<BaselineHazard> parts;
  int total = 0;
  for (const auto& model : stratum_models) {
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
    out.stratum.segment(row, m).setConstant(unique_strata[s]);
    row += m;
  }
  return out;
}

Eigen::VectorXd StratifiedPartlik::expected_events() const {
  Eigen::VectorXd result = Eigen::VectorXd::Zero(eta.size());
  for (int s = 0; s < static_cast<int>(unique_strata.size()); ++s)
    scatter(stratum_models[s]->expected_events(), s, result);
  return result;
}

Eigen::VectorXd StratifiedPartlik::score_residuals(const Eigen::VectorXd& x) const {
  require_length(x.size(), eta.size(), "score_residuals: x must have one entry per observation");
  return scatter_each(x, [](const Partlik& m, const Eigen::VectorXd& xs) {
    return m.score_residuals(xs);
  });
}

Eigen::VectorXd StratifiedPartlik::schoenfeld_residuals(const Eigen::VectorXd& x) const {
  require_length(x.size(), eta.size(),
                 "schoenfeld_residuals: x must have one entry per observation");
  return scatter_each(x, [](const Partlik& m, const Eigen::VectorXd& xs) {
    return m.schoenfeld_residuals(xs);
  });
}

Eigen::VectorXd StratifiedPartlik::risk_set_variance(const Eigen::VectorXd& z) const {
  require_length(z.size(), eta.size(), "risk_set_variance: z must have one entry per observation");
  return scatter_each(z, [](const Partlik& m, const Eigen::VectorXd& zs) {
    return m.risk_set_variance(zs);
  });
}

namespace {

// Prefix sums of weights over prediction ranks in a tree of fan-out eight: a
// node is one cache line of eight doubles, so an update or a query touches one
// line per level (seven levels for a million ranks) where a binary indexed tree
// touches twenty scattered ones. The running total is kept beside it.
class RankTree {
 public:
  explicit RankTree(std::int64_t K) {
    std::int64_t size = K;
    do {
      const std::int64_t padded = (size + 7) / 8 * 8;
      levels_.emplace_back(static_cast<std::size_t>(padded), 0.0);
      size = padded / 8;
    } while (size > 1);
  }
  void add(std::int64_t rank, double x) {
    for (std::vector<double>& level : levels_) {
      level[static_cast<std::size_t>(rank)] += x;
      rank >>= 3;
    }
    total += x;
  }
  // Weight with rank below q.
  double prefix(std::int64_t q) const {
    double s = 0.0;
    for (const std::vector<double>& level : levels_) {
      for (std::int64_t p = q & ~std::int64_t{7}; p < q; ++p)
        s += level[static_cast<std::size_t>(p)];
      q >>= 3;
    }
    return s;
  }
  // Weight with exactly this rank.
  double at(std::int64_t rank) const { return levels_[0][static_cast<std::size_t>(rank)]; }
  double total = 0.0;

 private:
  std::vector<std::vector<double>> levels_;
};

}  // namespace

namespace {

// The lengths agree and no key is NaN; false when there is nothing to count.
bool concordance_input(const Eigen::VectorXd& pred, ConstVecRef start, ConstVecRef event,
                       ConstIntRef status, const Eigen::VectorXd& weight) {
  const int n = static_cast<int>(pred.size());
  if (start.size() != n || event.size() != n || status.size() != n || weight.size() != n)
    throw std::invalid_argument(
        "concordance: pred, start, event, status and weight must have the same length");
  if (n == 0) return false;
  // The sorts and the tie scan need totally ordered keys.
  for (int i = 0; i < n; ++i) {
    if (std::isnan(pred[i]))
      throw std::invalid_argument("partlik: pred must not be NA or NaN (observation " +
                                  std::to_string(i + 1) + ")");
    if (std::isnan(start[i]) || std::isnan(event[i]))
      throw std::invalid_argument("partlik: start and stop times must not be NaN (observation " +
                                  std::to_string(i + 1) + ")");
  }
  return true;
}

// The sweep over J (decreasing stop time) and B (decreasing start time).
std::pair<double, double> concordance_sweep(const Eigen::VectorXd& pred, ConstVecRef start,
                                            ConstVecRef event, ConstIntRef status,
                                            const Eigen::VectorXd& weight,
                                            const std::vector<int>& J, const std::vector<int>& B) {
  const int n = static_cast<int>(pred.size());
  std::pair<double, double> result(0.0, 0.0);
  std::vector<int> dense_rank;
  const std::vector<int> P = radix_order(pred, false, &dense_rank);

  // What the sweep reads of an observation, in one 32-byte record: visiting it in
  // stop or start order costs one cache line instead of one per vector.
  struct Observation {
    double event, start, weight;
    std::int32_t rank, status;
  };
  std::vector<Observation> obs(n);
  for (int i = 0; i < n; ++i) obs[i] = {event[i], start[i], weight[i], 0, status[i]};
  for (int q = 0; q < n; ++q) obs[P[q]].rank = dense_rank[q];
  RankTree tree(static_cast<std::int64_t>(dense_rank[n - 1]) + 1);
  auto at = [&](const std::vector<int>& order, int q) -> const Observation& {
    if (q + kPrefetchDistance < n) prefetch_read(&obs[order[q + kPrefetchDistance]]);
    return obs[order[q]];
  };

  double& concordant = result.first;
  double& comparable = result.second;
  int l = 0, b = 0;
  while (l < n) {
    while (l < n && at(J, l).status == 0) {
      tree.add(obs[J[l]].rank, obs[J[l]].weight);
      ++l;
    }
    if (l >= n) break;
    const double d = obs[J[l]].event;
    int m = l;
    for (; m < n && at(J, m).event == d; ++m)
      if (obs[J[m]].status == 0) tree.add(obs[J[m]].rank, obs[J[m]].weight);
    for (; b < n && !(at(B, b).start < d); ++b) tree.add(obs[B[b]].rank, -obs[B[b]].weight);
    for (int p = l; p < m; ++p) {
      const Observation& o = obs[J[p]];
      if (o.status == 0) continue;
      const double lo = tree.prefix(o.rank), tied = tree.at(o.rank);
      concordant += o.weight * (tied * 0.5 + lo);
      comparable += o.weight * tree.total;
    }
    for (int p = l; p < m; ++p)
      if (obs[J[p]].status != 0) tree.add(obs[J[p]].rank, obs[J[p]].weight);
    l = m;
  }
  return result;
}

}  // namespace

std::pair<double, double> concordance(const Eigen::VectorXd& pred, const Eigen::VectorXd& start,
                                      const Eigen::VectorXd& event, const Eigen::VectorXi& status,
                                      const Eigen::VectorXd& weight) {
  if (!concordance_input(pred, start, event, status, weight)) return {0.0, 0.0};
  return concordance_sweep(pred, start, event, status, weight, radix_order(event, true),
                           radix_order(start, true));
}

std::pair<double, double> model_concordance(const Partlik& m, const Eigen::VectorXd& pred,
                                            const Eigen::VectorXd& weight) {
  if (!concordance_input(pred, m.start, m.event, m.status, weight)) return {0.0, 0.0};
  // The model's orders are increasing; among equal times any order will do.
  auto decreasing = [](ConstIntRef increasing) {
    std::vector<int> order(increasing.data(), increasing.data() + increasing.size());
    std::reverse(order.begin(), order.end());
    return order;
  };
  return concordance_sweep(pred, m.start, m.event, m.status, weight,
                           decreasing(m.event_order), decreasing(m.start_order));
}

std::pair<double, double> StratifiedPartlik::concordance(const Eigen::VectorXd& pred,
                                                         const Eigen::VectorXd& weight) const {
  const char* const message = "concordance: pred and weight must have one entry per observation";
  int total = 0;
  for (const auto& idx : stratum_indices) total += static_cast<int>(idx.size());
  if (pred.size() != total || pred.size() != weight.size())
    throw std::invalid_argument(message);
  std::pair<double, double> result(0.0, 0.0);
  for (int s = 0; s < static_cast<int>(unique_strata.size()); ++s) {
    const Partlik& m = *stratum_models[s];
    const Eigen::VectorXd pred_s = gather(pred, s), weight_s = gather(weight, s);
    if (pred_s.size() != m.event.size()) throw std::invalid_argument(message);
    const auto part = model_concordance(m, pred_s, weight_s);
    result.first += part.first;
    result.second += part.second;
  }
  return result;
}
