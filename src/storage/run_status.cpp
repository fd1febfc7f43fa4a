#include "storage/run_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/safe_paths.hpp"
#include "platform/text_format.hpp"
#include "storage/held_run_status.hpp"
#include "storage/run_folders.hpp"
#include "storage/run_state.hpp"
#include "storage/timestamps.hpp"

namespace qm {

namespace {

bool is_terminal(std::string_view s) { return s == "failed" || s == "completed" || s == "cancelled"; }

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

bool valid_call_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool log_ends_with(const std::filesystem::path& path, const std::string& tail) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const auto size = static_cast<uint64_t>(in.tellg());
  if (size < tail.size()) return false;
  in.seekg(static_cast<std::streamoff>(size - tail.size()));
  std::string got(tail.size(), '\0');
  return static_cast<bool>(in.read(got.data(), static_cast<std::streamsize>(got.size()))) && got == tail;
}

}  // namespace

Status write_paused_flag(const std::filesystem::path& run_dir, const std::optional<std::string>& reason) {
  std::string text = reason ? *reason : std::string("paused");
  text.push_back('\n');
  // The temporary file is ours: the text says what the user lost (the pause), and why.
  if (auto s = write_file_atomic(run_dir / kPausedFlagName, text, 0666,
                                 {"the pause could not be saved", "the pause could not be saved"});
      !s)
    return s;
  // Push the event log's pending data to disk along with the flag.
  if (const auto log = run_dir / kEventLogName; path_exists(log))
    if (auto synced = sync_file(log); !synced) return Err{"sync " + std::string(kEventLogName) + ": " + synced.error()};
  return ok_status();
}

std::string cycle_event_line(std::string_view kind, const Json& payload) {
  Json line = Json::object();
  line["event"] = std::string(kind);
  line["ts"] = iso_z_full();
  if (payload.is_object())
    for (auto it = payload.begin(); it != payload.end(); ++it) line[it.key()] = it.value();
  line["schema"] = "llm-calls/v1";
  return to_compact(line);
}

Status append_cycle_event_line(const std::filesystem::path& run_dir, std::string_view line) {
  const auto path = run_dir / kEventLogName;
  if (!path_exists(path)) return ok_status();  // the application never creates the event log
  // Synced: a status the user was told of survives a power cut.
  auto appended = append_log_line(path, line, LogAppend{.create = false, .sync = true});
  if (appended) return appended;
  if (!path_exists(path)) {
    log::warn("append_cycle_event_to_jsonl: could not open {} for append", path.string());
    return ok_status();
  }
  log::warn("append_cycle_event_to_jsonl: write failed for {}: {}", path.string(), appended.error());
  return Err{"append " + std::string(kEventLogName) + ": " + appended.error()};
}

Status append_cycle_event_to_jsonl(const std::filesystem::path& run_dir, std::string_view kind, const Json& payload) {
  return append_cycle_event_line(run_dir, cycle_event_line(kind, payload));
}

Status remove_paused_flag(const std::filesystem::path& run_dir) {
  const auto flag = run_dir / kPausedFlagName;
  if (::unlink(flag.c_str()) != 0 && errno != ENOENT)
    return Err{"remove " + std::string(kPausedFlagName) + ": " + os_error_text(errno)};
  // Synced also when the flag was gone already: an earlier removal may not have reached the disk.
  if (auto synced = sync_dir(run_dir); !synced) return Err{"sync folder " + quoted(run_dir) + ": " + synced.error()};
  return ok_status();
}

namespace {

// Stores a terminal status: its cycle event first, then the pause flag taken away (a run whose
// flag is gone but whose event is not written would read "paused" again). appended_already: the
// log holds the line (an earlier attempt wrote it).
StatusStore terminal_status_store(const std::filesystem::path& dir, const std::string& line, bool appended_already) {
  auto appended = std::make_shared<bool>(appended_already);
  return [dir, line, appended]() -> Status {
    if (!*appended) {
      if (auto s = append_cycle_event_line(dir, line); !s) return s;
      *appended = true;
    }
    return remove_paused_flag(dir);
  };
}

// Records a terminal status. When it cannot be stored the status holds in this process (and is
// stored later, by the next launch when this one ends first), and the caller learns why.
Status record_terminal_status(std::string_view run_id, const std::filesystem::path& dir, std::string_view status,
                              std::string_view kind, const Json& payload, std::optional<std::string> error) {
  std::string line = cycle_event_line(kind, payload);
  auto stored = store_or_hold_status(dir, HeldStatus{std::string(status), std::move(error)},
                                     terminal_status_store(dir, line, false), "set_run_status", line);
  if (stored) return stored;
  return Err{fmt::format("run {} is {}, but that could not be saved ({}): it shows as {}, and saving it is tried "
                         "again, also when Quillmere next starts",
                         run_id, status, stored.error(), status)};
}

}  // namespace

Status set_run_status(std::string_view run_id, std::string_view status, const std::optional<std::string>& message) {
  auto found = find_run_folder_checked(run_id);
  if (!found) return Err{"run " + std::string(run_id) + " was left as it was: " + found.error()};
  const auto& dir = *found;
  if (!dir) return Err{"run dir not found for run_id " + std::string(run_id)};
  std::string current = derive_run_state(*dir).status;
  if (is_terminal(current) && !is_terminal(status)) {
    log::info("set_run_status: run={} keeping terminal {} (ignoring incoming {})", run_id, current, status);
    return ok_status();
  }
  log::info("set_run_status: run={} {} \u2192 {}", run_id, current, status);
  if (status == "paused") return write_paused_flag(*dir, message);
  if (status == "running") {
    remove_quietly(*dir / kPausedFlagName);
  } else if (status == "failed") {
    Json payload = Json::object();
    if (message) payload["message"] = *message;
    return record_terminal_status(run_id, *dir, status, "cycle_error", payload, message);
  } else if (status == "cancelled") {
    Json payload = Json::object();
    payload["reason"] = "user";
    if (message) payload["message"] = *message;
    return record_terminal_status(run_id, *dir, status, "cycle_cancelled", payload, std::nullopt);
  } else if (status != "completed") {
    log::warn("set_run_status: unknown status {} for run {} \u2014 ignoring", qm::quoted(status), run_id);
  }
  return ok_status();
}

void take_up_unsaved_run_statuses() {
  const auto unsaved = read_unsaved_statuses();
  if (unsaved.empty()) return;
  for (const UnsavedStatus& u : unsaved) {
    const auto dir = u.run_dir.lexically_normal();
    if (!path_exists(dir)) continue;
    const auto log_path = dir / kEventLogName;
    struct stat st {};
    const bool has_log = ::stat(log_path.c_str(), &st) == 0;
    const std::optional<uint64_t> size =
        has_log ? std::optional<uint64_t>(static_cast<uint64_t>(st.st_size)) : std::nullopt;
    if (size != u.log_size) {
      // Something wrote to the run after the note (a later launch resumed it): the note is stale.
      log::info("start: the unsaved status {} of {} is out of date; left out", u.status, dir.string());
      continue;
    }
    // A line an earlier attempt appended is the log's last: nothing wrote to the log since.
    const bool appended = has_log && log_ends_with(log_path, u.event_line + "\n");
    const std::string error =
        u.status + " before Quillmere last closed, but that could not be saved; saving it is tried again";
    auto stored = store_or_hold_status(dir, HeldStatus{u.status, error},
                                       terminal_status_store(dir, u.event_line, appended), "start", u.event_line);
    if (stored)
      log::warn("start: run {} was {} before Quillmere last closed; that status is saved now", dir.filename().string(),
                u.status);
  }
  remove_unsaved_statuses_note();
}

Status skip_call(const std::string& run_id, const std::string& call_id) {
  if (!valid_call_id(call_id)) return Err{"invalid call_id: " + qm::quoted(std::string_view(call_id))};
  if (auto s = check_run_id(run_id); !s) return s;
  auto dir = run_log_dir(run_id);
  if (!dir) return Err{"run dir not found for run_id " + run_id};
  const auto skipped = *dir / "skipped_calls";
  if (auto s = create_dir_durable(skipped); !s) return Err{"create skipped_calls dir: " + s.error()};
  if (auto s = write_file_atomic(skipped / call_id, "", 0666, {"write tmp skip marker", "rename skip marker"}); !s)
    return s;
  log::info("skip_call: run={} call={}", run_id, call_id);
  return ok_status();
}

}  // namespace qm
