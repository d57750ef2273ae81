// One sweep down the stop times, two trees over the prediction ranks: the
// rows at risk (which an event compares itself with) and the events passed so
// far (which a row at risk was compared with). A row's share as the one at
// risk is what the events' tree gained between its entry into the risk set
// (its stop time) and its exit (the first event time not after its start),
// read as a difference of the tree's sums at those two moments.
#include "concordance_counts.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "model.h"
#include "rank_tree.h"
#include "stratified.h"

namespace {

// The weight in a tree above, below and at one rank.
struct Split {
  double above, below, equal;
};

Split split(const RankTree& tree, int rank) {
  const double below = tree.prefix(rank), equal = tree.at(rank);
  return Split{tree.total - below - equal, below, equal};
}

class CountSweep {
 public:
  CountSweep(const Eigen::VectorXd& weight, std::vector<int> rank, int n_ranks,
             ConcordanceCounts& out)
      : w_(weight), rank_(std::move(rank)), at_risk_(n_ranks), events_(n_ranks), out_(out) {}

  // Row i joins the risk set: the events passed so far are not its partners.
  void enter(int i) {
    at_risk_.add(rank_[i], w_[i]);
    const Split s = split(events_, rank_[i]);
    out_.difference[i] -= s.above - s.below;
    out_.comparable[i] -= events_.total;
  }

  // Row i leaves the risk set: the events passed since it entered are.
  void leave(int i) {
    at_risk_.add(rank_[i], -w_[i]);
    const Split s = split(events_, rank_[i]);
    out_.difference[i] += s.above - s.below;
    out_.comparable[i] += events_.total;
  }

  // The events `rows` at one time: each against the rows at risk, then
  // against one another (pairs tied in y), then at risk themselves.
  void events_at(const std::vector<int>& rows) {
    for (int i : rows) {
      const Split s = split(at_risk_, rank_[i]);
      out_.count[0] += w_[i] * s.below;
      out_.count[1] += w_[i] * s.above;
      out_.count[2] += w_[i] * s.equal;
      out_.difference[i] += s.below - s.above;
      out_.comparable[i] += at_risk_.total;
    }
    count_tied_pairs(rows);
    for (int i : rows) events_.add(rank_[i], w_[i]);
    for (int i : rows) enter(i);
  }

 private:
  // The pairs among events at one time: sum over pairs of w_i w_j is
  // ((sum w)^2 - sum w^2) / 2, over all of them (tied in y) and within each
  // run of equal predictions (tied in x as well).
  void count_tied_pairs(const std::vector<int>& rows) {
    auto pairs = [](double sum, double squares) { return 0.5 * (sum * sum - squares); };
    tied_.clear();
    for (int i : rows) tied_.emplace_back(rank_[i], w_[i]);
    std::sort(tied_.begin(), tied_.end());
    double sum = 0.0, squares = 0.0, both = 0.0;
    for (std::size_t q = 0; q < tied_.size();) {
      double run = 0.0, run_squares = 0.0;
      const int rank = tied_[q].first;
      for (; q < tied_.size() && tied_[q].first == rank; ++q) {
        const double w = tied_[q].second;
        run += w;
        run_squares += w * w;
      }
      both += pairs(run, run_squares);
      sum += run;
      squares += run_squares;
    }
    out_.count[3] += pairs(sum, squares) - both;
    out_.count[4] += both;
  }

  const Eigen::VectorXd& w_;
  const std::vector<int> rank_;
  RankTree at_risk_, events_;
  ConcordanceCounts& out_;
  std::vector<std::pair<int, double>> tied_;
};

// The dense rank of every prediction, and their number.
std::vector<int> prediction_ranks(const Eigen::VectorXd& pred, int& n_ranks) {
  const int n = static_cast<int>(pred.size());
  std::vector<int> dense_rank, rank(static_cast<std::size_t>(n));
  const std::vector<int> order = radix_order(pred, false, &dense_rank);
  for (int q = 0; q < n; ++q) rank[static_cast<std::size_t>(order[q])] = dense_rank[q];
  n_ranks = n > 0 ? dense_rank[static_cast<std::size_t>(n - 1)] + 1 : 1;
  return rank;
}

}  // namespace

ConcordanceCounts concordance_counts(const Partlik& m, const Eigen::VectorXd& pred,
                                     const Eigen::VectorXd& weight) {
  const Ordering& o = m.ordering();
  const int n = m.n_obs();
  if (pred.size() != n || weight.size() != n)
    throw std::invalid_argument("concordance: pred and weight must have one entry per observation");
  ConcordanceCounts out;
  out.difference.setZero(n);
  out.comparable.setZero(n);
  int n_ranks = 1;
  std::vector<int> rank = prediction_ranks(pred, n_ranks);
  CountSweep sweep(weight, std::move(rank), n_ranks, out);
  // Decreasing stop and start times: the model's increasing orders read backwards.
  auto by_stop = [&](int q) { return o.event_order[n - 1 - q]; };
  auto by_start = [&](int q) { return o.start_order[n - 1 - q]; };
  std::vector<int> events;
  int l = 0, b = 0;
  while (l < n) {
    for (; l < n && o.status_given[by_stop(l)] == 0; ++l) sweep.enter(by_stop(l));
    if (l >= n) break;
    const double time = o.event[by_stop(l)];
    events.clear();
    // Censored at an event time: at risk for that time's events.
    for (; l < n && o.event[by_stop(l)] == time; ++l) {
      const int i = by_stop(l);
      if (o.status_given[i] == 0) sweep.enter(i);
      else events.push_back(i);
    }
    for (; b < n && !(o.start[by_start(b)] < time); ++b) sweep.leave(by_start(b));
    sweep.events_at(events);
  }
  for (; b < n; ++b) sweep.leave(by_start(b));
  return out;
}

ConcordanceCounts Partlik::concordance_counts(const Eigen::VectorXd& pred,
                                              const Eigen::VectorXd& weight) const {
  return ::concordance_counts(*this, pred, weight);
}

ConcordanceCounts StratifiedPartlik::concordance_counts(const Eigen::VectorXd& pred,
                                                        const Eigen::VectorXd& weight) const {
  if (pred.size() != n_obs() || weight.size() != n_obs())
    throw std::invalid_argument("concordance: pred and weight must have one entry per observation");
  ConcordanceCounts out;
  out.difference.setZero(n_obs());
  out.comparable.setZero(n_obs());
  for (int s = 0; s < static_cast<int>(models_.size()); ++s) {
    const ConcordanceCounts part = models_[s]->concordance_counts(gather(pred, s), gather(weight, s));
    out.count += part.count;
    scatter(part.difference, s, out.difference);
    scatter(part.comparable, s, out.comparable);
  }
  return out;
}
