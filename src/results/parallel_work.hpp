#pragma once
// Splitting a large piece of work over a few threads of its own.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace qm {

// The most threads a large build takes (benchmarks lower it to compare with one thread).
inline std::atomic<unsigned>& work_thread_limit() {
  static std::atomic<unsigned> limit{4};
  return limit;
}

// How many threads share a large build: a few, never more than the machine has.
inline unsigned work_threads() {
  return std::max(1u, std::min(work_thread_limit().load(), std::thread::hardware_concurrency()));
}

// Calls fn(begin, end) on consecutive ranges covering [0, n), one range per thread, the first on
// the calling thread; returns when all are done. Below min_parallel items it runs inline.
template <class F>
void parallel_ranges(size_t n, size_t min_parallel, F&& fn) {
  unsigned threads = work_threads();
  if (n < min_parallel || threads == 1) {
    fn(size_t{0}, n);
    return;
  }
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&, i] { fn(n * i / threads, n * (i + 1) / threads); });
  fn(size_t{0}, n / threads);
  for (auto& w : workers) w.join();
}

}  // namespace qm
