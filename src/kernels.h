// Risk-set sums, the saturated log-likelihood and the deviance kernel.
// Every buffer is passed in already sized; nothing here allocates a caller's buffer.
#ifndef PARTLIK_KERNELS_H
#define PARTLIK_KERNELS_H

#include <Eigen/Dense>
#include <algorithm>
#include <cstddef>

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

// The steps of partlik, for callers that move eta, weight, risk and the outputs
// in and out of event order their own way (the model: through a blocked
// permutation).
namespace partlik_detail {
// A fixed permutation laid out block by block of its targets: slot[k] is where
// entry k goes in the blocked order and target[j] the index that blocked position
// j stands for. Moving data through it takes a sequential pass and a pass that
// stays inside one cache-sized block of targets at a time, instead of random
// access over the whole array.
const int kPermutationBlock = 1 << 14;
void plan_blocked_permutation(ConstIntRef order, PageVector<int>& slot, PageVector<int>& target);

// out[k] = x[order[k]]: into event order, or the second pass of a move through a
// blocked permutation (order = slot).
void gather(ConstVecRef x, ConstIntRef order, VecRef out);

// compute_sat_loglik on weights already in event order.
double sat_loglik_event_order(ConstIntRef first, ConstIntRef last, ConstVecRef weight_e,
                              ConstIntRef status, ConstVecRef scaling,
                              VecRef event_weight_cumsum, bool efron);

// Entry positions (start_map) ranked among their distinct values. The start-time
// term of the risk sums is then accumulated in one entry per distinct entry
// position instead of n + 1 (few, and cache-resident, when start times tie), and
// read at event position f from rank departure_rank[f], the number of distinct
// entry positions up to f.
struct EntryRanks {
  PageVector<int> entry_rank;      // per event-order row: rank of its start_map
  PageVector<int> departure_rank;  // per event position
  int count = 0;                   // distinct entry positions
};
EntryRanks rank_entries(ConstIntRef start_map);

// The reverse sums of sum_over_risk_set from x in event order: E over event
// order, and with start times D[u], the sum of x over the observations whose
// entry position has rank u or more, so that D[departure_rank[f]] is what
// leaves the risk set before event position f (the start-order term, taken at
// the group's first position instead of through event_map). Reading x in event
// order spares the random gather of a start-order pass; the sums agree with the
// start-order ones up to the order of the additions. x_at(k) is asked for every
// event position once, from the last to the first, so a caller may form x as it
// goes. D needs entries.count + 1 entries.
template <typename XAt>
void reverse_risk_sums_of(XAt x_at, const CoxContext& ctx, const EntryRanks& entries,
                          double* E, double* D) {
  const int n = static_cast<int>(ctx.event_order.size());
  const int m = entries.count;
  if (ctx.have_start_times) std::fill(D, D + m + 1, 0.0);
  double running = 0.0;
  E[n] = 0.0;
  for (int k = n - 1; k >= 0; --k) {
    const double x = x_at(k);
    E[k] = running += x;
    if (ctx.have_start_times) D[entries.entry_rank[k]] += x;
  }
  if (!ctx.have_start_times) return;
  for (int u = m - 1; u >= 0; --u) D[u] += D[u + 1];
}
void reverse_risk_sums(ConstVecRef x_e, const CoxContext& ctx, const EntryRanks& entries,
                       VecRef event_buffer, VecRef start_buffer);

// Per-position forms of the sums, shared by the whole-vector steps and the fused
// loops of the fit and the Hessian product (risk_set_sum_at; event_sum_at is
// sum_over_events' own).
// F[last + 1] - F[start_map] (the second term only with start times).
inline double at_risk_span(const CoxContext& ctx, const double* F, int k) {
  const double upto = F[ctx.last[k] + 1];
  return ctx.have_start_times ? upto - F[ctx.start_map[k]] : upto;
}
// Sum over the event positions at which event-order row k is at risk, from the
// forward sums F of x and, under Efron ties, G of scaling * x.
inline double event_sum_at(const CoxContext& ctx, const double* F, const double* G, int k) {
  double sum = at_risk_span(ctx, F, k);
  if (ctx.efron) sum -= G[ctx.last[k] + 1] - G[ctx.first[k]];
  return sum;
}
// The Efron-reduced risk-set sum at event position k of the tie group [f, l],
// from the reverse sums E and the risk that has left before f (D at
// departure_rank[f], with start times). The loops walk tie group by tie group
// and pass both, sparing reads of first and last per row.
inline double risk_set_sum_at(const CoxContext& ctx, const double* E, double departed, int f,
                              int l, int k) {
  double sum = ctx.have_start_times ? E[f] - departed : E[f];
  if (ctx.efron) sum -= (E[f] - E[l + 1]) * ctx.scaling[k];
  return sum;
}

// partlik after the gather; the outputs of event position k are written at
// index destination[k] (event_order for observation order). With
// `wbar_current`, wbar already holds the tie-group means of weight_e (from a
// fit with the same weights) and C01 is not read.
double partlik_event_order(ConstVecRef eta_e, ConstVecRef weight_e, ConstVecRef risk_e,
                           const CoxContext& ctx, double loglik_sat, VecRef T1, VecRef T2,
                           VecRef grad, VecRef diag, VecRef diag_part,
                           ConstIntRef destination, VecRef wbar, bool wbar_current,
                           const EntryRanks& entries, VecRef R, VecRef C01,
                           VecRef C02, VecRef event_buffer, VecRef start_buffer);
}  // namespace partlik_detail

#endif
