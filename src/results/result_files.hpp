#pragma once
// Helpers shared by the readers of a run's stage outputs: listing folders, reading UTF-8 text,
// the JSON-lines rule and the name rules for topic and marker files.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "storage/json_line_parser.hpp"

namespace qm {

// The entries of a folder in listing order (entries that fail during the listing are skipped),
// or nothing when the folder cannot be listed.
std::optional<std::vector<std::filesystem::path>> list_folder(const std::filesystem::path& folder);

// What the readers of a run's results read. Each tells what is not there, or holds nothing of
// its kind (nothing), from what is there but could not be read (the error, naming it), so that a
// run is never shown, counted or written out without a part it holds.

// The run's folder: nothing when no run has the id; the error when the runs could not be looked
// through.
Result<std::optional<std::filesystem::path>> results_run_folder(std::string_view run_id);
// The entries of a folder in listing order: nothing when it is not there or is no folder; the
// error "list \"<folder>\": <system text>" when it could not be opened or listed to its end.
Result<std::optional<std::vector<std::filesystem::path>>> list_results_folder(const std::filesystem::path& folder);
// The entries of one of a run's result folders (folder_of gives it from the run's folder), as
// list_results_folder answers them; nothing also when no run has the id.
Result<std::optional<std::vector<std::filesystem::path>>> list_run_results(
    std::string_view run_id, std::filesystem::path (*folder_of)(const std::filesystem::path& run));
// The readers of a run's stage files, one per kind of file (see read_stored_file): nothing when
// the file is not there; the error naming it when it is there but could not be read, or is not
// read as its kind: "read \"<file>\": <why>" (not a regular file, larger than max_bytes, not
// UTF-8, a failed read, and for JSON lines "line <N>: <parser message>": a last line not yet
// written whole is passed over), "parse \"<file>\": <parser message>" for no JSON.
Result<std::optional<std::string>> read_results_text(const std::filesystem::path& file,
                                                     uint64_t max_bytes = kDocumentMaxBytes);
Result<std::optional<Json>> read_results_json(const std::filesystem::path& file);
Result<std::optional<std::vector<Json>>> read_results_json_lines(const std::filesystem::path& file);
// The same file gone through with the line parser, for readers that look at a few members of many
// lines: take(value, general) for each value in order (valid until the next call; general as
// JsonLineParser::general gives it); false when the file is
// not there. Errors as read_results_json_lines's.
Result<bool> for_each_results_json_line(const std::filesystem::path& file,
                                        const std::function<void(simdjson::dom::element, const Json*)>& take);
// The kind bits of what the path names, following links: nothing when it names nothing; the error
// "look at \"<path>\": <system text>" when it could not be looked at.
Result<std::optional<mode_t>> results_path_kind(const std::filesystem::path& path);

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

// Appends a key known to be absent, without the look-up an ordered object does on insert.
inline void append_new(Json& object, std::string key, Json value) {
  static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>())
      .emplace_back(std::move(key), std::move(value));
}

}  // namespace qm
