#include "stratified.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

StratifiedPartlik::StratifiedPartlik(const Eigen::VectorXd& start, const Eigen::VectorXd& event,
                                     const Eigen::VectorXi& status, const Eigen::VectorXi& strata,
                                     const Eigen::VectorXd& weight, bool efron)
    : loglik_sat(std::numeric_limits<double>::quiet_NaN()) {
  const int n = static_cast<int>(status.size());
  // A strata vector of another length would add empty strata or be read past its end.
  if (strata.size() != n || start.size() != n || event.size() != n || weight.size() != n)
    throw std::invalid_argument("partlik: start, event, strata and weight must have one entry "
                                "per observation");
  gradient.setZero(n);
  diag_hessian.setZero(n);

  unique_strata.assign(strata.data(), strata.data() + n);
  std::sort(unique_strata.begin(), unique_strata.end());
  unique_strata.erase(std::unique(unique_strata.begin(), unique_strata.end()),
                      unique_strata.end());

  stratum_indices.resize(unique_strata.size());
  for (int i = 0; i < n; ++i) {
    const auto it = std::lower_bound(unique_strata.begin(), unique_strata.end(), strata[i]);
    stratum_indices[it - unique_strata.begin()].push_back(i);
  }

  for (const std::vector<int>& idx : stratum_indices) {
    const int m = static_cast<int>(idx.size());
    Eigen::VectorXd start_s(m), event_s(m), weight_s(m);
    Eigen::VectorXi status_s(m);
    for (int j = 0; j < m; ++j) {
      start_s[j] = start[idx[j]];
      event_s[j] = event[idx[j]];
      status_s[j] = status[idx[j]];
      weight_s[j] = weight[idx[j]];
    }
    stratum_models.push_back(
        std::make_shared<Partlik>(start_s, event_s, status_s, weight_s, efron));
  }
}

Eigen::VectorXd StratifiedPartlik::gather(ConstVecRef x, int s) const {
  const std::vector<int>& idx = stratum_indices[s];
  Eigen::VectorXd out(idx.size());
  for (std::size_t j = 0; j < idx.size(); ++j) out[j] = x[idx[j]];
  return out;
}

void StratifiedPartlik::scatter(ConstVecRef y, int s, VecRef out) const {
  const std::vector<int>& idx = stratum_indices[s];
  for (std::size_t j = 0; j < idx.size(); ++j) out[idx[j]] = y[j];
}

double StratifiedPartlik::compute_deviance(ConstVecRef eta_, ConstVecRef weight) {
  // Everything is checked before the first stratum changes, so a refused fit
  // leaves the whole model as it was.
  partlik_detail::check_fit_lengths(eta_, weight, n_obs());
  partlik_detail::check_fit_values(eta_, weight);
  for (std::size_t s = 0; s < stratum_indices.size(); ++s) {
    const std::vector<int>& idx = stratum_indices[s];
    ConstVecRef built = stratum_models[s]->sample_weight;
    for (std::size_t j = 0; j < idx.size(); ++j)
      if ((weight[idx[j]] > 0) != (built[j] > 0)) partlik_detail::zero_pattern_error(idx[j]);
  }

  eta = eta_;
  sample_weight = weight;
  gradient.setZero(eta.size());
  diag_hessian.setZero(eta.size());
  double deviance = 0.0, sat = 0.0;
  for (int s = 0; s < static_cast<int>(unique_strata.size()); ++s) {
    Partlik& model = *stratum_models[s];
    deviance += model.compute_deviance(gather(eta, s), gather(sample_weight, s));
    sat += model.loglik_sat;
    scatter(model.gradient, s, gradient);
    scatter(model.diag_hessian, s, diag_hessian);
  }
  loglik_sat = sat;
  return deviance;
}

void StratifiedPartlik::compute_hessian_matvec(ConstVecRef v, VecRef out) {
  if (v.size() != n_obs())
    throw std::invalid_argument("partlik: v must have one entry per observation");
  out.setZero();
  Eigen::VectorXd local;
  for (int s = 0; s < static_cast<int>(unique_strata.size()); ++s) {
    local.resize(static_cast<Eigen::Index>(stratum_indices[s].size()));
    stratum_models[s]->compute_hessian_matvec(gather(v, s), local);
    scatter(local, s, out);
  }
}

void StratifiedPartlik::compute_information_derivative_matvec(ConstVecRef direction,
                                                              ConstVecRef v,
                                                              VecRef out) const {
  if (direction.size() != n_obs() || v.size() != n_obs())
    throw std::invalid_argument("partlik: direction and v must have one entry per observation");
  out.setZero();
  Eigen::VectorXd local;
  for (int s = 0; s < static_cast<int>(unique_strata.size()); ++s) {
    local.resize(static_cast<Eigen::Index>(stratum_indices[s].size()));
    stratum_models[s]->compute_information_derivative_matvec(gather(direction, s), gather(v, s),
                                                             local);
    scatter(local, s, out);
  }
}
