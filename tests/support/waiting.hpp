#pragma once
// Waiting in tests on a state (a file, a log line, a reply), never on a fixed time: the limit is
// only how long a test waits before it gives up, generous enough for a machine loaded many times
// over.
#include <chrono>
#include <functional>

namespace qm::testing {

// Whether done() held before the limit ran out; asked again every 50 ms.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));
// Waits until the wall clock has passed the second it reads now: whatever the application stamps
// or counts from the clock after this reads a later second than anything before it.
bool wait_for_next_second();

}  // namespace qm::testing
