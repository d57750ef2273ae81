// [[Rcpp::depends(RcppEigen)]]
// R entry points of the penalized path's kernels (coordinate_descent.h).
// Column indices arrive 1-based from R.
#include <RcppEigen.h>

#include <vector>

#include "coordinate_descent.h"

namespace {

using MapMat = Eigen::Map<const Eigen::MatrixXd>;
using MapVec = Eigen::Map<const Eigen::VectorXd>;

std::vector<int> zero_based(const Rcpp::IntegerVector& columns, int p) {
  std::vector<int> out(columns.size());
  for (R_xlen_t k = 0; k < columns.size(); ++k) {
    if (columns[k] < 1 || columns[k] > p) Rcpp::stop("partlik: column index out of range");
    out[k] = columns[k] - 1;
  }
  return out;
}

void require_length(R_xlen_t actual, R_xlen_t wanted, const char* name) {
  if (actual != wanted) Rcpp::stop("partlik: %s has length %d, not %d", name,
                                   static_cast<int>(actual), static_cast<int>(wanted));
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List path_descend(Rcpp::NumericMatrix x, Rcpp::NumericVector center,
                        Rcpp::NumericVector scale, Rcpp::IntegerVector columns,
                        Rcpp::NumericVector l1, Rcpp::NumericVector l2,
                        Rcpp::NumericVector hessian, Rcpp::NumericVector residual,
                        Rcpp::NumericVector beta, double tol, int max_passes) {
  const int n = x.nrow(), p = x.ncol();
  require_length(center.size(), p, "center");
  require_length(scale.size(), p, "scale");
  require_length(l1.size(), p, "l1");
  require_length(l2.size(), p, "l2");
  require_length(beta.size(), p, "beta");
  require_length(hessian.size(), n, "hessian");
  require_length(residual.size(), n, "residual");
  path::Columns z{MapMat(x.begin(), n, p), MapVec(center.begin(), p), MapVec(scale.begin(), p)};
  path::Penalty penalty{MapVec(l1.begin(), p), MapVec(l2.begin(), p)};
  Eigen::VectorXd r = MapVec(residual.begin(), n);
  Eigen::VectorXd b = MapVec(beta.begin(), p);
  const int passes = path::descend(z, penalty, zero_based(columns, p),
                                   path::DescentControl{tol, max_passes},
                                   path::Quadratic{MapVec(hessian.begin(), n), r}, b);
  return Rcpp::List::create(Rcpp::Named("beta") = b, Rcpp::Named("residual") = r,
                            Rcpp::Named("passes") = passes);
}

// [[Rcpp::export]]
Eigen::VectorXd path_column_products(Rcpp::NumericMatrix x, Rcpp::NumericVector center,
                                     Rcpp::NumericVector scale, Rcpp::NumericVector u,
                                     Rcpp::IntegerVector columns) {
  const int n = x.nrow(), p = x.ncol();
  require_length(u.size(), n, "u");
  path::Columns z{MapMat(x.begin(), n, p), MapVec(center.begin(), p), MapVec(scale.begin(), p)};
  Eigen::VectorXd out(columns.size());
  path::column_products(z, MapVec(u.begin(), n), zero_based(columns, p), out);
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
  Eigen::VectorXd eta(n);
  path::linear_predictor(z, MapVec(beta.begin(), p), MapVec(offset.begin(), n), eta);
  return eta;
}
