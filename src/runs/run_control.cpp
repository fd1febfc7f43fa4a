#include "runs/run_control.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text_format.hpp"
#include "storage/config.hpp"
#include "storage/deletion.hpp"
#include "runs/engine_launch.hpp"
#include "storage/held_run_status.hpp"
#include "storage/run_folders.hpp"
#include "storage/run_state.hpp"
#include "storage/run_status.hpp"
#include "storage/vault_location.hpp"

namespace qm {

namespace {

// The run's folder is looked up before any engine is signalled: a runs folder that cannot be read
// (too many open files, a failing disk) stops the command with what happened, and nothing changes.
Status check_run_folder_readable(const std::string& run_id, std::string_view action) {
  auto found = find_run_folder_checked(run_id);
  if (found) return ok_status();
  return Err{"could not " + std::string(action) + " run " + run_id + ": " + found.error() + "; nothing was changed"};
}

// An engine that has just exited is still being decided by its run thread (a failure being
// recorded): a resume waits for that, so that the old engine's end is not written over the new
// one's run. A run whose engine still runs is left to spawn_pipeline, which refuses it.
void wait_for_ended_engine(ActiveRuns& active, const std::string& run_id) {
  std::unique_lock<std::mutex> lock(active.mutex);
  auto deciding = [&] {
    auto it = active.runs.find(run_id);
    return it != active.runs.end() && it->second.ended;
  };
  if (!deciding()) return;
  log::info("resume_run: run_id={} waits until its last engine's exit is recorded", run_id);
  if (!active.changed.wait_for(lock, kEndedEngineWait, [&] { return !deciding(); }))
    log::warn("resume_run: the last engine's exit of {} was still being recorded after {} s", run_id,
              std::chrono::duration_cast<std::chrono::seconds>(kEndedEngineWait).count());
}

}  // namespace

void stop_pid_with_grace(int64_t pid, unsigned grace_seconds) {
  if (stop_with_grace(pid, std::chrono::seconds(grace_seconds)))
    log::info("stop_pid_with_grace: SIGTERM grace expired, SIGKILL pid={}", pid);
}

Status terminate_run(RunSlots& state, const std::string& run_id, const std::string& status,
                     const std::optional<std::string>& reason) {
  std::optional<int64_t> pid;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(state.active_runs->mutex);
    auto it = state.active_runs->runs.find(run_id);
    if (it != state.active_runs->runs.end()) {
      found = true;
      it->second.requested_status = status;
      pid = it->second.pid;
    }
  }
  if (found && pid) {
    log::info("terminate_run: SIGTERM pid={} run_id={}", *pid, run_id);
    if (stop_with_grace(*pid, std::chrono::seconds(kEngineGraceSeconds)))
      log::info("terminate_run: SIGTERM grace expired, SIGKILL pid={} run_id={}", *pid, run_id);
  } else {
    log::info("terminate_run: no active process for run_id {} \u2014 updating disk state only", run_id);
  }
  return set_run_status(run_id, status, reason);
}

Status pause_run(RunSlots& state, const std::string& run_id) {
  if (auto s = check_run_id(run_id); !s) return s;
  if (auto s = check_run_folder_readable(run_id, "pause"); !s) return s;
  auto s = terminate_run(state, run_id, "paused", std::nullopt);
  if (s) spawn_run_diagnostic_emit(run_id);
  return s;
}

Status cancel_run(RunSlots& state, const std::string& run_id) {
  if (auto s = check_run_id(run_id); !s) return s;
  if (auto s = check_run_folder_readable(run_id, "cancel"); !s) return s;
  // A run that has ended (it may have finished while the user confirmed) keeps its outcome: only
  // a run still running or paused, or with an engine of this process, is cancelled.
  if (auto dir = run_log_dir(run_id)) {
    bool active = false;
    {
      std::lock_guard<std::mutex> lock(state.active_runs->mutex);
      active = state.active_runs->runs.count(run_id) > 0;
    }
    const DerivedRunState derived = derive_run_state(*dir);
    // A run whose files cannot be looked at may have ended: it is not cancelled on a guess.
    if (!active && derived.look_failed)
      return Err{"could not cancel run " + run_id + ": its files cannot be looked at (" + *derived.look_failed +
                 "); nothing was changed"};
    const std::string& status = derived.status;
    if (!active && (status == "completed" || status == "failed" || status == "cancelled"))
      return Err{"run " + run_id + " is no longer running (" + status + "): nothing was cancelled"};
  }
  auto s = terminate_run(state, run_id, "cancelled", std::string("cancelled by user"));
  if (s) spawn_run_diagnostic_emit(run_id);
  return s;
}

namespace {

// What a resume starts the engine with, from the run's record: a record that cannot be read or is
// not JSON is said so (naming the file), never taken for a run without one.
Result<Json> read_resume_record(const std::filesystem::path& dir, const std::string& run_id) {
  auto record = read_run_record(dir);
  if (!record) return Err{"could not resume run " + run_id + ": " + record.error() + "; nothing was changed"};
  if (!*record) return Err{"could not resume run " + run_id + ": it has no record (run.json); nothing was changed"};
  return std::move((*record)->value);
}

}  // namespace

Result<std::string> resume_run(EventSink& events, RunSlots& state, const std::string& run_id) {
  if (auto s = check_run_id(run_id); !s) return Err{s.error()};
  auto found = find_run_folder_checked(run_id);
  if (!found) return Err{"could not resume run " + run_id + ": " + found.error() + "; nothing was changed"};
  const auto& dir = *found;
  if (!dir) return Err{"run dir not found for run_id " + run_id};
  auto sidecar = read_resume_record(*dir, run_id);
  if (!sidecar) return Err{sidecar.error()};
  std::string mode = "local";
  std::vector<std::string> paths;
  if (sidecar->is_object()) {
    auto m = sidecar->find("mode");
    if (m != sidecar->end() && m->is_string()) mode = m->get<std::string>();
    auto in = sidecar->find("inputs");
    if (in != sidecar->end() && in->is_array())
      for (const auto& v : *in)
        if (v.is_string()) paths.push_back(v.get<std::string>());
  }
  // The recorded values become the engine's command line: they are checked like a new run's.
  if (auto s = check_engine_request(mode, paths); !s) return Err{s.error()};
  log::info("resume_run: run_id={} mode={} paths={}", run_id, mode, paths.size());
  wait_for_ended_engine(*state.active_runs, run_id);
  // The flag would outrank the new engine: a run whose flag stays reads "paused" while it runs.
  if (auto removed = remove_paused_flag(*dir); !removed)
    return Err{"could not resume run " + run_id + ": " + removed.error() + "; it stays paused"};
  // A status held because it could not be stored gives way to the new cycle.
  release_held_status(*dir);
  return spawn_pipeline(events, state, run_id, paths, mode, run_id);
}

Status delete_run(RunSlots& state, const std::string& run_id, const std::function<void()>& notes_gone) {
  if (auto s = check_run_id(run_id); !s) return s;
  // A run that could not be looked for is not taken for one that is gone: nothing is touched.
  auto found = find_run_folder_checked(run_id);
  if (!found) return Err{"delete run " + run_id + ": " + found.error()};
  // Where the run's notes are: a configuration that cannot be read leaves the run as it is, and so
  // does a vault folder that is not there (a drive not connected), which may hold them.
  auto vault_now = vault_location();
  if (!vault_now) return Err{"delete run " + run_id + ": " + vault_now.error()};
  if (auto there = vault_root_reachable(*vault_now); !there)
    return Err{"delete run " + run_id + ": " + there.error() + " The run is kept, as its notes may be there."};
  if (const auto& dir = *found) {
    std::optional<std::string> status;
    std::optional<uint32_t> pid;
    DerivedRunState derived = derive_run_state(*dir);
    if (derived.status != "unknown") {
      status = derived.status;
      pid = derived.pid;
    } else if (struct stat st{}; lstat((*dir / "run.json").c_str(), &st) == 0 || errno != ENOENT) {
      // A sidecar that is there, or one whose look failed, is read: its failure names the file.
      auto value = read_json_file_or_error(*dir / "run.json", kSmallFileMaxBytes);
      // Whether an engine still runs for it cannot be told: the run is left as it is.
      if (!value) return Err{"delete run " + run_id + ": read run.json: " + value.error()};
      status = std::string();
      if (value->is_object()) {
        auto s = value->find("status");
        if (s != value->end() && s->is_string()) status = s->get<std::string>();
        pid = json_pid(*value);
      }
    }
    // An engine of this process for the run is stopped whatever its files say (a resumed run's
    // files may still name the engine before it).
    std::optional<int64_t> active_pid;
    {
      std::lock_guard<std::mutex> lock(state.active_runs->mutex);
      auto it = state.active_runs->runs.find(run_id);
      if (it != state.active_runs->runs.end()) {
        it->second.requested_status = "cancelled";
        active_pid = it->second.pid;
      }
    }
    if (active_pid) {
      if (pid_alive(*active_pid)) {
        log::info("stop_inflight_pipeline: stopping pid={} run_id={}", *active_pid, run_id);
        stop_pid_with_grace(*active_pid, kEngineGraceSeconds);
      }
    } else if (status && (*status == "running" || *status == "paused")) {
      if (!pid) {
        log::info("stop_inflight_pipeline: run={} is in-flight but has no recorded pid \u2014 skipping", run_id);
      } else if (auto engine = pid_is_engine(*pid, dir->filename().native()); !engine) {
        // Whether its engine still runs cannot be told: the run is left as it is.
        return Err{"delete run " + run_id + ": " + engine.error() + "; nothing was changed"};
      } else if (*engine) {
        // A pid from the run's files is signalled only while it names this run's engine.
        log::info("stop_inflight_pipeline: stopping pid={} run_id={}", *pid, run_id);
        stop_pid_with_grace(*pid, kEngineGraceSeconds);
      }
    }
    release_held_status(*dir);
  }
  // The vault root holds the user's own files and settings beside the runs' folders: only a
  // run's notes folder by its name is taken with the run.
  const auto vault = vault_now->root / run_id;
  // One rename takes the whole run out of sight; its vault folder follows (when there: a look
  // that fails leaves the run whole), and a delete cut short between the two is finished at the
  // next start.
  auto deleted = delete_run_folders(run_id, found->value_or(std::filesystem::path()),
                                    is_run_notes_name(run_id) ? vault : std::filesystem::path(), notes_gone);
  if (!deleted) return Err{"delete run " + run_id + ": " + deleted.error()};
  return ok_status();
}

}  // namespace qm
