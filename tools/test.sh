#!/usr/bin/env bash
# Runs every test: the C++ core tests, then the R test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/install-deps.sh"
lib=$(bash "$root/tools/install-package.sh")
make -s -C "$root/tests/cpp" run
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript "$root/tools/run-tests.R" "$root/tests/testthat"
