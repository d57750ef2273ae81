// Owns the stratified model: one unstratified model per stratum code, risk
// sets never crossing strata. Every method gathers each stratum's entries,
// calls the same method of that stratum's model and scatters or sums the
// results, so that both model kinds answer the same calls.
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
  StratifiedPartlik(ConstVecRef start, ConstVecRef event, ConstIntRef status,
                    ConstIntRef strata, ConstVecRef weight, bool efron,
                    const Workers& workers = Workers());
  StratifiedPartlik(const StratifiedPartlik&) = delete;
  StratifiedPartlik& operator=(const StratifiedPartlik&) = delete;

  // Number of observations of the whole sample, fixed at construction.
  int n_obs() const { return n_; }
  int n_strata() const { return static_cast<int>(strata_.size()); }
  // Stratum s's model, and its observations as indices into the whole sample
  // (the model's observation j is members(s)[j]).
  const Partlik& stratum(int s) const { return *models_[static_cast<std::size_t>(s)]; }
  const std::vector<int>& members(int s) const { return members_[static_cast<std::size_t>(s)]; }

  // Fits every stratum (strata on several threads) and commits them all only
  // when every stratum succeeded: a refused, failed or interrupted fit
  // changes nothing. The deviance is summed in stratum order.
  FitOutput fit(ConstVecRef eta, ConstVecRef weight, const Workers& workers = Workers());
  // The same, the gradient and diagonal Hessian written into the caller's
  // vectors (n entries each, observation order).
  FitValues fit_into(ConstVecRef eta, ConstVecRef weight, VecRef gradient, VecRef diag_hessian,
                     const Workers& workers = Workers());
  // Gives every stratum back the state the last fit replaced, until the
  // next fit; cannot fail.
  void restore_replaced() noexcept {
    for (auto& m : models_) m->restore_replaced();
  }

  // out: n entries, written in full.
  void information_product(ConstVecRef v, VecRef out, ProductScratch& scratch) const;
  void information_product(ConstVecRef v, VecRef out) const {
    ProductScratch scratch;
    information_product(v, out, scratch);
  }
  void information_derivative_product(ConstVecRef direction, ConstVecRef v, VecRef out) const;
  // The sum of every stratum's X' I X (information_crossprod.h).
  Eigen::MatrixXd information_crossprod(const Eigen::Ref<const Eigen::MatrixXd>& X,
                                        const Workers& workers = Workers()) const;

  BaselineHazard baseline_hazard() const;
  Eigen::VectorXd expected_events() const;
  Eigen::VectorXd score_residuals(const Eigen::VectorXd& x,
                                  const Workers& workers = Workers()) const;
  Eigen::VectorXd schoenfeld_residuals(const Eigen::VectorXd& x,
                                       const Workers& workers = Workers()) const;
  Eigen::VectorXd risk_set_variance(const Eigen::VectorXd& z,
                                    const Workers& workers = Workers()) const;
  // Pairs are compared within a stratum only, so strata run on several
  // threads; their counts are summed in stratum order.
  std::pair<double, double> concordance(ConstVecRef pred, ConstVecRef weight,
                                        const Workers& workers = Workers()) const;
  ConcordanceCounts concordance_counts(ConstVecRef pred, ConstVecRef weight,
                                       const Workers& workers = Workers()) const;
  // Each stratum draws from its own seed, so strata run on several threads
  // without changing a draw.
  void sample_score(const std::string& method, int n_draws, unsigned long long seed,
                    DrawsTarget& target, const Workers& workers = Workers()) const;
  Eigen::MatrixXd sample_score(const std::string& method, int n_draws, unsigned long long seed,
                               const Workers& workers = Workers()) const;
  Eigen::VectorXd wild_score(const Eigen::VectorXd& multipliers,
                             const Workers& workers = Workers()) const;

 private:
  Eigen::VectorXd gather(ConstVecRef x, int s) const;
  void scatter(ConstVecRef y, int s, VecRef out) const;

  // Runs method(model_s, x_s) in every stratum, strata on several threads,
  // and scatters the per-stratum vectors into a whole-sample vector (strata
  // own disjoint entries of it).
  template <typename Method>
  Eigen::VectorXd scatter_each(const Eigen::VectorXd& x, const Workers& workers,
                               Method method) const {
    Eigen::VectorXd result = Eigen::VectorXd::Zero(n_);
    parallel_for(workers, n_strata(),
                 [&](int s, int) { scatter(method(*models_[s], gather(x, s)), s, result); });
    return result;
  }

  int n_ = 0;
  std::vector<int> strata_;                 // the distinct codes, ascending
  std::vector<std::vector<int>> members_;   // observations of each stratum
  std::vector<std::unique_ptr<Partlik>> models_;
};

#endif
