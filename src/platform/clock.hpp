#pragma once
// Wall clock and monotonic clock, and UTC formatting done in process.
#include <cstdint>
#include <optional>
#include <string>

namespace qm {

// Formats the given second since the Unix epoch in UTC with a strftime pattern; nothing when
// the time cannot be represented or the result is empty.
std::optional<std::string> format_utc(int64_t unix_seconds, const char* pattern);

struct WallTime {
  bool before_epoch = false;  // the clock reads earlier than 1970
  uint64_t seconds = 0;       // whole seconds since the epoch (0 when before_epoch)
  uint32_t nanos = 0;         // nanoseconds within the second
};

// The system clock. Tests may pin it with set_wall_clock_for_tests.
WallTime wall_now();
void set_wall_clock_for_tests(std::optional<WallTime> fixed);

// Milliseconds since the epoch of the system clock (0 before the epoch).
int64_t wall_now_ms();
// Monotonic clock in nanoseconds.
int64_t monotonic_ns();

}  // namespace qm
