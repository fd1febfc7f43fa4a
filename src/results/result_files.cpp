#include "results/result_files.hpp"

#include <sys/stat.h>

#include "platform/files.hpp"
#include "storage/json_line_parser.hpp"
#include "platform/text_format.hpp"
#include "storage/text_helpers.hpp"

namespace qm {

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

std::optional<std::string_view> name_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

std::string_view name_stem(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return name;
  return name.substr(0, dot);
}

bool is_blank_line(std::string_view line) { return trim_unicode(line).empty(); }

std::vector<Json> parse_json_lines(std::string_view text) {
  std::vector<Json> out;
  for_each_line(text, [&](std::string_view line) {
    if (is_blank_line(line)) return;
    if (auto v = parse_json(line)) out.push_back(std::move(*v));
  });
  return out;
}

}  // namespace qm
