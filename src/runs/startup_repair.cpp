#include "runs/startup_repair.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text_format.hpp"
#include "runs/engine_launch.hpp"
#include "storage/held_run_status.hpp"
#include "storage/run_folders.hpp"
#include "storage/run_state.hpp"
#include "storage/run_status.hpp"
#include "storage/timestamps.hpp"

namespace qm {

namespace {

std::atomic<bool> g_exit_cleanup_done{false};

std::optional<Json> read_run_json(const std::filesystem::path& dir) {
  return read_json_file(dir / "run.json", kSmallFileMaxBytes);
}

// Sets the repaired status in "run.json" when it holds a JSON value; a missing or unreadable
// file is left alone.
Status rewrite_run_json(const std::filesystem::path& dir, const std::string& status, const std::string& message,
                        const std::string& updated_at) {
  auto value = read_run_json(dir);
  if (!value) return ok_status();
  if (value->is_object()) {
    json_set(*value, "status", status);
    json_set(*value, "error", message);
    json_set(*value, "updated_at", updated_at);
  }
  return write_file_atomic(dir / "run.json", to_pretty(*value) + "\n", 0666, {"write run.json", "rename run.json"});
}

// What start-up repair writes for a run it decided on: the pause flag, or the failure event, and
// "run.json", each as far as it can be stored. A part that was stored is not written again when a
// later attempt completes the other.
StatusStore repair_store(const std::filesystem::path& dir, const std::string& status, const std::string& message) {
  struct Stored {
    bool mark = false;
    bool run_json = false;
  };
  auto stored = std::make_shared<Stored>();
  std::string failure_line;
  if (status == "failed") {
    Json payload = Json::object();
    payload["message"] = message;
    failure_line = cycle_event_line("cycle_error", payload);
  }
  return [dir, status, message, failure_line, stored, updated_at = iso_z_full()]() -> Status {
    Status mark = ok_status();
    if (!stored->mark) {
      mark = status == "paused" ? write_paused_flag(dir, message) : append_cycle_event_line(dir, failure_line);
      stored->mark = mark.ok();
    }
    Status run_json = ok_status();
    if (!stored->run_json) {
      run_json = rewrite_run_json(dir, status, message, updated_at);
      stored->run_json = run_json.ok();
    }
    return mark ? run_json : mark;
  };
}

// Whether the engine the derivation found alive has ended since: a run that no longer reads
// "running" once derived afresh (its recorded process gone, or exiting) needs no repair.
bool engine_ended_meanwhile(const std::filesystem::path& dir, const DerivedRunState& derived) {
  if (!derived.pid) return false;
  forget_derived_state(dir);
  return derive_run_state(dir).status != "running";
}

}  // namespace

void cleanup_orphaned_runs(bool start_diagnostics) {
  const auto logs = logs_root();
  struct stat st {};
  if (::stat(logs.c_str(), &st) != 0) return;
  for (const auto& sidecar : walk_run_jsons(logs)) {
    const auto dir = sidecar.parent_path();
    DerivedRunState derived = derive_run_state(dir);
    std::string status = derived.status;
    if (status == "unknown") {
      auto run_json = read_run_json(dir);
      if (!run_json || !run_json->is_object()) continue;
      auto s = run_json->find("status");
      if (s == run_json->end() || !s->is_string()) continue;
      status = s->get<std::string>();
    }
    if (status != "running") continue;

    std::optional<int64_t> pid;
    if (derived.pid) {
      pid = *derived.pid;
    } else if (auto run_json = read_run_json(dir)) {
      pid = json_pid(*run_json);
    }

    std::string new_status, message;
    if (pid && pid_is_engine(*pid, dir.filename().native())) {
      send_signal(*pid, SIGKILL);
      log::info("cleanup_orphaned_runs: SIGKILL pid={} orphan for {}", *pid, dir.string());
      new_status = "paused";
      message = kStartupPausedMessage;
    } else if (engine_ended_meanwhile(dir, derived)) {
      // The engine was on its way out (a stop it was sent just before the last launch ended):
      // gone now, its run reads as a stopped engine's run does, and is left as it is.
      log::info("cleanup_orphaned_runs: the engine of {} ended while it was looked at; leaving the run", dir.string());
      continue;
    } else {
      log::info("cleanup_orphaned_runs: marking {} failed (process not alive)", dir.string());
      new_status = "failed";
      message = kStartupFailedMessage;
    }
    // What cannot be stored now (a full disk) holds in this process and is stored later.
    (void)store_or_hold_status(dir, HeldStatus{new_status, message}, repair_store(dir, new_status, message),
                               "cleanup_orphaned_runs");
    forget_derived_state(dir);
    const std::string name = dir.filename().native();
    if (start_diagnostics && is_valid_utf8(name)) spawn_run_diagnostic_emit(name);
  }
}

void cleanup_active_runs_on_exit(RunSlots& state) {
  if (g_exit_cleanup_done.exchange(true)) return;
  std::vector<std::pair<std::string, std::optional<int64_t>>> runs;
  {
    std::lock_guard<std::mutex> lock(state.active_runs->mutex);
    for (auto& [id, run] : state.active_runs->runs) {
      runs.emplace_back(id, run.pid);
      run.requested_status = "paused";
    }
  }
  for (const auto& [id, pid] : runs) {
    if (pid) send_signal(*pid, SIGKILL);
    log::info("cleanup_active_runs_on_exit: SIGKILL pid={} run={}", pid.value_or(0), id);
    if (auto s = set_run_status(id, "paused", std::string(kExitPausedMessage)); !s)
      log::warn("cleanup_active_runs_on_exit: run={} not marked paused: {}", id, s.error());
    spawn_run_diagnostic_emit(id);
  }
  // The run threads of the killed engines hold the application handle; let them see their
  // child's exit before the process tears the handle down.
  if (!runs.empty() && !wait_for_run_threads(std::chrono::seconds(3)))
    log::warn("cleanup_active_runs_on_exit: run threads still busy at exit");
}

}  // namespace qm
