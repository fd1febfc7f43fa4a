#include "platform/secret_redaction.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace qm {

namespace {

// The code point at text[i] (its length in len); nothing for a byte that starts no valid sequence.
std::optional<char32_t> code_point_at(std::string_view text, size_t i, size_t& len) {
  const auto c = static_cast<unsigned char>(text[i]);
  len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > text.size()) return std::nullopt;
  char32_t cp = len == 1 ? c : c & (0x7f >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3f);
  }
  return cp;
}

// How a secret is spelled inside the quotes of Python's repr() of a text (str) or of bytes, and of
// a JSON string (with non-ASCII characters escaped, as Python writes JSON, or kept): a key
// carrying a control character shows up in error texts in these forms, not as itself.
enum class Form { python_text, python_bytes, json_ascii, json };

std::string escaped(std::string_view s, Form form, bool escape_single_quote) {
  const bool python = form == Form::python_text || form == Form::python_bytes;
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    const auto u = static_cast<unsigned char>(c);
    size_t len = 1;
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += python ? "\\x08" : "\\b"; break;
      case '\f': out += python ? "\\x0c" : "\\f"; break;
      case '\'': out += python && escape_single_quote ? "\\'" : "'"; break;
      case '"': out += python ? "\"" : "\\\""; break;
      default:
        if (u < 0x20 || (u == 0x7f && python)) {
          out += python ? fmt::format("\\x{:02x}", u) : fmt::format("\\u{:04x}", u);
        } else if (u < 0x80 || form == Form::json) {
          out += c;
        } else if (form == Form::python_bytes) {
          out += fmt::format("\\x{:02x}", u);
        } else if (auto cp = code_point_at(s, i, len); !cp) {
          out += c;
          len = 1;
        } else if (form == Form::json_ascii) {
          if (*cp > 0xffff) {
            const char32_t v = *cp - 0x10000;
            out += fmt::format("\\u{:04x}\\u{:04x}", 0xd800 + (v >> 10), 0xdc00 + (v & 0x3ff));
          } else {
            out += fmt::format("\\u{:04x}", static_cast<uint32_t>(*cp));
          }
        } else if (*cp <= 0x9f) {
          out += fmt::format("\\x{:02x}", static_cast<uint32_t>(*cp));
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  return out;
}

// The secrets with their escaped forms, and the forms of those (an error text that quotes another
// one: repr() of an exception whose text holds repr() of the key).
std::vector<std::string> with_escaped_forms(std::vector<std::string> secrets) {
  size_t from = 0;
  for (int level = 0; level < 2; ++level) {
    const size_t to = secrets.size();
    for (size_t i = from; i < to; ++i)
      for (Form form : {Form::python_text, Form::python_bytes, Form::json_ascii, Form::json})
        for (bool quote : {false, true}) {
          std::string e = escaped(secrets[i], form, quote);
          if (e != secrets[i] && std::find(secrets.begin(), secrets.end(), e) == secrets.end())
            secrets.push_back(std::move(e));
        }
    from = to;
  }
  return secrets;
}

}  // namespace

Redactor::Redactor(std::vector<std::string> secrets) : secrets_(with_escaped_forms(std::move(secrets))) {
  std::erase_if(secrets_, [](const std::string& s) { return s.empty(); });
  std::sort(secrets_.begin(), secrets_.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  secrets_.erase(std::unique(secrets_.begin(), secrets_.end()), secrets_.end());
  for (const auto& s : secrets_) longest_ = std::max(longest_, s.size());
}

std::string Redactor::operator()(std::string text) const {
  for (const auto& secret : secrets_)
    for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + kRedactedText.size()))
      text.replace(pos, secret.size(), kRedactedText);
  return text;
}

void Redactor::drop_secret_start_at_end(std::string& text) const {
  // The longest end of the text that some secret starts with.
  size_t drop = 0;
  for (const auto& secret : secrets_) {
    const size_t most = std::min(text.size(), secret.size());
    for (size_t n = most; n > drop; --n)
      if (std::string_view(text).substr(text.size() - n) == std::string_view(secret).substr(0, n)) {
        drop = n;
        break;
      }
  }
  text.resize(text.size() - drop);
}

}  // namespace qm
