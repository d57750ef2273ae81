// Owns X' I X, the information of the Cox coefficients for a covariate matrix
// X at a model's last fit, formed in one pass over the rows per column rather
// than through n x p information products.
#ifndef PARTLIK_INFORMATION_CROSSPROD_H
#define PARTLIK_INFORMATION_CROSSPROD_H

#include <Eigen/Dense>

using ConstMatRef = Eigen::Ref<const Eigen::MatrixXd>;

class Partlik;

// X: one row per observation of the model (observation order); p x p result.
Eigen::MatrixXd information_crossprod(const Partlik& m, const ConstMatRef& X);

#endif
