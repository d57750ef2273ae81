// One-time ordering of survival data: the joint sort of start and stop rows,
// tie groups and the index maps through which every risk-set sum is read.
#ifndef PARTLIK_PREPROCESS_H
#define PARTLIK_PREPROCESS_H

#include <Eigen/Dense>
#include <cstddef>
#include <type_traits>
#include <vector>

// Buffers of many megabytes are faulted in page by page on first use, and on
// virtual machines each 4 KB fault can cost microseconds; on Linux, asking for
// transparent huge pages before the first touch saves most TLB misses and page
// faults. Only advice: nothing changes where it is not available.
void prefer_huge_pages(void* data, std::size_t bytes);

// v sized to n entries (contents unspecified), advised as above before any touch.
template <typename Vector>
void resize_for_pages(Vector& v, Eigen::Index n) {
  v.resize(n);
  prefer_huge_pages(v.data(), sizeof(typename Vector::Scalar) * static_cast<std::size_t>(n));
}

// Scratch memory for large temporaries: blocks of a few megabytes or more are
// mapped 2 MB-aligned, so that huge pages can back all of them (a heap block
// gets them only in its aligned interior); smaller ones come from new. Throws
// std::bad_alloc. `mapped` is 0 for a block from new.
void* allocate_scratch(std::size_t bytes, std::size_t& mapped);
void release_scratch(void* data, std::size_t mapped);

// An uninitialised scratch array of plain T in such memory.
template <typename T>
class PageArray {
  static_assert(std::is_trivially_default_constructible<T>::value &&
                    std::is_trivially_destructible<T>::value,
                "PageArray holds plain data only");

 public:
  explicit PageArray(std::size_t count)
      : data_(static_cast<T*>(allocate_scratch(sizeof(T) * count, mapped_))) {}
  ~PageArray() { release_scratch(data_, mapped_); }
  PageArray(const PageArray&) = delete;
  PageArray& operator=(const PageArray&) = delete;
  T* get() const { return data_; }
  T& operator[](std::size_t i) const { return data_[i]; }

 private:
  std::size_t mapped_ = 0;  // set by allocate_scratch before data_ is initialised
  T* data_;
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
                      Eigen::VectorXd& event_sorted, Eigen::VectorXi& status_sorted,
                      Eigen::VectorXi& first, Eigen::VectorXi& last,
                      Eigen::VectorXd& scaling, Eigen::VectorXi& start_map,
                      Eigen::VectorXi& event_map, Eigen::VectorXi& event_order,
                      Eigen::VectorXi& start_order);

// Refuses data that break the preprocessing preconditions, naming the argument
// and the first offending observation (1-based). `strata` may be empty.
void check_survival_data(const Eigen::VectorXd& start, const Eigen::VectorXd& event,
                         const Eigen::VectorXi& status, const Eigen::VectorXi& strata,
                         const Eigen::VectorXd& weight);

#endif
