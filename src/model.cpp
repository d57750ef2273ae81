#include "model.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "kernels.h"

namespace partlik_detail {

void check_fit_lengths(ConstVecRef eta, ConstVecRef weight, int n) {
  const std::string expected = " must have one entry per observation (" + std::to_string(n) + ")";
  if (eta.size() != n)
    throw std::invalid_argument("partlik: eta" + expected + ", not " + std::to_string(eta.size()));
  if (weight.size() != n)
    throw std::invalid_argument("partlik: weight" + expected + ", not " +
                                std::to_string(weight.size()));
}

void check_fit_values(ConstVecRef eta, ConstVecRef weight) {
  for (Eigen::Index i = 0; i < eta.size(); ++i) {
    if (!std::isfinite(eta[i]))
      throw std::invalid_argument("partlik: eta must be finite (observation " +
                                  std::to_string(i + 1) + ")");
    if (!(weight[i] >= 0) || !std::isfinite(weight[i]))
      throw std::invalid_argument("partlik: weight must be finite and non-negative (observation " +
                                  std::to_string(i + 1) + ")");
  }
  // Finite entries can still overflow the sum that centres them.
  if (!std::isfinite(eta.sum()))
    throw std::invalid_argument("partlik: eta is too large in magnitude (its sum overflows)");
}

// The tie groups and the row order were fixed from the construction weights, so a
// fit may change positive weights but not which weights are zero.
void zero_pattern_error(int observation) {
  throw std::invalid_argument(
      "partlik: weight must be zero exactly where the model's construction weights are zero "
      "(observation " + std::to_string(observation + 1) +
      "); build a new model for another pattern of zero weights");
}

}  // namespace partlik_detail

Partlik::Partlik(const Eigen::VectorXd& start_, const Eigen::VectorXd& event_,
                 const Eigen::VectorXi& status_, const Eigen::VectorXd& weight, bool efron_)
    : loglik_sat(std::numeric_limits<double>::quiet_NaN()),
      weight_terms_current(false),
      have_start_times(false),
      efron(efron_) {
  setup_preprocess(start_, event_, status_, weight, event_sorted, status_sorted, first, last,
                   scaling, start_map, event_map, event_order, start_order);
  setup_buffers(static_cast<int>(status_sorted.size()));
  partlik_detail::plan_blocked_permutation(event_order, permutation_slot, permutation_target);
  const double lowest = std::numeric_limits<double>::lowest();
  for (Eigen::Index i = 0; i < start_.size(); ++i)
    if (start_[i] >= lowest) have_start_times = true;
  if (have_start_times) entry_ranks = partlik_detail::rank_entries(start_map);
  const Eigen::Index n = status_.size();
  sample_weight.resize(n);
  start.resize(n);
  event.resize(n);
  status.resize(n);
  sample_weight = weight;
  start = start_;
  event = event_;
  status = status_;
}

void Partlik::setup_buffers(int n) {
  auto zeros = [](WorkBuffer& v, int size) {
    v.resize(size);
    v.setZero();
  };
  for (WorkBuffer* v : {&risk_term1, &risk_term2, &moment_buffer, &tie_weight_mean,
                        &weighted_risk, &gradient, &diag_hessian, &hessian_diag_part,
                        &matvec_buffer})
    zeros(*v, n);
  event_order_copies.resize(3);
  forward_cumsum_buffers.resize(5);
  reverse_cumsum_buffers.resize(4);
  risk_sum_buffers.resize(2);
  for (WorkBuffer& v : event_order_copies) zeros(v, n);
  for (WorkBuffer& v : forward_cumsum_buffers) zeros(v, n + 1);
  for (WorkBuffer& v : reverse_cumsum_buffers) zeros(v, n + 1);
  for (WorkBuffer& v : risk_sum_buffers) zeros(v, n);
}

CoxContext Partlik::get_context() const {
  return CoxContext{event_order, start_order, status_sorted, first, last, scaling,
                    event_map,   start_map,   have_start_times, efron};
}

bool Partlik::check_fit_arguments(ConstVecRef eta_, ConstVecRef weight) const {
  const int n = n_obs();
  partlik_detail::check_fit_lengths(eta_, weight, n);
  // The common case is cheap: the weights of the last successful fit, checked
  // then, and an eta whose sum is finite, which no NaN or infinite entry allows.
  // Anything else goes through the loops that name the first offending entry.
  const bool unchanged =
      n == 0 || std::memcmp(weight.data(), sample_weight.data(), sizeof(double) * n) == 0;
  const bool kept = unchanged && weight_terms_current;
  if (kept && std::isfinite(eta_.sum())) return true;
  partlik_detail::check_fit_values(eta_, weight);
  for (Eigen::Index i = 0; i < weight.size(); ++i)
    if ((weight[i] > 0) != (sample_weight[i] > 0))
      partlik_detail::zero_pattern_error(static_cast<int>(i));
  return kept;
}

double Partlik::compute_deviance(ConstVecRef eta_, ConstVecRef weight) {
  // The weight terms depend on the weights alone: a fit with the weights of the
  // last one, as every step of a Newton fit is, keeps them.
  const bool same_weights = check_fit_arguments(eta_, weight);
  const int n = n_obs();
  weight_terms_current = false;
  eta = eta_;
  if (!same_weights) sample_weight = weight;
  const double mean = n > 0 ? eta.sum() / static_cast<double>(n) : 0.0;
  weighted_risk = sample_weight.array() * (eta.array() - mean).min(30.0).exp();

  // Into event order and back through the blocked permutation, staged in the
  // last three forward-sum buffers (the kernel keeps those sums in registers).
  // Rows of one block of observations are staged side by side, so both passes
  // stay within a cache-sized range.
  WorkBuffer& stage0 = forward_cumsum_buffers[2];
  WorkBuffer& stage1 = forward_cumsum_buffers[3];
  WorkBuffer& stage2 = forward_cumsum_buffers[4];
  for (int j = 0; j < n; ++j) {
    const int i = permutation_target[j];
    stage0[j] = eta[i] - mean;
    stage2[j] = weighted_risk[i];
  }
  WorkBuffer& eta_e = event_order_copies[0];
  WorkBuffer& weight_e = event_order_copies[1];
  WorkBuffer& risk_e = event_order_copies[2];
  partlik_detail::gather(stage0, permutation_slot, eta_e);
  partlik_detail::gather(stage2, permutation_slot, risk_e);
  if (!same_weights) {
    for (int j = 0; j < n; ++j) stage1[j] = sample_weight[permutation_target[j]];
    partlik_detail::gather(stage1, permutation_slot, weight_e);
    loglik_sat = partlik_detail::sat_loglik_event_order(first, last, weight_e, status_sorted,
                                                        scaling, forward_cumsum_buffers[0], efron);
  }
  const double deviance = partlik_detail::partlik_event_order(
      eta_e, weight_e, risk_e, get_context(), loglik_sat, risk_term1, risk_term2, stage1, stage2,
      stage0, permutation_slot, tie_weight_mean, same_weights, entry_ranks, risk_sum_buffers[0],
      forward_cumsum_buffers[0], forward_cumsum_buffers[1], reverse_cumsum_buffers[0],
      reverse_cumsum_buffers[1]);
  for (int j = 0; j < n; ++j) {
    if (j + kPrefetchDistance < n) {
      const int ahead = permutation_target[j + kPrefetchDistance];
      prefetch_write(&hessian_diag_part[ahead]);
      prefetch_write(&gradient[ahead]);
      prefetch_write(&diag_hessian[ahead]);
    }
    const int i = permutation_target[j];
    hessian_diag_part[i] = stage0[j];
    gradient[i] = stage1[j];
    diag_hessian[i] = stage2[j];
  }
  weight_terms_current = true;
  return deviance;
}

void Partlik::compute_hessian_matvec(ConstVecRef v, VecRef out) {
  const int n = n_obs();
  // Tested here, before weighted_risk is read, with the message the risk-set sum would give.
  if (v.size() != n)
    throw std::length_error("reverse_cumsums: event_buffer size must be one more than input's.");
  // sum_over_risk_set of v * risk, the moments, sum_over_events and the move
  // back to observation order, all in event order with the risks and the
  // diagonal part the fit left there: v comes in and the result goes out through
  // the blocked permutation.
  const CoxContext ctx = get_context();
  const WorkBuffer& risk_e = event_order_copies[2];
  const WorkBuffer& S = risk_sum_buffers[0];
  WorkBuffer& staged = risk_sum_buffers[1];
  WorkBuffer& v_e = matvec_buffer;
  for (int j = 0; j < n; ++j) staged[j] = v[permutation_target[j]];
  double* E = reverse_cumsum_buffers[2].data();
  double* D = reverse_cumsum_buffers[3].data();
  partlik_detail::reverse_risk_sums_of(
      [&](int k) {
        v_e[k] = staged[permutation_slot[k]];
        return v_e[k] * risk_e[k];
      },
      ctx, entry_ranks, E, D);
  // Tie group by tie group: the risk-set sums t of v * risk give the moments,
  // whose forward sum F is read back at each row's entry position; the Efron
  // part of the group's event sum is the same for all its rows.
  WorkBuffer& result = moment_buffer;
  double* F = forward_cumsum_buffers[0].data();
  double f_running = 0.0, g_running = 0.0;
  F[0] = 0.0;
  for (int f = 0; f < n; f = last[f] + 1) {
    const int l = last[f];
    const double g_before = g_running;
    const double departed = have_start_times ? D[entry_ranks.departure_rank[f]] : 0.0;
    for (int k = f; k <= l; ++k) {
      const double t = partlik_detail::risk_set_sum_at(ctx, E, departed, f, l, k);
      const double moment = tie_weight_mean[k] > 0
                                ? static_cast<double>(status_sorted[k]) * tie_weight_mean[k] * t /
                                      (S[k] * S[k])
                                : 0.0;
      F[k + 1] = f_running += moment;
      if (efron) g_running += moment * scaling[k];
    }
    for (int k = f; k <= l; ++k) {
      double sum = have_start_times ? F[l + 1] - F[start_map[k]] : F[l + 1];
      if (efron) sum -= g_running - g_before;
      // hessian_diag_part and v of this observation, as the fit and the gather left them.
      const double diag_part = risk_e[k] * risk_term1[k];
      result[permutation_slot[k]] = diag_part * v_e[k] - risk_e[k] * sum;
    }
  }
  for (int j = 0; j < n; ++j) {
    if (j + kPrefetchDistance < n) prefetch_write(&out[permutation_target[j + kPrefetchDistance]]);
    out[permutation_target[j]] = result[j];
  }
}

void Partlik::compute_information_derivative_matvec(ConstVecRef u, ConstVecRef v,
                                                    VecRef out) const {
  const int n = n_obs();
  if (u.size() != n || v.size() != n)
    throw std::length_error("reverse_cumsums: event_buffer size must be one more than input's.");
  const CoxContext ctx = get_context();
  Eigen::VectorXd event_buffer(n + 1), start_buffer(n + 1), cumsum_buffer(n + 1),
      efron_buffer(n + 1);
  const WorkBuffer& r = weighted_risk;
  const WorkBuffer& S = risk_sum_buffers[0];
  const WorkBuffer& wbar = tie_weight_mean;

  const Eigen::VectorXd p_v = v.cwiseProduct(r);
  const Eigen::VectorXd p_u = u.cwiseProduct(r);
  const Eigen::VectorXd p_uv = u.cwiseProduct(p_v);
  Eigen::VectorXd T_v(n), T_u(n), T_uv(n);
  sum_over_risk_set(p_v, ctx, T_v, event_buffer, start_buffer);
  sum_over_risk_set(p_u, ctx, T_u, event_buffer, start_buffer);
  sum_over_risk_set(p_uv, ctx, T_uv, event_buffer, start_buffer);

  Eigen::VectorXd c(n), A(n), B(n), K(n);
  // SE(c), moved to observation order; c is scaled in place under Efron ties.
  auto event_sum = [&](Eigen::VectorXd& result) {
    sum_over_events(ctx, cumsum_buffer, efron_buffer, c, result);
    to_native_from_event(result, event_order, c);
  };
  for (int k = 0; k < n; ++k) c[k] = wbar[k] > 0 ? wbar[k] * T_v[k] / (S[k] * S[k]) : 0.0;
  event_sum(A);
  for (int k = 0; k < n; ++k) c[k] = wbar[k] > 0 ? wbar[k] * T_u[k] / (S[k] * S[k]) : 0.0;
  event_sum(B);
  for (int k = 0; k < n; ++k)
    c[k] = wbar[k] > 0
               ? ((2.0 * T_v[k] * T_u[k]) / S[k] - T_uv[k]) * wbar[k] / (S[k] * S[k])
               : 0.0;
  event_sum(K);

  for (int j = 0; j < n; ++j)
    out[j] = (hessian_diag_part[j] * u[j]) * v[j] +
             r[j] * ((K[j] - u[j] * A[j]) - v[j] * B[j]);
}
