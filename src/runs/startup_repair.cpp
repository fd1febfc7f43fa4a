#include "runs/startup_repair.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text_format.hpp"
#include "runs/engine_launch.hpp"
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

void rewrite_run_json(const std::filesystem::path& dir, const std::string& status, const std::string& message) {
  auto value = read_run_json(dir);
  if (!value) return;
  if (value->is_object()) {
    json_set(*value, "status", status);
    json_set(*value, "error", message);
    json_set(*value, "updated_at", iso_z_full());
  }
  (void)write_file_atomic(dir / "run.json", to_pretty(*value) + "\n");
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
      (void)write_paused_flag(dir, message);
    } else {
      log::info("cleanup_orphaned_runs: marking {} failed (process not alive)", dir.string());
      new_status = "failed";
      message = kStartupFailedMessage;
      Json payload = Json::object();
      payload["message"] = message;
      append_cycle_event_to_jsonl(dir, "cycle_error", payload);
    }
    forget_derived_state(dir);
    const std::string name = dir.filename().native();
    if (start_diagnostics && is_valid_utf8(name)) spawn_run_diagnostic_emit(name);
    rewrite_run_json(dir, new_status, message);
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
    (void)set_run_status(id, "paused", std::string(kExitPausedMessage));
    spawn_run_diagnostic_emit(id);
  }
  // The run threads of the killed engines hold the application handle; let them see their
  // child's exit before the process tears the handle down.
  if (!runs.empty() && !wait_for_run_threads(std::chrono::seconds(3)))
    log::warn("cleanup_active_runs_on_exit: run threads still busy at exit");
}

}  // namespace qm
