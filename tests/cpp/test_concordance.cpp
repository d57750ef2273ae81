// The concordance's pair counts and shares, in one part or cut in two, on any
// number of threads, against every pair visited directly.
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "concordance_counts.h"
#include "model.h"

namespace {

struct Data {
  Eigen::VectorXd start, stop, weight, pred;
  Eigen::VectorXi status;
};

// An event i and a row j at risk at its time (j's start before it, its stop
// at or after it) form a pair of weight w_i w_j; a pair of two events at the
// same time is tied in y and counted once. The shares of a pair go to both
// of its rows: +-w of the partner by the sign of pred_i - pred_j, and the
// partner's weight in every pair not tied in y.
struct Brute {
  long double count[5] = {0, 0, 0, 0, 0};
  Eigen::VectorXd difference, comparable;
};

Brute all_pairs(const Data& d) {
  const int n = static_cast<int>(d.stop.size());
  Brute b;
  std::vector<long double> difference(n, 0), comparable(n, 0);
  for (int i = 0; i < n; ++i) {
    if (d.status[i] == 0) continue;
    const double t = d.stop[i];
    for (int j = 0; j < n; ++j) {
      if (j == i || !(d.start[j] < t && t <= d.stop[j])) continue;
      const long double w = static_cast<long double>(d.weight[i]) * d.weight[j];
      const bool tied_y = d.status[j] != 0 && d.stop[j] == t;
      if (tied_y) {
        if (j > i) b.count[d.pred[i] == d.pred[j] ? 4 : 3] += w;
        continue;
      }
      b.count[d.pred[i] > d.pred[j] ? 0 : d.pred[i] < d.pred[j] ? 1 : 2] += w;
      const int sign = (d.pred[i] > d.pred[j]) - (d.pred[i] < d.pred[j]);
      difference[i] += sign * static_cast<long double>(d.weight[j]);
      difference[j] += sign * static_cast<long double>(d.weight[i]);
      comparable[i] += d.weight[j];
      comparable[j] += d.weight[i];
    }
  }
  b.difference.resize(n);
  b.comparable.resize(n);
  for (int i = 0; i < n; ++i) {
    b.difference[i] = static_cast<double>(difference[i]);
    b.comparable[i] = static_cast<double>(comparable[i]);
  }
  return b;
}

// Tied integer times, left truncation, zero and fractional weights, and
// predictions with many ties.
Data tied_data(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> time(1, n / 5), coin(0, 3), level(0, n / 8);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Data d;
  d.start.resize(n), d.stop.resize(n), d.weight.resize(n), d.pred.resize(n), d.status.resize(n);
  for (int i = 0; i < n; ++i) {
    d.stop[i] = time(gen);
    d.start[i] = coin(gen) > 0 ? std::floor(unit(gen) * d.stop[i]) - 0.5 : -1e300;
    d.status[i] = coin(gen) > 1;
    d.weight[i] = coin(gen) == 0 ? 0.0 : 0.25 + unit(gen);
    d.pred[i] = coin(gen) == 0 ? 0.0 : level(gen);
  }
  return d;
}

// Rows 0 and 1 carry 1e17 and never pair with the unit rows, which must
// still be counted exactly once the large ones have come and gone.
Data large_weights() {
  Data d;
  d.start = (Eigen::VectorXd(7) << 5.5, 3, 0, 0, 0, 0, 0).finished();
  d.stop = (Eigen::VectorXd(7) << 6, 5, 4, 4.5, 2, 1, 3).finished();
  d.status = (Eigen::VectorXi(7) << 1, 0, 0, 0, 1, 1, 0).finished();
  d.weight = (Eigen::VectorXd(7) << 1e17, 1e17, 1, 1, 1, 1, 0.5).finished();
  d.pred = (Eigen::VectorXd(7) << 0, 0, 1, -1, 0.5, 2, 0).finished();
  return d;
}

bool near(const Eigen::VectorXd& got, const Eigen::VectorXd& want, double tol) {
  if (got.size() != want.size()) return false;
  for (Eigen::Index i = 0; i < got.size(); ++i)
    if (!(std::fabs(got[i] - want[i]) <= tol * (1 + std::fabs(want[i])))) return false;
  return true;
}

void check_parts(const Data& d, const std::string& label) {
  const Partlik m(d.start, d.stop, d.status, d.weight, true);
  const Brute b = all_pairs(d);
  for (int parts : {1, 2}) {
    const std::string what = label + ", " + std::to_string(parts) + " parts";
    const ConcordanceCounts c = concordance_counts(m, d.pred, d.weight, true, Workers(), parts);
    // The counts alone take the sweep without the events' tree, and leave
    // the pairs tied in y uncounted.
    const ConcordanceCounts alone =
        concordance_counts(m, d.pred, d.weight, false, Workers(), parts);
    bool counts = true;
    for (int k = 0; k < 5; ++k) {
      const double want = static_cast<double>(b.count[k]);
      const double want_alone = k < 3 ? want : 0.0;
      counts = counts && std::fabs(c.count[k] - want) <= 1e-12 * (1 + std::fabs(want)) &&
               std::fabs(alone.count[k] - want_alone) <= 1e-12 * (1 + std::fabs(want_alone));
    }
    check::record(counts, what + ": pair counts", __FILE__, __LINE__);
    check::record(near(c.difference, b.difference, 1e-12), what + ": concordant less discordant",
                  __FILE__, __LINE__);
    check::record(near(c.comparable, b.comparable, 1e-12), what + ": comparable", __FILE__,
                  __LINE__);
  }
}

void check_threads() {
  const Data d = tied_data(3000, 11);
  const Partlik m(d.start, d.stop, d.status, d.weight, true);
  const ConcordanceCounts one = concordance_counts(m, d.pred, d.weight, true, Workers(), 2);
  for (int threads : {2, 3}) {
    Workers w;
    w.threads = threads;
    const ConcordanceCounts c = concordance_counts(m, d.pred, d.weight, true, w, 2);
    check::record(c.count == one.count && c.difference == one.difference &&
                      c.comparable == one.comparable,
                  std::to_string(threads) + " threads give the bits of one", __FILE__, __LINE__);
  }
}

}  // namespace

int main() {
  check_parts(tied_data(400, 3), "random data");
  check_parts(large_weights(), "weights of 1e17 beside unit weights");
  check_threads();
  return check::finish();
}
