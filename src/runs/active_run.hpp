#pragma once
// One engine run in flight, and the table of them kept in the run slots of the application state.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace qm {

struct ActiveRun {
  std::string run_id;
  std::string mode;
  // Set before the application stops the run itself, so that the run thread does not mark it
  // failed: "paused" or "cancelled".
  std::optional<std::string> requested_status;
  std::optional<int64_t> pid;
  // The engine has exited and its run thread is deciding what that means for the run; the entry
  // leaves the table once the decision is stored.
  bool ended = false;
};

struct ActiveRuns {
  std::mutex mutex;
  std::map<std::string, ActiveRun> runs;  // run id -> run; at most one per mode
  std::condition_variable changed;        // an entry left the table
};

}  // namespace qm
