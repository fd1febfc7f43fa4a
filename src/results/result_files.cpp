#include "results/result_files.hpp"

#include <sys/stat.h>

#include "platform/files.hpp"
#include "results/json_line_parser.hpp"
#include "platform/text_format.hpp"
#include "storage/text_helpers.hpp"

namespace qm {

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return text;
}

std::string lossy_utf8(std::string_view bytes) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char lead = at(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Length of the sequence and the range its second byte must lie in.
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) need = 2;
    else if (lead == 0xE0) need = 3, lo = 0xA0;
    else if (lead == 0xED) need = 3, hi = 0x9F;
    else if (lead >= 0xE1 && lead <= 0xEF) need = 3;
    else if (lead == 0xF0) need = 4, lo = 0x90;
    else if (lead == 0xF4) need = 4, hi = 0x8F;
    else if (lead >= 0xF1 && lead <= 0xF3) need = 4;
    size_t len = 1;
    if (need > 0) {
      while (len < need && i + len < bytes.size()) {
        unsigned char b = at(i + len);
        unsigned char l = len == 1 ? lo : 0x80, h = len == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
        ++len;
      }
    }
    if (need > 0 && len == need) out.append(bytes.substr(i, len));
    else out += "\xEF\xBF\xBD";
    i += len;
  }
  return out;
}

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

std::optional<simdjson::padded_string> read_padded_utf8(const std::filesystem::path& path) {
  simdjson::padded_string bytes;
  if (simdjson::padded_string::load(path.string()).get(bytes)) return std::nullopt;
  if (!simdjson::validate_utf8(bytes.data(), bytes.size())) return std::nullopt;
  return bytes;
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

std::optional<Json> parse_json_value(std::string_view text) { return parse_json(text); }

std::optional<Json> read_json_file(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return std::nullopt;
  return parse_json_value(*text);
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_dir_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace qm
