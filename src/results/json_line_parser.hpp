#pragma once
// Parsing one JSON text out of a larger buffer with simdjson, for the readers that go through many
// lines: the text after the line must stay readable for SIMDJSON_PADDING bytes (a whole file read
// into a simdjson::padded_string gives that for each of its lines).
#include <simdjson.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "storage/json.hpp"

namespace qm {

class JsonLineParser {
 public:
  // The parsed value, valid until the next call; nothing when the text is not one JSON value.
  std::optional<simdjson::dom::element> parse(std::string_view text) {
    simdjson::dom::element doc;
    if (!parser_.parse(text.data(), text.size(), false).get(doc)) return doc;
    // Numbers beyond 64 bits: read them the general way, as floating point.
    Json v = Json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    fallback_ = simdjson::padded_string(v.dump());
    if (parser_.parse(fallback_).get(doc)) return std::nullopt;
    return doc;
  }

 private:
  simdjson::dom::parser parser_;
  simdjson::padded_string fallback_;
};

// The file with the parser's padding after it; nothing when it cannot be read or is not UTF-8.
std::optional<simdjson::padded_string> read_padded_utf8(const std::filesystem::path& path);
inline std::string_view view_of(const simdjson::padded_string& s) { return std::string_view(s.data(), s.size()); }

}  // namespace qm
