// Owns the allocation of large_pages.h: the only place that asks the
// operating system about memory.
#include "large_pages.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(_WIN32)
#include <malloc.h>
#endif

namespace {

const std::size_t kHugePage = std::size_t{2} << 20;
// Enough for any number or SIMD load below a huge page.
const std::size_t kSmallAlignment = 64;

void advise(void* data, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Advice only: a system without transparent huge pages refuses it, and the
  // array is then used in ordinary pages.
  (void)madvise(data, bytes, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace

void advise_large(void* data, std::size_t bytes) noexcept {
  if (data == nullptr || bytes < 2 * kHugePage) return;
  const std::uintptr_t page = 4096;
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (at + page - 1) & ~(page - 1);
  const std::uintptr_t end = (at + bytes) & ~(page - 1);
  advise(reinterpret_cast<void*>(begin), end - begin);
}

void* allocate_large(std::size_t bytes) {
  const bool huge = bytes >= kHugePage;
  const std::size_t alignment = huge ? kHugePage : kSmallAlignment;
  // Whole huge pages, so that the last one is not shared with another block.
  if (huge) bytes = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* data = nullptr;
#if defined(_WIN32)
  data = _aligned_malloc(bytes, alignment);
#else
  if (posix_memalign(&data, alignment, bytes) != 0) data = nullptr;
#endif
  if (data == nullptr) throw std::bad_alloc();
  if (huge) advise(data, bytes);
  return data;
}

void release_large(void* data) noexcept {
#if defined(_WIN32)
  _aligned_free(data);
#else
  std::free(data);
#endif
}
