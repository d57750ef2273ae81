// Owns the one-time ordering of survival data: the joint sort of start and stop rows,
// tie groups and the index maps through which every risk-set sum is read.
#ifndef PARTLIK_PREPROCESS_H
#define PARTLIK_PREPROCESS_H

#include <Eigen/Dense>
#include <vector>

#include "large_pages.h"
#include "parallel.h"

using VecRef = Eigen::Ref<Eigen::VectorXd>;
using ConstVecRef = Eigen::Ref<const Eigen::VectorXd>;
using ConstIntRef = Eigen::Ref<const Eigen::VectorXi>;

// Stable order of 0..n-1 by a key without NaN, ascending or descending; with
// `dense_rank`, also the rank of each sorted position among the distinct keys.
// Long sorts run on the workers' threads, with the same result.
std::vector<int> radix_order(const Eigen::VectorXd& key, bool decreasing,
                             std::vector<int>* dense_rank = nullptr,
                             const Workers& workers = Workers());

// The joint sort of start and stop rows: every output is resized to n and
// written in event order (start_order in start order). The stop check is asked
// between the passes of the sort.
void setup_preprocess(ConstVecRef start, ConstVecRef event, ConstIntRef status, ConstVecRef weight,
                      LargeVectorXd& event_sorted, LargeVectorXi& status_sorted,
                      LargeVectorXi& first, LargeVectorXi& last, LargeVectorXd& scaling,
                      LargeVectorXi& start_map, LargeVectorXi& event_order,
                      LargeVectorXi& start_order, const Workers& workers = Workers());

// Refuses data that break the preprocessing preconditions, naming the argument
// and the first offending observation (1-based). `strata` may be empty.
void check_survival_data(ConstVecRef start, ConstVecRef event, ConstIntRef status,
                         ConstIntRef strata, ConstVecRef weight);

#endif
