// Risk-set primitives, the saturated log-likelihood and the deviance kernel.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "check.h"
#include "kernels.h"
#include "model.h"
#include "postfit.h"

namespace {

// Its negative serves as the start time of a row that is at risk from the beginning.
const double inf = std::numeric_limits<double>::infinity();
// Length errors surface under the name of the inner primitive: sum_over_events and
// compute_sat_loglik report with kForward, sum_over_risk_set with kReverse.
const std::string kForward = "forward_cumsum: output size must be one longer than input's.";
const std::string kReverse = "reverse_cumsums: event_buffer size must be one more than input's.";

// The argument is taken by value so that Map gets writable storage; the return type then copies
// the entries out before v is destroyed.
Eigen::VectorXd dvec(std::vector<double> v) {
  return Eigen::Map<Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}
Eigen::VectorXi ivec(std::vector<int> v) {
  return Eigen::Map<Eigen::VectorXi>(v.data(), static_cast<Eigen::Index>(v.size()));
}

// The five observations with a tie at time 3 (weights 2 and 1), left truncation
// and a censored row; event order 1, 2, 0, 3, 4.
std::unique_ptr<Partlik> example(bool efron) {
  return std::unique_ptr<Partlik>(new Partlik(dvec({0, 0, 2, 1, 2}), dvec({3, 1, 3, 3, 4}),
                                              ivec({1, 0, 1, 0, 1}), dvec({1, 1, 2, 1, 1}), efron));
}

void forward_cumsum_cases() {
  Eigen::VectorXd out(4);
  forward_cumsum(dvec({1, 2, 3}), out);
  // Entry k holds the sum of the k inputs before it, so the output starts at 0 and ends with the
  // total.
  CHECK_VEC(out, dvec({0, 1, 3, 6}), 0);
  Eigen::VectorXd single = Eigen::VectorXd::Constant(1, 7.0);
  // An empty input still has its leading zero written, which replaces the 7.
  forward_cumsum(Eigen::VectorXd(0), single);
  CHECK_VEC(single, dvec({0}), 0);
  Eigen::VectorXd wrong = Eigen::VectorXd::Constant(3, 7.0);
  CHECK_THROWS(forward_cumsum(dvec({1, 2, 3}), wrong), kForward);
  CHECK_VEC(wrong, dvec({7, 7, 7}), 0);  // nothing written before the test
}

void risk_set_sums_of_one() {
  const Eigen::VectorXd ones = Eigen::VectorXd::Ones(5);
  Eigen::VectorXd out(5), E(6), S(6);
  for (bool efron : {false, true}) {
    const std::unique_ptr<Partlik> model = example(efron);
    Partlik& m = *model;
    sum_over_risk_set(ones, m.get_context(), out, E, S);
    // At position 0 (time 1) the total of 5 loses the 3 rows that start at 1 or later, leaving 2.
    // Under Efron the second tied event at time 3 drops half of the two tied rows: 4 - 0.5 * 2 =
    // 3.
    CHECK_VEC(out, efron ? dvec({2, 4, 3, 2, 1}) : dvec({2, 4, 4, 2, 1}), 1e-15);
    // E sums from each event-order position to the end and S does the same in start order; with
    // ones both simply count down, and the last entry is the empty sum.
    CHECK_VEC(E, dvec({5, 4, 3, 2, 1, 0}), 0);
    CHECK_VEC(S, dvec({5, 4, 3, 2, 1, 0}), 0);
  }
  // Without start times and Breslow ties: the rows from k's group on.
  Partlik plain(dvec({-inf, -inf, -inf, -inf, -inf, -inf}), dvec({2, 4, 4, 4, 1, 6}),
                ivec({1, 1, 0, 1, 1, 0}), dvec({1, 1, 1, 1, 1, 1}), false);
  Eigen::VectorXd out6(6), E6(7), unused = Eigen::VectorXd::Constant(2, 9.0);
  sum_over_risk_set(Eigen::VectorXd::Ones(6), plain.get_context(), out6, E6, unused);
  Eigen::VectorXd expected(6);
  // plain.first[k] is where k's tie group begins. The censored row at time 4 sorts after the two
  // events there and forms its own group, so it counts 2 rows, not 4.
  for (int k = 0; k < 6; ++k) expected[k] = 6 - plain.first[k];
  CHECK_VEC(out6, expected, 0);
  CHECK_VEC(expected, dvec({6, 5, 4, 4, 2, 1}), 0);
  CHECK_VEC(unused, dvec({9, 9}), 0);  // neither tested nor touched without start times
}

void risk_set_sum_lengths() {
  const std::unique_ptr<Partlik> model = example(true);
    Partlik& m = *model;
  const CoxContext ctx = m.get_context();
  Eigen::VectorXd out = Eigen::VectorXd::Constant(5, 7.0), good(6), short_buffer(5);
  // Either buffer being short must be caught, and so must an input of 4 against buffers of 6. The
  // 7s checked afterwards show that no refused call wrote to out.
  CHECK_THROWS(sum_over_risk_set(Eigen::VectorXd::Ones(5), ctx, out, short_buffer, good), kReverse);
  CHECK_THROWS(sum_over_risk_set(Eigen::VectorXd::Ones(5), ctx, out, good, short_buffer), kReverse);
  CHECK_THROWS(sum_over_risk_set(Eigen::VectorXd::Ones(4), ctx, out, good, good), kReverse);
  CHECK_VEC(out, Eigen::VectorXd::Constant(5, 7.0), 0);
  CHECK_THROWS(reverse_cumsums(Eigen::VectorXd::Ones(5), ctx, short_buffer, good), kReverse);

  // n = 0: only the two end entries are written.
  Partlik empty(Eigen::VectorXd(0), Eigen::VectorXd(0), Eigen::VectorXi(0), Eigen::VectorXd(0),
                true);
  CoxContext ectx = empty.get_context();
  // Set by hand so that the start-time branch, which fills S as well as E, runs on an empty model.
  ectx.have_start_times = true;
  Eigen::VectorXd E = Eigen::VectorXd::Constant(1, 7.0), S = Eigen::VectorXd::Constant(1, 7.0),
                  none(0);
  sum_over_risk_set(Eigen::VectorXd(0), ectx, none, E, S);
  CHECK(E[0] == 0.0 && S[0] == 0.0);
}

void event_sums() {
  // x in event order on the example: own-group terms reduced by their fractions.
  const std::unique_ptr<Partlik> model = example(true);
    Partlik& m = *model;
  CoxContext ctx = m.get_context();
  Eigen::VectorXd F(6), G(6), out(5);
  Eigen::VectorXd x = dvec({1, 2, 3, 4, 5});
  // This call has to come before sum_over_events, which overwrites x; the next check shows that
  // risk_set_accumulate leaves its input alone.
  const Eigen::VectorXd kept = partlik_detail::risk_set_accumulate(ctx, x, true);
  CHECK_VEC(x, dvec({1, 2, 3, 4, 5}), 0);
  sum_over_events(ctx, F, G, x, out);
  // Position 1 (start 2, stop 3) sums the terms up to its group's end, 1 + 2 + 3 = 6, less the 1
  // from time 1, before it entered, giving 5. Efron then removes half of the second tied term, 0.5
  // * 3 = 1.5, which leaves 3.5.
  CHECK_VEC(out, dvec({1, 3.5, 4.5, 9, 14}), 1e-15);
  CHECK_VEC(x, dvec({0, 0, 1.5, 0, 0}), 0);  // the caller's x carries the scaling
  CHECK_VEC(kept, out, 1e-15);

  ctx.efron = false;
  // x is refilled because the Efron call above left its scaled terms there.
  x = dvec({1, 2, 3, 4, 5});
  sum_over_events(ctx, F, G, x, out);
  // With the flag off the tied group counts in full, 5 and 6 in place of 3.5 and 4.5, and x comes
  // back unchanged.
  CHECK_VEC(out, dvec({1, 5, 6, 9, 14}), 0);
  CHECK_VEC(x, dvec({1, 2, 3, 4, 5}), 0);
  CHECK_VEC(partlik_detail::risk_set_accumulate(ctx, x, false), out, 0);
  // The argument, not the context's flag, chooses the Efron reduction.
  CHECK_VEC(partlik_detail::risk_set_accumulate(ctx, x, true), dvec({1, 3.5, 4.5, 9, 14}), 1e-15);

  Eigen::VectorXd short_buffer(5);
  CHECK_THROWS(sum_over_events(ctx, short_buffer, G, x, out), kForward);
  // The flag goes back on before a short G is tried, because G belongs to the Efron part of the
  // sum.
  ctx.efron = true;
  CHECK_THROWS(sum_over_events(ctx, F, short_buffer, x, out), kForward);
}

// Each selected row gets wbar * scaling^i / risk^j, times the optional extra vector; i and j are
// the two integers in the call. Rows that are not selected give 0 instead of a division by zero.
void prework_terms() {
  const Eigen::VectorXi status = ivec({1, 1, 0, 1, 1});
  const Eigen::VectorXd wbar = dvec({2, 0, 0, 1.5, 1.5});
  const Eigen::VectorXd scaling = dvec({0, 0, 0, 0, 0.5});
  const Eigen::VectorXd risk = dvec({4, 0, 0, 2, 3});
  const Eigen::VectorXd none(0);
  Eigen::VectorXd out(5);
  // A zero mean weight gives 0 even with status 1 and risk sum 0.
  forward_prework(status, wbar, scaling, risk, 0, 1, out, none, true);
  // With powers 0 and 1 this is wbar / risk: 2/4, 1.5/2 and 1.5/3.
  CHECK_VEC(out, dvec({0.5, 0, 0, 0.75, 0.5}), 1e-15);
  forward_prework(status, wbar, scaling, risk, 2, 2, out, none, true);
  // A scaling power of 2 leaves just the last row, whose tie fraction 0.5 is the one that is not
  // zero.
  CHECK_VEC(out, dvec({0, 0, 0, 0, 1.5 * 0.25 / 9}), 1e-15);
  forward_prework(status, wbar, scaling, risk, 0, 2, out, dvec({10, 10, 10, -1, 2}), true);
  // The extra vector multiplies each term: 2 / 16 * 10 = 1.25 and 1.5 / 4 * -1 = -0.375. An empty
  // vector, as in the other calls, stands for no factor.
  CHECK_VEC(out, dvec({1.25, 0, 0, -0.375, 1.5 / 9 * 2}), 1e-15);
  // Unweighted: status alone selects the rows.
  forward_prework(status, wbar, scaling, dvec({4, 5, 0, 2, 3}), 1, 1, out, none, false);
  CHECK_VEC(out, dvec({0, 0, 0, 0, 0.5 / 3}), 1e-15);
  forward_prework(status, wbar, scaling, dvec({4, 5, 0, 2, 3}), 0, 1, out, none, false);
  // Without weights wbar is ignored, so row 1 now gives 1/5 although its mean weight is 0, and row
  // 2 stays 0 through its status.
  CHECK_VEC(out, dvec({0.25, 0.2, 0, 0.5, 1.0 / 3}), 1e-15);
}

void back_to_observation_order() {
  const std::unique_ptr<Partlik> model = example(false);
    Partlik& m = *model;
  Eigen::VectorXd x = m.event_sorted, scratch(5);
  // x is permuted in place, with scratch as working room, so the event-order copy must turn back
  // into the original observation-order times.
  to_native_from_event(x, m.event_order, scratch);
  CHECK_VEC(x, m.event, 0);
}

// Builds a model without left truncation just to get its ordering and tie groups, then calls the
// kernel directly. The weights go in by observation; event_order maps them. Pass cumsum to get the
// running event weights as well.
double sat(const Eigen::VectorXd& event, const Eigen::VectorXi& status,
           const Eigen::VectorXd& weight, bool efron, Eigen::VectorXd* cumsum = nullptr) {
  Partlik m(Eigen::VectorXd::Constant(event.size(), -inf), event, status, weight, efron);
  Eigen::VectorXd W(event.size() + 1);
  const double value = compute_sat_loglik(m.first, m.last, weight, m.event_order,
                                          m.status_sorted, m.scaling, W, efron);
  if (cumsum) *cumsum = W;
  return value;
}

void saturated_loglik() {
  const std::unique_ptr<Partlik> model = example(false);
    Partlik& m = *model;
  Eigen::VectorXd W(6);
  for (bool efron : {false, true}) {
    // The efron argument picks the method: the model was built for Breslow ties, yet the same
    // orders and scaling serve both passes.
    const double value = compute_sat_loglik(m.first, m.last, m.sample_weight, m.event_order,
                                            m.status_sorted, m.scaling, W, efron);
    // The tied events at time 3 weigh 2 + 1, giving -3 log 3 = -3.2958; the lone event of weight 1
    // at time 4 adds 0. Efron adds -1.5 log(1 - 1/2) = 1.0397, giving -2.2561.
    CHECK_NEAR(value, efron ? -2.2561161 : -3.2958369, 5e-8);
    // Running weight of the events in event order: censored rows add nothing, so the total 3
    // repeats at the censored row of time 3.
    CHECK_VEC(W, dvec({0, 0, 2, 3, 3, 4}), 0);
  }
  Eigen::VectorXd short_buffer(5);
  CHECK_THROWS(compute_sat_loglik(m.first, m.last, m.sample_weight, m.event_order,
                                  m.status_sorted, m.scaling, short_buffer, true),
               kForward);
  Eigen::VectorXd none(0);
  const Eigen::VectorXi inone(0);
  // Even with no rows the buffer needs one slot for the leading zero, so a length of 0 is refused
  // and a length of 1 gives a likelihood of 0.
  CHECK_THROWS(compute_sat_loglik(inone, inone, none, inone, inone, none, none, true), kForward);
  Eigen::VectorXd one(1);
  CHECK(compute_sat_loglik(inone, inone, none, inone, inone, none, one, true) == 0.0);

  // No events, or only zero-weight ones.
  Eigen::VectorXd cumsum;
  CHECK(sat(dvec({1, 2, 2}), ivec({0, 0, 0}), dvec({1, 2, 1}), true, &cumsum) == 0.0);
  CHECK_VEC(cumsum, Eigen::VectorXd::Zero(4), 0);
  // The two events have no weight, so their group must be skipped: taking 0 log 0 literally would
  // give NaN.
  CHECK(sat(dvec({1, 2, 2}), ivec({1, 1, 0}), dvec({0, 0, 1}), true, &cumsum) == 0.0);
  CHECK_VEC(cumsum, Eigen::VectorXd::Zero(4), 0);

  // d tied unit events: -d log d, and Efron adds -log(d! / d^d).
  for (int d : {2, 3, 5}) {
    const Eigen::VectorXd t = Eigen::VectorXd::Constant(d, 4.0);
    const Eigen::VectorXi s = Eigen::VectorXi::Ones(d);
    const Eigen::VectorXd w = Eigen::VectorXd::Ones(d);
    const double dlogd = d * std::log(double(d));
    CHECK_NEAR(sat(t, s, w, false), -dlogd, 1e-12);
    // For d = 2 Breslow gives -2 log 2 = -1.386, and Efron raises it by log 2 to -0.693.
    CHECK_NEAR(sat(t, s, w, true), -dlogd - (std::lgamma(d + 1.0) - dlogd), 1e-12);
  }
  // A zero-weight event beside a weighted group changes nothing.
  CHECK_NEAR(sat(dvec({3, 3, 3, 4}), ivec({1, 1, 1, 1}), dvec({2, 0, 1, 1}), true), -2.2561161,
             5e-8);
}

// The worked fit at eta = 0 of the example, both ways of handling ties.
void worked_fit() {
  struct Case {
    bool efron;
    double sat, deviance;
    // R and wbar are in event order, gradient and diag in observation order.
    std::vector<double> R, wbar, gradient, diag;
  };
  const Case cases[] = {
      {false, -3.2958369, 3.0649537, {2, 5, 5, 2, 1}, {0, 1.5, 1.5, 0, 1},
       {-0.8, 0, -1.6, 1.2, 1.2}, {0.96, 0, 1.44, 0.96, 0.96}},
      {true, -2.2561161, 4.0743705, {2, 5, 3.5, 2, 1}, {0, 1.5, 1.5, 0, 1},
       {-0.9714286, 0, -1.9428571, 1.4571429, 1.4571429},
       {0.8473469, 0, 1.3322449, 1.0922449, 1.0922449}},
  };
  for (const Case& c : cases) {
    const std::unique_ptr<Partlik> model = example(c.efron);
    Partlik& m = *model;
    const double deviance = m.compute_deviance(Eigen::VectorXd::Zero(5), m.sample_weight);
    CHECK_NEAR(deviance, c.deviance, 5e-8);
    CHECK_NEAR(m.loglik_sat, c.sat, 5e-8);
    // Under Efron the second tied event sees 5 - 0.5 * 3 = 3.5, as half the tied weight of 3 has
    // left.
    CHECK_VEC(m.risk_sum_buffers[0], dvec(c.R), 1e-12);
    CHECK_VEC(m.tie_weight_mean, dvec(c.wbar), 1e-12);
    // For observation 0 under Breslow, weight 1 over a risk sum of 5 meets an event weight of 3,
    // so 0.6 events are expected against 1 observed: -2 (1 - 0.6) = -0.8.
    CHECK_VEC(m.gradient, dvec(c.gradient), 5e-8);
    CHECK_VEC(m.diag_hessian, dvec(c.diag), 5e-8);
    // The shares within a risk set add up to 1, so expected and observed event weight agree in
    // total.
    CHECK_NEAR(m.gradient.sum(), 0.0, 1e-12);
    // hessian_diag_part is the expected event weight of each row: for observation 0 under Breslow,
    // -0.4 + 1 = 0.6.
    CHECK_VEC(m.hessian_diag_part, m.gradient / 2.0 + m.sample_weight.cwiseProduct(m.status.cast<double>()), 1e-12);
  }
}

struct Fit {
  double deviance, sat;
  Eigen::VectorXd gradient, diag;
};

Fit fit(const Eigen::VectorXd& start, const Eigen::VectorXd& event, const Eigen::VectorXi& status,
        const Eigen::VectorXd& weight, bool efron, const Eigen::VectorXd& eta) {
  Partlik m(start, event, status, weight, efron);
  // This has to run before the return line, which reads the saturated value and derivatives it
  // leaves in the model; they are copied out because m dies here.
  const double deviance = m.compute_deviance(eta, weight);
  return {deviance, m.loglik_sat, m.gradient, m.diag_hessian};
}

void same_fit(const Fit& a, const Fit& b, double tol) {
  CHECK_NEAR(a.deviance, b.deviance, tol);
  CHECK_NEAR(a.sat, b.sat, tol);
  CHECK_VEC(a.gradient, b.gradient, tol);
  CHECK_VEC(a.diag, b.diag, tol);
}

void kernel_edge_cases() {
  const Eigen::VectorXd eta = dvec({0.4, -1.2, 0.9, 0.1, -0.3, 0.7});
  // No events at all.
  const Fit none = fit(dvec({0, -inf, 1, -inf, 0, 2}), dvec({2, 3, 3, 4, 5, 6}),
                       ivec({0, 0, 0, 0, 0, 0}), dvec({1, 2, 1, 1, 0.5, 1}), true, eta);
  CHECK(none.deviance == 0.0 && none.sat == 0.0);
  CHECK_VEC(none.gradient, Eigen::VectorXd::Zero(6), 0);
  CHECK_VEC(none.diag, Eigen::VectorXd::Zero(6), 0);

  // A zero-weight event tied with two others: zero derivatives, and the rest
  // as if it were not there.
  const Eigen::VectorXd start = dvec({-inf, 0, -inf, 1, -inf, 0});
  const Eigen::VectorXd event = dvec({3, 3, 3, 5, 4, 3});
  const Eigen::VectorXi status = ivec({1, 1, 0, 1, 1, 1});
  // Row 5 is the weightless event, tied with rows 0 and 1 at time 3. The tie mean must be (1 + 2)
  // / 2 = 1.5; counting row 5 as a third event would make it 1.
  const Eigen::VectorXd weight = dvec({1, 2, 1, 1.5, 1, 0});
  for (bool efron : {false, true}) {
    const Fit with = fit(start, event, status, weight, efron, eta);
    // Row 5 stands last so that head(5) is the same data without it.
    const Fit without = fit(start.head(5), event.head(5), status.head(5), weight.head(5), efron,
                            eta.head(5));
    CHECK(with.gradient[5] == 0.0 && with.diag[5] == 0.0);
    CHECK_NEAR(with.deviance, without.deviance, 1e-12);
    CHECK_NEAR(with.sat, without.sat, 1e-12);
    CHECK_VEC(with.gradient.head(5), without.gradient, 1e-12);
    CHECK_VEC(with.diag.head(5), without.diag, 1e-12);
    CHECK_NEAR(with.gradient.sum(), 0.0, 1e-12);
  }

  // Distinct event times: the two methods agree.
  const Eigen::VectorXd distinct = dvec({3, 1, 2, 5, 4, 6});
  const Eigen::VectorXi events = ivec({1, 1, 0, 1, 1, 1});
  // A group of one event has a tie fraction of 0, so Efron takes nothing off its risk sum.
  same_fit(fit(start, distinct, events, weight, false, eta),
           fit(start, distinct, events, weight, true, eta), 1e-13);

  // Minus infinity as the start of everyone equals any start below every stop.
  const Eigen::VectorXd tied = dvec({3, 3, 2, 5, 3, 6});
  for (bool efron : {false, true})
    same_fit(fit(Eigen::VectorXd::Constant(6, -inf), tied, events, weight, efron, eta),
             fit(Eigen::VectorXd::Constant(6, -50), tied, events, weight, efron, eta), 1e-13);
}


// The blocked permutation: every entry lands once, blocks of targets in order,
// entries of a block in their original order.
void blocked_permutation_plan() {
  std::mt19937 gen(11);
  const int B = partlik_detail::kPermutationBlock;
  // Sizes on both sides of the block boundary: empty, a single entry, one short of a block,
  // exactly one, and three full blocks with 5 entries left over.
  for (int n : {0, 1, B - 1, B, 3 * B + 5}) {
    std::vector<int> order(n);
    for (int k = 0; k < n; ++k) order[k] = k;
    std::shuffle(order.begin(), order.end(), gen);
    PageVector<int> slot, target;
    partlik_detail::plan_blocked_permutation(ivec(order), slot, target);
    bool lands = slot.size() == n && target.size() == n, blocked = true, stable = true;
    // One last slot for each block of targets; -1 lets slot 0 pass as the first. Targets are below
    // n, so n / B + 1 blocks suffice, also for n = 0.
    std::vector<int> last_slot(n / B + 1, -1);
    for (int k = 0; lands && k < n; ++k) {
      // The range is tested before target is indexed. As the values in order are distinct,
      // matching them all also proves that no two entries share a slot.
      lands = slot[k] >= 0 && slot[k] < n && target[slot[k]] == order[k];
      stable = stable && slot[k] > last_slot[order[k] / B];
      last_slot[order[k] / B] = slot[k];
    }
    for (int j = 1; j < n; ++j) blocked = blocked && target[j - 1] / B <= target[j] / B;
    CHECK(lands && blocked && stable);
  }
}

// Entry ranks from their definitions: the rank of each entry position among the
// distinct ones, and at each event position the count of distinct ones up to it.
void entry_ranks_by_definition() {
  std::mt19937 gen(13);
  for (int n : {0, 1, 7, 200}) {
    for (int spread : {1, 3, n + 1}) {
      std::vector<int> start_map(n);
      std::uniform_int_distribution<int> position(0, n);  // entry positions are 0..n
      // Rounding down to a multiple of spread creates repeats: with spread 3, position 7 becomes
      // 6, and with spread n + 1 every position becomes 0, leaving one distinct value.
      for (int& p : start_map) p = position(gen) / spread * spread;
      const partlik_detail::EntryRanks e = partlik_detail::rank_entries(ivec(start_map));
      std::vector<int> distinct = start_map;
      std::sort(distinct.begin(), distinct.end());
      distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
      bool ranks = e.count == static_cast<int>(distinct.size()) && e.entry_rank.size() == n &&
                   e.departure_rank.size() == n;
      for (int k = 0; ranks && k < n; ++k) {
        const auto below = std::lower_bound(distinct.begin(), distinct.end(), start_map[k]);
        // With distinct positions 0, 3 and 6, a row entering at 6 has rank 2, and event position 4
        // has a departure rank of 2, counting 0 and 3.
        const auto upto = std::upper_bound(distinct.begin(), distinct.end(), k);
        ranks = e.entry_rank[k] == below - distinct.begin() &&
                e.departure_rank[k] == upto - distinct.begin();
      }
      CHECK(ranks);
    }
  }
}

// A model larger than one block of the permutation against the step-by-step form:
// partlik on observation-order inputs, and the Hessian product from
// sum_over_risk_set, forward_prework, sum_over_events and to_native_from_event.
void model_beyond_one_block() {
  std::mt19937 gen(12);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Three full blocks and a partial fourth, so entries cross block boundaries.
  const int n = 3 * partlik_detail::kPermutationBlock + 17;
  Eigen::VectorXd start(n), event(n), weight(n), eta(n), v(n);
  Eigen::VectorXi status(n);
  for (int i = 0; i < n; ++i) {
    // Times rounded to tenths over a short range give many ties among this many rows, and a fifth
    // of the rows have no start time.
    start[i] = unit(gen) < 0.2 ? -inf : std::floor(unit(gen) * 50) / 10;
    event[i] = (start[i] > -inf ? start[i] : 0) + std::ceil(unit(gen) * 40) / 10;
    status[i] = unit(gen) < 0.7;
    weight[i] = unit(gen) < 0.05 ? 0.0 : 0.5 + unit(gen);
    eta[i] = unit(gen) - 0.5;
    v[i] = unit(gen) - 0.5;
  }
  for (bool efron : {false, true}) {
    Partlik m(start, event, status, weight, efron);
    const double deviance = m.compute_deviance(eta, weight);
    const CoxContext ctx = m.get_context();
    // The step-by-step form takes eta with its mean removed, and the exponent capped at 30, to
    // reproduce the fit's own numbers. Here eta stays within half a unit of zero, so the cap is
    // not reached.
    const Eigen::VectorXd centred = eta.array() - eta.mean();
    const Eigen::VectorXd risk = weight.array() * centred.array().min(30.0).exp();
    Eigen::VectorXd T1(n), T2(n), grad(n), diag(n), part(n), wbar(n), eta_e(n), weight_e(n),
        risk_e(n), R(n), C01(n + 1), C02(n + 1), C11(n + 1), C12(n + 1), C22(n + 1), moment(n),
        E(n + 1), S(n + 1);
    // C01 is lent as the buffer for the running event weights; partlik uses it again below.
    const double sat = compute_sat_loglik(m.first, m.last, weight, m.event_order,
                                          m.status_sorted, m.scaling, C01, efron);
    const double want = partlik(centred, weight, risk, ctx, sat, T1, T2, grad, diag, part, wbar,
                                eta_e, weight_e, risk_e, R, C01, C02, C11, C12, C22, moment, E, S);
    // Exact equality is intended: both routes must round alike, so a change in the order of
    // additions in either one can fail this.
    CHECK(deviance == want && m.loglik_sat == sat);
    CHECK_VEC(m.gradient, grad, 0);
    CHECK_VEC(m.diag_hessian, diag, 0);
    CHECK_VEC(m.hessian_diag_part, part, 0);

    Eigen::VectorXd product(n);
    // Uses the risk sums and weights left by compute_deviance, so the fit has to come first.
    m.compute_hessian_matvec(v, product);
    Eigen::VectorXd T(n), c(n), A(n), F(n + 1), G(n + 1);
    // The product follows in four steps: T sums risk * v over each risk set, c becomes wbar * T /
    // R^2, A adds c over the events each row was at risk for, and A returns to observation order
    // with c as scratch. Row i is then part_i v_i - risk_i A_i.
    sum_over_risk_set(v.cwiseProduct(risk), ctx, T, E, S);
    forward_prework(m.status_sorted, wbar, m.scaling, R, 0, 2, c, T, true);
    sum_over_events(ctx, F, G, c, A);
    to_native_from_event(A, m.event_order, c);
    CHECK_VEC(product, part.cwiseProduct(v) - risk.cwiseProduct(A), 1e-12);
  }
}

// The deviance from the definition, with the risk sums and tie-group means the
// fit left: 2 (sat - sum over events of w (eta - log R)), one logarithm per event.
// Under Efron ties the fit sums a group's logarithms through their product;
// risk sums below 1e-150 (a group far below the rest) take the one-by-one path.
void deviance_from_its_terms() {
  std::mt19937 gen(13);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const int n = 400;
  Eigen::VectorXd start(n), event(n), weight(n), eta(n);
  Eigen::VectorXi status(n);
  for (int i = 0; i < n; ++i) {
    start[i] = unit(gen) < 0.5 ? -inf : std::floor(unit(gen) * 3);
    event[i] = (start[i] > -inf ? start[i] : 0) + 1 + std::floor(unit(gen) * 6);
    status[i] = unit(gen) < 0.8;
    weight[i] = 0.5 + unit(gen);
    eta[i] = unit(gen) - 0.5;
  }
  for (double far : {0.0, -400.0}) {
    // Everyone still at risk at the last times far below the rest.
    Eigen::VectorXd eta_far = eta;
    // Starts are at most 2 and follow-up at most 6, so times 7 and 8 are the last. All rows still
    // at risk there are shifted together, since one unshifted row would keep the risk sum large.
    for (int i = 0; i < n; ++i)
      if (event[i] >= 7) eta_far[i] += far;
    for (bool efron : {false, true}) {
      Partlik m(start, event, status, weight, efron);
      const double deviance = m.compute_deviance(eta_far, weight);
      // The stored risk sums come from centred eta, so the event terms must use it too; otherwise
      // the shift would not cancel.
      const Eigen::VectorXd centred = eta_far.array() - eta_far.mean();
      double L = 0.0;
      for (int k = 0; k < n; ++k) {
        const int i = m.event_order[k];
        if (m.status_sorted[k] == 1) L += weight[i] * centred[i];
        // Both arrays are in event order, and under Efron each tied event has its own reduced risk
        // sum. In the worked example the pair at time 3 contributes 1.5 log 5 + 1.5 log 3.5. Rows
        // with a zero mean are skipped.
        if (m.tie_weight_mean[k] > 0) L -= m.tie_weight_mean[k] * std::log(m.risk_sum_buffers[0][k]);
      }
      CHECK_NEAR(deviance, 2.0 * (m.loglik_sat - L), 1e-12 * std::fabs(deviance));
      // Confirms that the shifted data really reach the range where logarithms are taken one by
      // one.
      if (far != 0.0) CHECK(m.risk_sum_buffers[0].minCoeff() < 1e-150);
    }
  }
}

// The concordance sweep in a model's own orders equals the free function, which
// sorts for itself; both equal a count over all pairs.
void concordance_in_model_orders() {
  std::mt19937 gen(14);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const int n = 300;
  Eigen::VectorXd start(n), event(n), weight(n), pred(n);
  Eigen::VectorXi status(n);
  for (int i = 0; i < n; ++i) {
    start[i] = unit(gen) < 0.3 ? -inf : std::floor(unit(gen) * 4);
    event[i] = (start[i] > -inf ? start[i] : 0) + 1 + std::floor(unit(gen) * 5);
    status[i] = unit(gen) < 0.6;
    weight[i] = 0.5 + unit(gen);
    // Whole numbers from 0 to 19, so equal predictions occur and the half credit is exercised.
    pred[i] = std::floor(unit(gen) * 20);
  }
  double concordant = 0.0, comparable = 0.0;
  for (int i = 0; i < n; ++i) {
    if (status[i] == 0) continue;
    for (int j = 0; j < n; ++j) {
      // j must have entered before i's event and outlast it. A row censored at that same time
      // counts as outlasting it, while two events at one time are not comparable.
      const bool at_risk = j != i && start[j] < event[i] &&
                           (event[j] > event[i] || (event[j] == event[i] && status[j] == 0));
      if (!at_risk) continue;
      comparable += weight[i] * weight[j];
      // A higher prediction for the row that fails first is concordant: weights 1 and 1.2 add 1.2
      // to both sums, or 0.6 to the concordant one if the predictions are equal.
      concordant += weight[i] * weight[j] * (pred[i] > pred[j] ? 1.0 : pred[i] == pred[j] ? 0.5 : 0.0);
    }
  }
  Partlik m(start, event, status, weight, true);
  const auto in_model = model_concordance(m, pred, weight);
  const auto sorted_here = concordance(pred, start, event, status, weight);
  // Both functions return the concordant weight first and the comparable weight second, as sums,
  // not as a ratio.
  CHECK_NEAR(in_model.first, concordant, 1e-9);
  CHECK_NEAR(in_model.second, comparable, 1e-9);
  CHECK_NEAR(sorted_here.first, concordant, 1e-9);
  CHECK_NEAR(sorted_here.second, comparable, 1e-9);
}

}  // namespace

// Each case builds its own models and generators, so cases can be added or reordered freely; the
// exit code comes from check::finish, which must stay last.
int main() {
  forward_cumsum_cases();
  risk_set_sums_of_one();
  risk_set_sum_lengths();
  event_sums();
  prework_terms();
  back_to_observation_order();
  saturated_loglik();
  worked_fit();
  kernel_edge_cases();
  blocked_permutation_plan();
  entry_ranks_by_definition();
  model_beyond_one_block();
  deviance_from_its_terms();
  concordance_in_model_orders();
  return check::finish();
}
