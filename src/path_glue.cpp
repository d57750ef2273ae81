// [[Rcpp::depends(RcppEigen)]]
// R entry points of the penalized path's kernels (coordinate_descent.h).
// Column indices arrive 1-based from R.
#include <RcppEigen.h>

#include <vector>

#include "coordinate_descent.h"

namespace {

using MapMat = Eigen::Map<const Eigen::MatrixXd>;
using MapVec = Eigen::Map<const Eigen::VectorXd>;

// Checks each index against 1..p before subtracting one, so with p = 5 an index of 5 becomes 4,
// while 0 or 6 stops. R stores NA_integer_ as the smallest int, so a missing index fails the lower
// bound too.
std::vector<int> zero_based(const Rcpp::IntegerVector& columns, int p) {
  std::vector<int> out(columns.size());
  for (R_xlen_t k = 0; k < columns.size(); ++k) {
    if (columns[k] < 1 || columns[k] > p) Rcpp::stop("partlik: column index out of range");
    out[k] = columns[k] - 1;
  }
  return out;
}

// The maps built from R vectors take a bare pointer and a length, and Eigen cannot tell when that
// length is wrong. A vector shorter than claimed would be read past its end, hence a check before
// mapping.
void require_length(R_xlen_t actual, R_xlen_t wanted, const char* name) {
  if (actual != wanted) Rcpp::stop("partlik: %s has length %d, not %d", name,
                                   static_cast<int>(actual), static_cast<int>(wanted));
}

}  // namespace

// Solves the quadratic model on the columns whose rows and columns of
// `hessian` are `at` (1-based); l1, l2, gradient and beta belong to those columns.
// [[Rcpp::export]]
Eigen::VectorXd path_descend(Rcpp::NumericMatrix hessian, Rcpp::IntegerVector at,
                             Rcpp::NumericVector gradient, Rcpp::NumericVector l1,
                             Rcpp::NumericVector l2, Rcpp::NumericVector beta, double tol,
                             int max_passes) {
  const int q = hessian.nrow(), m = at.size();
  // The map below uses q for both dimensions, so the matrix must be square. It may be larger than
  // the problem: the other vectors have length m, one entry per position in `at`, not q.
  require_length(hessian.ncol(), q, "hessian's columns");
  require_length(gradient.size(), m, "gradient");
  require_length(l1.size(), m, "l1");
  require_length(l2.size(), m, "l2");
  require_length(beta.size(), m, "beta");
  const std::vector<int> positions = zero_based(at, q);
  path::QuadraticModel model{MapMat(hessian.begin(), q, q), positions,
                             MapVec(gradient.begin(), m)};
  path::Penalty penalty{MapVec(l1.begin(), m), MapVec(l2.begin(), m)};
  // Assigning the map to a VectorXd copies the starting values. descend then updates b in place,
  // and the caller's R vector, which Rcpp shares rather than copies, keeps its contents.
  Eigen::VectorXd b = MapVec(beta.begin(), m);
  path::descend(model, penalty, path::DescentControl{tol, max_passes}, b);
  return b;
}

// Z_columns' V for the standardized columns listed (1-based).
// [[Rcpp::export]]
Eigen::MatrixXd path_column_products(Rcpp::NumericMatrix x, Rcpp::NumericVector center,
                                     Rcpp::NumericVector scale, Rcpp::NumericMatrix v,
                                     Rcpp::IntegerVector columns) {
  const int n = x.nrow(), p = x.ncol();
  // v is mapped below with n rows, taken from x, so its own row count has to agree first.
  require_length(v.nrow(), n, "v's rows");
  require_length(center.size(), p, "center");
  require_length(scale.size(), p, "scale");
  path::Columns z{MapMat(x.begin(), n, p), MapVec(center.begin(), p), MapVec(scale.begin(), p)};
  // One row per listed column, in the order listed, and one column per column of v. Eigen leaves
  // the entries uninitialised, so column_products must write them all.
  Eigen::MatrixXd out(columns.size(), v.ncol());
  path::column_products(z, MapMat(v.begin(), n, v.ncol()), zero_based(columns, p), out);
  return out;
}

// [[Rcpp::export]]
Eigen::VectorXd path_linear_predictor(Rcpp::NumericMatrix x, Rcpp::NumericVector center,
                                      Rcpp::NumericVector scale, Rcpp::NumericVector beta,
                                      Rcpp::NumericVector offset) {
  const int n = x.nrow(), p = x.ncol();
  require_length(beta.size(), p, "beta");
  require_length(offset.size(), n, "offset");
  path::Columns z{MapMat(x.begin(), n, p), MapVec(center.begin(), p), MapVec(scale.begin(), p)};
  // Sized here but not initialised; linear_predictor has to fill all n entries.
  Eigen::VectorXd eta(n);
  path::linear_predictor(z, MapVec(beta.begin(), p), MapVec(offset.begin(), n), eta);
  return eta;
}
