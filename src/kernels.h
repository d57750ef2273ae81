// Risk-set sums, the saturated log-likelihood and the deviance kernel.
// Every buffer is passed in already sized; nothing here allocates a caller's buffer.
#ifndef PARTLIK_KERNELS_H
#define PARTLIK_KERNELS_H

#include <Eigen/Dense>

#include "preprocess.h"

// Random gathers and scatters through the index maps dominate on large data;
// asking for the line a few iterations ahead hides most of the memory latency.
const int kPrefetchDistance = 24;
inline void prefetch_read(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p, 0);
#else
  (void)p;
#endif
}
inline void prefetch_write(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p, 1);
#else
  (void)p;
#endif
}

using VecRef = Eigen::Ref<Eigen::VectorXd>;
using ConstVecRef = Eigen::Ref<const Eigen::VectorXd>;
using ConstIntRef = Eigen::Ref<const Eigen::VectorXi>;

void forward_cumsum(ConstVecRef x, VecRef out);

void reverse_cumsums(ConstVecRef x, const CoxContext& ctx, VecRef event_buffer,
                     VecRef start_buffer);

// out[k]: sum of x (observation order) over the risk set of event position k,
// Efron-reduced within k's tie group when ctx.efron.
void sum_over_risk_set(ConstVecRef x, const CoxContext& ctx, VecRef out, VecRef event_buffer,
                       VecRef start_buffer);

// out[k]: sum of x (event order) over the event positions at which observation
// event_order[k] is at risk. Under Efron ties x is scaled in place.
void sum_over_events(const CoxContext& ctx, VecRef cumsum_buffer, VecRef efron_buffer, VecRef x,
                     VecRef out);

void forward_prework(ConstIntRef status, ConstVecRef tie_weight_mean, ConstVecRef scaling,
                     ConstVecRef risk_sums, int i, int j, VecRef out, ConstVecRef arg,
                     bool weighted);

void to_native_from_event(VecRef x, ConstIntRef event_order, VecRef scratch);

namespace partlik_detail {
// sum_over_events with its own temporaries, leaving x untouched.
Eigen::VectorXd risk_set_accumulate(const CoxContext& ctx, ConstVecRef x, bool efron);
}  // namespace partlik_detail

double compute_sat_loglik(ConstIntRef first, ConstIntRef last, ConstVecRef weight,
                          ConstIntRef event_order, ConstIntRef status, ConstVecRef scaling,
                          VecRef event_weight_cumsum, bool efron);

double partlik(ConstVecRef eta, ConstVecRef weight, ConstVecRef risk, const CoxContext& ctx,
               double loglik_sat, VecRef T1, VecRef T2, VecRef grad, VecRef diag,
               VecRef diag_part, VecRef wbar, VecRef eta_e, VecRef weight_e, VecRef risk_e,
               VecRef R, VecRef C01, VecRef C02, VecRef C11, VecRef C12, VecRef C22,
               VecRef moment, VecRef event_buffer, VecRef start_buffer);

#endif
