# Fitting Cox models with pl_coxph, checked against survival::coxph; then,
# with the engine underneath, a resampled score test, the baseline hazard and
# the concordance. Run from the package source with `bash tools/demo.sh`.
library(partlik)
library(survival)

control <- suppressWarnings(coxph.control(eps = 1e-12, iter.max = 100))

compare <- function(title, ours, theirs) {
  cat("\n==", title, "==\n")
  print(summary(ours)$coefficients, digits = 6)
  tab <- cbind(partlik = coef(ours), coxph = coef(theirs),
               "|difference|" = abs(coef(ours) - coef(theirs)))
  print(signif(tab, 10))
  cat(sprintf("log partial likelihood: partlik %.10f, coxph %.10f (Newton steps: %d and %d)\n",
              ours$loglik[2], theirs$loglik[2], ours$iter, theirs$iter))
  stopifnot(max(abs(coef(ours) - coef(theirs))) < 1e-8,
            max(abs(ours$var - theirs$var)) < 1e-8 * max(abs(theirs$var)))
}

# 1. Right-censored data with tied times: lung cancer survival, Efron ties.
lung2 <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog")])
ours <- pl_coxph(Surv(time, status) ~ age + sex + ph.ecog, data = lung2, control = control)
theirs <- coxph(Surv(time, status) ~ age + sex + ph.ecog, data = lung2, control = control)
compare("lung: right-censored, Efron ties", ours, theirs)

# 2. Start/stop data with strata: the Stanford heart transplant data,
#    stratified by surgery, Breslow ties, a robust variance by patient.
ours_h <- pl_coxph(Surv(start, stop, event) ~ age + transplant + strata(surgery) + cluster(id),
                   data = heart, ties = "breslow", control = control)
theirs_h <- coxph(Surv(start, stop, event) ~ age + transplant + strata(surgery) + cluster(id),
                  data = heart, ties = "breslow", control = control)
compare("heart: start/stop, strata, Breslow ties, robust variance", ours_h, theirs_h)

# 3. Score test of adding wt.loss to the lung model, with resampled scores.
lung3 <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog", "wt.loss")])
X3 <- model.matrix(~ age + sex + ph.ecog, lung3)[, -1]
m3 <- with(lung3, partlik(Surv(time, status)))
null_fit <- pl_coxph(m3, X3)                 # the programmatic entry on the engine's model
eta0 <- drop(X3 %*% coef(null_fit))
invisible(pl_fit(m3, eta0))
z <- lung3$wt.loss
# Residualise z on the null-model covariates in the information metric.
IX <- pl_information(m3, X3)
z_res <- z - drop(X3 %*% solve(crossprod(X3, IX), crossprod(IX, z)))
score <- sum(z_res * pl_residuals(m3))
set.seed(2026)
S <- pl_sample_score(m3, "multinomial", n_draws = 2000)
draws <- drop(crossprod(z_res, S))
info_z <- drop(crossprod(z_res, pl_information(m3, z_res)))
cat("\n== score test: wt.loss added to lung (age, sex, ph.ecog) ==\n")
cat(sprintf("score %.4f; model variance %.2f, resampled variance %.2f (2000 multinomial draws)\n",
            score, info_z, var(draws)))
cat(sprintf("p-value: normal %.4f, resampled %.4f\n",
            2 * pnorm(-abs(score) / sqrt(info_z)), mean(abs(draws) >= abs(score))))

# 4. Baseline hazard of the stratified heart model and concordance.
Xh <- model.matrix(~ age + transplant, heart)[, -1]
mh <- with(heart, partlik(Surv(start, stop, event), strata = surgery, ties = "breslow"))
invisible(pl_fit(mh, drop(Xh %*% coef(ours_h))))
bh <- pl_basehaz(mh)
dir.create("demo-output", showWarnings = FALSE)
png("demo-output/baseline-hazard.png", width = 800, height = 600, res = 110)
plot(bh, main = "heart: cumulative baseline hazard by surgery stratum")
invisible(dev.off())
cat("\n== baseline hazard (heart, by surgery) ==\n")
print(head(bh, 4))
cat("plot written to demo-output/baseline-hazard.png\n")

cat("\n== concordance of the lung linear predictor ==\n")
m <- with(lung2, partlik(Surv(time, status)))
print(pl_concordance(m, ours$linear.predictors))
cat(sprintf("pl_coxph's concordance: %.6f; survival::concordance: %.6f\n",
            ours$concordance["concordance"], concordance(theirs, timewt = "n")$concordance))
cat("\n")
