// Owns the forming of the package's errors: every message the package writes
// itself begins "partlik: " and names the observation (1-based) it concerns.
#ifndef PARTLIK_ERRORS_H
#define PARTLIK_ERRORS_H

#include <string>

namespace partlik_detail {
// Throws std::invalid_argument("partlik: " + what).
[[noreturn]] void fail(const std::string& what);
// The same with " (observation i + 1)" and then `after`.
[[noreturn]] void fail_at(const std::string& what, long observation,
                          const std::string& after = "");
}  // namespace partlik_detail

#endif
