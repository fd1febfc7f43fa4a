#include "storage/settings.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "platform/build_settings.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text_format.hpp"
#include "storage/app_paths.hpp"
#include "storage/config.hpp"
#include "storage/text_helpers.hpp"

namespace qm {

namespace {

std::vector<std::string_view> dotenv_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    std::string_view line = j == std::string_view::npos ? text.substr(i) : text.substr(i, j - i);
    if (!line.empty() && line.back() == '\r' && j != std::string_view::npos) line.remove_suffix(1);
    lines.push_back(line);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return lines;
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    if (!is_unicode_whitespace(decode_utf8_at(s, i, len))) break;
    i += len;
  }
  return s.substr(i);
}

// The key of an assignment line, or nothing for comments, blanks and lines without "=".
std::optional<std::string_view> line_key(std::string_view line) {
  std::string_view rest = trim_start(line);
  if (rest.empty() || rest[0] == '#') return std::nullopt;
  size_t eq = rest.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return trim_unicode(rest.substr(0, eq));
}

std::filesystem::path dotenv_path() { return user_config_dir() / ".env"; }

}  // namespace

DotenvMap parse_dotenv_text(std::string_view text) {
  DotenvMap map;
  for (std::string_view line : dotenv_lines(text)) {
    std::string_view rest = trim_start(line);
    if (rest.empty() || rest[0] == '#') continue;
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(trim_unicode(rest.substr(0, eq)));
    if (key.empty() || map.count(key)) continue;
    std::string_view value = trim_unicode(rest.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    map.emplace(std::move(key), std::string(value));
  }
  return map;
}

DotenvMap parse_dotenv(const std::filesystem::path& file) {
  auto text = read_file(file, kSmallFileMaxBytes);
  if (!text) return {};
  // The file is lines of their own: one that is not UTF-8 (a key stored with a stray byte by an
  // older version) is read as it is, and the others with it; the key's line is replaced by the
  // next save.
  if (!is_valid_utf8(*text)) log::warn("{} holds a line that is not UTF-8; it is read as it is", quoted(file));
  return parse_dotenv_text(*text);
}

std::string upsert_dotenv(std::string_view text, const std::vector<KeyUpdate>& updates) {
  // Keys met in the text; an update whose key was met is never appended, also when the list
  // names that key more than once.
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> out;
  for (std::string_view line : dotenv_lines(text)) {
    auto key = line_key(line);
    bool handled = false;
    if (key) {
      for (const auto& [ukey, uvalue] : updates) {
        if (ukey != *key) continue;
        seen.insert(ukey);
        if (uvalue) out.push_back(ukey + "=" + *uvalue);
        handled = true;
        break;
      }
    }
    if (!handled) out.emplace_back(line);
  }
  for (const auto& [ukey, uvalue] : updates) {
    if (uvalue && seen.find(ukey) == seen.end()) out.push_back(ukey + "=" + *uvalue);
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) joined.push_back('\n');
    joined += out[i];
  }
  if (joined.empty() || joined.back() != '\n') joined.push_back('\n');
  return joined;
}

std::string builtin_tinfoil_key() {
  if (auto v = env_text("QUILLMERE_BUILTIN_TINFOIL_KEY")) return *v;
  return built_tinfoil_key();
}

std::optional<std::string> user_tinfoil_key() {
  std::filesystem::path file = dotenv_path();
  if (!path_exists(file)) return std::nullopt;
  DotenvMap map = parse_dotenv(file);
  auto it = map.find("TINFOIL_API_KEY");
  if (it == map.end()) return std::nullopt;
  std::string_view key = trim_unicode(it->second);
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

std::string mask_key(std::string_view key) {
  std::vector<std::string_view> chars;
  for (size_t i = 0; i < key.size();) {
    size_t len;
    decode_utf8_at(key, i, len);
    chars.push_back(key.substr(i, len));
    i += len;
  }
  size_t n = chars.size();
  std::string out;
  if (n <= 4) {
    for (size_t i = 0; i < n; ++i) out += "\u2022";
    return out;
  }
  size_t bullets = std::min<size_t>(n - 4, 8);
  for (size_t i = 0; i < bullets; ++i) out += "\u2022";
  for (size_t i = n - 4; i < n; ++i) out += chars[i];
  return out;
}

Json get_settings() {
  DotenvMap map = parse_dotenv(dotenv_path());
  Json info = Json::object();
  auto it = map.find("TINFOIL_API_KEY");
  if (it != map.end() && !it->second.empty()) {
    // A key stored with a byte that is not UTF-8 shows U+FFFD in its place.
    info["tinfoil_key_masked"] = mask_key(utf8_lossy(it->second));
    info["tinfoil_key_set"] = true;
  } else {
    info["tinfoil_key_masked"] = nullptr;
    info["tinfoil_key_set"] = false;
  }
  info["bundled_key_set"] = !trim_unicode(builtin_tinfoil_key()).empty();
  return info;
}

Status write_dotenv_private(const std::filesystem::path& file, std::string_view text) {
  std::filesystem::path dir = file.parent_path();
  chmod(dir.c_str(), 0700);
  return write_file_atomic(file, text, 0600);
}

Status remove_dotenv_file() {
  const std::filesystem::path file = dotenv_path();
  // The temporary sibling of a save cut short holds a key as well; it goes first, so that no key
  // outlives the file that says one is stored.
  bool removed = false;
  for (const auto& path : {atomic_write_temp_path(file), file}) {
    if (::unlink(path.c_str()) == 0) removed = true;
    else if (errno != ENOENT) return Err{"remove " + quoted(path) + ": " + os_error_text(errno)};
  }
  if (removed) {
    const std::filesystem::path dir = file.parent_path();
    if (auto st = sync_dir(dir); !st) return Err{"sync folder " + quoted(dir) + ": " + st.error()};
  }
  return ok_status();
}

bool holds_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

Status save_settings(const std::optional<std::string>& tinfoil_key) {
  if (tinfoil_key && holds_control_character(trim_unicode(*tinfoil_key))) return Err{kKeyControlCharacterText};
  std::filesystem::path dir = user_config_dir();
  if (auto st = create_dir_durable(dir, 0700); !st) return Err{"create " + quoted(dir) + ": " + st.error()};
  chmod(dir.c_str(), 0700);
  std::filesystem::path file = dir / ".env";
  // A save cut short may have left its temporary file, with the key it was storing.
  (void)::unlink(atomic_write_temp_path(file).c_str());
  std::string existing;
  auto stored = read_file_if_exists(file, kSmallFileMaxBytes);
  if (!stored) return Err{"read " + quoted(file) + ": " + stored.error()};
  // A line that is not UTF-8 is kept as it is, unless it is the key's line that this save
  // replaces: a key stored so by an older version must not keep the user from storing another.
  if (*stored) existing = std::move(**stored);
  std::vector<KeyUpdate> updates;
  if (tinfoil_key) {
    std::string_view t = trim_unicode(*tinfoil_key);
    if (t.empty()) {
      updates.emplace_back("TINFOIL_API_KEY", std::nullopt);
    } else {
      updates.emplace_back("TINFOIL_API_KEY", std::string(t));
    }
  }
  std::string text = upsert_dotenv(existing, updates);
  if (auto fits = fits_read_bound(text.size(), kSmallFileMaxBytes); !fits)
    return Err{"write " + quoted(file) + ": " + fits.error()};
  if (auto st = write_dotenv_private(file, text); !st) return Err{"write " + quoted(file) + ": " + st.error()};
  log::info("save_settings: wrote {} ({} bytes)", quoted(file), text.size());
  return ok_status();
}

void migrate_subject_to_config() {
  std::filesystem::path file = dotenv_path();
  if (!path_exists(file)) return;
  // A configuration that cannot be read is not taken for one without a subject: the copy would
  // replace it.
  auto stored = read_config_to_modify();
  if (!stored) {
    log::warn("migrate_subject_to_config: {}; left as it is", stored.error());
    return;
  }
  Json map = std::move(*stored);
  auto subj = map.find("subject");
  bool has_subject =
      subj != map.end() && subj->is_string() && !trim_unicode(subj->get_ref<const std::string&>()).empty();
  DotenvMap env = parse_dotenv(file);
  auto it = env.find("QUILLMERE_SUBJECT");
  if (it == env.end()) return;
  std::string s(trim_unicode(it->second));
  if (s.empty()) return;
  auto strip = [&]() -> bool {
    auto text = read_file(file, kSmallFileMaxBytes);
    if (!text) return false;
    (void)write_dotenv_private(file, upsert_dotenv(*text, {{"QUILLMERE_SUBJECT", std::nullopt}}));
    return true;
  };
  if (has_subject) {
    if (!strip()) return;
    log::info("migrate_subject_to_config: stripped stale QUILLMERE_SUBJECT from dotenv");
    return;
  }
  map["subject"] = s;
  if (auto written = write_config_atomic(map); !written) {
    log::warn("migrate_subject_to_config: {}", written.error());
    return;
  }
  strip();
  log::info("migrate_subject_to_config: copied QUILLMERE_SUBJECT to config.json + stripped from dotenv");
}

}  // namespace qm
