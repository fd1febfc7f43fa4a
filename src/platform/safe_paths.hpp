#pragma once
// Checks for values from outside that are joined into paths.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// One plain path component: not empty, not "." or "..", no "/" or NUL. A backslash is an
// ordinary character of a file name here.
inline bool is_plain_component(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s)
    if (c == '/' || c == '\0') return false;
  return true;
}

// Whether a path holds a NUL byte, which no system call can take.
inline bool has_nul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

// The names of a path written as text, without the empty ones and ".": "a//./b/" gives a, b.
inline std::vector<std::string> path_names(std::string_view path) {
  std::vector<std::string> names;
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(at, end - at);
    if (!name.empty() && name != ".") names.emplace_back(name);
    at = end + 1;
  }
  return names;
}

}  // namespace qm
