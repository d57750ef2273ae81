// Owns the risk-weighted moments of covariate vectors over a set of rows: the
// total weight, the mean and the sum of squared deviations about the mean,
// joined and split by Chan's updates so that a covariance is never formed as
// E[x x'] - E[x] E[x]', which cancels whenever the spread of x is small
// against its size.
#ifndef PARTLIK_RISK_SET_MOMENTS_H
#define PARTLIK_RISK_SET_MOMENTS_H

#include <Eigen/Dense>

struct VectorMoments {
  double weight = 0.0;
  Eigen::VectorXd mean;     // p entries
  // p x p: sum of r (x - mean)(x - mean)', lower triangle (the upper stays 0)
  Eigen::MatrixXd squares;

  explicit VectorMoments(Eigen::Index p = 0)
      : mean(Eigen::VectorXd::Zero(p)), squares(Eigen::MatrixXd::Zero(p, p)), delta_(p) {}
  void clear();
  // This set joined by the disjoint set b with b's weights times c.
  void add(const VectorMoments& b, double c = 1.0);
  // One row x of weight r joins.
  void add_row(const double* x, double r);
  // This set less its subset b.
  void remove(const VectorMoments& b);
  // Weights in units 2^k times larger (the mean does not change).
  void scale(long k);

 private:
  // The mean joined with that of a set of weight w (total weight `total`),
  // delta_ holding the other mean less this one.
  void join_mean(const Eigen::Ref<const Eigen::VectorXd>& other, double w, double total);
  Eigen::VectorXd delta_;  // scratch of the updates, so that they allocate nothing
};

// The moments of a list of rows, formed a chunk of rows at a time: within a
// chunk in two passes (the mean, as an offset from the chunk's row of
// largest risk, then the deviations about it in one cross product), chunks
// joined by Chan's update. A running sum of m rows then
// passes through at most kChunk + m / kChunk roundings, not m.
class MomentsBuilder {
 public:
  static const int kChunk = 256;
  explicit MomentsBuilder(Eigen::Index p);
  void clear();
  // Row x (p entries) with weight r > 0.
  void add(const double* x, double r) {
    double* to = chunk_.data() + used_ * chunk_.rows();
    for (Eigen::Index c = 0; c < chunk_.rows(); ++c) to[c] = x[c];
    weight_[used_] = r;
    if (++used_ == kChunk) join_chunk();
  }
  const VectorMoments& moments();

 private:
  void join_chunk();
  Eigen::MatrixXd chunk_;  // p x kChunk, one row of x per column
  Eigen::VectorXd weight_;
  Eigen::VectorXd reference_;  // the chunk's row of largest risk
  int used_ = 0;
  VectorMoments part_, total_;
};

#endif
