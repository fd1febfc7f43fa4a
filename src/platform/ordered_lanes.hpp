#pragma once
// Worker threads that run tasks in lanes: the tasks of one lane run one at a time, in the order
// they were posted; tasks of different lanes run side by side on the workers.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/thread_pool.hpp"

namespace qm {

class OrderedLanes {
 public:
  explicit OrderedLanes(unsigned threads);
  ~OrderedLanes();
  OrderedLanes(const OrderedLanes&) = delete;
  OrderedLanes& operator=(const OrderedLanes&) = delete;

  // Runs task on a worker after every task posted to the same lane before it has returned.
  void post(const std::string& lane, std::function<void()> task);

 private:
  void drain(const std::string& lane);

  std::mutex mutex_;
  // Lane -> its tasks; the front one is running. A lane with no task is removed.
  std::unordered_map<std::string, std::deque<std::function<void()>>> lanes_;
  // Last, so that it is torn down (its workers joined) before the lanes they use.
  std::unique_ptr<ThreadPool> pool_;
};

}  // namespace qm
