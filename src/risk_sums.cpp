// Owns the exact sums over risk sets and over the event times at which a row is
// at risk (see risk_sums.h for the units).
#include "risk_sums.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "double_double.h"
#include "uniform_sums.h"

int risk_exponent(double eta, double w) {
  int ew;
  std::frexp(w, &ew);
  return ew + static_cast<int>(std::ceil(eta * 1.4426950408889634));
}

namespace {

// log 2 in two parts; k * kLn2Hi is exact for |k| < 2^21.
const double kLn2Hi = 6.93147180369123816490e-01;
const double kLn2Lo = 1.90821492927058770002e-10;
// Terms below this are kept as subnormal numbers by rho; they are recomputed
// from eta and w when another group's units need them.
const double kTiny = std::ldexp(1.0, -960);
// Risks above this are taken in other units before they are squared.
const double kHuge = std::ldexp(1.0, 400);

// Whether one unit serves the risks w exp(eta) of the rows of positive weight:
// their weights within 2^+-kUniformWeight and their risks within
// 2^kUniformSpan of each other. The unit is then the exponent of the heaviest
// weight.
bool one_unit_serves(const RiskRange& range, int* unit) {
  if (!(range.heaviest > 0) || range.heaviest > std::ldexp(1.0, kUniformWeight) ||
      range.lightest < std::ldexp(1.0, -kUniformWeight))
    return false;
  int top, bottom;
  std::frexp(range.heaviest, &top);
  std::frexp(range.lightest, &bottom);
  *unit = top;
  // The least risk is at least 2^(bottom - 1) exp(lowest).
  return top - (bottom - 1) - range.lowest * 1.4426950408889634 <= kUniformSpan;
}

// The fast sweeps serve a vector x when the fit is in one unit and x's entries
// are of a size they can hold.
bool one_unit(const FitRisks& r, const double* x, int n) {
  return r.uniform && !r.unit_weight && (x == nullptr || moderate(x, n));
}

// Row j's risk in units 2^e: from rho when it kept its digits, else anew.
double risk_at(const FitRisks& r, int j, int e) {
  if (r.unit_weight) return scaled_risk(r.eta[j], 1.0, e);
  const double rho = r.rho[j];
  if (r.exponent[j] == e) return rho;
  if (rho == 0.0 && !(r.weight[j] > 0)) return 0.0;
  if (rho >= kTiny) return times_power_of_two(rho, static_cast<long>(r.exponent[j]) - e);
  return scaled_risk(r.eta[j], r.weight[j], e);
}

// risk[i]^power * value, the risk taken in units 2^e: when the risk alone would
// lose digits to underflow (a tiny weight against a large hazard term), in
// units that move value's binary exponent onto it; when it would overflow
// (the exp(eta) of a row of weight zero far above the rows that set the
// units), in its own units.
double risk_times(const FitRisks& r, int i, int e, int power, double value) {
  if (value == 0.0) return 0.0;
  double risk = risk_at(r, i, e);
  if ((risk >= kTiny && risk <= kHuge) || (risk == 0.0 && !(r.unit_weight || r.weight[i] > 0)))
    return (power == 1 ? risk : risk * risk) * value;
  if (risk > kHuge) {
    // In the row's own units its risk lies near 1; the difference of units
    // is applied last, so the result overflows only where the product does.
    const int own = risk_exponent(r.eta[i], r.unit_weight ? 1.0 : r.weight[i]);
    const double mine = risk_at(r, i, own);
    return times_power_of_two((power == 1 ? mine : mine * mine) * value,
                              static_cast<long>(power) * (own - e));
  }
  int s;
  std::frexp(value, &s);
  const int moved = s / power;
  risk = risk_at(r, i, e - moved);
  return (power == 1 ? risk : risk * risk) * times_power_of_two(value, -power * moved);
}

double value_of(const double* v, int j) { return v ? v[j] : 1.0; }

double power_of(double x, int power) { return power == 1 ? x : x * x; }

// The reverse sweep over tie groups shared by the fit and the later risk-set
// sums: the running sum of v[j] * risk[j] over the rows at risk, in the units
// of the current group. When `choose`, the sweep picks the units (the fit);
// otherwise it follows the exponents the fit chose.
class RiskSetSweep {
 public:
  RiskSetSweep(const RiskSetLayout& layout, const FitRisks& risks, const double* v,
               bool choose, int* exponent, double* rho)
      : L_(layout), R_(risks), v_(v), choose_(choose), exponent_(exponent), rho_(rho) {
    if (layout.start_times) entering_.resize(static_cast<std::size_t>(layout.n_entries));
  }

  // Adds the rows of group [f, l] and returns the direct sum of their terms.
  double enter_group(int f, int l) {
    const int e = choose_ ? group_units(f, l) : R_.exponent[f];
    bool rebuild = false;
    if (e != units_) {
      if (units_ == kNoRisk || e == kNoRisk || e > units_) {
        sum_.scale(static_cast<long>(units_) - e);
        gauge_.scale(static_cast<long>(units_) - e);
        if (units_ == kNoRisk) sum_ = DoubleDouble(), gauge_ = Gauge();
      } else {
        rebuild = true;  // the fit formed this group's sum from its members
      }
      units_ = e;
    }
    outside_ = sum_.value();
    outside_trusted_ = !rebuild && !(L_.start_times && gauge_.lossy());
    if (choose_)
      for (int j = f; j <= l; ++j) {
        rho_[j] = scaled_risk(R_.eta[j], R_.weight[j], units_);
        exponent_[j] = units_;
      }
    // The group's terms summed directly. With start times each term also
    // goes to the sum of the rows that entered with it, which leaves the
    // running sum as a whole when they do; both are carried in two parts
    // (double_double.h).
    double group = 0.0;
    for (int j = f; j <= l; ++j) {
      if (!(R_.weight[j] > 0)) continue;
      const double t = value_of(v_, j) * rho_[j];
      group += t;
      ++count_;
      if (!L_.start_times) continue;
      add_entering(j, t);
      if (!rebuild) {
        sum_.add(t);
        gauge_.add(std::fabs(t));
      }
    }
    if (!L_.start_times) sum_.hi += group;
    if (rebuild || (L_.start_times && gauge_.lossy())) group = form_from_members(f, l);
    return group;
  }

  // The rows that entered at position p leave the risk set.
  void leave(int p) {
    if (L_.entries_before[p + 1] == L_.entries_before[p]) return;
    Entering& E = entering_[static_cast<std::size_t>(L_.entries_before[p])];
    if (E.count == 0) return;
    const long k = static_cast<long>(E.units) - units_;
    sum_.add(-times_power_of_two(E.sum.hi, k));
    sum_.add(-times_power_of_two(E.sum.lo, k));
    gauge_.remove(times_power_of_two(E.mass, k));
    count_ -= E.count;
    if (count_ == 0) {
      // An empty risk set is exactly empty, and the next one starts afresh.
      sum_ = DoubleDouble();
      gauge_ = Gauge();
      units_ = kNoRisk;
    }
  }

  double total() const { return sum_.value(); }

  // The sum over the risk set of the group last entered, [f, l], less the
  // group itself: the running sum before the group joined, or, where that
  // could not be vouched for, the sum of the members after the group.
  double outside(int f, int l) {
    if (!outside_trusted_) {
      DoubleDouble sum;
      for (int j = l + 1; j < L_.n; ++j)
        if (L_.start_map[j] <= f && R_.weight[j] > 0)
          sum.add(value_of(v_, j) * risk_at(R_, j, units_));
      outside_ = sum.value();
      outside_trusted_ = true;
    }
    return outside_;
  }

 private:
  // The rows at risk that entered at one position: their terms' sum and mass
  // in units 2^units, and their number.
  struct Entering {
    DoubleDouble sum;
    double mass = 0.0;
    int units = kNoRisk;
    int count = 0;
  };

  void add_entering(int j, double t) {
    Entering& E = entering_[static_cast<std::size_t>(L_.entry_rank[j])];
    if (E.count == 0) {
      E.units = units_;
    } else if (E.units != units_) {
      E.sum.scale(static_cast<long>(E.units) - units_);
      E.mass = times_power_of_two(E.mass, static_cast<long>(E.units) - units_);
      E.units = units_;
    }
    E.sum.add(t);
    E.mass += std::fabs(t);
    ++E.count;
  }

  // The units of group [f, l]: those of the rows already at risk, raised to
  // cover the group's own rows.
  int group_units(int f, int l) const {
    int e = units_;
    for (int j = f; j <= l; ++j)
      if (R_.weight[j] > 0) e = std::max(e, risk_exponent(R_.eta[j], R_.weight[j]));
    return e;
  }

  // The running sum formed anew from the rows at risk at group [f, l] (after
  // the largest members left); returns the group's own part again.
  double form_from_members(int f, int l) {
    if (choose_) {
      int e = kNoRisk;
      for (int j = f; j < L_.n; ++j)
        if (L_.start_map[j] <= f && R_.weight[j] > 0)
          e = std::max(e, risk_exponent(R_.eta[j], R_.weight[j]));
      units_ = e;
      for (int j = f; j <= l; ++j) {
        rho_[j] = scaled_risk(R_.eta[j], R_.weight[j], units_);
        exponent_[j] = units_;
      }
    }
    // The entry sums are formed anew too: a term that underflowed in the old
    // units has its digits in the new ones.
    sum_ = DoubleDouble();
    gauge_ = Gauge();
    for (int r = 0; r < L_.entries_before[f + 1]; ++r) entering_[static_cast<std::size_t>(r)] = Entering();
    double group = 0.0;
    DoubleDouble after;
    for (int j = f; j < L_.n; ++j) {
      if (L_.start_map[j] > f || !(R_.weight[j] > 0)) continue;
      const double t = value_of(v_, j) * (j <= l ? rho_[j] : risk_at(R_, j, units_));
      if (j <= l) group += t;
      else after.add(t);
      sum_.add(t);
      gauge_.add(std::fabs(t));
      add_entering(j, t);
    }
    gauge_.peak = gauge_.mass;
    outside_ = after.value();
    outside_trusted_ = true;
    return group;
  }

  const RiskSetLayout& L_;
  FitRisks R_;
  const double* v_;
  bool choose_;
  int* exponent_;
  double* rho_;
  DoubleDouble sum_;
  Gauge gauge_;
  double outside_ = 0.0;
  bool outside_trusted_ = true;
  int units_ = kNoRisk;
  int count_ = 0;
  std::vector<Entering> entering_;
};


}  // namespace

double times_exp(double x, double a, long k) {
  if (x == 0.0 || std::isinf(a)) return times_power_of_two(a < 0 ? 0.0 * x : x * std::exp(a), k);
  const double j = std::nearbyint(a / (kLn2Hi + kLn2Lo));
  if (!(std::fabs(j) < 1e9)) return times_power_of_two(x * std::exp(a), k);
  if (std::fabs(j) < 2097152.0)
    return times_power_of_two(x * std::exp((a - j * kLn2Hi) - j * kLn2Lo), k + static_cast<long>(j));
  // Past 2^21 (a spread of eta beyond a million) j * kLn2Hi is no longer
  // exact: j = 2^20 high + low, each part's product exact, the first
  // difference rounded at the size of the second part.
  const double high = std::nearbyint(j / 1048576.0), low = j - high * 1048576.0;
  const double reduced = ((a - high * kLn2Hi * 1048576.0) - low * kLn2Hi) - j * kLn2Lo;
  return times_power_of_two(x * std::exp(reduced), k + static_cast<long>(j));
}

double scaled_risk(double eta, double w, int e) {
  if (!(w > 0)) return 0.0;
  int ew;
  const double m = std::frexp(w, &ew);
  const double k = static_cast<double>(e) - ew;
  return m * std::exp((eta - k * kLn2Hi) - k * kLn2Lo);
}

void fit_risk_sums_by_group(const RiskSetLayout& layout, const double* eta, const double* weight,
                            bool efron, int* exponent, double* rho, double* risk_sum,
                            double* outside) {
  const FitRisks risks{eta, weight, exponent, rho, false};
  RiskSetSweep sweep(layout, risks, nullptr, true, exponent, rho);
  // The group [f, l] just entered is the one of every row written.
  sweep_risk_sets(layout, sweep, efron, [&](int k, double t) {
    risk_sum[k] = t;
    if (layout.first[k] == k) outside[k] = sweep.outside(k, layout.last[k]);
  });
}

bool fit_risk_sums(const RiskSetLayout& layout, const double* eta, const double* weight,
                   const RiskRange& range, bool efron, int* exponent, double* rho,
                   double* risk_sum, double* outside) {
  int unit;
  if (!one_unit_serves(range, &unit)) {
    fit_risk_sums_by_group(layout, eta, weight, efron, exponent, rho, risk_sum, outside);
    return false;
  }
  // w 2^-unit is exact (a weight of at least 2^-kUniformWeight), and exp(eta)
  // neither overflows nor underflows.
  const double scale = std::ldexp(1.0, -unit);
  for (int k = 0; k < layout.n; ++k) {
    exponent[k] = unit;
    rho[k] = weight[k] > 0 ? weight[k] * scale * std::exp(eta[k]) : 0.0;
  }
  FitRisks risks{eta, weight, exponent, rho, false};
  risks.uniform = true;
  uniform_fit_risk_sums(layout, risks, efron, risk_sum, outside);
  return true;
}

void risk_set_sums(const RiskSetLayout& layout, const FitRisks& risks, const double* v,
                   bool efron, double* out) {
  if (one_unit(risks, v, layout.n)) return uniform_risk_set_sums(layout, risks, v, efron, out);
  RiskSetSweep sweep(layout, risks, v, false, nullptr, const_cast<double*>(risks.rho));
  sweep_risk_sets(layout, sweep, efron, [out](int k, double t) { out[k] = t; });
}

namespace {

// The forward sums of event_sums: P, the sum of y[k] * 2^(-power * exponent[k])
// over the groups passed, in units 2^(-power * units), units being the least
// exponent met so far, so that every rescaling is by at most 1; with start
// times, P as it stood at each entry position.
class EventSweep {
 public:
  EventSweep(const RiskSetLayout& layout, const FitRisks& risks, const double* y, int power)
      : L_(layout), R_(risks), y_(y), power_(power) {
    if (layout.start_times) {
      snapshot_.resize(static_cast<std::size_t>(layout.n_entries));
      since_.resize(static_cast<std::size_t>(layout.n_entries));
    }
  }

  // Tie group [f, l]: its rows' sums, handed to write(i, sum) (row i's share
  // of the Efron-reduced group when `efron`), then the group joins the sweep.
  template <typename Write>
  void group(int f, bool efron, Write write) {
    const int l = L_.last[f];
    mark_entry(f);
    double group_sum = 0.0, mass = 0.0, own = 0.0;
    for (int k = f; k <= l; ++k) {
      group_sum += y_[k];
      mass += std::fabs(y_[k]);
      own += efron ? y_[k] * power_of(1.0 - L_.scaling[k], power_) : y_[k];
    }
    begin_group(R_.exponent[f]);
    for (int i = f; i <= l; ++i) {
      const double rho = R_.rho[i];
      const double here = !R_.unit_weight && rho >= kTiny
                              ? (power_ == 1 ? rho : rho * rho) * own
                              : risk_times(R_, i, R_.exponent[i], power_, own);
      write(i, earlier(i) + here);
    }
    add_group(f, group_sum, mass);
  }

 private:
  // At entry position f, before its group is added.
  void mark_entry(int f) {
    if (!L_.start_times || L_.entries_before[f + 1] == L_.entries_before[f]) return;
    snapshot_[static_cast<std::size_t>(L_.entries_before[f])] =
        Snapshot{sum_, mass_, operations_, units_};
  }

  // Before the rows of group f, whose units are e: a row's risk in the running
  // units is then its rho times factor_.
  void begin_group(int e) {
    value_ = sum_.value();
    ++stamp_;
    factor_ = units_ == kNoRisk ? 0.0 : times_power_of_two(1.0, static_cast<long>(e) - units_);
  }

  // Row i's part from the groups before its own (from its entry on).
  double earlier(int i) {
    if (units_ == kNoRisk) return 0.0;
    if (!L_.start_times) return risk_times_value(i, value_);
    const Since& since = since_entry(L_.entry_rank[i]);
    if (since.none) return 0.0;
    if (!since.trusted) return directly(i);
    const double result = risk_times_value(i, since.value);
    return std::isfinite(result) ? result : directly(i);
  }

  // Adds group [f, l], whose full sum of y is `group` (in the group's units).
  void add_group(int f, double group, double group_mass) {
    if (group_mass == 0.0) return;
    const int e = R_.exponent[f];
    if (units_ == kNoRisk) {
      units_ = e;
    } else if (e < units_) {
      const long k = static_cast<long>(power_) * (static_cast<long>(e) - units_);
      sum_.scale(k);
      mass_ = times_power_of_two(mass_, k);
      units_ = e;
    }
    const long k = static_cast<long>(power_) * (static_cast<long>(units_) - e);
    if (k < -900) underflowed_ = true;
    sum_.add(times_power_of_two(group, k));
    mass_ += times_power_of_two(group_mass, k);
    operations_ += 1;
  }

  // risk_times for row i of the current group: one product when its risk in
  // the running units is a normal number.
  double risk_times_value(int i, double value) const {
    const double rho = R_.rho[i];
    if (!R_.unit_weight && rho >= kTiny && factor_ >= kTiny && factor_ <= 1e300) {
      const double r = rho * factor_;
      if (r >= kTiny) return (power_ == 1 ? r : r * r) * value;
    }
    return risk_times(R_, i, units_, power_, value);
  }

  struct Snapshot {
    DoubleDouble sum;
    double mass = 0.0, operations = 0.0;
    int units = kNoRisk;
  };

  // The sum over the groups since one entry position, as the current group
  // sees it: none (no hazard since), or its value and whether the running
  // difference kept its digits. Every row of a group that entered at that
  // position shares it, so it is formed once per group and entry position.
  struct Since {
    long stamp = -1;
    double value = 0.0;
    bool none = false, trusted = false;
  };

  const Since& since_entry(int rank) {
    Since& since = since_[static_cast<std::size_t>(rank)];
    if (since.stamp == stamp_) return since;
    since.stamp = stamp_;
    const Snapshot& s = snapshot_[static_cast<std::size_t>(rank)];
    since.none = s.operations == operations_;
    if (since.none) return since;
    // The difference of two running sums needs only its parts subtracted in
    // plain doubles: (hi - s.hi) rounds by u of itself, which is at most
    // u (|difference| + |lo - s.lo|), and the low parts, each below 64 u mass_,
    // cost 128 u^2 mass_ more (one more kPerOperation). So the value is within
    // 2u of itself beyond the sums' own bound.
    double mass = mass_, hi = s.sum.hi, lo = s.sum.lo;
    if (s.units != kNoRisk) {
      const long k = static_cast<long>(power_) * (static_cast<long>(units_) - s.units);
      hi = times_power_of_two(hi, k);
      lo = times_power_of_two(lo, k);
      mass -= times_power_of_two(s.mass, k);
    } else {
      hi = lo = 0.0;
    }
    since.value = (sum_.hi - hi) + (sum_.lo - lo);
    since.trusted = !underflowed_ && kPerOperation * (operations_ + 1) * mass_ <= kTrusted * mass;
    return since;
  }

  // Row i's part summed term by term over the groups from its entry to its own
  // group, each in its own units: for the rows whose running difference has
  // lost its digits.
  double directly(int i) const {
    const int own = L_.first[i];
    double total = 0.0;
    for (int f = L_.start_map[i]; f < own; f = L_.last[f] + 1) {
      double group = 0.0;
      for (int k = f; k <= L_.last[f]; ++k) group += y_[k];
      if (group == 0.0) continue;
      total += risk_times(R_, i, R_.exponent[f], power_, group);
    }
    return total;
  }

  const RiskSetLayout& L_;
  FitRisks R_;
  const double* y_;
  int power_;
  DoubleDouble sum_;
  double mass_ = 0.0, operations_ = 0.0;
  double value_ = 0.0, factor_ = 0.0;
  int units_ = kNoRisk;
  bool underflowed_ = false;
  long stamp_ = 0;
  std::vector<Snapshot> snapshot_;
  std::vector<Since> since_;
};

}  // namespace


void event_sums(const RiskSetLayout& layout, const FitRisks& risks, const double* y, int power,
                bool efron, double* out) {
  if (one_unit(risks, y, layout.n)) return uniform_event_sums(layout, risks, y, power, efron, out);
  EventSweep sweep(layout, risks, y, power);
  for (int f = 0; f < layout.n; f = layout.last[f] + 1)
    sweep.group(f, efron, [out](int i, double x) { out[i] = x; });
}

void information_sums(const RiskSetLayout& layout, const FitRisks& risks, const FitSums& fit,
                      const double* v, bool efron, const int* slot, double* hazard, double* out) {
  // With v of moderate size, the hazard terms need no check of their own: the
  // risk sets are at least 2^-160 of the unit, so they lie below 2^751.
  if (one_unit(risks, v, layout.n))
    return uniform_information_sums(layout, risks, fit, v, efron, slot, hazard, out);
  // The product is linear in v: a vector beyond 2^+-300 is taken in units of
  // a power of two near its largest entry, exactly, so that no term
  // overflows where the product itself does not.
  double largest = 0.0;
  for (int k = 0; k < layout.n; ++k) largest = std::max(largest, std::fabs(v[k]));
  int e = 0;
  std::frexp(largest, &e);
  if (largest > 0 && (e > 300 || e < -300)) {
    std::vector<double> scaled(static_cast<std::size_t>(layout.n));
    for (int k = 0; k < layout.n; ++k) scaled[static_cast<std::size_t>(k)] = std::ldexp(v[k], -e);
    information_sums(layout, risks, fit, scaled.data(), efron, slot, hazard, out);
    for (int k = 0; k < layout.n; ++k) out[k] = std::ldexp(out[k], e);
    return;
  }
  const double* expected = fit.expected;
  auto to_hazards = [=](int k, double t) { hazard[k] = fit.hazard_term(k, t); };
  RiskSetSweep sweep(layout, risks, v, false, nullptr, const_cast<double*>(risks.rho));
  sweep_risk_sets(layout, sweep, efron, to_hazards);
  EventSweep events(layout, risks, hazard, 1);
  for (int f = 0; f < layout.n; f = layout.last[f] + 1)
    events.group(f, efron, [=](int i, double x) { out[slot[i]] = expected[i] * v[i] - x; });
}

void fit_event_sums(const RiskSetLayout& layout, const FitRisks& risks, const double* wbar,
                    const double* risk_sum, bool efron, double* expected,
                    const RowOutputs* rows) {
  if (risks.uniform && !risks.unit_weight)
    return uniform_fit_event_sums(layout, risks, wbar, risk_sum, efron, expected, rows);
  const int n = layout.n;
  const bool squares = rows != nullptr;
  std::vector<double> y1(static_cast<std::size_t>(n));
  std::vector<double> y2(static_cast<std::size_t>(squares ? n : 0));
  for (int k = 0; k < n; ++k) {
    const double r = risk_sum[k];
    y1[static_cast<std::size_t>(k)] = wbar[k] > 0 ? wbar[k] / r : 0.0;
    if (squares) y2[static_cast<std::size_t>(k)] = wbar[k] > 0 ? wbar[k] / (r * r) : 0.0;
  }
  // Both sweeps take each group while its rows are still in cache.
  EventSweep first(layout, risks, y1.data(), 1), others(layout, risks, y2.data(), 2);
  for (int f = 0; f < n; f = layout.last[f] + 1) {
    first.group(f, efron, [expected](int i, double x) { expected[i] = x; });
    if (squares)
      others.group(f, efron, [=](int i, double x) {
        rows->write(i, risks.weight[i], expected[i], x);
      });
  }
}

namespace {

// Weighted count, mean and sum of squared deviations of z: one risk set, or one
// tie group, in the units of a group.
struct Moments {
  double weight = 0.0, mean = 0.0, squares = 0.0;
  // Chan's update for the union of two disjoint sets, b's weights times c.
  Moments plus(const Moments& b, double c) const {
    const double wb = c * b.weight;
    if (!(wb > 0)) return *this;
    if (!(weight > 0)) return Moments{wb, b.mean, c * b.squares};
    // The mean moves from the heavier set's: from the lighter one's, a far
    // mean of negligible weight would round the result at its own size.
    const double total = weight + wb, delta = b.mean - mean;
    const double joined = wb > weight ? b.mean - delta * (weight / total) : mean + delta * (wb / total);
    return Moments{total, joined, squares + c * b.squares + delta * delta * (weight * wb / total)};
  }
  // The moments of this set less its subset b.
  Moments minus(const Moments& b) const {
    const double rest = weight - b.weight;
    if (!(rest > 0)) return Moments();
    const double m = mean - (b.weight / rest) * (b.mean - mean), delta = b.mean - m;
    return Moments{rest, m, std::max(0.0, squares - b.squares - delta * delta * (rest * b.weight / weight))};
  }
  void scale(long k) {
    weight = times_power_of_two(weight, k);
    squares = times_power_of_two(squares, k);
  }
};

// Two passes over the rows of the risk set of group f that lie in [from, n)
// (those after the group when from = l + 1, the group itself from its range).
Moments moments_of(const RiskSetLayout& L, const FitRisks& R, const double* z, int f,
                   int from, int to, int e) {
  // Deviations from the value of the member of largest risk, and from it the
  // mean as that value plus an offset: a constant z has mean exactly z, and
  // where one member holds nearly all the risk its deviation is the offset
  // itself, not a difference rounded at the size of z.
  double reference = 0.0, largest = 0.0, weight = 0.0, offset = 0.0;
  for (int j = from; j < to; ++j)
    if (L.start_map[j] <= f && R.weight[j] > 0) {
      const double r = risk_at(R, j, e);
      if (r > largest) largest = r, reference = z[j];
    }
  for (int j = from; j < to; ++j)
    if (L.start_map[j] <= f && R.weight[j] > 0) {
      const double r = risk_at(R, j, e);
      weight += r;
      offset += r * (z[j] - reference);
    }
  if (!(weight > 0)) return Moments();
  offset /= weight;
  double squares = 0.0;
  for (int j = from; j < to; ++j)
    if (L.start_map[j] <= f && R.weight[j] > 0) {
      const double d = (z[j] - reference) - offset;
      squares += risk_at(R, j, e) * d * d;
    }
  return Moments{weight, reference + offset, squares};
}

// The rows at risk met in reverse event order, for the risk-set variances:
// the moments of the rows after the current group, in the current group's
// units, and, with start times, of the rows that entered at each position,
// which leave together (brought into the current units when next used).
// The moments are formed anew as FormingSchedule (double_double.h) says, and
// when the units shrink, since moments formed in larger units may have lost
// small rows that now count.
class VarianceSweep {
 public:
  VarianceSweep(const RiskSetLayout& layout, const FitRisks& risks, const double* z)
      : L_(layout), R_(risks), z_(z), entering_(layout.start_times ? layout.n_entries : 0) {}

  // Takes the units of group [f, l], forming the moments anew where needed.
  void reach(int f, int l) {
    const int e = R_.exponent[f];
    if (e != units_ && units_ != kNoRisk && e != kNoRisk) {
      if (e < units_) schedule_.now = true;
      after_.scale(static_cast<long>(units_) - e);
      peak_.scale(static_cast<long>(units_) - e);
    }
    units_ = e;
    if (schedule_.due(static_cast<long long>(L_.n) - l) && count_ > 0) form_after(f, l);
    schedule_.now = false;
  }

  // The variance at each row of group [f, l] (its Efron share of the group
  // when `efron`); then the group joins the rows after it.
  void enter_group(int f, int l, bool efron, double* out) {
    const Moments group = moments_of(L_, R_, z_, f, f, l + 1, units_);
    for (int k = f; k <= l; ++k) {
      const Moments at = after_.plus(group, efron ? 1.0 - L_.scaling[k] : 1.0);
      out[k] = at.weight > 0 ? at.squares / at.weight : 0.0;
    }
    after_ = after_.plus(group, 1.0);
    for (int j = f; j <= l; ++j) count_ += R_.weight[j] > 0;
    schedule_.passed(l + 1 - f);
    peak_.reach(after_);
    if (!L_.start_times) return;
    for (int j = f; j <= l; ++j)
      if (R_.weight[j] > 0) join_entry(j);
  }

  // The rows that entered at position f leave.
  void leave(int f) {
    if (L_.entries_before[f + 1] == L_.entries_before[f]) return;
    Entering& E = entering_[static_cast<std::size_t>(L_.entries_before[f])];
    if (E.count == 0) return;
    bring_to_units(E);
    count_ -= E.count;
    schedule_.passed(E.count);
    if (count_ == 0) {
      after_ = Moments();
      peak_ = Peak();
      schedule_.when_paid = false;
      return;
    }
    after_ = after_.minus(E.moments);
    if (!(after_.weight > peak_.weight / 16)) schedule_.now = true;
    if (after_.squares < peak_.squares / 16) schedule_.when_paid = true;
  }

 private:
  struct Entering {
    Moments moments;
    int units = kNoRisk, count = 0;
  };

  // The largest weight and sum of squared deviations since the moments were
  // last formed anew.
  struct Peak {
    double weight = 0.0, squares = 0.0;
    void reach(const Moments& m) {
      weight = std::max(weight, m.weight);
      squares = std::max(squares, m.squares);
    }
    void scale(long k) {
      weight = times_power_of_two(weight, k);
      squares = times_power_of_two(squares, k);
    }
  };

  void bring_to_units(Entering& E) const {
    if (E.count > 0 && E.units != units_) E.moments.scale(static_cast<long>(E.units) - units_);
    E.units = units_;
  }

  // Row j joins the rows that entered at its position.
  void join_entry(int j) {
    Entering& E = entering_[static_cast<std::size_t>(L_.entry_rank[j])];
    bring_to_units(E);
    E.moments = E.moments.plus(Moments{risk_at(R_, j, units_), z_[j], 0.0}, 1.0);
    ++E.count;
  }

  // The rows at risk at group [f, l] after it are those that entered by f.
  // The entry moments are formed anew with them, so that what later leaves
  // is taken from moments formed from the same rows.
  void form_after(int f, int l) {
    after_ = moments_of(L_, R_, z_, f, l + 1, L_.n, units_);
    peak_ = Peak();
    peak_.reach(after_);
    schedule_.formed();
    if (!L_.start_times) return;
    for (int r = 0; r < L_.entries_before[f + 1]; ++r)
      entering_[static_cast<std::size_t>(r)] = Entering();
    for (int j = l + 1; j < L_.n; ++j)
      if (L_.start_map[j] <= f && R_.weight[j] > 0) join_entry(j);
  }

  const RiskSetLayout& L_;
  const FitRisks& R_;
  const double* z_;
  std::vector<Entering> entering_;
  Moments after_;  // the rows at risk after the current group
  Peak peak_;
  int units_ = kNoRisk, count_ = 0;
  FormingSchedule schedule_;
};

}  // namespace

void risk_set_variances(const RiskSetLayout& layout, const FitRisks& risks, const double* z,
                        bool efron, double* out) {
  VarianceSweep sweep(layout, risks, z);
  for (int l = layout.n - 1; l >= 0; l = layout.first[l] - 1) {
    const int f = layout.first[l];
    sweep.reach(f, l);
    sweep.enter_group(f, l, efron, out);
    if (layout.start_times) sweep.leave(f);
  }
}
