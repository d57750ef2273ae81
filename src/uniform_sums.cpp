// Owns the one-unit risk-set arithmetic (see uniform_sums.h): the reverse
// sweep of risk-set sums and the forward sweep of event sums.
#include "uniform_sums.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "double_double.h"

bool moderate(const double* x, int n) {
  // On the bits of each entry: its biased exponent lies in 723 .. 1323 (2^-300
  // up to below 2^301), or the entry is zero. NaN and infinity have exponent
  // 2047 and subnormal numbers 0, so both fail.
  std::uint64_t bad = 0;
  for (int i = 0; i < n; ++i) {
    std::uint64_t bits;
    std::memcpy(&bits, x + i, sizeof bits);
    const std::uint64_t magnitude = bits & 0x7fffffffffffffffULL;
    bad |= static_cast<std::uint64_t>(magnitude != 0) & ((magnitude >> 52) - 723 > 600);
  }
  return bad == 0;
}

namespace {

// The rows at risk at the current tie group, met in reverse event order: the
// running total of their terms v[j] * rho[j] and, with start times, the total
// of the rows that entered at each position, which leave the running total
// together. Rows that leave are subtracted, so the running total is carried in
// two parts (double_double.h) and formed anew from its members whenever the
// gauge can no longer vouch for it (the largest members having left). In one
// unit a row's rho is positive exactly when its weight is (uniform_sums.h), so
// the members are told by rho, which the sums read anyway.
class ReverseRiskSets {
 public:
  ReverseRiskSets(const RiskSetLayout& layout, const FitRisks& risks, const double* v)
      : L_(layout), R_(risks), v_(v) {
    if (layout.start_times) entering_.resize(static_cast<std::size_t>(layout.n_entries));
  }

  // Adds the rows of group [f, l]; returns the direct sum of their terms.
  double enter_group(int f, int l) {
    double group = 0.0;
    outside_ = total_.value();
    if (!L_.start_times) {
      // Nested risk sets only grow: one rounding per group.
      for (int j = f; j <= l; ++j)
        if (R_.rho[j] > 0) group += term(j);
      total_.hi += group;
      return group;
    }
    outside_trusted_ = !gauge_.lossy();
    // The running total in a local copy, kept in registers: the stores into
    // the entry sums could otherwise alias it.
    DoubleDouble total = total_;
    double mass = 0.0;
    int members = 0;
    for (int j = f; j <= l; ++j) {
      if (!(R_.rho[j] > 0)) continue;
      const double t = term(j);
      group += t;
      mass += std::fabs(t);
      ++members;
      total.add(t);
      Entering& E = entering_[static_cast<std::size_t>(L_.entry_rank[j])];
      E.sum.add(t);
      E.mass += std::fabs(t);
      ++E.count;
    }
    total_ = total;
    if (members == 0) return 0.0;
    gauge_.add(mass, members);
    count_ += members;
    if (gauge_.lossy()) form_from_members(f, l);
    return group;
  }

  // The sum over the risk set of the group last entered, [f, l], less the
  // group itself: the running total before the group joined, or, where the
  // gauge could not vouch for that, the sum of the members after the group.
  double outside(int f, int l) {
    if (!outside_trusted_) {
      DoubleDouble sum;
      for (int j = l + 1; j < L_.n; ++j)
        if (L_.start_map[j] <= f && R_.rho[j] > 0) sum.add(term(j));
      outside_ = sum.value();
      outside_trusted_ = true;
    }
    return outside_;
  }

  // The rows that entered at position p leave.
  void leave(int p) {
    if (L_.entries_before[p + 1] == L_.entries_before[p]) return;
    const Entering& E = entering_[static_cast<std::size_t>(L_.entries_before[p])];
    if (E.count == 0) return;
    total_.add(-E.sum.hi);
    total_.add(-E.sum.lo);
    gauge_.remove(E.mass);
    count_ -= E.count;
    if (count_ == 0) total_ = DoubleDouble(), gauge_ = Gauge();
  }

  double total() const { return total_.value(); }

 private:
  struct Entering {
    DoubleDouble sum;
    double mass = 0.0;
    int count = 0;
  };

  double term(int j) const { return v_ ? v_[j] * R_.rho[j] : R_.rho[j]; }

  // The rows at risk at group f are those after it that entered by f.
  // The running total anew from the members at risk at group [f, l], and the
  // part of them outside the group.
  void form_from_members(int f, int l) {
    total_ = DoubleDouble();
    gauge_ = Gauge();
    DoubleDouble after;
    for (int j = f; j < L_.n; ++j) {
      if (L_.start_map[j] > f || !(R_.rho[j] > 0)) continue;
      const double t = term(j);
      total_.add(t);
      gauge_.add(std::fabs(t));
      if (j > l) after.add(t);
    }
    gauge_.peak = gauge_.mass;
    outside_ = after.value();
    outside_trusted_ = true;
  }

  const RiskSetLayout& L_;
  const FitRisks& R_;
  const double* v_;
  DoubleDouble total_;
  Gauge gauge_;
  double outside_ = 0.0;
  bool outside_trusted_ = true;
  int count_ = 0;
  std::vector<Entering> entering_;
};

double power_of(double x, int power) { return power == 1 ? x : x * x; }

// One event sum met in event order: the running total of the groups' terms
// y(k), and with start times the total as it stood at each entry position, so
// that the part of a row from the groups since its entry is one difference.
// Where the difference cannot be vouched for (its window holds a small part of
// the running mass) it is summed term by term.
template <typename Y>
class ForwardEventSum {
 public:
  ForwardEventSum(const RiskSetLayout& layout, const FitRisks& risks, Y y, int power, bool efron)
      : L_(layout), R_(risks), y_(y), power_(power), efron_(efron) {
    if (layout.start_times) at_entry_.resize(static_cast<std::size_t>(layout.n_entries));
  }

  void begin_group(int f) {
    const int l = L_.last[f];
    if (L_.start_times && L_.entries_before[f + 1] > L_.entries_before[f])
      at_entry_[static_cast<std::size_t>(L_.entries_before[f])] = Mark{total_, mass_, operations_};
    group_ = group_mass_ = own_ = 0.0;
    for (int k = f; k <= l; ++k) {
      const double y = y_(k);
      group_ += y;
      group_mass_ += std::fabs(y);
      own_ += efron_ ? y * power_of(1.0 - L_.scaling[k], power_) : y;
    }
    before_ = total_.value();
    // A difference since entry is trusted when its window holds this much mass.
    trusted_mass_ = kPerOperation * (operations_ + 1) * mass_ / kTrusted;
  }

  // Row i's event sum: its risk^power times the groups it was at risk at.
  double at(int i) const {
    const double sum = (L_.start_times ? since_entry(i) : before_) + own_;
    return power_of(R_.rho[i], power_) * sum;
  }

  void end_group() {
    if (group_mass_ == 0.0) return;
    total_.add(group_);
    mass_ += group_mass_;
    operations_ += 1;
  }

 private:
  struct Mark {
    DoubleDouble total;
    double mass = 0.0, operations = 0.0;
  };

  // The groups from row i's entry up to its own: the running total less the
  // total at entry. The leading parts are subtracted in plain doubles, which
  // rounds by a unit of the difference itself; the bound is that of
  // risk_sums.cpp's event sweep.
  double since_entry(int i) const {
    const Mark& m = at_entry_[static_cast<std::size_t>(L_.entry_rank[i])];
    if (m.operations == operations_) return 0.0;
    if (mass_ - m.mass >= trusted_mass_)
      return (total_.hi - m.total.hi) + (total_.lo - m.total.lo);
    double sum = 0.0;
    for (int k = L_.start_map[i]; k < L_.first[i]; ++k) sum += y_(k);
    return sum;
  }

  const RiskSetLayout& L_;
  const FitRisks& R_;
  Y y_;
  int power_;
  bool efron_;
  DoubleDouble total_;
  double mass_ = 0.0, operations_ = 0.0;
  double group_ = 0.0, group_mass_ = 0.0, own_ = 0.0, before_ = 0.0, trusted_mass_ = 0.0;
  std::vector<Mark> at_entry_;
};

template <typename Y>
ForwardEventSum<Y> event_sum_of(const RiskSetLayout& layout, const FitRisks& risks, Y y,
                                int power, bool efron) {
  return ForwardEventSum<Y>(layout, risks, y, power, efron);
}

// The tie groups as the sweeps of hazard terms take them. A row that is a group
// of its own and holds no counted event (a censored row, an event of weight
// zero) has no hazard term: its risk-set sum is never read and it adds nothing
// to the event sums. So a run of such rows with no row entering inside it is
// taken as one group, and censored rows, a third of the rows of typical data,
// cost the sweeps what members of a tie group cost rather than a group's
// bookkeeping each. Without wbar the groups are the tie groups.
struct SweepGroups {
  const RiskSetLayout& layout;
  const double* wbar;

  bool quiet(int p) const { return wbar != nullptr && layout.first[p] == p && !(wbar[p] > 0); }
  bool no_entry_at(int p) const {
    return !layout.start_times || layout.entries_before[p + 1] == layout.entries_before[p];
  }
  // The first row of the group that ends at row l.
  int first(int l) const {
    if (!quiet(l)) return layout.first[l];
    int f = l;
    while (f > 0 && no_entry_at(f) && quiet(f - 1)) --f;
    return f;
  }
  // The last row of the group that begins at row f.
  int last(int f) const {
    if (!quiet(f)) return layout.last[f];
    int l = f;
    while (l + 1 < layout.n && no_entry_at(l + 1) && quiet(l + 1)) ++l;
    return l;
  }
};

// Both event sums of the fit in one pass, each group while its rows are in cache.
template <typename Sum1, typename Sum2, typename Write>
void forward_1_2(const SweepGroups& groups, Sum1& first, Sum2& second, Write write) {
  for (int f = 0, l; f < groups.layout.n; f = l + 1) {
    l = groups.last(f);
    first.begin_group(f);
    second.begin_group(f);
    for (int i = f; i <= l; ++i) write(i, first.at(i), second.at(i));
    first.end_group();
    second.end_group();
  }
}

template <typename Sum, typename Write>
void forward(const SweepGroups& groups, Sum& sum, Write write) {
  for (int f = 0, l; f < groups.layout.n; f = l + 1) {
    l = groups.last(f);
    sum.begin_group(f);
    for (int i = f; i <= l; ++i) write(i, sum.at(i));
    sum.end_group();
  }
}

}  // namespace

void uniform_fit_risk_sums(const RiskSetLayout& layout, const FitRisks& risks, bool efron,
                           double* risk_sum, double* outside) {
  ReverseRiskSets sets(layout, risks, nullptr);
  for (int l = layout.n - 1; l >= 0; l = layout.first[l] - 1) {
    const int f = layout.first[l];
    const double group = sets.enter_group(f, l);
    // R = outside + (1 - s) group, each part summed on its own: no part of
    // a small risk set is lost to a large group.
    const double rest = sets.outside(f, l);
    outside[f] = rest;
    for (int k = f; k <= l; ++k)
      risk_sum[k] = rest + (efron ? 1.0 - layout.scaling[k] : 1.0) * group;
    if (layout.start_times) sets.leave(f);
  }
}

void uniform_risk_set_sums(const RiskSetLayout& layout, const FitRisks& risks, const double* v,
                           bool efron, double* out) {
  ReverseRiskSets sets(layout, risks, v);
  sweep_risk_sets(layout, sets, efron, [out](int k, double t) { out[k] = t; });
}

void uniform_event_sums(const RiskSetLayout& layout, const FitRisks& risks, const double* y,
                        int power, bool efron, double* out) {
  auto sum = event_sum_of(layout, risks, [y](int k) { return y[k]; }, power, efron);
  forward(SweepGroups{layout, nullptr}, sum, [out](int i, double x) { out[i] = x; });
}

void uniform_information_sums(const RiskSetLayout& layout, const FitRisks& risks,
                              const FitSums& fit, const double* v, bool efron, const int* slot,
                              double* hazard, double* out) {
  const SweepGroups groups{layout, fit.wbar};
  ReverseRiskSets sets(layout, risks, v);
  sweep_risk_sets(
      layout, sets, efron, [=](int k, double t) { hazard[k] = fit.hazard_term(k, t); },
      [&groups](int l) { return groups.first(l); });
  const double* expected = fit.expected;
  auto sum = event_sum_of(layout, risks, [hazard](int k) { return hazard[k]; }, 1, efron);
  forward(groups, sum, [=](int i, double x) { out[slot[i]] = expected[i] * v[i] - x; });
}

void uniform_fit_event_sums(const RiskSetLayout& layout, const FitRisks& risks,
                            const double* wbar, const double* risk_sum, bool efron,
                            double* expected, const RowOutputs* rows) {
  // The hazard terms wbar / R and wbar / R^2 of the counted rows, formed as the
  // sweep reaches them.
  auto hazard = [=](int k) { return wbar[k] > 0 ? wbar[k] / risk_sum[k] : 0.0; };
  auto squared = [=](int k) { return wbar[k] > 0 ? wbar[k] / (risk_sum[k] * risk_sum[k]) : 0.0; };
  const SweepGroups groups{layout, wbar};
  auto first = event_sum_of(layout, risks, hazard, 1, efron);
  if (rows == nullptr) {
    forward(groups, first, [expected](int i, double x) { expected[i] = x; });
    return;
  }
  auto others = event_sum_of(layout, risks, squared, 2, efron);
  const double* weight = risks.weight;
  forward_1_2(groups, first, others, [=](int i, double e, double second) {
    expected[i] = e;
    rows->write(i, weight[i], e, second);
  });
}
