#include "storage/held_run_status.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/text_format.hpp"
#include "storage/app_paths.hpp"
#include "storage/run_folders.hpp"
#include "storage/run_state.hpp"

namespace qm {

namespace {

struct Held {
  HeldStatus status;
  StatusStore store;
  std::string what;
  std::string dir;
  std::optional<std::string> event_line;
  uint64_t attempts = 1;
};

struct Holds {
  // One store at a time, so that a release returns only once no retry of its folder runs.
  std::mutex store_mutex;
  // Guards the entries and whether the retrying thread runs.
  std::mutex mutex;
  std::condition_variable cv;
  std::unordered_map<std::string, std::shared_ptr<Held>> entries;  // by run folder path
  bool retrying = false;
};

// Whether this launch could not read the note of statuses the last one could not save: its
// entries are still only in the note, which the exit must not write over without them.
std::atomic<bool> g_note_unread{false};

// The entries of the note this launch could not read at its start, for the runs the new note does
// not name; an error while the note still cannot be read.
Result<std::vector<Json>> unread_note_entries(const std::filesystem::path& path, const Json& note) {
  std::vector<Json> out;
  if (!g_note_unread.load()) return out;
  auto read = read_stored_json(path, kSmallFileMaxBytes);
  if (!read) return Err{read.error()};
  if (read->not_json) return Err{quoted(path) + " is not JSON (" + *read->not_json + ")"};
  if (!read->value || !read->value->is_array()) return out;
  std::set<std::string> named;
  for (const auto& entry : note) named.insert(entry["run"].get<std::string>());
  for (const auto& entry : *read->value) {
    auto run = entry.is_object() ? entry.find("run") : entry.end();
    if (entry.is_object() && run != entry.end() && run->is_string() && !named.count(run->get<std::string>()))
      out.push_back(entry);
  }
  return out;
}

Holds& holds() {
  static Holds* h = new Holds();
  return *h;
}

std::string key_of(const std::filesystem::path& run_dir) { return run_dir.lexically_normal().native(); }

// Tries every held store again until none is left.
void retry_held_stores() {
  Holds& h = holds();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(h.mutex);
      h.cv.wait_for(lock, std::chrono::milliseconds(kHeldStatusRetryMs));
      if (h.entries.empty()) {
        h.retrying = false;
        return;
      }
    }
    std::lock_guard<std::mutex> store_lock(h.store_mutex);
    std::vector<std::pair<std::string, std::shared_ptr<Held>>> pending;
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      pending.assign(h.entries.begin(), h.entries.end());
    }
    // Entries change only under the store lock, which this thread holds: none goes meanwhile.
    for (auto& [key, held] : pending) {
      ++held->attempts;
      if (!held->store()) continue;
      log::info("{}: stored status {} of {} after {} attempts", held->what, held->status.status, held->dir,
                held->attempts);
      std::lock_guard<std::mutex> lock(h.mutex);
      h.entries.erase(key);
    }
  }
}

}  // namespace

Status store_or_hold_status(const std::filesystem::path& run_dir, HeldStatus held, StatusStore store,
                            std::string_view what, std::optional<std::string> event_line) {
  Holds& h = holds();
  std::lock_guard<std::mutex> store_lock(h.store_mutex);
  Status stored = store();
  const std::string key = key_of(run_dir);
  std::lock_guard<std::mutex> lock(h.mutex);
  if (stored) {
    h.entries.erase(key);
    return stored;
  }
  log::error("{}: could not store status {} of {}: {}; the run reads {} in this process and the write is tried again",
             what, held.status, run_dir.string(), stored.error(), held.status);
  h.entries[key] = std::make_shared<Held>(
      Held{std::move(held), std::move(store), std::string(what), run_dir.string(), std::move(event_line)});
  if (!h.retrying) {
    h.retrying = true;
    std::thread(retry_held_stores).detach();
  }
  return stored;
}

std::optional<HeldStatus> held_run_status(const std::filesystem::path& run_dir) {
  Holds& h = holds();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (h.entries.empty()) return std::nullopt;
  auto it = h.entries.find(key_of(run_dir));
  if (it == h.entries.end()) return std::nullopt;
  return it->second->status;
}

void release_held_status(const std::filesystem::path& run_dir) {
  Holds& h = holds();
  std::lock_guard<std::mutex> store_lock(h.store_mutex);
  std::lock_guard<std::mutex> lock(h.mutex);
  h.entries.erase(key_of(run_dir));
}

size_t keep_held_statuses_for_next_launch() {
  Holds& h = holds();
  std::lock_guard<std::mutex> store_lock(h.store_mutex);
  std::vector<std::pair<std::string, std::shared_ptr<Held>>> pending;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    pending.assign(h.entries.begin(), h.entries.end());
  }
  Json note = Json::array();
  for (auto& [key, held] : pending) {
    if (held->store()) {
      log::info("{}: stored status {} of {} at exit", held->what, held->status.status, held->dir);
      std::lock_guard<std::mutex> lock(h.mutex);
      h.entries.erase(key);
      continue;
    }
    if (!held->event_line) continue;
    Json entry = Json::object();
    // The run's folder below the logs folder, so that the note holds wherever the state folder is.
    const auto rel =
        std::filesystem::path(held->dir).lexically_normal().lexically_relative(logs_root().lexically_normal());
    if (rel.empty() || *rel.begin() == "..") continue;
    entry["run"] = rel.string();
    entry["status"] = held->status.status;
    entry["event_line"] = *held->event_line;
    struct stat st {};
    const auto log_path = std::filesystem::path(held->dir) / kEventLogName;
    if (::stat(log_path.c_str(), &st) == 0) entry["log_size"] = static_cast<uint64_t>(st.st_size);
    note.push_back(std::move(entry));
  }
  const auto path = state_root() / kUnsavedStatusNoteName;
  if (note.empty()) return 0;
  // A note the start could not read keeps its entries: they go into the new one, or, while it
  // still cannot be read, it is left as it is.
  auto earlier = unread_note_entries(path, note);
  if (!earlier) {
    log::error("exit: {} run statuses could not be saved, and the note of those the last launch could not save "
               "cannot be read ({}): the note is left as it is, and those runs read as their files say",
               note.size(), earlier.error());
    return 0;
  }
  for (auto& entry : *earlier) note.push_back(std::move(entry));
  if (auto written = write_file_atomic(path, to_pretty(note) + "\n", 0600); !written) {
    log::error("exit: {} run statuses could not be saved, nor the note that keeps them for the next launch ({}): "
               "those runs read as their files say",
               note.size(), written.error());
    return 0;
  }
  log::warn("exit: {} run statuses could not be saved; the next launch saves them: {}", note.size(), path.string());
  return note.size();
}

std::vector<UnsavedStatus> read_unsaved_statuses() {
  std::vector<UnsavedStatus> out;
  const auto path = state_root() / kUnsavedStatusNoteName;
  // Only a read that succeeded may say there is no note: one that failed leaves the note for the
  // next start.
  auto read = read_stored_json(path, kSmallFileMaxBytes);
  g_note_unread = !read;
  if (!read) {
    log::error("start: the note of run statuses the last launch could not save cannot be read: {}", read.error());
    return out;
  }
  // A note that is no JSON is set aside beside itself, not taken for none and removed.
  if (read->not_json) {
    auto aside = set_aside_unreadable(path);
    g_note_unread = !aside;
    log::error("start: the note of run statuses the last launch could not save is not JSON ({}): {}", *read->not_json,
               aside ? "kept as " + quoted(*aside) : "left as it is (" + aside.error() + ")");
    return out;
  }
  const auto& note = read->value;
  if (!note || !note->is_array()) return out;
  for (const auto& entry : *note) {
    if (!entry.is_object()) continue;
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = entry.find(key);
      if (it == entry.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto run = text("run"), status = text("status"), line = text("event_line");
    if (!run || !status || !line) continue;
    // Only a folder below the logs folder.
    const auto rel = std::filesystem::path(*run).lexically_normal();
    if (rel.empty() || rel.is_absolute() || *rel.begin() == ".." || *rel.begin() == ".") continue;
    UnsavedStatus u{logs_root() / rel, *status, *line, std::nullopt};
    if (auto size = entry.find("log_size"); size != entry.end() && size->is_number_unsigned())
      u.log_size = size->get<uint64_t>();
    out.push_back(std::move(u));
  }
  return out;
}

void remove_unsaved_statuses_note() {
  const auto path = state_root() / kUnsavedStatusNoteName;
  std::error_code ec;
  if (!std::filesystem::remove(path, ec) && ec)
    log::error("start: could not remove {} once taken up: {}", path.string(), ec.message());
}

}  // namespace qm
