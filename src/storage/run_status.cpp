#include "storage/run_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "platform/entry_kind.hpp"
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

// What the run's event log holds at its end: its size (nothing: there is no log) and whether its
// last bytes are the tail; the error text when the log is there but cannot be read.
struct LogTail {
  std::optional<uint64_t> size;
  bool ends_with = false;
};
Result<LogTail> read_log_tail(const std::filesystem::path& path, const std::string& tail) {
  auto unreadable = [&](int err) {
    return Err{"the event log " + quoted(path) + " cannot be read: " + os_error_text(err)};
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return LogTail{};
    return unreadable(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unreadable(errno);
  if (!S_ISREG(st.st_mode)) return Err{"the event log " + quoted(path) + " cannot be read: not a regular file"};
  LogTail out{static_cast<uint64_t>(st.st_size), false};
  if (*out.size < tail.size()) return out;
  std::string got(tail.size(), '\0');
  size_t have = 0;
  while (have < got.size()) {
    const ssize_t n =
        ::pread(fd.get(), got.data() + have, got.size() - have, static_cast<off_t>(*out.size - tail.size() + have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(errno);
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.ends_with = have == got.size() && got == tail;
  return out;
}

// What a run's files say now of a status the last launch could not store: the run is gone,
// something wrote to it since (the note is out of date), or the status is still to be stored
// (its event line appended already or not). A look that fails is an error, never "gone".
enum class UnsavedLook { Gone, OutOfDate, ToStore, LineAppended };
Result<UnsavedLook> look_at_unsaved(const UnsavedStatus& u, const std::filesystem::path& dir) {
  auto kind = look_up_kind(dir);
  if (!kind) return Err{"the run folder " + quoted(dir) + " cannot be looked at: " + kind.error()};
  if (!*kind) return UnsavedLook::Gone;
  const std::string line = u.event_line + "\n";
  auto log = read_log_tail(dir / kEventLogName, line);
  if (!log) return Err{log.error()};
  // A line an earlier attempt appended is the log's last: nothing wrote to the log since. The
  // attempt may have come before the note was written (the note's size then holds the line) or
  // after it (a start cut short once it had appended the line).
  if (log->ends_with && log->size && u.log_size &&
      (*log->size == *u.log_size || *log->size == *u.log_size + line.size()))
    return UnsavedLook::LineAppended;
  // Something wrote to the run after the note (a later launch resumed it): the note is stale.
  if (log->size != u.log_size) return UnsavedLook::OutOfDate;
  return UnsavedLook::ToStore;
}

}  // namespace

Status write_paused_flag(const std::filesystem::path& run_dir, const std::optional<std::string>& reason) {
  std::string text = reason ? *reason : std::string("paused");
  text.push_back('\n');
  // An engine stopped before it closed its cycle (killed, or stopped before it could say so): the
  // cycle ends with the pause, so that the time the run ran stays counted while it is paused and
  // after a resume or a restart. Only once the pause is stored: a pause that could not be saved
  // changes nothing; without the line the pause still holds.
  const std::optional<std::string> cycle_end =
      derive_run_state(run_dir).open_cycle_start
          ? std::optional<std::string>(cycle_event_line("cycle_end", Json{{"reason", "paused"}}))
          : std::nullopt;
  // The temporary file is ours: the text says what the user lost (the pause), and why.
  if (auto s = write_file_atomic(run_dir / kPausedFlagName, text, 0666,
                                 {"the pause could not be saved", "the pause could not be saved"});
      !s)
    return s;
  if (cycle_end)
    if (auto closed = append_cycle_event_line(run_dir, *cycle_end); !closed)
      log::warn("pause: the open cycle of {} was not closed: {}", run_dir.string(), closed.error());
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
  // The application never creates the event log; a log that cannot be looked at may be there.
  auto there = look_up_kind(path);
  if (!there) return Err{"the event log " + quoted(path) + " cannot be looked at: " + there.error()};
  if (!*there) return ok_status();
  // Synced: a status the user was told of survives a power cut.
  auto appended = append_log_line(path, line, LogAppend{.create = false, .sync = true});
  if (appended) return appended;
  if (auto still = look_up_kind(path); still && !*still) {
    log::warn("append_cycle_event_to_jsonl: {} went away before the append", path.string());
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

namespace {

// Stores a status the last launch could not store, for a run that could not be looked at when
// this launch took the note up: each attempt looks first, until a look succeeds.
StatusStore look_then_store(const UnsavedStatus& u, const std::filesystem::path& dir) {
  auto decided = std::make_shared<StatusStore>();
  return [u, dir, decided]() -> Status {
    if (!*decided) {
      auto look = look_at_unsaved(u, dir);
      if (!look) return Err{look.error()};
      if (*look == UnsavedLook::Gone || *look == UnsavedLook::OutOfDate) {
        log::info("start: the unsaved status {} of {} needs no saving any more", u.status, dir.string());
        *decided = [] { return ok_status(); };
      } else {
        *decided = terminal_status_store(dir, u.event_line, *look == UnsavedLook::LineAppended);
      }
    }
    return (*decided)();
  };
}

}  // namespace

void take_up_unsaved_run_statuses() {
  const auto unsaved = read_unsaved_statuses();
  if (unsaved.empty()) return;
  // The note goes only once every run it names was looked at: a run that could not be looked at
  // keeps its status in this process (stored once it can be) and in the note for the next start.
  bool all_looked_at = true;
  for (const UnsavedStatus& u : unsaved) {
    const auto dir = u.run_dir.lexically_normal();
    const std::string error =
        u.status + " before Quillmere last closed, but that could not be saved; saving it is tried again";
    auto look = look_at_unsaved(u, dir);
    if (!look) {
      all_looked_at = false;
      log::error("start: run {} was {} before Quillmere last closed, and it cannot be looked at now ({}): it shows as "
                 "{}, and saving that is tried again",
                 dir.filename().string(), u.status, look.error(), u.status);
      (void)store_or_hold_status(dir, HeldStatus{u.status, error}, look_then_store(u, dir), "start", u.event_line);
      continue;
    }
    if (*look == UnsavedLook::Gone) continue;
    if (*look == UnsavedLook::OutOfDate) {
      log::info("start: the unsaved status {} of {} is out of date; left out", u.status, dir.string());
      continue;
    }
    auto stored = store_or_hold_status(dir, HeldStatus{u.status, error},
                                       terminal_status_store(dir, u.event_line, *look == UnsavedLook::LineAppended),
                                       "start", u.event_line);
    if (stored)
      log::warn("start: run {} was {} before Quillmere last closed; that status is saved now", dir.filename().string(),
                u.status);
  }
  if (all_looked_at) remove_unsaved_statuses_note();
  else log::warn("start: the note of unsaved run statuses stays for the next start until every run in it is looked at");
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
