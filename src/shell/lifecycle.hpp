#pragma once
// Start-up and exit steps shared by the desktop application and the headless driver.
#include <cstdio>

#include "platform/event_sink.hpp"
#include "platform/result.hpp"
#include "shell/app_state.hpp"

namespace qm {

// The first step of a process that will own the state folder: takes the state folder's lock,
// then makes the launch's session folder and sends the log there (and to console). Fails, with
// nothing made, when another process owns the state folder. When the lock file cannot be made
// at all, the process goes on without owning the state folder (it repairs and cleans up no run).
Status start_owning_process(FILE* console);

// The backend part of the setup hook: creates the vault root and the state root, runs the
// configuration migrations, repairs runs that an earlier launch left running and removes the
// update folders an earlier update left beside the bundle (both only in the state folder's
// owner), and starts the hourly attestation re-check, which reports through events. Runs
// on the UI thread before any command is answered.
void run_backend_setup(EventSink& events);

// The exit clean-up; runs at most once per process, whoever calls it. Runs are cleaned up only
// by the state folder's owner.
void run_exit_cleanup(AppState& state);

}  // namespace qm
