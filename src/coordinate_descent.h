// Coordinate descent for the penalized Cox path: the inner loop on the
// quadratic approximation of -loglik / W built from the engine's gradient and
// diagonal Hessian in the linear predictor. Free of R.
#pragma once

#include <vector>

#include <Eigen/Dense>

namespace path {

using MatRef = Eigen::Ref<const Eigen::MatrixXd>;
using VecRef = Eigen::Ref<const Eigen::VectorXd>;
using VecOut = Eigen::Ref<Eigen::VectorXd>;

// The covariates as the penalty sees them, z_ij = (x_ij - center_j) / scale_j,
// read from x itself: the standardized matrix is never formed.
struct Columns {
  MatRef x;
  VecRef center;
  VecRef scale;
};

// Per-column penalty weights at one lambda: l1_j = lambda f_j alpha,
// l2_j = lambda f_j (1 - alpha).
struct Penalty {
  VecRef l1;
  VecRef l2;
};

// The quadratic model 1/2 sum_i h_i (d_i - delta_eta_i)^2 around the current
// eta, with d = -u / h; it is carried as the weighted residual
// r_i = h_i (d_i - delta_eta_i) = -u_i - h_i delta_eta_i, which stays defined
// where h_i = 0 (zero weights, rows never in a risk set with an event).
struct Quadratic {
  VecRef hessian;
  VecOut residual;
};

struct DescentControl {
  double tol;      // stop when no update moves its coordinate's gradient by more
  int max_passes;  // passes over the columns, full and active-set together
};

// Minimizes the quadratic plus the elastic-net penalty over the columns in
// `columns` (0-based), the others held fixed, starting from beta. Full passes
// over those columns alternate with passes over the nonzero ones until a full
// pass changes nothing. Returns the number of passes made.
int descend(const Columns& z, const Penalty& penalty, const std::vector<int>& columns,
            const DescentControl& control, Quadratic quadratic, VecOut beta);

// g_j = sum_i z_ij u_i for the listed columns; out has one entry per listed column.
void column_products(const Columns& z, VecRef u, const std::vector<int>& columns, VecOut out);

// eta = offset + sum_j z_j beta_j over the nonzero beta_j.
void linear_predictor(const Columns& z, VecRef beta, VecRef offset, VecOut eta);

}  // namespace path
