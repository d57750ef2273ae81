// The joint sort of start and stop rows, tie groups and index maps, and the
// model members built from them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "check.h"
#include "model.h"

namespace {

const double inf = std::numeric_limits<double>::infinity();

Eigen::VectorXd dvec(std::vector<double> v) {
  return Eigen::Map<Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}
Eigen::VectorXi ivec(std::vector<int> v) {
  return Eigen::Map<Eigen::VectorXi>(v.data(), static_cast<Eigen::Index>(v.size()));
}

struct Sorted {
  PageVector<double> event_sorted, scaling;
  PageVector<int> status_sorted, first, last, start_map, event_map, event_order, start_order;
};

Sorted preprocess(const Eigen::VectorXd& start, const Eigen::VectorXd& event,
                  const Eigen::VectorXi& status, const Eigen::VectorXd& weight) {
  Sorted s;
  setup_preprocess(start, event, status, weight, s.event_sorted, s.status_sorted, s.first,
                   s.last, s.scaling, s.start_map, s.event_map, s.event_order, s.start_order);
  return s;
}

// The five observations with a tie at time 3, left truncation and a censored row.
struct Example {
  Eigen::VectorXd start = dvec({0, 0, 2, 1, 2});
  Eigen::VectorXd event = dvec({3, 1, 3, 3, 4});
  Eigen::VectorXi status = ivec({1, 0, 1, 0, 1});
  Eigen::VectorXd weight = dvec({1, 1, 2, 1, 1});
};

void worked_example() {
  Example d;
  const Sorted s = preprocess(d.start, d.event, d.status, d.weight);
  CHECK_VEC(s.event_order, ivec({1, 2, 0, 3, 4}), 0);
  CHECK_VEC(s.start_order, ivec({0, 1, 3, 2, 4}), 0);
  CHECK_VEC(s.status_sorted, ivec({0, 1, 1, 0, 1}), 0);
  CHECK_VEC(s.first, ivec({0, 1, 1, 3, 4}), 0);
  CHECK_VEC(s.last, ivec({0, 2, 2, 3, 4}), 0);
  CHECK_VEC(s.scaling, dvec({0, 0, 0.5, 0, 0}), 0);
  CHECK_VEC(s.event_map, ivec({2, 5, 5, 5, 5}), 0);
  CHECK_VEC(s.start_map, ivec({0, 1, 0, 1, 1}), 0);
  CHECK_VEC(s.event_sorted, dvec({1, 3, 3, 3, 4}), 0);

  // The row order itself: keys least significant first, time last.
  Eigen::VectorXd time(10), neg_weight(10);
  Eigen::VectorXi not_event(10), is_start(10);
  for (int i = 0; i < 5; ++i) {
    time[i] = d.start[i];
    time[5 + i] = d.event[i];
    neg_weight[i] = neg_weight[5 + i] = -d.weight[i];
    not_event[i] = 1;
    not_event[5 + i] = 1 - d.status[i];
    is_start[i] = 1;
    is_start[5 + i] = 0;
  }
  CHECK_VEC(lexsort(is_start, neg_weight, not_event, time),
            (std::vector<int>{0, 1, 6, 3, 2, 4, 7, 5, 8, 9}), 0);
}

// lexsort against a comparison sort written from its definition, on keys that
// span signs, zeros of both signs, infinities, subnormals and huge values, with
// many duplicates so that every tie-break is exercised. Times drawn from the
// pool alone take few distinct values (the sort ranks them first); with
// continuous times mixed in they take many.
void lexsort_against_comparison_sort() {
  std::mt19937 gen(7);
  const std::vector<double> pool = {-inf, -1e300, -3.5, -1.0, -0.0, 0.0, 4.9e-324, 1e-310,
                                    0.25, 1.0, 1.0 + 1e-15, 2.0, 1e17, 1e300, inf};
  std::uniform_int_distribution<int> pick(0, static_cast<int>(pool.size()) - 1), bit(0, 1);
  std::uniform_real_distribution<double> continuous(-10.0, 10.0);
  // 200000 rows take the sort's scratch arrays past the size mapped on their own.
  for (int m : {1, 2, 17, 5000, -5000, -200000}) {
    const bool many_times = m < 0;
    m = std::abs(m);
    Eigen::VectorXd time(m), neg_weight(m);
    Eigen::VectorXi not_event(m), is_start(m);
    for (int p = 0; p < m; ++p) {
      time[p] = many_times && bit(gen) ? continuous(gen) : pool[pick(gen)];
      neg_weight[p] = -std::fabs(pool[pick(gen) % 8]);
      not_event[p] = bit(gen);
      is_start[p] = bit(gen);
    }
    std::vector<int> expected(m);
    for (int p = 0; p < m; ++p) expected[p] = p;
    std::sort(expected.begin(), expected.end(), [&](int a, int b) {
      if (time[a] != time[b]) return time[a] < time[b];
      if (not_event[a] != not_event[b]) return not_event[a] < not_event[b];
      if (neg_weight[a] != neg_weight[b]) return neg_weight[a] < neg_weight[b];
      if (is_start[a] != is_start[b]) return is_start[a] < is_start[b];
      return a < b;
    });
    CHECK_VEC(lexsort(is_start, neg_weight, not_event, time), expected, 0);
  }
}

// Scratch arrays hold what is written, whichever way they are allocated; large
// ones start on a 2 MB boundary.
void scratch_arrays() {
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{1000},
                            std::size_t{1} << 20, (std::size_t{3} << 20) + 7}) {
    PageArray<int> a(count);
    for (std::size_t i = 0; i < count; ++i) a[i] = static_cast<int>(i * 7 + 1);
    bool ok = true;
    for (std::size_t i = 0; i < count; ++i) ok = ok && a[i] == static_cast<int>(i * 7 + 1);
    CHECK(ok);
    if (count * sizeof(int) >= (std::size_t{1} << 21))
      CHECK(reinterpret_cast<std::uintptr_t>(a.get()) % (std::size_t{1} << 21) == 0);
  }
}

// The model's vectors: resized, filled through Eigen, moved without copying.
void page_vectors() {
  PageVector<double> a;
  CHECK(a.size() == 0);
  for (Eigen::Index n : {Eigen::Index{5}, Eigen::Index{1} << 19}) {
    a.resize(n);
    a.setLinSpaced(n, 0.0, static_cast<double>(n - 1));
    CHECK(a.size() == n && a[n - 1] == static_cast<double>(n - 1) && a.sum() == a.size() * (n - 1) / 2.0);
    if (n >= (Eigen::Index{1} << 18))
      CHECK(reinterpret_cast<std::uintptr_t>(a.data()) % (std::size_t{1} << 21) == 0);
  }
  const double* data = a.data();
  PageVector<double> b(std::move(a));
  CHECK(b.data() == data && a.size() == 0 && a.data() == nullptr);
  PageVector<double> c;
  c.resize(3);
  c = std::move(b);
  CHECK(c.data() == data && b.size() == 0);
  c.resize(c.size());  // same length: the contents stay
  CHECK(c.data() == data && c[7] == 7.0);
  Eigen::VectorXd twice = 2.0 * c;
  CHECK(twice[7] == 14.0);
}

void second_worked_example() {
  // No start times, a zero-weight event tied with the others at time 3.
  const Sorted s = preprocess(dvec({-inf, -inf, -inf, -inf, -inf}), dvec({3, 1, 3, 3, 3}),
                              ivec({1, 0, 1, 0, 1}), dvec({1, 1, 2, 1, 0}));
  CHECK_VEC(s.event_order, ivec({1, 2, 0, 4, 3}), 0);
  CHECK_VEC(s.first, ivec({0, 1, 1, 3, 4}), 0);
  CHECK_VEC(s.last, ivec({0, 2, 2, 3, 4}), 0);
  CHECK_VEC(s.scaling, dvec({0, 0, 0.5, 0, 0}), 0);
  CHECK_VEC(s.start_order, ivec({2, 0, 1, 3, 4}), 0);
  CHECK_VEC(s.event_map, ivec({5, 5, 5, 5, 5}), 0);
  CHECK_VEC(s.start_map, ivec({0, 0, 0, 0, 0}), 0);
  CHECK_VEC(s.status_sorted, ivec({0, 1, 1, 1, 0}), 0);
  CHECK_VEC(s.event_sorted, dvec({1, 3, 3, 3, 3}), 0);
}

void empty_data() {
  const Eigen::VectorXd none(0);
  const Sorted s = preprocess(none, none, Eigen::VectorXi(0), none);
  CHECK(s.event_order.size() == 0 && s.start_order.size() == 0 && s.first.size() == 0 &&
        s.last.size() == 0 && s.scaling.size() == 0 && s.event_map.size() == 0 &&
        s.start_map.size() == 0 && s.event_sorted.size() == 0 && s.status_sorted.size() == 0);
  Partlik m(none, none, Eigen::VectorXi(0), none, true);
  CHECK(!m.have_start_times);
  CHECK(m.compute_deviance(none, none) == 0.0);
  CHECK(m.loglik_sat == 0.0);
}

void no_start_times() {
  const Sorted s = preprocess(dvec({-inf, -inf, -inf, -inf}), dvec({4, 2, 2, 7}),
                              ivec({1, 1, 0, 1}), dvec({1, 1, 1, 1}));
  CHECK_VEC(s.event_map, ivec({4, 4, 4, 4}), 0);
  CHECK_VEC(s.start_map, ivec({0, 0, 0, 0}), 0);
  CHECK_VEC(s.event_order, ivec({1, 2, 0, 3}), 0);
}

void weights_three_one_zero_in_any_order() {
  // Three events at time 2 with weights 3, 1 and 0, and one later event.
  std::vector<int> perm = {0, 1, 2};
  const double w[] = {3, 1, 0};
  do {
    Eigen::VectorXd weight(4);
    for (int i = 0; i < 3; ++i) weight[i] = w[perm[i]];
    weight[3] = 1;
    const Sorted s = preprocess(dvec({-inf, -inf, -inf, -inf}), dvec({2, 2, 2, 5}),
                                ivec({1, 1, 1, 1}), weight);
    std::vector<double> sorted_weight;
    for (int k = 0; k < 4; ++k) sorted_weight.push_back(weight[s.event_order[k]]);
    CHECK_VEC(sorted_weight, dvec({3, 1, 0, 1}), 0);
    CHECK_VEC(s.first, ivec({0, 0, 2, 3}), 0);
    CHECK_VEC(s.last, ivec({1, 1, 2, 3}), 0);
    CHECK_VEC(s.scaling, dvec({0, 0.5, 0, 0}), 0);
  } while (std::next_permutation(perm.begin(), perm.end()));
}

void censored_stop_and_start_at_one_time() {
  // Observation 0 is censored at 2, when observation 1 enters.
  Sorted s = preprocess(dvec({-inf, 2, -inf}), dvec({2, 5, 4}), ivec({0, 1, 1}),
                        dvec({1, 1, 1}));
  CHECK_VEC(s.event_order, ivec({0, 2, 1}), 0);
  CHECK_VEC(s.start_order, ivec({0, 2, 1}), 0);
  CHECK_VEC(s.start_map, ivec({0, 0, 1}), 0);  // the entering observation counts the stop
  CHECK_VEC(s.event_map, ivec({2, 3, 3}), 0);
  // A heavier entrant sorts before the censored row instead.
  s = preprocess(dvec({-inf, 2, -inf}), dvec({2, 5, 4}), ivec({0, 1, 1}), dvec({1, 2, 1}));
  CHECK_VEC(s.start_map, ivec({0, 0, 0}), 0);
  CHECK_VEC(s.event_map, ivec({3, 3, 3}), 0);
}

void identical_observations_keep_input_order() {
  const Sorted s = preprocess(dvec({1, 0, 1, 1}), dvec({4, 2, 4, 4}), ivec({1, 0, 1, 1}),
                              dvec({2, 1, 2, 2}));
  CHECK_VEC(s.event_order, ivec({1, 0, 2, 3}), 0);
  CHECK_VEC(s.start_order, ivec({1, 0, 2, 3}), 0);
}

void tie_group_fractions() {
  const Sorted s = preprocess(dvec({-inf, -inf, -inf, -inf, -inf}), dvec({1, 6, 6, 6, 6}),
                              ivec({1, 1, 1, 1, 1}), dvec({1, 1, 1, 1, 1}));
  CHECK_VEC(s.scaling, dvec({0, 0, 0.25, 0.5, 0.75}), 1e-15);
  CHECK_VEC(s.first, ivec({0, 1, 1, 1, 1}), 0);
  CHECK_VEC(s.last, ivec({0, 4, 4, 4, 4}), 0);
}

// Checks the maps against risk sets read directly from the data: for every
// event position with a positive weight, the start/stop sums through the maps
// count exactly the observations with start < t <= stop, and each observation
// is at risk at exactly the event positions between start_map and last.
void maps_against_direct_risk_sets() {
  std::mt19937 gen(20240611);
  std::uniform_int_distribution<int> stop_time(1, 12), entry(0, 3), coin(0, 2);
  const int n = 300;
  Eigen::VectorXd start(n), event(n), weight(n);
  Eigen::VectorXi status(n);
  for (int i = 0; i < n; ++i) {
    event[i] = stop_time(gen);
    const int e = entry(gen);
    start[i] = e == 0 ? -inf : event[i] - e - (coin(gen) == 0 ? 0.5 : 0.0);
    status[i] = coin(gen) > 0 ? 1 : 0;
    weight[i] = coin(gen) == 0 ? 0.0 : 0.5 + coin(gen);
  }
  const Sorted s = preprocess(start, event, status, weight);

  bool invariants = true, risk_sets = true, at_risk = true;
  std::vector<int> seen(n, 0);
  for (int k = 0; k < n; ++k) {
    ++seen[s.event_order[k]];
    invariants = invariants && s.first[k] <= k && k <= s.last[k] &&
                 s.first[s.first[k]] == s.first[k] && s.start_map[k] >= 0 &&
                 s.start_map[k] < n && s.first[s.start_map[k]] == s.start_map[k] &&
                 (k == 0 || s.event_map[k] >= s.event_map[k - 1]) &&
                 s.event_sorted[k] == event[s.event_order[k]] &&
                 s.status_sorted[k] == status[s.event_order[k]] &&
                 std::fabs(s.scaling[k] - double(k - s.first[k]) /
                                              double(s.last[k] - s.first[k] + 1)) < 1e-15;
    if (s.first[k] == k) continue;
    // Inside a group: one time, all events with positive weight.
    invariants = invariants && s.event_sorted[k] == s.event_sorted[s.first[k]] &&
                 s.status_sorted[k] == 1 && weight[s.event_order[k]] > 0;
  }
  for (int i = 0; i < n; ++i) invariants = invariants && seen[i] == 1;

  // With x = 1 the reverse event sum at first[k] is n - first[k] and the reverse
  // start sum at event_map[k] is n - event_map[k].
  for (int k = 0; k < n; ++k) {
    if (s.status_sorted[k] != 1 || weight[s.event_order[k]] <= 0) continue;
    const double t = s.event_sorted[k];
    int direct = 0;
    for (int i = 0; i < n; ++i) direct += (start[i] < t && t <= event[i]) ? 1 : 0;
    risk_sets = risk_sets && direct == (n - s.first[k]) - (n - s.event_map[k]);
  }
  for (int k = 0; k < n; ++k) {
    const int i = s.event_order[k];
    for (int q = 0; q < n; ++q) {
      if (s.status_sorted[q] != 1 || weight[s.event_order[q]] <= 0) continue;
      const double t = s.event_sorted[q];
      const bool by_map = s.start_map[k] <= q && q <= s.last[k];
      at_risk = at_risk && by_map == (start[i] < t && t <= event[i]);
    }
  }
  CHECK(invariants);
  CHECK(risk_sets);
  CHECK(at_risk);
}

// event_sorted is read back from the sort keys: every time, zeros with their
// sign included, must come back bit for bit, whether the sort ranked the times
// (few distinct values) or not.
void event_sorted_bit_for_bit() {
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> continuous(-3.0, 3.0);
  const std::vector<double> pool = {-0.0, 0.0, -1e-300, 4.9e-324, -2.5, 1.0, 1e300, 7.25};
  std::uniform_int_distribution<int> pick(0, static_cast<int>(pool.size()) - 1), coin(0, 1);
  for (bool many_times : {false, true}) {
    const int n = 4000;
    Eigen::VectorXd start = Eigen::VectorXd::Constant(n, -inf), event(n), weight(n);
    Eigen::VectorXi status(n);
    for (int i = 0; i < n; ++i) {
      event[i] = many_times && coin(gen) ? continuous(gen) : pool[pick(gen)];
      status[i] = coin(gen);
      weight[i] = 1.0;
    }
    const Sorted s = preprocess(start, event, status, weight);
    bool same = true;
    for (int k = 0; k < n; ++k) {
      const double want = event[s.event_order[k]];
      same = same && s.event_sorted[k] == want &&
             std::signbit(s.event_sorted[k]) == std::signbit(want);
    }
    CHECK(same);
  }
}

void broken_preconditions_are_refused() {
  const std::string message = "first_start disagrees with start_map";
  // A start after its stop, the stop row sorting before every start row.
  CHECK_THROWS(preprocess(dvec({5, 2, 1}), dvec({1, 4, 3}), ivec({1, 1, 0}), dvec({1, 1, 1})),
               message);
  // A start after every stop: its start row would map past the last position.
  const int n = 40;
  Eigen::VectorXd start(n), event(n), weight = Eigen::VectorXd::Ones(n);
  Eigen::VectorXi status = Eigen::VectorXi::Ones(n);
  for (int i = 0; i < n; ++i) {
    start[i] = 0;
    event[i] = 1 + i % 7;
  }
  start[17] = 100;
  CHECK_THROWS(preprocess(start, event, status, weight), message);

  // NaN stop times and weights: the sort stays well defined, so the result is
  // either a complete ordering or the consistency error.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  start[17] = 0;
  for (int i : {3, 11, 29}) event[i] = nan;
  for (int i : {5, 30}) weight[i] = nan;
  try {
    const Sorted s = preprocess(start, event, status, weight);
    std::vector<int> order(s.event_order.data(), s.event_order.data() + n);
    std::sort(order.begin(), order.end());
    bool permutation = true;
    for (int i = 0; i < n; ++i) permutation = permutation && order[i] == i;
    CHECK(permutation);
  } catch (const std::exception& e) {
    CHECK(message == e.what());
  }
}

void nan_start_means_no_start_time() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Example d;
  Partlik plain(dvec({-inf, -inf, -inf, -inf, -inf}), d.event, d.status, d.weight, false);
  Partlik with_nan(dvec({nan, -inf, nan, -inf, -inf}), d.event, d.status, d.weight, false);
  CHECK(!plain.have_start_times);
  CHECK(!with_nan.have_start_times);
  CHECK_VEC(with_nan.event_order, plain.event_order, 0);
  CHECK_VEC(with_nan.start_map, plain.start_map, 0);
  Partlik one_start(dvec({-inf, -inf, 2, -inf, -inf}), d.event, d.status, d.weight, false);
  CHECK(one_start.have_start_times);
  const double lowest = std::numeric_limits<double>::lowest();
  Partlik lowest_start(dvec({lowest, -inf, -inf, -inf, -inf}), d.event, d.status, d.weight, false);
  CHECK(lowest_start.have_start_times);
}

void model_members_and_buffers() {
  Example d;
  Partlik m(d.start, d.event, d.status, d.weight, true);
  const int n = 5;
  CHECK(m.have_start_times && m.efron);
  CHECK(m.eta.size() == 0);
  CHECK_VEC(m.gradient, Eigen::VectorXd::Zero(n), 0);
  CHECK_VEC(m.diag_hessian, Eigen::VectorXd::Zero(n), 0);
  CHECK_VEC(m.start, d.start, 0);
  CHECK_VEC(m.event, d.event, 0);
  CHECK_VEC(m.status, d.status, 0);
  CHECK_VEC(m.sample_weight, d.weight, 0);

  const CoxContext ctx = m.get_context();
  CHECK(ctx.status.data() == m.status_sorted.data() && ctx.event_order.data() == m.event_order.data() &&
        ctx.start_order.data() == m.start_order.data() && ctx.first.data() == m.first.data() &&
        ctx.last.data() == m.last.data() && ctx.scaling.data() == m.scaling.data() &&
        ctx.event_map.data() == m.event_map.data() && ctx.start_map.data() == m.start_map.data());
  CHECK(ctx.have_start_times == m.have_start_times && ctx.efron == m.efron);

  // Whatever the buffers hold, setup_buffers leaves zeros of the fixed sizes.
  m.compute_deviance(dvec({0.3, -1, 2, 0.5, 0}), d.weight);
  for (int size : {n, 3}) {
    m.setup_buffers(size);
    bool ok = true;
    for (const WorkBuffer* v : {&m.risk_term1, &m.risk_term2, &m.moment_buffer,
                                &m.tie_weight_mean, &m.weighted_risk, &m.gradient,
                                &m.diag_hessian, &m.hessian_diag_part, &m.matvec_buffer})
      ok = ok && v->size() == size && v->isZero(0);
    auto all = [&](const std::vector<WorkBuffer>& b, std::size_t count, int len) {
      bool good = b.size() == count;
      for (const WorkBuffer& v : b) good = good && v.size() == len && v.isZero(0);
      return good;
    };
    ok = ok && all(m.event_order_copies, 3, size) && all(m.forward_cumsum_buffers, 5, size + 1) &&
         all(m.reverse_cumsum_buffers, 4, size + 1) && all(m.risk_sum_buffers, 2, size);
    CHECK(ok);
  }
}

}  // namespace

int main() {
  worked_example();
  lexsort_against_comparison_sort();
  scratch_arrays();
  page_vectors();
  second_worked_example();
  empty_data();
  no_start_times();
  weights_three_one_zero_in_any_order();
  censored_stop_and_start_at_one_time();
  identical_observations_keep_input_order();
  tie_group_fractions();
  maps_against_direct_risk_sets();
  event_sorted_bit_for_bit();
  broken_preconditions_are_refused();
  nan_start_means_no_start_time();
  model_members_and_buffers();
  return check::finish();
}
