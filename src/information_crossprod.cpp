// X' I X from the risk-set means of the columns of X.
//
// The information of beta is the sum over counted event rows k of
// wbar_k Var_k(x), the risk-weighted covariance of x over k's (Efron-reduced)
// risk set. Writing Var_k = S2_k / S0_k - m_k m_k', the first part summed
// over the events is sum_j r_j x_j x_j' sum_{k : j at risk} wbar_k / S0_k,
// which is X' diag(expected) X: the fit's expected events already hold those
// hazard sums with Efron's fractions. So
//   X' I X = X' diag(expected) X - sum_k wbar_k m_k m_k',
// and only the p risk-set means m_k = S1_k / S0_k need a sweep each; the
// p x p sums S2 with their start/stop cancellation are never carried.
// Every column is first shifted by its expected-weighted mean (I 1 = 0, so
// the result is unchanged) to keep the difference of the two parts from
// cancelling more than the spread of x within risk sets demands.
#include "information_crossprod.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "model.h"
#include "stratified.h"

namespace {

using partlik_detail::counted;

// The rows of the counted events, event order.
std::vector<int> counted_rows(const FitState& s) {
  std::vector<int> rows;
  for (int k = 0; k < static_cast<int>(s.eta.size()); ++k)
    if (counted(s, k)) rows.push_back(k);
  return rows;
}

// Column x (event order) less its mean weighted by the expected events.
void shift_to_expected_mean(const Eigen::VectorXd& expected, Eigen::Ref<Eigen::VectorXd> x) {
  const double total = expected.sum();
  if (total > 0) x.array() -= expected.dot(x) / total;
}

}  // namespace

Eigen::MatrixXd information_crossprod(const Partlik& m, const ConstMatRef& X) {
  const int n = m.n_obs();
  const Eigen::Index p = X.cols();
  if (X.rows() != n)
    throw std::invalid_argument("partlik: X must have one row per observation");
  const FitState& s = m.state();
  const Ordering& o = m.ordering();
  const std::vector<int> events = counted_rows(s);
  const Eigen::Index d = static_cast<Eigen::Index>(events.size());

  // Each column in event order, shifted; its risk-set means at the events,
  // scaled by sqrt(wbar) so that one cross product sums wbar_k m_k m_k'.
  Eigen::MatrixXd x(n, p), means(d, p);
  Eigen::VectorXd staged, column, sums(n);
  for (Eigen::Index c = 0; c < p; ++c) {
    partlik_detail::to_event_order(o, X.col(c), staged, column);
    shift_to_expected_mean(s.expected, column);
    risk_set_sums(m.layout(), m.risks(), column.data(), o.efron, sums.data());
    for (Eigen::Index e = 0; e < d; ++e) {
      const int k = events[static_cast<std::size_t>(e)];
      means(e, c) = std::sqrt(s.wbar()[k]) * (sums[k] / s.risk_sum[k]);
    }
    x.col(c) = column.cwiseProduct(s.expected.cwiseSqrt());
  }
  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(p, p);
  out.selfadjointView<Eigen::Lower>().rankUpdate(x.transpose());
  out.selfadjointView<Eigen::Lower>().rankUpdate(means.transpose(), -1.0);
  return out.selfadjointView<Eigen::Lower>();
}

Eigen::MatrixXd Partlik::information_crossprod(const ConstMatRef& X) const {
  return ::information_crossprod(*this, X);
}

Eigen::MatrixXd StratifiedPartlik::information_crossprod(const ConstMatRef& X) const {
  if (X.rows() != n_obs())
    throw std::invalid_argument("partlik: X must have one row per observation");
  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(X.cols(), X.cols());
  for (std::size_t s = 0; s < members_.size(); ++s) {
    const std::vector<int>& idx = members_[s];
    Eigen::MatrixXd local(static_cast<Eigen::Index>(idx.size()), X.cols());
    for (Eigen::Index c = 0; c < X.cols(); ++c)
      for (std::size_t j = 0; j < idx.size(); ++j)
        local(static_cast<Eigen::Index>(j), c) = X(idx[j], c);
    out += models_[s]->information_crossprod(local);
  }
  return out;
}
