// Owns the risk-set arithmetic of the common case: a fit whose risks all lie
// within 2^-kUniformSpan of the largest, with weights of moderate size. One
// unit then serves every tie group, so no running sum ever changes units: a
// risk-set sum is a compensated total read once per group, and the event
// sums since a row's entry are differences of one running total. The general
// sweeps of risk_sums.cpp serve every other fit and every vector whose
// entries these sums could not hold without overflow or underflow.
#ifndef PARTLIK_UNIFORM_SUMS_H
#define PARTLIK_UNIFORM_SUMS_H

#include "risk_sums.h"

// How far below the largest risk (in powers of two) the smallest may lie for
// one unit to serve them all. Every risk-set sum is then at least 2^-129 of the
// unit, so hazard terms w / R^2 stay below 2^358 for weights of at most 2^100.
const int kUniformSpan = 128;
const int kUniformWeight = 100;

// Whether every nonzero entry of x (n entries) lies within 2^-300 .. 2^301: a
// vector whose terms, and the hazard terms formed from them, the one-unit
// sums hold without overflow or underflow.
bool moderate(const double* x, int n);

// The fit's risk-set sums (Efron-reduced when `efron`) and, at the first row
// f of every tie group, outside[f]: its risk set less the group itself.
void uniform_fit_risk_sums(const RiskSetLayout& layout, const FitRisks& risks, bool efron,
                           double* risk_sum, double* outside);

// The risk-set sums of v * rho (rho alone when v is null), Efron-reduced when
// `efron`, every group in the one unit of `risks`.
void uniform_risk_set_sums(const RiskSetLayout& layout, const FitRisks& risks, const double* v,
                           bool efron, double* out);

// The event sums of y with power 1 or 2 (see event_sums in risk_sums.h).
void uniform_event_sums(const RiskSetLayout& layout, const FitRisks& risks, const double* y,
                        int power, bool efron, double* out);

// information_sums of risk_sums.h, for a moderate v.
void uniform_information_sums(const RiskSetLayout& layout, const FitRisks& risks,
                              const FitSums& fit, const double* v, bool efron, const int* slot,
                              double* hazard, double* out);

// fit_event_sums of risk_sums.h. Its hazard terms need no check of their
// size: with every risk set at least 2^-129 / (group size) of the unit and
// weights within 2^+-100, they lie within 2^-200 .. 2^500.
void uniform_fit_event_sums(const RiskSetLayout& layout, const FitRisks& risks,
                            const double* wbar, const double* risk_sum, bool efron,
                            double* expected, const RowOutputs* rows);

#endif
