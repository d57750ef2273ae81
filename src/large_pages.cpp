// Owns the huge-page advice of large_pages.h: the only place that asks the
// operating system about memory.
#include "large_pages.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {
// Below this an array spans at most one huge page once aligned: no gain.
const std::size_t kLarge = std::size_t{4} << 20;
}  // namespace

void advise_large(void* data, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (data == nullptr || bytes < kLarge) return;
  const long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return;
  const std::uintptr_t page = static_cast<std::uintptr_t>(page_size);
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(data);
  // Only pages that lie wholly inside the array, so that no neighbour's
  // memory is advised with it.
  const std::uintptr_t begin = (at + page - 1) & ~(page - 1);
  const std::uintptr_t end = (at + bytes) & ~(page - 1);
  // Advice only: a system without transparent huge pages refuses it, and
  // the array is then used in ordinary pages.
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}
