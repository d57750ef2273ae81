library(survival)

# cox_model_frame is reached through a caller's matched call, as pl_coxph does.
frame_of <- function(formula, data, weights, subset, na.action, ...) {
  mc <- match.call(expand.dots = FALSE)
  mc[[1]] <- cox_model_frame
  eval(mc, parent.frame())
}

test_that("the model frame holds what coxph builds from the same call", {
  cases <- list(
    lung = quote(Surv(time, status) ~ age + factor(ph.ecog) + strata(sex) + cluster(inst)),
    heart = quote(Surv(start, stop, event) ~ age * transplant + offset(log(year + 1)) +
                    strata(surgery, transplant)),
    interaction = quote(Surv(time, status) ~ age + strata(sex):ph.karno),
    numeric = quote(Surv(time, status) ~ poly(age, 2) + age:ph.karno + strata(sex) + inst))
  data <- list(lung = lung, heart = heart, interaction = lung, numeric = lung)
  for (name in names(cases)) {
    formula <- eval(cases[[name]])
    frame <- frame_of(formula, data = data[[name]])
    fit <- coxph(formula, data = data[[name]], x = TRUE, y = TRUE, model = TRUE)
    expect_equal(unclass(frame$x), unclass(fit$x), ignore_attr = TRUE, info = name)
    expect_identical(colnames(frame$x), colnames(fit$x), info = name)
    expect_identical(frame$assign, fit$assign, info = name)
    expect_equal(unclass(frame$y), unclass(fit$y), ignore_attr = TRUE, info = name)
    expect_identical(frame$status, as.integer(fit$y[, ncol(fit$y)]), info = name)
    expect_identical(frame$strata_factor, fit$strata, info = name)
    expect_equal(frame$offset, c(model.offset(fit$model) %||% rep(0, frame$n)), info = name)
    expect_identical(frame$n, fit$n, info = name)
    expect_identical(names(frame$na.action), names(fit$na.action), info = name)
    expect_identical(deparse(frame$formula), deparse(fit$formula), info = name)
  }
  lung_frame <- frame_of(eval(cases$lung), data = lung)
  expect_identical(unname(lung_frame$cluster), model.frame(coxph(eval(cases$lung), data = lung))[["(cluster)"]])
})

test_that("weights and subset are found in the data and the caller's frame", {
  w <- rep(1:2, length.out = nrow(lung))
  frame <- frame_of(Surv(time, status) ~ age, data = lung, weights = w, subset = sex == 1)
  expect_identical(frame$weights, as.numeric(w[lung$sex == 1]))
  expect_true(frame$has_weights)
  expect_identical(frame$n, sum(lung$sex == 1))
})

test_that("unsupported terms and the usual formula mistakes get messages a user can act on", {
  interval <- data.frame(t1 = 1:3, t2 = 2:4, e = c(1, 3, 0), x = 1:3)
  cases <- list(
    list(quote(frame_of(time ~ age, data = lung)), "needs a Surv response|must be a Surv"),
    list(quote(frame_of(Surv(time, status) ~ tt(age), data = lung)), "tt\\(\\) terms are not supported"),
    list(quote(frame_of(Surv(time, status) ~ frailty(inst), data = lung)), "frailty\\(\\) terms"),
    list(quote(frame_of(Surv(time, status) ~ ridge(age), data = lung)), "ridge\\(\\) terms"),
    list(quote(frame_of(Surv(time, status) ~ pspline(age), data = lung)), "pspline\\(\\) terms"),
    list(quote(frame_of(Surv(t1, t2, e, type = "interval") ~ x, data = interval)),
         "Surv type 'interval' is not supported"),
    list(quote(frame_of(Surv(time, status) ~ age + z, data = transform(lung, z = NA))),
         "variable 'z' is missing \\(NA\\) in every row"),
    list(quote(frame_of(Surv(time, status) ~ age, data = lung, weights = as.character(age))),
         "weights must be"),
    list(quote(frame_of(Surv(time, status) ~ age + cluster(inst), data = lung, na.action = na.pass)),
         "cluster has missing values"),
    list(quote(frame_of(Surv(time, status) ~ no_such_variable, data = lung)), "no_such_variable"),
    list(quote(frame_of(Surv(time, status) ~ age, data = lung, subset = age > 200)), "no rows to fit"))
  for (case in cases)
    expect_error(eval(case[[1]]), paste0("^partlik: .*(", case[[2]], ")"), info = deparse(case[[1]]))
})

test_that("missing values follow na.action as in coxph", {
  fit <- coxph(Surv(time, status) ~ age + ph.ecog + cluster(inst), data = lung, na.action = na.exclude)
  frame <- frame_of(Surv(time, status) ~ age + ph.ecog + cluster(inst), data = lung,
                    na.action = na.exclude)
  expect_identical(frame$na.action, fit$na.action)
  expect_error(frame_of(Surv(time, status) ~ ph.ecog, data = lung, na.action = na.fail), "missing")

  # The standard actions are applied only when a value is missing; any other
  # action always, as model.frame would.
  complete <- na.omit(lung[, c("time", "status", "age", "ph.ecog")])
  drop_first <- function(frame) na.omit(frame)[-1, , drop = FALSE]
  formula <- Surv(time, status) ~ age + ph.ecog
  cases <- list(list(lung, quote(na.omit)), list(lung, "na.exclude"), list(complete, quote(na.fail)),
                list(complete, quote(na.omit)), list(complete, quote(drop_first)),
                list(lung, quote(drop_first)))
  for (case in cases) {
    frame <- eval(bquote(frame_of(formula, data = .(case[[1]]), na.action = .(case[[2]]))))
    expected <- model.frame(formula, data = case[[1]], na.action = eval(case[[2]]))
    expect_identical(rownames(frame$model), rownames(expected), info = deparse(case[[2]]))
    expect_identical(frame$na.action, attr(expected, "na.action"), info = deparse(case[[2]]))
  }
  # A name is found where model.frame finds it, and the action is evaluated once.
  local({
    na.omit <- stats::na.pass
    expect_identical(frame_of(formula, data = lung, na.action = "na.omit")$n, nrow(complete))
    evaluated <- 0
    frame_of(formula, data = lung, na.action = {evaluated <- evaluated + 1; drop_first})
    expect_identical(evaluated, 1)
  })
  expect_error(frame_of(formula, data = lung, na.action = no_such_action),
               "^partlik: could not build the model frame: .*no_such_action")
  # A time series leaves na.omit as a plain vector, missing values or not.
  series <- transform(complete, x = ts(age))
  expect_identical(class(frame_of(Surv(time, status) ~ x, data = series)$model$x),
                   class(model.frame(Surv(time, status) ~ x, data = series)$x))
  old <- options(na.action = "na.fail")
  on.exit(options(old))
  expect_error(frame_of(formula, data = lung), "missing values in object")
  expect_identical(frame_of(formula, data = complete)$n, nrow(complete))
  expect_error(frame_of(formula, data = lung, na.action = NULL),
               "^partlik: covariates have missing values that na.action kept")
})

# One row per model: the formula, its data, ties, robust (NA: coxph's default)
# and case weights (a column of the data, or NULL).
pbc_weighted <- transform(pbc, w = 1 + id %% 3, sampling = 0.5 + (id %% 4) / 3)
agreement_cases <- list(
  lung = list(Surv(time, status) ~ age + sex + ph.ecog, lung, "efron", NA, NULL),
  lung_offset = list(Surv(time, status) ~ age + sex + ph.ecog + offset(0.01 * wt.loss), lung,
                     "breslow", TRUE, NULL),
  veteran = list(Surv(time, status) ~ trt + celltype + karno + strata(prior), veteran, "efron",
                 NA, NULL),
  no_intercept = list(Surv(time, status) ~ 0 + celltype + karno, veteran, "efron", NA, NULL),
  heart = list(Surv(start, stop, event) ~ age + transplant + surgery, heart, "breslow", NA, NULL),
  heart_robust = list(Surv(start, stop, event) ~ age * transplant + strata(surgery) + cluster(id),
                      heart, "efron", TRUE, NULL),
  cgd = list(Surv(tstart, tstop, status) ~ treat + age + inherit + strata(hos.cat) + cluster(id),
             cgd, "efron", NA, NULL),
  pbc = list(Surv(time, status == 2) ~ age + edema + log(bili) + factor(stage), pbc_weighted,
             "efron", FALSE, "w"),
  pbc_breslow = list(Surv(time, status == 2) ~ age + edema + log(bili) + sex, pbc_weighted,
                     "breslow", NA, "sampling"))

fit_both <- function(case, control) {
  args <- list(case[[1]], data = case[[2]], ties = case[[3]], control = control)
  if (!is.na(case[[4]])) args$robust <- case[[4]]
  if (!is.null(case[[5]])) args$weights <- case[[2]][[case[[5]]]]
  list(pl = do.call(pl_coxph, args), coxph = do.call(coxph, args))
}

expect_same <- function(a, b, info, tolerance = 1e-8)
  expect_equal(a, b, tolerance = tolerance, ignore_attr = TRUE, info = info)

test_that("pl_coxph agrees with coxph on fits, tests, predictions, residuals and curves", {
  control <- suppressWarnings(coxph.control(eps = 1e-12, iter.max = 100))
  for (name in names(agreement_cases)) {
    fits <- fit_both(agreement_cases[[name]], control)
    a <- fits$pl
    b <- fits$coxph
    expect_s3_class(a, c("pl_coxph", "coxph"))
    for (component in c("coefficients", "var", "naive.var", "loglik", "score", "rscore", "wald.test",
                        "iter", "linear.predictors", "residuals", "means", "concordance", "n",
                        "nevent", "offset", "weights", "contrasts", "xlevels"))
      expect_same(a[[component]], b[[component]], info = paste(name, component))
    sa <- summary(a)
    sb <- summary(b)
    for (part in c("coefficients", "conf.int", "logtest", "sctest", "waldtest", "robscore"))
      expect_same(sa[[part]], sb[[part]], info = paste(name, part))
    new <- agreement_cases[[name]][[2]][c(5, 40, 80), ]
    for (type in c("lp", "risk", "expected", "survival", "terms")) {
      expect_same(predict(a, type = type, se.fit = TRUE), predict(b, type = type, se.fit = TRUE),
                  info = paste(name, type))
      expect_same(predict(a, new, type = type, se.fit = TRUE), predict(b, new, type = type, se.fit = TRUE),
                  info = paste(name, type, "newdata"))
    }
    for (type in c("martingale", "deviance", "score", "schoenfeld", "dfbeta", "dfbetas", "scaledsch"))
      expect_same(residuals(a, type = type), residuals(b, type = type), info = paste(name, type))
    for (type in c("score", "dfbeta"))
      expect_same(residuals(a, type = type, weighted = type == "score", collapse = a$y[, 1] > 100),
                  residuals(b, type = type, weighted = type == "score", collapse = b$y[, 1] > 100),
                  info = paste(name, type, "weighted, collapsed"))
    curves <- list(survfit(a, newdata = new), survfit(b, newdata = new))
    for (part in c("time", "n.risk", "surv", "std.err", "cumhaz", "lower", "upper"))
      expect_same(curves[[1]][[part]], curves[[2]][[part]], info = paste(name, "survfit", part))
    expect_same(concordance(a)[c("concordance", "var")], concordance(b)[c("concordance", "var")],
                info = paste(name, "concordance"))
  }
})

test_that("the methods survival dispatches serve pl_coxph as they serve coxph", {
  control <- suppressWarnings(coxph.control(eps = 1e-12, iter.max = 100))
  fits <- fit_both(agreement_cases$veteran, control)
  expect_same(cox.zph(fits$pl)$table, cox.zph(fits$coxph)$table, info = "cox.zph")
  expect_same(anova(fits$pl), anova(fits$coxph), info = "anova")
  expect_same(c(AIC(fits$pl), BIC(fits$pl), nobs(fits$pl)),
              c(AIC(fits$coxph), BIC(fits$coxph), nobs(fits$coxph)), info = "AIC, BIC, nobs")
  small <- lung[!is.na(lung$ph.ecog), ]
  nested <- list(pl_coxph(Surv(time, status) ~ age, data = small),
                 pl_coxph(Surv(time, status) ~ age + ph.ecog, data = small))
  reference <- list(coxph(Surv(time, status) ~ age, data = small),
                    coxph(Surv(time, status) ~ age + ph.ecog, data = small))
  expect_same(anova(nested[[1]], nested[[2]]), anova(reference[[1]], reference[[2]]), info = "nested")
  # One coefficient: its Wald test a named number, as coxph's.
  expect_identical(attributes(nested[[1]]$wald.test), attributes(reference[[1]]$wald.test))
  fits$pl$call <- fits$coxph$call <- NULL
  expect_identical(capture.output(print(fits$pl)), capture.output(print(fits$coxph)))
  expect_identical(capture.output(print(summary(fits$pl))), capture.output(print(summary(fits$coxph))))
})

test_that("with coxph's default control both stop within coxph's tolerance", {
  fits <- fit_both(agreement_cases$cgd, coxph.control())
  expect_same(fits$pl$loglik, fits$coxph$loglik, tolerance = 1e-9)
  expect_same(coef(fits$pl), coef(fits$coxph), tolerance = 1e-5)
  expect_identical(fits$pl$iter, fits$coxph$iter)
})

test_that("initial values move the first log-likelihood and the tests as in coxph", {
  formula <- Surv(tstart, tstop, status) ~ treat + age + strata(hos.cat) + cluster(id)
  control <- suppressWarnings(coxph.control(eps = 1e-12, iter.max = 100))
  a <- pl_coxph(formula, data = cgd, init = c(-1, 0.01), control = control)
  b <- coxph(formula, data = cgd, init = c(-1, 0.01), control = control)
  for (component in c("coefficients", "var", "loglik", "score", "rscore", "wald.test", "iter"))
    expect_same(a[[component]], b[[component]], info = component)
})

test_that("the programmatic entry fits a prebuilt model as the formula entry does", {
  d <- na.omit(cgd[, c("tstart", "tstop", "status", "treat", "age", "hos.cat", "id")])
  X <- model.matrix(~ treat + age, d)[, -1]
  m <- with(d, partlik(Surv(tstart, tstop, status), strata = hos.cat))
  a <- pl_coxph(m, X, cluster = d$id)
  b <- coxph(Surv(tstart, tstop, status) ~ treat + age + strata(hos.cat) + cluster(id), data = d)
  for (component in c("coefficients", "var", "naive.var", "loglik", "score", "linear.predictors",
                      "residuals"))
    expect_same(a[[component]], b[[component]], info = component, tolerance = 1e-6)
  expect_same(a$concordance, b$concordance, info = "concordance")
  expect_output(print(a), "treatrIFN-g")
  expect_output(print(summary(a)), "Concordance= 0.6")
  # The model by name; coxph's default robust variance for weights that are
  # not whole numbers; what the model carries, or the entry cannot give, refused.
  w <- 0.5 + (d$id %% 3) / 2
  weighted <- with(d, partlik(Surv(tstart, tstop, status), strata = hos.cat, weights = w))
  a <- pl_coxph(model = weighted, X = X)
  b <- coxph(Surv(tstart, tstop, status) ~ treat + age + strata(hos.cat), data = d, weights = w)
  expect_same(a[c("coefficients", "var", "naive.var")], b[c("coefficients", "var", "naive.var")],
              info = "weighted", tolerance = 1e-6)
  expect_error(pl_coxph(m, X, weights = w), "^partlik: weights is for the formula entry")
  expect_error(pl_coxph(m, X, ties = "breslow"), "^partlik: ties is for the formula entry")
  expect_error(predict(a), "^partlik: predictions need the formula entry")
  expect_error(residuals(a, type = "score"), "^partlik: score residuals need the formula entry")
  expect_error(residuals(a, type = "deviance"), "^partlik: deviance residuals need the formula entry")
  # coxph's defaults given explicitly are no data; a cluster without robust
  # is ignored with a warning, as the formula entry ignores it.
  expect_same(coef(pl_coxph(weighted, X, x = FALSE, y = TRUE)), coef(a), info = "defaults")
  expect_warning(naive <- pl_coxph(m, X, cluster = d$id, robust = FALSE),
                 "^partlik: cluster is ignored when robust = FALSE")
  expect_null(naive$naive.var)
  expect_same(residuals(a), residuals(b), info = "martingale", tolerance = 1e-6)
})

test_that("coxph's cluster argument, which update() passes on, is the cluster() term", {
  a <- pl_coxph(Surv(time, status) ~ age + sex + ph.ecog + cluster(inst), data = lung)
  b <- coxph(Surv(time, status) ~ age + sex + ph.ecog + cluster(inst), data = lung)
  for (fits in list(list(a, b), list(update(a, . ~ . - sex), update(b, . ~ . - sex)),
                    list(pl_coxph(Surv(time, status) ~ age, lung, cluster = inst),
                         coxph(Surv(time, status) ~ age, lung, cluster = inst))))
    expect_same(fits[[1]][c("coefficients", "var", "naive.var", "rscore")],
                fits[[2]][c("coefficients", "var", "naive.var", "rscore")], info = "cluster")
})

test_that("Newton's iteration follows coxph's: pulled-back steps, failed steps, running out", {
  # One row per case: a formula, its data, init, control and what is
  # compared with coxph's fit (warnings always). Where coxph runs out of
  # iterations on right-censored data its variance is not the inverse of its
  # information (it inverts a matrix it has not factored), so the variance is
  # compared only where both converge. From init c(20, 0) coxph's exponentials
  # overflow where the engine's do not, so their pulled-back steps differ in
  # number; the fits do not. Where every event is alone in its risk set the
  # information is zero: the coefficient is NA (coxph leaves it at its start).
  single <- data.frame(time = 1:5, status = c(0, 0, 0, 0, 1), x = c(0.3, -1, 2, 0.5, 1))
  fit_parts <- c("coefficients", "loglik", "iter")
  all_parts <- c(fit_parts, "var")
  cases <- list(
    list(Surv(time, status) ~ age + sex, lung, c(0.5, 3), list(iter.max = 2), fit_parts),
    list(Surv(time, status) ~ age + sex, lung, c(0.5, 3), list(iter.max = 4), fit_parts),
    list(Surv(time, status) ~ age + sex, lung, c(0.5, 3), list(eps = 1e-12, iter.max = 100),
         all_parts),
    list(Surv(time, status) ~ age + sex, lung, c(20, 0), list(eps = 1e-12, iter.max = 100),
         c("coefficients", "loglik", "var")),
    list(Surv(start, stop, event) ~ age + transplant, heart, c(0.5, 3), list(iter.max = 1),
         all_parts),
    list(Surv(start, stop, event) ~ age + transplant, heart, c(0.5, 3), list(iter.max = 2),
         all_parts),
    list(Surv(start, stop, event) ~ age + transplant, heart, c(0.5, 3), list(iter.max = 3),
         all_parts),
    list(Surv(start, stop, event) ~ age + transplant, heart, c(0.5, 3),
         list(eps = 1e-12, iter.max = 100), all_parts),
    list(Surv(time, status) ~ x, single, 0, list(), c("loglik", "iter")))
  for (case in cases) {
    control <- suppressWarnings(do.call(coxph.control, case[[4]]))
    info <- paste(deparse(case[[1]]), deparse(case[[3]]), deparse(case[[4]]))
    warned <- list()
    fit <- withCallingHandlers(pl_coxph(case[[1]], case[[2]], init = case[[3]], control = control),
                               warning = function(w) {
                                 warned[[length(warned) + 1]] <<- conditionMessage(w)
                                 invokeRestart("muffleWarning")
                               })
    reference <- tryCatch(coxph(case[[1]], case[[2]], init = case[[3]], control = control),
                          warning = function(w) NULL)
    expect_identical(length(warned) > 0, is.null(reference), info = info)
    reference <- suppressWarnings(coxph(case[[1]], case[[2]], init = case[[3]], control = control))
    expect_same(fit[case[[5]]], reference[case[[5]]], info = info, tolerance = 1e-7)
  }
  expect_true(is.na(coef(suppressWarnings(pl_coxph(Surv(time, status) ~ x, single)))))
})

test_that("x, y, model and strata are kept as coxph keeps them when asked for", {
  formula <- Surv(tstart, tstop, status) ~ treat + age + strata(hos.cat) + cluster(id)
  a <- pl_coxph(formula, data = cgd, x = TRUE, model = TRUE)
  b <- coxph(formula, data = cgd, x = TRUE, model = TRUE)
  expect_equal(a$x, b$x)
  expect_identical(a$strata, b$strata)
  expect_equal(a$y, b$y)
  expect_equal(as.list(a$model), as.list(b$model), ignore_attr = TRUE)
  expect_identical(a$call$cluster, b$call$cluster)
  expect_equal(residuals(a, type = "dfbetas"), residuals(b, type = "dfbetas"), tolerance = 1e-7)
  expect_null(pl_coxph(formula, data = cgd, y = FALSE)$y)
  expect_identical(pl_coxph(Surv(time, status) ~ age, data = lung, ties = "bre")$method, "breslow")
})

test_that("coxph's warnings and its treatment of collinear columns", {
  set.seed(3)
  separated <- data.frame(time = 1:30, status = rbinom(30, 1, 0.7), z = rnorm(30))
  separated$x <- as.numeric(separated$time <= 10)
  expect_warning(fit <- pl_coxph(Surv(time, status) ~ x + z, data = separated),
                 "^partlik: .*coefficient x did; it may be infinite")
  reference <- suppressWarnings(coxph(Surv(time, status) ~ x + z, data = separated))
  expect_same(fit$loglik, reference$loglik, info = "monotone likelihood", tolerance = 1e-6)
  expect_warning(pl_coxph(Surv(time, status) ~ age + sex, data = lung, iter.max = 2),
                 "^partlik: ran out of iterations")
  fit <- pl_coxph(Surv(time, status) ~ age + sex + I(2 * age), data = lung)
  reference <- coxph(Surv(time, status) ~ age + sex + I(2 * age), data = lung)
  expect_identical(is.na(coef(fit)), is.na(coef(reference)))
  expect_same(coef(fit), coef(reference), info = "collinear", tolerance = 1e-6)
  expect_same(vcov(fit), vcov(reference), info = "collinear", tolerance = 1e-6)
})

test_that("collinearity does not depend on units, and a coefficient set to NA keeps its place in the fit", {
  control <- suppressWarnings(coxph.control(eps = 1e-12, iter.max = 100))
  set.seed(1)
  d <- data.frame(time = sample(1:8, 300, TRUE), status = rbinom(300, 1, 0.6), x1 = rnorm(300),
                  x2 = rbinom(300, 1, 0.4), g = factor(sample(c("a", "b", "c"), 300, TRUE)))
  d$x3 <- 2 * d$x1 - d$x2
  d$status[d$g == "c"] <- 0
  # weighted start/stop rows whose x2 is nearly x1: coxph's units for such
  # data are unweighted, and the decision turns on them
  set.seed(3)
  w <- rep(c(1, 50), each = 200)
  x1 <- rnorm(400)
  dw <- data.frame(start = runif(400), x1 = x1, x2 = x1 + 10^-5.5 * rnorm(400),
                   x3 = ifelse(w == 50, rnorm(400), rnorm(400, sd = 100)), w = w)
  dw$stop <- dw$start + rexp(400)
  dw$status <- rbinom(400, 1, 0.7)
  cases <- list(
    # a column in much larger units than another (a date in seconds)
    units = list(Surv(time, status) ~ sex + I(age * 1e6), data = lung),
    # a collinear column held at its starting value
    collinear = list(Surv(time, status) ~ x1 + x2 + x3, data = d, init = c(0, 0, 0.3)),
    # a level without events: its coefficient runs off until it counts as singular
    diverging = list(Surv(time, status) ~ x1 + g, data = d),
    weighted = list(Surv(start, stop, status) ~ x1 + x2 + x3, data = dw, weights = dw$w))
  for (name in names(cases)) {
    args <- c(cases[[name]], list(control = control))
    fit <- suppressWarnings(do.call(pl_coxph, args))
    reference <- suppressWarnings(do.call(coxph, args))
    expect_identical(is.na(coef(fit)), is.na(coef(reference)), info = name)
    for (component in c("coefficients", "loglik", "linear.predictors", "residuals", "concordance"))
      expect_same(fit[[component]], reference[[component]], info = paste(name, component),
                  tolerance = 1e-8)
  }
  scaled <- pl_coxph(Surv(time, status) ~ sex + I(age * 1e6), data = lung)
  plain <- pl_coxph(Surv(time, status) ~ sex + age, data = lung)
  expect_equal(unname(coef(scaled) * c(1, 1e6)), unname(coef(plain)), tolerance = 1e-8)
  for (iter.max in 1:2) {
    control <- coxph.control(iter.max = iter.max)
    fit <- suppressWarnings(pl_coxph(Surv(time, status) ~ age + sex + ph.ecog, lung, control = control))
    reference <- suppressWarnings(coxph(Surv(time, status) ~ age + sex + ph.ecog, lung, control = control))
    expect_identical(fit$iter, reference$iter, info = "ran out of iterations")
  }
})

test_that("pl_coxph refuses what it does not fit with messages a user can act on", {
  expect_error(pl_coxph(Surv(time, status) ~ age, data = lung, ties = "exact"),
               "^partlik: ties = \"exact\" is not supported")
  expect_error(pl_coxph(Surv(start, stop, event) ~ age, data = heart, robust = TRUE),
               "^partlik: a robust variance for start/stop data needs a cluster")
  expect_error(pl_coxph(with(lung, partlik(Surv(time, status))), cbind(age = lung$age),
                        robust = NA), "^partlik: robust must be TRUE or FALSE")
  expect_error(pl_coxph(Surv(time, status) ~ age, data = lung, init = 1:2),
               "^partlik: init must be 1 finite starting values")
  expect_error(pl_coxph(Surv(time, status) ~ 1, data = lung), "^partlik: the model has no covariates")
  expect_error(pl_coxph(Surv(time, status) ~ age, data = lung, weights = rep(0:1, 114)),
               "^partlik: case weights must be positive; drop the 114 rows of weight zero")
  # coxph's arguments that pl_coxph lacks, refused by name before they are evaluated
  refused <- list(
    id = quote(pl_coxph(Surv(time, status) ~ age, lung, id = inst)),
    tt = quote(pl_coxph(Surv(time, status) ~ tt(age), lung, tt = function(x, t, ...) x * t)),
    foo = quote(pl_coxph(Surv(time, status) ~ age, lung, foo = 1)))
  for (name in names(refused))
    expect_error(eval(refused[[name]]), sprintf("^partlik: argument '%s' is not supported", name),
                 info = name)
  expect_error(pl_coxph(Surv(time, status) ~ age + cluster(inst), lung, cluster = inst),
               "^partlik: the clusters are given twice")
  expect_error(pl_coxph(Surv(time, status) ~ age, lung, singular.ok = FALSE),
               "^partlik: singular.ok = FALSE is not supported")
  # coxph's other name for ties (the one that wins when both are given),
  # singular.ok = TRUE, which is what pl_coxph does, and control arguments
  # by abbreviated names
  agreeing <- list(list(method = "breslow", singular.ok = TRUE),
                   list(ties = "efron", method = "breslow"), list(iter = 2))
  for (args in agreeing) {
    fit <- suppressWarnings(do.call(pl_coxph, c(list(Surv(time, status) ~ age + sex, lung), args)))
    reference <- suppressWarnings(do.call(coxph, c(list(Surv(time, status) ~ age + sex, lung), args)))
    expect_equal(coef(fit), coef(reference), tolerance = 1e-8, info = deparse(args))
    expect_identical(fit$iter, reference$iter, info = deparse(args))
  }
})

test_that("a Newton step refuses another model's design or another X and keeps the last fit", {
  lung <- survival::lung
  m <- partlik(survival::Surv(lung$time, lung$status))
  other <- partlik(survival::Surv(lung$time, lung$status))
  X <- cbind(age = lung$age)
  pl_fit(m, 0.01 * lung$age)
  before <- pl_expected(m)
  design <- partlik:::cox_sorted_design(other$pointer, X, colMeans(X), partlik:::run_control())
  newton_terms <- function(design, X) {
    partlik:::cox_newton_terms(m$pointer, design, X, 0.03, numeric(nrow(lung)), m$weights,
                               partlik:::run_control())
  }
  expect_error(newton_terms(design, X), "^partlik: the design was made for another model$")
  own <- partlik:::cox_sorted_design(m$pointer, X, colMeans(X), partlik:::run_control())
  expect_error(newton_terms(own, cbind(X, X)), "^partlik: X must have the rows and columns of the matrix the design")
  expect_identical(pl_expected(m), before)
})
