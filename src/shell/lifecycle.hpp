#pragma once
// Start-up and exit steps shared by the desktop application and the headless driver.
#include "shell/app_state.hpp"

namespace qm {

// The backend part of the setup hook: creates the vault root and the state root, runs the
// configuration migrations and repairs runs that an earlier launch left running. Runs on the UI
// thread before any command is answered.
void run_backend_setup();

// The exit clean-up; runs at most once per process, whoever calls it.
void run_exit_cleanup(AppState& state);

}  // namespace qm
