#pragma once
// The user's control of runs: pause, cancel, resume and delete, and the stopping of an engine
// child with a grace period before SIGKILL.
#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/result.hpp"
#include "platform/event_sink.hpp"
#include "runs/run_slots.hpp"

namespace qm {

inline constexpr unsigned kEngineGraceSeconds = 5;
// How long a resume waits for the run thread of an engine that has just exited to record its end.
inline constexpr std::chrono::seconds kEndedEngineWait{30};

Status terminate_run(RunSlots& state, const std::string& run_id, const std::string& status,
                     const std::optional<std::string>& reason);
void stop_pid_with_grace(int64_t pid, unsigned grace_seconds);

Status pause_run(RunSlots& state, const std::string& run_id);
Status cancel_run(RunSlots& state, const std::string& run_id);
Result<std::string> resume_run(EventSink& events, RunSlots& state, const std::string& run_id);
// notes_gone is called once the run's notes are out of the vault (see delete_run_folders).
Status delete_run(RunSlots& state, const std::string& run_id, const std::function<void()>& notes_gone = {});

}  // namespace qm
