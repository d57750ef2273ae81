// Owns the samplers of score vectors: multiplier ("wild") perturbations and
// model-based redraws of the failures, and their random source and seeds.
#include "sampling.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <iomanip>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "errors.h"
#include "model.h"
#include "parallel.h"
#include "stratified.h"

double RandomSource::normal() {
  if (cached_) {
    cached_ = false;
    return cache_;
  }
  const double u1 = uniform();
  const double u2 = uniform();
  double first;
  box_muller(u1, u2, first, cache_);
  cached_ = true;
  return first;
}

void RandomSource::take_normals(long count, NormalRun& run) {
  run.held_ = cached_ && count > 0;
  if (run.held_) {
    run.first_ = cache_;
    cached_ = false;
    --count;
  }
  const long pairs = (count + 1) / 2;
  run.pairs_.resize(2 * pairs);
  for (long j = 0; j < 2 * pairs; ++j) run.pairs_[j] = uniform();
  // An odd count leaves the last pair's sine half for the next normal.
  if (count % 2 == 1) {
    double unused;
    box_muller(run.pairs_[2 * pairs - 2], run.pairs_[2 * pairs - 1], unused, cache_);
    cached_ = true;
  }
}

void NormalRun::fill(long from, long count, double* out) const {
  const long end = from + count;
  long k = from;
  if (held_ && k == 0 && k < end) out[k++ - from] = first_;
  // Normal k of the run is half (k - shift) % 2 of pair (k - shift) / 2.
  const long shift = held_ ? 1 : 0;
  while (k < end) {
    const long pair = (k - shift) / 2;
    double cosine_half, sine_half;
    box_muller(pairs_[2 * pair], pairs_[2 * pair + 1], cosine_half, sine_half);
    if ((k - shift) % 2 == 0) out[k++ - from] = cosine_half;
    if (k < end) out[k++ - from] = sine_half;
  }
}

std::uint64_t parse_seed(const std::string& seed) {
  const char* const message = "partlik: seed must be a nonnegative integer below 2^64";
  if (seed.empty()) throw std::invalid_argument(message);
  std::uint64_t value = 0;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (char ch : seed) {
    if (ch < '0' || ch > '9') throw std::invalid_argument(message);
    const std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
    if (value > (max - digit) / 10) throw std::invalid_argument(message);
    value = value * 10 + digit;
  }
  return value;
}

namespace {

std::uint64_t splitmix_output(std::uint64_t z) {
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ULL;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return z;
}

const std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

}  // namespace

Eigen::Map<Eigen::MatrixXd> allocate_draws(DrawsTarget& target, Eigen::Index rows,
                                           int n_draws) {
  try {
    return target.allocate(rows, n_draws);
  } catch (const std::bad_alloc&) {
    std::ostringstream bytes;
    bytes << std::setprecision(3) << 8.0 * static_cast<double>(rows) * n_draws;
    partlik_detail::fail("n_draws = " + std::to_string(n_draws) + " needs " + bytes.str() +
                         " bytes for the draws of " + std::to_string(rows) +
                         " observations, more than can be allocated");
  }
}

std::uint64_t stratum_seed(std::uint64_t seed, int s) {
  return splitmix_output(seed + kGolden +
                         splitmix_output(static_cast<std::uint64_t>(s) + 1 + kGolden));
}

Eigen::VectorXd Partlik::wild_score(const Eigen::VectorXd& xi, const Workers&) const {
  WildScratch scratch;
  Eigen::VectorXd result(xi.size());
  wild_score(xi, result, scratch);
  return result;
}

void Partlik::wild_score(ConstVecRef xi, VecRef out, WildScratch& w) const {
  const int n = n_obs();
  if (!state_.fitted) throw std::logic_error("wild_score: call compute_deviance first");
  if (xi.size() != n || out.size() != n)
    throw std::invalid_argument("wild_score: multipliers must have one entry per observation");
  const FitState& s = state_;
  partlik_detail::to_event_order(order_, xi, w.staged, w.xi);
  const LargeVectorXd& e = w.xi;
  w.sums.resize(n);
  w.hazard.resize(n);
  w.hazard.vec().setZero();
  w.compensator.resize(n);
  w.column.resize(n);
  risk_set_sums(layout(), risks(), e.data(), order_.efron, w.sums.data());
  for (int f = 0; f < n; f = order_.last[f] + 1) {
    if (!partlik_detail::counted(s, f)) continue;
    const int l = order_.last[f];
    // The tie group's mean of status * w * xi, summed directly.
    double t1 = 0.0;
    for (int j = f; j <= l; ++j) t1 += order_.status[j] * s.weight()[j] * e[j];
    t1 /= l + 1 - f;
    for (int j = f; j <= l; ++j) {
      const double R = s.risk_sum[j];
      w.hazard[j] = (t1 - (s.wbar()[j] * w.sums[j]) / R) / R;
    }
  }
  event_sums(layout(), risks(), w.hazard.data(), 1, order_.efron, w.compensator.data());
  for (int j = 0; j < n; ++j)
    w.column[j] = (order_.status[j] * s.weight()[j] - s.expected[j]) * e[j] - w.compensator[j];
  partlik_detail::to_observation_order(order_, w.column, w.staged, out);
}

namespace {

// What the model-based samplers share, event order: the risks of the fit in
// the units of the largest one, weights and starts, the failure groups,
// Breslow risk-set sums and the common case weight.
struct ModelDraws {
  const Partlik& model;
  const Ordering& o;
  int n;
  int top = kNoRisk;  // the units of r
  double f = 0.0;
  Eigen::VectorXd r, w, s, S0;
  std::vector<FailureGroup> groups;

  explicit ModelDraws(const Partlik& m) : model(m), o(m.ordering()), n(m.n_obs()) {
    const FitState& fit = m.state();
    for (int k = 0; k < n; ++k) {
      const double wk = fit.weight()[k];
      if (!(wk > 0)) continue;
      if (f == 0) {
        f = wk;
      } else if (std::abs(wk - f) > 1e-12 * f) {
        partlik_detail::fail(
            "the model-based methods need equal positive weights; use method 'wild'");
      }
    }
    for (int k = 0; k < n; ++k)
      if (fit.weight()[k] > 0) top = std::max(top, fit.exponent[k]);
    r.resize(n);
    w = fit.weight().vec();
    s.resize(n);
    S0.resize(n);
    for (int k = 0; k < n; ++k) {
      r[k] = scaled_risk(fit.eta[k], fit.weight()[k], top);
      s[k] = o.start[o.event_order[k]];
      S0[k] = in_units(fit.risk_sum[o.first[k]], k);
    }
    for (int g = 0; g < n;) {
      const int L = std::max(g, static_cast<int>(o.last[g]));
      if (o.status[g] == 1 && o.first[g] == g && w[g] > 0) {
        int count = 0;
        for (int i = g; i <= L; ++i)
          if (o.status[i] == 1 && w[i] > 0) ++count;
        if (count > 0) groups.push_back({g, L, count, o.event_time[g]});
      }
      g = L + 1;
    }
  }

  // A value in the units of row k's group, in the units of r (or back, for a
  // value in the units of r that the event sums read in row k's units).
  double in_units(double x, int k) const {
    return times_power_of_two(x, static_cast<long>(model.state().exponent[k]) - top);
  }

  // r[i] times the sum of V over the failure times at which row i is at risk.
  Eigen::VectorXd compensator(const Eigen::VectorXd& V) const {
    Eigen::VectorXd y(n), out(n);
    for (int k = 0; k < n; ++k) y[k] = in_units(V[k], k);
    event_sums(model.layout(), model.risks(), y.data(), 1, false, out.data());
    return out;
  }

  bool at_risk(int i, const FailureGroup& G) const {
    return i >= G.first && r[i] > 0 && (!o.have_start_times || s[i] < G.time);
  }

  // The observed failures of G, whose values V a compensator spreads.
  template <typename F>
  void for_each_failure(const FailureGroup& G, F fn) const {
    for (int j = G.first; j <= G.last; ++j)
      if (o.status[j] == 1 && w[j] > 0) fn(j);
  }
};

// Fenwick tree over the event-order risks, sampled by descent.
class RiskTree {
 public:
  // T_ runs on past n_ with +infinity, so that a descent reads every level
  // without a bounds check and never turns past the last row.
  explicit RiskTree(const Eigen::VectorXd& r) : n_(static_cast<int>(r.size())) {
    top_ = 1;
    while (top_ * 2 <= n_) top_ *= 2;
    T_.assign(static_cast<std::size_t>(2 * top_), std::numeric_limits<double>::infinity());
    std::fill(T_.begin(), T_.begin() + n_ + 1, 0.0);
    for (int m = 1; m <= n_; ++m) {
      T_[m] += r[m - 1];
      const int p = m + (m & -m);
      if (p <= n_) T_[p] += T_[m];
    }
  }
  double prefix(int m) const {
    double sum = 0.0;
    for (int p = m; p > 0; p &= p - 1) sum += T_[p];
    return sum;
  }
  int descend(double target) const {
    int row;
    descend_each(&target, 1, &row);
    return row;
  }
  // descend(target[q]) for every q into row[q]. A descent is a chain of
  // dependent loads; eight of them interleaved keep eight cache misses in
  // flight at once. No branch depends on the data (a descent's turns are coin
  // flips to the branch predictor, and a missed guess would empty the
  // pipeline of the other descents' loads): a turn not taken subtracts +0,
  // which leaves the target exactly as it was, so every row found is the one
  // the plain branching descent finds.
  void descend_each(const double* target, int count, int* row) const {
    const int lanes = 8;
    for (int q = 0; q < count; q += lanes) {
      const int width = std::min(lanes, count - q);
      int pos[lanes] = {};
      double rest[lanes];
      for (int l = 0; l < width; ++l) rest[l] = target[q + l];
      for (int mask = top_; mask >= 1; mask >>= 1)
        for (int l = 0; l < width; ++l) turn(mask, pos[l], rest[l]);
      for (int l = 0; l < width; ++l) row[q + l] = pos[l];
    }
  }

 private:
  // One level of a descent: moves to pos + mask when rest reaches its node,
  // taking the node's weight from rest.
  void turn(int mask, int& pos, double& rest) const {
    const int next = pos + mask;
    const double step = T_[static_cast<std::size_t>(next)];
    const std::uint64_t keep = -static_cast<std::uint64_t>(rest >= step);
    std::uint64_t bits;
    std::memcpy(&bits, &step, sizeof bits);
    bits &= keep;
    double taken;
    std::memcpy(&taken, &bits, sizeof taken);
    rest -= taken;
    pos += mask & static_cast<int>(keep);
  }

  int n_;
  std::vector<double> T_;
  int top_;
};

// What the multinomial draws at one failure time share in every column: the
// risk before the group and from its first position on, read from the tree,
// the chance that an attempt lands in the risk set (which only decides how
// far to look ahead), and, once a fallback has needed them, the risk of its
// risk set and, while the call's budget lasts, the rows at risk.
struct MultinomialGroup {
  double P, delta;
  double hit = 1.0;
  bool summed = false;
  double risk_set_sum = 0.0;
  std::vector<int> members;  // empty when not kept
};

MultinomialGroup multinomial_group_setup(const ModelDraws& md, const RiskTree& tree,
                                         const FailureGroup& G) {
  MultinomialGroup M;
  M.P = G.first > 0 ? tree.prefix(G.first) : 0.0;
  M.delta = tree.prefix(md.n) - M.P;
  if (M.delta > 0) M.hit = std::min(1.0, std::max(md.S0[G.first] / M.delta, 1.0 / 64));
  return M;
}

// The stream read ahead: uniforms are taken from the source into a window and
// consumed in order, so that the candidates of a failure's next attempts can
// be descended together before it is known how many of them it reads.
class UniformWindow {
 public:
  static const int kSize = 64;
  explicit UniformWindow(RandomSource& source) : source_(source) {}
  double next() {
    fill(1);
    return buffer_[at_++];
  }
  // The next count (at most kSize) uniforms, not consumed.
  const double* ahead(int count) {
    fill(count);
    return buffer_ + at_;
  }

 private:
  void fill(int count) {
    if (end_ - at_ >= count) return;
    std::copy(buffer_ + at_, buffer_ + end_, buffer_);
    end_ -= at_;
    at_ = 0;
    while (end_ < count) buffer_[end_++] = source_.uniform();
  }
  RandomSource& source_;
  double buffer_[kSize];
  int at_ = 0, end_ = 0;
};

// The candidates of the next attempts at one failure time, descended from the
// uniforms ahead in the window: valid while only that failure time reads it.
struct Attempts {
  static const int kMost = 8;
  int row[kMost];
  bool taken[kMost];  // the row is at risk
  int count = 0, used = 0;
};

void look_ahead(const ModelDraws& md, const RiskTree& tree, const FailureGroup& G,
                const MultinomialGroup& M, int count, UniformWindow& stream, Attempts& ahead) {
  count = std::max(1, std::min(count, static_cast<int>(Attempts::kMost)));
  const double* u = stream.ahead(count);
  double target[Attempts::kMost];
  for (int l = 0; l < count; ++l) target[l] = u[l] * M.delta + M.P;
  tree.descend_each(target, count, ahead.row);
  // The rows' risks and entries read for all of them at once, their misses overlapping too.
  for (int l = 0; l < count; ++l) {
    ahead.row[l] = std::min(std::max(ahead.row[l], G.first), md.n - 1);
    ahead.taken[l] = md.at_risk(ahead.row[l], G);
  }
  ahead.count = count;
  ahead.used = 0;
}

// The rows at risk at G and their risk, summed in position order; the rows
// are kept while the budget of kept rows lasts.
void sum_risk_set(const ModelDraws& md, const FailureGroup& G, MultinomialGroup& M,
                  long& budget) {
  std::vector<int> members;
  for (int i = G.first; i < md.n; ++i) {
    if (!md.at_risk(i, G)) continue;
    M.risk_set_sum += md.r[i];
    members.push_back(i);
  }
  if (static_cast<long>(members.size()) <= budget) {
    budget -= static_cast<long>(members.size());
    M.members.swap(members);
  }
  M.summed = true;
}

// After 64 misses, the row at risk whose running sum of risks passes u times
// their total, walked in position order (over the kept rows when there are).
int fallback_failure(const ModelDraws& md, const FailureGroup& G, MultinomialGroup& M,
                     long& budget, double u) {
  if (!M.summed) sum_risk_set(md, G, M, budget);
  const double sum = M.risk_set_sum;
  if (!(sum > 0)) throw std::runtime_error("sample_score: a failure time with an empty risk set");
  double t = u * sum;
  int chosen = -1;
  if (!M.members.empty()) {
    for (int i : M.members) {
      chosen = i;
      t -= md.r[i];
      if (t < 0) break;
    }
    return chosen;
  }
  for (int i = G.first; i < md.n; ++i) {
    if (!md.at_risk(i, G)) continue;
    chosen = i;
    t -= md.r[i];
    if (t < 0) break;
  }
  return chosen;
}

// One failure at G: up to 64 attempts, each a uniform's target descended in
// the tree and taken when its row is at risk, then the fallback. `remaining`
// failures are still to be drawn at G, which sets how far to look ahead.
int draw_multinomial_failure(const ModelDraws& md, const RiskTree& tree, const FailureGroup& G,
                             MultinomialGroup& M, int remaining, long& budget,
                             UniformWindow& stream, Attempts& ahead) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (!(M.delta > 0)) break;
    if (ahead.used == ahead.count) {
      const int expected = static_cast<int>(std::ceil(remaining / M.hit));
      look_ahead(md, tree, G, M, std::min(expected, 64 - attempt), stream, ahead);
    }
    stream.next();  // the uniform of this candidate
    const int l = ahead.used++;
    if (ahead.taken[l]) return ahead.row[l];
  }
  ahead.count = ahead.used = 0;  // the fallback reads the next uniform its own way
  return fallback_failure(md, G, M, budget, stream.next());
}

// The rows drawn at failure time G, appended to `rows`.
void multinomial_group(const ModelDraws& md, const RiskTree& tree, const FailureGroup& G,
                       MultinomialGroup& M, long& budget, UniformWindow& stream,
                       std::vector<int>& rows) {
  Attempts ahead;
  for (int draw = 0; draw < G.n_failures; ++draw)
    rows.push_back(draw_multinomial_failure(md, tree, G, M, G.n_failures - draw, budget, stream,
                                            ahead));
}

// The same for "bernoulli"; returns how many were drawn.
int bernoulli_group(const ModelDraws& md, const FailureGroup& G, UniformWindow& stream,
                    std::vector<int>& rows) {
  const int d = G.n_failures;
  const double S = md.S0[G.first];
  // With no risk left at this time every probability would be 0/0.
  if (!(S > 0)) throw std::runtime_error("sample_score: a failure time with an empty risk set");
  int drawn = 0;
  for (int i = G.first; i < md.n; ++i) {
    if (!md.at_risk(i, G)) continue;
    const double p = std::min((md.r[i] * d) / S, 1.0);
    if (p > stream.next()) {
      rows.push_back(i);
      ++drawn;
    }
  }
  return drawn;
}

double log_add_exp(double a, double b) {
  const double inf = std::numeric_limits<double>::infinity();
  if (a == -inf) return b;
  if (b == -inf) return a;
  return std::max(a, b) + std::log1p(std::exp(-std::abs(a - b)));
}

// The members at risk at failure time G.
int at_risk_count(const ModelDraws& md, const FailureGroup& G) {
  int count = 0;
  for (int i = G.first; i < md.n; ++i) count += md.at_risk(i, G);
  return count;
}

// The exact draws hold two tables of (V + 1)(d + 1) doubles for a failure time
// with d failures among V at risk, and spend O(V d) on them: refused before
// anything is allocated once the largest would pass 1 GiB.
void check_fisher_memory(const ModelDraws& md) {
  const double bound = 1073741824.0;
  for (const FailureGroup& G : md.groups) {
    const int V = at_risk_count(md, G), d = G.n_failures;
    const double bytes = 16.0 * (V + 1.0) * (d + 1.0);
    if (bytes <= bound) continue;
    std::ostringstream need;
    need << std::setprecision(3) << bytes;
    partlik_detail::fail("method 'fisher' needs " + need.str() + " bytes for a failure time with " +
                         std::to_string(d) + " tied failures among " + std::to_string(V) +
                         " at risk, more than its bound of 1 GiB; use method 'multinomial' or "
                         "'bernoulli'");
  }
}

// The log elementary symmetric polynomials of the risks r_0 .. r_{V-1} of one
// failure time's V members, up to degree d: after(k, j) = log e_j(r_k ..
// r_{V-1}) and before(k, j) = log e_j(r_0 .. r_{k-1}). Sums of products of
// risks that span hundreds of orders of magnitude, hence in logs.
class LogSymmetric {
 public:
  // lw: the members' log risks.
  void form(const std::vector<double>& lw, int d) {
    V_ = static_cast<int>(lw.size());
    d_ = d;
    const std::size_t cells = static_cast<std::size_t>(V_ + 1) * (d + 1);
    // Kept between failure times: grown, never shrunk.
    if (after_.size() < cells) {
      after_.resize(cells);
      before_.resize(cells);
    }
    const double minus_inf = -std::numeric_limits<double>::infinity();
    std::fill(after_.begin(), after_.begin() + cells, minus_inf);
    std::fill(before_.begin(), before_.begin() + cells, minus_inf);
    after_cell(V_, 0) = 0.0;
    for (int k = V_ - 1; k >= 0; --k) {
      after_cell(k, 0) = 0.0;
      for (int j = 1; j <= d; ++j)
        after_cell(k, j) = log_add_exp(after(k + 1, j), lw[k] + after(k + 1, j - 1));
    }
    before_cell(0, 0) = 0.0;
    for (int k = 1; k <= V_; ++k) {
      before_cell(k, 0) = 0.0;
      for (int j = 1; j <= d; ++j)
        before_cell(k, j) = log_add_exp(before(k - 1, j), lw[k - 1] + before(k - 1, j - 1));
    }
  }

  // The probability that member k is among the d drawn: r_k times the sum
  // over the sets of d - 1 others, split at k, over e_d of all.
  double inclusion(int k, double lw_k) const {
    double L = -std::numeric_limits<double>::infinity();
    for (int j = 0; j < d_; ++j) L = log_add_exp(L, before(k, j) + after(k + 1, d_ - 1 - j));
    return std::exp((L + lw_k) - after(0, d_));
  }

  double after(int k, int j) const { return after_[cell(k, j)]; }

 private:
  std::size_t cell(int k, int j) const { return static_cast<std::size_t>(k) * (d_ + 1) + j; }
  double& after_cell(int k, int j) { return after_[cell(k, j)]; }
  double& before_cell(int k, int j) { return before_[cell(k, j)]; }
  double before(int k, int j) const { return before_[cell(k, j)]; }

  int V_ = 0, d_ = 0;
  std::vector<double> after_, before_;
};

// Exact draws of d distinct members with probability proportional to the
// product of their risks: member k is taken, given `remaining` still to draw
// from k .. V - 1, with probability r_k e_{remaining-1}(r_{k+1} ..) /
// e_remaining(r_k ..). Each failure time reads the stream for every draw in
// turn, so the draws stay on the calling thread; the stop check is asked at
// every failure time.
Eigen::MatrixXd fisher_draws(const ModelDraws& md, int n_draws, RandomSource& rng,
                             const Workers& workers) {
  DrawsTarget event_order;
  Eigen::Map<Eigen::MatrixXd> W = allocate_draws(event_order, md.n, n_draws);
  W.setZero();
  std::vector<int> members;
  std::vector<double> lw;
  LogSymmetric symmetric;
  for (const FailureGroup& G : md.groups) {
    workers.check();
    members.clear();
    for (int i = G.first; i < md.n; ++i)
      if (md.at_risk(i, G)) members.push_back(i);
    const int V = static_cast<int>(members.size());
    const int d = G.n_failures;
    if (d > V) throw std::runtime_error("sample_score: more failures than subjects at risk");
    lw.resize(V);
    for (int k = 0; k < V; ++k) lw[k] = std::log(md.r[members[k]]);
    symmetric.form(lw, d);
    for (int k = 0; k < V; ++k) W.row(members[k]).array() -= md.f * symmetric.inclusion(k, lw[k]);
    for (int c = 0; c < n_draws; ++c) {
      int remaining = d;
      for (int k = 0; k < V && remaining > 0; ++k) {
        const double taken = symmetric.after(k + 1, remaining - 1) + lw[k];
        const double p = std::exp(taken - symmetric.after(k, remaining));
        if (p > rng.uniform()) {
          W(members[k], c) += md.f;
          --remaining;
        }
      }
    }
  }
  return std::move(event_order.owned);
}

}  // namespace

namespace {

// Draws per batch: every thread gets at least two, and otherwise the batch's
// variates or chosen rows stay within a few tens of megabytes.
int draws_per_batch(int n, int n_draws, const Workers& workers) {
  const int by_memory = static_cast<int>(std::max<long>(1, (1L << 22) / std::max(n, 1)));
  return std::max(1, std::min(n_draws, std::max(2 * workers.threads, std::min(by_memory, 256))));
}

// Forms the columns of one batch of draws on threads of its own, which never
// ask whether to stop, while the calling thread takes the variates of the
// next batch from the stream; finish() has the calling thread take the
// columns still unclaimed, asking before each whether to stop, then waits for
// the others. Columns are claimed in ascending order, and the error rethrown
// is that of the lowest failing column. Waits for its threads before it goes,
// also when the calling thread leaves on an error or an interrupt.
class ColumnStage {
 public:
  using Body = std::function<void(int column, int worker)>;

  explicit ColumnStage(int threads) : helpers_(threads - 1) {}
  ColumnStage(const ColumnStage&) = delete;
  ColumnStage& operator=(const ColumnStage&) = delete;
  ~ColumnStage() { join(); }

  // Worker 0 is the calling thread; the helpers are 1, 2, ... below count.
  void start(int count, Body body) {
    body_ = std::move(body);
    count_ = count;
    next_ = 0;
    abandon_ = false;
    errors_.assign(static_cast<std::size_t>(count), nullptr);
    for (int t = 1; t <= helpers_ && t < count; ++t)
      pool_.emplace_back([this, t] { work(t, nullptr); });
  }
  void finish(const Workers& caller) {
    try {
      work(0, &caller);
    } catch (...) {
      abandon_ = true;
      join();
      throw;
    }
    join();
    for (const std::exception_ptr& e : errors_)
      if (e) std::rethrow_exception(e);
    count_ = 0;
  }

 private:
  void work(int worker, const Workers* caller) {
    while (!abandon_.load()) {
      const int item = next_++;
      if (item >= count_) return;
      if (caller != nullptr) caller->check();
      try {
        body_(item, worker);
      } catch (...) {
        errors_[static_cast<std::size_t>(item)] = std::current_exception();
        abandon_ = true;
      }
    }
  }
  void join() {
    for (std::thread& t : pool_) t.join();
    pool_.clear();
  }

  int helpers_;
  Body body_;
  int count_ = 0;
  std::atomic<int> next_{0};
  std::atomic<bool> abandon_{false};
  std::vector<std::exception_ptr> errors_;
  std::vector<std::thread> pool_;
};

// Wild draws: the uniforms of a batch's normals taken from the stream in
// order on the calling thread, while the other threads form the last batch's
// columns: each column's normals from their uniforms, then its score, in work
// vectors the thread keeps for every column it takes.
void wild_draws(const Partlik& m, RandomSource& rng, const Workers& workers,
                Eigen::Ref<Eigen::MatrixXd> result) {
  const int n = m.n_obs(), n_draws = static_cast<int>(result.cols());
  const int batch = draws_per_batch(n, n_draws, workers);
  std::vector<WildScratch> scratch(static_cast<std::size_t>(workers.threads_for(batch)));
  NormalRun normals[2];
  ColumnStage stage(workers.threads);
  for (int c0 = 0, k = 0; c0 < n_draws; c0 += batch, k = 1 - k) {
    workers.report(c0, n_draws);
    workers.check();
    const int b = std::min(batch, n_draws - c0);
    const NormalRun& run = normals[k];
    rng.take_normals(static_cast<long>(b) * n, normals[k]);
    stage.finish(workers);  // the last batch's columns, and with them its normals, are done
    stage.start(b, [&m, &run, &scratch, &result, n, c0](int c, int worker) {
      WildScratch& w = scratch[static_cast<std::size_t>(worker)];
      w.multipliers.resize(n);
      run.fill(static_cast<long>(c) * n, n, w.multipliers.data());
      m.wild_score(w.multipliers, result.col(c0 + c), w);
    });
  }
  stage.finish(workers);
  workers.report(n_draws, n_draws);
}

// The failures of "multinomial" that no attempt can miss: every row from
// their group's first position on has positive risk and, with start times,
// entered before the failure time, so the first candidate is always taken.
// Such a failure reads exactly one uniform, and its row, the descent of its
// target, may be found later on any thread. first[q] is the first position of
// the group of a draw's q-th such failure, in group order.
struct SureFailures {
  std::vector<char> group;  // one per failure group
  std::vector<int> first;
};

SureFailures sure_failures(const ModelDraws& md, const std::vector<MultinomialGroup>& shared) {
  // The latest entry among the rows from position i on; a row of no risk
  // would be refused whatever its entry, so it counts as entering never.
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> latest(static_cast<std::size_t>(md.n) + 1, -inf);
  for (int i = md.n - 1; i >= 0; --i) {
    const double entry = !(md.r[i] > 0) ? inf : md.o.have_start_times ? md.s[i] : -inf;
    latest[i] = std::max(latest[i + 1], entry);
  }
  SureFailures sure;
  for (std::size_t g = 0; g < md.groups.size(); ++g) {
    const FailureGroup& G = md.groups[g];
    const bool always = shared[g].delta > 0 && latest[G.first] < G.time;
    sure.group.push_back(always);
    if (always) sure.first.insert(sure.first.end(), G.n_failures, G.first);
  }
  return sure;
}

// What every draw of one call reads: the tree of risks, for "multinomial"
// each failure time's share of it, its sure failures and the compensator
// (one increment 1 / S0 per failure whatever was drawn: the same for every
// draw).
struct DrawPlan {
  const ModelDraws& md;
  bool multinomial;
  RiskTree tree;
  std::vector<MultinomialGroup> shared;
  SureFailures sure;
  Eigen::VectorXd compensator;
  long kept_rows_left;  // rows at risk the fallbacks may still keep: 4 n in all

  DrawPlan(const ModelDraws& m, bool multinomial_draws)
      : md(m), multinomial(multinomial_draws), tree(m.r), kept_rows_left(4L * m.n) {
    if (!multinomial) return;
    Eigen::VectorXd V = Eigen::VectorXd::Zero(md.n);
    for (const FailureGroup& G : md.groups) {
      shared.push_back(multinomial_group_setup(md, tree, G));
      const double v = 1.0 / md.S0[G.first];
      md.for_each_failure(G, [&](int j) { V[j] = v; });
    }
    sure = sure_failures(md, shared);
    compensator = md.compensator(V);
  }
};

// The random part of one model-based draw: the rows drawn as failures (with
// repeats), the targets of its sure failures, whose rows are still to be
// found, and, for "bernoulli", how many were drawn at each failure time.
struct ModelDraw {
  std::vector<int> rows;
  std::vector<double> targets;
  std::vector<int> drawn;
};

// Reads the stream exactly as drawing every failure in turn would: a sure
// failure's one uniform becomes its target, as its first attempt would form it.
void draw_failures(DrawPlan& plan, UniformWindow& stream, ModelDraw& draw) {
  const ModelDraws& md = plan.md;
  draw.rows.clear();
  draw.targets.clear();
  draw.drawn.clear();
  for (std::size_t g = 0; g < md.groups.size(); ++g) {
    const FailureGroup& G = md.groups[g];
    if (!plan.multinomial) {
      draw.drawn.push_back(bernoulli_group(md, G, stream, draw.rows));
    } else if (plan.sure.group[g]) {
      const MultinomialGroup& M = plan.shared[g];
      for (int j = 0; j < G.n_failures; ++j) draw.targets.push_back(stream.next() * M.delta + M.P);
    } else {
      multinomial_group(md, plan.tree, G, plan.shared[g], plan.kept_rows_left, stream, draw.rows);
    }
  }
}

// The work vectors of one thread's columns.
struct ColumnScratch {
  Eigen::VectorXd D, V, column;
  LargeVectorXd staged{Pages::reused};
  std::vector<int> found;
};

// Counts in D the rows of a draw's sure failures, found from their targets as
// their first attempts would find them.
void count_sure_rows(const DrawPlan& plan, const ModelDraw& draw, ColumnScratch& w) {
  const int count = static_cast<int>(draw.targets.size());
  w.found.resize(static_cast<std::size_t>(count));
  plan.tree.descend_each(draw.targets.data(), count, w.found.data());
  for (int q = 0; q < count; ++q)
    w.D[std::min(std::max(w.found[q], plan.sure.first[q]), plan.md.n - 1)] += 1;
}

// The score column (D - A) f of a draw, A the compensator of its hazard
// increments V: the plan's for "multinomial", drawn / (d S0) for "bernoulli".
void model_column(const DrawPlan& plan, const ModelDraw& draw, ColumnScratch& w,
                  Eigen::Ref<Eigen::VectorXd> out) {
  const ModelDraws& md = plan.md;
  const int n = md.n;
  w.D.setZero(n);
  for (int row : draw.rows) w.D[row] += 1;
  count_sure_rows(plan, draw, w);
  Eigen::VectorXd A;
  if (!plan.multinomial) {
    w.V.setZero(n);
    for (std::size_t g = 0; g < md.groups.size(); ++g) {
      const FailureGroup& G = md.groups[g];
      const double v = draw.drawn[g] / (G.n_failures * md.S0[G.first]);
      md.for_each_failure(G, [&](int j) { w.V[j] = v; });
    }
    A = md.compensator(w.V);
  }
  const Eigen::VectorXd& a = plan.multinomial ? plan.compensator : A;
  w.column.resize(n);
  for (int i = 0; i < n; ++i) w.column[i] = (w.D[i] - a[i]) * md.f;
  partlik_detail::to_observation_order(md.o, w.column, w.staged, out);
}

// "multinomial" and "bernoulli": the failures of a batch of draws in the order
// of the stream on the calling thread, then each draw's column on any thread.
// The failures are drawn one after the other whatever the thread count (each
// draw reads the stream where the last one left it), while the other threads
// form the last batch's columns and find the rows of its sure failures; the
// calling thread then joins them on what is left of that batch.
void model_draws(const ModelDraws& md, bool multinomial, RandomSource& rng,
                 const Workers& workers, Eigen::Ref<Eigen::MatrixXd> result) {
  const int n = md.n, n_draws = static_cast<int>(result.cols());
  DrawPlan plan(md, multinomial);
  const int batch = draws_per_batch(n, n_draws, workers);
  std::vector<ModelDraw> draws[2];
  draws[0].resize(static_cast<std::size_t>(batch));
  draws[1].resize(static_cast<std::size_t>(batch));
  std::vector<ColumnScratch> scratch(static_cast<std::size_t>(workers.threads_for(batch)));
  UniformWindow stream(rng);
  ColumnStage stage(workers.threads);
  for (int c0 = 0, k = 0; c0 < n_draws; c0 += batch, k = 1 - k) {
    workers.report(c0, n_draws);
    const int b = std::min(batch, n_draws - c0);
    std::vector<ModelDraw>& mine = draws[k];
    for (int c = 0; c < b; ++c) {
      workers.check();
      draw_failures(plan, stream, mine[c]);
    }
    stage.finish(workers);  // the last batch's columns, and with them its draws, are done
    stage.start(b, [&plan, &mine, &scratch, &result, c0](int c, int worker) {
      model_column(plan, mine[c], scratch[static_cast<std::size_t>(worker)], result.col(c0 + c));
    });
  }
  stage.finish(workers);
  workers.report(n_draws, n_draws);
}

}  // namespace

void Partlik::sample_score(const std::string& method, int n_draws, unsigned long long seed,
                           DrawsTarget& target, const Workers& workers) const {
  const int n = n_obs();
  if (!state_.fitted) throw std::logic_error("sample_score: call compute_deviance first");
  if (n_draws < 0) throw std::invalid_argument("sample_score: n_draws must be nonnegative");
  RandomSource rng(seed);
  const bool wild = method == "wild", multinomial = method == "multinomial",
             bernoulli = method == "bernoulli", fisher = method == "fisher";
  if (!(wild || multinomial || bernoulli || fisher))
    throw std::invalid_argument(
        "sample_score: method must be one of 'multinomial', 'bernoulli', 'fisher' or 'wild'");
  if (wild) return wild_draws(*this, rng, workers, allocate_draws(target, n, n_draws));
  const ModelDraws md(*this);
  if (fisher) {
    check_fisher_memory(md);
    Eigen::Map<Eigen::MatrixXd> result = allocate_draws(target, n, n_draws);
    const Eigen::MatrixXd W = fisher_draws(md, n_draws, rng, workers);
    for (int i = 0; i < n; ++i) result.row(order_.event_order[i]) = W.row(i);
    return;
  }
  model_draws(md, multinomial, rng, workers, allocate_draws(target, n, n_draws));
}

Eigen::MatrixXd Partlik::sample_score(const std::string& method, int n_draws,
                                      unsigned long long seed, const Workers& workers) const {
  DrawsTarget target;
  sample_score(method, n_draws, seed, target, workers);
  return std::move(target.owned);
}

void StratifiedPartlik::sample_score(const std::string& method, int n_draws,
                                     unsigned long long seed, DrawsTarget& target,
                                     const Workers& workers) const {
  Eigen::Map<Eigen::MatrixXd> result = allocate_draws(target, n_obs(), std::max(n_draws, 0));
  std::atomic<int> done(0);
  // Every observation lies in one stratum, whose draws fill its row.
  parallel_for(workers, n_strata(), [&](int s, int worker) {
    // One thread per stratum; only the calling thread may ask whether to stop.
    Workers alone;
    if (worker == 0) alone.stop = workers.stop;
    const Eigen::MatrixXd part =
        models_[s]->sample_score(method, n_draws, stratum_seed(seed, s), alone);
    const std::vector<int>& idx = members_[s];
    for (std::size_t j = 0; j < idx.size(); ++j) result.row(idx[j]) = part.row(j);
    ++done;
    if (worker == 0) workers.report(done.load(), n_strata());
  });
}

Eigen::MatrixXd StratifiedPartlik::sample_score(const std::string& method, int n_draws,
                                                unsigned long long seed,
                                                const Workers& workers) const {
  DrawsTarget target;
  sample_score(method, n_draws, seed, target, workers);
  return std::move(target.owned);
}

Eigen::VectorXd StratifiedPartlik::wild_score(const Eigen::VectorXd& multipliers,
                                              const Workers& workers) const {
  if (multipliers.size() != n_obs())
    throw std::invalid_argument("wild_score: multipliers must have one entry per observation");
  return scatter_each(multipliers, workers, [](const Partlik& m, const Eigen::VectorXd& xs) {
    return m.wild_score(xs);
  });
}
