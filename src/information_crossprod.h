// Owns the score X'(status w - expected) and the information X' I X of the Cox
// coefficients for a covariate matrix X at a model's last fit, both from one
// sweep over the rows in O(n p^2), the sorted copy of X that the sweep reads,
// the linear predictor X beta of a Newton step, and the columns' absolute
// deviations by which pl_coxph puts them on one scale.
#ifndef PARTLIK_INFORMATION_CROSSPROD_H
#define PARTLIK_INFORMATION_CROSSPROD_H

#include <Eigen/Dense>
#include <vector>

#include "parallel.h"

using ConstMatRef = Eigen::Ref<const Eigen::MatrixXd>;

class Partlik;
class StratifiedPartlik;

// X laid out for one unstratified model: the rows of X less `centre`, in the
// model's event order, one column per row (p x n), so that a sweep over the
// tie groups reads memory in order; with start times, the positions grouped
// by the entry position at which they leave the risk set.
struct SortedDesign {
  Eigen::MatrixXd rows;
  std::vector<int> leaving;        // positions, grouped by entry rank
  std::vector<int> leaving_begin;  // n_entries + 1 offsets into leaving
};

// One SortedDesign per stratum (one for an unstratified model), made once for
// the Newton iterations of one model; `model` names the model it was made for.
struct CoxDesign {
  std::vector<SortedDesign> strata;
  const void* model = nullptr;
  Eigen::Index n = 0, p = 0;
  // The linear predictor of the last Newton step, kept so that every step
  // after the first writes into memory already mapped.
  Eigen::VectorXd step_eta;
};

// X: one row per observation of the model (observation order); centre: p entries.
// A stratified model's strata are sorted, and below summed, on the workers'
// threads (one stratum a piece, the sums in stratum order); one model's
// columns are moved on the workers' threads, the calling thread asking the
// stop check before each piece it takes.
CoxDesign sorted_design(const Partlik& m, const ConstMatRef& X, const Eigen::VectorXd& centre,
                        const Workers& workers = Workers());
CoxDesign sorted_design(const StratifiedPartlik& m, const ConstMatRef& X,
                        const Eigen::VectorXd& centre, const Workers& workers = Workers());

// X beta + offset (one entry per row of X), rows in fixed blocks on the
// workers' threads; every entry sums its columns in column order, so the
// result does not depend on the threads.
void linear_predictor(const ConstMatRef& X, const Eigen::VectorXd& beta,
                      const Eigen::Ref<const Eigen::VectorXd>& offset, Eigen::VectorXd& eta,
                      const Workers& workers = Workers());
Eigen::VectorXd linear_predictor(const ConstMatRef& X, const Eigen::VectorXd& beta,
                                 const Eigen::Ref<const Eigen::VectorXd>& offset,
                                 const Workers& workers = Workers());

// The weighted sum of |X[i, c] - centre[c]| over the rows, for every column c:
// the spread by which pl_coxph puts its columns on one scale before it asks
// whether any is collinear with the others.
Eigen::VectorXd absolute_deviations(const ConstMatRef& X, const Eigen::VectorXd& centre,
                                    const Eigen::Ref<const Eigen::VectorXd>& weight);

// Refuses a design made for another model than `model`.
void require_design(const void* model, const CoxDesign& design);

struct ScoreInformation {
  Eigen::VectorXd score;        // X' (status w - expected)
  Eigen::MatrixXd information;  // X' I X, p x p
};

// At the model's last fit; the design must have been made for this model.
// For an unstratified model with start times on few entry positions, from
// some 30,000 rows, the moments of each entry position's rows are formed on a
// second thread ahead of the sweep when the workers have one, with the same
// result on any number (a stratified model's strata sweep on one thread each).
ScoreInformation score_information(const Partlik& m, const CoxDesign& design,
                                   const Workers& workers = Workers());
ScoreInformation score_information(const StratifiedPartlik& m, const CoxDesign& design,
                                   const Workers& workers = Workers());

#endif
