#pragma once
// Parsing one JSON text out of a larger buffer with simdjson, for the readers that go through many
// lines: the text after the line must stay readable for SIMDJSON_PADDING bytes (a whole file read
// into a simdjson::padded_string gives that for each of its lines).
#include <simdjson.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "storage/text_helpers.hpp"

namespace qm {

// Keeps SIMDJSON_PADDING readable bytes after the text, for the line parser.
inline void pad_for_line_parser(std::string& text) {
  const size_t size = text.size();
  text.resize(size + simdjson::SIMDJSON_PADDING, '\0');
  text.resize(size);
}

class JsonLineParser {
 public:
  // The parsed value, valid until the next call; nothing when the text is not one JSON value.
  // The backend's reader decides what it refuses (a byte-order mark, nesting past its limit).
  std::optional<simdjson::dom::element> parse(std::string_view text) {
    general_.reset();
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    size_t opening = 0;
    for (char c : text) opening += c == '[' || c == '{';
    if (opening > 127 && !json_nesting_within_limit(text)) return std::nullopt;
    simdjson::dom::element doc;
    if (!parser_.parse(text.data(), text.size(), false).get(doc)) return doc;
    // Numbers beyond 64 bits, and lone surrogate escapes: read them the general way.
    auto v = parse_json(text);
    if (!v) return std::nullopt;
    // A byte that is not UTF-8 (a "\udcXX" escape, see parse_json) is read here as U+FFFD.
    fallback_ = simdjson::padded_string(v->dump(-1, ' ', false, Json::error_handler_t::replace));
    if (parser_.parse(fallback_).get(doc)) return std::nullopt;
    general_ = std::move(*v);
    return doc;
  }
  // The last text as the general reader read it, when it went that way (nothing otherwise): its
  // strings keep the bytes that "\udcXX" escapes stand for, where the element has U+FFFD.
  const Json* general() const { return general_ ? &*general_ : nullptr; }

 private:
  simdjson::dom::parser parser_;
  simdjson::padded_string fallback_;
  std::optional<Json> general_;
};

// The element as a value of the backend's JSON type: integers that are not negative become
// unsigned, as the backend's own parser makes them; a repeated key keeps its first place and its
// last value.
Json to_json(simdjson::dom::element e);
// The element in compact form, as append_compact writes to_json(e), without building the value.
void append_compact(std::string& out, simdjson::dom::element e);

// The regular file of at most max_bytes (see open_regular_file) with the parser's padding after
// it; nothing when it cannot be read or is not UTF-8.
std::optional<simdjson::padded_string> read_padded_utf8(const std::filesystem::path& path, uint64_t max_bytes);
inline std::string_view view_of(const simdjson::padded_string& s) { return std::string_view(s.data(), s.size()); }

// The JSON-lines rule, which every reader of a JSON-lines file follows: one JSON value per line
// that is not blank (Unicode white space trimmed; a carriage return before the line feed is white
// space). The file's writer may still be appending to it: its last line, when no line feed ends it
// and it does not parse as it stands, is one not yet written whole and is passed over, as the
// call log's is. Any other line that does not parse (a byte that is not UTF-8 included) makes the
// text no JSON lines. take(line) parses one line, trimmed, and answers whether it took it; the
// answer is the number (from 1) of the first line refused, nothing when none was.
template <class Take>
std::optional<size_t> walk_json_lines(std::string_view text, Take&& take) {
  size_t number = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t j = text.find('\n', i);
    const bool ended = j != std::string_view::npos;
    const std::string_view line = trim_unicode(text.substr(i, (ended ? j : text.size()) - i));
    ++number;
    if (!line.empty() && !take(line) && ended) return number;
    if (!ended) break;
    i = j + 1;
  }
  return std::nullopt;
}

// Why JSON-lines text is none under the rule: "line <N>: <parser message>"; its values otherwise.
std::optional<std::string> why_not_json_lines(std::string_view text, std::vector<Json>& values);

// A stored JSON-lines file as its reader finds it (see read_stored_file): not there (neither
// member set), its values, or there but no JSON lines, with why ("not a regular file", "larger
// than <N> MiB", "line <N>: <parser message>"). The error when what is there could not be read.
struct StoredJsonLines {
  std::optional<std::vector<Json>> values;
  std::optional<std::string> not_json_lines;
  bool present() const { return values || not_json_lines; }
};
Result<StoredJsonLines> read_stored_json_lines(const std::filesystem::path& path, uint64_t max_bytes);

}  // namespace qm
