#pragma once
// Helpers shared by the readers of a run's stage outputs: listing folders, reading UTF-8 text,
// the JSON-lines rule and the name rules for topic and marker files.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "platform/json.hpp"

namespace qm {



// The entries of a folder in listing order (entries that fail during the listing are skipped),
// or nothing when the folder cannot be listed.
std::optional<std::vector<std::filesystem::path>> list_folder(const std::filesystem::path& folder);

// The text after the last "." of a file name; nothing when the name has no "." past its first
// character (".jsonl" has no extension).
std::optional<std::string_view> name_extension(std::string_view name);
// The file name less its last extension (the whole name when it has none).
std::string_view name_stem(std::string_view name);

// Calls f with every line of text: split at line feeds, one carriage return before the line feed
// dropped, a last line without a line feed kept, no empty line after a final line feed.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    size_t end = j == std::string_view::npos ? text.size() : j;
    std::string_view line = text.substr(i, end - i);
    if (j != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
}

// Whether the line is empty once Unicode white space is trimmed from both ends.
bool is_blank_line(std::string_view line);

// The JSON-lines rule: one JSON value per line that is not blank; lines that fail to parse are
// skipped without a word.
std::vector<Json> parse_json_lines(std::string_view text);

// Appends a key known to be absent, without the look-up an ordered object does on insert.
inline void append_new(Json& object, std::string key, Json value) {
  static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>()).emplace_back(std::move(key), std::move(value));
}

// Whether metadata of the path can be read, following links.

}  // namespace qm
