// One-time ordering of survival data: the joint sort of start and stop rows,
// tie groups and the index maps through which every risk-set sum is read.
#ifndef PARTLIK_PREPROCESS_H
#define PARTLIK_PREPROCESS_H

#include <Eigen/Dense>
#include <cstddef>
#include <new>
#include <type_traits>
#include <vector>

// Buffers of many megabytes are faulted in page by page on first use, and on
// virtual machines each 4 KB fault can cost microseconds; on Linux, asking for
// transparent huge pages before the first touch saves most TLB misses and page
// faults. Only advice: nothing changes where it is not available.
void prefer_huge_pages(void* data, std::size_t bytes);

// Memory for large arrays: a block of a few megabytes or more is placed at a
// 2 MB boundary inside a slightly larger allocation and advised as above, so that
// huge pages can back all of it (an ordinary block gets them only in its aligned
// interior); freed blocks return to the allocator, which can hand them out again
// without new page faults. Returns the aligned start; `block` receives what
// release_scratch frees. Throws std::bad_alloc.
void* allocate_scratch(std::size_t bytes, void*& block);
void release_scratch(void* block);

// An uninitialised array of plain T in such memory.
template <typename T>
class PageArray {
  static_assert(std::is_trivially_default_constructible<T>::value &&
                    std::is_trivially_destructible<T>::value,
                "PageArray holds plain data only");

 public:
  explicit PageArray(std::size_t count)
      : data_(static_cast<T*>(allocate_scratch(sizeof(T) * count, block_))) {}
  ~PageArray() { release_scratch(block_); }
  PageArray(const PageArray&) = delete;
  PageArray& operator=(const PageArray&) = delete;
  T* get() const { return data_; }
  T& operator[](std::size_t i) const { return data_[i]; }

 private:
  void* block_ = nullptr;  // set by allocate_scratch before data_ is initialised
  T* data_;
};

// A vector of fixed length in such memory, used through Eigen like a VectorXd:
// the model's arrays and work buffers. Only resize() changes its length
// (contents unspecified afterwards).
template <typename Scalar>
class PageVector : public Eigen::Map<Eigen::Matrix<Scalar, Eigen::Dynamic, 1>, Eigen::Aligned16> {
  using Base = Eigen::Map<Eigen::Matrix<Scalar, Eigen::Dynamic, 1>, Eigen::Aligned16>;

 public:
  PageVector() : Base(nullptr, 0) {}
  PageVector(PageVector&& other) noexcept : Base(other.data(), other.size()), block_(other.block_) {
    other.reseat(nullptr, 0, nullptr);
  }
  PageVector& operator=(PageVector&& other) noexcept {
    if (this != &other) {
      release_scratch(block_);
      reseat(other.data(), other.size(), other.block_);
      other.reseat(nullptr, 0, nullptr);
    }
    return *this;
  }
  PageVector(const PageVector&) = delete;
  PageVector& operator=(const PageVector&) = delete;
  ~PageVector() { release_scratch(block_); }
  using Base::operator=;

  void resize(Eigen::Index n) {
    if (n == this->size()) return;
    void* block = nullptr;
    Scalar* p = static_cast<Scalar*>(
        allocate_scratch(sizeof(Scalar) * static_cast<std::size_t>(n), block));
    release_scratch(block_);
    reseat(p, n, block);
  }

 private:
  void reseat(Scalar* p, Eigen::Index n, void* block) {
    new (static_cast<Base*>(this)) Base(p, n);  // Eigen's way to remap a Map
    block_ = block;
  }
  void* block_ = nullptr;
};

using VecRef = Eigen::Ref<Eigen::VectorXd>;
using ConstVecRef = Eigen::Ref<const Eigen::VectorXd>;
using ConstIntRef = Eigen::Ref<const Eigen::VectorXi>;

// Read-only views of a model's ordering, built per computation. Owns nothing.
struct CoxContext {
  Eigen::Ref<const Eigen::VectorXi> event_order;
  Eigen::Ref<const Eigen::VectorXi> start_order;
  Eigen::Ref<const Eigen::VectorXi> status;
  Eigen::Ref<const Eigen::VectorXi> first;
  Eigen::Ref<const Eigen::VectorXi> last;
  Eigen::Ref<const Eigen::VectorXd> scaling;
  Eigen::Ref<const Eigen::VectorXi> event_map;
  Eigen::Ref<const Eigen::VectorXi> start_map;
  bool have_start_times;
  bool efron;
};

// Permutation ordering rows by time, not_event, neg_weight, is_start, then row
// position. Keys are given least significant first; the two int keys are 0/1
// flags and no double key is NaN.
std::vector<int> lexsort(const Eigen::VectorXi& is_start,
                         const Eigen::VectorXd& neg_weight,
                         const Eigen::VectorXi& not_event,
                         const Eigen::VectorXd& time);

// Stable order of 0..n-1 by a key without NaN, ascending or descending; with
// `dense_rank`, also the rank of each sorted position among the distinct keys.
std::vector<int> radix_order(const Eigen::VectorXd& key, bool decreasing,
                             std::vector<int>* dense_rank = nullptr);

void setup_preprocess(const Eigen::VectorXd& start, const Eigen::VectorXd& event,
                      const Eigen::VectorXi& status, const Eigen::VectorXd& weight,
                      PageVector<double>& event_sorted, PageVector<int>& status_sorted,
                      PageVector<int>& first, PageVector<int>& last,
                      PageVector<double>& scaling, PageVector<int>& start_map,
                      PageVector<int>& event_map, PageVector<int>& event_order,
                      PageVector<int>& start_order);

// Refuses data that break the preprocessing preconditions, naming the argument
// and the first offending observation (1-based). `strata` may be empty.
void check_survival_data(const Eigen::VectorXd& start, const Eigen::VectorXd& event,
                         const Eigen::VectorXi& status, const Eigen::VectorXi& strata,
                         const Eigen::VectorXd& weight);

#endif
