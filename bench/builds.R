# Two builds of partlik side by side in one run: the same native calls timed in
# child processes that alternate between the builds, so that both see the same
# machine state. Used to check that a change to the core costs no speed.
#
#   PARTLIK_BUILD=/tmp/pl_old bash tools/install-package.sh    # e.g. main before the change
#   PARTLIK_BUILD=/tmp/pl_new bash tools/install-package.sh    # the change
#   Rscript bench/builds.R /tmp/pl_old/lib /tmp/pl_new/lib [--n=1e6,1e7] [--rounds=3]
#
# Each round runs every build once per n; a child builds the model, then reports
# the median CPU (user + system) and elapsed seconds of construction, the fit,
# a 10-column information product and the concordance, and the resident memory
# the model holds after construction and one fit (bench/memory.R). The table
# gives the median over rounds and the ratio new / old. Each construction
# follows a collection, which frees the models built before it: construction
# then reuses freed memory as a session that builds one model after another
# does, rather than mapping fresh memory whose first touch (on some virtual
# machines, about 10 us per 4 KB page) would dominate the figure. The fits
# are timed after three untimed ones, as the later steps of a Newton loop:
# a model's first fits map the memory of its fit states (a build that keeps
# a spare state, so that a refused fit changes nothing, maps two).
args <- commandArgs(trailingOnly = TRUE)
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
bench_dir <- if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1]) else default
}
libs <- normalizePath(grep("^--", args, value = TRUE, invert = TRUE))
stopifnot(length(libs) == 2)
sizes <- as.numeric(strsplit(opt("n", "1e6,1e7"), ",")[[1]])
rounds <- as.integer(opt("rounds", "3"))

child <- function(lib, n) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf("source('%s')", file.path(bench_dir, "helpers.R")),
    "suppressPackageStartupMessages(library(partlik))",
    "BENCH <- list(reps = 5)",
    sprintf("d <- simulate_data(%.0f, p = 0); X <- matrix(rnorm(d$n * 10), d$n, 10)", n),
    "new <- function() partlik:::cox_new(d$start, d$stop, d$status, integer(0), d$weight, TRUE)",
    "h <- new()",
    "construct <- time_call(function() new(), collect = TRUE)",
    "for (i in 1:3) invisible(partlik:::cox_compute(h, d$eta, d$weight))",
    "t <- rbind(construct = construct,",
    "           fit = time_call(function() partlik:::cox_compute(h, d$eta, d$weight)),",
    "           information = time_call(function() partlik:::cox_information_matmat(h, X)),",
    "           concordance = time_call(function() partlik:::cox_concordance(h, d$eta, d$weight)))",
    "write.csv(data.frame(what = rownames(t), t), stdout(), row.names = FALSE)"), script)
  env <- c(sprintf("R_LIBS=%s", lib))
  out <- system2("Rscript", script, stdout = TRUE, env = env)
  timing <- read.csv(text = out)
  mem <- system2("Rscript", c(file.path(bench_dir, "memory.R"), n, file.path(bench_dir, "helpers.R")),
                 stdout = TRUE, env = c(env, "MALLOC_MMAP_THRESHOLD_=131072"))
  kv <- strsplit(mem, "=")
  bytes <- as.numeric(vapply(kv, `[`, "", 2))
  names(bytes) <- vapply(kv, `[`, "", 1)
  rbind(timing, data.frame(what = "bytes_per_obs", elapsed = bytes[["after_fit"]] / n,
                           cpu = bytes[["after_fit"]] / n, reps = 1))
}

rows <- list()
for (r in seq_len(rounds)) for (n in sizes) for (b in seq_along(libs)) {
  res <- child(libs[b], n)
  res$build <- c("old", "new")[b]; res$n <- n; res$round <- r
  rows[[length(rows) + 1]] <- res
  cat(sprintf("round %d n=%.0e %s done\n", r, n, c("old", "new")[b]))
}
all <- do.call(rbind, rows)
agg <- aggregate(cbind(cpu, elapsed) ~ what + n + build, all, median)
wide <- reshape(agg, idvar = c("what", "n"), timevar = "build", direction = "wide")
wide$cpu_ratio <- wide$cpu.new / wide$cpu.old
wide$elapsed_ratio <- wide$elapsed.new / wide$elapsed.old
print(wide[order(wide$n, wide$what), c("n", "what", "cpu.old", "cpu.new", "cpu_ratio",
                                       "elapsed.old", "elapsed.new", "elapsed_ratio")],
      row.names = FALSE, digits = 4)
