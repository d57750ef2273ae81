#include "kernels.h"

#include <cmath>
#include <stdexcept>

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

// F[last + 1] - F[start_map] (the second term only with start times).
inline double at_risk_span(const CoxContext& ctx, const double* F, int k) {
  const double upto = F[ctx.last[k] + 1];
  return ctx.have_start_times ? upto - F[ctx.start_map[k]] : upto;
}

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
    const int f = ctx.first[k];
    out[k] = ctx.have_start_times ? E[f] - S[ctx.event_map[k]] : E[f];
  }
  if (!ctx.efron) return;
  for (int k = 0; k < len; ++k)
    out[k] -= (E[ctx.first[k]] - E[ctx.last[k] + 1]) * ctx.scaling[k];
}

void sum_over_events(const CoxContext& ctx, VecRef cumsum_buffer, VecRef efron_buffer, VecRef x,
                     VecRef out) {
  forward_cumsum(x, cumsum_buffer);
  const int len = static_cast<int>(ctx.last.size());
  for (int k = 0; k < len; ++k) out[k] = at_risk_span(ctx, cumsum_buffer.data(), k);
  if (!ctx.efron) return;
  for (Eigen::Index k = 0; k < x.size(); ++k) x[k] *= ctx.scaling[k];
  forward_cumsum(x, efron_buffer);
  const double* G = efron_buffer.data();
  for (int k = 0; k < len; ++k) out[k] -= G[ctx.last[k] + 1] - G[ctx.first[k]];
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

double compute_sat_loglik(ConstIntRef first, ConstIntRef last, ConstVecRef weight,
                          ConstIntRef event_order, ConstIntRef status, ConstVecRef scaling,
                          VecRef event_weight_cumsum, bool efron) {
  const int m = static_cast<int>(event_order.size());
  if (event_weight_cumsum.size() != m + 1) throw std::length_error(kForwardLength);
  // y = status * weight in event order, and its forward sum W, in one gather.
  // Weights are never negative, so y > 0 exactly at the events of positive weight.
  Eigen::VectorXd y(m);
  double* W = event_weight_cumsum.data();
  double running = 0.0;
  W[0] = 0.0;
  for (int k = 0; k < m; ++k) {
    if (k + kPrefetchDistance < m) prefetch_read(weight.data() + event_order[k + kPrefetchDistance]);
    y[k] = static_cast<double>(status[k]) * weight[event_order[k]];
    running += y[k];
    W[k + 1] = running;
  }

  const double e = efron ? 1.0 : 0.0;
  double sum = 0.0;
  int previous = -1;
  const int len = static_cast<int>(first.size());
  for (int k = 0; k < len; ++k) {
    const int f = first[k];
    const int h = last[k];
    const double g = W[h + 1] - W[f];  // total event weight of k's tie group
    if (f != previous && g > 0 && y[k] > 0) {
      sum -= std::log(g) * g;
      double S = 0.0;
      for (int j = f; j <= h; ++j) {
        // log(1 - 0) adds exactly nothing; skipping it spares a logarithm per untied event.
        const double fraction = e * scaling[j];
        if (y[j] > 0 && fraction != 0.0) S += std::log(1.0 - fraction);
      }
      sum -= (g / static_cast<double>(h + 1 - f)) * S;
    }
    previous = f;
  }
  return sum;
}

double partlik(ConstVecRef eta, ConstVecRef weight, ConstVecRef risk, const CoxContext& ctx,
               double loglik_sat, VecRef T1, VecRef T2, VecRef grad, VecRef diag,
               VecRef diag_part, VecRef wbar, VecRef eta_e, VecRef weight_e, VecRef risk_e,
               VecRef R, VecRef C01, VecRef C02, VecRef C11, VecRef C12, VecRef C22,
               VecRef moment, VecRef event_buffer, VecRef start_buffer) {
  // The passes below are fused where they share a loop index; every sum is still
  // accumulated in event order, so the values are those of the one-pass-per-step form.
  const int n = static_cast<int>(ctx.event_order.size());
  for (int k = 0; k < n; ++k) {
    if (k + kPrefetchDistance < n) {
      const int ahead = ctx.event_order[k + kPrefetchDistance];
      prefetch_read(eta.data() + ahead);
      prefetch_read(weight.data() + ahead);
      prefetch_read(risk.data() + ahead);
    }
    const int i = ctx.event_order[k];
    eta_e[k] = eta[i];
    weight_e[k] = weight[i];
    risk_e[k] = risk[i];
  }

  sum_over_risk_set(risk, ctx, R, event_buffer, start_buffer);

  // Tie-group mean weights and the two log-likelihood terms. C01 still holds the
  // forward sum of status * weight left by compute_sat_loglik.
  double L1 = 0.0, L2 = 0.0;
  for (int k = 0; k < n; ++k) {
    const int status = ctx.status[k];
    if (status == 1) {
      const int f = ctx.first[k], l = ctx.last[k];
      wbar[k] = (C01[l + 1] - C01[f]) / static_cast<double>(l + 1 - f);
    } else {
      wbar[k] = 0.0;
    }
    if (wbar[k] > 0) L2 += static_cast<double>(status) * (wbar[k] * std::log(R[k]));
    L1 += (weight_e[k] * eta_e[k]) * status;
  }

  // Forward sums of the moments status * wbar * scaling^i / R^j, (i, j) = (0, 1),
  // (0, 2), and under Efron ties (1, 1), (1, 2), (2, 2). C01 is overwritten only now.
  double c01 = 0.0, c02 = 0.0, c11 = 0.0, c12 = 0.0, c22 = 0.0;
  C01[0] = C02[0] = 0.0;
  if (ctx.efron) C11[0] = C12[0] = C22[0] = 0.0;
  for (int k = 0; k < n; ++k) {
    double m01 = 0.0, m02 = 0.0, m11 = 0.0, m12 = 0.0, m22 = 0.0;
    if (wbar[k] > 0) {
      const double a = static_cast<double>(ctx.status[k]) * wbar[k];
      const double r = R[k], s = ctx.scaling[k];
      m01 = a * 1.0 / r;
      m02 = a * 1.0 / (r * r);
      if (ctx.efron) {
        m11 = a * s / r;
        m12 = a * s / (r * r);
        m22 = a * (s * s) / (r * r);
      }
    }
    C01[k + 1] = c01 += m01;
    C02[k + 1] = c02 += m02;
    if (ctx.efron) {
      C11[k + 1] = c11 += m11;
      C12[k + 1] = c12 += m12;
      C22[k + 1] = c22 += m22;
    }
  }

  // Hazard sums from entry to the end of the own tie group, and the outputs
  // written straight to observation order.
  for (int k = 0; k < n; ++k) {
    if (k + kPrefetchDistance < n) {
      const int ahead = ctx.event_order[k + kPrefetchDistance];
      prefetch_write(&grad[ahead]);
      prefetch_write(&diag[ahead]);
      prefetch_write(&diag_part[ahead]);
    }
    const int f = ctx.first[k], l = ctx.last[k];
    double t1, t2;
    if (ctx.efron) {
      t1 = C01[l + 1] - (C11[l + 1] - C11[f]);
      t2 = (C22[l + 1] - C22[f]) - 2.0 * (C12[l + 1] - C12[f]) + C02[l + 1];
    } else {
      t1 = C01[l + 1];
      t2 = C02[l + 1];
    }
    if (ctx.have_start_times) {
      const int a = ctx.start_map[k];
      t1 -= C01[a];
      t2 -= C02[a];
    }
    T1[k] = t1;
    T2[k] = t2;
    const int i = ctx.event_order[k];
    const double part = risk_e[k] * t1;
    diag_part[i] = part;
    grad[i] = (static_cast<double>(ctx.status[k]) * weight_e[k] - part) * (-2.0);
    diag[i] = (risk_e[k] * risk_e[k] * t2 - part) * (-2.0);
  }
  (void)moment;  // scratch of the unfused form; nothing needs it here

  return (loglik_sat - (L1 - L2)) * 2.0;
}
