#include "results/llm_response_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/event_sink.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/safe_paths.hpp"
#include "platform/text_format.hpp"
#include "results/result_files.hpp"
#include "storage/app_paths.hpp"
#include "storage/text_helpers.hpp"

namespace qm {

namespace {

constexpr const char* kCacheChangedEvent = "llm-cache-changed";

Status check_cache_key(std::string_view key) {
  if (key.empty()) return Err{"cache_key is empty"};
  if (key.find('/') != std::string_view::npos || key.find("..") != std::string_view::npos || !is_plain_component(key))
    return Err{"invalid cache_key"};
  return ok_status();
}

std::filesystem::path entry_path(std::string_view stage, std::string_view key) {
  return llm_cache_root() / sanitize_cache_stage(stage) / (std::string(key) + ".json");
}

Json count_json(const CacheCount& c) { return Json{{"entries", c.entries}, {"bytes", c.bytes}}; }

void notify(EventSink& events) {
  try {
    events.emit(kCacheChangedEvent, nullptr);
  } catch (...) {
    // An emission error never fails the command.
  }
}

}  // namespace

std::filesystem::path llm_cache_root() { return state_root() / "cache"; }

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

CacheCount walk_cache_dir(const std::filesystem::path& dir) {
  CacheCount count;
  auto stages = list_folder(dir);
  if (!stages) return count;
  for (const auto& stage : *stages) {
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

Result<Json> wipe_llm_cache(EventSink& events) {
  std::filesystem::path root = llm_cache_root();
  CacheCount count = walk_cache_dir(root);
  if (path_exists(root)) {
    // A link is removed itself; anything else that is no folder is refused rather than deleted.
    std::error_code ec;
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) ec = std::error_code(errno, std::generic_category());
    else if (!S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode)) ec = std::make_error_code(std::errc::not_a_directory);
    else std::filesystem::remove_all(root, ec);
    if (ec) return Err{fmt::format("remove {}: {}", root.string(), os_error_text(ec))};
    log::info("wipe_llm_cache: removed {} entries ({} bytes) at {}", count.entries, count.bytes, root.string());
  }
  notify(events);
  return count_json(count);
}

Result<std::string> read_llm_cache_entry(std::string_view stage, std::string_view cache_key) {
  if (auto s = check_cache_key(cache_key); !s) return Err{s.error()};
  std::filesystem::path path = entry_path(stage, cache_key);
  if (!is_regular_following_links(path)) return Err{fmt::format("cache entry not found: {}", path.string())};
  auto bytes = read_file_or_error(path, kDocumentMaxBytes);
  if (!bytes) return Err{fmt::format("read {}: {}", path.string(), bytes.error())};
  if (!is_valid_utf8(*bytes)) return Err{fmt::format("read {}: stream did not contain valid UTF-8", path.string())};
  auto value = parse_json(*bytes);
  if (!value) return std::move(*bytes);
  if (value->is_object()) {
    auto it = value->find("response");
    if (it != value->end() && it->is_string()) {
      if (auto inner = parse_json(it->get_ref<const std::string&>())) *it = std::move(*inner);
    }
  }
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
  if (is_regular_following_links(path)) {
    if (::unlink(path.c_str()) != 0) return Err{fmt::format("remove {}: {}", path.string(), os_error_text(errno))};
    log::info("bust_llm_cache_entry: removed {}", path.string());
    removed = true;
  }
  notify(events);
  return removed;
}

}  // namespace qm
