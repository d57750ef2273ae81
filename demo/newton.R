# Fitting Cox models by Newton's method with partlik alone, checked against
# survival::coxph; then a resampled score test, the baseline hazard and the
# concordance. Run from the package source with `bash tools/demo.sh`.
library(partlik)
library(survival)

newton <- function(model, X, tol = 1e-12, max_iter = 50) {
  beta <- rep(0, ncol(X))
  for (iter in seq_len(max_iter)) {
    fit <- pl_fit(model, drop(X %*% beta))
    score <- drop(crossprod(X, -fit$gradient / 2))       # d loglik / d beta
    info <- crossprod(X, pl_information(model, X))         # -d2 loglik / d beta2
    step <- solve(info, score)
    beta <- beta + step
    if (max(abs(step)) < tol) break
  }
  fit <- pl_fit(model, drop(X %*% beta))
  list(coef = setNames(beta, colnames(X)), loglik = fit$loglik, iterations = iter,
       var = solve(crossprod(X, pl_information(model, X))))
}

compare <- function(title, ours, theirs) {
  cat("\n==", title, "==\n")
  tab <- cbind(partlik = ours$coef, coxph = coef(theirs),
               "|difference|" = abs(ours$coef - coef(theirs)))
  print(signif(tab, 10))
  cat(sprintf("log partial likelihood: partlik %.10f, coxph %.10f (Newton steps: %d)\n",
              ours$loglik, theirs$loglik[2], ours$iterations))
  stopifnot(max(abs(ours$coef - coef(theirs))) < 1e-8)
}

# 1. Right-censored data with tied times: lung cancer survival, Efron ties.
lung2 <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog")])
X <- model.matrix(~ age + sex + ph.ecog, lung2)[, -1]
m <- with(lung2, partlik(Surv(time, status)))
ours <- newton(m, X)
theirs <- coxph(Surv(time, status) ~ age + sex + ph.ecog, data = lung2,
                control = coxph.control(eps = 1e-12, toler.chol = 1e-13, iter.max = 50))
compare("lung: right-censored, Efron ties", ours, theirs)

# 2. Start/stop data with strata: the Stanford heart transplant data,
#    stratified by surgery, Breslow ties.
Xh <- model.matrix(~ age + transplant, heart)[, -1]
mh <- with(heart, partlik(Surv(start, stop, event), strata = surgery, ties = "breslow"))
ours_h <- newton(mh, Xh)
theirs_h <- coxph(Surv(start, stop, event) ~ age + transplant + strata(surgery), data = heart,
                  ties = "breslow", control = coxph.control(eps = 1e-12, toler.chol = 1e-13, iter.max = 50))
compare("heart: start/stop, strata, Breslow ties", ours_h, theirs_h)

# 3. Score test of adding wt.loss to the lung model, with resampled scores.
lung3 <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog", "wt.loss")])
X3 <- model.matrix(~ age + sex + ph.ecog, lung3)[, -1]
m3 <- with(lung3, partlik(Surv(time, status)))
null_fit <- newton(m3, X3)
eta0 <- drop(X3 %*% null_fit$coef)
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
invisible(pl_fit(mh, drop(Xh %*% ours_h$coef)))
bh <- pl_basehaz(mh)
dir.create("demo-output", showWarnings = FALSE)
png("demo-output/baseline-hazard.png", width = 800, height = 600, res = 110)
plot(bh, main = "heart: cumulative baseline hazard by surgery stratum")
invisible(dev.off())
cat("\n== baseline hazard (heart, by surgery) ==\n")
print(head(bh, 4))
cat("plot written to demo-output/baseline-hazard.png\n")

cat("\n== concordance of the lung linear predictor ==\n")
print(pl_concordance(m, drop(X %*% ours$coef)))
cat(sprintf("survival::concordance: %.6f\n",
            concordance(theirs, timewt = "n")$concordance))
cat("\n")
