#include "platform/thread_pool.hpp"

#include <algorithm>
#include <exception>
#include <memory>

namespace qm {

namespace {
// The pool whose worker is the current thread, if any.
thread_local const ThreadPool* current_pool = nullptr;
}  // namespace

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

bool ThreadPool::on_worker() const { return current_pool == this; }

void ThreadPool::work() {
  current_pool = this;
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
  // From inside one of the pool's own tasks the work runs here: waiting on copies queued behind
  // the task that waits would hold a worker for nothing, or for ever once every worker does it.
  if (!pool || pool->on_worker()) {
    work();
    return;
  }
  const size_t helpers = std::min<size_t>(most > 0 ? most - 1 : 0, cores - 1);
  // A copy still queued when the caller's own copy returns finds the job closed and does nothing,
  // so the caller waits only for the copies that took part in the work, never for a busy pool.
  struct Share {
    std::mutex mutex;
    std::condition_variable cv;
    bool closed = false;
    size_t running = 0;
    std::exception_ptr failure;  // the first copy's exception, raised again to the caller
  };
  auto share = std::make_shared<Share>();
  auto ended = [share](std::exception_ptr failure) {
    std::lock_guard<std::mutex> lock(share->mutex);
    if (failure && !share->failure) share->failure = failure;
    if (--share->running == 0) share->cv.notify_all();
  };
  auto attempt = [&work]() -> std::exception_ptr {
    try {
      work();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  };
  {
    std::lock_guard<std::mutex> lock(share->mutex);
    share->running = 1;  // the caller's copy
  }
  for (size_t i = 0; i < helpers; ++i) {
    pool->post([share, ended, attempt] {
      {
        std::lock_guard<std::mutex> lock(share->mutex);
        if (share->closed) return;
        ++share->running;
      }
      ended(attempt());
    });
  }
  const auto own = attempt();
  std::unique_lock<std::mutex> lock(share->mutex);
  share->closed = true;
  if (own && !share->failure) share->failure = own;
  --share->running;
  share->cv.wait(lock, [&] { return share->running == 0; });
  if (share->failure) std::rethrow_exception(share->failure);
}

}  // namespace qm
