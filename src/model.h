// The unstratified model: sorted data, index maps, and work buffers allocated once.
#ifndef PARTLIK_MODEL_H
#define PARTLIK_MODEL_H

#include <Eigen/Dense>
#include <string>
#include <vector>

#include "kernels.h"
#include "preprocess.h"

// One row per tie group holding a counted event.
struct BaselineHazard {
  Eigen::VectorXd time;
  Eigen::VectorXd hazard;
  Eigen::VectorXd cumulative_hazard;
  Eigen::VectorXi stratum;
};

// The work buffers: doubles in memory that huge pages can back whole.
using WorkBuffer = PageVector<double>;

class Partlik {
 public:
  PageVector<double> event_sorted;
  PageVector<double> scaling;
  PageVector<double> start;
  PageVector<double> event;
  PageVector<int> status;
  PageVector<int> status_sorted;
  PageVector<int> first;
  PageVector<int> last;
  PageVector<int> start_map;
  PageVector<int> event_map;
  PageVector<int> event_order;
  PageVector<int> start_order;
  WorkBuffer risk_term1;
  WorkBuffer risk_term2;
  WorkBuffer moment_buffer;
  WorkBuffer tie_weight_mean;
  WorkBuffer weighted_risk;
  WorkBuffer gradient;
  WorkBuffer diag_hessian;
  WorkBuffer hessian_diag_part;
  WorkBuffer matvec_buffer;
  Eigen::VectorXd eta;
  PageVector<double> sample_weight;
  std::vector<WorkBuffer> event_order_copies;
  std::vector<WorkBuffer> forward_cumsum_buffers;
  std::vector<WorkBuffer> reverse_cumsum_buffers;
  std::vector<WorkBuffer> risk_sum_buffers;
  // event_order laid out block by block (see plan_blocked_permutation).
  PageVector<int> permutation_slot;
  PageVector<int> permutation_target;
  // start_map ranked among its distinct values (with start times only).
  partlik_detail::EntryRanks entry_ranks;
  double loglik_sat;  // NaN until the first fit
  // True when event_order_copies[1], tie_weight_mean and loglik_sat hold the
  // terms of sample_weight, which a fit with the same weights reuses.
  bool weight_terms_current;
  bool have_start_times;
  bool efron;

  Partlik(const Eigen::VectorXd& start, const Eigen::VectorXd& event,
          const Eigen::VectorXi& status, const Eigen::VectorXd& weight, bool efron);
  Partlik(const Partlik&) = delete;
  Partlik& operator=(const Partlik&) = delete;

  int n_obs() const { return static_cast<int>(status_sorted.size()); }
  void setup_buffers(int n);
  CoxContext get_context() const;

  // Refuses a fit whose eta or weights would make the model read out of range or
  // produce silent garbage; nothing of the model changes when it throws. Returns
  // whether the weight terms kept from the last fit are those of weight (the
  // weights are sample_weight bit for bit).
  bool check_fit_arguments(ConstVecRef eta, ConstVecRef weight) const;
  double compute_deviance(ConstVecRef eta, ConstVecRef weight);

  // out: n entries, written in full.
  void compute_hessian_matvec(ConstVecRef v, VecRef out);
  void compute_information_derivative_matvec(ConstVecRef direction, ConstVecRef v,
                                             VecRef out) const;

  BaselineHazard baseline_hazard() const;
  Eigen::VectorXd expected_events() const;
  Eigen::VectorXd score_residuals(const Eigen::VectorXd& x) const;
  Eigen::VectorXd schoenfeld_residuals(const Eigen::VectorXd& x) const;
  Eigen::VectorXd risk_set_variance(const Eigen::VectorXd& z) const;

  Eigen::MatrixXd sample_score(const std::string& method, int n_draws,
                               unsigned long long seed) const;
  Eigen::VectorXd wild_score(const Eigen::VectorXd& multipliers) const;
};

// Messages shared by both model kinds' fit checks.
namespace partlik_detail {
void check_fit_lengths(ConstVecRef eta, ConstVecRef weight, int n);
void check_fit_values(ConstVecRef eta, ConstVecRef weight);
[[noreturn]] void zero_pattern_error(int observation);
}  // namespace partlik_detail

#endif
