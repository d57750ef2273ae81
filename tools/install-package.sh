#!/usr/bin/env bash
# Installs the package from this checkout into a private library (build/lib),
# building in a copy so that the source tree stays clean.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
lib="$root/build/lib"
src="$root/build/src"
mkdir -p "$lib"
rm -rf "$src"
mkdir -p "$src"
(cd "$root" && tar --exclude=./build --exclude=./.git -cf - .) | (cd "$src" && tar -xf -)
R CMD INSTALL --no-test-load -l "$lib" "$src" >"$root/build/install.log" 2>&1 || {
  tail -40 "$root/build/install.log"
  exit 1
}
echo "$lib"
