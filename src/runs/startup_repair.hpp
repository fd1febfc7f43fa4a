#pragma once
// Keeps run folders and engine processes in step across the application's life: at start,
// runs an earlier launch left "running" are repaired; at exit, every engine in flight is killed
// and its run marked paused.
#include "runs/run_slots.hpp"

namespace qm {

inline constexpr const char* kStartupPausedMessage =
    "paused because the app was closed while this run was active \u2014 resume to continue";
inline constexpr const char* kStartupFailedMessage = "app restarted while run was active";
inline constexpr const char* kExitPausedMessage = "paused because the app was closed mid-run \u2014 resume to continue";

// With start_diagnostics, the engine's diagnostic mode is started for every repaired run.
void cleanup_orphaned_runs(bool start_diagnostics);
// Runs once per process (EXIT_CLEANUP_DONE); later calls return at once.
void cleanup_active_runs_on_exit(RunSlots& state);

}  // namespace qm
