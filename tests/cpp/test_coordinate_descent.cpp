// The penalized path's inner loop against the definitions: the KKT
// conditions of the penalized quadratic formed densely, the unpenalized
// minimizer from a direct solve, and the column products from the
// standardized matrix formed in full.
#include <vector>

#include <Eigen/Dense>

#include "check.h"
#include "coordinate_descent.h"

namespace {

// A positive definite Hessian for 10 columns, of which the quadratic solves
// the 7 listed in `at` (out of order), as the path's kept Hessian is used.
struct Problem {
  // All 10 columns are kept here, while the quadratic uses just the rows and columns named by
  // `at`.
  Eigen::MatrixXd hessian;
  // Entry k of gradient, l1, l2 and start belongs to Hessian column at[k], so position 0 stands
  // for column 8.
  std::vector<int> at{8, 1, 4, 0, 6, 3, 9};
  Eigen::VectorXd gradient, l1, l2, start;
};

// Seeding first makes each problem repeatable; the order of the Random calls is part of the
// fixture, since every draw advances the same generator.
Problem make_problem(unsigned seed, bool penalized) {
  std::srand(seed);
  Problem q;
  const Eigen::MatrixXd a = Eigen::MatrixXd::Random(12, 10);
  // The added 0.05 on the diagonal keeps every eigenvalue at 0.05 or more, so the minimizer is
  // unique.
  q.hessian = a.transpose() * a / 12 + 0.05 * Eigen::MatrixXd::Identity(10, 10);
  const int m = static_cast<int>(q.at.size());
  q.gradient = Eigen::VectorXd::Random(m);
  // Random lies in [-1, 1], so l1 falls in [0, 0.4] and l2 below in [0, 0.2]: penalties are never
  // negative.
  q.l1 = penalized ? Eigen::VectorXd((Eigen::VectorXd::Random(m).array() + 1) * 0.2)
                   : Eigen::VectorXd::Zero(m);
  q.l2 = penalized ? Eigen::VectorXd((Eigen::VectorXd::Random(m).array() + 1) * 0.1)
                   : Eigen::VectorXd::Zero(m);
  q.start = Eigen::VectorXd::Random(m);
  q.start[2] = 0.0;
  q.start[5] = 0.0;
  return q;
}

Eigen::MatrixXd solved_block(const Problem& q) {
  const int m = static_cast<int>(q.at.size());
  Eigen::MatrixXd h(m, m);
  for (int k = 0; k < m; ++k)
    for (int l = 0; l < m; ++l) h(k, l) = q.hessian(q.at[k], q.at[l]);
  return h;
}

// Works on a copy, because beta is updated in place while q.start must remain the point at which
// q.gradient was taken.
Eigen::VectorXd descend(const Problem& q) {
  Eigen::VectorXd beta = q.start;
  path::descend(path::QuadraticModel{q.hessian, q.at, q.gradient}, path::Penalty{q.l1, q.l2},
                path::DescentControl{1e-13, 100000}, beta);
  return beta;
}

void test_penalized_minimizer_meets_kkt() {
  int zeros = 0, nonzeros = 0;
  for (unsigned seed = 1; seed <= 5; ++seed) {
    const Problem q = make_problem(seed, true);
    const Eigen::VectorXd beta = descend(q);
    // Slope of the smooth quadratic at the solution: the gradient at start plus the Hessian times
    // the distance moved.
    const Eigen::VectorXd slope = q.gradient + solved_block(q) * (beta - q.start);
    double worst = 0.0;
    for (Eigen::Index k = 0; k < beta.size(); ++k) {
      // At zero the slope may be anything within l1 (slope -0.15 with l1 0.2 gives error 0);
      // elsewhere slope, l1 times the sign and l2 times beta must cancel.
      const double error = beta[k] == 0.0
          ? std::max(std::fabs(slope[k]) - q.l1[k], 0.0)
          : std::fabs(slope[k] + q.l1[k] * (beta[k] > 0 ? 1.0 : -1.0) + q.l2[k] * beta[k]);
      worst = std::max(worst, error);
      (beta[k] == 0.0 ? zeros : nonzeros) += 1;
    }
    CHECK(worst <= 1e-10);
  }
  CHECK(zeros > 0 && nonzeros > 0);  // the fixtures exercise both conditions
}

void test_unpenalized_minimizer_is_the_newton_step() {
  const Problem q = make_problem(7, false);
  // Setting gradient + H (beta - start) to zero gives this closed form.
  const Eigen::VectorXd newton = q.start - solved_block(q).ldlt().solve(q.gradient);
  CHECK_VEC(descend(q), newton, 1e-9);
}

void test_column_products_and_linear_predictor() {
  std::srand(11);
  const Eigen::MatrixXd x = Eigen::MatrixXd::Random(9, 4);
  const Eigen::VectorXd center = Eigen::VectorXd::Random(4), scale = Eigen::VectorXd::Constant(4, 0.7);
  const Eigen::MatrixXd v = Eigen::MatrixXd::Random(9, 2);
  Eigen::MatrixXd z = (x.rowwise() - center.transpose()).array().rowwise() / scale.transpose().array();
  const path::Columns columns{x, center, scale};
  // Out of order on purpose: row 0 of products answers to column 3 and row 1 to column 0.
  const std::vector<int> listed{3, 0};
  Eigen::MatrixXd products(2, 2);
  path::column_products(columns, v, listed, products);
  CHECK_VEC(products.row(0), z.col(3).transpose() * v, 1e-12);
  CHECK_VEC(products.row(1), z.col(0).transpose() * v, 1e-12);
  Eigen::VectorXd beta(4), offset = Eigen::VectorXd::Random(9), eta(9);
  beta << 0.5, 0.0, -1.2, 0.0;
  path::linear_predictor(columns, beta, offset, eta);
  CHECK_VEC(eta, offset + z * beta, 1e-12);
}

}  // namespace

// Each test seeds std::rand before drawing, so their order does not matter.
int main() {
  test_penalized_minimizer_meets_kkt();
  test_unpenalized_minimizer_is_the_newton_step();
  test_column_products_and_linear_predictor();
  return check::finish();
}
