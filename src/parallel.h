// Owns the package's thread layer: how many threads a call may use, the
// caller's way to ask for a stop, one loop that spreads independent items
// over threads, and work run ahead of the calling thread on a second one.
//
// Results never depend on the thread count: every item is computed by the
// same code whichever thread runs it, writes only its own output, and every
// reduction over items is done afterwards, on the calling thread, in item
// order; work run ahead is done in order by one thread, whichever it is.
// Threads only claim the next item, so uneven items (strata of very
// different sizes) still keep every thread busy.
#ifndef PARTLIK_PARALLEL_H
#define PARTLIK_PARALLEL_H

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

// Thrown when the caller's stop check asked for a stop; whatever the call was
// building is dropped on the way out, and nothing was committed to a model.
struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("partlik: interrupted") {}
};

// Whether the caller wants the call stopped. Only ever asked on the thread
// that made the call (the glue's answer asks R, which no other thread may).
using StopCheck = std::function<bool()>;

// Told how much of a long call is done (done of total), on the calling thread.
using Progress = std::function<void(int done, int total)>;

// How a call may spread its work, handed down from the caller.
struct Workers {
  int threads = 1;
  const StopCheck* stop = nullptr;     // never stop when null
  const Progress* progress = nullptr;  // report nothing when null

  bool stop_requested() const { return stop != nullptr && (*stop)(); }
  void report(int done, int total) const {
    if (progress != nullptr) (*progress)(done, total);
  }
  // Throws Interrupted when a stop was asked for: for the calling thread only.
  void check() const {
    if (stop_requested()) throw Interrupted();
  }
  // The threads that `items` independent items can use.
  int threads_for(int items) const { return std::max(1, std::min(threads, items)); }
};

// body(item, worker) for every item in [0, count); worker < threads_for(count)
// names the thread, for scratch of its own. Items are claimed in ascending
// order, so when items fail every item before the first failure has run and
// the error rethrown is that of the lowest failing item, as with one thread.
// The stop check is asked before every item the calling thread claims.
template <typename Body>
void parallel_for(const Workers& w, int count, Body body) {
  const int threads = w.threads_for(count);
  std::atomic<int> next(0);
  std::atomic<bool> abandon(false);
  std::vector<std::exception_ptr> error(static_cast<std::size_t>(count));
  auto work = [&](int worker, bool caller) {
    while (!abandon.load()) {
      if (caller && w.stop_requested()) {
        abandon = true;
        throw Interrupted();
      }
      const int item = next++;
      if (item >= count) return;
      try {
        body(item, worker);
      } catch (...) {
        error[static_cast<std::size_t>(item)] = std::current_exception();
        abandon = true;
      }
    }
  };
  std::vector<std::thread> pool;
  std::exception_ptr stopped;
  try {
    for (int t = 1; t < threads; ++t) pool.emplace_back(work, t, false);
    work(0, true);
  } catch (...) {
    stopped = std::current_exception();
    abandon = true;
  }
  for (std::thread& t : pool) t.join();
  if (stopped) std::rethrow_exception(stopped);
  for (const std::exception_ptr& e : error)
    if (e) std::rethrow_exception(e);
}

// Work done in steps ahead of the calling thread: produce(step) for steps
// 0, 1, ..., steps - 1 in order, while consume(await) runs on the calling
// thread and calls await(step) before it reads what the steps up to `step`
// produced. With two threads (and `beside` true) the steps run on a second
// thread, each published once done, and await waits for it; otherwise
// await(step) runs the steps up to `step` itself, when they are first
// needed. The steps are the same code on the same data either way, so the
// result does not depend on the threads. An error in a step is rethrown on
// the calling thread, from the await that needed it or at the end.
template <typename Produce, typename Consume>
void run_ahead(const Workers& w, int steps, bool beside, Produce produce, Consume consume) {
  if (w.threads < 2 || !beside) {
    int next = 0;
    consume([&](int step) {
      while (next <= step && next < steps) produce(next++);
    });
    return;
  }
  std::atomic<int> done(0);
  std::atomic<bool> failed(false), abandon(false);
  std::exception_ptr error;
  std::thread ahead([&] {
    try {
      for (int s = 0; s < steps && !abandon.load(std::memory_order_relaxed); ++s) {
        produce(s);
        done.store(s + 1, std::memory_order_release);
      }
    } catch (...) {
      error = std::current_exception();
      failed.store(true, std::memory_order_release);
    }
  });
  try {
    consume([&](int step) {
      const int need = std::min(step + 1, steps);
      while (done.load(std::memory_order_acquire) < need) {
        if (failed.load(std::memory_order_acquire)) std::rethrow_exception(error);
        std::this_thread::yield();
      }
    });
  } catch (...) {
    abandon = true;
    ahead.join();
    throw;
  }
  ahead.join();
  if (error) std::rethrow_exception(error);
}

#endif
