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
    interaction = quote(Surv(time, status) ~ age + strata(sex):ph.karno))
  data <- list(lung = lung, heart = heart, interaction = lung)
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
    list(quote(frame_of(Surv(time, status) ~ no_such_variable, data = lung)), "no_such_variable"))
  for (case in cases)
    expect_error(eval(case[[1]]), paste0("^partlik: .*(", case[[2]], ")"), info = deparse(case[[1]]))
})

test_that("missing values follow na.action as in coxph", {
  fit <- coxph(Surv(time, status) ~ age + ph.ecog + cluster(inst), data = lung, na.action = na.exclude)
  frame <- frame_of(Surv(time, status) ~ age + ph.ecog + cluster(inst), data = lung,
                    na.action = na.exclude)
  expect_identical(frame$na.action, fit$na.action)
  expect_error(frame_of(Surv(time, status) ~ ph.ecog, data = lung, na.action = na.fail), "missing")
})
