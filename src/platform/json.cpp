#include "platform/json.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <simdjson.h>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/text_format.hpp"

namespace qm {

namespace {

// What the writer makes of bytes that are not UTF-8 (a path in a home folder named in Latin-1).
enum class StrayBytes {
  Replace,  // U+FFFD, as the page is sent text
  Escape,   // "\udcXX" each, which parse_json reads back as the byte (the form Python's
            // surrogateescape writes and reads)
};

constexpr char kHex[] = "0123456789abcdef";

void append_escaped_ascii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
}

// The text with each byte that is not UTF-8 as "\udcXX" (such bytes are all 0x80 and above).
void write_string_keeping_bytes(std::string& out, std::string_view text) {
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t n = utf8_sequence_length(text, i);
    if (n == 0) {
      const char esc[6] = {'\\', 'u', 'd', 'c', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
      ++i;
    } else if (n == 1 && (c < 0x20 || c == '"' || c == '\\')) {
      append_escaped_ascii(out, c);
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

// A string in JSON form. Valid text (nearly all of it) is escaped here in runs; other text goes
// through the library's own replacing writer, or keeps its bytes.
void write_string(std::string& out, std::string_view text, StrayBytes stray = StrayBytes::Replace) {
  const size_t start = out.size();
  bool ascii = true;
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      ascii &= c < 0x80;
      continue;
    }
    out.append(text.data() + run, i - run);
    run = i + 1;
    append_escaped_ascii(out, c);
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
  if (!ascii && !simdjson::validate_utf8(text.data(), text.size())) {
    out.resize(start);
    if (stray == StrayBytes::Escape) write_string_keeping_bytes(out, text);
    else out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// The shortest text that reads back as the same double, laid out as the backend has always
// written numbers: plain decimals from 1e-5 up to 1e16 (with ".0" for whole numbers), otherwise
// a mantissa and a bare exponent such as 1e21 or 1.5e-7. Values that JSON cannot hold are null.
void write_float(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Below 2^53 the shortest fixed text has the same digits, laid out as below: only a whole
  // number needs its ".0".
  if (const double magnitude = std::fabs(d); magnitude >= 1e-5 && magnitude < 0x1p53) {
    char buf[48];
    const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    const std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
    out += text;
    if (text.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // e.g. -1.2345e+29
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  // At most 17 significant digits.
  char digit_buf[24];
  size_t length = 0;
  for (char c : sci.substr(0, e))
    if (c != '.' && length < sizeof digit_buf) digit_buf[length++] = c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  while (length > 1 && digit_buf[length - 1] == '0') --length;
  const std::string_view digits(digit_buf, length);
  if (digits == "0") {
    out += "0.0";
    return;
  }
  const int n = static_cast<int>(length);
  const int kk = exponent + 1;  // position of the decimal point after the first digit
  const int k = kk - n;         // power of ten of the last digit
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    append_json_integer(out, kk - 1);
  }
}

void write_value(std::string& out, const Json& v, int indent, int level, StrayBytes stray);

// The members of an object or the elements of an array, one per line in the pretty form.
template <class Each>
void write_container(std::string& out, const Json& v, int indent, int level, char open, char close, Each each) {
  if (v.empty()) {
    out.push_back(open);
    out.push_back(close);
    return;
  }
  auto newline = [&](int lvl) {
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(indent * lvl), ' ');
  };
  out.push_back(open);
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out.push_back(',');
    first = false;
    newline(level + 1);
    each(it);
  }
  newline(level);
  out.push_back(close);
}

void write_value(std::string& out, const Json& v, int indent, int level, StrayBytes stray) {
  switch (v.type()) {
    case Json::value_t::object:
      write_container(out, v, indent, level, '{', '}', [&](Json::const_iterator it) {
        write_string(out, it.key(), stray);
        out += indent < 0 ? ":" : ": ";
        write_value(out, it.value(), indent, level + 1, stray);
      });
      return;
    case Json::value_t::array:
      write_container(out, v, indent, level, '[', ']',
                      [&](Json::const_iterator it) { write_value(out, *it, indent, level + 1, stray); });
      return;
    case Json::value_t::string: write_string(out, v.get_ref<const std::string&>(), stray); return;
    case Json::value_t::number_float: write_float(out, v.get<double>()); return;
    case Json::value_t::number_integer: append_json_integer(out, v.get<int64_t>()); return;
    case Json::value_t::number_unsigned: append_json_integer(out, v.get<uint64_t>()); return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::null: out += "null"; return;
    default: out += v.dump();  // discarded and binary values
  }
}

}  // namespace

std::string to_pretty(const Json& value) {
  std::string out;
  write_value(out, value, 2, 0, StrayBytes::Escape);
  return out;
}

std::string to_compact(const Json& value) {
  std::string out;
  write_value(out, value, -1, 0, StrayBytes::Replace);
  return out;
}

std::string to_compact_keeping_bytes(const Json& value) {
  std::string out;
  write_value(out, value, -1, 0, StrayBytes::Escape);
  return out;
}

void append_compact(std::string& out, const Json& value) { write_value(out, value, -1, 0, StrayBytes::Replace); }

void append_compact_keeping_bytes(std::string& out, const Json& value) {
  write_value(out, value, -1, 0, StrayBytes::Escape);
}

void append_json_string(std::string& out, std::string_view text) { write_string(out, text); }

void append_json_number(std::string& out, double value) { write_float(out, value); }

namespace {

// Arrays and objects may nest at most this deep; deeper text is refused rather than built into a
// value that copying or printing would recurse through without bound.
constexpr size_t kMaxNesting = 127;

// Where the text first nests deeper than kMaxNesting, as "line L column C"; nothing when it
// never does.
std::optional<std::string> too_deep_at(std::string_view text) {
  size_t depth = 0, line = 1, column = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
    }
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return fmt::format("line {} column {}", line, column);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

// The error for text the parser must refuse before it reads it, or nothing.
std::optional<std::string> refuse_before_parsing(std::string_view text) {
  // A byte-order mark is not JSON white space.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return "expected value at line 1 column 1";
  if (auto at = too_deep_at(text)) return "recursion limit exceeded at " + *at;
  return std::nullopt;
}

// A lone surrogate U+DC80..U+DCFF as the page's message holds it: the three bytes of its
// generalized UTF-8 form "\xED\xB2\x80".."\xED\xB3\xBF", which no UTF-8 text holds.
void append_lone_surrogate(std::string& out, unsigned char byte) {
  const unsigned code = 0xDC00u + byte;
  out.push_back(static_cast<char>(0xE0u | (code >> 12)));
  out.push_back(static_cast<char>(0x80u | ((code >> 6) & 0x3Fu)));
  out.push_back(static_cast<char>(0x80u | (code & 0x3Fu)));
}

// The byte 0x80..0xFF whose lone surrogate begins at i, or nothing.
std::optional<unsigned char> lone_surrogate_byte(std::string_view text, size_t i) {
  if (i + 2 >= text.size() || static_cast<unsigned char>(text[i]) != 0xED) return std::nullopt;
  const auto second = static_cast<unsigned char>(text[i + 1]);
  const auto third = static_cast<unsigned char>(text[i + 2]);
  if ((second != 0xB2 && second != 0xB3) || third < 0x80 || third > 0xBF) return std::nullopt;
  return static_cast<unsigned char>(((second & 0x01u) << 6) | (third & 0x3Fu) | 0x80u);
}

// A lone escape "\udc80".."\udcff" stands for the byte 0x80..0xFF (StrayBytes::Escape). The
// library refuses a lone surrogate, so each one is read as the pair "\udbff\udcXX" (U+10FC80 to
// U+10FCFF, of the private use planes), which the parsed value then has turned back into its byte.
// The UTF-8 form of those code points begins with these bytes.
constexpr std::string_view kStrayMarks[] = {"\xF4\x8F\xB2", "\xF4\x8F\xB3"};

// The value of the four hex digits at i, or nothing.
std::optional<unsigned> hex4_at(std::string_view text, size_t i) {
  if (i + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const char c = text[k];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    value = value * 16 + digit;
  }
  return value;
}

// The text with each lone escape of a byte made the pair above; nothing when it has none, or when
// it holds one of the pair's code points already (then it is read as it is, and refused).
std::optional<std::string> mark_stray_byte_escapes(std::string_view text) {
  if (text.find("\\ud") == std::string_view::npos && text.find("\\uD") == std::string_view::npos) return std::nullopt;
  for (std::string_view mark : kStrayMarks)
    if (text.find(mark) != std::string_view::npos) return std::nullopt;
  std::string out;
  size_t copied = 0;
  bool in_string = false;
  std::optional<unsigned> previous;  // the escape just before this one, when they touch
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c != '\\') {
      in_string = c != '"';
      previous.reset();
      continue;
    }
    const auto value = i + 1 < text.size() && text[i + 1] == 'u' ? hex4_at(text, i + 2) : std::nullopt;
    if (!value) {
      previous.reset();
      ++i;  // the escaped character
      continue;
    }
    if (*value >= 0xDC80 && *value <= 0xDCFF) {
      const bool paired = previous && *previous >= 0xD800 && *previous <= 0xDBFF;
      if (paired && *previous == 0xDBFF) return std::nullopt;
      if (!paired) {
        out.append(text.substr(copied, i - copied));
        out += "\\udbff";
        copied = i;
      }
    }
    previous = value;
    i += 5;
  }
  if (copied == 0) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

// What a marked escape becomes: the byte it stands for, or the lone surrogate the page held.
enum class Unmark { Byte, Surrogate };

// The text with each code point of the pair above as its byte, or as its lone surrogate.
std::string unmark_stray_bytes(const std::string& text, Unmark as) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const std::string_view at = std::string_view(text).substr(i, 3);
    if (i + 3 < text.size() && (at == kStrayMarks[0] || at == kStrayMarks[1])) {
      const auto byte = static_cast<unsigned char>(((text[i + 2] & 0x03) << 6) | (text[i + 3] & 0x3F));
      if (as == Unmark::Byte) out.push_back(static_cast<char>(byte));
      else append_lone_surrogate(out, byte);
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool holds_stray_mark(const std::string& text) { return text.find("\xF4\x8F") != std::string::npos; }

void unmark_stray_bytes(Json& value, Unmark as) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (holds_stray_mark(text)) text = unmark_stray_bytes(text, as);
  } else if (value.is_array()) {
    for (auto& e : value) unmark_stray_bytes(e, as);
  } else if (value.is_object()) {
    bool keys = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      keys |= holds_stray_mark(it.key());
      unmark_stray_bytes(it.value(), as);
    }
    if (!keys) return;
    Json renamed = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
      renamed[unmark_stray_bytes(it.key(), as)] = std::move(it.value());
    value = std::move(renamed);
  }
}

std::optional<Json> parse_json_unmarking(std::string_view text, std::string* error, Unmark as) {
  if (auto refused = refuse_before_parsing(text)) {
    if (error) *error = *refused;
    return std::nullopt;
  }
  if (auto marked = mark_stray_byte_escapes(text)) {
    try {
      Json value = Json::parse(marked->begin(), marked->end());
      unmark_stray_bytes(value, as);
      return value;
    } catch (const Json::exception&) {
      // Refused for another reason: the message is the one the text itself gets.
    }
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

}  // namespace

bool json_nesting_within_limit(std::string_view text) { return !too_deep_at(text); }

std::optional<Json> parse_json(std::string_view text, std::string* error) {
  return parse_json_unmarking(text, error, Unmark::Byte);
}

std::optional<Json> parse_page_json(std::string_view text, std::string* error) {
  return parse_json_unmarking(text, error, Unmark::Surrogate);
}

std::optional<size_t> lone_surrogate_at(std::string_view text) {
  for (size_t i = 0; i + 2 < text.size(); ++i)
    if (lone_surrogate_byte(text, i)) return i;
  return std::nullopt;
}

std::string page_text_as_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (auto byte = lone_surrogate_byte(text, i)) {
      out.push_back(static_cast<char>(*byte));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string page_text_as_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (lone_surrogate_byte(text, i)) {
      out += "\uFFFD";
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return is_valid_utf8(out) ? out : utf8_lossy(out);
}

void json_set(Json& object, const std::string& key, Json value) { object[key] = std::move(value); }

std::optional<Json> read_json_file(const std::filesystem::path& path, uint64_t max_bytes, std::string* parse_error) {
  auto text = read_utf8_file(path, max_bytes);
  if (!text) return std::nullopt;
  return parse_json(*text, parse_error);
}

Result<Json> read_json_file_or_error(const std::filesystem::path& path, uint64_t max_bytes) {
  auto text = read_file_or_error(path, max_bytes);
  if (!text) return Err{"read " + quoted(path) + ": " + text.error()};
  if (!is_valid_utf8(*text)) return Err{"read " + quoted(path) + ": stream did not contain valid UTF-8"};
  std::string err;
  auto value = parse_json(*text, &err);
  if (!value) return Err{"parse " + quoted(path) + ": " + err};
  return std::move(*value);
}

Result<std::optional<Json>> read_json_file_if_exists(const std::filesystem::path& path, uint64_t max_bytes) {
  auto stored = read_stored_json(path, max_bytes);
  if (!stored) return Err{stored.error()};
  // A file that is there but no JSON is none here: such a caller leaves it alone.
  return std::move(stored->value);
}

std::optional<std::string> why_not_json(std::string_view text, std::optional<Json>* value) {
  if (!is_valid_utf8(text)) return std::string("stream did not contain valid UTF-8");
  std::string err;
  auto parsed = parse_json(text, &err);
  if (!parsed) return err;
  if (value) *value = std::move(parsed);
  return std::nullopt;
}

Result<StoredJson> read_stored_json(const std::filesystem::path& path, uint64_t max_bytes) {
  auto read = read_stored_file(path, max_bytes);
  if (!read) return Err{read.error()};
  StoredJson stored;
  if (read->text) {
    stored.not_json = why_not_json(*read->text, &stored.value);
  } else if (read->not_text) {
    // What is set aside or left as no JSON was read: a folder in the file's place, or a file past
    // the bound, is the read's error.
    return Err{"read " + quoted(path) + ": " + *read->not_text};
  }
  return stored;
}

Result<std::filesystem::path> set_aside_unreadable(const std::filesystem::path& path) {
  const WallTime now = wall_now();
  const std::string stamp =
      format_utc(now.before_epoch ? 0 : static_cast<int64_t>(now.seconds), "%Y-%m-%dT%H-%M-%SZ").value_or("0");
  const std::string base = path.filename().string() + ".unreadable-" + stamp;
  for (int n = 1;; ++n) {
    std::filesystem::path aside = path.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      if (auto synced = sync_dir(path.parent_path()); !synced) return Err{synced.error()};
      return aside;
    }
    if (errno != EEXIST || n >= 1000)
      return Err{"set " + quoted(path) + " aside as " + quoted(aside) + ": " + os_error_text(errno)};
  }
}

std::optional<uint32_t> json_pid(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find("pid");
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return recorded_pid(it->get<uint64_t>());
  const int64_t v = it->get<int64_t>();
  if (v < 0) return std::nullopt;
  return recorded_pid(static_cast<uint64_t>(v));
}

std::optional<uint32_t> recorded_pid(uint64_t value) {
  if (value < (uint64_t{1} << 32)) return static_cast<uint32_t>(value);
  return std::nullopt;
}

bool json_swap_remove(Json& object, const std::string& key) {
  if (!object.is_object() || !object.contains(key)) return false;
  Json out = Json::object();
  std::string last_key;
  for (auto it = object.begin(); it != object.end(); ++it) last_key = it.key();
  Json last_value = object[last_key];
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == last_key) continue;
    if (it.key() == key) {
      out[last_key] = last_value;
    } else {
      out[it.key()] = it.value();
    }
  }
  object = std::move(out);
  return true;
}

}  // namespace qm
