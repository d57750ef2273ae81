// One-time ordering of survival data: the joint sort of start and stop rows,
// tie groups and the index maps through which every risk-set sum is read.
#ifndef PARTLIK_PREPROCESS_H
#define PARTLIK_PREPROCESS_H

#include <Eigen/Dense>
#include <vector>

using VecRef = Eigen::Ref<Eigen::VectorXd>;
using ConstVecRef = Eigen::Ref<const Eigen::VectorXd>;
using ConstIntRef = Eigen::Ref<const Eigen::VectorXi>;

// Read-only views of a model's ordering, built per computation. Owns nothing.
struct CoxContext {
  Eigen::Ref<const Eigen::VectorXi> event_order;
  Eigen::Ref<const Eigen::VectorXi> start_order;
  Eigen::Ref<const Eigen::VectorXi> status;
  Eigen::Ref<const Eigen::VectorXi> first;
  Eigen::Ref<const Eigen::VectorXi> last;
  Eigen::Ref<const Eigen::VectorXd> scaling;
  Eigen::Ref<const Eigen::VectorXi> event_map;
  Eigen::Ref<const Eigen::VectorXi> start_map;
  bool have_start_times;
  bool efron;
};

// Permutation ordering rows by time, not_event, neg_weight, is_start, then row
// position. Keys are given least significant first; the two int keys are 0/1
// flags and no double key is NaN.
std::vector<int> lexsort(const Eigen::VectorXi& is_start,
                         const Eigen::VectorXd& neg_weight,
                         const Eigen::VectorXi& not_event,
                         const Eigen::VectorXd& time);

// Stable order of 0..n-1 by a key without NaN, ascending or descending; with
// `dense_rank`, also the rank of each sorted position among the distinct keys.
std::vector<int> radix_order(const Eigen::VectorXd& key, bool decreasing,
                             std::vector<int>* dense_rank = nullptr);

void setup_preprocess(const Eigen::VectorXd& start, const Eigen::VectorXd& event,
                      const Eigen::VectorXi& status, const Eigen::VectorXd& weight,
                      Eigen::VectorXd& event_sorted, Eigen::VectorXi& status_sorted,
                      Eigen::VectorXi& first, Eigen::VectorXi& last,
                      Eigen::VectorXd& scaling, Eigen::VectorXi& start_map,
                      Eigen::VectorXi& event_map, Eigen::VectorXi& event_order,
                      Eigen::VectorXi& start_order);

// Refuses data that break the preprocessing preconditions, naming the argument
// and the first offending observation (1-based). `strata` may be empty.
void check_survival_data(const Eigen::VectorXd& start, const Eigen::VectorXd& event,
                         const Eigen::VectorXi& status, const Eigen::VectorXi& strata,
                         const Eigen::VectorXd& weight);

#endif
