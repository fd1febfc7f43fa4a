#include "runs/startup_repair.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"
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

// Passes of start-up repair over runs that could not be read, and the pause between two.
constexpr int kRepairAttempts = 3;
constexpr auto kRepairRetryPause = std::chrono::milliseconds(200);

// Sets the repaired status in "run.json" when it holds a JSON value; a missing file, or one that
// holds no JSON, is left alone. One that cannot be read is this step's error: the repair holds and
// is stored again later, rather than taken as done.
Status rewrite_run_json(const std::filesystem::path& dir, const std::string& status, const std::string& message,
                        const std::string& updated_at) {
  auto read = read_json_file_if_exists(dir / "run.json", kSmallFileMaxBytes);
  if (!read) return Err{read.error()};
  auto& value = *read;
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
// The event line is the failure's, for a failure (kept for the next launch if this one cannot store it).
// A failure closes the cycle at ended_at.
std::pair<StatusStore, std::optional<std::string>> repair_store(const std::filesystem::path& dir,
                                                                const std::string& status, const std::string& message,
                                                                const std::string& ended_at) {
  struct Stored {
    bool mark = false;
    bool run_json = false;
  };
  auto stored = std::make_shared<Stored>();
  std::string failure_line;
  if (status == "failed") {
    Json payload = Json::object();
    payload["ts"] = ended_at;
    payload["message"] = message;
    failure_line = cycle_event_line("cycle_error", payload);
  }
  StatusStore store = [dir, status, message, failure_line, stored, updated_at = iso_z_full()]() -> Status {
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
  return {std::move(store), failure_line.empty() ? std::nullopt : std::optional<std::string>(failure_line)};
}

// Whether the engine the derivation found alive has ended since: a run that no longer reads
// "running" once derived afresh (its recorded process gone, or exiting) needs no repair. A fresh
// derivation that could not look at the run's files is its error.
Result<bool> engine_ended_meanwhile(const std::filesystem::path& dir, const DerivedRunState& derived) {
  if (!derived.pid) return false;
  forget_derived_state(dir);
  const DerivedRunState again = derive_run_state(dir);
  if (again.look_failed) return Err{*again.look_failed};
  return again.status != "running";
}

// Where the open cycle of an engine that ended unseen (it died with the machine, or was killed)
// stopped: at the log's last event; at its start when no later stamp can be read. Its end is not
// the time of the start that finds it, which would count the time the machine was off.
std::string orphaned_cycle_end(const DerivedRunState& derived) {
  if (derived.last_event_at && iso_delta_ms::parse(*derived.last_event_at)) return *derived.last_event_at;
  return derived.open_cycle_start.value_or(iso_z_full());
}

}  // namespace

namespace {

enum class Repair { Done, Unreadable };

// A run that no longer reads "running" (its recorded engine gone: "paused") may still hold the
// open cycle of an engine that ended unseen: it is closed at its last event, so that the time the
// engine ran stays counted. An engine still at work (one a stop has not ended yet) closes its own.
// A close that cannot be stored is logged; the cycle stays open for the next start to close.
Repair close_orphaned_cycle(const std::filesystem::path& dir, const DerivedRunState& derived) {
  // A cycle with no event after its start counts nothing, closed or not: nothing is written.
  const std::string end = orphaned_cycle_end(derived);
  const auto start_ms = iso_delta_ms::parse(derived.open_cycle_start.value_or(end));
  const auto end_ms = iso_delta_ms::parse(end);
  if (!start_ms || !end_ms || *end_ms <= *start_ms) return Repair::Done;
  // A status held for the run (a cancel the last launch could not store) closes the cycle when it
  // is stored; a line appended before it would take it for out of date.
  if (held_run_status(dir)) return Repair::Done;
  if (derived.pid) {
    auto engine = pid_is_engine(*derived.pid, dir.filename().native());
    if (!engine) {
      log::warn("cleanup_orphaned_runs: {} of {}", engine.error(), dir.string());
      return Repair::Unreadable;
    }
    if (*engine) return Repair::Done;
  }
  Json payload = Json::object();
  payload["ts"] = end;
  payload["reason"] = "engine_gone";
  if (auto s = append_cycle_event_line(dir, cycle_event_line("cycle_end", payload)); !s) {
    log::warn("cleanup_orphaned_runs: the open cycle of {} was not closed: {}", dir.string(), s.error());
    return Repair::Done;
  }
  log::info("cleanup_orphaned_runs: closed the open cycle of {} at {}", dir.string(), end);
  forget_derived_state(dir);
  return Repair::Done;
}

// Repairs one run folder when it still reads "running". A run whose files cannot be read now (too
// many open files, a failing disk) is left as it is: a status decided from what could be read
// would be a guess (a paused run's log unread reads as its sidecar's "running", then "failed").
Repair repair_run(const std::filesystem::path& dir, bool start_diagnostics) {
  const int fd = open_folder_handle(dir);
  if (fd < 0) {
    log::warn("cleanup_orphaned_runs: cannot open {}: {}", dir.string(), os_error_text(errno));
    return Repair::Unreadable;
  }
  EventLogText event_log(fd);
  DerivedRunState derived = derive_run_state_at(dir, fd, &event_log);
  const std::optional<std::string> refused = event_log.refused();
  close_folder_handle(fd);
  if (refused) {
    log::warn("cleanup_orphaned_runs: cannot read the event log of {}: {}", dir.string(), *refused);
    forget_derived_state(dir);
    return Repair::Unreadable;
  }
  if (derived.look_failed) {
    log::warn("cleanup_orphaned_runs: cannot look at the files of {}: {}", dir.string(), *derived.look_failed);
    return Repair::Unreadable;
  }
  std::string status = derived.status;
  std::optional<Json> run_json;
  if (status == "unknown" || (status == "running" && !derived.pid)) {
    auto read = read_json_file_if_exists(dir / "run.json", kSmallFileMaxBytes);
    if (read) {
      run_json = std::move(*read);
    } else if (status == "unknown") {
      // The sidecar's status is all there is to go by.
      log::warn("cleanup_orphaned_runs: {}", read.error());
      return Repair::Unreadable;
    }
  }
  if (status == "unknown") {
    if (!run_json || !run_json->is_object()) return Repair::Done;
    auto s = run_json->find("status");
    if (s == run_json->end() || !s->is_string()) return Repair::Done;
    status = s->get<std::string>();
  }
  if (status != "running") return derived.open_cycle_start ? close_orphaned_cycle(dir, derived) : Repair::Done;

  std::optional<int64_t> pid;
  if (derived.pid) {
    pid = *derived.pid;
  } else if (run_json) {
    pid = json_pid(*run_json);
  }

  std::string new_status, message;
  // A look at the engine that fails decides nothing: the run is left for a later look (a live
  // engine taken for gone would be left running, and its run marked failed for good).
  Result<bool> engine = false;
  if (pid) engine = pid_is_engine(*pid, dir.filename().native());
  if (!engine) {
    log::warn("cleanup_orphaned_runs: {} of {}", engine.error(), dir.string());
    return Repair::Unreadable;
  }
  if (*engine) {
    send_signal(*pid, SIGKILL);
    log::info("cleanup_orphaned_runs: SIGKILL pid={} orphan for {}", *pid, dir.string());
    new_status = "paused";
    message = kStartupPausedMessage;
  } else if (auto ended = engine_ended_meanwhile(dir, derived); !ended) {
    log::warn("cleanup_orphaned_runs: cannot look at the files of {}: {}", dir.string(), ended.error());
    return Repair::Unreadable;
  } else if (*ended) {
    // The engine was on its way out (a stop it was sent just before the last launch ended):
    // gone now, its run reads as a stopped engine's run does, and is left as it is.
    log::info("cleanup_orphaned_runs: the engine of {} ended while it was looked at; leaving the run", dir.string());
    return Repair::Done;
  } else {
    log::info("cleanup_orphaned_runs: marking {} failed (process not alive)", dir.string());
    new_status = "failed";
    message = kStartupFailedMessage;
  }
  // What cannot be stored now (a full disk) holds in this process and is stored later.
  auto [store, line] = repair_store(dir, new_status, message, orphaned_cycle_end(derived));
  (void)store_or_hold_status(dir, HeldStatus{new_status, message}, std::move(store), "cleanup_orphaned_runs",
                             std::move(line));
  forget_derived_state(dir);
  const std::string name = dir.filename().native();
  if (start_diagnostics && is_valid_utf8(name)) spawn_run_diagnostic_emit(name);
  return Repair::Done;
}

}  // namespace

void cleanup_orphaned_runs(bool start_diagnostics) {
  take_up_unsaved_run_statuses();
  const auto logs = logs_root();
  struct stat st {};
  if (::stat(logs.c_str(), &st) != 0) return;
  // Runs that could not be read are tried again after the others, a few times; what still
  // cannot be read is left as it is for the next launch.
  std::set<std::string> done;
  for (int attempt = 1;; ++attempt) {
    const RunFolderTop top = open_run_folder_top(logs);
    bool unreadable = top.error != 0;
    if (unreadable) log::warn("cleanup_orphaned_runs: cannot list {}: {}", logs.string(), os_error_text(top.error));
    std::vector<std::filesystem::path> dirs;
    for (const std::string& name : top.names)
      visit_run_folders_in(top, name, [&](const RunFolderVisit& v) { dirs.push_back(v.sidecar.parent_path()); });
    for (const auto& dir : dirs) {
      if (done.count(dir.native())) continue;
      if (repair_run(dir, start_diagnostics) == Repair::Done) done.insert(dir.native());
      else unreadable = true;
    }
    if (!unreadable) return;
    if (attempt == kRepairAttempts) {
      log::warn("cleanup_orphaned_runs: some runs could not be read; they are left as they are until the next start");
      return;
    }
    std::this_thread::sleep_for(kRepairRetryPause);
  }
}

void cleanup_active_runs_on_exit(RunSlots& state) {
  if (g_exit_cleanup_done.exchange(true)) return;
  std::vector<std::pair<std::string, std::optional<int64_t>>> runs;
  {
    std::lock_guard<std::mutex> lock(state.active_runs->mutex);
    for (auto& [id, run] : state.active_runs->runs) {
      // An engine that ended on its own is its run thread's to decide.
      if (run.ended) continue;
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
  // A status decided but not yet stored (a cancel on a full disk) gets one more try; what still
  // cannot be stored is kept for the next launch rather than lost with the process.
  (void)keep_held_statuses_for_next_launch();
}

}  // namespace qm
