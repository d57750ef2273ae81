#!/usr/bin/env bash
# Builds partlik with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# the C++ core tests and the whole testthat suite under them. Exits non-zero
# when a test fails or a sanitizer reports anything.
#
#   bash tools/sanitize.sh [test directory]     (default: the whole suite)
#
# The build lives in $PARTLIK_SANITIZE_BUILD (default .build/sanitize); the
# source tree is never written to. R itself is not instrumented, so the ASan
# runtime is preloaded and leak detection is off (R does not free everything
# at exit by design; valgrind.sh checks our leaks).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PARTLIK_SANITIZE_BUILD:-$root/.build/sanitize}
tests=${1:+$(cd "$1" && pwd)}
bash "$root/tools/install-deps.sh"

# The compiler R builds packages with (GCC); its ASan runtime must be preloaded.
cxx=$(R CMD config CXX14 | awk '{print $1}')
asan_lib=$("$cxx" -print-file-name=libasan.so)
if [ ! -e "$asan_lib" ]; then
  echo "sanitize: $cxx has no libasan.so; install GCC's sanitizer runtime (libasan)" >&2
  exit 2
fi

start_time=$(date +%s)
rm -rf "$build"
mkdir -p "$build/lib" "$build/src"
# Copy without object files: a stale uninstrumented .o would silently be reused.
(cd "$root" && tar --exclude=./.build --exclude=./.git --exclude=./tests/cpp/build \
  --exclude='*.o' --exclude='*.so' -cf - .) | (cd "$build/src" && tar -xf -)
# By default the tests too come from this snapshot of the tree.
tests=${tests:-$build/src/tests/testthat}

# The sanitizer flags go into the compiler variables, so that they reach both
# the compile and the link of the shared library whatever C++ standard is used.
san="-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer"
cat >"$build/Makevars" <<EOF
CXX = $cxx $san
CXX11 = $cxx $san
CXX14 = $cxx $san
CXX17 = $cxx $san
CXXFLAGS = -g -O1 -Wno-ignored-attributes
CXX11FLAGS = -g -O1 -Wno-ignored-attributes
CXX14FLAGS = -g -O1 -Wno-ignored-attributes
CXX17FLAGS = -g -O1 -Wno-ignored-attributes
EOF
R_MAKEVARS_USER="$build/Makevars" R CMD INSTALL --no-test-load -l "$build/lib" "$build/src" \
  >"$build/install.log" 2>&1 || { tail -40 "$build/install.log"; exit 1; }
so="$build/lib/partlik/libs/partlik.so"
# grep reads all of nm's output: with -q it would stop early, and under pipefail
# the SIGPIPE that nm then gets would read as "not instrumented".
if ! nm -D "$so" | grep __asan_report >/dev/null; then
  echo "sanitize: $so is not instrumented (see $build/install.log)" >&2
  exit 1
fi
build_time=$(date +%s)

# The C++ tests are built from the same snapshot of the sources as the package.
echo "== C++ core tests (ASan + UBSan)"
status=0
make -s -C "$build/src/tests/cpp" run SANITIZE=1 BUILD="$build/cpp" >"$build/cpp.log" 2>&1 ||
  { status=$?; echo "sanitize: C++ core tests failed"; }
cat "$build/cpp.log"
cpp_time=$(date +%s)

echo "== R test suite (ASan + UBSan): $tests"
log="$build/tests.log"
# allocator_may_return_null: an absurd allocation must reach the code as
# std::bad_alloc (as it does without ASan) instead of aborting the process.
env LD_PRELOAD="$asan_lib" \
  ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:detect_stack_use_after_return=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=0" \
  PARTLIK_MEMCHECK=sanitizer \
  R_LIBS="$build/lib${R_LIBS:+:$R_LIBS}" \
  Rscript "$root/tools/run-tests.R" "$tests" >"$log" 2>&1 || status=1
end_time=$(date +%s)
tail -3 "$log"

asan_errors=$(cat "$build/cpp.log" "$log" | grep -c 'ERROR: AddressSanitizer' || true)
ubsan_errors=$(cat "$build/cpp.log" "$log" | grep -c 'runtime error:' || true)
echo "sanitize: build $((build_time - start_time))s, C++ tests $((cpp_time - build_time))s," \
  "R tests $((end_time - cpp_time))s; AddressSanitizer errors: $asan_errors," \
  "UBSan runtime errors: $ubsan_errors; log $log"
if [ "$asan_errors" -gt 0 ] || [ "$ubsan_errors" -gt 0 ]; then
  grep -n -A30 -E 'ERROR: AddressSanitizer|runtime error:' "$build/cpp.log" "$log" | head -120
  exit 1
fi
exit "$status"
