// One sweep down the stop times in the model's event order, one tree over the
// prediction ranks holding two sets of weights: the rows at risk (which an
// event compares itself with) and the events passed so far (which a row at
// risk was compared with). A row's share as the one at risk is what the
// events' tree gained between its entry into the risk set (its stop time) and
// its exit (the first event time not after its start), read as a difference
// of the tree's sums at those two moments; both sums are carried in two
// parts, so the difference keeps the digits of small partners beside a large
// one.
//
// With the shares, from a few thousand rows on, the ranks are cut in two
// parts holding about as many rows each. A part sweeps the whole of time with
// a tree over its own ranks; the rows of the other part it sees only as their
// total weight, which lies wholly below or wholly above its ranks: all a
// comparison with them needs. A pair is counted by the part of its event and
// a row's shares by its own part, so the two parts sweep on two threads
// independently. Whether to cut depends on n and on whether the shares are
// wanted, never on the threads, so neither does the result.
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

// The weight above, below and at one rank.
struct Split {
  TwoPartSum above, below, equal;
};

// The weight of the other part's rows, below or above a part's ranks.
struct Outside {
  TwoPartSum below, above;
  TwoPartSum total() const {
    TwoPartSum t = below;
    t.add(above);
    return t;
  }
};

// The two sets of weights in a tree.
const int kAtRisk = 0, kEvents = 1;

Split split(const RankTree& tree, int set, int rank, const Outside& outside) {
  TwoPartSum below = tree.prefix(set, rank);
  const TwoPartSum equal = tree.at(set, rank);
  TwoPartSum above = difference(difference(tree.total(set), below), equal);
  below.add(outside.below);
  above.add(outside.above);
  return Split{above, below, equal};
}

TwoPartSum total(const RankTree& tree, int set, const Outside& outside) {
  TwoPartSum t = tree.total(set);
  t.add(outside.total());
  return t;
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

// What every part reads, event order: each row's prediction rank, weight
// and part; and by entry rank the weight of all rows that leave there.
struct SweepInput {
  const Ordering& o;
  LargeStdVector<int> rank;
  Eigen::VectorXd weight;
  LargeStdVector<unsigned char> part;
  std::vector<TwoPartSum> leaving_weight;
  bool shares = true, two_part = false;
};

void sum_leaving_weights(SweepInput& in) {
  in.leaving_weight.assign(static_cast<std::size_t>(in.o.n_entries), TwoPartSum());
  for (Eigen::Index k = 0; k < in.weight.size(); ++k)
    in.leaving_weight[static_cast<std::size_t>(in.o.entry_rank[k])].add(in.weight[k]);
}

// One part: the ranks [lo, lo + ranks), its rows (ascending positions), and
// what its sweep writes for them. A row's number within the part indexes
// every vector.
struct Part {
  int lo = 0, ranks = 1;
  LargeStdVector<int> position;
  // Its rows' ranks within the part and their weights. A part alone (no
  // other part) holds every row, ranked as in the input, and its sweep reads
  // the input's vectors where they lie: these copies are left empty.
  bool alone = false;
  LargeStdVector<int> rank;
  LargeStdVector<double> weight;
  LargeStdVector<TwoPartSum> difference, comparable;
  EntryGroups leaving;  // its rows by the entry rank at which they leave
  Eigen::Matrix<double, 5, 1> count = Eigen::Matrix<double, 5, 1>::Zero();  // its events' pairs
};

// Part q's rows, and its rows grouped by the entry rank at which they leave.
void gather_part(const SweepInput& in, int q, bool alone, Part& part) {
  const int n = static_cast<int>(in.rank.size());
  const std::size_t rows = static_cast<std::size_t>(std::count(in.part.begin(), in.part.end(), q));
  part.alone = alone;
  part.position.reserve(rows);
  if (!alone) part.rank.reserve(rows), part.weight.reserve(rows);
  for (int k = 0; k < n; ++k) {
    if (in.part[static_cast<std::size_t>(k)] != q) continue;
    part.position.push_back(k);
    if (alone) continue;
    part.rank.push_back(in.rank[static_cast<std::size_t>(k)] - part.lo);
    part.weight.push_back(in.weight[k]);
  }
  if (in.shares) part.difference.resize(rows), part.comparable.resize(rows);
  part.leaving = group_by_entry(in.o.n_entries, static_cast<int>(rows), [&](int i) {
    return in.o.entry_rank[part.position[static_cast<std::size_t>(i)]];
  });
}

// How far ahead of their use the rows' data are asked for.
const int kAhead = 16;

// The sweep of one part: `i` is a row's number within the part, `k` a
// position in event order.
class PartSweep {
 public:
  PartSweep(const SweepInput& in, Part& part, int q)
      : in_(in), q_(q), p_(part),
        rank_(part.alone ? in.rank.data() : part.rank.data()),
        weight_(part.alone ? in.weight.data() : part.weight.data()),
        tree_(p_.ranks, in.shares ? 2 : 1, in.two_part) {}

  // Kept here while the sweep runs: written into the part, which lies beside
  // other parts that other threads read, only at the end.
  const Eigen::Matrix<double, 5, 1>& count() const { return count_; }

  // Row i joins the risk set: the events passed so far are not its partners.
  void enter(int i) {
    tree_.add(kAtRisk, rank_[i], weight_[i]);
    if (!in_.shares) return;
    const Split s = split(tree_, kEvents, rank_[i], events_outside_);
    p_.difference[i] = difference(p_.difference[i], difference(s.above, s.below));
    p_.comparable[i] = difference(p_.comparable[i], total(tree_, kEvents, events_outside_));
  }

  // Row i leaves the risk set: the events passed since it entered are.
  void leave(int i) {
    tree_.add(kAtRisk, rank_[i], -weight_[i]);
    if (!in_.shares) return;
    const Split s = split(tree_, kEvents, rank_[i], events_outside_);
    p_.difference[i].add(difference(s.above, s.below));
    p_.comparable[i].add(total(tree_, kEvents, events_outside_));
  }

  // Another part's row, at position k, joins the risk set.
  void enter_outside(int k) { add_outside(k, at_risk_outside_); }

  // The rows that entered at entry rank e leave: the part's own read through
  // its list, the other part's as what the total leaving there holds beyond
  // them.
  void leave_entry(int e) {
    const std::vector<int>& begin = p_.leaving.begin;
    const int* rows = p_.leaving.members.data() + begin[static_cast<std::size_t>(e)];
    const int count = begin[static_cast<std::size_t>(e) + 1] - begin[static_cast<std::size_t>(e)];
    TwoPartSum own;
    for (int q = 0; q < count; ++q) {
      if (q + kAhead < count) {
        const int j = rows[q + kAhead];
        __builtin_prefetch(&rank_[static_cast<std::size_t>(j)]);
        __builtin_prefetch(&weight_[static_cast<std::size_t>(j)]);
        if (in_.shares) __builtin_prefetch(&p_.difference[static_cast<std::size_t>(j)]);
      }
      if (q + kAhead / 2 < count)
        tree_.prefetch(rank_[static_cast<std::size_t>(rows[q + kAhead / 2])]);
      leave(rows[q]);
      own.add(weight_[static_cast<std::size_t>(rows[q])]);
    }
    if (p_.alone) return;
    TwoPartSum& side = q_ == 1 ? at_risk_outside_.below : at_risk_outside_.above;
    side = difference(side, difference(in_.leaving_weight[static_cast<std::size_t>(e)], own));
  }

  // The events at one time: the part's own, `mine`, each against the rows at
  // risk; then every event of the time joins the events passed, and then the
  // rows at risk.
  void events_at(const std::vector<int>& mine, const std::vector<int>& others) {
    for (int i : mine) {
      const Split s = split(tree_, kAtRisk, rank_[i], at_risk_outside_);
      const double w = weight_[i];
      count_[0] += w * s.below.value();
      count_[1] += w * s.above.value();
      count_[2] += w * s.equal.value();
      if (!in_.shares) continue;
      p_.difference[i].add(difference(s.below, s.above));
      p_.comparable[i].add(total(tree_, kAtRisk, at_risk_outside_));
    }
    if (in_.shares) {
      for (int i : mine) tree_.add(kEvents, rank_[i], weight_[i]);
      for (int k : others) add_outside(k, events_outside_);
    }
    for (int i : mine) enter(i);
    for (int k : others) add_outside(k, at_risk_outside_);
  }

  // Asks for the tree node of the row at position k, if it is the part's.
  void prefetch(int k) const {
    const std::size_t at = static_cast<std::size_t>(k);
    if (in_.part[at] == q_) tree_.prefetch(in_.rank[at] - p_.lo);
  }

 private:
  void add_outside(int k, Outside& outside) const {
    const double w = in_.weight[k];
    if (in_.part[static_cast<std::size_t>(k)] < q_) outside.below.add(w);
    else outside.above.add(w);
  }

  const SweepInput& in_;
  const int q_;
  Part& p_;
  const int* rank_;       // by a row's number within the part
  const double* weight_;
  RankTree tree_;
  Outside at_risk_outside_, events_outside_;
  Eigen::Matrix<double, 5, 1> count_ = Eigen::Matrix<double, 5, 1>::Zero();
};

// The sweep over the time blocks (the rows of one stop time), latest first.
// Censored rows at an event time are at risk for its events; a row leaves
// before the events at or after its start, whose block begins before its
// entry position. The stop check is asked every few thousand blocks.
void sweep_part(const SweepInput& in, std::vector<Part>& parts, int q, const Workers& workers) {
  const Ordering& o = in.o;
  const int n = static_cast<int>(in.rank.size());
  Part& part = parts[static_cast<std::size_t>(q)];
  PartSweep sweep(in, part, q);
  std::vector<int> mine, others;
  int i = static_cast<int>(part.position.size());  // the part's rows at positions >= k
  int entry = n - 1;                                // positions above it have left
  auto leave_down_to = [&](int position) {
    for (; entry >= position; --entry)
      if (o.entries_before[entry + 1] != o.entries_before[entry])
        sweep.leave_entry(o.entries_before[entry]);
  };
  long blocks = 0;
  for (int k = n - 1; k >= 0;) {
    if ((blocks++ & 4095) == 0) workers.check();
    const double time = o.event_time[k];
    int b = k;
    while (b > 0 && o.event_time[b - 1] == time) --b;
    mine.clear();
    others.clear();
    for (int j = k; j >= b; --j) {
      if (j >= kAhead) sweep.prefetch(j - kAhead);
      const bool own = in.part[static_cast<std::size_t>(j)] == q;
      if (own) --i;
      if (o.status[j] == 0) {
        if (own) sweep.enter(i);
        else sweep.enter_outside(j);
      } else {
        if (own) mine.push_back(i);
        else others.push_back(j);
      }
    }
    if (!mine.empty() || !others.empty()) {
      leave_down_to(b + 1);
      sweep.events_at(mine, others);
    }
    k = b - 1;
  }
  leave_down_to(0);
  part.count = sweep.count();
}

// The pairs among the events at one time, all parts': the sum over pairs of
// w_i w_j is ((sum w)^2 - sum w^2) / 2, over all of them (tied in y) and
// within each run of equal predictions (tied in x as well).
Eigen::Matrix<double, 5, 1> tied_event_pairs(const SweepInput& in) {
  const Ordering& o = in.o;
  auto pairs = [](double sum, double squares) { return 0.5 * (sum * sum - squares); };
  Eigen::Matrix<double, 5, 1> count = Eigen::Matrix<double, 5, 1>::Zero();
  std::vector<std::pair<int, double>> tied;
  const int n = static_cast<int>(in.rank.size());
  for (int k = n - 1; k >= 0;) {
    int b = k;
    while (b > 0 && o.event_time[b - 1] == o.event_time[k]) --b;
    tied.clear();
    for (int j = k; j >= b; --j)
      if (o.status[j] != 0) tied.emplace_back(in.rank[static_cast<std::size_t>(j)], in.weight[j]);
    k = b - 1;
    if (tied.size() < 2) continue;
    std::sort(tied.begin(), tied.end());
    double sum = 0.0, squares = 0.0, both = 0.0;
    for (std::size_t q = 0; q < tied.size();) {
      double run = 0.0, run_squares = 0.0;
      const int rank = tied[q].first;
      for (; q < tied.size() && tied[q].first == rank; ++q) {
        run += tied[q].second;
        run_squares += tied[q].second * tied[q].second;
      }
      both += pairs(run, run_squares);
      sum += run;
      squares += run_squares;
    }
    count[3] += pairs(sum, squares) - both;
    count[4] += both;
  }
  return count;
}

// Enough rows for a second part to pay for its own pass over the rows. The
// counts alone are not cut: their sweep does so little per row that a
// second pass over every row costs what a second thread gains.
const int kRowsToCut = 2048;

// The dense rank of every prediction (event order); with two parts, the
// ranks are cut at the rank of the sorted position n / 2.
void rank_predictions(const Eigen::VectorXd& pred, int n_parts, SweepInput& in,
                      std::vector<Part>& parts, const Workers& workers) {
  const int n = static_cast<int>(pred.size());
  std::vector<int> dense_rank;
  const std::vector<int> order = radix_order(pred, false, &dense_rank, workers);
  in.rank.resize(static_cast<std::size_t>(n));
  for (int q = 0; q < n; ++q) in.rank[static_cast<std::size_t>(order[q])] = dense_rank[q];
  const int n_ranks = n > 0 ? dense_rank[static_cast<std::size_t>(n - 1)] + 1 : 1;
  parts.resize(static_cast<std::size_t>(n_parts));
  std::vector<int> cut(static_cast<std::size_t>(n_parts) + 1, n_ranks);
  for (int q = 0; q < n_parts; ++q)
    cut[static_cast<std::size_t>(q)] =
        q == 0 ? 0 : dense_rank[static_cast<std::size_t>(static_cast<long>(n) * q / n_parts)];
  for (int q = 0; q < n_parts; ++q) {
    parts[static_cast<std::size_t>(q)].lo = cut[static_cast<std::size_t>(q)];
    parts[static_cast<std::size_t>(q)].ranks =
        std::max(1, cut[static_cast<std::size_t>(q) + 1] - cut[static_cast<std::size_t>(q)]);
  }
  in.part.resize(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) {
    const int r = in.rank[static_cast<std::size_t>(k)];
    int q = n_parts - 1;
    while (r < cut[static_cast<std::size_t>(q)]) --q;
    in.part[static_cast<std::size_t>(k)] = static_cast<unsigned char>(q);
  }
}

// Each part's shares written at its rows' positions.
Eigen::VectorXd event_order_shares(const std::vector<Part>& parts, int n, bool comparable) {
  Eigen::VectorXd out(n);
  for (const Part& part : parts) {
    const LargeStdVector<TwoPartSum>& x = comparable ? part.comparable : part.difference;
    for (std::size_t i = 0; i < x.size(); ++i) out[part.position[i]] = x[i].value();
  }
  return out;
}

}  // namespace

ConcordanceCounts concordance_counts(const Partlik& m, ConstVecRef pred, ConstVecRef weight,
                                     bool shares,
                                     const Workers& workers, int n_parts) {
  const Ordering& o = m.ordering();
  const int n = m.n_obs();
  if (pred.size() != n || weight.size() != n)
    throw std::invalid_argument("concordance: pred and weight must have one entry per observation");
  if (n_parts != 1 && n_parts != 2) n_parts = shares && n >= kRowsToCut ? 2 : 1;
  SweepInput in{o};
  in.weight = partlik_detail::to_event_order(o, weight);
  in.shares = shares;
  in.two_part = needs_two_parts(in.weight);
  std::vector<Part> parts;
  rank_predictions(partlik_detail::to_event_order(o, pred), n_parts, in, parts, workers);
  // One part alone never reads the other part's leaving weights.
  parallel_for(workers, n_parts == 1 ? 1 : n_parts + 1, [&](int item, int) {
    if (item == n_parts) sum_leaving_weights(in);
    else gather_part(in, item, n_parts == 1, parts[static_cast<std::size_t>(item)]);
  });
  // The parts' sweeps and, with the shares, the pairs among tied events as
  // one more item. Only the calling thread may ask the stop check.
  ConcordanceCounts out;
  out.count = Eigen::Matrix<double, 5, 1>::Zero();
  Eigen::Matrix<double, 5, 1> tied = Eigen::Matrix<double, 5, 1>::Zero();
  parallel_for(workers, shares ? n_parts + 1 : n_parts, [&](int item, int worker) {
    if (item == n_parts) tied = tied_event_pairs(in);
    else sweep_part(in, parts, item, worker == 0 ? workers : Workers());
  });
  for (const Part& part : parts) out.count += part.count;
  out.count += tied;
  if (shares) {
    out.difference = partlik_detail::to_observation_order(o, event_order_shares(parts, n, false));
    out.comparable = partlik_detail::to_observation_order(o, event_order_shares(parts, n, true));
  }
  return out;
}
ConcordanceCounts Partlik::concordance_counts(ConstVecRef pred, ConstVecRef weight,
                                              const Workers& workers) const {
  return ::concordance_counts(*this, pred, weight, true, workers);
}

ConcordanceCounts StratifiedPartlik::concordance_counts(ConstVecRef pred, ConstVecRef weight,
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
