// Owns the tree of weights over prediction ranks that the concordance sweep
// queries: prefix sums, the weight at one rank and the running total of one
// or two sets of weights, carried in two parts where plain sums would round.
#ifndef PARTLIK_RANK_TREE_H
#define PARTLIK_RANK_TREE_H

#include <cstdint>
#include <vector>

#include "large_pages.h"

// A sum kept as hi + lo, lo holding what rounding took from hi (Knuth's
// two-sum), so that a weight that leaves takes only itself away: once a
// weight of 1e17 has come and gone, the unit weights beside it are still
// counted exactly.
struct TwoPartSum {
  double hi = 0.0, lo = 0.0;
  void add(double x) {
    const double s = hi + x, back = s - hi;
    lo += (hi - (s - back)) + (x - back);
    hi = s;
  }
  void add(const TwoPartSum& b) {
    add(b.hi);
    lo += b.lo;
  }
  double value() const { return hi + lo; }
};

inline TwoPartSum difference(const TwoPartSum& a, const TwoPartSum& b) {
  TwoPartSum out = a;
  out.add(-b.hi);
  out.lo -= b.lo;
  return out;
}

// Prefix sums over prediction ranks in a tree of fan-out eight. A node holds,
// for each set, eight sums side by side (and their low parts after them when
// `two_part`), so that an update or a query touches one node per level (seven
// levels for a million ranks) where a binary indexed tree touches twenty, and
// the two sets a concordance sweep asks about at one rank share that node.
// Whole-number weights whose total stays below 2^53 are summed exactly by
// plain doubles: they need no low parts.
class RankTree {
 public:
  RankTree(std::int64_t K, int sets, bool two_part)
      : set_stride_(two_part ? 16 : 8), node_stride_(sets * set_stride_), two_part_(two_part),
        total_(static_cast<std::size_t>(sets)) {
    std::int64_t size = K;
    do {
      const std::int64_t nodes = (size + 7) / 8;
      levels_.emplace_back(static_cast<std::size_t>(nodes * node_stride_), 0.0);
      size = nodes;
    } while (size > 1);
  }

  void add(int set, std::int64_t rank, double x) {
    for (Level& level : levels_) {
      double* sums = node(level.data(), rank, set);
      if (two_part_) add_to(sums[rank & 7], sums[8 + (rank & 7)], x);
      else sums[rank & 7] += x;
      rank >>= 3;
    }
    total_[static_cast<std::size_t>(set)].add(x);
  }

  // Weight of the set with rank below q.
  TwoPartSum prefix(int set, std::int64_t q) const {
    TwoPartSum s;
    double plain = 0.0;
    for (const Level& level : levels_) {
      const double* sums = node(level.data(), q, set);
      for (std::int64_t p = 0; p < (q & 7); ++p) {
        if (two_part_) {
          s.add(sums[p]);
          s.lo += sums[8 + p];
        } else {
          plain += sums[p];
        }
      }
      q >>= 3;
    }
    if (!two_part_) s.hi = plain;
    return s;
  }

  // Weight of the set with exactly this rank.
  TwoPartSum at(int set, std::int64_t rank) const {
    const double* sums = node(levels_[0].data(), rank, set);
    return TwoPartSum{sums[rank & 7], two_part_ ? sums[8 + (rank & 7)] : 0.0};
  }

  const TwoPartSum& total(int set) const { return total_[static_cast<std::size_t>(set)]; }

  // Asks for the lowest node of a rank, which an update or query will need.
  void prefetch(std::int64_t rank) const {
    const double* sums = levels_[0].data() + (rank >> 3) * node_stride_;
    __builtin_prefetch(sums);
    if (node_stride_ > 8) __builtin_prefetch(sums + 8);
    if (node_stride_ > 16) __builtin_prefetch(sums + 16), __builtin_prefetch(sums + 24);
  }

 private:
  // A tree over a million ranks holds tens of MB, filled afresh every call.
  using Level = LargeStdVector<double>;

  double* node(double* level, std::int64_t rank, int set) const {
    return level + (rank >> 3) * node_stride_ + set * set_stride_;
  }
  const double* node(const double* level, std::int64_t rank, int set) const {
    return level + (rank >> 3) * node_stride_ + set * set_stride_;
  }
  static void add_to(double& hi, double& lo, double x) {
    const double s = hi + x, back = s - hi;
    lo += (hi - (s - back)) + (x - back);
    hi = s;
  }

  std::int64_t set_stride_, node_stride_;
  bool two_part_;
  std::vector<Level> levels_;
  std::vector<TwoPartSum> total_;
};

#endif
