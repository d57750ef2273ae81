// Owns the resampled score vectors: multiplier ("wild") perturbations and model-based
// redraws of the failures, reproducible from a 64-bit seed.
#ifndef PARTLIK_SAMPLING_H
#define PARTLIK_SAMPLING_H

#include <Eigen/Dense>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "large_pages.h"

// One failure time of the model-based samplers.
struct FailureGroup {
  int first;
  int last;
  int n_failures;
  double time;
};

// The Box-Muller pair of normals of the uniforms (u1, u2): the one place the
// transform is written, so that a pair gives the same bits wherever it is formed.
inline void box_muller(double u1, double u2, double& cosine_half, double& sine_half) {
  const double radius = std::sqrt(std::log(u1) * -2.0);
  const double theta = u2 * 6.283185307179586;
  cosine_half = radius * std::cos(theta);
  sine_half = radius * std::sin(theta);
}

// A run of normals taken from the stream on one thread and formed on others:
// the sine half the source held back, if any, then the uniforms of each pair.
class NormalRun {
 public:
  // Normals [from, from + count) of the run into out.
  void fill(long from, long count, double* out) const;

 private:
  friend class RandomSource;
  bool held_ = false;
  double first_ = 0.0;
  // u1, u2 of each pair, in stream order: written in full on the calling
  // thread before any other reads them, so never cleared first.
  LargeVectorXd pairs_{Pages::reused};
};

// Uniform and Box-Muller normal variates in the fixed order the samplers consume them.
class RandomSource {
 public:
  explicit RandomSource(std::uint64_t seed) : engine_(seed) {}
  // The top 53 bits of the engine's output, centred in their interval of
  // width 2^-53: in (0, 1), never 0, so that log(u) is finite.
  double uniform() {
    const std::uint64_t k = engine_() >> 11;
    return (static_cast<double>(k) + 0.5) * 1.1102230246251565e-16;
  }
  double normal();
  // The next count normals, their uniforms read now and the transform left
  // to run.fill: the stream ends where count calls of normal() leave it.
  void take_normals(long count, NormalRun& run);

 private:
  std::mt19937_64 engine_;
  bool cached_ = false;
  double cache_ = 0.0;
};

// A decimal string of digits only, below 2^64.
std::uint64_t parse_seed(const std::string& seed);

// Where a call puts its draws: a rows x n_draws matrix that the caller
// allocates when the call asks for it (after its checks), so that a large
// result is written once, in the memory that is returned. This one owns an
// Eigen matrix; the glue's hands out R's own.
class DrawsTarget {
 public:
  virtual ~DrawsTarget() = default;
  // Throws std::bad_alloc when the memory cannot be had.
  virtual Eigen::Map<Eigen::MatrixXd> allocate(Eigen::Index rows, int n_draws) {
    owned.resize(rows, n_draws);
    return Eigen::Map<Eigen::MatrixXd>(owned.data(), rows, n_draws);
  }
  Eigen::MatrixXd owned;
};

// The target's matrix for the draws, refused with the bytes it needs when it
// cannot be allocated.
Eigen::Map<Eigen::MatrixXd> allocate_draws(DrawsTarget& target, Eigen::Index rows, int n_draws);

// The seed of stratum s derived from the caller's seed.
std::uint64_t stratum_seed(std::uint64_t seed, int s);

#endif
