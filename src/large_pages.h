// Owns the memory of the package's large arrays: LargeArray, an uninitialised
// array of numbers with the advice to map it in huge pages where the system
// offers them (Linux's transparent huge pages), so that the first write to a
// fresh array costs one page fault per 2 MB instead of one per 4 KB. The
// model's arrays, kept from call to call, start on a 2 MB boundary once they
// span a huge page: malloc places large blocks at no particular boundary,
// which would leave up to 2 MB at either end of each in small pages. Arrays
// allocated afresh on every call take malloc's blocks as they come
// (Pages::reused, below).
// Elsewhere the advice is nothing; no result depends on it.
#ifndef PARTLIK_LARGE_PAGES_H
#define PARTLIK_LARGE_PAGES_H

#include <Eigen/Core>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

// Memory for `bytes` bytes (at least 1): `data`, which from 2 MB on lies on
// a 2 MB boundary with huge-page advice, inside `block`, which release_large
// frees; unless `aligned` is false, when it is malloc's block as it comes,
// advised where it holds whole huge pages. Throws std::bad_alloc.
struct LargeBlock {
  void* block = nullptr;
  void* data = nullptr;
};
LargeBlock allocate_large(std::size_t bytes, bool aligned = true);
void release_large(const LargeBlock& b) noexcept;

// The advice alone, for a large block allocated elsewhere (an R result the
// call writes in full): the pages lying wholly within [data, data + bytes),
// so that no neighbour's memory is advised with it.
void advise_large(void* data, std::size_t bytes) noexcept;

// The same for a fresh Eigen vector or matrix that the call writes in full.
template <typename Dense>
void advise_large(Dense& x) noexcept {
  advise_large(x.data(), sizeof(*x.data()) * static_cast<std::size_t>(x.size()));
}

// Where an array's memory comes from. The model's arrays, kept from call to
// call (its sorted data, its fit states), start on a huge page. Arrays that
// every call allocates and writes afresh (a product's scratch) take malloc's
// blocks as they come: malloc then hands the blocks a call freed to the next
// call, already mapped, where a block padded for its alignment is more often
// mapped anew (and its huge pages cleared anew).
enum class Pages { aligned, reused };

template <typename T>
class LargeArray {
  static_assert(std::is_trivially_copyable<T>::value, "LargeArray holds plain numbers");

 public:
  using Vector = Eigen::Matrix<T, Eigen::Dynamic, 1>;

  LargeArray() = default;
  explicit LargeArray(Pages pages) : pages_(pages) {}
  explicit LargeArray(Eigen::Index n, Pages pages = Pages::aligned) : pages_(pages) { resize(n); }
  LargeArray(const LargeArray& other) : LargeArray(other.pages_) {
    resize(other.size_);
    if (size_ > 0) std::memcpy(data_, other.data_, bytes(size_));
  }
  LargeArray(LargeArray&& other) noexcept { swap(other); }
  LargeArray& operator=(LargeArray other) noexcept {
    swap(other);
    return *this;
  }
  template <typename Derived>
  LargeArray& operator=(const Eigen::MatrixBase<Derived>& x) {
    resize(x.size());
    vec() = x;
    return *this;
  }
  ~LargeArray() { release_large(block_); }

  void swap(LargeArray& other) noexcept {
    std::swap(block_, other.block_);
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(pages_, other.pages_);
  }

  // n entries, their values unspecified unless n is the present size.
  void resize(Eigen::Index n) {
    if (n == size_) return;
    const LargeBlock fresh =
        n > 0 ? allocate_large(bytes(n), pages_ == Pages::aligned) : LargeBlock();
    release_large(block_);
    block_ = fresh;
    data_ = static_cast<T*>(fresh.data);
    size_ = n;
  }

  Eigen::Index size() const { return size_; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](Eigen::Index i) { return data_[i]; }
  const T& operator[](Eigen::Index i) const { return data_[i]; }

  // The entries as an Eigen vector, for Eigen's expressions.
  Eigen::Map<Vector> vec() { return Eigen::Map<Vector>(data_, size_); }
  Eigen::Map<const Vector> vec() const { return Eigen::Map<const Vector>(data_, size_); }
  operator Eigen::Ref<const Vector>() const { return vec(); }
  operator Eigen::Ref<Vector>() { return vec(); }

 private:
  static std::size_t bytes(Eigen::Index n) { return sizeof(T) * static_cast<std::size_t>(n); }

  LargeBlock block_;
  T* data_ = nullptr;
  Eigen::Index size_ = 0;
  Pages pages_ = Pages::aligned;
};

using LargeVectorXd = LargeArray<double>;
using LargeVectorXi = LargeArray<int>;

// The same memory for a standard container that a call fills afresh (the
// concordance's rank trees and rows, as LargeStdVector): malloc's blocks as
// they come, advised inside.
template <typename T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <typename U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocate_large(n * sizeof(T), false).data);
  }
  void deallocate(T* p, std::size_t) noexcept { release_large(LargeBlock{p, p}); }
  template <typename U>
  bool operator==(const LargeAllocator<U>&) const noexcept { return true; }
  template <typename U>
  bool operator!=(const LargeAllocator<U>&) const noexcept { return false; }
};

template <typename T>
using LargeStdVector = std::vector<T, LargeAllocator<T>>;

#endif
