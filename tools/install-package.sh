#!/usr/bin/env bash
# Installs the package from this checkout into a private library (.build/lib, or
# $PARTLIK_BUILD/lib), building in a copy so that the source tree stays clean.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PARTLIK_BUILD:-$root/.build}
lib="$build/lib"
src="$build/src"
mkdir -p "$lib"
rm -rf "$src"
mkdir -p "$src"
(cd "$root" && tar --exclude=./.build --exclude=./.git --exclude=./tests/cpp/build --exclude='./src/*.o' --exclude='./src/*.so' -cf - .) | (cd "$src" && tar -xf -)
R CMD INSTALL --no-test-load -l "$lib" "$src" >"$build/install.log" 2>&1 || {
  tail -40 "$build/install.log"
  exit 1
}
echo "$lib"
