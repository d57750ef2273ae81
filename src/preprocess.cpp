#include "preprocess.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

// A row of the joint sort: order-preserving integer images of the two double
// keys, the two flags and the row position.
struct SortRow {
  std::uint64_t time;
  std::uint64_t neg_weight;
  std::uint32_t flags;  // bit 0: is_start, bit 1: not_event
  std::int32_t pos;
  std::uint64_t field(int f) const { return f == 0 ? time : f == 1 ? neg_weight : flags; }
};

// A single sort key with the index it belongs to.
struct KeyIndex {
  std::uint64_t key;
  std::int32_t index;
  std::uint64_t field(int) const { return key; }
};

// Maps doubles to unsigned integers in the same order (NaN excluded, -0 == +0).
std::uint64_t ordered_bits(double x) {
  x += 0.0;
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return (u >> 63) ? ~u : (u | (std::uint64_t{1} << 63));
}

// `bits` bits of a row's field, from `shift`.
struct Digit {
  int field;
  int shift;
  int bits;
};

// One stable counting-sort pass on a digit.
template <typename Row>
void radix_pass(std::vector<Row>& rows, std::vector<Row>& buffer, const Digit& d) {
  const std::uint64_t mask = (std::uint64_t{1} << d.bits) - 1;
  std::vector<std::size_t> start(std::size_t{1} << d.bits, 0);
  for (const Row& r : rows) ++start[(r.field(d.field) >> d.shift) & mask];
  std::size_t offset = 0;
  for (std::size_t& c : start) {
    const std::size_t here = c;
    c = offset;
    offset += here;
  }
  for (const Row& r : rows) buffer[start[(r.field(d.field) >> d.shift) & mask]++] = r;
  rows.swap(buffer);
}

// Stable least-significant-digit-first radix sort. Only digits holding bits that
// differ between rows are sorted on, which makes the common cases (equal
// weights, times with short mantissas) a few passes.
template <typename Row>
void radix_sort(std::vector<Row>& rows, const std::vector<Digit>& digits) {
  std::uint64_t all_and[3] = {~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}};
  std::uint64_t any_or[3] = {0, 0, 0};
  for (const Row& r : rows) {
    for (int f = 0; f < 3; ++f) {
      all_and[f] &= r.field(f);
      any_or[f] |= r.field(f);
    }
  }
  std::vector<Row> buffer(rows.size());
  for (const Digit& d : digits) {
    const std::uint64_t mask = ((std::uint64_t{1} << d.bits) - 1) << d.shift;
    if ((all_and[d.field] ^ any_or[d.field]) & mask) radix_pass(rows, buffer, d);
  }
}

// The digits of a 64-bit field, least significant first.
void append_digits(std::vector<Digit>& digits, int field) {
  const int kBits = 11;
  for (int shift = 0; shift < 64; shift += kBits)
    digits.push_back({field, shift, std::min(kBits, 64 - shift)});
}

std::string observation_error(const std::string& what, Eigen::Index i) {
  return "partlik: " + what + " (observation " + std::to_string(i + 1) + ")";
}

void check_length(const char* name, Eigen::Index len, Eigen::Index n) {
  if (len != n)
    throw std::invalid_argument(std::string("partlik: ") + name + " has " +
                                std::to_string(len) + " entries but status has " +
                                std::to_string(n));
}

}  // namespace

namespace {

SortRow make_row(double time, double neg_weight, int is_start, int not_event, int pos) {
  return {ordered_bits(time), ordered_bits(neg_weight),
          static_cast<std::uint32_t>((is_start != 0) | ((not_event != 0) << 1)), pos};
}

// Least significant first: is_start, neg_weight, not_event, time. The rows start
// in position order, so stability supplies the final tie-break by position.
void sort_rows(std::vector<SortRow>& rows) {
  std::vector<Digit> digits = {{2, 0, 1}};
  append_digits(digits, 1);
  digits.push_back({2, 1, 1});
  append_digits(digits, 0);
  radix_sort(rows, digits);
}

}  // namespace

std::vector<int> lexsort(const Eigen::VectorXi& is_start, const Eigen::VectorXd& neg_weight,
                         const Eigen::VectorXi& not_event, const Eigen::VectorXd& time) {
  const int m = static_cast<int>(time.size());
  std::vector<SortRow> rows(m);
  for (int p = 0; p < m; ++p) rows[p] = make_row(time[p], neg_weight[p], is_start[p], not_event[p], p);
  sort_rows(rows);
  std::vector<int> order(m);
  for (int p = 0; p < m; ++p) order[p] = rows[p].pos;
  return order;
}

std::vector<int> radix_order(const Eigen::VectorXd& key, bool decreasing) {
  const int n = static_cast<int>(key.size());
  std::vector<KeyIndex> rows(n);
  for (int i = 0; i < n; ++i) {
    const std::uint64_t bits = ordered_bits(key[i]);
    rows[i] = {decreasing ? ~bits : bits, i};
  }
  std::vector<Digit> digits;
  append_digits(digits, 0);
  radix_sort(rows, digits);
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = rows[i].index;
  return order;
}

void setup_preprocess(const Eigen::VectorXd& start, const Eigen::VectorXd& event,
                      const Eigen::VectorXi& status, const Eigen::VectorXd& weight,
                      Eigen::VectorXd& event_sorted, Eigen::VectorXi& status_sorted,
                      Eigen::VectorXi& first, Eigen::VectorXi& last, Eigen::VectorXd& scaling,
                      Eigen::VectorXi& start_map, Eigen::VectorXi& event_map,
                      Eigen::VectorXi& event_order, Eigen::VectorXi& start_order) {
  const int n = static_cast<int>(status.size());
  const int rows = 2 * n;

  // The rows carry their keys through the sort, so the walk below reads them in
  // sorted order instead of gathering from the inputs.
  std::vector<SortRow> sorted(rows);
  const double minus_inf = -std::numeric_limits<double>::infinity();
  for (int i = 0; i < n; ++i) {
    // A NaN start means no start time, as for have_start_times: the row sorts
    // with those at minus infinity.
    sorted[i] = make_row(std::isnan(start[i]) ? minus_inf : start[i], -weight[i], 1, 1, i);
    sorted[n + i] = make_row(event[i], -weight[i], 0, 1 - status[i], n + i);
  }
  sort_rows(sorted);
  const std::uint64_t zero_weight = ordered_bits(-0.0);

  first.resize(n);
  event_map.resize(n);
  event_order.resize(n);
  start_order.resize(n);
  std::vector<int> start_map_by_start(n);

  int first_event = -1, run_length = 1, start_count = 0, stop_count = 0;
  bool have_previous = false;
  std::uint64_t previous_time = 0;
  for (int q = 0; q < rows; ++q) {
    const SortRow& row = sorted[q];
    if (row.pos < n) {
      start_order[start_count] = row.pos;
      start_map_by_start[start_count] = stop_count;
      ++start_count;
    } else {
      const int is_event = (row.flags & 2) ? 0 : 1;
      if (is_event) {
        if ((have_previous && previous_time < row.time) || row.neg_weight == zero_weight) {
          first_event += run_length;
          run_length = 1;
        } else {
          run_length += 1;
        }
      } else {
        first_event += run_length;
        run_length = 1;
      }
      first[stop_count] = first_event;
      event_map[stop_count] = start_count;
      event_order[stop_count] = row.pos - n;
      ++stop_count;
    }
    previous_time = row.time;
    have_previous = true;
  }

  // Only a stop row sorted before every start row (a stop not after its start)
  // leaves a group at position -1; the passes below would index with it.
  if (n > 0 && first[0] < 0) throw std::runtime_error("first_start disagrees with start_map");

  std::vector<int> start_map_by_obs(n);
  for (int m = 0; m < n; ++m) start_map_by_obs[start_order[m]] = start_map_by_start[m];

  status_sorted.resize(n);
  start_map.resize(n);
  event_sorted.resize(n);
  for (int k = 0; k < n; ++k) {
    status_sorted[k] = status[event_order[k]];
    start_map[k] = start_map_by_obs[event_order[k]];
    event_sorted[k] = event[event_order[k]];
  }

  last.resize(n);
  int last_event = n - 1;
  for (int k = n - 1; k >= 0; --k) {
    last[k] = last_event;
    if (first[k] == k) last_event = k - 1;
  }

  scaling.setZero(n);
  for (int k = 0; k < n;) {
    const int f = first[k], l = last[k];
    for (int j = 0; j <= l - f; ++j)
      scaling[f + j] = j / (static_cast<double>(l) + 1.0 - static_cast<double>(f));
    k = l + 1;
  }

  // Every observation must enter at a group boundary; the range test keeps a
  // start that does not precede its stop from reading past `first`.
  for (int k = 0; k < n; ++k) {
    const int s = start_map[k];
    if (s < 0 || s >= n || first[s] != s)
      throw std::runtime_error("first_start disagrees with start_map");
  }
}

void check_survival_data(const Eigen::VectorXd& start, const Eigen::VectorXd& event,
                         const Eigen::VectorXi& status, const Eigen::VectorXi& strata,
                         const Eigen::VectorXd& weight) {
  const Eigen::Index n = status.size();
  check_length("start", start.size(), n);
  check_length("event", event.size(), n);
  check_length("weight", weight.size(), n);
  if (strata.size() != 0) check_length("strata", strata.size(), n);
  if (2 * static_cast<std::int64_t>(n) >= 2147483647LL)
    throw std::invalid_argument("partlik: too many observations (2n must stay below 2^31)");

  for (Eigen::Index i = 0; i < strata.size(); ++i)
    if (strata[i] == std::numeric_limits<int>::min())
      throw std::invalid_argument(observation_error("strata is NA", i));
  for (Eigen::Index i = 0; i < n; ++i) {
    if (std::isnan(event[i])) throw std::invalid_argument(observation_error("event time is NaN", i));
    if (std::isnan(start[i])) throw std::invalid_argument(observation_error("start time is NaN", i));
    if (!(start[i] < event[i]))
      throw std::invalid_argument(observation_error("start time is not before the stop time", i));
    if (status[i] != 0 && status[i] != 1)
      throw std::invalid_argument(observation_error("status must be 0 or 1", i));
    if (!(weight[i] >= 0) || !std::isfinite(weight[i]))
      throw std::invalid_argument(
          observation_error("weight must be finite and non-negative", i));
  }
}
