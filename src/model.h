// Owns the unstratified model: its sorted data (built once, read-only
// afterwards), the state the last fit left, and every computation on them.
#ifndef PARTLIK_MODEL_H
#define PARTLIK_MODEL_H

#include <Eigen/Dense>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "concordance_counts.h"
#include "large_pages.h"
#include "parallel.h"
#include "preprocess.h"
#include "risk_sums.h"

class DrawsTarget;  // sampling.h

// One row per tie group holding a counted event.
struct BaselineHazard {
  Eigen::VectorXd time;
  Eigen::VectorXd hazard;
  Eigen::VectorXd cumulative_hazard;
  Eigen::VectorXi stratum;
};

// The survival data sorted once at construction (event order k = 0 .. n - 1
// unless said otherwise): the sorted rows, the index maps built from them,
// and the data as given, for the concordance.
struct Ordering : SortedRows {
  // event_order laid out block by block of observations: position k goes to
  // slot[k] of the blocked order, whose position j stands for observation
  // target[j]. Moving a vector between the two orders through it takes two
  // passes that each stay within cache-sized ranges, not one random pass.
  LargeVectorXi slot, target;
  LargeVectorXi entries_before;  // distinct entry positions before p (n + 1)
  LargeVectorXi entry_rank;      // rank of start_map[k] among the entry positions
  LargeArray<unsigned char> positive;  // construction weight > 0
  int n_entries = 0;
  bool have_start_times = false;
  bool efron = true;
  // As given, observation order.
  LargeVectorXd start, event;
  LargeVectorXi status_given;
};

// What a fit's case weights alone decide. Fits with the same weights (every
// step of a Newton fit) share it rather than forming it again.
struct WeightTerms {
  LargeVectorXd given;   // as given, observation order
  LargeVectorXd weight;  // event order
  LargeVectorXd wbar;    // mean event weight of a counted tie group, else 0
  double loglik_sat = 0.0;
  double heaviest = 0.0, lightest = HUGE_VAL;  // among the positive weights
};

// What the last fit leaves for the later calls, event order. Risks are kept
// in the units of their tie groups (risk_sums.h): row k's risk is
// rho[k] * 2^exponent[k] * exp(eta_max). A model holds two: the last fit's
// and a spare into which the next fit is written, so that a fit refused or
// interrupted part-way leaves the last one whole, and so that fits from the
// third on write into memory already mapped rather than into fresh pages the
// system must clear.
struct FitState {
  bool fitted = false;
  bool uniform = false;      // one unit serves every group (uniform_sums.h)
  double eta_max = 0.0;      // largest eta over rows of positive weight
  std::shared_ptr<const WeightTerms> weights;
  LargeVectorXd eta;  // eta - eta_max
  LargeVectorXi exponent;
  LargeVectorXd rho;
  // Efron-reduced risk-set sums, in the group's units.
  LargeVectorXd risk_sum;
  // Risk times the hazard summed over the row's time at risk.
  LargeVectorXd expected;

  const LargeVectorXd& weight() const { return weights->weight; }
  const LargeVectorXd& wbar() const { return weights->wbar; }
  double loglik_sat() const { return weights->loglik_sat; }
};

// The two numbers of a fit whose gradient and diagonal Hessian went to vectors
// the caller provided.
struct FitValues {
  double deviance = 0.0;
  double loglik_sat = 0.0;
};

// What a fit returns; gradient and diagonal Hessian in observation order.
struct FitOutput {
  double deviance = 0.0;
  double loglik_sat = 0.0;
  Eigen::VectorXd gradient;
  Eigen::VectorXd diag_hessian;
};

// The work vectors of information_product, kept by the caller between
// columns (a product of many columns would otherwise map fresh pages for every
// column); one per thread. A stratified model also gathers each stratum's
// part of the column and its product into stratum_v and stratum_out.
struct ProductScratch {
  LargeVectorXd v{Pages::reused}, hazard{Pages::reused}, staged{Pages::reused};
  LargeVectorXd stratum_v{Pages::reused}, stratum_out{Pages::reused};
};

// The work vectors of one wild score, kept by the caller between draws for
// the same reason; one per thread.
struct WildScratch {
  LargeVectorXd multipliers{Pages::reused};  // observation order, filled by the caller
  LargeVectorXd staged{Pages::reused}, xi{Pages::reused}, sums{Pages::reused};
  LargeVectorXd hazard{Pages::reused}, compensator{Pages::reused}, column{Pages::reused};
};

class Partlik {
 public:
  Partlik(ConstVecRef start, ConstVecRef event, ConstIntRef status, ConstVecRef weight,
          bool efron, const Workers& workers = Workers());
  Partlik(const Partlik&) = delete;
  Partlik& operator=(const Partlik&) = delete;

  int n_obs() const { return static_cast<int>(order_.event_order.size()); }
  const Ordering& ordering() const { return order_; }
  const FitState& state() const { return state_; }

  // The fit at eta and weight, made the model's once it has succeeded: a fit
  // refused (with "partlik: " messages, for what the model cannot represent),
  // failed or interrupted changes nothing.
  FitOutput fit(ConstVecRef eta, ConstVecRef weight);
  // The same, the gradient and diagonal Hessian written into the caller's
  // vectors (n entries each, observation order; both empty to write neither).
  // The stop check is asked before each of the fit's two sweeps.
  FitValues fit_into(ConstVecRef eta, ConstVecRef weight, VecRef gradient, VecRef diag_hessian,
                     const Workers& workers = Workers());
  // The same, left pending in the spare state until commit(), for a caller
  // that must see several models' fits succeed first.
  FitValues fit_pending(ConstVecRef eta, ConstVecRef weight, VecRef gradient,
                        VecRef diag_hessian, const Workers& workers = Workers());
  // Makes the pending fit the model's; the state it replaces becomes the
  // spare, which restore_replaced() gives back until the next fit is tried
  // (a refused one too writes into the spare). Neither can fail.
  void commit() noexcept { std::swap(state_, spare_); }
  void restore_replaced() noexcept { std::swap(state_, spare_); }

  // out: n entries, written in full.
  void information_product(ConstVecRef v, VecRef out, ProductScratch& scratch) const;
  void information_product(ConstVecRef v, VecRef out) const {
    ProductScratch scratch;
    information_product(v, out, scratch);
  }
  void information_derivative_product(ConstVecRef direction, ConstVecRef v, VecRef out) const;
  // X' I X (information_crossprod.h).
  Eigen::MatrixXd information_crossprod(const Eigen::Ref<const Eigen::MatrixXd>& X,
                                        const Workers& workers = Workers()) const;

  BaselineHazard baseline_hazard() const;
  Eigen::VectorXd expected_events() const;
  // These take workers so that both model kinds answer the same calls; one
  // model's vector is a single piece of work, so a Partlik runs it alone.
  Eigen::VectorXd score_residuals(const Eigen::VectorXd& x,
                                  const Workers& workers = Workers()) const;
  Eigen::VectorXd schoenfeld_residuals(const Eigen::VectorXd& x,
                                       const Workers& workers = Workers()) const;
  Eigen::VectorXd risk_set_variance(const Eigen::VectorXd& z,
                                    const Workers& workers = Workers()) const;
  // The draws into the matrix the target allocates (sampling.h); or returned.
  void sample_score(const std::string& method, int n_draws, unsigned long long seed,
                    DrawsTarget& target, const Workers& workers = Workers()) const;
  Eigen::MatrixXd sample_score(const std::string& method, int n_draws, unsigned long long seed,
                               const Workers& workers = Workers()) const;
  Eigen::VectorXd wild_score(const Eigen::VectorXd& multipliers,
                             const Workers& workers = Workers()) const;
  // The same into out (n entries, written in full), through scratch.
  void wild_score(ConstVecRef multipliers, VecRef out, WildScratch& scratch) const;
  std::pair<double, double> concordance(ConstVecRef pred, ConstVecRef weight,
                                        const Workers& workers = Workers()) const;
  // coxph's pair counts and shares (concordance_counts.h).
  ConcordanceCounts concordance_counts(ConstVecRef pred, ConstVecRef weight,
                                       const Workers& workers = Workers()) const;

  RiskSetLayout layout() const;
  FitRisks risks() const;

 private:
  // The vector a fit stages between the orders (the diagonal Hessian last),
  // and each group's risk set outside the group (which, once the deviance
  // has read it, stages the gradient), kept between fits for the reason the
  // spare state is.
  struct FitScratch {
    LargeVectorXd staged, outside;
  };
  void unstage_row_outputs(VecRef gradient_out, VecRef hessian_out) const;

  const Ordering order_;
  FitState state_, spare_;
  FitScratch fit_scratch_;
};

// Helpers the model kinds share.
// Rows that leave the risk set together: group e, members[begin[e] ..
// begin[e + 1]), holds the rows of entry rank e in ascending order.
struct EntryGroups {
  std::vector<int> begin, members;
};

// Rows 0 .. count - 1 grouped by their entry ranks entry_rank(i), which lie
// below n_entries: a counting sort.
template <typename EntryRank>
EntryGroups group_by_entry(int n_entries, int count, EntryRank entry_rank) {
  EntryGroups g;
  g.begin.assign(static_cast<std::size_t>(n_entries) + 1, 0);
  for (int i = 0; i < count; ++i) ++g.begin[static_cast<std::size_t>(entry_rank(i)) + 1];
  for (std::size_t e = 1; e < g.begin.size(); ++e) g.begin[e] += g.begin[e - 1];
  g.members.resize(static_cast<std::size_t>(count));
  std::vector<int> next(g.begin.begin(), g.begin.end() - 1);
  for (int i = 0; i < count; ++i)
    g.members[static_cast<std::size_t>(next[static_cast<std::size_t>(entry_rank(i))]++)] = i;
  return g;
}

namespace partlik_detail {
void check_fit_lengths(ConstVecRef eta, ConstVecRef weight, int n);
void check_fit_values(ConstVecRef eta, ConstVecRef weight);
[[noreturn]] void zero_pattern_error(int observation);
// Refuses an eta whose rows of positive weight among `rows` spread over more
// than 2^28 (the fit's exponents are 32-bit integers), naming the observation.
void check_spread(ConstVecRef eta, ConstVecRef weight, const std::vector<int>& rows);
// x (event order) into observation order.
Eigen::VectorXd to_observation_order(const Ordering& o, const Eigen::VectorXd& x);
// x (observation order) into event order.
Eigen::VectorXd to_event_order(const Ordering& o, ConstVecRef x);
// The same into out, through staged (both resized to n).
void to_observation_order(const Ordering& o, ConstVecRef x, LargeVectorXd& staged, VecRef out);
void to_event_order(const Ordering& o, ConstVecRef x, LargeVectorXd& staged, LargeVectorXd& out);
// Whether each row (event order) is at risk at some counted event time.
std::vector<char> at_risk_somewhere(const Ordering& o, const FitState& s);
// The middle value of the entries of x that `keep` marks (the upper of the
// two middle ones; 0 for none): the shift about which a covariate's spread,
// not its size, sets the rounding of the moments over risk sets.
double median_where(ConstVecRef x, const std::vector<char>& keep);
// Row k counts as an event of the fit: status 1 in a tie group of positive weight.
inline bool counted(const FitState& s, int k) { return s.wbar()[k] > 0; }
}  // namespace partlik_detail

#endif
