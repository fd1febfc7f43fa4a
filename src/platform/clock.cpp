/*
 * Reads the wall clock and the monotonic clock through clock_gettime, and formats Unix seconds in
 * UTC through gmtime_r and strftime. Tests can pin the wall clock: set_wall_clock_for_tests stores
 * the value under a mutex and raises an atomic flag, so wall_now takes the lock only while a value
 * is pinned. wall_now_ms is built on wall_now, so a pinned value reaches it too.
 */
#include "platform/clock.hpp"

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>

namespace qm {

std::optional<std::string> format_utc(int64_t unix_seconds, const char* pattern) {
  time_t t = static_cast<time_t>(unix_seconds);
  // The round trip turns down seconds that do not fit in time_t.
  if (static_cast<int64_t>(t) != unix_seconds) return std::nullopt;
  struct tm tm {};
  if (gmtime_r(&t, &tm) == nullptr) return std::nullopt;
  char buf[128];
  size_t n = strftime(buf, sizeof buf, pattern, &tm);
  // strftime returns 0 when the text needs more than the 128-byte buffer or comes out empty.
  if (n == 0) return std::nullopt;
  return std::string(buf, n);
}

namespace {
std::mutex g_fixed_mutex;
std::optional<WallTime> g_fixed;
std::atomic<bool> g_has_fixed{false};
}  // namespace

void set_wall_clock_for_tests(std::optional<WallTime> fixed) {
  std::lock_guard<std::mutex> lock(g_fixed_mutex);
  g_fixed = fixed;
  g_has_fixed = fixed.has_value();
}

WallTime wall_now() {
  if (g_has_fixed.load()) {
    std::lock_guard<std::mutex> lock(g_fixed_mutex);
    // Checked again under the lock, since the flag may be cleared between the load and the lock.
    if (g_fixed) return *g_fixed;
  }
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  WallTime w;
  if (ts.tv_sec < 0) {
    w.before_epoch = true;
    return w;
  }
  w.seconds = static_cast<uint64_t>(ts.tv_sec);
  w.nanos = static_cast<uint32_t>(ts.tv_nsec);
  return w;
}

int64_t wall_now_ms() {
  WallTime w = wall_now();
  if (w.before_epoch) return 0;
  // For example, 5 s and 250000000 ns give 5250 ms.
  return static_cast<int64_t>(w.seconds) * 1000 + w.nanos / 1000000;
}

int64_t monotonic_ns() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace qm
