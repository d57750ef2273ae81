// One sweep down the stop times in the model's event order, one tree over the
// prediction ranks holding two sets of weights: the rows at risk (which an
// event compares itself with) and the events passed so far (which a row at
// risk was compared with). A row's
// share as the one at risk is what the events' tree gained between its entry
// into the risk set (its stop time) and its exit (the first event time not
// after its start), read as a difference of the tree's sums at those two
// moments; both sums are carried in two parts, so the difference keeps the
// digits of small partners beside a large one.
//
// Every vector the sweep reads is in event order, so the rows that enter are
// read in sequence; the rows that leave are read through their entry
// positions, asked for ahead of use.
#include "concordance_counts.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "model.h"
#include "rank_tree.h"
#include "stratified.h"

namespace {

// The weight in a tree above, below and at one rank.
struct Split {
  TwoPartSum above, below, equal;
};

// The two sets of weights in the tree.
const int kAtRisk = 0, kEvents = 1;

Split split(const RankTree& tree, int set, int rank) {
  const TwoPartSum below = tree.prefix(set, rank), equal = tree.at(set, rank);
  return Split{difference(difference(tree.total(set), below), equal), below, equal};
}

// Whole-number weights with a total below 2^53 are summed exactly as they are.
bool needs_two_parts(const Eigen::VectorXd& weight) {
  double total = 0.0;
  for (Eigen::Index i = 0; i < weight.size(); ++i) {
    if (weight[i] != std::floor(weight[i])) return true;
    total += weight[i];
  }
  return !(total < 9007199254740992.0);
}

// What the sweep reads of the rows and writes for them, event order.
struct SweepRows {
  std::vector<int> rank;
  Eigen::VectorXd weight;
  std::vector<TwoPartSum> difference, comparable;
};

// How far ahead of their use the rows' data are asked for.
const int kAhead = 16;

class CountSweep {
 public:
  CountSweep(SweepRows& rows, int n_ranks, bool shares,
             Eigen::Matrix<double, 5, 1>& count)
      : r_(rows), tree_(n_ranks, shares ? 2 : 1, needs_two_parts(rows.weight)), shares_(shares),
        count_(count) {}

  // Row k joins the risk set: the events passed so far are not its partners.
  void enter(int k) {
    tree_.add(kAtRisk, r_.rank[k], r_.weight[k]);
    if (!shares_) return;
    const Split s = split(tree_, kEvents, r_.rank[k]);
    r_.difference[k] = difference(r_.difference[k], difference(s.above, s.below));
    r_.comparable[k] = difference(r_.comparable[k], tree_.total(kEvents));
  }

  // Row k leaves the risk set: the events passed since it entered are.
  void leave(int k) {
    tree_.add(kAtRisk, r_.rank[k], -r_.weight[k]);
    if (!shares_) return;
    const Split s = split(tree_, kEvents, r_.rank[k]);
    r_.difference[k].add(difference(s.above, s.below));
    r_.comparable[k].add(tree_.total(kEvents));
  }

  // The rows `leaving` (positions) leave; their data are asked for ahead.
  void leave_all(const int* leaving, int count) {
    for (int q = 0; q < count; ++q) {
      if (q + kAhead < count) {
        const int j = leaving[q + kAhead];
        __builtin_prefetch(&r_.rank[static_cast<std::size_t>(j)]);
        __builtin_prefetch(r_.weight.data() + j);
        if (shares_) __builtin_prefetch(&r_.difference[static_cast<std::size_t>(j)]);
      }
      if (q + kAhead / 2 < count) {
        tree_.prefetch(r_.rank[static_cast<std::size_t>(leaving[q + kAhead / 2])]);
      }
      leave(leaving[q]);
    }
  }

  // The events `rows` at one time: each against the rows at risk, then
  // against one another (pairs tied in y), then at risk themselves.
  void events_at(const std::vector<int>& rows) {
    for (int i : rows) {
      const Split s = split(tree_, kAtRisk, r_.rank[i]);
      const double w = r_.weight[i];
      count_[0] += w * s.below.value();
      count_[1] += w * s.above.value();
      count_[2] += w * s.equal.value();
      if (!shares_) continue;
      r_.difference[i].add(difference(s.below, s.above));
      r_.comparable[i].add(tree_.total(kAtRisk));
    }
    count_tied_pairs(rows);
    if (shares_)
      for (int i : rows) tree_.add(kEvents, r_.rank[i], r_.weight[i]);
    for (int i : rows) enter(i);
  }

  void prefetch(int k) const { tree_.prefetch(r_.rank[static_cast<std::size_t>(k)]); }

 private:
  // The pairs among events at one time: sum over pairs of w_i w_j is
  // ((sum w)^2 - sum w^2) / 2, over all of them (tied in y) and within each
  // run of equal predictions (tied in x as well).
  void count_tied_pairs(const std::vector<int>& rows) {
    auto pairs = [](double sum, double squares) { return 0.5 * (sum * sum - squares); };
    tied_.clear();
    for (int i : rows) tied_.emplace_back(r_.rank[i], r_.weight[i]);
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
    count_[3] += pairs(sum, squares) - both;
    count_[4] += both;
  }

  SweepRows& r_;
  RankTree tree_;
  const bool shares_;
  Eigen::Matrix<double, 5, 1>& count_;
  std::vector<std::pair<int, double>> tied_;
};

// The dense rank of every prediction (event order), and their number.
std::vector<int> prediction_ranks(const Eigen::VectorXd& pred, int& n_ranks,
                                  const Workers& workers) {
  const int n = static_cast<int>(pred.size());
  std::vector<int> dense_rank, rank(static_cast<std::size_t>(n));
  const std::vector<int> order = radix_order(pred, false, &dense_rank, workers);
  for (int q = 0; q < n; ++q) rank[static_cast<std::size_t>(order[q])] = dense_rank[q];
  n_ranks = n > 0 ? dense_rank[static_cast<std::size_t>(n - 1)] + 1 : 1;
  return rank;
}

// The positions grouped by entry position: rows [begin[p], begin[p + 1]) of
// `rows` entered the risk set at position p.
struct EntryBuckets {
  std::vector<int> begin, rows;
  explicit EntryBuckets(const Ordering& o) {
    const int n = static_cast<int>(o.start_map.size());
    begin.assign(static_cast<std::size_t>(n) + 2, 0);
    for (int k = 0; k < n; ++k) ++begin[static_cast<std::size_t>(o.start_map[k]) + 1];
    for (std::size_t p = 1; p < begin.size(); ++p) begin[p] += begin[p - 1];
    rows.resize(static_cast<std::size_t>(n));
    std::vector<int> next(begin.begin(), begin.end() - 1);
    for (int k = 0; k < n; ++k) rows[static_cast<std::size_t>(next[static_cast<std::size_t>(o.start_map[k])]++)] = k;
  }
  const int* at(int p) const { return rows.data() + begin[static_cast<std::size_t>(p)]; }
  int size(int p) const { return begin[static_cast<std::size_t>(p) + 1] - begin[static_cast<std::size_t>(p)]; }
};

// The sweep over the time blocks (the rows of one stop time), latest first.
// Censored rows at an event time are at risk for its events; a row leaves
// before the events at or after its start, whose block begins before its
// entry position. The stop check is asked every few thousand blocks.
void sweep_blocks(const Ordering& o, CountSweep& sweep, const Workers& workers) {
  const int n = static_cast<int>(o.start_map.size());
  const EntryBuckets buckets(o);
  std::vector<int> events;
  int entry = n;  // rows with an entry position above it have left
  long blocks = 0;
  for (int k = n - 1; k >= 0;) {
    if ((blocks++ & 4095) == 0) workers.check();
    const double time = o.event_time[k];
    int b = k;
    while (b > 0 && o.event_time[b - 1] == time) --b;
    events.clear();
    for (int j = k; j >= b; --j) {
      if (j >= kAhead) sweep.prefetch(j - kAhead);
      if (o.status[j] == 0) sweep.enter(j);
      else events.push_back(j);
    }
    if (!events.empty()) {
      for (; entry > b; --entry) sweep.leave_all(buckets.at(entry), buckets.size(entry));
      sweep.events_at(events);
    }
    k = b - 1;
  }
  for (; entry >= 0; --entry) sweep.leave_all(buckets.at(entry), buckets.size(entry));
}

Eigen::VectorXd values(const std::vector<TwoPartSum>& x) {
  Eigen::VectorXd out(static_cast<Eigen::Index>(x.size()));
  for (std::size_t k = 0; k < x.size(); ++k) out[static_cast<Eigen::Index>(k)] = x[k].value();
  return out;
}

}  // namespace

ConcordanceCounts concordance_counts(const Partlik& m, const Eigen::VectorXd& pred,
                                     const Eigen::VectorXd& weight, bool shares,
                                     const Workers& workers) {
  const Ordering& o = m.ordering();
  const int n = m.n_obs();
  if (pred.size() != n || weight.size() != n)
    throw std::invalid_argument("concordance: pred and weight must have one entry per observation");
  ConcordanceCounts out;
  SweepRows rows;
  int n_ranks = 1;
  rows.rank = prediction_ranks(partlik_detail::to_event_order(o, pred), n_ranks, workers);
  rows.weight = partlik_detail::to_event_order(o, weight);
  if (shares) {
    rows.difference.resize(static_cast<std::size_t>(n));
    rows.comparable.resize(static_cast<std::size_t>(n));
  }
  CountSweep sweep(rows, n_ranks, shares, out.count);
  sweep_blocks(o, sweep, workers);
  if (shares) {
    out.difference = partlik_detail::to_observation_order(o, values(rows.difference));
    out.comparable = partlik_detail::to_observation_order(o, values(rows.comparable));
  }
  return out;
}

ConcordanceCounts Partlik::concordance_counts(const Eigen::VectorXd& pred,
                                              const Eigen::VectorXd& weight,
                                              const Workers& workers) const {
  return ::concordance_counts(*this, pred, weight, true, workers);
}

ConcordanceCounts StratifiedPartlik::concordance_counts(const Eigen::VectorXd& pred,
                                                        const Eigen::VectorXd& weight,
                                                        const Workers& workers) const {
  if (pred.size() != n_obs() || weight.size() != n_obs())
    throw std::invalid_argument("concordance: pred and weight must have one entry per observation");
  std::vector<ConcordanceCounts> parts(models_.size());
  parallel_for(workers, n_strata(), [&](int s, int) {
    parts[static_cast<std::size_t>(s)] =
        models_[s]->concordance_counts(gather(pred, s), gather(weight, s));
  });
  ConcordanceCounts out;
  out.difference.setZero(n_obs());
  out.comparable.setZero(n_obs());
  for (int s = 0; s < n_strata(); ++s) {
    const ConcordanceCounts& part = parts[static_cast<std::size_t>(s)];
    out.count += part.count;
    scatter(part.difference, s, out.difference);
    scatter(part.comparable, s, out.comparable);
  }
  return out;
}
