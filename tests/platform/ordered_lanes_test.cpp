/*
 * Checks that OrderedLanes runs tasks posted under one lane name one at a time and in the order
 * they were posted. It also checks that a lane held up by a waiting task does not stop another
 * lane, and that a throwing task does not stop the tasks after it in its lane. The shared Record
 * is written under its mutex from inside the tasks and is read only after the lanes have finished.
 * The promises let the test thread see when a task has run.
 */
#include "platform/ordered_lanes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;

// Records, per lane, the tasks in the order they ran and whether two of a lane ever overlapped.
struct Record {
  std::mutex mutex;
  std::map<std::string, std::vector<int>> ran;
  std::map<std::string, int> inside;
  bool overlapped = false;

  void enter(const std::string& lane) {
    std::lock_guard<std::mutex> lock(mutex);
    // A count above one means a second task of the same lane began before the first called leave.
    if (++inside[lane] > 1) overlapped = true;
  }
  void leave(const std::string& lane, int n) {
    std::lock_guard<std::mutex> lock(mutex);
    --inside[lane];
    // The number is pushed when a task leaves, so the vector gives the order in which the tasks
    // ended.
    ran[lane].push_back(n);
  }
};

TEST(OrderedLanes, TasksOfALaneRunOneAtATimeInTheOrderPosted) {
  Record record;
  std::atomic<int> done{0};
  {
    OrderedLanes lanes(4);
    for (int n = 0; n < 60; ++n) {
      // n % 3 spreads the 60 tasks evenly: 0 goes to "a", 1 to "b" and 2 to "c", so each lane gets
      // 20.
      std::string lane = n % 3 == 0 ? "a" : n % 3 == 1 ? "b" : "c";
      lanes.post(lane, [&, lane, n] {
        record.enter(lane);
        // The tasks sleep for 0, 200, 400 or 600 microseconds in turn, so a later, shorter task
        // could finish first if the lane did not keep its order.
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (n % 4)));
        record.leave(lane, n);
        ++done;
      });
    }
  }  // teardown runs what was posted
  // These checks rely on leaving the inner block having run every posted task.
  EXPECT_EQ(done.load(), 60);
  EXPECT_FALSE(record.overlapped);
  for (auto& [lane, order] : record.ran) {
    EXPECT_EQ(order.size(), 20u) << lane;
    // Each lane was posted increasing n, so a sorted vector shows the tasks ran in the order they
    // were posted.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << lane;
  }
}

TEST(OrderedLanes, ABlockedLaneHoldsUpOnlyItsOwnTasks) {
  OrderedLanes lanes(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> second_of_a, other_lane;
  // The shared_future is captured by value, so this task keeps lane "a" busy until release is set.
  lanes.post("a", [released] { released.wait(); });
  lanes.post("a", [&] { second_of_a.set_value(); });
  lanes.post("b", [&] { other_lane.set_value(); });
  EXPECT_EQ(other_lane.get_future().wait_for(10s), std::future_status::ready);
  auto second = second_of_a.get_future();
  // The 50 ms wait only shows that the second task has not run yet. The later wait shows that it
  // does run once the first task returns.
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout) << "ran before the task posted ahead of it";
  release.set_value();
  EXPECT_EQ(second.wait_for(10s), std::future_status::ready);
}

TEST(OrderedLanes, AFailingTaskLeavesItsLaneWorking) {
  OrderedLanes lanes(1);
  std::promise<void> after;
  // The exception leaves the task. The next task of the same lane still has to run.
  lanes.post("a", [] { throw std::runtime_error("failed"); });
  lanes.post("a", [&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
  // The lane was emptied and is made again by the next task.
  std::promise<void> again;
  lanes.post("a", [&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace qm
