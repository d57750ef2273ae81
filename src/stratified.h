// The stratified model: one Partlik per stratum code, risk sets never crossing
// strata. Every method gathers each stratum's entries, calls the same method of
// that stratum's model and scatters or sums the results.
#ifndef PARTLIK_STRATIFIED_H
#define PARTLIK_STRATIFIED_H

#include <Eigen/Dense>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model.h"

class StratifiedPartlik {
 public:
  std::vector<int> unique_strata;
  std::vector<std::vector<int>> stratum_indices;
  std::vector<std::shared_ptr<Partlik>> stratum_models;
  Eigen::VectorXd gradient;
  Eigen::VectorXd diag_hessian;
  Eigen::VectorXd eta;
  Eigen::VectorXd sample_weight;
  double loglik_sat;

  StratifiedPartlik(const Eigen::VectorXd& start, const Eigen::VectorXd& event,
                    const Eigen::VectorXi& status, const Eigen::VectorXi& strata,
                    const Eigen::VectorXd& weight, bool efron);
  StratifiedPartlik(const StratifiedPartlik&) = delete;
  StratifiedPartlik& operator=(const StratifiedPartlik&) = delete;

  // Number of observations of the whole sample, fixed at construction.
  int n_obs() const { return static_cast<int>(gradient.size()); }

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
  std::pair<double, double> concordance(const Eigen::VectorXd& pred,
                                        const Eigen::VectorXd& weight) const;
  Eigen::MatrixXd sample_score(const std::string& method, int n_draws,
                               unsigned long long seed) const;
  Eigen::VectorXd wild_score(const Eigen::VectorXd& multipliers) const;

  Eigen::VectorXd gather(ConstVecRef x, int s) const;
  void scatter(ConstVecRef y, int s, VecRef out) const;

  // Runs method(model_s, x_s) in every stratum and scatters the per-stratum
  // vectors into a whole-sample vector of the length of eta.
  template <typename Method>
  Eigen::VectorXd scatter_each(const Eigen::VectorXd& x, Method method) const {
    Eigen::VectorXd result = Eigen::VectorXd::Zero(eta.size());
    for (int s = 0; s < static_cast<int>(unique_strata.size()); ++s)
      scatter(method(*stratum_models[s], gather(x, s)), s, result);
    return result;
  }
};

#endif
