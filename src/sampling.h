// Owns the resampled score vectors: multiplier ("wild") perturbations and model-based
// redraws of the failures, reproducible from a 64-bit seed.
#ifndef PARTLIK_SAMPLING_H
#define PARTLIK_SAMPLING_H

#include <Eigen/Dense>
#include <cstdint>
#include <random>
#include <string>

// One failure time of the model-based samplers.
struct FailureGroup {
  int first;
  int last;
  int n_failures;
  double time;
};

// Uniform and Box-Muller normal variates in the fixed order the samplers consume them.
class RandomSource {
 public:
  explicit RandomSource(std::uint64_t seed) : engine_(seed) {}
  double uniform();
  double normal();

 private:
  std::mt19937_64 engine_;
  bool cached_ = false;
  double cache_ = 0.0;
};

// A decimal string of digits only, below 2^64.
std::uint64_t parse_seed(const std::string& seed);

// An n_draws-column matrix for the draws, refused with the bytes it needs
// when it cannot be allocated.
Eigen::MatrixXd allocate_draws(Eigen::Index rows, int n_draws);

// The seed of stratum s derived from the caller's seed.
std::uint64_t stratum_seed(std::uint64_t seed, int s);

#endif
