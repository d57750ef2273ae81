#include "preprocess.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

struct SortRow {
  double time;
  double neg_weight;
  int not_event;
  int is_start;
  int pos;
};

bool row_before(const SortRow& a, const SortRow& b) {
  if (a.time < b.time) return true;
  if (b.time < a.time) return false;
  if (a.not_event != b.not_event) return a.not_event < b.not_event;
  if (a.neg_weight < b.neg_weight) return true;
  if (b.neg_weight < a.neg_weight) return false;
  if (a.is_start != b.is_start) return a.is_start < b.is_start;
  return a.pos < b.pos;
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

std::vector<int> lexsort(const Eigen::VectorXi& is_start, const Eigen::VectorXd& neg_weight,
                         const Eigen::VectorXi& not_event, const Eigen::VectorXd& time) {
  const int m = static_cast<int>(time.size());
  // Sorting packed rows rather than an index vector keeps every comparison in cache.
  std::vector<SortRow> rows(m);
  for (int p = 0; p < m; ++p) rows[p] = {time[p], neg_weight[p], not_event[p], is_start[p], p};
  std::sort(rows.begin(), rows.end(), row_before);
  std::vector<int> order(m);
  for (int p = 0; p < m; ++p) order[p] = rows[p].pos;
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

  Eigen::VectorXd time(rows), neg_weight(rows);
  Eigen::VectorXi not_event(rows), is_start(rows);
  for (int i = 0; i < n; ++i) {
    time[i] = start[i];
    not_event[i] = 1;
    neg_weight[i] = -weight[i];
    is_start[i] = 1;
    time[n + i] = event[i];
    not_event[n + i] = 1 - status[i];
    neg_weight[n + i] = -weight[i];
    is_start[n + i] = 0;
  }
  const std::vector<int> order = lexsort(is_start, neg_weight, not_event, time);

  first.resize(n);
  event_map.resize(n);
  event_order.resize(n);
  start_order.resize(n);
  std::vector<int> start_map_by_start(n);

  int first_event = -1, run_length = 1, start_count = 0, stop_count = 0;
  bool have_previous = false;
  double previous_time = 0.0;
  for (int q = 0; q < rows; ++q) {
    const int row = order[q];
    if (row < n) {
      start_order[start_count] = row;
      start_map_by_start[start_count] = stop_count;
      ++start_count;
    } else {
      const int i = row - n;
      if (status[i] == 1) {
        if ((have_previous && previous_time < event[i]) || weight[i] == 0) {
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
      event_order[stop_count] = i;
      ++stop_count;
    }
    previous_time = time[row];
    have_previous = true;
  }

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
