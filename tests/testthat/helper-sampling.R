# Fixtures and the laws of the score samplers. Risk sets and risks come from
# the reference of helper-reference.R.

# Survival data on an integer time grid (so that survival's tolerance for
# nearly equal times never disagrees with exact comparisons), with ties, some
# left truncation, unequal case weights, three strata and two covariates.
sampling_data <- function(n = 40, seed = 11) {
  sampling_with_seed(seed, {
    trunc <- stats::runif(n) < 0.4
    start <- ifelse(trunc, sample(0:5, n, TRUE), -Inf)
    stop <- pmax(start, 0) + sample(1:12, n, TRUE)
    data.frame(start = start, stop = stop, status = stats::rbinom(n, 1, 0.7),
               x1 = stats::rnorm(n), x2 = stats::rbinom(n, 1, 0.5),
               weight = sample(c(0.5, 1, 2, 3), n, TRUE),
               stratum = sample(c(7, -2, 4), n, TRUE))
  })
}

# Runs code with R's generator set to seed, leaving the caller's stream as it was.
sampling_with_seed <- function(seed, code) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, globalenv()))
  set.seed(seed)
  code
}

# A fitted partlik model; start -Inf means at risk from the beginning.
fitted_model <- function(d, eta, weights = d$weight, strata = NULL, ties = "efron") {
  m <- partlik(d$stop, d$status, start = d$start, weights = weights, strata = strata, ties = ties)
  pl_fit(m, eta)
  m
}

# The failure times of unstratified data as the reference sees them: for each,
# the number of failures `d`, the members of its risk set with positive
# weight, and their probabilities `p` = r / sum(r) under the fitted risks r.
failure_times <- function(d, eta) {
  w <- ref_columns(d)$weight
  lapply(ref_walk(d, eta, "breslow"), function(g) {
    members <- g$at_risk[w[g$at_risk] > 0]
    list(time = g$time, d = g$d, members = members, p = g$steps[[1]]$p[members])
  })
}

# Every d-subset of the risk weights r with its probability, proportional to the
# product of its members' weights, and each member's inclusion probability.
subset_law <- function(r, d) {
  sets <- utils::combn(length(r), d)
  p <- apply(sets, 2, function(s) prod(r[s]))
  p <- p / sum(p)
  inclusion <- vapply(seq_along(r), function(k) sum(p[colSums(sets == k) > 0]), 0)
  list(sets = sets, p = p, inclusion = inclusion)
}

sample_raw <- function(m, method, n_draws, seed) {
  partlik:::cox_sample_score(m$pointer, method, n_draws, seed)
}

methods_all <- c("multinomial", "bernoulli", "fisher", "wild")
methods_model <- c("multinomial", "bernoulli", "fisher")

# Four failure times whose risk sets do not overlap (left truncation keeps
# them apart), so that a column's entries can be split by failure time:
#   time 5:  two members whose risks are so small (about 1e-5 of the total)
#            that the tree's candidates nearly always fall on later entrants
#            and the linear fallback has to choose between them;
#   time 15: two tied failures among five members, one of them dominant
#            (r * d > S);
#   time 25: one failure among four members, next to a failure of weight 0;
#   time 35: three tied failures among three members.
# Every positive case weight is 2, so each entry is scaled by 2.
block_data <- function() {
  r <- c(20, 1, 1.5, 0.7, 1.2, 3, 0.5, 2, 1, 1, 1, 4, 2)
  d <- data.frame(
    start = c(0, 0, rep(10, 5), rep(20, 5), rep(30, 3)),
    stop = c(5, 6, 15, 15, 15, 16, 16, 25, 26, 27, 25, 25, 35, 35, 35),
    status = c(1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1),
    weight = c(rep(2, 11), 0, rep(2, 3)),
    eta = c(-8, -9, log(r)))
  d$group <- findInterval(d$start, c(0, 10, 20, 30))
  d$group[d$weight == 0] <- NA
  d
}

# The failure counts of each draw, recovered from the entries
# f * (count - compensator) of one failure time's members.
counts_given <- function(entries, f, compensator) entries / f + compensator

# The Bernoulli compensator r * m / S depends on the number m drawn in the
# column: the m that makes every count a whole number with total m. A lone
# member's entries are 0 whether or not it was drawn; the largest such m is
# taken, so it then counts as drawn.
bernoulli_counts <- function(entries, f, r) {
  S <- sum(r)
  counts <- matrix(NA_real_, nrow(entries), ncol(entries))
  for (m in length(r):0) {
    k <- entries / f + r * m / S
    fits <- is.na(counts[1, ]) & colSums(abs(k - round(k)) < 1e-8) == length(r) &
      colSums(round(k)) == m
    counts[, fits] <- k[, fits]
  }
  counts
}

# |observed frequency - p| within z standard errors of a mean of n_draws draws.
expect_frequency <- function(observed, p, n_draws, z = 5) {
  se <- sqrt(p * (1 - p) / n_draws)
  expect_true(all(abs(observed - p) <= z * se + 1e-12),
              label = paste("frequencies", paste(round(observed, 4), collapse = " "),
                            "against", paste(round(p, 4), collapse = " ")))
}
