#include "platform/thread_pool.hpp"

#include <algorithm>
#include <exception>
#include <memory>

namespace qm {

ThreadPool::ThreadPool(unsigned threads) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void ThreadPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // Tasks report their own failures; nothing may escape a worker.
    }
  }
}

void run_in_parallel(const std::function<void()>& work, size_t most) {
  // Made on first use and never torn down: a worker may still be leaving a job at exit.
  static const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  static ThreadPool* pool = cores > 1 ? new ThreadPool(cores - 1) : nullptr;
  const size_t helpers = pool ? std::min<size_t>(most > 0 ? most - 1 : 0, cores - 1) : 0;
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    size_t left = 0;
    std::exception_ptr failure;  // the first copy's exception, raised again to the caller
  };
  auto done = std::make_shared<Done>();
  done->left = helpers + 1;
  auto run = [&work, done] {
    std::exception_ptr failure;
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(done->mutex);
    if (failure && !done->failure) done->failure = failure;
    if (--done->left == 0) done->cv.notify_all();
  };
  for (size_t i = 0; i < helpers; ++i) pool->post(run);
  run();
  std::unique_lock<std::mutex> lock(done->mutex);
  done->cv.wait(lock, [&] { return done->left == 0; });
  if (done->failure) std::rethrow_exception(done->failure);
}

}  // namespace qm
