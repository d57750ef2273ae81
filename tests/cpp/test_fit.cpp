// The fit and the information product of both model kinds, checked entry by
// entry against a brute force written from the definitions: every risk set
// summed directly in long double, each with its own shift, so that no
// exponential overflows whatever the spread of eta.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "information_crossprod.h"
#include "model.h"
#include "stratified.h"

namespace {

const double inf = std::numeric_limits<double>::infinity();

struct Data {
  Eigen::VectorXd start, stop, weight, eta;
  Eigen::VectorXi status;
  bool efron = true;
};

struct Brute {
  long double loglik = 0, loglik_sat = 0;
  Eigen::VectorXd gradient, diag_hessian;
  Eigen::MatrixXd information;  // half the Hessian of the deviance
  Eigen::VectorXd scale;        // each gradient entry's own scale
};

// Every distinct time of an event of positive weight, its events and its risk
// set read from the data; Efron's l-th share of the tied events is 1 - l/d.
Brute brute_force(const Data& d, bool with_information) {
  const int n = static_cast<int>(d.stop.size());
  std::vector<double> times;
  for (int i = 0; i < n; ++i)
    if (d.status[i] == 1 && d.weight[i] > 0) times.push_back(d.stop[i]);
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  std::vector<long double> expected(n, 0), second(n, 0);
  Brute b;
  if (with_information) b.information.setZero(n, n);
  for (double t : times) {
    std::vector<int> risk;
    std::vector<bool> tied(n, false);
    long double total = 0;
    int ties = 0;
    for (int i = 0; i < n; ++i) {
      if (!(d.weight[i] > 0)) continue;
      if (d.start[i] < t && t <= d.stop[i]) risk.push_back(i);
      if (d.status[i] == 1 && d.stop[i] == t) {
        tied[i] = true;
        total += d.weight[i];
        b.loglik += static_cast<long double>(d.weight[i]) * d.eta[i];
        ++ties;
      }
    }
    const long double wbar = total / ties;
    b.loglik_sat -= total * std::log(total);
    if (d.efron)
      for (int l = 1; l < ties; ++l) b.loglik_sat -= wbar * std::log(1.0L - (long double)l / ties);
    long double shift = -inf;
    for (int j : risk) shift = std::max(shift, d.eta[j] + std::log((long double)d.weight[j]));
    for (int l = 0; l < ties; ++l) {
      const long double share = d.efron ? 1.0L - static_cast<long double>(l) / ties : 1.0L;
      std::vector<long double> p(risk.size());
      long double R = 0;
      for (std::size_t q = 0; q < risk.size(); ++q) {
        const int j = risk[q];
        p[q] = (tied[j] ? share : 1.0L) *
               std::exp(d.eta[j] + std::log((long double)d.weight[j]) - shift);
        R += p[q];
      }
      b.loglik -= wbar * (shift + std::log(R));
      for (std::size_t q = 0; q < risk.size(); ++q) {
        p[q] /= R;
        expected[risk[q]] += wbar * p[q];
        second[risk[q]] += wbar * p[q] * p[q];
      }
      if (!with_information) continue;
      for (std::size_t q = 0; q < risk.size(); ++q) {
        b.information(risk[q], risk[q]) += static_cast<double>(wbar * p[q]);
        for (std::size_t r = 0; r < risk.size(); ++r)
          b.information(risk[q], risk[r]) -= static_cast<double>(wbar * p[q] * p[r]);
      }
    }
  }
  b.gradient.resize(n);
  b.diag_hessian.resize(n);
  b.scale.resize(n);
  for (int i = 0; i < n; ++i) {
    const long double observed = d.status[i] * static_cast<long double>(d.weight[i]);
    b.gradient[i] = static_cast<double>(-2 * (observed - expected[i]));
    b.diag_hessian[i] = static_cast<double>(-2 * (second[i] - expected[i]));
    b.scale[i] = static_cast<double>(observed + expected[i]);
  }
  return b;
}

// Entry by entry within tol of each entry's own scale.
bool close(const Eigen::VectorXd& got, const Eigen::VectorXd& want, const Eigen::VectorXd& scale,
           double tol) {
  if (got.size() != want.size()) return false;
  for (Eigen::Index i = 0; i < got.size(); ++i)
    if (!(std::fabs(got[i] - want[i]) <= tol * scale[i] + 1e-300)) return false;
  return true;
}

void check_fit(const Data& d, const std::string& label, bool with_information, double tol) {
  Partlik m(d.start, d.stop, d.status, d.weight, d.efron);
  const FitOutput fit = m.fit(d.eta, d.weight);
  const Brute b = brute_force(d, with_information);
  const double sat = static_cast<double>(b.loglik_sat);
  check::record(std::fabs(fit.loglik_sat - sat) <= tol * (std::fabs(sat) + 1),
                label + ": saturated loglik", __FILE__, __LINE__);
  const double loglik = fit.loglik_sat - fit.deviance / 2;
  const double want = static_cast<double>(b.loglik);
  check::record(std::fabs(loglik - want) <= tol * (std::fabs(want) + 1), label + ": loglik",
                __FILE__, __LINE__);
  check::record(close(fit.gradient, b.gradient, b.scale, tol), label + ": gradient", __FILE__,
                __LINE__);
  check::record(close(fit.diag_hessian, b.diag_hessian, 2 * b.scale, tol),
                label + ": diagonal Hessian", __FILE__, __LINE__);
  if (!with_information) return;
  // I v for a v of mixed signs, against the brute-force matrix. Row i of I v
  // is the sum over i's risk sets of wbar p_i (v_i - mean of v): where p_i is
  // near 1 those terms cancel, so the scale of an entry is the size of its
  // terms, expected_i (|v_i| + max |v|), not |I| |v|.
  const int n = static_cast<int>(d.eta.size());
  Eigen::VectorXd v(n), out(n);
  for (int i = 0; i < n; ++i) v[i] = std::cos(1.0 + 3 * i);
  m.information_product(v, out);
  const Eigen::VectorXd want_v = b.information * v;
  const Eigen::VectorXd scale =
      b.scale.cwiseProduct((v.cwiseAbs().array() + v.cwiseAbs().maxCoeff()).matrix());
  check::record(close(out, want_v, scale, tol), label + ": information product", __FILE__,
                __LINE__);
}

// Random survival data: integer times (ties), some left truncation, weights
// over `weight_orders` orders of magnitude, and eta rising with the entry time
// by `spread` over the sample, so that the late small risk sets of start/stop
// data lie far below the early large ones.
Data survival_data(int n, unsigned seed, bool start_times, double spread, double weight_orders,
                 bool efron) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> time(1, std::max(3, n / 4)), coin(0, 3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Data d;
  d.efron = efron;
  d.start.resize(n);
  d.stop.resize(n);
  d.weight.resize(n);
  d.eta.resize(n);
  d.status.resize(n);
  const int horizon = std::max(3, n / 4);
  for (int i = 0; i < n; ++i) {
    d.stop[i] = time(gen);
    d.start[i] = start_times && coin(gen) > 0 ? std::floor(unit(gen) * d.stop[i]) - 0.5 : -inf;
    d.status[i] = coin(gen) > 0;
    d.weight[i] = coin(gen) == 0 ? 0.0 : std::pow(10.0, weight_orders * (unit(gen) - 0.5));
    const double entry = std::isinf(d.start[i]) ? 0 : d.start[i];
    d.eta[i] = spread * entry / horizon + 0.5 * unit(gen);
  }
  return d;
}

Data vector_data(std::vector<double> start, std::vector<double> stop, std::vector<int> status,
                 std::vector<double> weight, std::vector<double> eta, bool efron) {
  Data d;
  const int n = static_cast<int>(stop.size());
  d.start = Eigen::Map<Eigen::VectorXd>(start.data(), n);
  d.stop = Eigen::Map<Eigen::VectorXd>(stop.data(), n);
  d.status = Eigen::Map<Eigen::VectorXi>(status.data(), n);
  d.weight = Eigen::Map<Eigen::VectorXd>(weight.data(), n);
  d.eta = Eigen::Map<Eigen::VectorXd>(eta.data(), n);
  d.efron = efron;
  return d;
}

void adversarial_table() {
  const double tol = 1e-12;
  for (bool efron : {true, false}) {
    const std::string ties = efron ? " efron" : " breslow";
    // The five observations with a tie at time 3, left truncation and a censored row.
    check_fit(vector_data({0, 0, 2, 1, 2}, {3, 1, 3, 3, 4}, {1, 0, 1, 0, 1}, {1, 1, 2, 1, 1},
                          {0.3, -1, 2, 0.5, 0}, efron),
              "worked example" + ties, true, tol);
    // Spreads where one shift cannot serve every risk set, and underflow.
    for (double top : {70.0, 300.0, 700.0, 1600.0})
      check_fit(vector_data({-inf, -inf, -inf, -inf}, {1, 2, 2, 3}, {1, 1, 1, 1}, {1, 1, 1, 1},
                            {0, top, 0.5 * top, -top}, efron),
                "spread " + std::to_string(top) + ties, true, tol);
    check_fit(vector_data({-inf, -inf, -inf}, {1, 2, 3}, {1, 1, 1}, {1, 1, 1}, {0, 0, -1600},
                          efron),
              "underflow" + ties, true, tol);
    for (double shift : {-800.0, 800.0})
      check_fit(vector_data({-inf, -inf, -inf}, {1, 2, 3}, {1, 1, 1}, {1, 1, 1},
                            {shift, shift + 1, shift - 2}, efron),
                "constant shift" + ties, true, tol);
    // Extreme and subnormal weights.
    check_fit(vector_data({-inf, -inf, -inf}, {1, 2, 3}, {1, 1, 0}, {1e300, 1e-300, 5e-324},
                          {0, 0.5, 1}, efron),
              "extreme weights" + ties, true, tol);
    // Start/stop data whose risk rises with the entry time.
    for (double spread : {25.0, 300.0, 700.0})
      check_fit(survival_data(200, 3, true, spread, 0, efron),
                "start/stop spread " + std::to_string(spread) + ties, true, tol);
    check_fit(survival_data(200, 4, true, 3, 16, efron), "weights over 16 orders" + ties, true,
              tol);
  }
}

// Larger models, with and without start times: several thousand rows with
// long runs of ties, and one larger than a block of the permutation between
// observation and event order (2^14 rows) on 40 distinct times.
void larger_models() {
  for (bool start_times : {false, true})
    for (bool efron : {true, false})
      check_fit(survival_data(3000, 11, start_times, 4, 2, efron),
                std::string("n = 3000") + (start_times ? " start/stop" : "") +
                    (efron ? " efron" : " breslow"),
                false, 1e-11);
  Data d = survival_data(40000, 12, true, 4, 2, true);
  for (int i = 0; i < 40000; ++i) {
    d.stop[i] = 1 + static_cast<int>(d.stop[i]) % 40;
    if (!(d.start[i] < d.stop[i])) d.start[i] = -inf;
  }
  check_fit(d, "n = 40000 start/stop", false, 1e-11);
}

// A stratified fit refused in one stratum commits no stratum; an unstratified
// refused fit changes nothing either, whichever state it was written into.
void refused_fits_change_nothing() {
  const Data d = vector_data({-inf, -inf, -inf, -inf, -inf}, {1, 1, 1, 2, 2}, {1, 1, 1, 1, 1},
                             {1, 1, 1, 1, 1}, {0, 0, 0, 0, 0}, true);
  Eigen::VectorXi strata(5);
  strata << 1, 2, 3, 1, 2;
  StratifiedPartlik sm(d.start, d.stop, d.status, strata, d.weight, true);
  sm.fit(d.eta, d.weight);
  const Eigen::VectorXd hazard = sm.baseline_hazard().hazard, expected = sm.expected_events();
  Eigen::VectorXd wide(5);
  wide << 0, 1.5e308, 0, -1.5e308, 1.5e308;
  bool refused = false;
  try {
    sm.fit(wide, d.weight);
  } catch (const std::invalid_argument& e) {
    refused = std::string(e.what()).rfind("partlik: ", 0) == 0;
  }
  CHECK(refused);
  CHECK_VEC(sm.baseline_hazard().hazard, hazard, 0);
  CHECK_VEC(sm.expected_events(), expected, 0);

  // The second fit and the refused third write into the state the first
  // left behind; restore_replaced gives the first back.
  Partlik m(d.start, d.stop, d.status, d.weight, true);
  m.fit(d.eta, d.weight);
  const Eigen::VectorXd first = m.expected_events();
  Eigen::VectorXd other(5);
  other << 0.5, -1, 2, 0, 1;
  m.fit(other, d.weight);
  const Eigen::VectorXd before = m.expected_events();
  CHECK_THROWS(m.fit(wide, d.weight),
               "partlik: eta spreads over more than 2^28 (about 2.7e8) among rows of positive "
               "weight (observation 1)");
  CHECK_VEC(m.expected_events(), before, 0);
  m.fit(other, d.weight);
  m.restore_replaced();
  CHECK_VEC(m.expected_events(), before, 0);
  m.fit(d.eta, d.weight);
  CHECK_VEC(m.expected_events(), first, 0);
}

// The sweeps of a fit in one unit against the sweeps that choose units group
// by group, on the same model: risk-set sums (each in its own units), event
// sums, and the information product's sums, with and without start times.
void one_unit_agrees_with_units_by_group() {
  for (bool start_times : {false, true})
    for (bool efron : {true, false}) {
      const std::string label = std::string(start_times ? "start/stop" : "right-censored") +
                                (efron ? " efron" : " breslow");
      const Data d = survival_data(3000, 21, start_times, 20, 3, efron);
      Partlik m(d.start, d.stop, d.status, d.weight, efron);
      m.fit(d.eta, d.weight);
      const FitState& s = m.state();
      CHECK(s.uniform);
      const RiskSetLayout L = m.layout();
      const int n = m.n_obs();
      Eigen::VectorXi exponent(n);
      Eigen::VectorXd rho(n), risk_sum(n), outside(n);
      fit_risk_sums_by_group(L, s.eta.data(), s.weight().data(), efron, exponent.data(),
                             rho.data(), risk_sum.data(), outside.data());
      Eigen::VectorXd one(n), by_group(n), scale(n);
      for (int k = 0; k < n; ++k) {
        one[k] = std::ldexp(s.risk_sum[k], s.exponent[k]);
        by_group[k] = std::ldexp(risk_sum[k], exponent[k]);
        scale[k] = std::fabs(by_group[k]);
      }
      check::record(close(one, by_group, scale, 1e-13), label + ": risk-set sums", __FILE__,
                    __LINE__);
      // The same sums of a signed vector, and event sums, through either sweep.
      FitRisks general = m.risks();
      general.uniform = false;
      Eigen::VectorXd v(n), a(n), b(n), mass(n);
      for (int k = 0; k < n; ++k) v[k] = std::sin(3.0 * k);
      risk_set_sums(L, m.risks(), v.data(), efron, a.data());
      risk_set_sums(L, general, v.data(), efron, b.data());
      risk_set_sums(L, m.risks(), nullptr, efron, mass.data());
      check::record(close(a, b, mass, 1e-13), label + ": signed risk-set sums", __FILE__,
                    __LINE__);
      for (int k = 0; k < n; ++k)
        v[k] = s.risk_sum[k] > 0 ? std::fabs(v[k]) / s.risk_sum[k] : 0.0;
      event_sums(L, m.risks(), v.data(), 2, efron, a.data());
      event_sums(L, general, v.data(), 2, efron, b.data());
      check::record(close(a, b, b.cwiseAbs(), 1e-13), label + ": event sums", __FILE__,
                    __LINE__);
    }
}

// X'IX of a model large enough that the moments of each entry position's
// rows are formed on a second thread ahead of the sweep: the same bits on one
// thread and on two, and a stop asked for inside the sweep leaves by
// Interrupted once the second thread has been waited for.
void information_formed_beside_the_sweep() {
  Data d = survival_data(40000, 41, true, 4, 0, true);
  for (int i = 0; i < 40000; ++i) {
    d.stop[i] = 1 + static_cast<int>(d.stop[i]) % 50;
    if (!(d.start[i] < d.stop[i])) d.start[i] = -inf;
  }
  Partlik m(d.start, d.stop, d.status, d.weight, true);
  m.fit(d.eta, d.weight);
  Eigen::MatrixXd X(40000, 3);
  for (int i = 0; i < 40000; ++i)
    X.row(i) << std::sin(0.1 * i), std::cos(0.37 * i), d.start[i] > 0 ? d.start[i] : 0.0;
  const CoxDesign design = sorted_design(m, X, X.colwise().mean().transpose());
  Workers one, two;
  two.threads = 2;
  const ScoreInformation alone = score_information(m, design, one);
  const ScoreInformation beside = score_information(m, design, two);
  CHECK(beside.information == alone.information && beside.score == alone.score);
  // The information product, which shares no code with the sweep, column by
  // column: X'IX = Xc' (I Xc) for the centred columns Xc.
  const Eigen::MatrixXd centred = X.rowwise() - X.colwise().mean();
  Eigen::MatrixXd product(40000, 3);
  for (int c = 0; c < 3; ++c) {
    Eigen::VectorXd column = product.col(c);
    m.information_product(centred.col(c), column);
    product.col(c) = column;
  }
  const Eigen::MatrixXd reference = centred.transpose() * product;
  CHECK((alone.information - reference).cwiseAbs().maxCoeff() <=
        1e-10 * reference.cwiseAbs().maxCoeff());
  int asked = 0;
  const StopCheck stop = [&asked] { return ++asked == 2; };
  two.stop = &stop;
  CHECK_THROWS(score_information(m, design, two), "partlik: interrupted");
  CHECK(asked == 2);
}

}  // namespace

int main() {
  adversarial_table();
  larger_models();
  refused_fits_change_nothing();
  one_unit_agrees_with_units_by_group();
  information_formed_beside_the_sweep();
  return check::finish();
}
