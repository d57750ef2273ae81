#include "kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

const char* const kForwardLength = "forward_cumsum: output size must be one longer than input's.";
const char* const kReverseLength =
    "reverse_cumsums: event_buffer size must be one more than input's.";

// Integer powers 0, 1, 2 are all the kernels use; multiplying is exact where pow
// would be, and much cheaper in the hot loops.
inline double int_pow(double x, int p) {
  switch (p) {
    case 0: return 1.0;
    case 1: return x;
    case 2: return x * x;
    default: return std::pow(x, static_cast<double>(p));
  }
}

// The sum of log(x) over a run of values, taken as the logarithm of their product
// kept as a mantissa and a binary exponent. Each factor adds one rounding of
// relative size 2^-53 to the product, so the sum is at least as accurate as
// adding rounded logarithms one by one, at the cost of one logarithm. A value
// outside [1e-150, 1e150] (or NaN) makes it unusable, and the caller adds the
// logarithms itself.
class LogSum {
 public:
  void add(double x) {
    if (!(x >= 1e-150 && x <= 1e150)) {
      usable_ = false;
      return;
    }
    product_ *= x;
    if (!(product_ >= 1e-150 && product_ <= 1e150)) {
      int e;
      product_ = std::frexp(product_, &e);
      exponent_ += e;
    }
  }
  bool usable() const { return usable_; }
  double value() const {
    // log 2 in two parts: exponent * hi is exact for |exponent| < 2^21.
    const double ln2_hi = 6.93147180369123816490e-01, ln2_lo = 1.90821492927058770002e-10;
    const double e = static_cast<double>(exponent_);
    return std::log(product_) + e * ln2_hi + e * ln2_lo;
  }

 private:
  double product_ = 1.0;
  long exponent_ = 0;
  bool usable_ = true;
};

}  // namespace

void forward_cumsum(ConstVecRef x, VecRef out) {
  if (out.size() != x.size() + 1) throw std::length_error(kForwardLength);
  double running = 0.0;
  out[0] = 0.0;
  for (Eigen::Index j = 0; j < x.size(); ++j) {
    running += x[j];
    out[j + 1] = running;
  }
}

void reverse_cumsums(ConstVecRef x, const CoxContext& ctx, VecRef event_buffer,
                     VecRef start_buffer) {
  const int n = static_cast<int>(x.size());
  if (event_buffer.size() != n + 1) throw std::length_error(kReverseLength);
  if (ctx.have_start_times && start_buffer.size() != n + 1)
    throw std::length_error(kReverseLength);
  double running = 0.0;
  event_buffer[n] = 0.0;
  for (int k = n - 1; k >= 0; --k) {
    if (k >= kPrefetchDistance) prefetch_read(x.data() + ctx.event_order[k - kPrefetchDistance]);
    running += x[ctx.event_order[k]];
    event_buffer[k] = running;
  }
  if (!ctx.have_start_times) return;
  running = 0.0;
  start_buffer[n] = 0.0;
  for (int m = n - 1; m >= 0; --m) {
    if (m >= kPrefetchDistance) prefetch_read(x.data() + ctx.start_order[m - kPrefetchDistance]);
    running += x[ctx.start_order[m]];
    start_buffer[m] = running;
  }
}

void sum_over_risk_set(ConstVecRef x, const CoxContext& ctx, VecRef out, VecRef event_buffer,
                       VecRef start_buffer) {
  reverse_cumsums(x, ctx, event_buffer, start_buffer);
  const double* E = event_buffer.data();
  const double* S = start_buffer.data();
  const int len = static_cast<int>(ctx.first.size());
  for (int k = 0; k < len; ++k) {
    const double departed = ctx.have_start_times ? S[ctx.event_map[k]] : 0.0;
    out[k] = partlik_detail::risk_set_sum_at(ctx, E, departed, ctx.first[k], ctx.last[k], k);
  }
}

void sum_over_events(const CoxContext& ctx, VecRef cumsum_buffer, VecRef efron_buffer, VecRef x,
                     VecRef out) {
  forward_cumsum(x, cumsum_buffer);
  if (ctx.efron) {
    for (Eigen::Index k = 0; k < x.size(); ++k) x[k] *= ctx.scaling[k];
    forward_cumsum(x, efron_buffer);
  }
  const int len = static_cast<int>(ctx.last.size());
  for (int k = 0; k < len; ++k)
    out[k] = partlik_detail::event_sum_at(ctx, cumsum_buffer.data(), efron_buffer.data(), k);
}

void forward_prework(ConstIntRef status, ConstVecRef tie_weight_mean, ConstVecRef scaling,
                     ConstVecRef risk_sums, int i, int j, VecRef out, ConstVecRef arg,
                     bool weighted) {
  const Eigen::Index len = status.size();
  for (Eigen::Index k = 0; k < len; ++k) {
    double value = 0.0;
    if (weighted) {
      if (tie_weight_mean[k] > 0)
        value = (static_cast<double>(status[k]) * tie_weight_mean[k]) * int_pow(scaling[k], i) /
                int_pow(risk_sums[k], j);
    } else if (status[k] > 0) {
      value = (static_cast<double>(status[k]) * int_pow(scaling[k], i)) / int_pow(risk_sums[k], j);
    }
    if (arg.size() > 0) value *= arg[k];
    out[k] = value;
  }
}

void to_native_from_event(VecRef x, ConstIntRef event_order, VecRef scratch) {
  for (Eigen::Index k = 0; k < scratch.size(); ++k) scratch[k] = x[k];
  const Eigen::Index len = event_order.size();
  for (Eigen::Index k = 0; k < len; ++k) {
    if (k + kPrefetchDistance < len) prefetch_write(&x[event_order[k + kPrefetchDistance]]);
    x[event_order[k]] = scratch[k];
  }
}

namespace partlik_detail {

Eigen::VectorXd risk_set_accumulate(const CoxContext& ctx, ConstVecRef x, bool efron) {
  const int len = static_cast<int>(x.size());
  Eigen::VectorXd r(len), F(len + 1);
  forward_cumsum(x, F);
  for (int k = 0; k < len; ++k) r[k] = at_risk_span(ctx, F.data(), k);
  if (efron) {
    Eigen::VectorXd y = ctx.scaling.cwiseProduct(x);
    forward_cumsum(y, F);
    for (int k = 0; k < len; ++k) r[k] -= F[ctx.last[k] + 1] - F[ctx.first[k]];
  }
  return r;
}

}  // namespace partlik_detail

namespace partlik_detail {

void plan_blocked_permutation(ConstIntRef order, PageVector<int>& slot, PageVector<int>& target) {
  const int n = static_cast<int>(order.size());
  std::vector<int> next(static_cast<std::size_t>(n / kPermutationBlock) + 1, 0);
  for (int k = 0; k < n; ++k) ++next[order[k] / kPermutationBlock];
  int offset = 0;
  for (int& c : next) {
    const int here = c;
    c = offset;
    offset += here;
  }
  slot.resize(n);
  target.resize(n);
  for (int k = 0; k < n; ++k) {
    const int j = next[order[k] / kPermutationBlock]++;
    slot[k] = j;
    target[j] = order[k];
  }
}

void gather(ConstVecRef x, ConstIntRef order, VecRef out) {
  const int n = static_cast<int>(order.size());
  for (int k = 0; k < n; ++k) out[k] = x[order[k]];
}

double sat_loglik_event_order(ConstIntRef first, ConstIntRef last, ConstVecRef weight_e,
                              ConstIntRef status, ConstVecRef scaling,
                              VecRef event_weight_cumsum, bool efron) {
  const int m = static_cast<int>(weight_e.size());
  if (event_weight_cumsum.size() != m + 1) throw std::length_error(kForwardLength);
  // W: forward sum of y = status * weight. Weights are never negative, so y > 0
  // exactly at the events of positive weight.
  double* W = event_weight_cumsum.data();
  double running = 0.0;
  W[0] = 0.0;
  for (int k = 0; k < m; ++k) {
    running += static_cast<double>(status[k]) * weight_e[k];
    W[k + 1] = running;
  }
  auto y_positive = [&](int k) { return static_cast<double>(status[k]) * weight_e[k] > 0; };
  auto status_weight_all_positive = [&](int f, int h) {
    for (int j = f; j <= h; ++j)
      if (!y_positive(j)) return false;
    return true;
  };

  // Efron's term of a group, the sum of log(1 - scaling) over its events, is a
  // function of the group size alone when every row of the group is an event of
  // positive weight (the scaling of a group of size d is 0, 1/d, ...), so it is
  // taken once per size, as the logarithm of the product. log(1 - 0) adds
  // exactly nothing and is skipped.
  std::vector<double> efron_term_by_size;
  auto efron_term = [&](int f, int h) {
    LogSum product;
    for (int j = f; j <= h; ++j)
      if (y_positive(j) && scaling[j] != 0.0) product.add(1.0 - scaling[j]);
    if (product.usable()) return product.value();
    double S = 0.0;
    for (int j = f; j <= h; ++j)
      if (y_positive(j) && scaling[j] != 0.0) S += std::log(1.0 - scaling[j]);
    return S;
  };

  double sum = 0.0;
  const int len = static_cast<int>(first.size());
  // One visit per tie group: its rows share first and last.
  for (int k = 0; k < len; k = last[k] + 1) {
    const int f = first[k];
    const int h = last[k];
    const double g = W[h + 1] - W[f];  // total event weight of k's tie group
    if (!(g > 0 && y_positive(k))) continue;
    sum -= std::log(g) * g;
    if (!efron || h == f) continue;
    const int size = h + 1 - f;
    double S;
    if (status_weight_all_positive(f, h)) {
      if (efron_term_by_size.size() <= static_cast<size_t>(size))
        efron_term_by_size.resize(size + 1, std::numeric_limits<double>::quiet_NaN());
      double& memo = efron_term_by_size[size];
      if (std::isnan(memo)) memo = efron_term(f, h);
      S = memo;
    } else {
      S = efron_term(f, h);
    }
    sum -= (g / static_cast<double>(size)) * S;
  }
  return sum;
}

}  // namespace partlik_detail

double compute_sat_loglik(ConstIntRef first, ConstIntRef last, ConstVecRef weight,
                          ConstIntRef event_order, ConstIntRef status, ConstVecRef scaling,
                          VecRef event_weight_cumsum, bool efron) {
  const int m = static_cast<int>(event_order.size());
  if (event_weight_cumsum.size() != m + 1) throw std::length_error(kForwardLength);
  Eigen::VectorXd weight_e(m);
  partlik_detail::gather(weight, event_order, weight_e);
  return partlik_detail::sat_loglik_event_order(first, last, weight_e, status, scaling,
                                                event_weight_cumsum, efron);
}

namespace partlik_detail {

EntryRanks rank_entries(ConstIntRef start_map) {
  const int n = static_cast<int>(start_map.size());
  // upto[p]: the number of distinct entry positions up to p (positions are 0..n).
  PageArray<int> upto(static_cast<std::size_t>(n) + 1);
  std::fill(upto.get(), upto.get() + n + 1, 0);
  for (int k = 0; k < n; ++k) upto[start_map[k]] = 1;
  for (int p = 1; p <= n; ++p) upto[p] += upto[p - 1];
  EntryRanks entries;
  entries.count = upto[n];
  entries.entry_rank.resize(n);
  entries.departure_rank.resize(n);
  for (int k = 0; k < n; ++k) {
    entries.entry_rank[k] = upto[start_map[k]] - 1;
    entries.departure_rank[k] = upto[k];
  }
  return entries;
}

void reverse_risk_sums(ConstVecRef risk_e, const CoxContext& ctx, const EntryRanks& entries,
                       VecRef event_buffer, VecRef start_buffer) {
  reverse_risk_sums_of([&](int k) { return risk_e[k]; }, ctx, entries, event_buffer.data(),
                       start_buffer.data());
}

double partlik_event_order(ConstVecRef eta_e, ConstVecRef weight_e, ConstVecRef risk_e,
                           const CoxContext& ctx, double loglik_sat, VecRef T1, VecRef T2,
                           VecRef grad, VecRef diag, VecRef diag_part,
                           ConstIntRef destination, VecRef wbar, bool wbar_current,
                           const EntryRanks& entries, VecRef R, VecRef C01, VecRef C02,
                           VecRef event_buffer, VecRef start_buffer) {
  const int n = static_cast<int>(ctx.event_order.size());
  reverse_risk_sums(risk_e, ctx, entries, event_buffer, start_buffer);
  const double* E = event_buffer.data();
  const double* D = start_buffer.data();

  // Group by group, in event order: the risk sums R and the tie-group mean
  // weight; the two log-likelihood terms and the forward sums of the moments
  // status * wbar * scaling^i / R^j, (i, j) = (0, 1), (0, 2), and under Efron
  // ties (1, 1), (1, 2), (2, 2); then the hazard sums from entry to the end of the
  // group, the same for every row of the group up to the entry term, and the
  // outputs written straight to observation order. Unless wbar is current, C01
  // holds the forward sum W of status * weight left by compute_sat_loglik up to
  // position f when group f starts; it is overwritten behind the group.
  double L1 = 0.0, L2 = 0.0;
  double c01 = 0.0, c02 = 0.0, c11 = 0.0, c12 = 0.0, c22 = 0.0;
  double W_f = 0.0;  // W[0]
  C01[0] = C02[0] = 0.0;
  for (int f = 0; f < n; f = ctx.last[f] + 1) {
    const int l = ctx.last[f];
    double mean;
    if (wbar_current) {
      mean = wbar[f];
    } else {
      const double W_end = C01[l + 1];
      mean = ctx.status[f] == 1 ? (W_end - W_f) / static_cast<double>(l + 1 - f) : 0.0;
      W_f = W_end;
    }
    const double c11_f = c11, c12_f = c12, c22_f = c22;
    const double departed = ctx.have_start_times ? D[entries.departure_rank[f]] : 0.0;
    // log R: without Efron's reduction the group shares one risk sum; with it,
    // the group's logarithms are summed through their product.
    double previous_R = 0.0, log_R = 0.0;
    LogSum group_log;
    for (int k = f; k <= l; ++k) {
      const double r = risk_set_sum_at(ctx, E, departed, f, l, k);
      R[k] = r;
      if (!wbar_current) wbar[k] = mean;
      const int status = ctx.status[k];
      double m01 = 0.0, m02 = 0.0;
      if (mean > 0) {
        if (ctx.efron) {
          group_log.add(r);
        } else {
          if (r != previous_R || k == f) log_R = std::log(r);
          previous_R = r;
          L2 += static_cast<double>(status) * (mean * log_R);
        }
        const double a = static_cast<double>(status) * mean;
        m01 = a * 1.0 / r;
        m02 = a * 1.0 / (r * r);
        if (ctx.efron) {
          const double s = ctx.scaling[k];
          c11 += a * s / r;
          c12 += a * s / (r * r);
          c22 += a * (s * s) / (r * r);
        }
      }
      L1 += (weight_e[k] * eta_e[k]) * status;
      C01[k + 1] = c01 += m01;
      C02[k + 1] = c02 += m02;
    }
    if (ctx.efron && mean > 0) {
      // Every row of a group with a positive mean weight is an event.
      if (group_log.usable()) {
        L2 += mean * group_log.value();
      } else {
        for (int k = f; k <= l; ++k)
          L2 += static_cast<double>(ctx.status[k]) * (mean * std::log(R[k]));
      }
    }
    double t1_group = c01, t2_group = c02;
    if (ctx.efron) {
      t1_group = c01 - (c11 - c11_f);
      t2_group = (c22 - c22_f) - 2.0 * (c12 - c12_f) + c02;
    }
    for (int k = f; k <= l; ++k) {
      if (k + kPrefetchDistance < n) {
        const int ahead = destination[k + kPrefetchDistance];
        prefetch_write(&grad[ahead]);
        prefetch_write(&diag[ahead]);
        prefetch_write(&diag_part[ahead]);
      }
      double t1 = t1_group, t2 = t2_group;
      if (ctx.have_start_times) {
        const int a = ctx.start_map[k];
        t1 -= C01[a];
        t2 -= C02[a];
      }
      T1[k] = t1;
      T2[k] = t2;
      const int i = destination[k];
      const double part = risk_e[k] * t1;
      diag_part[i] = part;
      grad[i] = (static_cast<double>(ctx.status[k]) * weight_e[k] - part) * (-2.0);
      diag[i] = (risk_e[k] * risk_e[k] * t2 - part) * (-2.0);
    }
  }
  return (loglik_sat - (L1 - L2)) * 2.0;
}

}  // namespace partlik_detail

double partlik(ConstVecRef eta, ConstVecRef weight, ConstVecRef risk, const CoxContext& ctx,
               double loglik_sat, VecRef T1, VecRef T2, VecRef grad, VecRef diag,
               VecRef diag_part, VecRef wbar, VecRef eta_e, VecRef weight_e, VecRef risk_e,
               VecRef R, VecRef C01, VecRef C02, VecRef C11, VecRef C12, VecRef C22,
               VecRef moment, VecRef event_buffer, VecRef start_buffer) {
  // C11, C12, C22 and moment are scratch of the one-pass-per-step form; the group
  // loop keeps their sums in registers.
  (void)C11, (void)C12, (void)C22, (void)moment;
  partlik_detail::gather(eta, ctx.event_order, eta_e);
  partlik_detail::gather(weight, ctx.event_order, weight_e);
  partlik_detail::gather(risk, ctx.event_order, risk_e);
  const partlik_detail::EntryRanks entries = ctx.have_start_times
                                                 ? partlik_detail::rank_entries(ctx.start_map)
                                                 : partlik_detail::EntryRanks();
  return partlik_detail::partlik_event_order(eta_e, weight_e, risk_e, ctx, loglik_sat, T1,
                                             T2, grad, diag, diag_part, ctx.event_order, wbar,
                                             false, entries, R, C01, C02, event_buffer,
                                             start_buffer);
}
