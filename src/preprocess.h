// Owns the one-time ordering of survival data: the joint sort of start and stop rows,
// the tie groups and each row's entry position.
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

// The survival data as given, observation order. A NaN start means no start
// time, as does minus infinity.
struct SurvivalColumns {
  ConstVecRef start, event;
  ConstIntRef status;
  ConstVecRef weight;
};

// The observations in event order (positions k = 0 .. n - 1): by stop time,
// and within a time events before censored rows, each the heaviest first.
struct SortedRows {
  LargeVectorXi event_order;  // observation at each stop-order position
  LargeVectorXi status;       // status of each position
  LargeVectorXi first, last;  // the tie group of each position
  LargeVectorXd scaling;      // Efron's fraction of each position in its group
  LargeVectorXi start_map;    // entry position of each position
  LargeVectorXd event_time;   // stop time of each position
};

// The joint sort of every observation's start and stop rows, read in order
// into tie groups and entry positions. The stop check is asked between the
// passes of the sort.
SortedRows sort_survival_rows(const SurvivalColumns& data, const Workers& workers = Workers());

// Refuses data that break the preprocessing preconditions, naming the argument
// and the first offending observation (1-based). `strata` may be empty.
void check_survival_data(ConstVecRef start, ConstVecRef event, ConstIntRef status,
                         ConstIntRef strata, ConstVecRef weight);

#endif
