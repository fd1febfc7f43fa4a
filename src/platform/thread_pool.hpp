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
  // Whether the calling thread is one of this pool's workers.
  bool on_worker() const;

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Runs work on the calling thread and on up to most - 1 threads of a pool shared by the process
// (one per core) as they come free, and returns when every copy that started has returned; a copy
// that has not started by the time the caller's own copy returns never runs. Each copy takes its
// share of the job from state the caller shares between them (e.g. an atomic index), so the job is
// done once the caller's copy returns, even while the pool is busy with another caller's job. A
// call from one of the pool's own tasks runs the work on that thread alone.
void run_in_parallel(const std::function<void()>& work, size_t most);

}  // namespace qm
