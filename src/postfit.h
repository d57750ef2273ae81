// Owns the quantities read off a fitted model: baseline hazard, expected
// events, residuals, risk-set variance, and the concordance of a prediction.
#ifndef PARTLIK_POSTFIT_H
#define PARTLIK_POSTFIT_H

#include <Eigen/Dense>
#include <utility>

#include "parallel.h"
#include "preprocess.h"

class Partlik;

// (concordant weight, comparable weight) of pred against a model's survival
// data, sweeping in the orders by stop and by start time its construction
// already sorted; the sort of pred runs on the workers' threads.
std::pair<double, double> model_concordance(const Partlik& m, ConstVecRef pred, ConstVecRef weight,
                                            const Workers& workers = Workers());

#endif
