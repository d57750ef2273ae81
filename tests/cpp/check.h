// A minimal assertion harness for the C++ core tests: each test binary ends with
// a "N passed, N failed" line and exits non-zero on any failure.
#ifndef PARTLIK_TEST_CHECK_H
#define PARTLIK_TEST_CHECK_H

#include <cmath>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace check {

// Tallies test outcomes without stopping at a failure. The macros capture the expression's text
// and call site, the helpers reduce a comparison to one boolean, and record adds it to the shared
// tally. A test's main returns the result of finish, called after the last check.
struct Counts {
  int passed = 0;
  int failed = 0;
};

// The static inside an inline function gives every source file of a test binary the same tally.
inline Counts& counts() {
  static Counts c;
  return c;
}

inline void record(bool ok, const std::string& what, const char* file, int line) {
  if (ok) {
    ++counts().passed;
  } else {
    ++counts().failed;
    std::fprintf(stderr, "FAILED %s:%d: %s\n", file, line, what.c_str());
  }
}

template <typename A, typename B>
void equal_vectors(const A& got, const B& want, double tol, const std::string& what,
                   const char* file, int line) {
  // Unequal lengths fail before any entry is read. A NaN difference also fails, since its
  // comparison with tol is false.
  bool ok = static_cast<long>(got.size()) == static_cast<long>(want.size());
  for (long i = 0; ok && i < static_cast<long>(want.size()); ++i)
    ok = std::fabs(static_cast<double>(got[i]) - static_cast<double>(want[i])) <= tol;
  record(ok, what, file, line);
}

// The message must match exactly. An exception not derived from std::exception is not caught here
// and leaves the test.
inline void throws_message(const std::function<void()>& f, const std::string& message,
                           const std::string& what, const char* file, int line) {
  try {
    f();
  } catch (const std::exception& e) {
    record(message == e.what(), what + " (message: " + e.what() + ")", file, line);
    return;
  }
  record(false, what + " (no exception)", file, line);
}

inline int finish() {
  std::printf("%d passed, %d failed\n", counts().passed, counts().failed);
  return counts().failed == 0 ? 0 : 1;
}

}  // namespace check

#define CHECK(cond) check::record((cond), #cond, __FILE__, __LINE__)
#define CHECK_NEAR(a, b, tol) \
  check::record(std::fabs((a) - (b)) <= (tol), #a " ~ " #b, __FILE__, __LINE__)
#define CHECK_VEC(got, want, tol) check::equal_vectors((got), (want), (tol), #got, __FILE__, __LINE__)
#define CHECK_THROWS(expr, message) \
  check::throws_message([&] { expr; }, (message), #expr, __FILE__, __LINE__)

#endif
