/*
 * Manages the on-disk response cache under the state root: one folder per sanitized stage name,
 * holding one JSON file per cache key. Statistics count regular files two levels deep. A wipe
 * first renames the whole cache into the trash, then counts it, and removes it only after the
 * count succeeds, putting it back if the count fails. Single entries are read, pretty-printed with
 * any JSON string response expanded, or removed. Wipes and removals emit a change event even when
 * nothing was removed.
 */
#include "results/llm_response_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/event_sink.hpp"
#include "platform/files.hpp"
#include "platform/folder_at.hpp"
#include "platform/log.hpp"
#include "platform/safe_paths.hpp"
#include "platform/text_format.hpp"
#include "results/result_files.hpp"
#include "storage/app_paths.hpp"
#include "storage/deletion.hpp"
#include "storage/text_helpers.hpp"

namespace qm {

namespace {

constexpr const char* kCacheChangedEvent = "llm-cache-changed";

// Keys become file names directly, so slashes, "..", and anything is_plain_component rejects could
// leave the stage folder and are refused.
Status check_cache_key(std::string_view key) {
  if (key.empty()) return Err{"cache_key is empty"};
  if (key.find('/') != std::string_view::npos || key.find("..") != std::string_view::npos || !is_plain_component(key))
    return Err{"invalid cache_key"};
  return ok_status();
}

// The stage is sanitized here, so the same stage name always maps to the same folder, and the
// ".json" suffix is added to the key.
std::filesystem::path entry_path(std::string_view stage, std::string_view key) {
  return llm_cache_root() / sanitize_cache_stage(stage) / (std::string(key) + ".json");
}

Json count_json(const CacheCount& c) { return Json{{"entries", c.entries}, {"bytes", c.bytes}}; }

// Emission failures are swallowed, so callers' results never depend on listeners.
void notify(EventSink& events) {
  try {
    events.emit(kCacheChangedEvent, nullptr);
  } catch (...) {
    // An emission error never fails the command.
  }
}

}  // namespace

std::filesystem::path llm_cache_root() { return state_root() / "cache"; }

// Each code point is kept when it is '-', alphabetic or a number; anything else becomes one '_'.
// Example: "map reduce/v2" gives "map_reduce_v2", and a multi-byte symbol becomes a single '_'.
std::string sanitize_cache_stage(std::string_view stage) {
  std::string out;
  out.reserve(stage.size());
  for (size_t i = 0; i < stage.size();) {
    size_t len;
    char32_t c = decode_utf8_at(stage, i, len);
    auto cp = static_cast<UChar32>(c);
    int8_t type = u_charType(cp);
    bool keep = c == '-' || u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
                type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (keep) out.append(stage.substr(i, len));
    else out.push_back('_');
    i += len;
  }
  return out;
}

// Best effort: unreadable folders and entries are skipped, so the totals may be low.
CacheCount walk_cache_dir(const std::filesystem::path& dir) {
  CacheCount count;
  auto stages = list_folder(dir);
  if (!stages) return count;
  for (const auto& stage : *stages) {
    // Stage folders may be links to folders, but entries are checked with lstat, so links inside a
    // stage are not counted.
    if (!is_dir_following_links(stage)) continue;
    auto entries = list_folder(stage);
    if (!entries) continue;
    for (const auto& e : *entries) {
      struct stat st {};
      if (::lstat(e.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      ++count.entries;
      count.bytes += static_cast<uint64_t>(st.st_size);
    }
  }
  return count;
}

Json get_llm_cache_stats() { return count_json(walk_cache_dir(llm_cache_root())); }

namespace {

// The files walk_cache_dir counts in the open folder; a listing or a look that fails is an error
// naming what could not be read (the count would be short), never a part left out.
Result<CacheCount> count_cache_at(int dir_fd, const std::filesystem::path& shown) {
  // Works from an open folder descriptor, so the counted tree is the one opened even if the path
  // changes meanwhile.
  CacheCount count;
  auto unreadable = [&](const std::filesystem::path& what, const std::string& why) {
    return Err{fmt::format("the response cache {} cannot be read: {}: {}", quoted(shown), quoted(what), why)};
  };
  auto stages = folder_entry_names(dir_fd);
  if (!stages) return unreadable(shown, stages.error());
  for (const std::string& stage : *stages) {
    struct stat st {};
    if (fstatat(dir_fd, stage.c_str(), &st, 0) != 0) {
      // Stage names are looked at following links, so a link that points nowhere shows up as
      // ENOENT.
      if (errno == ENOENT) continue;  // a link to nothing
      return unreadable(shown / stage, os_error_text(errno));
    }
    if (!S_ISDIR(st.st_mode)) continue;
    UniqueFd stage_fd(openat(dir_fd, stage.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!stage_fd) return unreadable(shown / stage, os_error_text(errno));
    auto entries = folder_entry_names(stage_fd.get());
    if (!entries) return unreadable(shown / stage, entries.error());
    for (const std::string& e : *entries) {
      // Entries are not followed, matching walk_cache_dir's lstat: only regular files count.
      if (fstatat(stage_fd.get(), e.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return unreadable(shown / stage / e, os_error_text(errno));
      if (!S_ISREG(st.st_mode)) continue;
      ++count.entries;
      count.bytes += static_cast<uint64_t>(st.st_size);
    }
  }
  return count;
}

Result<CacheCount> count_cache_folder(const std::filesystem::path& folder, const std::filesystem::path& shown) {
  UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Err{fmt::format("the response cache {} cannot be read: {}", quoted(shown), os_error_text(errno))};
  return count_cache_at(fd.get(), shown);
}

}  // namespace

Result<Json> wipe_llm_cache(EventSink& events) {
  const std::filesystem::path root = llm_cache_root();
  struct stat st {};
  CacheCount count;
  if (::lstat(root.c_str(), &st) != 0) {
    // A missing cache is no error: the count stays zero and st_mode stays 0, which later skips the
    // log line.
    if (errno != ENOENT) return Err{fmt::format("remove {}: {}", root.string(), os_error_text(errno))};
  } else if (S_ISLNK(st.st_mode)) {
    // A link is removed itself (what it leads to is counted, never removed).
    auto counted = count_cache_folder(root, root);
    if (!counted) return Err{counted.error()};
    if (::unlink(root.c_str()) != 0 && errno != ENOENT)
      return Err{fmt::format("remove {}: {}", root.string(), os_error_text(errno))};
    count = *counted;
  } else if (!S_ISDIR(st.st_mode)) {
    // Anything else that is no folder is refused rather than deleted.
    return Err{fmt::format("remove {}: {}", root.string(), os_error_text(ENOTDIR))};
  } else {
    // The whole cache goes out of sight in one rename, what was taken is counted, and only then
    // removed: a wipe cut short leaves the cache whole or gone (the rest removed at the next
    // start), and its answer counts what it took.
    auto moved = move_to_trash(root, state_trash_dir(), "cache");
    if (!moved) return Err{fmt::format("remove {}: {}", root.string(), moved.error())};
    // An empty path from move_to_trash is counted as zero entries.
    auto counted = moved->empty() ? Result<CacheCount>(CacheCount{}) : count_cache_folder(*moved, root);
    if (!counted) {
      std::string text = counted.error();
      // The error is returned only after trying to restore the cache, and a failed restore is
      // added to the message.
      if (auto back = put_back_from_trash(*moved, root); !back) text += "; the cache " + back.error();
      return Err{std::move(text)};
    }
    count = *counted;
    // Removed only after the count succeeds, so the answer reports what this wipe took.
    remove_from_trash(*moved);
  }
  if (st.st_mode != 0)
    log::info("wipe_llm_cache: removed {} entries ({} bytes) at {}", count.entries, count.bytes, root.string());
  // Listeners hear of the wipe even when there was no cache to remove.
  notify(events);
  return count_json(count);
}

Result<std::string> read_llm_cache_entry(std::string_view stage, std::string_view cache_key) {
  if (auto s = check_cache_key(cache_key); !s) return Err{s.error()};
  std::filesystem::path path = entry_path(stage, cache_key);
  // Links to regular files are followed, so an entry reached through a link is read.
  if (!is_regular_following_links(path)) return Err{fmt::format("cache entry not found: {}", path.string())};
  auto bytes = read_file_or_error(path, kDocumentMaxBytes);
  if (!bytes) return Err{fmt::format("read {}: {}", path.string(), bytes.error())};
  if (!is_valid_utf8(*bytes)) return Err{fmt::format("read {}: stream did not contain valid UTF-8", path.string())};
  auto value = parse_json(*bytes);
  // Text that is not JSON is returned raw rather than failing.
  if (!value) return std::move(*bytes);
  if (value->is_object()) {
    auto it = value->find("response");
    if (it != value->end() && it->is_string()) {
      // A "response" string that itself parses as JSON is replaced by the parsed value, so it
      // prints as structure; otherwise the string stays.
      if (auto inner = parse_json(it->get_ref<const std::string&>())) *it = std::move(*inner);
    }
  }
  // Serialization errors are caught and returned as an error naming the file.
  try {
    return to_pretty(*value);
  } catch (const std::exception& e) {
    return Err{fmt::format("serialize {}: {}", path.string(), e.what())};
  }
}

Result<bool> bust_llm_cache_entry(EventSink& events, std::string_view stage, std::string_view cache_key) {
  if (auto s = check_cache_key(cache_key); !s) return Err{s.error()};
  std::filesystem::path path = entry_path(stage, cache_key);
  bool removed = false;
  // An entry that could not be looked at may be there: the removal fails rather than answer that
  // nothing was there, and the answer stays in use.
  auto kind = path_kind(path);
  if (!kind) return Err{fmt::format("cannot look at {}: {}", quoted(path), kind.error())};
  // Only a regular file is unlinked; any other kind, or a missing entry, answers false with no
  // error.
  if (*kind == S_IFREG) {
    if (::unlink(path.c_str()) != 0) return Err{fmt::format("remove {}: {}", path.string(), os_error_text(errno))};
    log::info("bust_llm_cache_entry: removed {}", path.string());
    removed = true;
  }
  notify(events);
  return removed;
}

}  // namespace qm
