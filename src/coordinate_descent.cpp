// Owns the penalized path's inner loop (coordinate_descent.h): cyclic
// soft-thresholded coordinate updates on a quadratic model with a full
// Hessian, carried by the model's gradient at the current point (covariance
// updates: each move costs one column of the Hessian, nothing of length n);
// and the two products with the covariates that the outer loop needs.
#include "coordinate_descent.h"

#include <algorithm>
#include <cmath>

namespace path {
namespace {

double soft_threshold(double value, double threshold) {
  if (value > threshold) return value - threshold;
  if (value < -threshold) return value + threshold;
  return 0.0;
}

// The coordinates in their current state: beta and the model's gradient at
// beta, c = g + H (beta - b0).
struct Point {
  VecRef beta;
  Eigen::VectorXd slope;
};

// One exact minimization along coordinate k. Returns how far the update moved
// the coordinate's gradient, (H_kk + l2_k) |delta|.
double update_coordinate(const QuadraticModel& model, const Penalty& penalty, int k, Point& point) {
  const int j = model.at[k];
  const double curvature = model.hessian(j, j);
  const double denominator = curvature + penalty.l2[k];
  if (!(denominator > 0.0)) return 0.0;  // a column constant within every risk set
  const double target = curvature * point.beta[k] - point.slope[k];
  const double updated = soft_threshold(target, penalty.l1[k]) / denominator;
  const double delta = updated - point.beta[k];
  if (delta == 0.0) return 0.0;
  point.beta[k] = updated;
  for (std::size_t l = 0; l < model.at.size(); ++l)
    point.slope[l] += model.hessian(model.at[l], j) * delta;
  return denominator * std::abs(delta);
}

// A pass over the coordinates whose flag is set (all when flags is empty);
// returns the largest move.
double pass(const QuadraticModel& model, const Penalty& penalty, const std::vector<char>& flags,
            Point& point) {
  double largest = 0.0;
  for (std::size_t k = 0; k < model.at.size(); ++k) {
    if (!flags.empty() && !flags[k]) continue;
    largest = std::max(largest, update_coordinate(model, penalty, static_cast<int>(k), point));
  }
  return largest;
}

std::vector<char> nonzero_flags(ConstVecRef beta) {
  std::vector<char> flags(static_cast<std::size_t>(beta.size()));
  for (Eigen::Index k = 0; k < beta.size(); ++k) flags[k] = beta[k] != 0.0;
  return flags;
}

}  // namespace

int descend(const QuadraticModel& model, const Penalty& penalty, const DescentControl& control,
            VecRef beta) {
  Point point{beta, model.gradient};
  const std::vector<char> all;
  int passes = 1;
  if (pass(model, penalty, all, point) <= control.tol) return passes;
  // Then only the nonzero coordinates move until they settle, and a full pass
  // checks that no zero one wants to leave zero; if one does, the cycle repeats.
  while (passes < control.max_passes) {
    const std::vector<char> active = nonzero_flags(point.beta);
    while (passes < control.max_passes) {
      ++passes;
      if (pass(model, penalty, active, point) <= control.tol) break;
    }
    ++passes;
    if (pass(model, penalty, all, point) <= control.tol) break;
  }
  return passes;
}

void column_products(const Columns& z, ConstMatRef v, const std::vector<int>& columns, MatRef out) {
  // (x_j - c_j)' v = x_j' v - c_j 1'v: one read of each listed column of x
  // serves every column of v.
  const Eigen::RowVectorXd v_sums = v.colwise().sum();
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const int j = columns[k];
    out.row(static_cast<Eigen::Index>(k)) =
        (z.x.col(j).transpose() * v - z.center[j] * v_sums) / z.scale[j];
  }
}

void linear_predictor(const Columns& z, ConstVecRef beta, ConstVecRef offset, VecRef eta) {
  eta = offset;
  for (Eigen::Index j = 0; j < beta.size(); ++j) {
    if (beta[j] == 0.0) continue;
    const double step = beta[j] / z.scale[j];
    eta.array() += step * (z.x.col(j).array() - z.center[j]);
  }
}

}  // namespace path
