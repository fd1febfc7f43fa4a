#include "storage/json.hpp"

#include <fmt/format.h>

namespace qm {

std::string to_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string to_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace {

// Arrays and objects may nest at most this deep; deeper text is refused rather than built into a
// value that copying or printing would recurse through without bound.
constexpr size_t kMaxNesting = 127;

// The error for text the parser must refuse before it reads it, or nothing.
std::optional<std::string> refuse_before_parsing(std::string_view text) {
  // A byte-order mark is not JSON white space.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return "expected value at line 1 column 1";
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
      if (++depth > kMaxNesting) return fmt::format("recursion limit exceeded at line {} column {}", line, column);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Json> parse_json(std::string_view text, std::string* error) {
  if (auto refused = refuse_before_parsing(text)) {
    if (error) *error = *refused;
    return std::nullopt;
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

void json_set(Json& object, const std::string& key, Json value) { object[key] = std::move(value); }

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
