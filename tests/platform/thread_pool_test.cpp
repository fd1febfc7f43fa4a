/*
 * Checks that run_in_parallel runs copies of a function on the caller's thread and on a shared
 * pool until every item of a job has been taken. A failure thrown by a copy reaches the caller
 * only after all copies have ended. Callers on several threads and nested calls from pool tasks
 * all complete. Job hands out items through an atomic counter and records the thread that took
 * each one. Gate holds threads at a point until the test opens it. A last test checks that
 * ThreadPool runs every posted task exactly once, including throwing tasks and tasks posted from
 * other tasks.
 */
#include "platform/thread_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qm {
namespace {

// Shares out n items the way the run list does, and records which thread took each.
struct Job {
  // Every entry starts as a default thread id, which stands for an item no thread took.
  explicit Job(size_t n) : taken(n) {}
  std::atomic<size_t> next{0};
  std::vector<std::thread::id> taken;
  void operator()() {
    // fetch_add gives each index to exactly one running copy, and a copy stops once the index
    // passes the end.
    for (size_t i; (i = next.fetch_add(1)) < taken.size();) taken[i] = std::this_thread::get_id();
  }
};

TEST(RunInParallel, EveryItemOnceAndOnlyTheCallerWhenOneIsAllowed) {
  struct Case {
    size_t items, most;
    bool caller_only;
  } cases[] = {{1000, 1000, false}, {5, 1, true}, {0, 0, true}, {3, 3, false}};
  for (const auto& c : cases) {
    Job job(c.items);
    run_in_parallel([&] { job(); }, c.most);
    std::set<std::thread::id> threads;
    for (const auto& id : job.taken) {
      EXPECT_NE(id, std::thread::id()) << "an item was left";
      threads.insert(id);
    }
    // A job with no items records no threads, so the set would be empty and there is nothing to
    // compare.
    if (c.caller_only && c.items > 0) {
      EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()}) << c.items << " items, " << c.most;
    }
  }
}

TEST(RunInParallel, AFailureReachesTheCallerAfterEveryCopyHasEnded) {
  std::atomic<int> running{0}, ended{0};
  auto work = [&] {
    // Every copy throws, so the caller may return only once ended has caught up with running.
    ++running;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++ended;
    throw std::runtime_error("copy failed");
  };
  EXPECT_THROW(run_in_parallel(work, 4), std::runtime_error);
  EXPECT_EQ(ended.load(), running.load()) << "the caller returned while a copy still ran";
  // The pool is still usable after a failure.
  Job job(100);
  // A fresh job after the failure must still have all 100 items taken.
  run_in_parallel([&] { job(); }, 100);
  for (const auto& id : job.taken) EXPECT_NE(id, std::thread::id());
}

TEST(RunInParallel, CallersFromSeveralThreadsAtOnce) {
  std::vector<std::thread> callers;
  std::vector<std::unique_ptr<Job>> jobs;
  for (int i = 0; i < 6; ++i) jobs.push_back(std::make_unique<Job>(500));
  // Each caller captures its own unique_ptr, and the jobs vector does not change afterwards, so
  // the references stay valid.
  for (auto& job : jobs) callers.emplace_back([&job] { run_in_parallel([&] { (*job)(); }, 500); });
  for (auto& t : callers) t.join();
  for (auto& job : jobs)
    for (const auto& id : job->taken) EXPECT_NE(id, std::thread::id());
}

// A gate the test opens by hand, and a count of the threads waiting at it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  unsigned waiting = 0;
  void pass() {
    std::unique_lock lock(mutex);
    // Notifying here wakes wait_for_waiting so it can recount.
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool wait_for_waiting(unsigned n) {
    std::unique_lock lock(mutex);
    // Returns false if fewer than n threads have arrived after 30 seconds.
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

// hardware_concurrency may return 0, so the count is at least 1.
const unsigned kCores = std::max(1u, std::thread::hardware_concurrency());

TEST(RunInParallel, ASmallJobIsNotHeldBehindAnotherCallersBigOne) {
  if (kCores < 2) GTEST_SKIP() << "one core: no shared pool";
  // The big job holds every worker of the pool and its own caller at the gate.
  Gate gate;
  std::thread big([&] { run_in_parallel([&] { gate.pass(); }, 1000); });
  // Continues only once kCores copies are held at the gate.
  ASSERT_TRUE(gate.wait_for_waiting(kCores));

  // The promise is shared, so the small thread can still set it after this scope has stopped
  // waiting.
  auto small_done = std::make_shared<std::promise<void>>();
  auto finished = small_done->get_future();
  std::thread small([small_done] {
    Job job(50);
    run_in_parallel([&] { job(); }, 50);
    small_done->set_value();
  });
  const bool in_time = finished.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // The gate is opened whether or not the small job finished, so the big job can end and both
  // joins return.
  gate.release();
  big.join();
  small.join();
  EXPECT_TRUE(in_time) << "the small job waited for the big job's workers";
}

TEST(RunInParallel, ANestedCallFromAPoolTaskCompletes) {
  if (kCores < 2) GTEST_SKIP() << "one core: no shared pool";
  auto done = std::make_shared<std::promise<size_t>>();
  auto finished = done->get_future();
  std::thread outer([done] {
    // Every copy of the outer job waits until the pool's workers all hold one, then runs a job of
    // its own through the pool.
    Gate all_in;
    // The gate is open from the start, so pass() only counts arrivals and never blocks.
    all_in.release();
    std::atomic<size_t> items{0};
    run_in_parallel(
        [&] {
          all_in.pass();
          // Each copy waits until kCores copies are inside the outer job before it starts its own
          // nested call.
          all_in.wait_for_waiting(kCores);
          Job inner(40);
          run_in_parallel([&] { inner(); }, 40);
          for (const auto& id : inner.taken) items += id != std::thread::id();
        },
        kCores);
    done->set_value(items.load());
  });
  if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Detaching avoids a join that would never return. done is held by the thread through its
    // shared_ptr.
    outer.detach();
    FAIL() << "a nested call from a pool task never returned";
  }
  outer.join();
  const size_t items = finished.get();
  // With 4 cores, for example, 4 copies each take 40 items, giving 160.
  EXPECT_EQ(items, 40u * kCores) << "every copy of the outer job runs its whole inner job";
}

// Tasks posted from several threads at once, some of them throwing and some posting more work,
// all run exactly once, and the pool's end waits for every queued task.
TEST(ThreadPool, RunsEveryTaskOnceThroughThrowsAndNestedPosts) {
  constexpr int kPosters = 4;
  constexpr int kPerPoster = 200;
  std::atomic<int> ran{0};
  std::mutex seen_mutex;
  // The first 800 slots count the direct tasks. The second 800 count nested tasks, indexed by the
  // id of the task that posted them.
  std::vector<int> seen(kPosters * kPerPoster * 2, 0);
  {
    ThreadPool pool(3);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kPerPoster; ++i) {
          const int id = p * kPerPoster + i;
          pool.post([&, id] {
            {
              std::lock_guard lock(seen_mutex);
              ++seen[id];
            }
            ran.fetch_add(1);
            // The throw comes before the post, so an id divisible by both 7 and 5, such as 35,
            // posts nothing.
            if (id % 7 == 0) throw std::runtime_error("a failing task");
            if (id % 5 == 0) {
              pool.post([&, id] {
                std::lock_guard lock(seen_mutex);
                ++seen[kPosters * kPerPoster + id];
                ran.fetch_add(1);
              });
            }
          });
        }
      });
    }
    // Only the posters are joined here. Leaving the block ends the pool, which must still run
    // every queued task, nested posts included.
    for (auto& t : posters) t.join();
  }
  int nested = 0;
  for (int id = 0; id < kPosters * kPerPoster; ++id) {
    EXPECT_EQ(seen[id], 1) << id;
    // For example, id 10 posts a nested task, while ids 14 and 35 throw first and post nothing.
    const bool posts = id % 7 != 0 && id % 5 == 0;
    EXPECT_EQ(seen[kPosters * kPerPoster + id], posts ? 1 : 0) << id;
    nested += posts;
  }
  EXPECT_EQ(ran.load(), kPosters * kPerPoster + nested);
}

}  // namespace
}  // namespace qm
