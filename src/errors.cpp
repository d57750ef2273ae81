// Owns the forming of the package's errors (errors.h).
#include "errors.h"

#include <stdexcept>

namespace partlik_detail {

void fail(const std::string& what) { throw std::invalid_argument("partlik: " + what); }

void fail_at(const std::string& what, long observation, const std::string& after) {
  fail(what + " (observation " + std::to_string(observation + 1) + ")" + after);
}

}  // namespace partlik_detail
