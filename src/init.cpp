// Registration of the .Call routines; lookup by name is switched off.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

extern "C" {
// C linkage leaves parameter types out of the symbol, so the linker cannot notice a wrong argument
// count: change a routine's signature here and in its table row together. Arguments and results
// all cross as SEXP.
SEXP _partlik_cox_new(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
// Answers FALSE, where the other model routines raise an error, for a foreign pointer or one whose
// address is null, as after a model is saved and reloaded in a new session.
SEXP _partlik_cox_valid(SEXP);
// Must succeed once on a handle before products, residuals, draws or the baseline hazard are asked
// for; they stop with an error until then.
SEXP _partlik_cox_compute(SEXP, SEXP, SEXP);
SEXP _partlik_cox_information_matmat(SEXP, SEXP);
SEXP _partlik_cox_information_derivative_matmat(SEXP, SEXP, SEXP);
// Takes the run list as its last argument although its name has no _run suffix.
SEXP _partlik_cox_information_crossprod(SEXP, SEXP, SEXP);
// Returns an external pointer tied to the model it was sorted for; a Newton step with another
// model's design is refused before any fit.
SEXP _partlik_cox_sorted_design(SEXP, SEXP, SEXP, SEXP);
SEXP _partlik_cox_newton_terms(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _partlik_cox_linear_predictor(SEXP, SEXP, SEXP, SEXP);
SEXP _partlik_cox_absolute_deviations(SEXP, SEXP, SEXP);
// The seed crosses as text and is parsed in C++.
SEXP _partlik_cox_sample_score(SEXP, SEXP, SEXP, SEXP);
SEXP _partlik_cox_wild_score(SEXP, SEXP);
SEXP _partlik_cox_score_residuals(SEXP, SEXP);
SEXP _partlik_cox_schoenfeld_residuals(SEXP, SEXP);
SEXP _partlik_cox_risk_set_variance(SEXP, SEXP);
SEXP _partlik_cox_expected_events(SEXP);
// Needs a valid handle but no earlier fit, since it works from the pred and weight passed in.
SEXP _partlik_cox_concordance(SEXP, SEXP, SEXP);
SEXP _partlik_cox_concordance_counts(SEXP, SEXP, SEXP);
SEXP _partlik_cox_baseline_hazard(SEXP);
SEXP _partlik_path_descend(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _partlik_path_column_products(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _partlik_path_linear_predictor(SEXP, SEXP, SEXP, SEXP, SEXP);
// A _run routine takes one argument more than its namesake, the run list, in last place: cox_new
// has 6, so this has 7.
SEXP _partlik_cox_new_run(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _partlik_cox_compute_run(SEXP, SEXP, SEXP, SEXP);
SEXP _partlik_cox_information_matmat_run(SEXP, SEXP, SEXP);
SEXP _partlik_cox_information_derivative_matmat_run(SEXP, SEXP, SEXP, SEXP);
SEXP _partlik_cox_sample_score_run(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _partlik_cox_wild_score_run(SEXP, SEXP, SEXP);
SEXP _partlik_cox_score_residuals_run(SEXP, SEXP, SEXP);
SEXP _partlik_cox_schoenfeld_residuals_run(SEXP, SEXP, SEXP);
SEXP _partlik_cox_risk_set_variance_run(SEXP, SEXP, SEXP);
SEXP _partlik_cox_concordance_run(SEXP, SEXP, SEXP, SEXP);
SEXP _partlik_cox_concordance_counts_run(SEXP, SEXP, SEXP, SEXP);
}

// Each row gives the name, the address and the argument count. R checks the count at .Call, so 7
// arguments to a routine registered with 6 raise an error instead of reading a bad stack. The NULL
// row ends R's scan and must stay last.
static const R_CallMethodDef call_entries[] = {
    {"_partlik_cox_new", (DL_FUNC)&_partlik_cox_new, 6},
    {"_partlik_cox_valid", (DL_FUNC)&_partlik_cox_valid, 1},
    {"_partlik_cox_compute", (DL_FUNC)&_partlik_cox_compute, 3},
    {"_partlik_cox_information_matmat", (DL_FUNC)&_partlik_cox_information_matmat, 2},
    {"_partlik_cox_information_crossprod", (DL_FUNC)&_partlik_cox_information_crossprod, 3},
    {"_partlik_cox_sorted_design", (DL_FUNC)&_partlik_cox_sorted_design, 4},
    {"_partlik_cox_newton_terms", (DL_FUNC)&_partlik_cox_newton_terms, 5},
    {"_partlik_cox_linear_predictor", (DL_FUNC)&_partlik_cox_linear_predictor, 4},
    {"_partlik_cox_absolute_deviations", (DL_FUNC)&_partlik_cox_absolute_deviations, 3},
    {"_partlik_cox_information_derivative_matmat",
     (DL_FUNC)&_partlik_cox_information_derivative_matmat, 3},
    {"_partlik_cox_sample_score", (DL_FUNC)&_partlik_cox_sample_score, 4},
    {"_partlik_cox_wild_score", (DL_FUNC)&_partlik_cox_wild_score, 2},
    {"_partlik_cox_score_residuals", (DL_FUNC)&_partlik_cox_score_residuals, 2},
    {"_partlik_cox_schoenfeld_residuals", (DL_FUNC)&_partlik_cox_schoenfeld_residuals, 2},
    {"_partlik_cox_risk_set_variance", (DL_FUNC)&_partlik_cox_risk_set_variance, 2},
    {"_partlik_cox_expected_events", (DL_FUNC)&_partlik_cox_expected_events, 1},
    {"_partlik_cox_concordance", (DL_FUNC)&_partlik_cox_concordance, 3},
    {"_partlik_cox_concordance_counts", (DL_FUNC)&_partlik_cox_concordance_counts, 3},
    {"_partlik_cox_baseline_hazard", (DL_FUNC)&_partlik_cox_baseline_hazard, 1},
    {"_partlik_path_descend", (DL_FUNC)&_partlik_path_descend, 8},
    {"_partlik_path_column_products", (DL_FUNC)&_partlik_path_column_products, 5},
    {"_partlik_path_linear_predictor", (DL_FUNC)&_partlik_path_linear_predictor, 5},
    {"_partlik_cox_new_run", (DL_FUNC)&_partlik_cox_new_run, 7},
    {"_partlik_cox_compute_run", (DL_FUNC)&_partlik_cox_compute_run, 4},
    {"_partlik_cox_information_matmat_run", (DL_FUNC)&_partlik_cox_information_matmat_run, 3},
    {"_partlik_cox_information_derivative_matmat_run", (DL_FUNC)&_partlik_cox_information_derivative_matmat_run, 4},
    {"_partlik_cox_sample_score_run", (DL_FUNC)&_partlik_cox_sample_score_run, 5},
    {"_partlik_cox_wild_score_run", (DL_FUNC)&_partlik_cox_wild_score_run, 3},
    {"_partlik_cox_score_residuals_run", (DL_FUNC)&_partlik_cox_score_residuals_run, 3},
    {"_partlik_cox_schoenfeld_residuals_run", (DL_FUNC)&_partlik_cox_schoenfeld_residuals_run, 3},
    {"_partlik_cox_risk_set_variance_run", (DL_FUNC)&_partlik_cox_risk_set_variance_run, 3},
    {"_partlik_cox_concordance_run", (DL_FUNC)&_partlik_cox_concordance_run, 4},
    {"_partlik_cox_concordance_counts_run", (DL_FUNC)&_partlik_cox_concordance_counts_run, 4},
    {NULL, NULL, 0}};

// R finds this function by its name, R_init_ plus the library's name, when it loads the library.
extern "C" void R_init_partlik(DllInfo* dll) {
  // The table slots are, in order, .C, .Call, .Fortran and .External.
  R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
  // A routine missing from the table is now unreachable from R even though the library exports its
  // symbol.
  R_useDynamicSymbols(dll, FALSE);
}
