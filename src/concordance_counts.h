// Owns coxph's concordance: the weighted counts of concordant, discordant and
// tied pairs, and each observation's share of them, from which the standard
// error of the concordance follows (an infinitesimal-jackknife variance).
#ifndef PARTLIK_CONCORDANCE_COUNTS_H
#define PARTLIK_CONCORDANCE_COUNTS_H

#include <Eigen/Dense>

#include "parallel.h"
#include "preprocess.h"

class Partlik;

// A pair is an event row i and a row j at risk at i's time (j's start before
// it, its stop at or after it), weighted w_i w_j. It is concordant when the
// prediction of i is the larger, discordant when the smaller, tied in x when
// equal; two events at the same time form a pair tied in y (tied in x and y
// when their predictions are equal too), counted once.
struct ConcordanceCounts {
  // concordant, discordant, tied in x, tied in y, tied in x and y
  Eigen::Matrix<double, 5, 1> count = Eigen::Matrix<double, 5, 1>::Zero();
  // Observation order: the weight of the partners in an observation's
  // concordant pairs less that in its discordant ones, and the weight of its
  // partners in all pairs not tied in y.
  Eigen::VectorXd difference, comparable;
};

// pred and weight: one entry per observation of the model, pred without NaN.
// Without `shares` only the counts of the pairs not tied in y are formed
// (difference and comparable are left empty, the counts tied in y zero),
// which spares the events' tree and the sort of each time's events.
// The sort of the predictions and the sweeps of the two parts the prediction
// ranks are cut into (with the shares) run on the workers' threads. `parts`,
// 1 or 2, is chosen otherwise; the result depends on it only through rounding.
ConcordanceCounts concordance_counts(const Partlik& m, ConstVecRef pred, ConstVecRef weight,
                                     bool shares = true,
                                     const Workers& workers = Workers(), int parts = 0);

#endif
