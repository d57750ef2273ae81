// Owns the penalized path's inner loop (coordinate_descent.h): cyclic soft-thresholded
// coordinate updates on weighted working residuals, the covariates read in place.
#include "coordinate_descent.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace path {
namespace {

double soft_threshold(double value, double threshold) {
  if (value > threshold) return value - threshold;
  if (value < -threshold) return value + threshold;
  return 0.0;
}

double column_dot(const Columns& z, int j, VecRef v) {
  return ((z.x.col(j).array() - z.center[j]) * v.array()).sum() / z.scale[j];
}

// The quadratic along column j: its curvature v_j = sum_i h_i z_ij^2 and
// sum_i z_ij r_i, the negative of its slope at the current beta.
struct Along {
  double curvature;
  double residual_dot;
};

// Both sums in one sweep over the column, for the first visit of a column.
Along along_column(const Columns& z, int j, VecRef h, VecRef r) {
  const auto centred = z.x.col(j).array() - z.center[j];
  const double inv = 1.0 / z.scale[j];
  const double curvature = (h.array() * centred.square()).sum() * inv * inv;
  return Along{curvature, (centred * r.array()).sum() * inv};
}

// One exact minimization along column j; moves the residual with beta_j.
// Returns how far the step moved the coordinate's gradient, (v_j + l2_j) |delta|.
double update_coordinate(const Columns& z, const Penalty& penalty, int j, const Along& along,
                         Quadratic& quadratic, VecOut beta) {
  const double denominator = along.curvature + penalty.l2[j];
  if (denominator <= 0.0) return 0.0;  // a constant column: its gradient is always zero
  const double target = along.residual_dot + along.curvature * beta[j];
  const double updated = soft_threshold(target, penalty.l1[j]) / denominator;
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

// A pass over the listed columns; v holds their curvatures, filled on the
// first pass (NaN until then) in the same sweep that forms the first dot.
PassResult pass(const Columns& z, const Penalty& penalty, const std::vector<int>& columns,
                std::vector<double>& v, Quadratic& quadratic, VecOut beta) {
  PassResult result;
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const int j = columns[k];
    Along along;
    if (std::isnan(v[k])) {
      along = along_column(z, j, quadratic.hessian, quadratic.residual);
      v[k] = along.curvature;
    } else {
      along = Along{v[k], column_dot(z, j, quadratic.residual)};
    }
    const double move = update_coordinate(z, penalty, j, along, quadratic, beta);
    result.largest_move = std::max(result.largest_move, move);
    if (beta[j] != 0.0) result.nonzero.push_back(static_cast<int>(k));
  }
  return result;
}

// The listed columns whose flag equals `flag`, with their curvatures and
// their positions in the full list.
struct Subset {
  std::vector<int> columns;
  std::vector<double> v;
  std::vector<int> position;
};

Subset subset(const std::vector<int>& columns, const std::vector<double>& v,
              const std::vector<char>& flags, char flag) {
  Subset out;
  for (std::size_t k = 0; k < columns.size(); ++k) {
    if (flags[k] != flag) continue;
    out.columns.push_back(columns[k]);
    out.v.push_back(v[k]);
    out.position.push_back(static_cast<int>(k));
  }
  return out;
}

}  // namespace

int descend(const Columns& z, const Penalty& penalty, const std::vector<int>& columns,
            const DescentControl& control, Quadratic quadratic, VecOut beta) {
  std::vector<double> v(columns.size(), std::numeric_limits<double>::quiet_NaN());
  PassResult full = pass(z, penalty, columns, v, quadratic, beta);
  int passes = 1;
  if (full.largest_move <= control.tol) return passes;
  // Then only the nonzero coordinates move until they settle, and a pass over
  // the zero ones checks that none of them wants to leave zero; those that
  // do join the nonzero ones and the cycle repeats.
  std::vector<char> in_active(columns.size(), 0);
  for (int k : full.nonzero) in_active[k] = 1;
  while (passes < control.max_passes) {
    Subset active = subset(columns, v, in_active, 1);
    while (passes < control.max_passes) {
      const PassResult inner = pass(z, penalty, active.columns, active.v, quadratic, beta);
      ++passes;
      if (inner.largest_move <= control.tol) break;
    }
    Subset rest = subset(columns, v, in_active, 0);
    const PassResult check = pass(z, penalty, rest.columns, rest.v, quadratic, beta);
    ++passes;
    if (check.largest_move <= control.tol) break;
    for (int a : check.nonzero) in_active[rest.position[a]] = 1;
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
