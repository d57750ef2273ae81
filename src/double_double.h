// Owns the running sums that keep their digits while terms are added and
// removed: a compensated total in two parts, the gauge that bounds its error,
// and the schedule by which moments carried down a sweep are formed anew.
#ifndef PARTLIK_DOUBLE_DOUBLE_H
#define PARTLIK_DOUBLE_DOUBLE_H

#include <algorithm>
#include <cmath>

#include "risk_sums.h"

// Error bound of a running sum per operation, relative to the largest partial
// sum, and the part of a sum's value that bound may reach before the sum is
// recomputed from its members. A DoubleDouble's low part holds at most 64
// exact rounding errors, each below 2^-53 of a partial sum, so adding to it
// loses at most 2^-53 * 64 * 2^-53 of the largest partial sum: 2^-100, with
// room for the final rounding of the two parts' difference.
const double kPerOperation = std::ldexp(1.0, -99);
const double kTrusted = std::ldexp(1.0, -50);

// A running sum of doubles carried in two parts, so that adding and removing
// terms keeps its digits: the high part is the plain running sum and the low
// part gathers each addition's exact rounding error (compensated summation).
// Only the high part's addition is on the critical path; the low part is
// folded into the high part every 64 additions, which keeps it small. The
// error is Knuth's two-sum, exact whichever term is the larger: a test of
// which is larger would save three operations but is often mispredicted on
// sums whose terms change sign (those of the rows entering at a position).
struct DoubleDouble {
  double hi = 0.0, lo = 0.0;
  int pending = 0;
  void add(double b) {
    const double s = hi + b, bb = s - hi;
    lo += (hi - (s - bb)) + (b - bb);
    hi = s;
    if (++pending == 64) fold();
  }
  // hi + lo as one double and its exact remainder (Knuth's two-sum).
  void fold() {
    const double s = hi + lo, bb = s - hi;
    lo = (hi - (s - bb)) + (lo - bb);
    hi = s;
    pending = 0;
  }
  void scale(long k) {
    if (k == 0) return;
    hi = times_power_of_two(hi, k);
    lo = times_power_of_two(lo, k);
  }
  double value() const { return hi + lo; }
};

// What the running sums have been through since they were last formed from
// their members: the mass of their terms (sum of |term|) now and at its
// largest, and the number of operations. Their error is at most
// kPerOperation * operations * peak.
struct Gauge {
  double mass = 0.0, peak = 0.0, operations = 0.0;
  void add(double a, double count = 1) {
    mass += a;
    peak = std::max(peak, mass);
    operations += count;
  }
  void remove(double a) {
    mass -= a;
    operations += 1;
  }
  void scale(long k) {
    mass = times_power_of_two(mass, k);
    peak = times_power_of_two(peak, k);
  }
  bool lossy() const { return kPerOperation * operations * peak > kTrusted * mass; }
};

// When moments carried down a reverse sweep (the risk-set variances, X'IX) are
// formed anew from their members. Chan's update run backwards amplifies the
// rounding of the mean by the fall of the weight left, and that of the sum of
// squared deviations by the fall of the squares left. A fall of the weight
// below 1/16 of its peak (or a change of units) asks for the forming at the
// next group; a fall of the squares alone, the rows that leave carrying most
// of the spread, may come with every row that leaves (a binary covariate
// whose ones are at risk one at a time), so it waits until the rows joined and
// left since the last forming number 1/16 of the rows the forming reads: the
// formings then cost at most 16 times the sweep, which stays linear in n.
struct FormingSchedule {
  long long work = 0;      // rows joined and left since the last forming
  bool now = false;        // form at the next group
  bool when_paid = false;  // form once the work pays for reading rows_read rows
  void passed(long long rows) { work += rows; }
  bool due(long long rows_read) const { return now || (when_paid && 16 * work >= rows_read); }
  void formed() { *this = FormingSchedule(); }
};

#endif
