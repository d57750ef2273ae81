// The joint sort of start and stop rows, tie groups and index maps, and the
// model's entry lists built from them.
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

// SortedRows as Eigen vectors, for the checks.
struct Sorted {
  Eigen::VectorXd event_time, scaling;
  Eigen::VectorXi status, first, last, start_map, event_order;
};

Sorted preprocess(const Eigen::VectorXd& start, const Eigen::VectorXd& event,
                  const Eigen::VectorXi& status, const Eigen::VectorXd& weight,
                  const Workers& workers = Workers()) {
  const SortedRows s = sort_survival_rows({start, event, status, weight}, workers);
  return Sorted{s.event_time.vec(), s.scaling.vec(),   s.status.vec(),     s.first.vec(),
                s.last.vec(),       s.start_map.vec(), s.event_order.vec()};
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
  CHECK_VEC(s.status, ivec({0, 1, 1, 0, 1}), 0);
  CHECK_VEC(s.first, ivec({0, 1, 1, 3, 4}), 0);
  CHECK_VEC(s.last, ivec({0, 2, 2, 3, 4}), 0);
  CHECK_VEC(s.scaling, dvec({0, 0, 0.5, 0, 0}), 0);
  CHECK_VEC(s.start_map, ivec({0, 1, 0, 1, 1}), 0);
  CHECK_VEC(s.event_time, dvec({1, 3, 3, 3, 4}), 0);
}

// The orders of the joint sort against a comparison sort of the rows written
// from its definition (time, then events first, heavier first, stops before
// starts, then row position), on times that span signs, zeros of both signs,
// subnormals and near-ties, with many duplicates so that every tie-break is
// exercised. Times drawn from the pool alone take few distinct values (the
// sort ranks them first); with continuous times mixed in they take many.
void orders_against_comparison_sort() {
  std::mt19937 gen(7);
  const std::vector<double> pool = {-3.5, -1.0, -0.0, 0.0, 4.9e-324, 1e-310,
                                    0.25, 1.0, 1.0 + 1e-15, 2.0};
  const std::vector<double> weights = {0.0, 0.5, 1.0, 3.0};
  std::uniform_int_distribution<int> pick(0, static_cast<int>(pool.size()) - 1), bit(0, 1),
      quarter(0, 3);
  std::uniform_real_distribution<double> continuous(-10.0, 10.0);
  for (int n : {1, 2, 17, 5000, -5000, -100000}) {
    const bool many_times = n < 0;
    n = std::abs(n);
    Eigen::VectorXd start(n), event(n), weight(n);
    Eigen::VectorXi status(n);
    for (int i = 0; i < n; ++i) {
      const double t = many_times && bit(gen) ? continuous(gen) : pool[pick(gen)];
      start[i] = bit(gen) ? -inf : t;
      event[i] = start[i] == -inf ? t : t + 0.5 * (1 + quarter(gen));
      weight[i] = weights[quarter(gen)];
      status[i] = bit(gen);
    }
    struct Row {
      double time, neg_weight;
      int not_event, is_start, pos;
    };
    std::vector<Row> rows;
    for (int i = 0; i < n; ++i) rows.push_back({start[i], -weight[i], 1, 1, i});
    for (int i = 0; i < n; ++i) rows.push_back({event[i], -weight[i], 1 - status[i], 0, n + i});
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      if (a.time != b.time) return a.time < b.time;
      if (a.not_event != b.not_event) return a.not_event < b.not_event;
      if (a.neg_weight != b.neg_weight) return a.neg_weight < b.neg_weight;
      if (a.is_start != b.is_start) return a.is_start < b.is_start;
      return a.pos < b.pos;
    });
    // Each start row's entry position: the stop rows sorted before it.
    std::vector<int> event_order, entry(static_cast<std::size_t>(n));
    for (const Row& r : rows) {
      if (r.pos < n) entry[static_cast<std::size_t>(r.pos)] = static_cast<int>(event_order.size());
      else event_order.push_back(r.pos - n);
    }
    std::vector<int> start_map;
    for (int i : event_order) start_map.push_back(entry[static_cast<std::size_t>(i)]);
    const Sorted s = preprocess(start, event, status, weight);
    CHECK_VEC(s.event_order, event_order, 0);
    CHECK_VEC(s.start_map, start_map, 0);
  }
}

void second_worked_example() {
  // No start times, a zero-weight event tied with the others at time 3.
  const Sorted s = preprocess(dvec({-inf, -inf, -inf, -inf, -inf}), dvec({3, 1, 3, 3, 3}),
                              ivec({1, 0, 1, 0, 1}), dvec({1, 1, 2, 1, 0}));
  CHECK_VEC(s.event_order, ivec({1, 2, 0, 4, 3}), 0);
  CHECK_VEC(s.first, ivec({0, 1, 1, 3, 4}), 0);
  CHECK_VEC(s.last, ivec({0, 2, 2, 3, 4}), 0);
  CHECK_VEC(s.scaling, dvec({0, 0, 0.5, 0, 0}), 0);
  CHECK_VEC(s.start_map, ivec({0, 0, 0, 0, 0}), 0);
  CHECK_VEC(s.status, ivec({0, 1, 1, 1, 0}), 0);
  CHECK_VEC(s.event_time, dvec({1, 3, 3, 3, 3}), 0);
}

void empty_data() {
  const Eigen::VectorXd none(0);
  const Sorted s = preprocess(none, none, Eigen::VectorXi(0), none);
  CHECK(s.event_order.size() == 0 && s.first.size() == 0 &&
        s.last.size() == 0 && s.scaling.size() == 0 &&
        s.start_map.size() == 0 && s.event_time.size() == 0 && s.status.size() == 0);
  Partlik m(none, none, Eigen::VectorXi(0), none, true);
  CHECK(!m.ordering().have_start_times);
  const FitOutput fit = m.fit(none, none);
  CHECK(fit.deviance == 0.0 && fit.loglik_sat == 0.0 && m.state().fitted);
}

void no_start_times() {
  const Sorted s = preprocess(dvec({-inf, -inf, -inf, -inf}), dvec({4, 2, 2, 7}),
                              ivec({1, 1, 0, 1}), dvec({1, 1, 1, 1}));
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
  CHECK_VEC(s.start_map, ivec({0, 0, 1}), 0);  // the entering observation counts the stop
  // A heavier entrant sorts before the censored row instead.
  s = preprocess(dvec({-inf, 2, -inf}), dvec({2, 5, 4}), ivec({0, 1, 1}), dvec({1, 2, 1}));
  CHECK_VEC(s.start_map, ivec({0, 0, 0}), 0);
}

void identical_observations_keep_input_order() {
  const Sorted s = preprocess(dvec({1, 0, 1, 1}), dvec({4, 2, 4, 4}), ivec({1, 0, 1, 1}),
                              dvec({2, 1, 2, 2}));
  CHECK_VEC(s.event_order, ivec({1, 0, 2, 3}), 0);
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
                 s.event_time[k] == event[s.event_order[k]] &&
                 s.status[k] == status[s.event_order[k]] &&
                 std::fabs(s.scaling[k] - double(k - s.first[k]) /
                                              double(s.last[k] - s.first[k] + 1)) < 1e-15;
    if (s.first[k] == k) continue;
    // Inside a group: one time, all events with positive weight.
    invariants = invariants && s.event_time[k] == s.event_time[s.first[k]] &&
                 s.status[k] == 1 && weight[s.event_order[k]] > 0;
  }
  for (int i = 0; i < n; ++i) invariants = invariants && seen[i] == 1;

  // The risk set of position k: the rows from its group on that entered by then.
  for (int k = 0; k < n; ++k) {
    if (s.status[k] != 1 || weight[s.event_order[k]] <= 0) continue;
    const double t = s.event_time[k];
    int direct = 0, by_maps = 0;
    for (int i = 0; i < n; ++i) direct += (start[i] < t && t <= event[i]) ? 1 : 0;
    for (int j = s.first[k]; j < n; ++j) by_maps += s.start_map[j] <= s.first[k];
    risk_sets = risk_sets && direct == by_maps;
  }
  for (int k = 0; k < n; ++k) {
    const int i = s.event_order[k];
    for (int q = 0; q < n; ++q) {
      if (s.status[q] != 1 || weight[s.event_order[q]] <= 0) continue;
      const double t = s.event_time[q];
      const bool by_map = s.start_map[k] <= q && q <= s.last[k];
      at_risk = at_risk && by_map == (start[i] < t && t <= event[i]);
    }
  }
  CHECK(invariants);
  CHECK(risk_sets);
  CHECK(at_risk);
}

// event_time is read back from the sort keys: every time, zeros with their
// sign included, must come back bit for bit, whether the sort ranked the times
// (few distinct values) or not.
void event_time_bit_for_bit() {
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
      same = same && s.event_time[k] == want &&
             std::signbit(s.event_time[k]) == std::signbit(want);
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
  CHECK(!plain.ordering().have_start_times);
  CHECK(!with_nan.ordering().have_start_times);
  CHECK_VEC(with_nan.ordering().event_order, plain.ordering().event_order, 0);
  CHECK_VEC(with_nan.ordering().start_map, plain.ordering().start_map, 0);
  Partlik one_start(dvec({-inf, -inf, 2, -inf, -inf}), d.event, d.status, d.weight, false);
  CHECK(one_start.ordering().have_start_times);
  const double lowest = std::numeric_limits<double>::lowest();
  Partlik lowest_start(dvec({lowest, -inf, -inf, -inf, -inf}), d.event, d.status, d.weight, false);
  CHECK(lowest_start.ordering().have_start_times);
}

// The entry positions, their ranks, and the data kept as given.
void model_entry_lists() {
  Example d;
  Partlik m(d.start, d.event, d.status, d.weight, true);
  const Ordering& o = m.ordering();
  CHECK(o.have_start_times && o.efron);
  CHECK_VEC(o.start, d.start, 0);
  CHECK_VEC(o.event, d.event, 0);
  CHECK_VEC(o.status_given, d.status, 0);
  // start_map = 0, 1, 0, 1, 1: rows enter at positions 0 and 1.
  CHECK_VEC(o.entries_before, ivec({0, 1, 2, 2, 2, 2}), 0);
  CHECK_VEC(o.entry_rank, ivec({0, 1, 0, 1, 1}), 0);
  CHECK(o.n_entries == 2);
  CHECK(!m.state().fitted);
}

// Sorts long enough to be spread over threads give the one-thread result,
// which is the stable order of the keys.
void sorts_alike_on_any_number_of_threads() {
  const int n = 300000;
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> pick(0, 999);
  Eigen::VectorXd key(n);
  for (int i = 0; i < n; ++i) key[i] = i % 3 == 0 ? pick(gen) * 0.5 : std::ldexp(gen(), -20);
  std::vector<int> rank1, rank3;
  const std::vector<int> one = radix_order(key, true, &rank1);
  Workers three;
  three.threads = 3;
  const std::vector<int> spread = radix_order(key, true, &rank3, three);
  CHECK(one == spread && rank1 == rank3);
  bool stable = true;
  for (int q = 1; q < n; ++q) {
    const double a = key[one[q - 1]], b = key[one[q]];
    stable = stable && (a > b || (a == b && one[q - 1] < one[q]));
  }
  CHECK(stable);

  // The joint sort of construction, on start/stop rows with ties.
  const int m = n / 2;
  Eigen::VectorXd start(m), event(m), weight = Eigen::VectorXd::Ones(m);
  Eigen::VectorXi status(m);
  for (int i = 0; i < m; ++i) {
    start[i] = pick(gen);
    event[i] = start[i] + 1 + pick(gen);
    status[i] = i % 2;
  }
  const Sorted a = preprocess(start, event, status, weight);
  const Sorted b = preprocess(start, event, status, weight, three);
  CHECK(a.event_order == b.event_order &&
        a.start_map == b.start_map && a.first == b.first);
}

}  // namespace

int main() {
  worked_example();
  orders_against_comparison_sort();
  second_worked_example();
  empty_data();
  no_start_times();
  weights_three_one_zero_in_any_order();
  censored_stop_and_start_at_one_time();
  identical_observations_keep_input_order();
  tie_group_fractions();
  maps_against_direct_risk_sets();
  event_time_bit_for_bit();
  broken_preconditions_are_refused();
  nan_start_means_no_start_time();
  model_entry_lists();
  sorts_alike_on_any_number_of_threads();
  return check::finish();
}
