#!/usr/bin/env bash
# Fits a Cox model by Newton's method with partlik on data shipped with the
# survival package, checks it against survival::coxph, and writes a plot.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/install-deps.sh"
lib=$(bash "$root/tools/install-package.sh")
cd "$root"
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript "$root/demo/newton.R"
