#pragma once
// The part of the application state that run supervision owns: the active-run table, the hook
// called when a run finishes, and the output slot.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/guarded.hpp"
#include "runs/active_run.hpp"

namespace qm {

// Called on the run thread when an engine that nobody asked to stop has completed its run.
using RunFinishedHook = std::function<void(std::string_view run_id)>;

struct RunSlots {
  std::shared_ptr<ActiveRuns> active_runs = std::make_shared<ActiveRuns>();
  // Set once by whoever composes the state, before the first run starts; may be empty.
  RunFinishedHook run_finished;
  Guarded<std::optional<std::string>> output;
};

}  // namespace qm
