// Owns the advice given to the operating system about large arrays. Where the
// system offers transparent huge pages (Linux), a large array is mapped 2 MB
// at a time: the first write to a fresh array then costs one page fault per
// 2 MB instead of one per 4 KB, and a fit's state or a product's result is
// written fresh on every call. Elsewhere, and for small arrays, the advice is
// nothing; no result depends on it.
#ifndef PARTLIK_LARGE_PAGES_H
#define PARTLIK_LARGE_PAGES_H

#include <Eigen/Core>
#include <cstddef>

// Advises the pages lying wholly within [data, data + bytes); ignores arrays
// below a few megabytes and any refusal by the system.
void advise_large(void* data, std::size_t bytes) noexcept;

// v.resize(n) for an Eigen vector, the advice given when the resize moved v
// to memory not yet written (Eigen does not initialise its entries).
template <typename Vector>
void resize_large(Vector& v, Eigen::Index n) {
  const void* before = v.data();
  v.resize(n);
  if (v.data() != before) advise_large(v.data(), sizeof(*v.data()) * static_cast<std::size_t>(n));
}

#endif
