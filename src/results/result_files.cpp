/*
 * Lists folders and reads a run's result files as text, a JSON document or JSON lines, using the
 * storage and platform readers. Each reader answers in one of three ways: an error naming the
 * path, nothing when the file, folder or run is not there, or the value. list_run_results finds
 * the run's folder first and then lists it, and read_results_json builds on read_results_text. The
 * rest splits file names into stem and extension.
 */
#include "results/result_files.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/files.hpp"
#include "storage/json_line_parser.hpp"
#include "platform/text_format.hpp"
#include "storage/run_folders.hpp"
#include "storage/text_helpers.hpp"

namespace qm {

// A failure to open gives nothing. An error while advancing ends the listing and returns the
// entries found so far.
std::optional<std::vector<std::filesystem::path>> list_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<std::filesystem::path> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

Result<std::optional<std::filesystem::path>> results_run_folder(std::string_view run_id) {
  return find_run_folder_checked(run_id);
}

Result<std::optional<std::vector<std::filesystem::path>>> list_results_folder(const std::filesystem::path& folder) {
  using Entries = std::optional<std::vector<std::filesystem::path>>;
  auto failed = [&](int e) { return Err{"list " + quoted(folder) + ": " + os_error_text(e)}; };
  // opendir leaves errno set, which separates a missing folder (nothing) from one that cannot be
  // read (an error).
  DIR* d = ::opendir(folder.c_str());
  if (!d) {
    if (errno == ENOENT || errno == ENOTDIR) return Entries();
    return failed(errno);
  }
  std::vector<std::filesystem::path> out;
  for (;;) {
    // readdir returns null both at the end and on an error; errno, cleared first, is what tells
    // them apart.
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (!e) break;
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    out.push_back(folder / name);
  }
  // errno is kept before closedir, which may overwrite it.
  const int e = errno;
  ::closedir(d);
  if (e != 0) return failed(e);
  return Entries(std::move(out));
}

Result<std::optional<std::vector<std::filesystem::path>>> list_run_results(
    std::string_view run_id, std::filesystem::path (*folder_of)(const std::filesystem::path& run)) {
  auto run = results_run_folder(run_id);
  if (!run) return Err{run.error()};
  if (!*run) return std::optional<std::vector<std::filesystem::path>>();
  return list_results_folder(folder_of(**run));
}

Result<std::optional<std::string>> read_results_text(const std::filesystem::path& file, uint64_t max_bytes) {
  auto read = read_stored_text(file, max_bytes);
  if (!read) return Err{read.error()};
  if (read->not_text) return Err{"read " + quoted(file) + ": " + *read->not_text};
  return std::move(read->text);
}

Result<std::optional<Json>> read_results_json(const std::filesystem::path& file) {
  auto text = read_results_text(file);
  if (!text) return Err{text.error()};
  // A missing file stays nothing; only a file that is present but unparsable is an error.
  if (!*text) return std::optional<Json>();
  std::string why;
  auto value = parse_json(**text, &why);
  if (!value) return Err{"parse " + quoted(file) + ": " + why};
  return value;
}

Result<std::optional<std::vector<Json>>> read_results_json_lines(const std::filesystem::path& file) {
  auto read = read_stored_json_lines(file, kDocumentMaxBytes);
  if (!read) return Err{read.error()};
  if (read->not_json_lines) return Err{"read " + quoted(file) + ": " + *read->not_json_lines};
  return std::move(read->values);
}

Result<bool> for_each_results_json_line(const std::filesystem::path& file,
                                        const std::function<void(simdjson::dom::element, const Json*)>& take) {
  // The bytes as they are: the lines are checked one by one (see walk_json_lines).
  auto read = read_stored_file(file, kDocumentMaxBytes);
  if (!read) return Err{read.error()};
  if (read->not_text) return Err{"read " + quoted(file) + ": " + *read->not_text};
  // For a missing file, take is never called.
  if (!read->text) return false;
  std::string& text = *read->text;
  pad_for_line_parser(text);
  JsonLineParser parser;
  auto refused = walk_json_lines(text, [&](std::string_view line) {
    auto value = parser.parse(line);
    // take sees only lines that parse; the first refused line stops the walk, and refused holds
    // its number.
    if (value) take(*value, parser.general());
    return value.has_value();
  });
  if (!refused) return true;
  // The parser's own words for the line refused.
  std::vector<Json> values;
  return Err{"read " + quoted(file) + ": " +
             why_not_json_lines(text, values).value_or("line " + std::to_string(*refused))};
}

Result<std::optional<mode_t>> results_path_kind(const std::filesystem::path& path) {
  auto kind = path_kind(path);
  if (!kind) return Err{"look at " + quoted(path) + ": " + kind.error()};
  return *kind;
}

// "a.tar.gz" gives "gz", ".jsonl" gives nothing (its dot is at index 0), and "a." gives an empty
// extension rather than nothing.
std::optional<std::string_view> name_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

// "a.tar.gz" gives "a.tar"; ".jsonl" and "..", which have no extension, are returned whole.
std::string_view name_stem(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return name;
  return name.substr(0, dot);
}

bool is_blank_line(std::string_view line) { return trim_unicode(line).empty(); }

}  // namespace qm
