/*
 * UTF-8 text helpers, with ICU supplying the White_Space property and root-locale upper-casing.
 * The functions that scan text step one code point at a time through decode_utf8_at, so a
 * multi-byte sequence is never split or matched in its middle. dir_size_bytes stands apart: a
 * recursive lstat walk that sums regular file sizes and stops at the first listing or lookup
 * failure, naming the quoted path.
 */
#include "storage/text_helpers.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <vector>

#include "platform/text_format.hpp"

namespace qm {

// An invalid sequence decodes as U+FFFD, which is not white space, so trimming stops at it.
char32_t decode_utf8_at(std::string_view s, size_t i, size_t& len) {
  auto cp = utf8_code_point_at(s, i, len);
  return cp ? *cp : char32_t{0xFFFD};
}

bool is_unicode_whitespace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

std::string_view trim_unicode(std::string_view text) {
  // Printable ASCII is never white space: text that begins and ends with it (a log line, mostly)
  // is taken as it stands.
  auto printable = [](char c) { return c > 0x20 && c < 0x7F; };
  if (!text.empty() && printable(text.front()) && printable(text.back())) return text;
  size_t start = 0;
  while (start < text.size()) {
    size_t len;
    char32_t c = decode_utf8_at(text, start, len);
    if (!is_unicode_whitespace(c)) break;
    start += len;
  }
  size_t end = text.size();
  // Trailing pass: back up over continuation bytes to a lead byte, never past start.
  while (end > start) {
    // Step back to the start of the last code point.
    size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
    size_t len;
    char32_t c = decode_utf8_at(text, p, len);
    // If the code point read at p does not end exactly at end (a stray continuation byte, say),
    // trimming stops there.
    if (p + len != end || !is_unicode_whitespace(c)) break;
    end = p;
  }
  return text.substr(start, end - start);
}

// Example: " a/b/./ " trims to "a/b/./", whose components are a and b, giving "b"; "/" and "x/.."
// come back whole.
std::string path_basename(std::string_view text) {
  std::string_view t = trim_unicode(text);
  // Last component: trailing "/" ignored, "." components dropped, ".." or "/" or "" has none.
  std::vector<std::string_view> comps;
  size_t i = 0;
  while (i < t.size()) {
    size_t j = t.find('/', i);
    if (j == std::string_view::npos) j = t.size();
    std::string_view c = t.substr(i, j - i);
    if (!c.empty() && c != ".") comps.push_back(c);
    i = j + 1;
  }
  if (comps.empty() || comps.back() == "..") return std::string(t);
  return std::string(comps.back());
}

// Only '-' and '_' start a word, each becoming a space; other white space is copied and starts
// none, so "dry_run mode" gives "Dry Run mode".
std::string title_case(std::string_view text) {
  std::string out;
  bool word_start = true;
  for (size_t i = 0; i < text.size();) {
    size_t len;
    char32_t c = decode_utf8_at(text, i, len);
    if (c == '-' || c == '_') {
      out.push_back(' ');
      word_start = true;
    } else if (word_start) {
      // Full upper-case mapping (may give several characters, e.g. "ß" -> "SS").
      icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data() + i, static_cast<int32_t>(len)));
      u.toUpper(icu::Locale::getRoot());
      u.toUTF8String(out);
      word_start = false;
    } else {
      out.append(text.substr(i, len));
      word_start = false;
    }
    i += len;
  }
  return out;
}

// Escapes only these six characters; '/', non-ASCII bytes and the rest pass through, so "a b?c"
// becomes "a%20b%3Fc".
std::string url_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case ' ': out += "%20"; break;
      case '#': out += "%23"; break;
      case '%': out += "%25"; break;
      case '&': out += "%26"; break;
      case '+': out += "%2B"; break;
      case '?': out += "%3F"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A final newline adds no empty line, and an unterminated last line keeps any CR: "a\r\nb\nc" with
// n = 2 gives "b\nc"; n = 0 gives "".
std::string tail_lines(std::string_view text, size_t n) {
  std::vector<std::string_view> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) {
      lines.push_back(text.substr(i));
      break;
    }
    std::string_view line = text.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    i = j + 1;
  }
  size_t start = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t k = start; k < lines.size(); ++k) {
    if (k > start) out.push_back('\n');
    out.append(lines[k]);
  }
  return out;
}

// Replaces /Users/<name>/ and /home/<name>/ by "~/" when the name is non-empty and holds no white
// space: "/home/u/x" becomes "~/x", but "/home/u" with no slash after the name stays.
std::string sanitize_home_paths(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    std::string_view rest = text.substr(i);
    size_t prefix = 0;
    if (rest.substr(0, 7) == "/Users/") prefix = 7;
    else if (rest.substr(0, 6) == "/home/") prefix = 6;
    if (prefix > 0) {
      size_t slash = rest.find('/', prefix);
      if (slash != std::string_view::npos && slash > prefix) {
        std::string_view name = rest.substr(prefix, slash - prefix);
        bool has_space = false;
        for (size_t k = 0; k < name.size();) {
          size_t len;
          if (is_unicode_whitespace(decode_utf8_at(name, k, len))) {
            has_space = true;
            break;
          }
          k += len;
        }
        if (!has_space) {
          out += "~/";
          i += slash + 1;
          continue;
        }
      }
    }
    size_t len;
    decode_utf8_at(text, i, len);
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

Result<uint64_t> dir_size_bytes(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A folder missing when its listing starts counts 0; this also covers a subfolder removed
  // between its lstat and its listing.
  if (ec.value() == ENOENT) return uint64_t{0};
  auto unreadable = [&](const std::filesystem::path& path, int err) {
    return Err{quoted(path) + ": " + os_error_text(err)};
  };
  if (ec) return unreadable(dir, ec.value());
  uint64_t total = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return unreadable(dir, ec.value());
    struct stat st {};
    // lstat does not follow links, so a link is neither file nor folder and adds nothing.
    if (lstat(it->path().c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return unreadable(it->path(), errno);
    }
    if (S_ISREG(st.st_mode)) {
      total += static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      auto inner = dir_size_bytes(it->path());
      if (!inner) return inner;
      total += *inner;
    }
  }
  return total;
}

}  // namespace qm
