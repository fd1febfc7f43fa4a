#pragma once
// Per-call live counters from the engine's "live_tokens" output lines, per run. The run thread
// writes them; the statistics overlay reads them.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace qm {

struct LiveTokenState {
  std::optional<int64_t> completion_tokens;
  std::optional<int64_t> reasoning_tokens;
  std::optional<int64_t> content_tokens;
  std::optional<int64_t> last_token_ms;
};

using LiveCalls = std::map<std::string, LiveTokenState>;  // call id -> counters

struct LiveTokenStore {
  std::mutex mutex;
  std::map<std::string, LiveCalls> runs;  // run id -> calls
};

// The process-wide store (LIVE_TOKEN_STATE).
LiveTokenStore& live_token_state();

}  // namespace qm
