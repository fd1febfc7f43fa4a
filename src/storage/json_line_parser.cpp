/*
 * Turns simdjson DOM elements into the backend's Json values or straight into compact text, and
 * reads stored JSON-lines files. to_json and append_compact walk an element recursively.
 * append_compact hands any object with a repeated key to to_json, so both paths give the same
 * text. read_stored_json_lines reads the bytes through read_stored_file, then runs
 * why_not_json_lines over them, which parses each line with parse_json under the walk_json_lines
 * rule and collects values until a line is refused.
 */
#include "storage/json_line_parser.hpp"

#include <errno.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <unordered_set>

#include "platform/files.hpp"
#include "platform/text_format.hpp"

namespace qm {

namespace dom = simdjson::dom;

Json to_json(dom::element e) {
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      dom::array list(e);
      Json a = Json::array();
      a.get_ref<Json::array_t&>().reserve(list.size());
      for (dom::element c : list) a.push_back(to_json(c));
      return a;
    }
    case dom::element_type::OBJECT: {
      dom::object members(e);
      Json o = Json::object();
      o.get_ref<Json::object_t&>().reserve(members.size());
      // Assigning through operator[] means a repeated key is written again, so its later value
      // replaces the earlier one.
      for (dom::key_value_pair kv : members) o[std::string(kv.key)] = to_json(kv.value);
      return o;
    }
    case dom::element_type::INT64: {
      int64_t v = int64_t(e);
      // A non-negative value becomes unsigned, as the backend's own parser makes it: 5 is stored
      // as uint64_t 5, and -5 stays int64_t.
      return v >= 0 ? Json(static_cast<uint64_t>(v)) : Json(v);
    }
    case dom::element_type::UINT64: return Json(uint64_t(e));
    case dom::element_type::DOUBLE: return Json(double(e));
    case dom::element_type::STRING: return Json(std::string(std::string_view(e)));
    case dom::element_type::BOOL: return Json(bool(e));
    case dom::element_type::NULL_VALUE: return Json(nullptr);
  }
  // An element type outside the cases above comes out as null.
  return Json(nullptr);
}

namespace {

// Whether an object repeats a key: to_json then keeps the key's first place with its last value.
bool repeats_a_key(dom::object members) {
  const size_t n = members.size();
  if (n < 2) return false;
  // With up to 16 keys a pairwise scan over a stack array needs at most 120 comparisons (16·15/2)
  // and no hash set allocation.
  if (n <= 16) {
    std::string_view keys[16];
    size_t k = 0;
    for (dom::key_value_pair kv : members) {
      for (size_t j = 0; j < k; ++j)
        if (keys[j] == kv.key) return true;
      keys[k++] = kv.key;
    }
    return false;
  }
  std::unordered_set<std::string_view> seen;
  for (dom::key_value_pair kv : members)
    if (!seen.insert(kv.key).second) return true;
  return false;
}

}  // namespace

void append_compact(std::string& out, dom::element e) {
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      for (dom::element c : dom::array(e)) {
        if (!first) out.push_back(',');
        first = false;
        append_compact(out, c);
      }
      out.push_back(']');
      return;
    }
    case dom::element_type::OBJECT: {
      dom::object members(e);
      // Writing the pairs directly would print a repeated key twice; going through to_json keeps
      // it once, with its last value.
      if (repeats_a_key(members)) {
        qm::append_compact(out, to_json(e));
        return;
      }
      out.push_back('{');
      bool first = true;
      for (dom::key_value_pair kv : members) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, kv.key);
        out.push_back(':');
        append_compact(out, kv.value);
      }
      out.push_back('}');
      return;
    }
    case dom::element_type::INT64: append_json_integer(out, int64_t(e)); return;
    case dom::element_type::UINT64: append_json_integer(out, uint64_t(e)); return;
    case dom::element_type::DOUBLE: append_json_number(out, double(e)); return;
    case dom::element_type::STRING: append_json_string(out, std::string_view(e)); return;
    case dom::element_type::BOOL: out += bool(e) ? "true" : "false"; return;
    case dom::element_type::NULL_VALUE: out += "null"; return;
  }
  // As in to_json, an unlisted type is written as null.
  out += "null";
}

std::optional<simdjson::padded_string> read_padded_utf8(const std::filesystem::path& path, uint64_t max_bytes) {
  auto read = read_stored_text(path, max_bytes);
  // A missing file, a failed read, and text that is not UTF-8 (text unset) all give nothing.
  if (!read || !read->text) return std::nullopt;
  return simdjson::padded_string(*read->text);
}

std::optional<std::string> why_not_json_lines(std::string_view text, std::vector<Json>& values) {
  std::string why;
  // take answers false on a failed parse. walk_json_lines stops there unless it is the unended
  // last line, which it passes over. why keeps the message of the latest failure.
  auto refused = walk_json_lines(text, [&](std::string_view line) {
    auto value = parse_json(line, &why);
    if (value) values.push_back(std::move(*value));
    return value.has_value();
  });
  if (!refused) return std::nullopt;
  return "line " + std::to_string(*refused) + ": " + why;
}

Result<StoredJsonLines> read_stored_json_lines(const std::filesystem::path& path, uint64_t max_bytes) {
  // The bytes as they are: a last line cut inside a character is one not yet written whole.
  auto read = read_stored_file(path, max_bytes);
  if (!read) return Err{read.error()};
  StoredJsonLines stored;
  // The reader's reason when the bytes were not taken as text; text that was read replaces it with
  // the JSON-lines verdict.
  stored.not_json_lines = std::move(read->not_text);
  if (read->text) {
    std::vector<Json> values;
    stored.not_json_lines = why_not_json_lines(*read->text, values);
    // When a line is refused, values stays unset and present() holds through not_json_lines alone.
    if (!stored.not_json_lines) stored.values = std::move(values);
  }
  return stored;
}

}  // namespace qm
