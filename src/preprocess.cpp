// Owns the joint sort of start and stop rows, the tie groups and entry
// positions, the radix order of the concordance, and the checks of survival
// data.
#include "preprocess.h"

#include "errors.h"
#include "large_pages.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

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

// 2^11 counters stay in the first-level cache.
const int kMaxDigitBits = 11;

double from_ordered_bits(std::uint64_t u) {
  u = (u >> 63) ? (u & ~(std::uint64_t{1} << 63)) : ~u;
  double x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

// `bits` bits of a row's field, from `shift`.
struct Digit {
  int field;
  int shift;
  int bits;
};

// Rows of a sort, left uninitialised: every entry is written before it is read.
template <typename Row>
struct RowArray {
  static_assert(std::is_trivial<Row>::value, "rows are plain data");
  explicit RowArray(std::size_t m) : block(allocate_large(m * sizeof(Row))) {}
  RowArray(const RowArray&) = delete;
  RowArray& operator=(const RowArray&) = delete;
  ~RowArray() { release_large(block); }
  Row* get() const { return static_cast<Row*>(block.data); }
  Row& operator[](std::size_t i) const { return get()[i]; }
  LargeBlock block;
};

// The digits on which the rows differ, least significant first; neighbouring
// digits of one field that end up next to each other (the two flag bits when the
// weights are all equal) are merged into one pass.
template <typename Row>
std::vector<Digit> varying_digits(const Row* rows, std::size_t m,
                                  const std::vector<Digit>& digits) {
  std::uint64_t all_and[3] = {~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}};
  std::uint64_t any_or[3] = {0, 0, 0};
  for (std::size_t q = 0; q < m; ++q) {
    for (int f = 0; f < 3; ++f) {
      all_and[f] &= rows[q].field(f);
      any_or[f] |= rows[q].field(f);
    }
  }
  std::vector<Digit> kept;
  for (const Digit& d : digits) {
    const std::uint64_t mask = ((std::uint64_t{1} << d.bits) - 1) << d.shift;
    if (!((all_and[d.field] ^ any_or[d.field]) & mask)) continue;
    Digit* previous = kept.empty() ? nullptr : &kept.back();
    if (previous && previous->field == d.field && previous->shift + previous->bits == d.shift &&
        previous->bits + d.bits <= kMaxDigitBits)
      previous->bits += d.bits;
    else
      kept.push_back(d);
  }
  return kept;
}

template <typename Row>
std::uint64_t bucket(const Row& r, const Digit& d) {
  return (r.field(d.field) >> d.shift) & ((std::uint64_t{1} << d.bits) - 1);
}

// Counts into offsets: each bucket starts where the buckets before it end.
void to_offsets(std::vector<std::size_t>& counts) {
  std::size_t offset = 0;
  for (std::size_t& c : counts) {
    const std::size_t here = c;
    c = offset;
    offset += here;
  }
}

// A sort this long is spread over threads; a shorter one would spend more on
// starting them than it saves.
const std::size_t kThreadedSort = std::size_t{1} << 18;

// One pass of the sort on several threads: the rows are cut into one
// contiguous chunk per thread, each chunk counted on its own thread, and each
// bucket's rows placed chunk after chunk, so that the pass stays stable and
// its result is the one-thread result whatever the number of threads.
template <typename Row>
void threaded_pass(const Row* rows, Row* buffer, std::size_t m, const Digit& d,
                   const Workers& workers) {
  const int chunks = workers.threads_for(workers.threads);
  const std::size_t buckets = std::size_t{1} << d.bits;
  auto begin = [&](int c) {
    return m * static_cast<std::size_t>(c) / static_cast<std::size_t>(chunks);
  };
  std::vector<std::vector<std::size_t>> next(static_cast<std::size_t>(chunks),
                                             std::vector<std::size_t>(buckets, 0));
  parallel_for(workers, chunks, [&](int c, int) {
    std::size_t* count = next[static_cast<std::size_t>(c)].data();
    for (std::size_t q = begin(c); q < begin(c + 1); ++q) ++count[bucket(rows[q], d)];
  });
  std::size_t offset = 0;
  for (std::size_t b = 0; b < buckets; ++b)
    for (std::vector<std::size_t>& count : next) {
      const std::size_t here = count[b];
      count[b] = offset;
      offset += here;
    }
  parallel_for(workers, chunks, [&](int c, int) {
    std::size_t* place = next[static_cast<std::size_t>(c)].data();
    for (std::size_t q = begin(c); q < begin(c + 1); ++q)
      buffer[place[bucket(rows[q], d)]++] = rows[q];
  });
}

// Stable least-significant-digit-first radix sort of rows[0, m) on the given
// digits. On one thread the counts of every digit are taken in one read of the
// rows; on several, each pass counts its own chunks. Returns the array that
// holds the sorted rows (rows or buffer). The stop check is asked before
// every pass.
template <typename Row>
Row* radix_sort(Row* rows, Row* buffer, std::size_t m, const std::vector<Digit>& all_digits,
                const Workers& workers = Workers()) {
  const std::vector<Digit> digits = varying_digits(rows, m, all_digits);
  if (m >= kThreadedSort && workers.threads > 1) {
    for (const Digit& d : digits) {
      workers.check();
      threaded_pass(rows, buffer, m, d, workers);
      std::swap(rows, buffer);
    }
    return rows;
  }
  std::vector<std::vector<std::size_t>> start(digits.size());
  for (std::size_t d = 0; d < digits.size(); ++d)
    start[d].assign(std::size_t{1} << digits[d].bits, 0);
  for (std::size_t q = 0; q < m; ++q)
    for (std::size_t d = 0; d < digits.size(); ++d) ++start[d][bucket(rows[q], digits[d])];
  for (std::size_t d = 0; d < digits.size(); ++d) {
    to_offsets(start[d]);
    workers.check();
    std::size_t* next = start[d].data();
    for (std::size_t q = 0; q < m; ++q) buffer[next[bucket(rows[q], digits[d])]++] = rows[q];
    std::swap(rows, buffer);
  }
  return rows;
}

// Replaces each key by its rank among the distinct keys, which keeps every
// comparison between keys and leaves only a few varying bits for the radix
// passes; `by_rank` receives the distinct keys in increasing order. Worth it when
// the keys take few distinct values (tied times, the usual case of survival
// data); returns false, with the rows untouched, as soon as more than
// kMaxRankedKeys distinct values or more than one per eight rows turn up.
const std::size_t kMaxRankedKeys = std::size_t{1} << 16;

template <typename Row>
bool rank_keys(Row* rows, std::size_t m, std::uint64_t Row::*key,
               std::vector<std::uint64_t>& by_rank) {
  const std::size_t limit = std::min(kMaxRankedKeys, m / 8);
  if (limit == 0) return false;
  // Open addressing, at most half full; slot values index `distinct`.
  std::size_t size = 64;
  while (size < 2 * limit) size *= 2;
  const int shift = 64 - static_cast<int>(std::log2(static_cast<double>(size)));
  const std::uint32_t empty = ~std::uint32_t{0};
  std::vector<std::uint32_t> slot(size, empty);
  std::vector<std::uint64_t> distinct;
  auto find = [&](std::uint64_t k) {
    std::size_t h = static_cast<std::size_t>((k * 0x9E3779B97F4A7C15ULL) >> shift);
    while (slot[h] != empty && distinct[slot[h]] != k) h = (h + 1) & (size - 1);
    return h;
  };
  for (std::size_t q = 0; q < m; ++q) {
    const std::size_t h = find(rows[q].*key);
    if (slot[h] != empty) continue;
    if (distinct.size() == limit) return false;
    slot[h] = static_cast<std::uint32_t>(distinct.size());
    distinct.push_back(rows[q].*key);
  }
  std::vector<std::uint32_t> by_value(distinct.size());
  for (std::uint32_t j = 0; j < by_value.size(); ++j) by_value[j] = j;
  std::sort(by_value.begin(), by_value.end(),
            [&](std::uint32_t a, std::uint32_t b) { return distinct[a] < distinct[b]; });
  std::vector<std::uint64_t> rank(distinct.size());
  by_rank.resize(distinct.size());
  for (std::uint32_t r = 0; r < by_value.size(); ++r) {
    rank[by_value[r]] = r;
    by_rank[r] = distinct[by_value[r]];
  }
  for (std::size_t q = 0; q < m; ++q) rows[q].*key = rank[slot[find(rows[q].*key)]];
  return true;
}

// The digits of a 64-bit field, least significant first.
void append_digits(std::vector<Digit>& digits, int field) {
  for (int shift = 0; shift < 64; shift += kMaxDigitBits)
    digits.push_back({field, shift, std::min(kMaxDigitBits, 64 - shift)});
}

void check_length(const char* name, Eigen::Index len, Eigen::Index n) {
  if (len != n)
    partlik_detail::fail(std::string(name) + " has " + std::to_string(len) +
                         " entries but status has " + std::to_string(n));
}

}  // namespace

namespace {

SortRow make_row(double time, double neg_weight, int is_start, int not_event, int pos) {
  return {ordered_bits(time), ordered_bits(neg_weight),
          static_cast<std::uint32_t>((is_start != 0) | ((not_event != 0) << 1)), pos};
}

// Least significant first: is_start, neg_weight, not_event, time. The rows start
// in position order, so stability supplies the final tie-break by position.
// Returns the array holding the sorted rows, whose times may have been replaced
// by their ranks: then `time_by_rank` holds the time keys in increasing order,
// and it is empty otherwise.
SortRow* sort_rows(SortRow* rows, SortRow* buffer, std::size_t m,
                   std::vector<std::uint64_t>& time_by_rank, const Workers& workers) {
  std::vector<Digit> digits = {{2, 0, 1}};
  append_digits(digits, 1);
  digits.push_back({2, 1, 1});
  append_digits(digits, 0);
  workers.check();
  if (!rank_keys(rows, m, &SortRow::time, time_by_rank)) time_by_rank.clear();
  return radix_sort(rows, buffer, m, digits, workers);
}

}  // namespace

std::vector<int> radix_order(const Eigen::VectorXd& key, bool decreasing,
                             std::vector<int>* dense_rank, const Workers& workers) {
  const int n = static_cast<int>(key.size());
  RowArray<KeyIndex> rows(n), buffer(n);
  for (int i = 0; i < n; ++i) {
    const std::uint64_t bits = ordered_bits(key[i]);
    rows[i] = {decreasing ? ~bits : bits, i};
  }
  std::vector<Digit> digits;
  append_digits(digits, 0);
  std::vector<std::uint64_t> unused;
  rank_keys(rows.get(), n, &KeyIndex::key, unused);
  const KeyIndex* sorted = radix_sort(rows.get(), buffer.get(), n, digits, workers);
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = sorted[i].index;
  if (dense_rank) {
    // Equal keys keep equal images, ranked or not.
    dense_rank->assign(n, 0);
    for (int q = 1; q < n; ++q)
      (*dense_rank)[q] = (*dense_rank)[q - 1] + (sorted[q].key != sorted[q - 1].key ? 1 : 0);
  }
  return order;
}

namespace {

// Every observation's start row and stop row, sorted jointly: by time; then
// events before censored rows and start rows; within each, the heaviest
// first; a stop row before a start row of equal weight; then input order.
// The rows carry their keys through the sort, so the walk below reads them
// in sorted order instead of gathering from the inputs; the stop times come
// back through time_by_rank where the sort ranked the keys.
const SortRow* sort_start_and_stop_rows(const SurvivalColumns& d, RowArray<SortRow>& rows,
                                        RowArray<SortRow>& buffer,
                                        std::vector<std::uint64_t>& time_by_rank,
                                        const Workers& workers) {
  const int n = static_cast<int>(d.status.size());
  const double minus_inf = -std::numeric_limits<double>::infinity();
  for (int i = 0; i < n; ++i) {
    // A NaN start means no start time: the row sorts with those at minus infinity.
    rows[i] = make_row(std::isnan(d.start[i]) ? minus_inf : d.start[i], -d.weight[i], 1, 1, i);
    rows[n + i] = make_row(d.event[i], -d.weight[i], 0, 1 - d.status[i], n + i);
  }
  return sort_rows(rows.get(), buffer.get(), 2 * static_cast<std::size_t>(n), time_by_rank,
                   workers);
}

// A stop row's time read back from its key rather than gathered from the
// input at random; the key of a zero does not keep its sign, so zeros alone
// are read from the input.
double stop_time(const SortRow& row, const std::vector<std::uint64_t>& time_by_rank,
                 const SurvivalColumns& d, int i) {
  const double t = from_ordered_bits(time_by_rank.empty() ? row.time : time_by_rank[row.time]);
  return t == 0.0 ? d.event[i] : t;
}

// Reads the sorted rows in order. A start row records how many stop rows came
// before it, which is its observation's entry position. A stop row takes the
// next event-order position and joins the tie group of the row before it when
// both are events of positive weight at the same time. The walk's state is
// kept in locals, which the stores into the outputs cannot alias.
void walk_sorted_rows(const SortRow* sorted, const SurvivalColumns& d,
                      const std::vector<std::uint64_t>& time_by_rank, SortedRows& out) {
  const int n = static_cast<int>(d.status.size());
  // A start that does not sort before its own stop leaves -1, which
  // check_entries refuses.
  std::vector<int> entry_position(static_cast<std::size_t>(n), -1);
  out.first.resize(n);
  out.event_order.resize(n);
  out.status.resize(n);
  out.event_time.resize(n);
  out.start_map.resize(n);
  int* first = out.first.data();
  int* event_order = out.event_order.data();
  int* status = out.status.data();
  int* start_map = out.start_map.data();
  double* event_time = out.event_time.data();
  const std::uint64_t zero_weight = ordered_bits(-0.0);
  int group = -1, run_length = 1, stops = 0;
  std::uint64_t previous_time = 0;
  bool have_previous = false;
  for (int q = 0; q < 2 * n; ++q) {
    const SortRow& row = sorted[q];
    if (row.pos < n) {
      entry_position[static_cast<std::size_t>(row.pos)] = stops;
    } else {
      const bool event = !(row.flags & 2);
      if (!event || (have_previous && previous_time < row.time) || row.neg_weight == zero_weight) {
        group += run_length;
        run_length = 1;
      } else {
        ++run_length;
      }
      const int i = row.pos - n;
      first[stops] = group;
      event_order[stops] = i;
      status[stops] = event;
      event_time[stops] = stop_time(row, time_by_rank, d, i);
      start_map[stops] = entry_position[static_cast<std::size_t>(i)];
      ++stops;
    }
    previous_time = row.time;
    have_previous = true;
  }
}

// The last position of every position's tie group.
void close_groups(SortedRows& s) {
  const int n = static_cast<int>(s.first.size());
  s.last.resize(n);
  int last = n - 1;
  for (int k = n - 1; k >= 0; --k) {
    s.last[k] = last;
    if (s.first[k] == k) last = k - 1;
  }
}

// Efron's fraction j / m of the j-th of a group's m rows.
void efron_fractions(SortedRows& s) {
  const int n = static_cast<int>(s.first.size());
  s.scaling.resize(n);
  for (int f = 0; f < n; f = s.last[f] + 1) {
    const double m = static_cast<double>(s.last[f]) + 1.0 - static_cast<double>(f);
    for (int j = 0; j <= s.last[f] - f; ++j) s.scaling[f + j] = j / m;
  }
}

// Every observation must enter at a group boundary. Only a stop that does not
// follow its own start leaves an entry outside 0 .. n - 1, or a first group
// at -1, and the passes after would index with it.
void check_entries(const SortedRows& s) {
  const int n = static_cast<int>(s.first.size());
  const char* const message = "first_start disagrees with start_map";
  if (n > 0 && s.first[0] < 0) throw std::runtime_error(message);
  for (int k = 0; k < n; ++k) {
    const int p = s.start_map[k];
    if (p < 0 || p >= n || s.first[p] != p) throw std::runtime_error(message);
  }
}

}  // namespace

SortedRows sort_survival_rows(const SurvivalColumns& data, const Workers& workers) {
  const int n = static_cast<int>(data.status.size());
  SortedRows out;
  std::vector<std::uint64_t> time_by_rank;
  {
    const std::size_t rows_sorted = 2 * static_cast<std::size_t>(n);
    RowArray<SortRow> rows(rows_sorted), buffer(rows_sorted);
    const SortRow* sorted = sort_start_and_stop_rows(data, rows, buffer, time_by_rank, workers);
    walk_sorted_rows(sorted, data, time_by_rank, out);
  }
  check_entries(out);
  close_groups(out);
  efron_fractions(out);
  return out;
}

void check_survival_data(ConstVecRef start, ConstVecRef event, ConstIntRef status,
                         ConstIntRef strata, ConstVecRef weight) {
  const Eigen::Index n = status.size();
  check_length("start", start.size(), n);
  check_length("event", event.size(), n);
  check_length("weight", weight.size(), n);
  if (strata.size() != 0) check_length("strata", strata.size(), n);
  if (2 * static_cast<std::int64_t>(n) >= 2147483647LL)
    partlik_detail::fail("too many observations (2n must stay below 2^31)");

  for (Eigen::Index i = 0; i < strata.size(); ++i)
    if (strata[i] == std::numeric_limits<int>::min())
      partlik_detail::fail_at("strata is NA", static_cast<long>(i));
  for (Eigen::Index i = 0; i < n; ++i) {
    if (std::isnan(event[i])) partlik_detail::fail_at("event time is NaN", static_cast<long>(i));
    if (std::isnan(start[i])) partlik_detail::fail_at("start time is NaN", static_cast<long>(i));
    if (!(start[i] < event[i]))
      partlik_detail::fail_at("start time is not before the stop time", static_cast<long>(i));
    if (status[i] != 0 && status[i] != 1)
      partlik_detail::fail_at("status must be 0 or 1", static_cast<long>(i));
    if (!(weight[i] >= 0) || !std::isfinite(weight[i]))
      partlik_detail::fail_at("weight must be finite and non-negative", static_cast<long>(i));
  }
}
