#pragma once
// A small fixed pool of worker threads for the asynchronous commands.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {

class ThreadPool {
 public:
  explicit ThreadPool(unsigned threads = 4);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> task);

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Runs work on the calling thread and at once on up to most - 1 threads of a pool shared by the
// process (one per core), and returns when every copy has returned. Each copy takes its share of
// the job from state the caller shares between them (e.g. an atomic index); the calling thread
// working too means the job ends even while the pool is busy with another caller's.
void run_in_parallel(const std::function<void()>& work, size_t most);

}  // namespace qm
