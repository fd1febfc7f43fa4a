#include "storage/run_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/safe_paths.hpp"
#include "platform/text_format.hpp"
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

}  // namespace

Status write_paused_flag(const std::filesystem::path& run_dir, const std::optional<std::string>& reason) {
  std::string text = reason ? *reason : std::string("paused");
  text.push_back('\n');
  if (auto s =
          write_file_atomic(run_dir / kPausedFlagName, text, 0666, {"write tmp paused.flag", "rename paused.flag"});
      !s)
    return s;
  // Push the event log's pending data to disk along with the flag.
  sync_file(run_dir / kEventLogName);
  return ok_status();
}

void append_cycle_event_to_jsonl(const std::filesystem::path& run_dir, std::string_view kind, const Json& payload) {
  const auto path = run_dir / kEventLogName;
  if (!path_exists(path)) return;  // the application never creates the event log
  Json line = Json::object();
  line["event"] = std::string(kind);
  line["ts"] = iso_z_full();
  if (payload.is_object())
    for (auto it = payload.begin(); it != payload.end(); ++it) line[it.key()] = it.value();
  line["schema"] = "llm-calls/v1";
  std::string text = to_compact(line);
  text.push_back('\n');
  // Without blocking: a FIFO in the log's place would wait for a reader.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    log::warn("append_cycle_event_to_jsonl: could not open {} for append", path.string());
    return;
  }
  // One write, so another appender cannot split the line from its line feed.
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::warn("append_cycle_event_to_jsonl: write failed for {}: {}", path.string(), os_error_text(errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
}

Status set_run_status(std::string_view run_id, std::string_view status, const std::optional<std::string>& message) {
  auto dir = run_log_dir(run_id);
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
    remove_quietly(*dir / kPausedFlagName);
    Json payload = Json::object();
    if (message) payload["message"] = *message;
    append_cycle_event_to_jsonl(*dir, "cycle_error", payload);
  } else if (status == "cancelled") {
    remove_quietly(*dir / kPausedFlagName);
    Json payload = Json::object();
    payload["reason"] = "user";
    if (message) payload["message"] = *message;
    append_cycle_event_to_jsonl(*dir, "cycle_cancelled", payload);
  } else if (status != "completed") {
    log::warn("set_run_status: unknown status {} for run {} \u2014 ignoring", qm::quoted(status), run_id);
  }
  return ok_status();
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
