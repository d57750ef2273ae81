// Owns the stratified model's construction, fit and products (stratified.h).
#include "stratified.h"

#include "errors.h"
#include "large_pages.h"

#include <algorithm>
#include <stdexcept>
#include <string>

// Splits a sample by stratum code into independent models and puts their results back in the
// caller's row order. Construction records which rows each stratum holds; gather and scatter then
// use those index lists to translate between whole-sample and per-stratum vectors. A fit checks
// the whole sample, computes every stratum into pending state and only then commits them together.
// The two product methods instead visit the strata one after another on the calling thread.
StratifiedPartlik::StratifiedPartlik(ConstVecRef start, ConstVecRef event, ConstIntRef status,
                                     ConstIntRef strata, ConstVecRef weight, bool efron,
                                     const Workers& workers)
    : n_(static_cast<int>(status.size())) {
  const int n = n_;
  // A strata vector of another length would add empty strata or be read past its end.
  if (strata.size() != n || start.size() != n || event.size() != n || weight.size() != n)
    partlik_detail::fail("start, event, strata and weight must have one entry per observation");
  strata_.assign(strata.data(), strata.data() + n);
  // Sorting before unique leaves each code once, in ascending order. Codes {7, 2, 7} give strata_
  // = {2, 7}, and the loop below then gives members_ = {{1}, {0, 2}}, with rows ascending inside
  // each stratum.
  std::sort(strata_.begin(), strata_.end());
  strata_.erase(std::unique(strata_.begin(), strata_.end()), strata_.end());

  members_.resize(strata_.size());
  for (int i = 0; i < n; ++i) {
    const auto it = std::lower_bound(strata_.begin(), strata_.end(), strata[i]);
    members_[it - strata_.begin()].push_back(i);
  }

  // Strata sorted on several threads; only the calling thread asks whether to stop.
  models_.resize(strata_.size());
  parallel_for(workers, n_strata(), [&](int s, int worker) {
    const std::vector<int>& idx = members_[s];
    const int m = static_cast<int>(idx.size());
    Eigen::VectorXd start_s(m), event_s(m), weight_s(m);
    Eigen::VectorXi status_s(m);
    for (int j = 0; j < m; ++j) {
      start_s[j] = start[idx[j]];
      event_s[j] = event[idx[j]];
      status_s[j] = status[idx[j]];
      weight_s[j] = weight[idx[j]];
    }
    Workers alone;
    if (worker == 0) alone.stop = workers.stop;
    // Each task fills only its own slot of the presized models_, so no lock is needed.
    models_[s].reset(new Partlik(start_s, event_s, status_s, weight_s, efron, alone));
  });
}

Eigen::VectorXd StratifiedPartlik::gather(ConstVecRef x, int s) const {
  const std::vector<int>& idx = members_[s];
  Eigen::VectorXd out(idx.size());
  for (std::size_t j = 0; j < idx.size(); ++j) out[j] = x[idx[j]];
  return out;
}

// Writes only the entries stratum s owns and leaves the rest of out untouched, which lets several
// strata scatter into one vector at once.
void StratifiedPartlik::scatter(ConstVecRef y, int s, VecRef out) const {
  const std::vector<int>& idx = members_[s];
  for (std::size_t j = 0; j < idx.size(); ++j) out[idx[j]] = y[j];
}

FitOutput StratifiedPartlik::fit(ConstVecRef eta, ConstVecRef weight, const Workers& workers) {
  FitOutput out;
  out.gradient.resize(n_);
  out.diag_hessian.resize(n_);
  const FitValues values = fit_into(eta, weight, out.gradient, out.diag_hessian, workers);
  out.deviance = values.deviance;
  out.loglik_sat = values.loglik_sat;
  return out;
}

FitValues StratifiedPartlik::fit_into(ConstVecRef eta, ConstVecRef weight, VecRef gradient,
                                      VecRef diag_hessian, const Workers& workers) {
  // Checked on the whole sample first, so that messages number observations
  // in the caller's order.
  partlik_detail::check_fit_lengths(eta, weight, n_obs());
  partlik_detail::check_fit_values(eta, weight);
  // The ordering indexes positive by sorted position k but event_order[k] gives the stratum's
  // local row, so idx is needed to reach the caller's row. With idx = {0, 2} and event_order = {1,
  // 0}, k = 0 compares positive[0] with weight[2]. A weight may change size between fits, but not
  // between zero and positive.
  for (std::size_t s = 0; s < members_.size(); ++s) {
    const std::vector<int>& idx = members_[s];
    const Ordering& o = models_[s]->ordering();
    for (int k = 0; k < static_cast<int>(idx.size()); ++k) {
      const int j = o.event_order[k];
      if ((weight[idx[j]] > 0) != (o.positive[k] != 0)) partlik_detail::zero_pattern_error(idx[j]);
    }
    partlik_detail::check_spread(eta, weight, idx);
  }
  FitValues out;
  std::vector<double> deviance(strata_.size()), loglik_sat(strata_.size());
  // An empty gradient asks for the deviance and saturated log-likelihood alone. diag_hessian is
  // not tested separately, so both must be sized or both empty.
  const bool per_row = gradient.size() != 0;
  parallel_for(workers, n_strata(), [&](int s, int) {
    LargeVectorXd part_gradient(Pages::reused), part_hessian(Pages::reused);
    if (per_row) {
      part_gradient.resize(static_cast<Eigen::Index>(members_[s].size()));
      part_hessian.resize(part_gradient.size());
    }
    const FitValues part = models_[s]->fit_pending(gather(eta, s), gather(weight, s),
                                                   part_gradient, part_hessian);
    deviance[s] = part.deviance;
    loglik_sat[s] = part.loglik_sat;
    if (!per_row) return;
    scatter(part_gradient, s, gradient);
    scatter(part_hessian, s, diag_hessian);
  });
  // Summing after the threads finish, by index, keeps the rounding independent of which stratum
  // ended first.
  for (int s = 0; s < n_strata(); ++s) {
    out.deviance += deviance[s];
    out.loglik_sat += loglik_sat[s];
  }
  for (auto& m : models_) m->commit();
  return out;
}

void StratifiedPartlik::information_product(ConstVecRef v, VecRef out,
                                            ProductScratch& scratch) const {
  if (v.size() != n_obs())
    partlik_detail::fail("v must have one entry per observation");
  // v is still read after this line, so out must not overlap it.
  out.setZero();
  for (int s = 0; s < n_strata(); ++s) {
    // The same scratch holds this stratum's vectors and is passed on to its model, so simultaneous
    // calls need one scratch each.
    scratch.stratum_v = gather(v, s);
    scratch.stratum_out.resize(scratch.stratum_v.size());
    models_[s]->information_product(scratch.stratum_v, scratch.stratum_out, scratch);
    scatter(scratch.stratum_out, s, out);
  }
}

void StratifiedPartlik::information_derivative_product(ConstVecRef direction, ConstVecRef v,
                                                       VecRef out) const {
  if (direction.size() != n_obs() || v.size() != n_obs())
    partlik_detail::fail("direction and v must have one entry per observation");
  out.setZero();
  Eigen::VectorXd local;
  for (int s = 0; s < n_strata(); ++s) {
    local.resize(static_cast<Eigen::Index>(members_[s].size()));
    models_[s]->information_derivative_product(gather(direction, s), gather(v, s), local);
    scatter(local, s, out);
  }
}
