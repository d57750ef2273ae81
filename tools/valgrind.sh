#!/usr/bin/env bash
# Builds partlik without optimisation tricks (-O1 -g) and runs the C++ core
# tests and the whole testthat suite under valgrind memcheck. Exits non-zero
# when a test fails, or when valgrind reports an error or a definitely lost
# block whose stack passes through the package's code.
#
#   bash tools/valgrind.sh [test directory]     (default: the whole suite)
#
# The build lives in $PARTLIK_VALGRIND_BUILD (default .build/valgrind); the
# source tree is never written to. R itself allocates memory it never frees
# and has a few reports of its own; only records that involve partlik count.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PARTLIK_VALGRIND_BUILD:-$root/.build/valgrind}
tests=${1:+$(cd "$1" && pwd)}
command -v valgrind >/dev/null || { echo "valgrind: not installed" >&2; exit 2; }
bash "$root/tools/install-deps.sh"

start_time=$(date +%s)
rm -rf "$build"
mkdir -p "$build/lib" "$build/src" "$build/cpp"
# Copy without object files: a stale .o built with other flags would be reused.
(cd "$root" && tar --exclude=./.build --exclude=./.git --exclude=./tests/cpp/build \
  --exclude='*.o' --exclude='*.so' -cf - .) | (cd "$build/src" && tar -xf -)
# By default the tests too come from this snapshot of the tree.
tests=${tests:-$build/src/tests/testthat}
cat >"$build/Makevars" <<EOF
CXXFLAGS = -g -O1 -fno-omit-frame-pointer -Wno-ignored-attributes
CXX11FLAGS = -g -O1 -fno-omit-frame-pointer -Wno-ignored-attributes
CXX14FLAGS = -g -O1 -fno-omit-frame-pointer -Wno-ignored-attributes
CXX17FLAGS = -g -O1 -fno-omit-frame-pointer -Wno-ignored-attributes
EOF
R_MAKEVARS_USER="$build/Makevars" R CMD INSTALL --no-test-load -l "$build/lib" "$build/src" \
  >"$build/install.log" 2>&1 || { tail -40 "$build/install.log"; exit 1; }
build_time=$(date +%s)

memcheck="valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
--errors-for-leak-kinds=definite --num-callers=40"

# Prints the records of valgrind logs (separated by "==pid==" lines) whose
# stack passes through the package: its library or one of its source files.
package_records() {
  sed -E 's/^==[0-9]+== *$//' "$@" |
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /partlik\.so|\((interface|model|kernels|preprocess|postfit|sampling|stratified|init|RcppExports)\.(cpp|h):[0-9]+\)/'
}

echo "== C++ core tests (memcheck)"
status=0
cpp_tests=$(cd "$build/src/tests/cpp" && ls test_*.cpp | sed 's/\.cpp$//')
# The C++ tests are built from the same snapshot of the sources as the package.
for t in $cpp_tests; do
  CXXFLAGS="-g -O1" make -s -C "$build/src/tests/cpp" BUILD="$build/cpp" "$build/cpp/$t"
  $memcheck --error-exitcode=99 --log-file="$build/cpp/$t.valgrind.log" "$build/cpp/$t" ||
    { echo "valgrind: $t failed or reported errors ($build/cpp/$t.valgrind.log)"; status=1; }
done
cpp_time=$(date +%s)

echo "== R test suite (memcheck): $tests"
log="$build/tests.valgrind.log"
PARTLIK_MEMCHECK=valgrind R_LIBS="$build/lib${R_LIBS:+:$R_LIBS}" \
  R -d "$memcheck --log-file=$log" --vanilla --no-echo -f "$root/tools/run-tests.R" \
  --args "$tests" >"$build/tests.log" 2>&1 || status=1
end_time=$(date +%s)
tail -3 "$build/tests.log"

records=$(package_records "$log" "$build"/cpp/*.valgrind.log)
count=$(printf '%s' "$records" | grep -c -E '^==[0-9]+== [^ ]' || true)
echo "valgrind: build $((build_time - start_time))s, C++ tests $((cpp_time - build_time))s," \
  "R tests $((end_time - cpp_time))s; records involving partlik: $count;" \
  "$(grep 'ERROR SUMMARY' "$log" | tail -1 | sed 's/^==[0-9]*== //'); log $log"
if [ "$count" -gt 0 ]; then
  printf '%s\n' "$records" | head -150
  exit 1
fi
exit "$status"
