// The score and X' I X in one reverse sweep over the tie groups.
//
// The information of beta is the sum over counted event rows k of
// wbar_k Var_k(x), the risk-weighted covariance of x over k's risk set; with
// Efron's ties the j-th of d tied events sees the rows at risk after its group,
// A, joined by its group's events G with weights (1 - j/d). By Chan's update
//   S_k = S_A + c_k S_G + delta delta' W_A c_k W_G / W_k,  W_k = W_A + c_k W_G,
// delta = mean_G - mean_A, so a group's sum of wbar S_k / W_k needs three
// scalars and three p x p terms. The moments of A are carried down the sweep:
// rows join in chunks (risk_set_moments.h) and, with start times, leave by the
// reverse update, and are formed anew from their members once the weight left,
// or a column's sum of squared deviations left, falls below 1/16 of its peak,
// as risk_set_variances does for one column: each reverse step amplifies the
// rounding of the mean by at most the ratio of the weight before it to the
// weight after, and that of a column's squares by the ratio of its squares
// before to after (large when the rows that leave carry most of the spread),
// so the bound stays within 16 times that of the joins; a fall of the squares
// alone waits until the forming is paid for (FormingSchedule, in
// double_double.h), so that the sweep stays linear in n. When the fit's
// units shrink the moments are only rescaled: a row whose risk underflowed
// in the old units weighs below 2^-1074 of them, while the weight left,
// within 16 of its peak, is at least about 2^-5 of them, so what it lost is
// far below the rounding of the rest.
#include "information_crossprod.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "double_double.h"
#include "model.h"
#include "risk_set_moments.h"
#include "stratified.h"

namespace {

using partlik_detail::counted;

// A risk whose rho is below this was kept as a subnormal-bound number by the
// fit; it is formed anew from eta and the weight in other units.
const double kTiny = std::ldexp(1.0, -960);

// 2^k for |k| < 1000, from its bits.
double power_of_two(long k) {
  const std::uint64_t bits = static_cast<std::uint64_t>(k + 1023) << 52;
  double out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

// Row j's risk in units 2^e (risk_sums.h).
double risk_in_units(const FitState& s, int j, int e) {
  if (!(s.weight()[j] > 0)) return 0.0;
  const double rho = s.rho[j];
  if (s.exponent[j] == e) return rho;
  const long k = static_cast<long>(s.exponent[j]) - e;
  if (rho >= kTiny) return k > -1000 && k < 1000 ? rho * power_of_two(k) : times_power_of_two(rho, k);
  return scaled_risk(s.eta[j], s.weight()[j], e);
}

// How many columns are moved to event order together, one per thread, before
// they are laid out row by row.
const Eigen::Index kColumnsTogether = 8;
const Eigen::Index kPositionsPerBlock = 4096;

// body(from, length) for the fixed blocks of kPositionsPerBlock rows out of n,
// on the workers' threads: the blocks do not depend on the threads.
template <typename Body>
void for_row_blocks(const Workers& workers, Eigen::Index n, Body body) {
  const int blocks = static_cast<int>((n + kPositionsPerBlock - 1) / kPositionsPerBlock);
  parallel_for(workers, blocks, [&](int b, int) {
    const Eigen::Index from = b * kPositionsPerBlock;
    body(from, std::min(kPositionsPerBlock, n - from));
  });
}

// Columns go to event order on the workers' threads, a few at a time, and are
// then laid out row by row in blocks of positions: threads writing whole rows
// of the p x n layout would share every cache line. The calling thread asks
// the stop check before every column and block it takes.
SortedDesign sort_design(const Ordering& o, const ConstMatRef& X, const Eigen::VectorXd& centre,
                         const Workers& workers) {
  const Eigen::Index n = X.rows(), p = X.cols();
  SortedDesign d;
  // Both written in full before they are read: under the advice for large arrays.
  d.rows.resize(p, n);
  advise_large(d.rows);
  const int threads = workers.threads_for(static_cast<int>(std::min(p, kColumnsTogether)));
  std::vector<LargeVectorXd> staged(static_cast<std::size_t>(threads),
                                   LargeVectorXd(Pages::reused)),
      moved(staged);
  Eigen::MatrixXd sorted;
  for (Eigen::Index first = 0; first < p; first += kColumnsTogether) {
    const Eigen::Index columns = std::min(kColumnsTogether, p - first);
    if (sorted.cols() != columns) {
      sorted.resize(n, columns);
      advise_large(sorted);
    }
    parallel_for(workers, static_cast<int>(columns), [&](int c, int worker) {
      const std::size_t w = static_cast<std::size_t>(worker);
      partlik_detail::to_event_order(o, X.col(first + c), staged[w], moved[w]);
      sorted.col(c) = moved[w].vec().array() - centre[first + c];
    });
    for_row_blocks(workers, n, [&](Eigen::Index from, Eigen::Index length) {
      d.rows.block(first, from, columns, length) = sorted.middleRows(from, length).transpose();
    });
  }
  if (!o.have_start_times) return d;
  EntryGroups leaving = group_by_entry(o.n_entries, static_cast<int>(n),
                                       [&](int k) { return o.entry_rank[k]; });
  d.leaving_begin = std::move(leaving.begin);
  d.leaving = std::move(leaving.members);
  return d;
}

// With few entry positions, the moments of the rows that entered at each one.
// All the rows of an entry position lie at or above it and leave the risk set
// together there, so the sweep removes their moments at once instead of
// reading the rows again from wherever they lie. A set is formed in the units
// of the tie group at its entry position, which are the sweep's when the set
// leaves. The rows are added going down the positions in steps of kStep rows,
// which may run ahead of the sweep on another thread (run_ahead): the sweep
// asks for the step of a position before its set leaves.
class EntrySets {
 public:
  static const int kStep = 4096;

  EntrySets(const Ordering& o, const FitState& s, const Eigen::MatrixXd& x)
      : o_(o), s_(s), x_(x), n_(static_cast<int>(x.cols())),
        sets_(static_cast<std::size_t>(o.n_entries), VectorMoments(x.rows())),
        count_(static_cast<std::size_t>(o.n_entries), 0) {}

  int steps() const { return (n_ + kStep - 1) / kStep; }
  // The step after which every row at or above position k has been added.
  int step_of(int k) const { return (n_ - 1 - k) / kStep; }

  void produce(int step) {
    const int top = n_ - step * kStep, bottom = std::max(0, top - kStep);
    for (int k = top - 1; k >= bottom; --k) {
      if (!(s_.weight()[k] > 0)) continue;
      const std::size_t r = static_cast<std::size_t>(o_.entry_rank[k]);
      const int units = s_.exponent[o_.start_map[k]];
      sets_[r].add_row(x_.data() + static_cast<Eigen::Index>(k) * x_.rows(),
                       risk_in_units(s_, k, units));
      ++count_[r];
    }
  }

  const VectorMoments& at(int rank) const { return sets_[static_cast<std::size_t>(rank)]; }
  int count(int rank) const { return count_[static_cast<std::size_t>(rank)]; }

 private:
  const Ordering& o_;
  const FitState& s_;
  const Eigen::MatrixXd& x_;
  const int n_;
  std::vector<VectorMoments> sets_;
  std::vector<int> count_;
};

const int EntrySets::kStep;

// How far ahead the leaving rows are asked for, and the most columns for
// which the moments of each entry position are formed (EntrySets).
const int kAhead = 32;
const int kEntryColumns = 16;
// From this many rows the entry sets are formed on a second thread, when
// there is one: below it the thread costs more than it saves.
const int kRowsBeside = 1 << 15;

class InformationSweep {
 public:
  // The stop check is asked every few thousand tie groups: only a sweep on
  // the calling thread may be handed one.
  InformationSweep(const Partlik& m, const SortedDesign& d, const Workers& workers)
      : o_(m.ordering()), s_(m.state()), x_(d.rows), d_(d), workers_(workers),
        p_(d.rows.rows()),
        after_(p_), group_(p_), builder_(p_),
        information_(Eigen::MatrixXd::Zero(p_, p_)), peak_squares_(Eigen::VectorXd::Zero(p_)) {
    // Formed per entry position while they take no more room than the
    // design and p is small: each row then costs a rank-one update of p^2 / 2
    // terms at memory speed, which for larger p costs more than reading the
    // leaving rows again and joining them in chunks at the speed of a matrix
    // product.
    if (o_.have_start_times && p_ <= kEntryColumns &&
        static_cast<Eigen::Index>(o_.n_entries) * p_ <= x_.cols())
      entries_.reset(new EntrySets(o_, s_, x_));
  }

  Eigen::MatrixXd run() {
    if (!entries_) {
      sweep();
      return information_;
    }
    // The sweep asks for the entry sets as it reaches their positions; they
    // are formed beside it on a second thread when there is one.
    run_ahead(workers_, entries_->steps(), x_.cols() >= kRowsBeside,
              [this](int step) { entries_->produce(step); },
              [this](const std::function<void(int)>& await) {
                await_ = &await;
                sweep();
              });
    return information_;
  }

 private:
  void sweep() {
    const int n = static_cast<int>(x_.cols());
    long groups = 0;
    for (int l = n - 1; l >= 0; l = o_.first[l] - 1) {
      if ((groups++ & 4095) == 0) workers_.check();
      const int f = o_.first[l];
      change_units(s_.exponent[f]);
      if (schedule_.due(static_cast<long long>(n) - l) && count_ > 0) form_after(f, l);
      schedule_.now = false;
      if (counted(s_, f)) {
        join_pending();
        form_group(f, l);
        add_information(f, l);
        after_.add(group_);
        note_peak();
      } else {
        pending_from_ = f;
        if (pending_to_ < 0) pending_to_ = l + 1;
      }
      for (int j = f; j <= l; ++j) count_ += s_.weight()[j] > 0;
      schedule_.passed(l + 1 - f);
      if (o_.have_start_times && o_.entries_before[f + 1] != o_.entries_before[f]) leave(f);
    }
    information_.triangularView<Eigen::StrictlyUpper>() = information_.transpose();
  }

  const double* row(int k) const { return x_.data() + static_cast<Eigen::Index>(k) * p_; }

  void change_units(int e) {
    if (e != units_ && units_ != kNoRisk && e != kNoRisk) {
      after_.scale(static_cast<long>(units_) - e);
      peak_ = times_power_of_two(peak_, static_cast<long>(units_) - e);
      for (Eigen::Index c = 0; c < p_; ++c)
        peak_squares_[c] = times_power_of_two(peak_squares_[c], static_cast<long>(units_) - e);
    }
    units_ = e;
  }

  void note_peak() {
    if (after_.weight > peak_) peak_ = after_.weight;
    peak_squares_ = peak_squares_.cwiseMax(after_.squares.diagonal());
  }

  // The rows of the groups passed since the last event group, in the current units.
  void join_pending() {
    if (pending_to_ < 0) return;
    builder_.clear();
    for (int j = pending_from_; j < pending_to_; ++j)
      if (s_.weight()[j] > 0) builder_.add(row(j), risk_in_units(s_, j, units_));
    after_.add(builder_.moments());
    note_peak();
    pending_to_ = -1;
  }

  // The rows at risk after group [f, l], from their members.
  void form_after(int f, int l) {
    pending_to_ = -1;
    builder_.clear();
    const int n = static_cast<int>(x_.cols());
    for (int j = l + 1; j < n; ++j)
      if (o_.start_map[j] <= f && s_.weight()[j] > 0)
        builder_.add(row(j), risk_in_units(s_, j, units_));
    after_ = builder_.moments();
    peak_ = after_.weight;
    peak_squares_ = after_.squares.diagonal();
    schedule_.formed();
  }

  void form_group(int f, int l) {
    if (f == l) {
      group_.clear();
      group_.add_row(row(f), s_.rho[f]);
      return;
    }
    builder_.clear();
    for (int j = f; j <= l; ++j) builder_.add(row(j), s_.rho[j]);
    group_ = builder_.moments();
  }

  // The sum over the group's events of wbar S_k / W_k.
  void add_information(int f, int l) {
    const double wa = after_.weight, wg = group_.weight;
    double a = 0.0, g = 0.0, cross = 0.0;
    for (int k = f; k <= l; ++k) {
      const double c = o_.efron ? 1.0 - o_.scaling[k] : 1.0;
      const double w = wa + c * wg, share = s_.wbar()[k] / w;
      a += share;
      g += share * c;
      cross += share * (wa / w) * c * wg;
    }
    if (wa > 0) {
      information_ += a * after_.squares;
      delta_ = group_.mean - after_.mean;
      information_.selfadjointView<Eigen::Lower>().rankUpdate(delta_, cross);
    }
    if (l > f) information_ += g * group_.squares;
  }

  // The rows that entered at position f leave the risk set.
  void leave(int f) {
    join_pending();
    const int r = o_.entries_before[f];
    if (entries_) {
      (*await_)(entries_->step_of(f));
      remove(entries_->count(r), entries_->at(r));
      return;
    }
    builder_.clear();
    int leaving = 0;
    const int end = d_.leaving_begin[r + 1];
    for (int q = d_.leaving_begin[r]; q < end; ++q) {
      // The leaving rows lie anywhere after f: ask for them ahead.
      if (q + kAhead < end) {
        const int ahead = d_.leaving[static_cast<std::size_t>(q + kAhead)];
        for (Eigen::Index c = 0; c < p_; c += 8) __builtin_prefetch(row(ahead) + c);
        __builtin_prefetch(row(ahead) + p_ - 1);
        __builtin_prefetch(s_.weight().data() + ahead);
        __builtin_prefetch(s_.rho.data() + ahead);
        __builtin_prefetch(s_.exponent.data() + ahead);
      }
      const int j = d_.leaving[static_cast<std::size_t>(q)];
      if (!(s_.weight()[j] > 0)) continue;
      builder_.add(row(j), risk_in_units(s_, j, units_));
      ++leaving;
    }
    remove(leaving, builder_.moments());
  }

  void remove(int leaving, const VectorMoments& moments) {
    if (leaving == 0) return;
    count_ -= leaving;
    schedule_.passed(leaving);
    if (count_ == 0) {
      after_.clear();
      peak_ = 0.0;
      peak_squares_.setZero();
      schedule_.when_paid = false;
      return;
    }
    after_.remove(moments);
    if (!(after_.weight > peak_ / 16)) schedule_.now = true;
    if ((after_.squares.diagonal().array() < peak_squares_.array() / 16).any())
      schedule_.when_paid = true;
  }

  const Ordering& o_;
  const FitState& s_;
  const Eigen::MatrixXd& x_;
  const SortedDesign& d_;
  const Workers& workers_;
  const Eigen::Index p_;
  VectorMoments after_, group_;
  MomentsBuilder builder_;
  std::unique_ptr<EntrySets> entries_;
  const std::function<void(int)>* await_ = nullptr;  // asks for a step of entries_
  Eigen::MatrixXd information_;
  Eigen::VectorXd delta_;
  double peak_ = 0.0;
  Eigen::VectorXd peak_squares_;  // of each column's squares, as peak_ of the weight
  int units_ = kNoRisk, count_ = 0;
  int pending_from_ = 0, pending_to_ = -1;  // rows passed but not yet joined
  FormingSchedule schedule_;
};

// The rows of X that belong to stratum s, in the stratum's order.
Eigen::MatrixXd stratum_rows(const StratifiedPartlik& m, const ConstMatRef& X, int s) {
  const std::vector<int>& idx = m.members(s);
  Eigen::MatrixXd local(static_cast<Eigen::Index>(idx.size()), X.cols());
  for (Eigen::Index c = 0; c < X.cols(); ++c)
    for (std::size_t j = 0; j < idx.size(); ++j)
      local(static_cast<Eigen::Index>(j), c) = X(idx[j], c);
  return local;
}

ScoreInformation stratum_terms(const Partlik& m, const SortedDesign& d, const Workers& workers) {
  const FitState& s = m.state();
  const Ordering& o = m.ordering();
  ScoreInformation out;
  const Eigen::VectorXd residual =
      o.status.vec().cast<double>().cwiseProduct(s.weight().vec()) - s.expected.vec();
  out.score.noalias() = d.rows * residual;
  out.information = InformationSweep(m, d, workers).run();
  return out;
}

}  // namespace

void linear_predictor(const ConstMatRef& X, const Eigen::VectorXd& beta,
                      const Eigen::Ref<const Eigen::VectorXd>& offset, Eigen::VectorXd& eta,
                      const Workers& workers) {
  if (beta.size() != X.cols() || offset.size() != X.rows())
    throw std::invalid_argument(
        "partlik: beta must have one entry per column of X, offset one per row");
  eta.resize(X.rows());
  for_row_blocks(workers, X.rows(), [&](Eigen::Index from, Eigen::Index length) {
    auto block = eta.segment(from, length);
    block.setZero();
    for (Eigen::Index c = 0; c < X.cols(); ++c) block += beta[c] * X.col(c).segment(from, length);
    block += offset.segment(from, length);
  });
}

Eigen::VectorXd linear_predictor(const ConstMatRef& X, const Eigen::VectorXd& beta,
                                 const Eigen::Ref<const Eigen::VectorXd>& offset,
                                 const Workers& workers) {
  Eigen::VectorXd out;
  linear_predictor(X, beta, offset, out, workers);
  return out;
}

Eigen::VectorXd absolute_deviations(const ConstMatRef& X, const Eigen::VectorXd& centre,
                                    const Eigen::Ref<const Eigen::VectorXd>& weight) {
  if (centre.size() != X.cols() || weight.size() != X.rows())
    throw std::invalid_argument(
        "partlik: centre must have one entry per column of X, weight one per row");
  Eigen::VectorXd out(X.cols());
  for (Eigen::Index c = 0; c < X.cols(); ++c)
    out[c] = weight.dot((X.col(c).array() - centre[c]).abs().matrix());
  return out;
}

void require_design(const void* model, const CoxDesign& design) {
  if (design.model != model)
    throw std::invalid_argument("partlik: the design was made for another model");
}

CoxDesign sorted_design(const Partlik& m, const ConstMatRef& X, const Eigen::VectorXd& centre,
                        const Workers& workers) {
  if (X.rows() != m.n_obs() || centre.size() != X.cols())
    throw std::invalid_argument("partlik: X must have one row per observation");
  CoxDesign out;
  out.strata.push_back(sort_design(m.ordering(), X, centre, workers));
  out.model = &m;
  out.n = X.rows();
  out.p = X.cols();
  return out;
}

CoxDesign sorted_design(const StratifiedPartlik& m, const ConstMatRef& X,
                        const Eigen::VectorXd& centre, const Workers& workers) {
  if (X.rows() != m.n_obs() || centre.size() != X.cols())
    throw std::invalid_argument("partlik: X must have one row per observation");
  CoxDesign out;
  out.strata.resize(static_cast<std::size_t>(m.n_strata()));
  parallel_for(workers, m.n_strata(), [&](int s, int) {
    const Eigen::MatrixXd local = stratum_rows(m, X, s);
    // Strata may be sorted on other threads: they never ask.
    out.strata[static_cast<std::size_t>(s)] =
        sort_design(m.stratum(s).ordering(), local, centre, Workers());
  });
  out.model = &m;
  out.n = X.rows();
  out.p = X.cols();
  return out;
}

ScoreInformation score_information(const Partlik& m, const CoxDesign& design,
                                   const Workers& workers) {
  require_design(&m, design);
  return stratum_terms(m, design.strata[0], workers);
}

ScoreInformation score_information(const StratifiedPartlik& m, const CoxDesign& design,
                                   const Workers& workers) {
  require_design(&m, design);
  std::vector<ScoreInformation> parts(static_cast<std::size_t>(m.n_strata()));
  parallel_for(workers, m.n_strata(), [&](int s, int) {
    const std::size_t k = static_cast<std::size_t>(s);
    // The strata's own sweeps may run on other threads: they never ask.
    parts[k] = stratum_terms(m.stratum(s), design.strata[k], Workers());
  });
  ScoreInformation out{Eigen::VectorXd::Zero(design.p),
                       Eigen::MatrixXd::Zero(design.p, design.p)};
  for (const ScoreInformation& part : parts) {
    out.score += part.score;
    out.information += part.information;
  }
  return out;
}

namespace {

// The middle value of every column over the rows at risk at some event:
// X' I X does not see a shift of a column, and about that median a column's
// rounding is that of its spread among the rows at risk, where a mean would
// be dragged by a far value, and a median over all rows moved by rows that
// are at risk nowhere.
Eigen::VectorXd column_medians(const Partlik& m, const ConstMatRef& X) {
  const Ordering& o = m.ordering();
  const std::vector<char> at_risk = partlik_detail::at_risk_somewhere(o, m.state());
  std::vector<char> keep(at_risk.size());
  for (std::size_t k = 0; k < at_risk.size(); ++k)
    keep[static_cast<std::size_t>(o.event_order[static_cast<Eigen::Index>(k)])] = at_risk[k];
  Eigen::VectorXd out(X.cols());
  for (Eigen::Index c = 0; c < X.cols(); ++c) out[c] = partlik_detail::median_where(X.col(c), keep);
  return out;
}

}  // namespace

// X' I X alone, for a matrix used once: its own sorted copy, centred at the
// columns' medians over the rows at risk, so that the sweep's means stay near
// the values at risk.
Eigen::MatrixXd Partlik::information_crossprod(const ConstMatRef& X,
                                               const Workers& workers) const {
  if (X.rows() != n_obs())
    throw std::invalid_argument("partlik: X must have one row per observation");
  const Eigen::VectorXd centre = column_medians(*this, X);
  return score_information(*this, sorted_design(*this, X, centre, workers), workers).information;
}

// Each stratum's about its own medians (strata may lie far apart), on the
// workers' threads, summed in stratum order.
Eigen::MatrixXd StratifiedPartlik::information_crossprod(const ConstMatRef& X,
                                                         const Workers& workers) const {
  if (X.rows() != n_obs())
    throw std::invalid_argument("partlik: X must have one row per observation");
  std::vector<Eigen::MatrixXd> parts(static_cast<std::size_t>(n_strata()));
  parallel_for(workers, n_strata(), [&](int s, int) {
    const Eigen::MatrixXd local = stratum_rows(*this, X, s);
    // Strata may run on other threads: they never ask the stop check.
    parts[static_cast<std::size_t>(s)] = stratum(s).information_crossprod(local, Workers());
  });
  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(X.cols(), X.cols());
  for (const Eigen::MatrixXd& part : parts) out += part;
  return out;
}
