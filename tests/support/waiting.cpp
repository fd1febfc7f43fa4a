/*
 * Polls a condition every 50 ms until it holds or a time limit has passed, and waits for the wall
 * clock's second to change, so times recorded afterward fall in a later second.
 */
#include "support/waiting.hpp"

#include <thread>

namespace qm::testing {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The condition is checked before the deadline, so one that already holds succeeds even with a
    // zero limit.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool wait_for_next_second() {
  const auto second = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
  const auto now = second();
  return wait_until([&] { return second() > now; });
}

}  // namespace qm::testing
