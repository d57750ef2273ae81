#!/usr/bin/env bash
# Installs what building and testing partlik needs and the machine lacks:
# Rcpp and RcppEigen (and testthat, survival). Debian's prebuilt packages when
# running as root with apt, CRAN otherwise.
set -euo pipefail

missing=$(Rscript -e 'p <- c("Rcpp", "RcppEigen", "testthat", "survival"); cat(p[!vapply(p, requireNamespace, NA, quietly = TRUE)])')
[ -z "$missing" ] && exit 0
echo "installing: $missing"

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  debs=""
  for p in $missing; do debs="$debs r-cran-$(echo "$p" | tr '[:upper:]' '[:lower:]')"; done
  if apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $debs >/dev/null; then
    exit 0
  fi
  echo "apt-get could not install $debs; trying CRAN"
fi

lib=$(Rscript -e 'cat(Sys.getenv("R_LIBS_USER"))')
mkdir -p "$lib"
Rscript -e "install.packages(strsplit('$missing', ' ')[[1]], lib = '$lib', repos = 'https://cloud.r-project.org')"
