/*
 * Turns bytes into message text: system error strings, a quoted form for strings and paths, and
 * UTF-8 checks. utf8_code_point_at decodes a sequence from its bit patterns alone.
 * utf8_sequence_length adds the overlong, surrogate and range checks on top of it, and quoted and
 * is_valid_utf8 both step through text by that length.
 */
#include "platform/text_format.hpp"

#include <cstring>

#include <fmt/format.h>

namespace qm {

std::string os_error_text(int err) {
  char buf[256];
  // The assignment to const char* compiles only with the GNU strerror_r, whose result may point
  // into buf or to a fixed string, so msg is printed rather than buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, err);
}

std::string os_error_text(const std::error_code& ec) {
  // Only codes that carry an errno value get the errno form; other categories give their own
  // message.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

std::optional<char32_t> utf8_code_point_at(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  size_t n;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else return std::nullopt;
  if (i + n > s.size()) return std::nullopt;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  len = n;
  return cp;
}

size_t utf8_sequence_length(std::string_view s, size_t i) {
  size_t n;
  auto cp = utf8_code_point_at(s, i, n);
  if (!cp) return 0;
  // Overlong forms are refused here: C0 80 decodes to 0 with n of 2, which is below 0x80.
  if ((n == 2 && *cp < 0x80) || (n == 3 && *cp < 0x800) || (n == 4 && *cp < 0x10000)) return 0;
  if (*cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return n;
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = utf8_sequence_length(text, i);
    if (n == 0) {
      // A byte that is not UTF-8 (paths may hold any bytes) keeps the text printable.
      out += fmt::format("\\x{:02X}", c);
      ++i;
      continue;
    }
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080..U+009F, the second block of control characters.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      i += 2;
      continue;
    }
    if (n > 1) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char lead = at(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Length of the sequence and the range its second byte must lie in.
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // lo and hi narrow only the second byte, which rules out overlong forms (E0 needs A0..BF),
    // surrogates (ED needs 80..9F) and code points past U+10FFFF (F4 needs 80..8F); C0, C1 and
    // F5..FF leave need at 0.
    if (lead >= 0xC2 && lead <= 0xDF) need = 2;
    else if (lead == 0xE0) need = 3, lo = 0xA0;
    else if (lead == 0xED) need = 3, hi = 0x9F;
    else if (lead >= 0xE1 && lead <= 0xEF) need = 3;
    else if (lead == 0xF0) need = 4, lo = 0x90;
    else if (lead == 0xF4) need = 4, hi = 0x8F;
    else if (lead >= 0xF1 && lead <= 0xF3) need = 4;
    size_t len = 1;
    if (need > 0) {
      // Stops at the first out-of-range byte or at the end of input. For example, with E2 82 41,
      // len stops at 2, so E2 82 becomes one U+FFFD and 41 is read next.
      while (len < need && i + len < bytes.size()) {
        unsigned char b = at(i + len);
        unsigned char l = len == 1 ? lo : 0x80, h = len == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
        ++len;
      }
    }
    if (need > 0 && len == need) out.append(bytes.substr(i, len));
    else out += "\xEF\xBF\xBD";
    i += len;
  }
  return out;
}

}  // namespace qm
