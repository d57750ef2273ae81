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

// sum_i h_i z_ij^2: the curvature of the quadratic along column j.
double curvature(const Columns& z, VecRef h, int j) {
  const auto centred = z.x.col(j).array() - z.center[j];
  return (h.array() * centred.square()).sum() / (z.scale[j] * z.scale[j]);
}

double column_dot(const Columns& z, int j, VecRef v) {
  return ((z.x.col(j).array() - z.center[j]) * v.array()).sum() / z.scale[j];
}

// One exact minimization along column j; moves the residual with beta_j.
// Returns how far the step moved the coordinate's gradient, (v_j + l2_j) |delta|.
double update_coordinate(const Columns& z, const Penalty& penalty, int j, double v,
                         Quadratic& quadratic, VecOut beta) {
  const double denominator = v + penalty.l2[j];
  if (denominator <= 0.0) return 0.0;  // a constant column: its gradient is always zero
  const double along = column_dot(z, j, quadratic.residual) + v * beta[j];
  const double updated = soft_threshold(along, penalty.l1[j]) / denominator;
  const double delta = updated - beta[j];
  if (delta == 0.0) return 0.0;
  beta[j] = updated;
  const double step = delta / z.scale[j];
  quadratic.residual.array() -= step * (z.x.col(j).array() - z.center[j]) * quadratic.hessian.array();
  return denominator * std::abs(delta);
}

struct PassResult {
  double largest_move = 0.0;
  std::vector<int> nonzero;
};

PassResult pass(const Columns& z, const Penalty& penalty, const std::vector<int>& columns,
                const std::vector<double>& v, Quadratic& quadratic, VecOut beta) {
  PassResult result;
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const int j = columns[k];
    const double move = update_coordinate(z, penalty, j, v[k], quadratic, beta);
    result.largest_move = std::max(result.largest_move, move);
    if (beta[j] != 0.0) result.nonzero.push_back(static_cast<int>(k));
  }
  return result;
}

}  // namespace

int descend(const Columns& z, const Penalty& penalty, const std::vector<int>& columns,
            const DescentControl& control, Quadratic quadratic, VecOut beta) {
  std::vector<double> v(columns.size());
  for (std::size_t k = 0; k < columns.size(); ++k) v[k] = curvature(z, quadratic.hessian, columns[k]);
  int passes = 0;
  while (passes < control.max_passes) {
    PassResult full = pass(z, penalty, columns, v, quadratic, beta);
    ++passes;
    if (full.largest_move <= control.tol) break;
    // Between full passes only the nonzero coordinates move: the zero ones
    // were just confirmed at zero and rarely leave it before the active ones settle.
    std::vector<int> active(full.nonzero.size());
    std::vector<double> v_active(full.nonzero.size());
    for (std::size_t a = 0; a < active.size(); ++a) {
      active[a] = columns[full.nonzero[a]];
      v_active[a] = v[full.nonzero[a]];
    }
    while (passes < control.max_passes) {
      const PassResult inner = pass(z, penalty, active, v_active, quadratic, beta);
      ++passes;
      if (inner.largest_move <= control.tol) break;
    }
  }
  return passes;
}

void column_products(const Columns& z, VecRef u, const std::vector<int>& columns, VecOut out) {
  for (std::size_t k = 0; k < columns.size(); ++k) out[k] = column_dot(z, columns[k], u);
}

void linear_predictor(const Columns& z, VecRef beta, VecRef offset, VecOut eta) {
  eta = offset;
  for (Eigen::Index j = 0; j < beta.size(); ++j) {
    if (beta[j] == 0.0) continue;
    const double step = beta[j] / z.scale[j];
    eta.array() += step * (z.x.col(j).array() - z.center[j]);
  }
}

}  // namespace path
