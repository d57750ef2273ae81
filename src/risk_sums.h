// Owns the exact risk-set arithmetic: every sum over a risk set, and every sum
// over the event times at which a row is at risk, for any finite linear
// predictor. Nothing here overflows or loses a risk set to underflow.
//
// The risk w exp(eta) of a row is never formed. Each tie group's risk set is
// summed in units of 2^e, e the least exponent with every member's risk at most
// 2^e, so every term lies in (0, 1] and the largest member's term is at least
// 1/2. Changing units is multiplying by a power of two, which is exact.
// Without start times the risk sets are nested and the units only grow in the
// reverse sweep; with start times rows also leave, and the running
// compensated sum is recomputed from its members whenever its error bound
// exceeds 2^-50 of its value (after the largest members have left).
#ifndef PARTLIK_RISK_SUMS_H
#define PARTLIK_RISK_SUMS_H

#include <climits>
#include <cmath>

// The ordering the sums read, event order (k = 0 .. n - 1). Rows at risk at
// tie group [f, l]: k >= f with start_map[k] <= f. Row k's entry position
// start_map[k] has rank entry_rank[k] among the distinct entry positions, and
// entries_before[p] of them lie before position p (n + 1 entries).
struct RiskSetLayout {
  const int* first;
  const int* last;
  const double* scaling;  // Efron's fraction of each row in its tie group
  const int* start_map;
  const int* entries_before;
  const int* entry_rank;
  int n;
  int n_entries;
  bool start_times;
};

// The reverse sweep over the tie groups that every risk-set sum takes,
// handing write(k, sum) the Efron-reduced risk-set sum of every row. The
// sweep adds group [f, l] (enter_group returns the direct sum of its terms),
// reports the running total, and lets the rows that entered at f leave.
// first(l) is the first row of the group that ends at row l: the tie group's,
// or a run of rows a caller may take as one (uniform_sums.cpp).
template <typename Sweep, typename Write, typename First>
void sweep_risk_sets(const RiskSetLayout& layout, Sweep& sweep, bool efron, Write write,
                     First first) {
  for (int l = layout.n - 1, f; l >= 0; l = f - 1) {
    f = first(l);
    const double group = sweep.enter_group(f, l);
    const double total = sweep.total();
    for (int k = f; k <= l; ++k) write(k, efron ? total - layout.scaling[k] * group : total);
    if (layout.start_times) sweep.leave(f);
  }
}

template <typename Sweep, typename Write>
void sweep_risk_sets(const RiskSetLayout& layout, Sweep& sweep, bool efron, Write write) {
  sweep_risk_sets(layout, sweep, efron, write, [&layout](int l) { return layout.first[l]; });
}

// The exponent of a tie group whose risk set holds no positive weight.
const int kNoRisk = INT_MIN / 4;

// The fit's risks, event order: row k's risk is rho[k] * 2^exponent[k] times
// exp of the largest eta, exponent[k] being the units of k's tie group.
struct FitRisks {
  const double* eta;     // eta less its largest value
  const double* weight;  // case weights
  const int* exponent;
  const double* rho;
  // Multiply the event sums by exp(eta) instead of w exp(eta): the expected
  // events per unit of weight, zero-weight rows included.
  bool unit_weight;
  // Every group in one unit (uniform_sums.h): the sums take the fast sweeps.
  bool uniform = false;
};

// The span of a fit's risks over its rows of positive weight: the least eta
// (less the largest, so at most 0) and the heaviest and lightest weights,
// which decide whether one unit serves every tie group. The caller knows
// them from passes it makes anyway.
struct RiskRange {
  double lowest, heaviest, lightest;
};

// The fitting sweep: chooses the units of every tie group and writes exponent,
// rho and the risk-set sums risk_sum (in those units, Efron-reduced when
// `efron`), and at the first row f of every tie group outside[f], its risk
// set less the group itself. Returns whether one unit serves every group
// (FitRisks::uniform).
bool fit_risk_sums(const RiskSetLayout& layout, const double* eta, const double* weight,
                   const RiskRange& range, bool efron, int* exponent, double* rho,
                   double* risk_sum, double* outside);

// The same with units chosen group by group whatever the spread: the sweep
// fit_risk_sums takes when one unit cannot serve.
void fit_risk_sums_by_group(const RiskSetLayout& layout, const double* eta, const double* weight,
                            bool efron, int* exponent, double* rho, double* risk_sum,
                            double* outside);

// The least e with w exp(eta) <= 2^e (up to one rounding).
int risk_exponent(double eta, double w);

// out[k] = sum of v[j] * risk[j] over the risk set of row k, in the units of
// k's group (Efron-reduced when `efron`). v may have either sign.
void risk_set_sums(const RiskSetLayout& layout, const FitRisks& risks, const double* v,
                   bool efron, double* out);

// out[i] = risk[i]^power * sum of y[k] * 2^(-power * exponent[k]) over the
// rows k of the tie groups at which row i is at risk; in i's own group each
// term is weighted by (1 - scaling[k])^power when `efron` (i's share of that
// Efron-reduced risk set). y[k] is given in the units of k's group, so
// y[k] = a / risk_sum[k] gives the hazard terms. power is 1 or 2.
void event_sums(const RiskSetLayout& layout, const FitRisks& risks, const double* y, int power,
                bool efron, double* out);

// What a fit leaves for the information product, event order.
struct FitSums {
  const double* wbar;      // mean event weight of a counted tie group, else 0
  const double* risk_sum;  // risk-set sums, Efron-reduced, in the groups' units
  const double* expected;  // expected events

  // Row k's hazard term wbar t / R^2 for the risk-set sum t of a vector
  // (0 for a row not counted).
  double hazard_term(int k, double t) const {
    const double r = risk_sum[k];
    return wbar[k] > 0 ? wbar[k] * t / (r * r) : 0.0;
  }
};

// The information product's two sweeps: with t the risk_set_sums of v, the
// hazard terms hazard[k] = wbar[k] t[k] / risk_sum[k]^2 of the counted rows
// (wbar[k] > 0, else 0), then out[slot[i]] = expected[i] v[i] less the
// event_sums of the hazard terms with power 1, written straight into the
// model's blocked order.
void information_sums(const RiskSetLayout& layout, const FitRisks& risks, const FitSums& fit,
                      const double* v, bool efron, const int* slot, double* hazard, double* out);

// Where a fit's per-row outputs go as its event sums reach each row: the
// gradient -2 (status w - expected) and the diagonal Hessian
// -2 (second - expected) of row k, both at slot[k] of the model's blocked
// order, on their way to observation order. The second sums themselves are
// never stored.
struct RowOutputs {
  const int* slot;
  const int* status;
  double* gradient;
  double* hessian;
  void write(int k, double weight, double expected, double second) const {
    hessian[slot[k]] = -2.0 * (second - expected);
    gradient[slot[k]] = -2.0 * (status[k] * weight - expected);
  }
};

// The fit's two event sums, from the hazard terms wbar / R and wbar / R^2 of
// its counted rows (wbar[k] > 0, R = risk_sum): expected = event_sums of the
// first with power 1, and the second sums, event_sums of the second with
// power 2, handed with expected to `rows`. A null `rows` asks for expected
// alone (a Newton step reads no diagonal Hessian).
void fit_event_sums(const RiskSetLayout& layout, const FitRisks& risks, const double* wbar,
                    const double* risk_sum, bool efron, double* expected,
                    const RowOutputs* rows);

// out[k] = risk-weighted variance of z over the risk set of row k
// (Efron-reduced when `efron`), from deviations about running means, never as
// E[z^2] - E[z]^2.
void risk_set_variances(const RiskSetLayout& layout, const FitRisks& risks, const double* z,
                        bool efron, double* out);

// w exp(eta) / 2^e, for w >= 0 (0 when w is 0).
double scaled_risk(double eta, double w, int e);

// x * exp(a) * 2^k, without overflow or underflow on the way where the
// product is representable: the powers of two are joined before one ldexp.
double times_exp(double x, double a, long k = 0);

// x * 2^k, for any k.
inline double times_power_of_two(double x, long k) {
  if (k == 0) return x;
  return std::ldexp(x, static_cast<int>(k < -2200 ? -2200 : k > 2200 ? 2200 : k));
}

#endif
