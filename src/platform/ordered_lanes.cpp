#include "platform/ordered_lanes.hpp"

namespace qm {

OrderedLanes::OrderedLanes(unsigned threads) : pool_(std::make_unique<ThreadPool>(threads)) {}

OrderedLanes::~OrderedLanes() { pool_.reset(); }

void OrderedLanes::post(const std::string& lane, std::function<void()> task) {
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& queue = lanes_[lane];
    start = queue.empty();
    queue.push_back(std::move(task));
  }
  // A lane that already has a task has a worker draining it.
  if (start) pool_->post([this, lane] { drain(lane); });
}

void OrderedLanes::drain(const std::string& lane) {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      task = std::move(lanes_[lane].front());
    }
    try {
      task();
    } catch (...) {
      // Tasks report their own failures; nothing may escape a worker.
    }
    task = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = lanes_.find(lane);
    it->second.pop_front();
    if (it->second.empty()) {
      lanes_.erase(it);
      return;
    }
  }
}

}  // namespace qm
