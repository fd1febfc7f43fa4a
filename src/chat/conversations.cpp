#include "chat/conversations.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/text_format.hpp"
#include "results/desktop_links.hpp"
#include "storage/app_paths.hpp"
#include "storage/text_helpers.hpp"
#include "storage/timestamps.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

constexpr size_t kStampLen = 20;
constexpr size_t kAliasMaxChars = 80;

std::optional<std::string> valid_short_id(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return short_id_from_run_name(value.get<std::string>());
}

std::optional<std::string> object_text(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Writes bytes to a temporary sibling, syncs it and renames it over the target, so that a
// reader (or a later launch after a crash) sees either the old file or the new one whole.
Status replace_file(const fs::path& target, std::string_view bytes) {
  return write_file_atomic(target, bytes, 0666, {"write tmp", "rename transcript"});
}

Result<std::string> serialize(const Json& value) {
  try {
    return to_pretty(value) + "\n";
  } catch (const std::exception& e) {
    return Err{std::string("serialize transcript: ") + e.what()};
  }
}

std::string trim_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    size_t len = 1;
    decode_utf8_at(s, i, len);
    i += len;
    ++count;
  }
  return std::string(s.substr(0, i));
}

struct Scanned {
  ConvoEntry entry;
  size_t listing_order = 0;
};

}  // namespace

fs::path chats_root() { return state_root() / "chats"; }

std::optional<ConvoName> parse_convo_name(std::string_view name) {
  if (name.size() <= kStampLen + 1 || name[kStampLen] != '-') return std::nullopt;
  std::string_view stamp = name.substr(0, kStampLen);
  if (!is_iso_z_id(stamp)) return std::nullopt;
  std::string_view rest = name.substr(kStampLen + 1);
  if (rest.find('/') != std::string_view::npos) return std::nullopt;
  return ConvoName{std::string(stamp), std::string(rest)};
}

std::string convo_alias_from_label(std::string_view label) {
  std::string s(trim_unicode(label));
  for (char& c : s)
    if (c == '\0' || c == '/' || c == '\\') c = '-';
  s = std::string(trim_unicode(s));
  s = trim_dots(s);
  s = std::string(trim_unicode(s));
  s = first_chars(s, kAliasMaxChars);
  return std::string(trim_unicode(s));
}

std::optional<int64_t> convo_last_ts(const Json& transcript) {
  if (!transcript.is_object()) return std::nullopt;
  auto turns = transcript.find("turns");
  if (turns == transcript.end() || !turns->is_array() || turns->empty()) return std::nullopt;
  const Json& last = turns->back();
  if (!last.is_object()) return std::nullopt;
  auto ts = last.find("ts");
  if (ts == last.end()) return std::nullopt;
  if (ts->is_number_unsigned()) {
    uint64_t v = ts->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (ts->is_number_integer()) return ts->get<int64_t>();
  return std::nullopt;
}

std::vector<ConvoEntry> list_convos() {
  std::vector<Scanned> found;
  std::error_code ec;
  fs::directory_iterator it(chats_root(), ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    if (!fs::is_directory(it->path(), kind_ec)) continue;
    std::string name = utf8_lossy(it->path().filename().native());
    auto parsed = parse_convo_name(name);
    if (!parsed) continue;
    Scanned s;
    s.entry.id = parsed->id;
    s.entry.name = name;
    s.listing_order = found.size();
    auto transcript = read_json_file(it->path() / "transcript.json");
    std::optional<std::string> key;
    if (transcript) {
      if (auto ts = convo_last_ts(*transcript)) {
        int64_t seconds = std::max<int64_t>(*ts / 1000, 0);
        key = iso_digits(iso_z_at(static_cast<uint64_t>(seconds)));
      }
      if (transcript->is_object()) {
        auto sid = transcript->find("short_id");
        if (sid != transcript->end())
          if (auto v = valid_short_id(*sid)) s.entry.short_id = *v;
      }
    }
    if (!key) key = iso_digits(s.entry.id);
    s.entry.sort_key = key.value_or("");
    found.push_back(std::move(s));
  }

  // Numbers follow the ids: the oldest conversation is "Conversation 1".
  std::vector<size_t> by_id(found.size());
  for (size_t i = 0; i < by_id.size(); ++i) by_id[i] = i;
  std::stable_sort(by_id.begin(), by_id.end(),
                   [&](size_t a, size_t b) { return found[a].entry.id < found[b].entry.id; });
  for (size_t n = 0; n < by_id.size(); ++n)
    found[by_id[n]].entry.display_label = "Conversation " + std::to_string(n + 1);

  std::stable_sort(found.begin(), found.end(), [](const Scanned& a, const Scanned& b) {
    if (a.entry.sort_key != b.entry.sort_key) return a.entry.sort_key > b.entry.sort_key;
    return a.entry.id > b.entry.id;
  });
  std::vector<ConvoEntry> out;
  out.reserve(found.size());
  for (auto& s : found) out.push_back(std::move(s.entry));
  return out;
}

std::optional<std::string> find_convo_dir(std::string_view id) {
  if (!is_iso_z_id(id)) return std::nullopt;
  for (auto& e : list_convos())
    if (e.id == id) return e.name;
  return std::nullopt;
}

Status write_convo_transcript(const std::string& folder_name, const Json& value) {
  const fs::path folder = chats_root() / folder_name;
  if (auto st = create_dir_all(folder); !st) return Err{"mkdir " + quoted(folder) + ": " + st.error()};

  std::string_view name = folder_name;
  std::string stamp(name.size() < kStampLen || (static_cast<unsigned char>(name[kStampLen]) & 0xC0) == 0x80
                        ? name
                        : name.substr(0, kStampLen));
  std::string label(name.size() > kStampLen + 1 ? name.substr(kStampLen + 1) : std::string_view());

  const fs::path file = folder / "transcript.json";
  Json stored = read_json_file(file).value_or(Json());
  Json out = value.is_object() ? value : Json::object();

  std::string short_id_value;
  if (auto s = stored.is_object() && stored.contains("short_id") ? valid_short_id(stored["short_id"]) : std::nullopt)
    short_id_value = *s;
  else if (auto own = out.contains("short_id") ? valid_short_id(out["short_id"]) : std::nullopt) short_id_value = *own;
  else short_id_value = short_id();
  std::string alias = object_text(out, "alias").value_or(object_text(stored, "alias").value_or(""));

  json_set(out, "cid", stamp);
  json_set(out, "created", stamp);
  json_set(out, "label", label);
  json_set(out, "short_id", short_id_value);
  json_set(out, "alias", alias);

  auto bytes = serialize(out);
  if (!bytes) return Err{bytes.error()};
  return replace_file(file, *bytes);
}

namespace {

// Held while a conversation is made: the listing (on a worker) makes the first one when there is
// none, and two makers must neither both make a first one nor pick the same stamp.
std::mutex& convo_creation_mutex() {
  static std::mutex m;
  return m;
}

std::string create_convo_locked() {
  WallTime now = wall_now();
  uint64_t seconds = now.before_epoch ? 0 : now.seconds;
  std::set<std::string> ids;
  for (auto& e : list_convos()) ids.insert(e.id);
  std::string stamp = iso_z_at(seconds);
  while (ids.count(stamp)) stamp = iso_z_at(++seconds);
  std::string sid = short_id();
  std::string name = stamp + "-" + sid;
  Json initial = Json::object();
  initial["open"] = true;
  initial["turns"] = Json::array();
  initial["short_id"] = sid;
  if (auto st = write_convo_transcript(name, initial); !st)
    log::warn("create_convo: first write of {} failed: {}", name, st.error());
  return name;
}

}  // namespace

std::string create_convo() {
  std::lock_guard<std::mutex> lock(convo_creation_mutex());
  return create_convo_locked();
}

Json convo_meta(const std::string& folder_name) {
  auto parsed = parse_convo_name(folder_name);
  std::string id = parsed ? parsed->id : folder_name;
  std::string display = "Conversation 1";
  for (auto& e : list_convos())
    if (e.id == id) {
      display = e.display_label;
      break;
    }
  auto transcript = read_json_file(chats_root() / folder_name / "transcript.json");
  Json meta = Json::object();
  meta["id"] = id;
  meta["created"] = id;
  meta["label"] = parsed ? parsed->label : "";
  meta["display_label"] = display;
  meta["name"] = folder_name;
  std::optional<int64_t> last = transcript ? convo_last_ts(*transcript) : std::nullopt;
  meta["last_ts"] = last ? Json(*last) : Json(nullptr);
  std::string sid;
  if (transcript && transcript->is_object() && transcript->contains("short_id"))
    sid = valid_short_id((*transcript)["short_id"]).value_or("");
  meta["short_id"] = sid;
  meta["alias"] = transcript ? object_text(*transcript, "alias").value_or("") : "";
  return meta;
}

Json chatbot_list_conversations() {
  auto entries = list_convos();
  Json out = Json::array();
  if (entries.empty()) {
    std::unique_lock<std::mutex> lock(convo_creation_mutex());
    entries = list_convos();
    if (entries.empty()) {
      std::string name = create_convo_locked();
      lock.unlock();
      if (!parse_convo_name(name)) return out;
      out.push_back(convo_meta(name));
      return out;
    }
  }
  for (auto& e : entries) out.push_back(convo_meta(e.name));
  return out;
}

namespace {

Json load_transcript_file(const fs::path& file, const char* warning_prefix) {
  std::string error;
  auto parsed = read_json_file(file, &error);
  if (!parsed) {
    if (!error.empty()) log::warn("{}: {} unparseable ({}); returning empty", warning_prefix, file.native(), error);
    return Json::array();
  }
  return *parsed;
}

}  // namespace

Json chatbot_load_conversation(const std::string& id) {
  auto name = find_convo_dir(id);
  if (!name) return Json::array();
  return load_transcript_file(chats_root() / *name / "transcript.json", "chatbot_load_conversation");
}

Status chatbot_save_conversation(const std::string& id, const Json& state) {
  auto name = find_convo_dir(id);
  if (!name) return Err{"unknown conversation id: " + id};
  return write_convo_transcript(*name, state);
}

Result<Json> chatbot_rename_conversation(const std::string& id, const std::string& label) {
  auto name = find_convo_dir(id);
  if (!name) return Err{"unknown conversation id: " + id};
  Json stored = read_json_file(chats_root() / *name / "transcript.json").value_or(Json());
  if (!stored.is_object()) stored = Json{{"open", true}, {"turns", Json::array()}};
  json_set(stored, "alias", convo_alias_from_label(label));
  if (auto st = write_convo_transcript(*name, stored); !st) return Err{st.error()};
  return convo_meta(*name);
}

Json chatbot_load_transcript() {
  return load_transcript_file(chats_root() / "transcript.json", "chatbot_load_transcript");
}

Status chatbot_save_transcript(const Json& state) {
  const fs::path file = chats_root() / "transcript.json";
  if (auto st = create_dir_all(file.parent_path()); !st)
    return Err{"mkdir " + quoted(file.parent_path()) + ": " + st.error()};
  auto bytes = serialize(state);
  if (!bytes) return Err{bytes.error()};
  return replace_file(file, *bytes);
}

Status reveal_chats_dir(Desktop& desktop) {
  const fs::path dir = chats_root();
  if (auto st = create_dir_all(dir); !st) return Err{"create_dir_all " + quoted(dir) + ": " + st.error()};
  return reveal_in_finder(desktop, utf8_lossy(dir.native()));
}

}  // namespace qm
