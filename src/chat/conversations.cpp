#include "chat/conversations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/folder_at.hpp"
#include "platform/log.hpp"
#include "platform/private_files.hpp"
#include "platform/text_format.hpp"
#include "results/desktop_links.hpp"
#include "storage/app_paths.hpp"
#include "storage/deletion.hpp"
#include "storage/json_line_parser.hpp"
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

// What the listing shows of a transcript, kept while the file's stamp stays the same, so that
// listing and saving read each transcript at most once, and none that did not change.
struct TranscriptMeta {
  std::optional<int64_t> last_ts;
  std::string short_id;              // a valid short id, or empty
  std::optional<std::string> alias;  // when the transcript has a string "alias"
};

// The last value of a key of the object: a repeated key counts with its last value, as the
// backend's parser reads it.
std::optional<simdjson::dom::element> last_field(simdjson::dom::object object, std::string_view key) {
  std::optional<simdjson::dom::element> found;
  for (auto field : object)
    if (field.key == key) found = field.value;
  return found;
}

// What the listing shows of a parsed transcript, read without making a whole tree of it.
TranscriptMeta meta_of(simdjson::dom::element transcript) {
  TranscriptMeta meta;
  simdjson::dom::object object;
  if (transcript.get_object().get(object)) return meta;
  simdjson::dom::array turns;
  if (auto list = last_field(object, "turns"); list && !list->get_array().get(turns)) {
    std::optional<simdjson::dom::element> last;
    for (auto turn : turns) last = turn;
    simdjson::dom::object last_turn;
    int64_t ts = 0;
    if (last && !last->get_object().get(last_turn))
      if (auto value = last_field(last_turn, "ts"); value && !value->get_int64().get(ts)) meta.last_ts = ts;
  }
  std::string_view text;
  if (auto sid = last_field(object, "short_id"); sid && !sid->get_string().get(text))
    meta.short_id = short_id_from_run_name(std::string(text)).value_or("");
  if (auto alias = last_field(object, "alias"); alias && !alias->get_string().get(text)) meta.alias = std::string(text);
  return meta;
}

// The same of a transcript's text (followed by the line parser's padding); nothing when it is not
// one JSON value.
std::optional<TranscriptMeta> meta_of_text(std::string_view padded_text) {
  JsonLineParser parser;
  auto transcript = parser.parse(padded_text);
  if (!transcript) return std::nullopt;
  return meta_of(*transcript);
}

struct MetaCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::pair<FileStamp, TranscriptMeta>> files;  // by transcript path
};

MetaCache& meta_cache() {
  static MetaCache* cache = new MetaCache();
  return *cache;
}

// The metadata of a transcript file (the cached one while the file's stamp is the same); nothing
// when there is none or it holds no transcript (no regular file, too large, not UTF-8, not one
// JSON value): its row shows without it; the read's error when it is there but cannot be read, so
// that a listing never shows a row without what it could not read.
Result<std::optional<TranscriptMeta>> transcript_meta(const fs::path& file) {
  using Meta = std::optional<TranscriptMeta>;
  auto stamp = file_stamp(file);
  MetaCache& cache = meta_cache();
  if (stamp) {
    std::lock_guard lock(cache.mutex);
    auto it = cache.files.find(file.native());
    if (it != cache.files.end() && it->second.first == *stamp) return Meta(it->second.second);
  }
  auto read = read_stored_text(file, kDocumentMaxBytes);
  if (!read) return Err{read.error()};
  // A transcript that is there but no text is a row without metadata here; opening it says why.
  if (!read->text) return Meta();
  pad_for_line_parser(*read->text);
  auto meta = meta_of_text(*read->text);
  if (!meta || !stamp) return meta;
  std::lock_guard lock(cache.mutex);
  cache.files[file.native()] = {*stamp, *meta};
  return meta;
}

// What the user is told of a transcript that is there but is no JSON: it is kept as it is, and
// what to do about it.
std::string not_json_text(const fs::path& file, const std::string& why) {
  return "the transcript " + quoted(file) + " is not JSON (" + why +
         "); it is kept as it is and nothing is saved over it: start a new conversation, or mend the file or move it "
         "away";
}

// What a write keeps of the stored transcript: its metadata (the cached one while the file's stamp
// is the same); nothing when the file does not exist; an error when it exists but cannot be read
// or is no JSON, so that a save never takes a transcript it could not read for none, nor writes
// over one that is no JSON.
Result<std::optional<TranscriptMeta>> stored_meta(const fs::path& file) {
  if (auto stamp = file_stamp(file)) {
    std::lock_guard lock(meta_cache().mutex);
    auto it = meta_cache().files.find(file.native());
    if (it != meta_cache().files.end() && it->second.first == *stamp) return std::optional(it->second.second);
  }
  auto text = read_file_if_exists(file, kDocumentMaxBytes);
  if (!text) return Err{"read " + quoted(file) + ": " + text.error()};
  if (!*text) return std::optional<TranscriptMeta>();
  if (auto why = why_not_json(**text)) return Err{not_json_text(file, *why)};
  pad_for_line_parser(**text);
  return meta_of_text(**text);
}

// Remembers what was just written (its text followed by the line parser's padding), so that the
// next listing need not read it back.
void remember_meta(const fs::path& file, std::string_view padded_text) {
  auto stamp = file_stamp(file);
  auto meta = meta_of_text(padded_text);
  if (!stamp || !meta) return;
  MetaCache& cache = meta_cache();
  std::lock_guard lock(cache.mutex);
  cache.files[file.native()] = {*stamp, *meta};
}

// Moves what was remembered of a transcript to its new path (its folder renamed: the file and
// its stamp are the same).
void move_meta(const fs::path& from, const fs::path& to) {
  MetaCache& cache = meta_cache();
  std::lock_guard lock(cache.mutex);
  auto node = cache.files.extract(from.native());
  if (node.empty()) return;
  node.key() = to.native();
  cache.files.insert_or_assign(node.key(), std::move(node.mapped()));
}

fs::path transcript_path(const std::string& folder_name) { return chats_root() / folder_name / "transcript.json"; }

}  // namespace

fs::path chats_root() { return state_root() / "chats"; }

void forget_conversation_meta() {
  std::lock_guard lock(meta_cache().mutex);
  meta_cache().files.clear();
}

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

Result<std::vector<ConvoEntry>> list_convos() {
  std::vector<Scanned> found;
  const fs::path root = chats_root();
  auto unreadable = [&](const std::error_code& ec) {
    return Err{"the conversations folder " + quoted(root) + " cannot be read: " + os_error_text(ec.value())};
  };
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    // The iterator's errors are the system's numbers.
    if (ec.value() == ENOENT) return std::vector<ConvoEntry>();
    return unreadable(ec);
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return unreadable(ec);
    std::error_code kind_ec;
    const bool folder = fs::is_directory(it->path(), kind_ec);
    // An entry gone meanwhile, or a link that leads nowhere, is no conversation; one that cannot
    // be looked at may be one, so the listing is not whole.
    if (kind_ec && kind_ec.value() != ENOENT && kind_ec.value() != ENOTDIR && kind_ec.value() != ELOOP)
      return unreadable(kind_ec);
    if (!folder) continue;
    std::string name = utf8_lossy(it->path().filename().native());
    auto parsed = parse_convo_name(name);
    if (!parsed) continue;
    Scanned s;
    s.entry.id = parsed->id;
    s.entry.name = name;
    s.listing_order = found.size();
    auto read = transcript_meta(it->path() / "transcript.json");
    if (!read) return Err{read.error()};
    const auto& meta = *read;
    std::optional<std::string> key;
    if (meta) {
      if (auto ts = meta->last_ts) {
        int64_t seconds = std::max<int64_t>(*ts / 1000, 0);
        key = iso_digits(iso_z_at(static_cast<uint64_t>(seconds)));
      }
      s.entry.short_id = meta->short_id;
      s.entry.last_ts = meta->last_ts;
      s.entry.alias = meta->alias.value_or("");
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

Status delete_convo(std::string_view id) {
  auto found = find_convo_dir(id);
  if (!found) return Err{found.error()};
  const auto& name = *found;
  if (!name) return ok_status();
  return delete_convo_folder(*name);
}

Status delete_convo_folder(const std::string& folder_name) {
  const fs::path folder = chats_root() / folder_name;
  if (auto s = delete_state_entry(folder, "chat-" + folder_name); !s) return s;
  log::info("chatbot_delete_conversation: removed {}", quoted(folder));
  return ok_status();
}

Result<std::optional<std::string>> find_convo_dir(std::string_view id) {
  if (!is_iso_z_id(id)) return std::optional<std::string>();
  // The folder names alone tell, unless several folders carry the id: then the one listed
  // first is meant. Only a listing read to its end may say the id is not there.
  const fs::path root = chats_root();
  auto unreadable = [&](const std::string& why) {
    return Err{"the conversations folder " + quoted(root) + " cannot be read: " + why};
  };
  std::optional<std::string> found;
  UniqueFd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return found;
    return unreadable(os_error_text(errno));
  }
  auto names = folder_entry_names(dir.get());
  if (!names) return unreadable(names.error());
  for (std::string& entry : *names) {
    std::string name = utf8_lossy(entry);
    auto parsed = parse_convo_name(name);
    if (!parsed || parsed->id != id) continue;
    struct stat st {};
    if (fstatat(dir.get(), entry.c_str(), &st, 0) != 0) {
      if (errno != ENOENT) return unreadable(os_error_text(errno));
      continue;  // a link to nothing, or gone meanwhile
    }
    if (!S_ISDIR(st.st_mode)) continue;
    if (found) {
      auto listed = list_convos();
      if (!listed) return Err{listed.error()};
      for (auto& e : *listed)
        if (e.id == id) return std::optional<std::string>(e.name);
      return std::optional<std::string>();
    }
    found = std::move(name);
  }
  return found;
}

namespace {

// Writes the transcript of the conversation named folder_name into folder (its own folder, or the
// one it is made in), setting the backend's keys; stored is what the folder's transcript holds.
Status write_transcript_in(const fs::path& folder, const std::string& folder_name, const Json& value,
                           const std::optional<TranscriptMeta>& stored_or_none) {
  std::string_view name = folder_name;
  std::string stamp(name.size() < kStampLen || (static_cast<unsigned char>(name[kStampLen]) & 0xC0) == 0x80
                        ? name
                        : name.substr(0, kStampLen));
  std::string label(name.size() > kStampLen + 1 ? name.substr(kStampLen + 1) : std::string_view());

  const fs::path file = folder / "transcript.json";
  const TranscriptMeta stored = stored_or_none.value_or(TranscriptMeta{});
  Json out = value.is_object() ? value : Json::object();

  // A short id once given never changes: the stored one, else the page's copy, else the one the
  // folder was named with (a transcript lost or damaged), and only then a new one.
  std::string short_id_value;
  if (!stored.short_id.empty()) short_id_value = stored.short_id;
  else if (auto own = out.contains("short_id") ? valid_short_id(out["short_id"]) : std::nullopt) short_id_value = *own;
  else if (label.size() == 4 && short_id_from_run_name(label) == label) short_id_value = label;
  else short_id_value = short_id();
  std::string alias = object_text(out, "alias").value_or(stored.alias.value_or(""));

  json_set(out, "cid", stamp);
  json_set(out, "created", stamp);
  json_set(out, "label", label);
  json_set(out, "short_id", short_id_value);
  json_set(out, "alias", alias);

  auto bytes = serialize(out);
  if (!bytes) return Err{bytes.error()};
  // What is stored must read back whole, or the next save would draw a new short id.
  if (auto fits = fits_read_bound(bytes->size(), kDocumentMaxBytes); !fits)
    return Err{"transcript would be " + std::to_string(bytes->size()) + " bytes, " + fits.error() + ": not saved"};
  auto written = replace_file(file, *bytes);
  if (written) {
    pad_for_line_parser(*bytes);
    remember_meta(file, *bytes);
  }
  return written;
}

}  // namespace

Status write_convo_transcript(const std::string& folder_name, const Json& value) {
  const fs::path folder = chats_root() / folder_name;
  if (auto st = create_dir_durable(folder); !st) return Err{"mkdir " + quoted(folder) + ": " + st.error()};
  auto stored = stored_meta(folder / "transcript.json");
  if (!stored) return Err{stored.error()};
  return write_transcript_in(folder, folder_name, value, *stored);
}

namespace {

// Held while a conversation is made: the listing (on a worker) makes the first one when there is
// none, and two makers must neither both make a first one nor pick the same stamp.
std::mutex& convo_creation_mutex() {
  static std::mutex m;
  return m;
}

// Where a conversation is made before it is renamed into place: a name the listing never takes
// for a conversation.
constexpr std::string_view kMakingPrefix = ".new-";

// Removes what a making cut short left (no other maker runs: the caller holds the mutex, and one
// process owns the state folder).
void remove_unfinished_makings(const fs::path& root) {
  std::error_code ec;
  std::vector<fs::path> left;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().native().starts_with(kMakingPrefix)) left.push_back(it->path());
  for (const auto& path : left) {
    std::error_code rm_ec;
    fs::remove_all(path, rm_ec);
    if (rm_ec) log::warn("create_convo: cannot remove {}: {}", quoted(path), os_error_text(rm_ec));
  }
}

// Makes the conversation whole or not at all: its folder and first transcript are made under a
// temporary name, synced, and renamed into place; the folder holding it is synced after.
Result<std::string> create_convo_locked() {
  WallTime now = wall_now();
  uint64_t seconds = now.before_epoch ? 0 : now.seconds;
  // A stamp no conversation has: only a listing read through can say which are free.
  auto listed = list_convos();
  if (!listed) return Err{listed.error()};
  std::set<std::string> ids;
  for (auto& e : *listed) ids.insert(e.id);
  std::string stamp = iso_z_at(seconds);
  while (ids.count(stamp)) stamp = iso_z_at(++seconds);
  std::string sid = short_id();
  std::string name = stamp + "-" + sid;
  Json initial = Json::object();
  // The panel starts collapsed to its pill; it opens at start only once the user opened it.
  initial["open"] = false;
  initial["turns"] = Json::array();
  initial["short_id"] = sid;

  const fs::path root = chats_root();
  if (auto st = create_dir_durable(root); !st) return Err{"mkdir " + quoted(root) + ": " + st.error()};
  remove_unfinished_makings(root);
  const fs::path making = root / (std::string(kMakingPrefix) + name);
  const fs::path folder = root / name;
  if (mkdir(making.c_str(), creation_mode(making, 0777)) != 0)
    return Err{"mkdir " + quoted(making) + ": " + os_error_text(errno)};
  Status made = write_transcript_in(making, name, initial, std::nullopt);
  if (made) made = rename_path(making, folder);
  if (!made) {
    std::error_code ec;
    fs::remove_all(making, ec);
    return Err{made.error()};
  }
  if (auto synced = sync_dir(root); !synced) {
    // In place but perhaps not for good: it is taken back, so that the error and what is there
    // agree (a retry makes one conversation, not a second one).
    std::string error = "sync folder " + quoted(root) + ": " + synced.error();
    if (auto back = rename_path(folder, making); back) {
      std::error_code ec;
      fs::remove_all(making, ec);
    } else {
      error += "; the conversation " + name + " is there all the same (" + back.error() + ")";
    }
    return Err{std::move(error)};
  }
  move_meta(making / "transcript.json", folder / "transcript.json");
  return name;
}

}  // namespace

Result<std::string> create_convo() {
  std::lock_guard<std::mutex> lock(convo_creation_mutex());
  return create_convo_locked();
}

namespace {

Json meta_json(const ConvoEntry& e, const std::string& label) {
  Json meta = Json::object();
  meta["id"] = e.id;
  meta["created"] = e.id;
  meta["label"] = label;
  meta["display_label"] = e.display_label;
  meta["name"] = e.name;
  meta["last_ts"] = e.last_ts ? Json(*e.last_ts) : Json(nullptr);
  meta["short_id"] = e.short_id;
  meta["alias"] = e.alias;
  return meta;
}

}  // namespace

Result<Json> convo_meta(const std::string& folder_name) {
  auto parsed = parse_convo_name(folder_name);
  ConvoEntry entry;
  entry.id = parsed ? parsed->id : folder_name;
  entry.name = folder_name;
  entry.display_label = "Conversation 1";
  // Its number is its place in the listing: a listing that cannot be read has none to give.
  auto listed = list_convos();
  if (!listed) return Err{listed.error()};
  for (auto& e : *listed)
    if (e.id == entry.id) {
      entry.display_label = e.display_label;
      break;
    }
  auto meta = transcript_meta(transcript_path(folder_name));
  if (!meta) return Err{meta.error()};
  if (*meta) {
    entry.last_ts = (*meta)->last_ts;
    entry.short_id = (*meta)->short_id;
    entry.alias = (*meta)->alias.value_or("");
  }
  return meta_json(entry, parsed ? parsed->label : "");
}

Result<Json> chatbot_list_conversations() {
  // Only a listing read through may say there is no conversation yet (and make the first one).
  auto listed = list_convos();
  if (!listed) return Err{listed.error()};
  auto entries = std::move(*listed);
  Json out = Json::array();
  if (entries.empty()) {
    std::unique_lock<std::mutex> lock(convo_creation_mutex());
    listed = list_convos();
    if (!listed) return Err{listed.error()};
    entries = std::move(*listed);
    if (entries.empty()) {
      auto name = create_convo_locked();
      lock.unlock();
      if (!name) {
        log::warn("chatbot_list_conversations: the first conversation cannot be made: {}", name.error());
        return out;
      }
      if (!parse_convo_name(*name)) return out;
      auto meta = convo_meta(*name);
      if (!meta) return Err{meta.error()};
      out.push_back(std::move(*meta));
      return out;
    }
  }
  // Each entry holds what its row shows; its display label is the one the first listed folder
  // of the same id got, as a lookup by id finds it.
  std::unordered_map<std::string, const ConvoEntry*> first_of_id;
  for (const auto& e : entries) first_of_id.try_emplace(e.id, &e);
  for (const auto& e : entries) {
    ConvoEntry shown = e;
    shown.display_label = first_of_id[e.id]->display_label;
    auto parsed = parse_convo_name(e.name);
    out.push_back(meta_json(shown, parsed ? parsed->label : ""));
  }
  return out;
}

namespace {

// The stored transcript; an empty array when there is none yet. A transcript that is there and
// cannot be read (a failed open or read, an odd file in its place, past its bound) or is no JSON
// (not UTF-8, empty, cut short) is an error: an empty answer would be shown, and saved back, as
// the conversation.
Result<Json> load_transcript_file(const fs::path& file, const char* warning_prefix) {
  auto text = read_file_if_exists(file, kDocumentMaxBytes);
  if (!text) return Err{"the transcript " + quoted(file) + " cannot be read: " + text.error()};
  if (!*text) return Json::array();
  std::optional<Json> parsed;
  if (auto why = why_not_json(**text, &parsed)) {
    log::warn("{}: {} unparseable ({}); kept as it is", warning_prefix, file.string(), *why);
    return Err{not_json_text(file, *why)};
  }
  return std::move(*parsed);
}

}  // namespace

Result<Json> chatbot_load_conversation(const std::string& id) {
  auto found = find_convo_dir(id);
  if (!found) return Err{found.error()};
  const auto& name = *found;
  if (!name) return Json::array();
  return load_transcript_file(chats_root() / *name / "transcript.json", "chatbot_load_conversation");
}

Status chatbot_save_conversation(const std::string& id, const Json& state) {
  auto found = find_convo_dir(id);
  if (!found) return Err{found.error()};
  const auto& name = *found;
  if (!name) return Err{"unknown conversation id: " + id};
  return write_convo_transcript(*name, state);
}

Result<Json> chatbot_rename_conversation(const std::string& id, const std::string& label) {
  auto found = find_convo_dir(id);
  if (!found) return Err{found.error()};
  const auto& name = *found;
  if (!name) return Err{"unknown conversation id: " + id};
  // A transcript that cannot be read, or is no JSON, is not taken for an empty one: the rename would
  // drop its turns.
  const fs::path file = transcript_path(*name);
  auto read = read_stored_json(file, kDocumentMaxBytes);
  if (!read) return Err{read.error()};
  if (read->not_json) return Err{not_json_text(file, *read->not_json)};
  Json stored = read->value.value_or(Json());
  if (!stored.is_object()) stored = Json{{"open", true}, {"turns", Json::array()}};
  json_set(stored, "alias", convo_alias_from_label(label));
  if (auto st = write_convo_transcript(*name, stored); !st) return Err{st.error()};
  return convo_meta(*name);
}

Result<Json> chatbot_load_transcript() {
  return load_transcript_file(chats_root() / "transcript.json", "chatbot_load_transcript");
}

Status chatbot_save_transcript(const Json& state) {
  const fs::path file = chats_root() / "transcript.json";
  if (auto st = create_dir_durable(file.parent_path()); !st)
    return Err{"mkdir " + quoted(file.parent_path()) + ": " + st.error()};
  auto stored = read_stored_json(file, kDocumentMaxBytes);
  if (!stored) return Err{stored.error()};
  if (stored->not_json) return Err{not_json_text(file, *stored->not_json)};
  auto bytes = serialize(state);
  if (!bytes) return Err{bytes.error()};
  return replace_file(file, *bytes);
}

Status reveal_chats_dir(Desktop& desktop) {
  const fs::path dir = chats_root();
  if (auto st = create_dir_all(dir); !st) return Err{"create_dir_all " + quoted(dir) + ": " + st.error()};
  return reveal_in_finder(desktop, dir.native());
}

}  // namespace qm
