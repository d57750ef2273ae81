// Coordinate descent for the penalized Cox path: the inner loop on a quadratic
// model of -loglik / W in the coefficients, whose Hessian is X_A' I X_A / W on
// the columns being solved for. Free of R.
#pragma once

#include <vector>

#include <Eigen/Dense>

namespace path {

using ConstMatRef = Eigen::Ref<const Eigen::MatrixXd>;
using ConstVecRef = Eigen::Ref<const Eigen::VectorXd>;
using MatRef = Eigen::Ref<Eigen::MatrixXd>;
using VecRef = Eigen::Ref<Eigen::VectorXd>;

// The covariates as the penalty sees them, z_ij = (x_ij - center_j) / scale_j,
// read from x itself: the standardized matrix is never formed.
struct Columns {
  ConstMatRef x;
  ConstVecRef center;
  ConstVecRef scale;
};

// The quadratic model of the loss around b0 over the columns being solved,
//   q(b) = g'(b - b0) + 1/2 (b - b0)' H (b - b0),
// with H read at hessian(at[k], at[l]): `at` places the k-th solved column in
// a Hessian kept for a larger set of columns, so that no submatrix is copied.
struct QuadraticModel {
  ConstMatRef hessian;
  const std::vector<int>& at;
  ConstVecRef gradient;
};

// Elastic-net penalty weights of the solved columns at one lambda:
// l1_k = lambda f_k alpha, l2_k = lambda f_k (1 - alpha).
struct Penalty {
  ConstVecRef l1;
  ConstVecRef l2;
};

struct DescentControl {
  double tol;      // stop when no update moves its coordinate's gradient by more
  int max_passes;  // passes over the columns, full and active-set together
};

// Minimizes q(b) plus the penalty by cyclic coordinate descent, beta holding
// b0 on entry and the minimizer on return. Full passes alternate with passes
// over the nonzero coordinates until a full pass changes nothing. Returns the
// number of passes made.
int descend(const QuadraticModel& model, const Penalty& penalty, const DescentControl& control,
            VecRef beta);

// out(k, c) = sum_i z_i,columns[k] v_ic: the listed columns against every column of v.
void column_products(const Columns& z, ConstMatRef v, const std::vector<int>& columns, MatRef out);

// eta = offset + sum_j z_j beta_j over the nonzero beta_j.
void linear_predictor(const Columns& z, ConstVecRef beta, ConstVecRef offset, VecRef eta);

}  // namespace path
