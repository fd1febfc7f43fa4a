#pragma once
// Start-up and exit steps shared by the desktop application and the headless driver.
#include <cstdio>
#include <optional>
#include <string>

#include "platform/event_sink.hpp"
#include "platform/result.hpp"
#include "shell/app_state.hpp"

namespace qm {

// Why a process may not own the state folder: another process owns it, or its lock file cannot
// be used (then no process could tell whether another one runs, so none starts).
struct OwnerRefusal {
  bool another_owner = false;
  std::string why;  // one line that names the file or the owner and what to do
};

// What the start's refusal says: the line for the error output, and the dialog's title and text.
struct RefusalTexts {
  std::string line;
  std::string title;
  std::string detail;  // the refusal's why as sentences of their own, with what to do
};
RefusalTexts refusal_texts(const OwnerRefusal& refusal);

// The first step of a process that will own the state folder: takes the state folder's lock,
// then makes the launch's session folder and sends the log there (and to console). Refuses,
// with nothing made, when another process owns the state folder or its lock file is unusable.
std::optional<OwnerRefusal> start_owning_process(FILE* console);

// The backend part of the setup hook: creates the vault root and the state root, runs the
// configuration migrations, repairs runs that an earlier launch left running and removes the
// update folders an earlier update left beside the bundle (both only in the state folder's
// owner), and starts the hourly attestation re-check, which reports through events. Runs
// on the UI thread before any command is answered. What the user is to be told once the window
// shows: why the last update did not complete, when a version on trial gave it up.
std::optional<std::string> run_backend_setup(EventSink& events);

// The exit clean-up; runs at most once per process, whoever calls it. Runs are cleaned up only
// by the state folder's owner.
void run_exit_cleanup(AppState& state);

}  // namespace qm
