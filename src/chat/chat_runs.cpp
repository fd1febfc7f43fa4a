/*
 * Finds the run folders a chat can be about and turns them into picker rows.
 * enumerate_chatbot_runs walks the "logs" folder under state_root, keeps each directory for which
 * chatbot_store_path reports a store and run_time_key gives a time key, sorts them newest first
 * and cuts the list to kChatRunLimit, and only then reads each kept run's state for its label.
 * chatbot_list_runs adds the bound flag, using the selected_chat_run slot when that run is listed
 * and the newest row otherwise. A folder, store or state that cannot be looked at fails the whole
 * result rather than dropping that run.
 */
#include "chat/chat_runs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/files.hpp"
#include "platform/text_format.hpp"
#include "storage/app_paths.hpp"
#include "storage/run_folders.hpp"
#include "storage/run_state.hpp"
#include "storage/text_helpers.hpp"
#include "storage/timestamps.hpp"

namespace qm {

namespace fs = std::filesystem;

Json ChatbotRunOption::to_json() const {
  Json j = Json::object();
  j["run_id"] = run_id;
  j["label"] = label;
  j["store_path"] = store_path;
  j["bound"] = bound;
  j["created_at"] = created_at;
  j["short_id"] = short_id;
  return j;
}

Result<std::optional<fs::path>> chatbot_store_path(const fs::path& run_folder) {
  using Store = std::optional<fs::path>;
  fs::path store = run_folder / "stages" / "06-embeddings" / "vectors.db";
  struct stat st {};
  // stat follows symbolic links, so a link to a regular, non-empty file counts as the store.
  if (::stat(store.c_str(), &st) != 0) {
    // ENOTDIR covers a part of the path that is not a folder; like a missing file, it means this
    // run has no store, which is not an error.
    if (errno == ENOENT || errno == ENOTDIR) return Store();
    return Err{"cannot look at " + quoted(store) + ": " + os_error_text(errno)};
  }
  if (!S_ISREG(st.st_mode)) return Err{"the vector store " + quoted(store) + " is not a file"};
  if (st.st_size >= 1) return Store(std::move(store));
  // Empty while the engine writes it; empty once the run's embeddings are marked done, it is damaged.
  const fs::path marker = run_folder / kCompletionMarker;
  // path_kind gives an error, no value for a missing marker, or the marker's kind; only a marker
  // that is there turns the empty store into an error.
  auto done = path_kind(marker);
  if (!done) return Err{"cannot look at " + quoted(marker) + ": " + done.error()};
  if (!done->has_value()) return Store();
  return Err{"the vector store " + quoted(store) + " is empty, though the run's embeddings are done"};
}

namespace {

bool usable_input(const Json& entry) {
  if (entry.is_string()) return true;
  if (entry.is_object()) {
    auto p = entry.find("path");
    return p != entry.end() && p->is_string();
  }
  return false;
}

std::string input_text(const Json& entry) {
  // Reached only for entries that passed usable_input, so the object branch always has a string
  // "path".
  return entry.is_string() ? entry.get<std::string>() : entry.at("path").get<std::string>();
}

// The 14 digits of a run's time: from the folder name's stamp, else the state's "created_at";
// nothing when neither gives one, the read's error when the state could not be read.
Result<std::optional<std::string>> run_time_key(const std::string& name, bool name_is_utf8, const fs::path& folder) {
  using Key = std::optional<std::string>;
  // A UTF-8 name whose first 20 characters pass is_iso_z_id gives the key without reading the
  // state; any other name falls back to the state's "created_at".
  if (name_is_utf8 && name.size() >= 20 && is_iso_z_id(std::string_view(name).substr(0, 20)))
    return Key(iso_digits(std::string_view(name).substr(0, 20)));
  auto read = read_run_state(folder);
  if (!read) return Err{read.error()};
  const auto& state = *read;
  // A missing state, one that is not an object, or a "created_at" that is not a string gives no
  // key, and the caller leaves that run out.
  if (!state || !state->is_object()) return Key();
  auto it = state->find("created_at");
  if (it == state->end() || !it->is_string()) return Key();
  return Key(iso_digits(it->get<std::string>()));
}

}  // namespace

std::string chatbot_run_label(const std::optional<Json>& state, const std::string& folder_name) {
  if (state && state->is_object()) {
    auto vault = state->find("vault_dir");
    // A blank vault_dir, after trim_unicode, is passed over, so the inputs decide the label.
    if (vault != state->end() && vault->is_string() && !trim_unicode(vault->get<std::string>()).empty())
      return path_basename(vault->get<std::string>());
    auto inputs = state->find("inputs");
    if (inputs != state->end() && inputs->is_array()) {
      std::vector<const Json*> usable;
      for (const auto& e : *inputs)
        if (usable_input(e)) usable.push_back(&e);
      // Only usable inputs are counted: ["notes/a.md", 7, {"path":"b/c.md"}] has two, giving the
      // first one's path_basename followed by " +1 more".
      if (!usable.empty()) {
        std::string base = path_basename(input_text(*usable.front()));
        if (usable.size() == 1) return base;
        return base + " +" + std::to_string(usable.size() - 1) + " more";
      }
    }
  }
  // The caller passes an empty name for a folder name that is not UTF-8, so such a run without
  // state-based label reads "run".
  if (!folder_name.empty()) return folder_name;
  return "run";
}

Result<std::vector<ChatbotRunOption>> enumerate_chatbot_runs() {
  struct Candidate {
    std::string key;
    std::string name;  // lossy text of the folder name
    bool utf8 = true;
    fs::path folder;
    fs::path store;
  };
  std::vector<Candidate> found;
  const fs::path logs = state_root() / "logs";
  auto unreadable = [&](const std::error_code& ec) {
    return Err{"the runs folder " + quoted(logs) + " cannot be read: " + os_error_text(ec.value())};
  };
  // A run left out because it could not be looked at would let another one be taken for the
  // newest: every failed look fails the whole list. A run without a store or a time stays out.
  std::error_code ec;
  fs::directory_iterator it(logs, ec);
  if (ec) {
    // The iterator's errors are the system's numbers.
    if (ec.value() == ENOENT || ec.value() == ENOTDIR) return std::vector<ChatbotRunOption>();
    return unreadable(ec);
  }
  // increment(ec) reports its failure in ec instead of throwing, and the check at the top of the
  // next pass turns it into the error.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return unreadable(ec);
    const fs::path folder = it->path();
    auto kind = path_kind(folder);
    if (!kind) return Err{"cannot look at " + quoted(folder) + ": " + kind.error()};
    // Only entries whose path_kind is a directory are runs; files and entries that vanished are
    // skipped.
    if (*kind != std::optional<mode_t>(S_IFDIR)) continue;
    auto store = chatbot_store_path(folder);
    if (!store) return Err{store.error()};
    if (!*store) continue;
    const std::string raw = folder.filename().native();
    const bool utf8 = is_valid_utf8(raw);
    auto key = run_time_key(raw, utf8, folder);
    if (!key) return Err{key.error()};
    if (!*key) continue;
    found.push_back({**key, raw, utf8, folder, **store});
  }
  // Keys are compared as strings, which orders digit strings of equal length by time, descending;
  // stable_sort keeps directory order among equal keys.
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) { return a.key > b.key; });
  // Cutting before the loop below means at most kChatRunLimit states are read.
  if (found.size() > kChatRunLimit) found.resize(kChatRunLimit);

  std::vector<ChatbotRunOption> rows;
  rows.reserve(found.size());
  for (const auto& c : found) {
    ChatbotRunOption row;
    // A folder name that is not UTF-8 gets an empty run_id, and short_id_from_run_name then gives
    // no short id either.
    row.run_id = c.utf8 ? c.name : "";
    auto state = read_run_state(c.folder);
    if (!state) return Err{state.error()};
    row.label = chatbot_run_label(*state, c.utf8 ? c.name : "");
    row.store_path = c.store.native();
    row.created_at = run_time_key_to_rfc3339(c.key);
    row.short_id = short_id_from_run_name(row.run_id).value_or("");
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<Json> chatbot_list_runs(ChatSlots& state) {
  auto listed = enumerate_chatbot_runs();
  if (!listed) return Err{listed.error()};
  auto& rows = *listed;
  std::optional<std::string> selected;
  {
    // Only the selected id is copied under the lock; the lock is released before the rows are
    // built.
    std::lock_guard<std::mutex> lock(state.selected_chat_run->mutex);
    selected = state.selected_chat_run->value;
  }
  Json out = Json::array();
  if (rows.empty()) return out;
  // A selected run that is not among the listed rows (no store, no key, or past the limit) is
  // ignored and the newest row is marked instead.
  std::string bound = rows.front().run_id;
  if (selected && std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.run_id == *selected; }))
    bound = *selected;
  for (auto& r : rows) {
    r.bound = r.run_id == bound;
    out.push_back(r.to_json());
  }
  return out;
}

}  // namespace qm
