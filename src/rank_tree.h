// Owns the tree of weights over prediction ranks that the concordance sweeps
// query: prefix sums, the weight at one rank and the running total.
#ifndef PARTLIK_RANK_TREE_H
#define PARTLIK_RANK_TREE_H

#include <cstdint>
#include <vector>

// Prefix sums of weights over prediction ranks in a tree of fan-out eight: a
// node is one cache line of eight doubles, so an update or a query touches one
// line per level (seven levels for a million ranks) where a binary indexed tree
// touches twenty scattered ones. The running total is kept beside it.
class RankTree {
 public:
  explicit RankTree(std::int64_t K) {
    std::int64_t size = K;
    do {
      const std::int64_t padded = (size + 7) / 8 * 8;
      levels_.emplace_back(static_cast<std::size_t>(padded), 0.0);
      size = padded / 8;
    } while (size > 1);
  }
  void add(std::int64_t rank, double x) {
    for (std::vector<double>& level : levels_) {
      level[static_cast<std::size_t>(rank)] += x;
      rank >>= 3;
    }
    total += x;
  }
  // Weight with rank below q.
  double prefix(std::int64_t q) const {
    double s = 0.0;
    for (const std::vector<double>& level : levels_) {
      for (std::int64_t p = q & ~std::int64_t{7}; p < q; ++p)
        s += level[static_cast<std::size_t>(p)];
      q >>= 3;
    }
    return s;
  }
  // Weight with exactly this rank.
  double at(std::int64_t rank) const { return levels_[0][static_cast<std::size_t>(rank)]; }
  double total = 0.0;

 private:
  std::vector<std::vector<double>> levels_;
};

#endif
