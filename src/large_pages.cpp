// Owns the allocation of large_pages.h: the only place that asks the
// operating system about memory.
#include "large_pages.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

const std::size_t kHugePage = std::size_t{2} << 20;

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
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Below two huge pages an unaligned block holds at most one whole: no gain.
  if (data == nullptr || bytes < 2 * kHugePage) return;
  const long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return;
  const std::uintptr_t page = static_cast<std::uintptr_t>(page_size);
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (at + page - 1) & ~(page - 1);
  const std::uintptr_t end = (at + bytes) & ~(page - 1);
  if (end > begin) advise(reinterpret_cast<void*>(begin), end - begin);
#else
  (void)data;
  (void)bytes;
#endif
}

LargeBlock allocate_large(std::size_t bytes, bool aligned) {
  if (bytes > std::numeric_limits<std::size_t>::max() - 2 * kHugePage) throw std::bad_alloc();
  LargeBlock b;
  if (!aligned || bytes < kHugePage) {
    b.block = b.data = std::malloc(std::max<std::size_t>(bytes, 1));
    if (b.block == nullptr) throw std::bad_alloc();
    advise_large(b.data, bytes);
    return b;
  }
  // Whole huge pages from a 2 MB boundary inside a block one huge page
  // larger, so that the last one is not shared with another block; malloc
  // hands freed blocks out again without new page faults.
  const std::size_t whole = bytes / kHugePage * kHugePage;
  const std::size_t rounded = whole == bytes ? bytes : whole + kHugePage;
  b.block = std::malloc(rounded + kHugePage);
  if (b.block == nullptr) throw std::bad_alloc();
  const std::uintptr_t raw = reinterpret_cast<std::uintptr_t>(b.block);
  b.data = reinterpret_cast<void*>((raw + kHugePage - 1) / kHugePage * kHugePage);
  // A huge page is resident whole once touched: the partly used last one is
  // advised only when the part left unused is small next to the array (an
  // eighth at most); otherwise that part stays in small pages.
  advise(b.data, rounded - bytes <= bytes / 8 ? rounded : whole);
  return b;
}

void release_large(const LargeBlock& b) noexcept { std::free(b.block); }
