// Quantities read off a fitted model: baseline hazard, expected events,
// residuals, risk-set variance, and the concordance of a prediction.
#ifndef PARTLIK_POSTFIT_H
#define PARTLIK_POSTFIT_H

#include <Eigen/Dense>
#include <utility>

// (concordant weight, comparable weight) of pred against the survival data.
std::pair<double, double> concordance(const Eigen::VectorXd& pred, const Eigen::VectorXd& start,
                                      const Eigen::VectorXd& event, const Eigen::VectorXi& status,
                                      const Eigen::VectorXd& weight);

#endif
