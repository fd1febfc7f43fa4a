#include "platform/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qm {
namespace {

// Tasks posted from several threads at once, some of them throwing and some posting more work,
// all run exactly once, and the pool's end waits for every queued task.
TEST(ThreadPool, RunsEveryTaskOnceThroughThrowsAndNestedPosts) {
  constexpr int kPosters = 4;
  constexpr int kPerPoster = 200;
  std::atomic<int> ran{0};
  std::mutex seen_mutex;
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
    for (auto& t : posters) t.join();
  }
  int nested = 0;
  for (int id = 0; id < kPosters * kPerPoster; ++id) {
    EXPECT_EQ(seen[id], 1) << id;
    const bool posts = id % 7 != 0 && id % 5 == 0;
    EXPECT_EQ(seen[kPosters * kPerPoster + id], posts ? 1 : 0) << id;
    nested += posts;
  }
  EXPECT_EQ(ran.load(), kPosters * kPerPoster + nested);
}

}  // namespace
}  // namespace qm
