// The random source and the order in which the samplers consume it, checked
// against reimplementations written from their definitions: the engine's
// published output, the uniform and Box-Muller formulas, SplitMix64 for the
// strata seeds. The statistical behaviour of the samplers is tested from R.
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "model.h"
#include "sampling.h"
#include "stratified.h"

namespace {

const std::uint64_t kMax = 18446744073709551615ULL;

double ref_uniform(std::mt19937_64& engine) {
  return (static_cast<double>(engine() >> 11) + 0.5) * std::ldexp(1.0, -53);
}

// Box-Muller pairs: the sine half is kept for the next call.
struct RefNormals {
  std::mt19937_64 engine;
  bool held = false;
  double spare = 0.0;
  explicit RefNormals(std::uint64_t seed) : engine(seed) {}
  double next() {
    if (held) {
      held = false;
      return spare;
    }
    const double radius = std::sqrt(std::log(ref_uniform(engine)) * -2.0);
    const double theta = ref_uniform(engine) * 6.283185307179586;
    spare = radius * std::sin(theta);
    held = true;
    return radius * std::cos(theta);
  }
};

std::uint64_t ref_splitmix64(std::uint64_t x) {
  std::uint64_t z = x + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::uint64_t ref_stratum_seed(std::uint64_t seed, int s) {
  return ref_splitmix64(seed + ref_splitmix64(static_cast<std::uint64_t>(s) + 1));
}

bool same_matrix(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() && (a.array() == b.array()).all();
}

// Eleven observations with tied failures, left truncation and a censored tie.
struct Data {
  Eigen::VectorXd start{11}, stop{11}, weight{11}, eta{11};
  Eigen::VectorXi status{11}, strata{11};
  Data() {
    const double inf = std::numeric_limits<double>::infinity();
    start << -inf, 0, 1, -inf, 2, -inf, 0, 3, -inf, 1, -inf;
    stop << 2, 3, 3, 4, 5, 3, 6, 7, 5, 4, 8;
    status << 1, 1, 1, 0, 1, 0, 1, 1, 1, 0, 1;
    weight.setConstant(2.0);
    eta << 0.3, -0.2, 0.8, 0.1, -0.5, 0.0, 0.4, -0.1, 0.6, 0.2, -0.3;
    strata << 5, -1, 5, 3, 5, -1, 3, 5, 3, -1, 5;
  }
};

void test_random_source() {
  // The standard requires the 10000th output of a default-seeded mt19937_64.
  RandomSource standard(5489);
  for (int i = 1; i < 10000; ++i) standard.uniform();
  CHECK(standard.uniform() ==
        (static_cast<double>(9981545732273789042ULL >> 11) + 0.5) * std::ldexp(1.0, -53));

  for (std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{42}, kMax}) {
    RandomSource uniforms(seed);
    std::mt19937_64 engine(seed);
    bool same = true;
    for (int i = 0; i < 1000; ++i) same = same && uniforms.uniform() == ref_uniform(engine);
    CHECK(same);

    // An odd count ends on a cached sine half, which must be the next call's value.
    RandomSource normals(seed);
    RefNormals ref(seed);
    same = true;
    for (int i = 0; i < 1001; ++i) same = same && normals.normal() == ref.next();
    CHECK(same);
  }
}

void test_parse_seed() {
  CHECK(parse_seed("0") == 0);
  CHECK(parse_seed("007") == 7);
  CHECK(parse_seed("18446744073709551615") == kMax);
  CHECK(parse_seed("00018446744073709551615") == kMax);
  const std::string message = "partlik: seed must be a nonnegative integer below 2^64";
  for (const char* bad : {"18446744073709551616", "18446744073709551620", "99999999999999999999",
                          "184467440737095516150", "1.0", "1a"})
    CHECK_THROWS(parse_seed(bad), message);
}

// The wild columns of `m` are wild_score of consecutive normals.
bool wild_in_stream_order(const Partlik& m, int draws, std::uint64_t seed) {
  const int n = m.n_obs();
  const Eigen::MatrixXd S = m.sample_score("wild", draws, seed);
  RefNormals ref(seed);
  Eigen::MatrixXd want(n, draws);
  Eigen::VectorXd xi(n);
  for (int c = 0; c < draws; ++c) {
    for (int i = 0; i < n; ++i) xi(i) = ref.next();
    want.col(c) = m.wild_score(xi);
  }
  return same_matrix(S, want);
}

// With n odd the last pair of a column is split across two columns. At
// n = 20001 a batch holds 2^22 / n = 209 draws, an odd count of normals, so
// the sine half of one batch's last pair opens the next batch.
void test_wild_variate_order() {
  Data d;
  Partlik m(d.start, d.stop, d.status, d.weight, true);
  Eigen::VectorXd w = d.weight;
  w(0) = 1.0;
  w(3) = 5.0;  // the wild method takes any weights
  m.fit(d.eta, w);
  for (std::uint64_t seed : {std::uint64_t{7}, kMax}) CHECK(wild_in_stream_order(m, 3, seed));

  const int n = 20001;
  Eigen::VectorXd start = Eigen::VectorXd::Constant(n, -std::numeric_limits<double>::infinity());
  Eigen::VectorXd stop(n), eta(n), weight = Eigen::VectorXd::Ones(n);
  Eigen::VectorXi status(n);
  for (int i = 0; i < n; ++i) {
    stop[i] = 1 + i % 97;
    status[i] = i % 3 != 0;
    eta[i] = std::sin(i);
  }
  Partlik large(start, stop, status, weight, true);
  large.fit(eta, weight);
  CHECK(wild_in_stream_order(large, 210, 11));
}

void test_stratum_seeds() {
  // First output of SplitMix64 started from state 0.
  CHECK(ref_splitmix64(0) == 0xE220A8397B1DCDAFULL);
  for (std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{123456789}, kMax})
    for (int s = 0; s < 4; ++s) CHECK(stratum_seed(seed, s) == ref_stratum_seed(seed, s));

  // Each stratum's block is what a model of that stratum's rows alone draws
  // from the stratum's seed; the codes -1, 3, 5 are strata 0, 1, 2.
  Data d;
  const int codes[] = {-1, 3, 5};
  for (bool efron : {true, false}) {
    StratifiedPartlik sm(d.start, d.stop, d.status, d.strata, d.weight, efron);
    sm.fit(d.eta, d.weight);
    for (const char* method : {"wild", "multinomial", "bernoulli", "fisher"}) {
      for (std::uint64_t seed : {std::uint64_t{3}, kMax}) {
        const Eigen::MatrixXd S = sm.sample_score(method, 5, seed);
        bool same = S.rows() == 11 && S.cols() == 5;
        for (int s = 0; s < 3; ++s) {
          std::vector<int> rows;
          for (int i = 0; i < 11; ++i)
            if (d.strata[i] == codes[s]) rows.push_back(i);
          const int m = static_cast<int>(rows.size());
          Eigen::VectorXd start(m), stop(m), weight(m), eta(m);
          Eigen::VectorXi status(m);
          for (int j = 0; j < m; ++j) {
            start[j] = d.start[rows[j]];
            stop[j] = d.stop[rows[j]];
            weight[j] = d.weight[rows[j]];
            eta[j] = d.eta[rows[j]];
            status[j] = d.status[rows[j]];
          }
          Partlik alone(start, stop, status, weight, efron);
          alone.fit(eta, weight);
          const Eigen::MatrixXd own = alone.sample_score(method, 5, ref_stratum_seed(seed, s));
          for (int j = 0; j < m; ++j)
            same = same && (S.row(rows[j]).array() == own.row(j).array()).all();
        }
        check::record(same, std::string("stratum blocks use their own seeds: ") + method,
                      __FILE__, __LINE__);
      }
    }
  }
}

// Refusals that R cannot reach (its handle refuses an unfitted model first),
// and the order in which the checks apply.
void test_check_order() {
  Data d;
  Partlik m(d.start, d.stop, d.status, d.weight, true);
  CHECK_THROWS(m.sample_score("nonsense", -1, 0), "sample_score: call compute_deviance first");
  CHECK_THROWS(m.wild_score(Eigen::VectorXd::Zero(3)), "wild_score: call compute_deviance first");
  Eigen::VectorXd unequal = d.weight;
  unequal(4) = 3.0;
  m.fit(d.eta, unequal);
  CHECK_THROWS(m.sample_score("nonsense", -1, 0), "sample_score: n_draws must be nonnegative");
  CHECK_THROWS(m.sample_score("nonsense", 0, 0),
               "sample_score: method must be one of 'multinomial', 'bernoulli', 'fisher' or "
               "'wild'");
  CHECK(m.sample_score("wild", 2, 0).cols() == 2);
}

}  // namespace

int main() {
  test_random_source();
  test_parse_seed();
  test_wild_variate_order();
  test_stratum_seeds();
  test_check_order();
  return check::finish();
}
