// Owns the joining and splitting of risk-weighted moments (risk_set_moments.h).
#include "risk_set_moments.h"

#include <cmath>

#include "risk_sums.h"

void VectorMoments::clear() {
  weight = 0.0;
  mean.setZero();
  squares.setZero();
}

// Joining A and B: the mean moves by delta Wb / W and the squares gain
// delta delta' Wa Wb / W, delta = mean_B - mean_A; every term is a sum of
// like-signed parts, so the update keeps the digits of its inputs. The mean
// moves from the heavier set's: from the lighter one's, a far mean of
// negligible weight would round the result at its own size.
void VectorMoments::add(const VectorMoments& b, double c) {
  const double wb = c * b.weight;
  if (!(wb > 0)) return;
  if (!(weight > 0)) {
    weight = wb;
    mean = b.mean;
    squares = c * b.squares;
    return;
  }
  const double total = weight + wb;
  delta_ = b.mean - mean;
  join_mean(b.mean, wb, total);
  squares += c * b.squares;
  squares.selfadjointView<Eigen::Lower>().rankUpdate(delta_, weight * wb / total);
  weight = total;
}

void VectorMoments::add_row(const double* x, double r) {
  if (!(r > 0)) return;
  const Eigen::Map<const Eigen::VectorXd> row(x, mean.size());
  if (!(weight > 0)) {
    weight = r;
    mean = row;
    squares.setZero();
    return;
  }
  const double total = weight + r;
  delta_ = row - mean;
  join_mean(row, r, total);
  squares.selfadjointView<Eigen::Lower>().rankUpdate(delta_, weight * r / total);
  weight = total;
}

void VectorMoments::join_mean(const Eigen::Ref<const Eigen::VectorXd>& other, double w,
                              double total) {
  if (w > weight) {
    mean = other;
    mean -= (weight / total) * delta_;
  } else {
    mean += (w / total) * delta_;
  }
}

// The same equations solved for A. The subtraction cancels as the weight
// left shrinks against the weight removed, which is why the sweeps form
// their moments anew once it falls far below its peak.
void VectorMoments::remove(const VectorMoments& b) {
  const double rest = weight - b.weight;
  if (!(rest > 0)) {
    clear();
    return;
  }
  mean -= (b.weight / rest) * (b.mean - mean);
  delta_ = b.mean - mean;
  squares -= b.squares;
  squares.selfadjointView<Eigen::Lower>().rankUpdate(delta_, -(rest * b.weight / weight));
  weight = rest;
}

void VectorMoments::scale(long k) {
  weight = times_power_of_two(weight, k);
  // A product with a normal power of two rounds once, as ldexp does.
  if (k >= -1000 && k <= 1000) {
    squares *= std::ldexp(1.0, static_cast<int>(k));
    return;
  }
  for (Eigen::Index j = 0; j < squares.size(); ++j)
    squares.data()[j] = times_power_of_two(squares.data()[j], k);
}

const int MomentsBuilder::kChunk;

MomentsBuilder::MomentsBuilder(Eigen::Index p)
    : chunk_(p, kChunk), weight_(kChunk), reference_(p), part_(p), total_(p) {}

void MomentsBuilder::clear() {
  used_ = 0;
  total_.clear();
}

const VectorMoments& MomentsBuilder::moments() {
  join_chunk();
  return total_;
}

void MomentsBuilder::join_chunk() {
  if (used_ == 0) return;
  if (used_ == 1) {
    total_.add_row(chunk_.data(), weight_[0]);
    used_ = 0;
    return;
  }
  auto rows = chunk_.leftCols(used_);
  const auto r = weight_.head(used_);
  // Deviations from the row of largest risk, and the mean as that row plus
  // an offset: where one row holds nearly all the risk its deviation is the
  // offset itself, not a difference rounded at the size of the row.
  Eigen::Index top;
  r.maxCoeff(&top);
  reference_ = rows.col(top);
  rows.colwise() -= reference_;
  part_.weight = r.sum();
  part_.mean.noalias() = rows * r / part_.weight;
  rows.colwise() -= part_.mean;
  part_.mean += reference_;
  rows.array().rowwise() *= r.cwiseSqrt().transpose().array();
  part_.squares.setZero();
  part_.squares.selfadjointView<Eigen::Lower>().rankUpdate(rows);
  total_.add(part_);
  used_ = 0;
}
